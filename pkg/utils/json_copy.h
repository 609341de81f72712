// The lenient JSON copy: the conversion rules that turn loosely typed JSON
// values (built-in seed rows, stored JSON) into typed fields. The record
// engine's Copy applies them column by column; they are usable on their own.
//
//   bool enabled = false;
//   Error err = utils::CopyToBool(row["enabled"], enabled);    // "0" -> false, "false" -> true
//   int32_t port = 0;
//   err = utils::CopyToInt(row["port"], port);                 // "8080" -> 8080, 2.5 -> 2
//   std::vector<std::string> names;
//   err = utils::CopyToList(row["names"], names, utils::CopyToString);
//
// Every CopyTo* function converts one JSON value into an existing target:
// - null leaves a scalar target unchanged and clears a list, map, optional
//   or any-value target;
// - a value that cannot be converted leaves the target unchanged and
//   returns a CopyTypeError; the caller goes on with the next field and
//   reports the first such error at the end;
// - lists and maps convert element by element, keep going after a failed
//   element (left at its default) and return the first error.
// Texts are never quoted in error texts: a value may be a secret.
//
// Numbers are seen through their JSON text, as an encoder writes it (the
// shortest form that reads back to the same value, "1e+21" beyond 1e21):
// a number "written exactly as 0" is the number whose text is "0".
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::utils {

// A JSON value that does not fit its target. value: "string", "bool",
// "array", "object" or "number <its text>"; type: the target's type name
// ("int64", "[]string", ...); field: the record field, when known.
class CopyTypeError final : public ErrorObject {
 public:
  CopyTypeError(std::string value, std::string type, std::string field = {})
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}

  // "json: cannot unmarshal <value> into value of type <type>", or
  // "... into field <field> of type <type>".
  std::string Text() const override;
  // A copy of this error that names the field.
  Error WithField(std::string field) const;

  const std::string& value() const { return value_; }
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }

 private:
  std::string value_;
  std::string type_;
  std::string field_;
};

// The type name of T as error texts give it: "bool", "int8".."int64",
// "uint8".."uint64", "float32", "float64", "string", "any", "[]T",
// "map[K]V", "*T"; a type with a static `kCopyTypeName` gives that, any
// other type "struct".
template <class T>
std::string CopyTypeName();

// The JSON text of a number ("3", "-0.5", "1e+21", "1e-7"); an error for a
// NaN or an infinity, which JSON cannot carry ("json: unsupported value:
// NaN"). Only for numbers.
Result<std::string> JsonNumberText(const nlohmann::json& number);

// Fails like an encoder would on a value that JSON cannot carry (a NaN or
// an infinity anywhere inside v). The whole copy starts with this check.
Error CheckEncodable(const nlohmann::json& v);

// text: false when "" or "0", else true (so "false" gives true); number:
// false when written exactly as 0; bool: itself.
Error CopyToBool(const nlohmann::json& v, bool& out);

namespace copy_internal {
// Reads v as an integer that fits [-2^(bits-1), 2^(bits-1)) when is_signed,
// [0, 2^bits) otherwise. set: whether v gave a value (null gives none).
Error toInteger(const nlohmann::json& v, bool is_signed, int bits, const std::string& type, bool& set, bool& neg,
                uint64_t& magnitude);
Error typeError(const nlohmann::json& v, const std::string& type);
}  // namespace copy_internal

// text: a decimal integer ("" is 0); a text with "." is read as a float and
// rounded to the nearest integer, ties to even ("2.5" -> 2, "3.5" -> 4).
// number: as for its text. bool: 1 or 0. The value must fit T.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Error CopyToInt(const nlohmann::json& v, T& out) {
  bool set = false;
  bool neg = false;
  uint64_t magnitude = 0;
  Error err = copy_internal::toInteger(v, std::is_signed_v<T>, static_cast<int>(sizeof(T) * 8), CopyTypeName<T>(), set,
                                       neg, magnitude);
  if (!err && set) out = neg ? static_cast<T>(static_cast<int64_t>(0 - magnitude)) : static_cast<T>(magnitude);
  return err;
}

// text: read as a float ("" is 0); number: itself; bool: 1 or 0.
Error CopyToDouble(const nlohmann::json& v, double& out);
// As CopyToDouble; a finite value beyond the single-precision range fails.
Error CopyToFloat(const nlohmann::json& v, float& out);

// text: itself (bytes that are not UTF-8 become U+FFFD, as an encoder
// writes them); number: its JSON text ("1.5"); bool: "1" or "0".
Error CopyToString(const nlohmann::json& v, std::string& out);

// How CopyToAny keeps numbers: every number as a float, or the numbers
// written as integers as those integers (exact also beyond 2^53).
enum class AnyNumbers { Float, KeepIntegers };

// Into a value of any type: texts, booleans, lists and maps as they are,
// every number as a float (unless `numbers` keeps integers); null clears.
Error CopyToAny(const nlohmann::json& v, nlohmann::json& out, AnyNumbers numbers = AnyNumbers::Float);

// A list of bytes: a text is read as standard base64 (with padding; line
// breaks ignored); an array converts element by element; null clears.
Error CopyToBytes(const nlohmann::json& v, std::vector<uint8_t>& out);

// An array into a list: element i is converted by elem(v[i], T&) into a
// fresh T. Null clears; any other value fails (a text fails too, except
// into bytes: use CopyToBytes).
template <class T, class Elem>
Error CopyToList(const nlohmann::json& v, std::vector<T>& out, Elem&& elem) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return copy_internal::typeError(v, CopyTypeName<std::vector<T>>());
  std::vector<T> items(v.size());
  Error first;
  for (size_t i = 0; i < v.size(); ++i) {
    Error err = elem(v[i], items[i]);
    if (err && !first) first = err;
  }
  out = std::move(items);
  return first;
}

// An object into a map: each value converted by elem into a fresh V and
// stored under its key (text keys, or decimal keys for integer K); entries
// already in the map stay unless overwritten. Null clears.
template <class K, class V, class Elem>
Error CopyToMap(const nlohmann::json& v, std::map<K, V>& out, Elem&& elem) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return copy_internal::typeError(v, CopyTypeName<std::map<K, V>>());
  Error first;
  for (auto it = v.begin(); it != v.end(); ++it) {
    K key{};
    if constexpr (std::is_same_v<K, std::string>) {
      key = it.key();
    } else {
      static_assert(std::integral<K> && !std::same_as<K, bool>, "map keys are texts or integers");
      // Keys are decimal texts: no empty key, no fraction.
      const std::string& text = it.key();
      bool decimal = !text.empty() && text.find('.') == std::string::npos;
      if (!decimal || CopyToInt(nlohmann::json(text), key)) {
        if (!first) first = Error(std::make_shared<CopyTypeError>("string", CopyTypeName<K>()));
        continue;
      }
    }
    V value{};
    Error err = elem(it.value(), value);
    if (err && !first) first = err;
    out[std::move(key)] = std::move(value);
  }
  return first;
}

// A reference: null clears it; any other value fills the referenced value
// (made first when absent) with elem.
template <class T, class Elem>
Error CopyToOptional(const nlohmann::json& v, std::optional<T>& out, Elem&& elem) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return elem(v, *out);
}

// The field an object key fills: the index of the name equal to key, or
// else of the first name equal to it ignoring ASCII case; -1 when none
// (such keys are ignored).
int MatchFieldName(std::string_view key, std::span<const std::string_view> names);

template <class T>
std::string CopyTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return "any";
  } else if constexpr (requires { U::kCopyTypeName; }) {
    return std::string(U::kCopyTypeName);
  } else if constexpr (requires {
                         typename U::value_type;
                         requires std::is_same_v<U, std::vector<typename U::value_type>>;
                       }) {
    return "[]" + CopyTypeName<typename U::value_type>();
  } else if constexpr (requires {
                         typename U::key_type;
                         typename U::mapped_type;
                         requires std::is_same_v<U, std::map<typename U::key_type, typename U::mapped_type>>;
                       }) {
    return "map[" + CopyTypeName<typename U::key_type>() + "]" + CopyTypeName<typename U::mapped_type>();
  } else if constexpr (requires {
                         typename U::value_type;
                         requires std::is_same_v<U, std::optional<typename U::value_type>>;
                       }) {
    return "*" + CopyTypeName<typename U::value_type>();
  } else {
    return "struct";
  }
}

}  // namespace tunvex::utils
