// The JSON form of records and the lenient JSON copy.
//
//   std::string text = db::ToJson(instance);         // fields in field order
//   model::SysConfig row;
//   if (Error err = db::Copy(row, seed_row)) ...      // seed_row: a db::Json object
//
// The JSON form lists a record's fields under their JSON keys in field
// order, the fields of an embedded base record at the place of the
// embedding; a field marked OmitEmpty is left out when it holds its zero
// value, one marked NoJson always. Output is compact; invalid UTF-8 in a
// text becomes U+FFFD.
//
// Copy turns the source into JSON and decodes that into the target,
// matching object keys to the target's JSON keys exactly or else ignoring
// case, ignoring keys without a field and converting scalars leniently:
// a text into a boolean is false only when empty or "0"; texts and numbers
// into integers (a "." means a float, rounded to the nearest, ties to even,
// and the result must fit); numbers and booleans into texts ("1"/"0" for
// booleans); null leaves a scalar unchanged and clears lists, maps and
// optional values. A value that cannot be converted leaves its field
// unchanged; decoding goes on and the first such failure is returned.
// Protected values (secrets) show only a mask in the JSON form: a copy
// between two records takes their stored (sealed) form, field to field by
// JSON key, also inside the records they hold (a nested record, an
// optional one, the elements of a list, pairwise), and a mask never
// becomes a value. Between records of two types a protected value whose
// key names a target field of another kind (not protected, or protected
// another way), or a field holding records with protected values whose
// target field holds no records, fails the copy.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/db/column.h"
#include "pkg/db/table.h"
#include "pkg/utils/json_copy.h"

namespace tunvex::db {

// The JSON value of anything with a codec (records, lists, maps, scalars).
template <class T>
Json ToJsonValue(const T& v) {
  Json out;
  ColumnCodec<T>::ToJson(v, out);
  return out;
}

template <class T>
std::string ToJson(const T& v) {
  return DumpJson(ToJsonValue(v));
}

// Decodes a JSON value leniently into target (see above).
template <class T>
Error FromJsonValue(T& target, const Json& in) {
  DecodeState st;
  ColumnCodec<T>::FromJson(target, in, st);
  return st.first();
}

// Decodes JSON text leniently into target.
template <class T>
Error FromJson(T& target, std::string_view text) {
  Result<Json> j = ParseJson(text);
  if (j.err) return j.err;
  return FromJsonValue(target, j.value);
}

// The lenient copy: source (a db::Json, a record or anything with a codec)
// through its JSON form into target.
template <class T, class S>
Error Copy(T& target, const S& source) {
  if constexpr (std::is_same_v<S, nlohmann::json>) {
    if (Error err = utils::CheckEncodable(source)) return err;
    return FromJsonValue(target, Json(source));
  } else {
    Json j;
    if constexpr (std::is_same_v<S, Json>) {
      j = source;
    } else {
      j = ToJsonValue(source);
    }
    if (Error err = utils::CheckEncodable(Plain(j))) return err;
    Error err = FromJsonValue(target, j);
    if constexpr (Record<T> && Record<S>) {
      if (Error carried = CarryProtected(T::Descriptor(), &target, S::Descriptor(), &source)) return carried;
    }
    return err;
  }
}
template <class T, class S>
Error Copy(T* target, const S& source) {
  return Copy(*target, source);
}

}  // namespace tunvex::db
