// Column codecs: how one C++ field type becomes one column value (a bound
// parameter), comes back from a result cell, and appears in the JSON form of
// its record.
//
// Built in: std::string and text-like types (a class convertible to
// std::string_view and constructible from std::string, such as the string
// enumerations), bool, every integer type, float and double, enumerations
// (stored as their underlying integer), std::optional<T> (a nullable column
// of T), db::Time (timestamptz), and for the JSON form only: std::vector,
// std::map with text or integer keys, nested records and db::Json.
//
// A type of our own plugs in by specialising ColumnCodec<F> with
//   static constexpr std::string_view kTypeName;           // "model.Strs", for messages
//   static std::string SqlType();                          // column type when the field declares none
//   static void Write(const F& v, Param& out);             // the bound value
//   static Error Read(F& v, const Cell& cell);             // NULL reads as the empty value
//   static bool IsZero(const F& v);                        // for defaults and "omit when empty"
//   static void ToJson(const F& v, Json& out);
//   static void FromJson(F& v, const Json& in, DecodeState& st);  // lenient, see json.h
// A codec without SqlType/Write/Read serves fields that are not stored.
#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/pg.h"
#include "pkg/utils/json_copy.h"

namespace tunvex::db {

// JSON values keep their keys in insertion order, so a record's JSON form
// lists its fields in field order.
using Json = nlohmann::ordered_json;

// A point in time, in microseconds like PostgreSQL's timestamps (nullable
// time columns are std::optional<Time>). Columns and the JSON form take
// the years 0001 to 9999 (UTC); a text outside them is an error, never
// another date.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// One cell of a result row. json, jsonb and bytea columns come back as
// bytes, every other column as text.
struct Cell {
  std::string_view data;
  bool null = true;
  bool bytes = false;

  static Cell Text(std::string_view v) { return Cell{v, false, false}; }
  static Cell Bytes(std::string_view v) { return Cell{v, false, true}; }
  static Cell Null() { return Cell{}; }
};

// The error of a codec's Read that refuses what a column holds (`why` is a
// static text, as for Param::Refuse); the reader of a row puts the column's
// name before it: "column content: the value <why>".
class RefusedCell final : public ErrorObject {
 public:
  explicit RefusedCell(const char* why) : why_(why) {}
  std::string Text() const override { return std::string("the value ") + why_; }

 private:
  const char* why_;
};
inline Error RefuseCell(const char* why) { return Error(std::make_shared<RefusedCell>(why)); }

// Collects the first failure of a lenient JSON decode; decoding goes on
// after a failure and the field that failed keeps its value. The
// conversion rules themselves are utils' (pkg/utils/json_copy.h).
class DecodeState {
 public:
  // Records a utils::CopyTypeError for value into type, unless a failure is
  // already recorded.
  void Fail(const Json& value, std::string_view target_type);
  void Fail(Error err) {
    if (!first_ && err) first_ = std::move(err);
  }
  const Error& first() const { return first_; }

 private:
  Error first_;
};

// The plain JSON value of an ordered one (the utils conversions take those).
inline nlohmann::json Plain(const Json& v) { return nlohmann::json(v); }

// Writes a JSON value compactly; invalid UTF-8 is replaced, never thrown.
std::string DumpJson(const Json& v);
// Parses JSON text; a syntax error is returned as an error.
Result<Json> ParseJson(std::string_view text);

template <class F, class Enable = void>
struct ColumnCodec;

// A type with a codec that can live in a column.
template <class F>
concept SqlCodec = requires(const F& cv, F& v, Param& p, const Cell& c) {
  { ColumnCodec<F>::SqlType() } -> std::convertible_to<std::string>;
  ColumnCodec<F>::Write(cv, p);
  { ColumnCodec<F>::Read(v, c) } -> std::same_as<Error>;
};

// A class convertible to and from text: stored and written as text.
template <class F>
concept TextLike = std::is_class_v<F> && !std::is_same_v<F, std::string> &&
                   std::is_convertible_v<const F&, std::string_view> && std::is_constructible_v<F, std::string>;

namespace internal {

constexpr std::string_view IntTypeName(bool is_signed, int bits) {
  switch (bits) {
    case 8:
      return is_signed ? "int8" : "uint8";
    case 16:
      return is_signed ? "int16" : "uint16";
    case 32:
      return is_signed ? "int32" : "uint32";
    default:
      return is_signed ? "int64" : "uint64";
  }
}
std::string IntSqlType(bool is_signed, int bits);
Error ParseIntCell(const Cell& c, int64_t& out);
Error ParseUintCell(const Cell& c, uint64_t& out);
Error ParseFloatCell(const Cell& c, double& out);
Error ParseFloatCell(const Cell& c, float& out);
Error ParseBoolCell(const Cell& c, bool& out);
Error ParseTimeCell(const Cell& c, Time& out);
// Whether t lies in the years 0001 to 9999 (UTC), the range columns take.
bool TimeInRange(Time t);
std::string FormatTimeParam(Time t);
std::string FormatTimeJson(Time t);
bool ParseTimeJson(std::string_view text, Time& out);
// The shortest text that reads back as the same value in the type's own
// precision: a float 0.6666f is "0.6666", not the digits of its double.
// NaN, Infinity and -Infinity for the values that are no numbers.
std::string FormatDouble(double v);
std::string FormatFloat(float v);
void DoubleToJson(double v, Json& out);
void FloatToJson(float v, Json& out);
// The bytes of a bytea column's hex text ("\x41ff"); anything else is an
// error.
Result<std::string> DecodeByteaHex(std::string_view text);
void NormalizeFloats(Json& v);
// Why a text cannot be part of a JSON text: it is not valid UTF-8, and a
// JSON writer would put U+FFFD in place of the bad bytes.
inline constexpr const char* kNotUtf8 = "holds invalid UTF-8, which a JSON text cannot carry";
// Why a JSON value cannot be written as JSON text (it holds a NaN or an
// infinity, which JSON has no number for, or a text or a key that is not
// valid UTF-8: kNotUtf8), or nullptr when it can.
const char* JsonRefusal(const Json& v);
// Binds the JSON text of v, or refuses a value that JsonRefusal names: a
// JSON writer would put null or U+FFFD in its place.
void WriteJsonText(const Json& v, Param& out);
// Whether a valid JSON text holds an integer that no 64-bit integer holds;
// a JSON value keeps such a number only as a float, with fewer digits.
bool HoldsWideInteger(std::string_view text);
std::string Base64Encode(std::string_view bytes);
Error OutOfRange(std::string_view text, std::string_view type);

}  // namespace internal

// ---- text ----

template <>
struct ColumnCodec<std::string> {
  static constexpr std::string_view kTypeName = "string";
  static std::string SqlType() { return "text"; }
  static void Write(const std::string& v, Param& out) { out.SetText(v); }
  static Error Read(std::string& v, const Cell& c) {
    v.assign(c.data);
    return Error();
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void ToJson(const std::string& v, Json& out) { out = v; }
  static void FromJson(std::string& v, const Json& in, DecodeState& st) { st.Fail(utils::CopyToString(Plain(in), v)); }
};

template <TextLike F>
struct ColumnCodec<F> {
  static constexpr std::string_view kTypeName = "string";
  static std::string SqlType() { return "text"; }
  static void Write(const F& v, Param& out) { out.SetText(std::string_view(v)); }
  static Error Read(F& v, const Cell& c) {
    v = F(std::string(c.data));
    return Error();
  }
  static bool IsZero(const F& v) { return std::string_view(v).empty(); }
  static void ToJson(const F& v, Json& out) { out = std::string(std::string_view(v)); }
  static void FromJson(F& v, const Json& in, DecodeState& st) {
    std::string s{std::string_view(v)};
    if (Error e = utils::CopyToString(Plain(in), s)) return st.Fail(e);
    v = F(std::move(s));
  }
};

// ---- booleans and numbers ----

template <>
struct ColumnCodec<bool> {
  static constexpr std::string_view kTypeName = "bool";
  static std::string SqlType() { return "boolean"; }
  static void Write(bool v, Param& out) { out.SetBare(v ? "true" : "false"); }
  static Error Read(bool& v, const Cell& c) { return internal::ParseBoolCell(c, v); }
  static bool IsZero(bool v) { return !v; }
  static void ToJson(bool v, Json& out) { out = v; }
  static void FromJson(bool& v, const Json& in, DecodeState& st) { st.Fail(utils::CopyToBool(Plain(in), v)); }
};

template <class F>
requires(std::is_integral_v<F> && !std::is_same_v<F, bool>) struct ColumnCodec<F> {
  static constexpr bool kSigned = std::is_signed_v<F>;
  static constexpr int kBits = sizeof(F) * 8;
  static constexpr std::string_view kTypeName = internal::IntTypeName(kSigned, kBits);
  static std::string SqlType() { return internal::IntSqlType(kSigned, kBits); }
  static void Write(F v, Param& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.SetBare(std::string_view(buf, r.ptr - buf));
  }
  static Error Read(F& v, const Cell& c) {
    if constexpr (kSigned) {
      int64_t x = 0;
      if (Error e = internal::ParseIntCell(c, x)) return e;
      if (x < std::numeric_limits<F>::min() || x > std::numeric_limits<F>::max()) {
        return internal::OutOfRange(c.data, kTypeName);
      }
      v = static_cast<F>(x);
    } else {
      uint64_t x = 0;
      if (Error e = internal::ParseUintCell(c, x)) return e;
      if (x > std::numeric_limits<F>::max()) return internal::OutOfRange(c.data, kTypeName);
      v = static_cast<F>(x);
    }
    return Error();
  }
  static bool IsZero(F v) { return v == 0; }
  static void ToJson(F v, Json& out) { out = v; }
  static void FromJson(F& v, const Json& in, DecodeState& st) { st.Fail(utils::CopyToInt(Plain(in), v)); }
};

template <class F>
requires std::is_floating_point_v<F>
struct ColumnCodec<F> {
  static_assert(sizeof(F) == 4 || sizeof(F) == 8, "float or double");
  static constexpr bool kSingle = sizeof(F) == 4;
  static constexpr std::string_view kTypeName = kSingle ? "float32" : "float64";
  static std::string SqlType() { return "decimal"; }
  // NaN (of either sign) and the infinities in PostgreSQL's spellings
  // "NaN", "Infinity" and "-Infinity", which numeric, real and double
  // precision columns all take and give back.
  static void Write(F v, Param& out) {
    std::string text = kSingle ? internal::FormatFloat(v) : internal::FormatDouble(v);
    if (std::isfinite(v)) {
      out.SetBare(text);
    } else {
      out.SetText(text);
    }
  }
  static Error Read(F& v, const Cell& c) { return internal::ParseFloatCell(c, v); }
  static bool IsZero(F v) { return v == 0; }
  static void ToJson(F v, Json& out) {
    if constexpr (kSingle) {
      internal::FloatToJson(v, out);
    } else {
      internal::DoubleToJson(v, out);
    }
  }
  static void FromJson(F& v, const Json& in, DecodeState& st) {
    if constexpr (kSingle) {
      st.Fail(utils::CopyToFloat(Plain(in), v));
    } else {
      st.Fail(utils::CopyToDouble(Plain(in), v));
    }
  }
};

// Enumerations are stored, bound and written to JSON as their number.
template <class F>
requires std::is_enum_v<F>
struct ColumnCodec<F> {
  using U = std::underlying_type_t<F>;
  static constexpr std::string_view kTypeName = ColumnCodec<U>::kTypeName;
  static std::string SqlType() { return ColumnCodec<U>::SqlType(); }
  static void Write(F v, Param& out) { ColumnCodec<U>::Write(static_cast<U>(v), out); }
  static Error Read(F& v, const Cell& c) {
    U x{};
    if (Error e = ColumnCodec<U>::Read(x, c)) return e;
    v = static_cast<F>(x);
    return Error();
  }
  static bool IsZero(F v) { return static_cast<U>(v) == 0; }
  static void ToJson(F v, Json& out) { out = static_cast<U>(v); }
  static void FromJson(F& v, const Json& in, DecodeState& st) {
    U x = static_cast<U>(v);
    ColumnCodec<U>::FromJson(x, in, st);
    v = static_cast<F>(x);
  }
};

// ---- time ----

template <>
struct ColumnCodec<Time> {
  static constexpr std::string_view kTypeName = "time.Time";
  static std::string SqlType() { return "timestamptz"; }
  // A time outside the years 0001 to 9999 is refused: PostgreSQL would
  // store it, and no read could load it again.
  static void Write(Time v, Param& out) {
    if (internal::TimeInRange(v)) return out.SetText(internal::FormatTimeParam(v));
    out.Refuse(internal::FormatTimeParam(v), "is outside the years 0001 to 9999");
  }
  static Error Read(Time& v, const Cell& c) { return internal::ParseTimeCell(c, v); }
  static bool IsZero(Time v) { return v.time_since_epoch().count() == 0; }
  static void ToJson(Time v, Json& out) { out = internal::FormatTimeJson(v); }
  // RFC 3339 text; digits below the microsecond are dropped.
  static void FromJson(Time& v, const Json& in, DecodeState& st) {
    if (in.is_null()) return;
    if (!in.is_string() || !internal::ParseTimeJson(in.get_ref<const std::string&>(), v)) st.Fail(in, "time.Time");
  }
};

// ---- nullable ----

template <class T>
struct ColumnCodec<std::optional<T>> {
  static constexpr std::string_view kTypeName = ColumnCodec<T>::kTypeName;
  static std::string SqlType() requires SqlCodec<T> { return ColumnCodec<T>::SqlType(); }
  static void Write(const std::optional<T>& v, Param& out) requires SqlCodec<T> {
    if (!v) return out.SetNull();
    ColumnCodec<T>::Write(*v, out);
  }
  static Error Read(std::optional<T>& v, const Cell& c) requires SqlCodec<T> {
    if (c.null) {
      v.reset();
      return Error();
    }
    T x{};
    if (Error e = ColumnCodec<T>::Read(x, c)) return e;
    v = std::move(x);
    return Error();
  }
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
  static void ToJson(const std::optional<T>& v, Json& out) {
    if (!v) {
      out = nullptr;
      return;
    }
    ColumnCodec<T>::ToJson(*v, out);
  }
  static void FromJson(std::optional<T>& v, const Json& in, DecodeState& st) {
    if (in.is_null()) {
      v.reset();
      return;
    }
    T x = v ? *v : T{};
    DecodeState inner;
    ColumnCodec<T>::FromJson(x, in, inner);
    if (inner.first()) return st.Fail(inner.first());
    v = std::move(x);
  }
};

// ---- JSON form only ----

// Any JSON value, kept as it is: integers stay the integers they were
// written as (exact beyond 2^53 too, never in exponent form), other
// numbers are floats.
template <>
struct ColumnCodec<Json> {
  static constexpr std::string_view kTypeName = "interface {}";
  static bool IsZero(const Json& v) { return v.is_null(); }
  // Whole floats print without a fraction, as they do for float fields.
  static void ToJson(const Json& v, Json& out) {
    out = v;
    internal::NormalizeFloats(out);
  }
  static void FromJson(Json& v, const Json& in, DecodeState& st) {
    nlohmann::json out = Plain(v);
    if (Error e = utils::CopyToAny(Plain(in), out, utils::AnyNumbers::KeepIntegers)) return st.Fail(e);
    v = Json(out);
  }
};

// Bytes: base64 text in JSON.
template <>
struct ColumnCodec<std::vector<uint8_t>> {
  static constexpr std::string_view kTypeName = "[]uint8";
  static bool IsZero(const std::vector<uint8_t>& v) { return v.empty(); }
  static void ToJson(const std::vector<uint8_t>& v, Json& out) {
    out = internal::Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static void FromJson(std::vector<uint8_t>& v, const Json& in, DecodeState& st) {
    st.Fail(utils::CopyToBytes(Plain(in), v));
  }
};

template <class T>
struct ColumnCodec<std::vector<T>> {
  static constexpr std::string_view kTypeName = "slice";
  static bool IsZero(const std::vector<T>& v) { return v.empty(); }
  static void ToJson(const std::vector<T>& v, Json& out) {
    out = Json::array();
    for (const T& e : v) {
      Json j;
      ColumnCodec<T>::ToJson(e, j);
      out.push_back(std::move(j));
    }
  }
  static void FromJson(std::vector<T>& v, const Json& in, DecodeState& st) {
    if (in.is_null()) {
      v.clear();
      return;
    }
    if (!in.is_array()) return st.Fail(in, utils::CopyTypeName<std::vector<T>>());
    std::vector<T> out;
    out.reserve(in.size());
    for (const Json& e : in) {
      T x{};
      ColumnCodec<T>::FromJson(x, e, st);
      out.push_back(std::move(x));
    }
    v = std::move(out);
  }
};

template <class K, class V>
requires(std::is_same_v<K, std::string> || std::is_integral_v<K>) struct ColumnCodec<std::map<K, V>> {
  static constexpr std::string_view kTypeName = "map";
  static bool IsZero(const std::map<K, V>& v) { return v.empty(); }
  static std::string KeyText(const K& k) {
    if constexpr (std::is_same_v<K, std::string>) {
      return k;
    } else {
      return std::to_string(k);
    }
  }
  static void ToJson(const std::map<K, V>& v, Json& out) {
    // Keys in ascending order of their text (10 before 2).
    std::map<std::string, const V*> sorted;
    for (const auto& [k, val] : v) sorted.emplace(KeyText(k), &val);
    out = Json::object();
    for (const auto& [k, val] : sorted) {
      Json j;
      ColumnCodec<V>::ToJson(*val, j);
      out[k] = std::move(j);
    }
  }
  static void FromJson(std::map<K, V>& v, const Json& in, DecodeState& st) {
    if (in.is_null()) {
      v.clear();
      return;
    }
    if (!in.is_object()) return st.Fail(in, utils::CopyTypeName<std::map<K, V>>());
    for (const auto& [key, val] : in.items()) {
      K k{};
      if constexpr (std::is_same_v<K, std::string>) {
        k = key;
      } else {
        if (key.empty() || key.find('.') != std::string::npos) {
          st.Fail(Json(key), utils::CopyTypeName<K>());
          continue;
        }
        if (Error e = utils::CopyToInt(nlohmann::json(key), k)) {
          st.Fail(e);
          continue;
        }
      }
      V x = v.count(k) ? v[k] : V{};
      ColumnCodec<V>::FromJson(x, val, st);
      v[k] = std::move(x);
    }
  }
};

}  // namespace tunvex::db
