// Column encodings: record fields that hold lists, maps or raw JSON and are
// kept in one column, as JSON text (JSONMap, Map, List, DoubleList,
// AgentCmd, AgentConf, LabelSet), as JSON bytes in a json column (TwoArray,
// MapIntString, MapIntUint, Array), as comma-joined text (Strs) or as raw
// JSON (JSON).
//
//   rec.Args = model::List{"-c", "x"};
//   rec.ManagerIp = model::Strs{"192.0.2.1", "192.0.2.2"};   // "192.0.2.1,192.0.2.2"
//   if (rec.Departments.IsNil()) ...                          // no list at all, not an empty one
//
// The list and map encodings tell "no list at all" (IsNil, written as the
// JSON literal null) from an empty one: a default-made value is nil,
// one made from a container (even an empty one) is not. Reading a NULL
// column (or an empty text) gives the nil value instead of failing the row,
// so rows written by other tools or by hand never break a read. The whole
// records kept in one json column (AgentTask, ServerResourceManage; see
// db::RecordJsonColumn) are strict instead: NULL, a text source and an
// empty text fail the read.
//
// Map values keep JSON integers exact (beyond 2^53 too); see
// db::ColumnCodec<db::Json>. A Map column holding an integer wider than 64
// bits, which a JSON value could keep only as a float, fails the read with
// an error naming the column. A value holding a NaN or an infinity, or a
// text or a key that is not valid UTF-8, cannot be written as JSON as it
// is: the write is refused with an error naming the column, and nothing is
// stored (the same for the whole records of a json column and for raw
// JSON). Strs refuses what its joined text cannot give back: a member
// holding "," and a list of one empty member.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent.pb.h"
#include "pkg/base/error.h"
#include "pkg/db/column.h"

namespace tunvex::model {

// A list or map that can also be absent.
template <class C>
class Nilable : public C {
 public:
  using Container = C;
  using C::C;
  Nilable() = default;
  Nilable(const C& c) : C(c), present_(true) {}        // NOLINT: implicit on purpose
  Nilable(C&& c) : C(std::move(c)), present_(true) {}  // NOLINT: implicit on purpose
  Nilable(std::initializer_list<typename C::value_type> il) : C(il), present_(true) {}

  // True when there is no container at all (not merely an empty one).
  bool IsNil() const { return !present_ && this->empty(); }
  void SetNil() {
    this->clear();
    present_ = false;
  }
  void SetPresent() { present_ = true; }

 private:
  bool present_ = false;
};

struct JSONMap : Nilable<std::map<std::string, std::string>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.JSONMap";
};

// A map from text to any JSON value.
struct Map : Nilable<std::map<std::string, db::Json>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.Map";
};

// Alert labels: stored as the empty text when there are none.
struct LabelSet : Nilable<std::map<std::string, std::string>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.LabelSet";
};

struct List : Nilable<std::vector<std::string>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.List";
};

struct DoubleList : Nilable<std::vector<std::vector<std::string>>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.DoubleList";
  // The JSON text of the list, or the empty text when it cannot be written.
  std::string ToProtoBuf() const;
};

// Command arguments of a container.
struct AgentCmd : Nilable<std::vector<std::string>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.AgentCmd";
};

// Configuration files of a container, as node-agent protocol messages.
struct AgentConf : Nilable<std::vector<::agent::Conf>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.AgentConf";
};

// Texts kept as one comma-joined text.
struct Strs : Nilable<std::vector<std::string>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.Strs";
};

struct TwoArray : Nilable<std::vector<std::vector<int64_t>>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.TwoArray";
};

struct MapIntString : Nilable<std::map<int32_t, std::string>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.MapIntString";
};

struct MapIntUint : Nilable<std::map<int32_t, uint64_t>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.MapIntUint";
};

struct Array : Nilable<std::vector<int64_t>> {
  using Nilable::Nilable;
  static constexpr std::string_view kCopyTypeName = "model.Array";
};

// Raw JSON text, kept as it is; NULL in the column when it holds nothing or
// exactly "null".
class JSON {
 public:
  static constexpr std::string_view kCopyTypeName = "model.JSON";
  JSON() = default;
  explicit JSON(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& Bytes() const { return bytes_; }
  // The bytes to put into an enclosing JSON text ("null" when empty).
  std::string MarshalJSON() const { return bytes_.empty() ? "null" : bytes_; }
  // Takes a copy of the given JSON text.
  Error UnmarshalJSON(std::string_view text) {
    bytes_.assign(text);
    return Error();
  }
  bool IsNull() const { return bytes_.empty() || bytes_ == "null"; }
  bool Equals(const JSON& other) const { return bytes_ == other.bytes_; }

 private:
  std::string bytes_;
};

// The failure of a Scan given a value of the wrong kind (bytes from a json
// column where text is expected, or the other way round).
Error WrongScanSource(std::string_view type, bool bytes);

namespace internal {

// The JSON form of a Nilable container: null when nil.
template <class E>
struct NilableJson {
  using C = typename E::Container;
  static constexpr std::string_view kTypeName = E::kCopyTypeName;
  static bool IsZero(const E& v) { return v.empty(); }
  static void ToJson(const E& v, db::Json& out) {
    if (v.IsNil()) {
      out = nullptr;
      return;
    }
    db::ColumnCodec<C>::ToJson(v, out);
  }
  static void FromJson(E& v, const db::Json& in, db::DecodeState& st) {
    if (in.is_null()) {
      v.SetNil();
      return;
    }
    db::ColumnCodec<C>::FromJson(v, in, st);
    v.SetPresent();
  }
  // Replaces v by the decoded JSON text.
  static Error Decode(E& v, std::string_view text) {
    Result<db::Json> j = db::ParseJson(text);
    if (j.err) return j.err;
    E fresh;
    db::DecodeState st;
    FromJson(fresh, j.value, st);
    if (st.first()) return st.first();
    v = std::move(fresh);
    return Error();
  }
};

inline constexpr char kWideInteger[] = "holds an integer wider than 64 bits, which a Map cannot keep exact";

// JSON text in a text column. A value that JSON text cannot carry as it is
// (a NaN or an infinity of a Map value, invalid UTF-8) is refused naming
// the column; so is a Map text holding an integer wider than 64 bits when
// it is read.
template <class E>
struct JsonTextColumn : NilableJson<E> {
  static std::string SqlType() { return "text"; }
  static void Write(const E& v, db::Param& out) {
    db::Json j;
    NilableJson<E>::ToJson(v, j);
    db::internal::WriteJsonText(j, out);
  }
  static Error Read(E& v, const db::Cell& c) {
    if (c.null || c.data.empty()) {
      v.SetNil();
      return Error();
    }
    if (c.bytes) return WrongScanSource(E::kCopyTypeName, true);
    if constexpr (std::is_same_v<E, Map>) {
      if (db::internal::HoldsWideInteger(c.data)) return db::RefuseCell(kWideInteger);
    }
    return NilableJson<E>::Decode(v, c.data);
  }
};

// JSON bytes in a json column; a decoding failure is logged at error level
// with kFailure (filled with the decoder's error) and returned. Values are
// written as by JsonTextColumn.
template <class E, const char* kFailure>
struct JsonBytesColumn : NilableJson<E> {
  static std::string SqlType() { return "json"; }
  static void Write(const E& v, db::Param& out) {
    db::Json j;
    NilableJson<E>::ToJson(v, j);
    db::internal::WriteJsonText(j, out);
  }
  static Error Read(E& v, const db::Cell& c);
};

Error LogScanFailure(const char* format, const Error& err);

template <class E, const char* kFailure>
Error JsonBytesColumn<E, kFailure>::Read(E& v, const db::Cell& c) {
  if (c.null || c.data.empty()) {
    v.SetNil();
    return Error();
  }
  if (!c.bytes) return WrongScanSource(E::kCopyTypeName, false);
  if (Error err = NilableJson<E>::Decode(v, c.data)) return LogScanFailure(kFailure, err);
  return Error();
}

inline constexpr char kTwoArrayFailure[] = "numa distance conversion [][]int failed, err:%v";
inline constexpr char kMapIntStringFailure[] = "numa map int string conversion map[int32]string failed, err:%v";
inline constexpr char kMapIntUintFailure[] = "numa map int uint64 conversion map[int32]uint64 failed, err:%v";
inline constexpr char kArrayFailure[] = "time strategy string conversion array failed, err:%v";

}  // namespace internal
}  // namespace tunvex::model

namespace tunvex::db {

template <>
struct ColumnCodec<model::JSONMap> : model::internal::JsonTextColumn<model::JSONMap> {};
template <>
struct ColumnCodec<model::Map> : model::internal::JsonTextColumn<model::Map> {};
template <>
struct ColumnCodec<model::List> : model::internal::JsonTextColumn<model::List> {};
template <>
struct ColumnCodec<model::DoubleList> : model::internal::JsonTextColumn<model::DoubleList> {};
template <>
struct ColumnCodec<model::AgentCmd> : model::internal::JsonTextColumn<model::AgentCmd> {};
template <>
struct ColumnCodec<model::AgentConf> : model::internal::JsonTextColumn<model::AgentConf> {};

template <>
struct ColumnCodec<model::TwoArray>
    : model::internal::JsonBytesColumn<model::TwoArray, model::internal::kTwoArrayFailure> {};
template <>
struct ColumnCodec<model::MapIntString>
    : model::internal::JsonBytesColumn<model::MapIntString, model::internal::kMapIntStringFailure> {};
template <>
struct ColumnCodec<model::MapIntUint>
    : model::internal::JsonBytesColumn<model::MapIntUint, model::internal::kMapIntUintFailure> {};
template <>
struct ColumnCodec<model::Array> : model::internal::JsonBytesColumn<model::Array, model::internal::kArrayFailure> {};

// Empty text when there are no entries; the empty text and "null" read
// back without touching the field.
template <>
struct ColumnCodec<model::LabelSet> : model::internal::NilableJson<model::LabelSet> {
  static std::string SqlType() { return "text"; }
  static void Write(const model::LabelSet& v, Param& out);
  static Error Read(model::LabelSet& v, const Cell& c);
};

// Members joined with ","; the empty text reads back as an empty list, and
// every "," separates two members (empty ones included). So a member
// holding "," and a list of one empty member, which would read back as
// other lists, are refused naming the column.
template <>
struct ColumnCodec<model::Strs> : model::internal::NilableJson<model::Strs> {
  static std::string SqlType() { return "text"; }
  static void Write(const model::Strs& v, Param& out);
  static Error Read(model::Strs& v, const Cell& c);
};

template <>
struct ColumnCodec<model::JSON> {
  static constexpr std::string_view kTypeName = model::JSON::kCopyTypeName;
  static std::string SqlType() { return "json"; }
  static void Write(const model::JSON& v, Param& out);
  // NULL reads as no bytes; bytes are copied; a text source fails with
  // "Invalid Scan Source" and leaves the value unchanged.
  static Error Read(model::JSON& v, const Cell& c);
  static bool IsZero(const model::JSON& v) { return v.Bytes().empty(); }
  static void ToJson(const model::JSON& v, Json& out);
  static void FromJson(model::JSON& v, const Json& in, DecodeState& st);
};

// A node-agent Conf message in JSON: "filename", "content" and
// "containerPath", each left out when empty.
template <>
struct ColumnCodec<::agent::Conf> {
  static constexpr std::string_view kTypeName = "agent.Conf";
  static bool IsZero(const ::agent::Conf& v) {
    return v.filename().empty() && v.content().empty() && v.containerpath().empty();
  }
  static void ToJson(const ::agent::Conf& v, Json& out);
  static void FromJson(::agent::Conf& v, const Json& in, DecodeState& st);
};

}  // namespace tunvex::db
