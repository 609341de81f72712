/*
 * Converts list, map and raw JSON fields to and from the single column that holds them. Write
 * hands the column text to a Param or refuses the value, and Read rebuilds the field from a Cell.
 * ToJson and FromJson serve the JSON form, which the LabelSet column text is also built from.
 */
#include "pkg/model/encodings.h"

#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::model {

Error WrongScanSource(std::string_view type, bool bytes) {
  return fmt::Errorf("cannot scan %s into %s", std::string(bytes ? "bytes" : "text"), std::string(type));
}

// A nil list goes through the same codec as a stored column, so it gives the JSON literal null,
// not an empty text.
std::string DoubleList::ToProtoBuf() const {
  db::Json j;
  db::ColumnCodec<DoubleList>::ToJson(*this, j);
  return db::DumpJson(j);
}

namespace internal {
Error LogScanFailure(const char* format, const Error& err) { return logging::Errorf(fmt::Runtime(format), err); }
}  // namespace internal

}  // namespace tunvex::model

namespace tunvex::db {

void ColumnCodec<model::LabelSet>::Write(const model::LabelSet& v, Param& out) {
  // Nil and empty labels are both stored as the empty text, so the difference between them is
  // lost.
  if (v.empty()) return out.SetText("");
  Json j;
  ToJson(v, j);
  internal::WriteJsonText(j, out);
}

Error ColumnCodec<model::LabelSet>::Read(model::LabelSet& v, const Cell& c) {
  // Returns before v is touched, so labels already in a reused record survive; the other Nilable
  // codecs set nil here on NULL.
  if (c.null || c.data.empty() || c.data == "null") return Error();
  return Decode(v, c.data);
}

void ColumnCodec<model::Strs>::Write(const model::Strs& v, Param& out) {
  std::string joined;
  bool comma = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) joined.push_back(',');
    joined += v[i];
    comma = comma || v[i].find(',') != std::string::npos;
  }
  if (comma) return out.Refuse(joined, "has a member holding \",\", which its joined text splits in two");
  if (v.size() == 1 && v[0].empty()) {
    return out.Refuse(joined, "is one empty member, which its joined text cannot tell from no member");
  }
  out.SetText(joined);
}

Error ColumnCodec<model::Strs>::Read(model::Strs& v, const Cell& c) {
  if (c.null) {
    v.SetNil();
    return Error();
  }
  // Built from a container, so an empty text gives a present, empty list; a nil list written as ""
  // therefore comes back non-nil.
  model::Strs out{std::vector<std::string>{}};
  if (!c.data.empty()) {
    size_t start = 0;
    // "a,,b" is cut at offsets 1 and 2 into "a", "" and "b"; a trailing comma adds a last empty
    // member.
    for (;;) {
      size_t comma = c.data.find(',', start);
      out.emplace_back(c.data.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  v = std::move(out);
  return Error();
}

void ColumnCodec<model::JSON>::Write(const model::JSON& v, Param& out) {
  if (v.IsNull()) return out.SetNull();
  if (!fmt::ValidUtf8(v.Bytes())) return out.Refuse(v.Bytes(), internal::kNotUtf8);
  out.SetText(v.Bytes());
}

Error ColumnCodec<model::JSON>::Read(model::JSON& v, const Cell& c) {
  if (c.null) {
    v = model::JSON();
    return Error();
  }
  if (!c.bytes) return NewError("Invalid Scan Source");
  v = model::JSON(std::string(c.data));
  return Error();
}

void ColumnCodec<model::JSON>::ToJson(const model::JSON& v, Json& out) {
  if (v.Bytes().empty()) {
    out = nullptr;
    return;
  }
  Result<Json> j = ParseJson(v.Bytes());
  // Bytes that do not parse appear as null, with no error raised.
  out = j.err ? Json(nullptr) : std::move(j.value);
}

// The text is dumped anew from the parsed value, so the original spacing is not kept.
void ColumnCodec<model::JSON>::FromJson(model::JSON& v, const Json& in, DecodeState&) { v.UnmarshalJSON(DumpJson(in)); }

void ColumnCodec<::agent::Conf>::ToJson(const ::agent::Conf& v, Json& out) {
  out = Json::object();
  if (!v.filename().empty()) out["filename"] = v.filename();
  if (!v.content().empty()) out["content"] = v.content();
  if (!v.containerpath().empty()) out["containerPath"] = v.containerpath();
}

void ColumnCodec<::agent::Conf>::FromJson(::agent::Conf& v, const Json& in, DecodeState& st) {
  if (in.is_null()) return;
  if (!in.is_object()) return st.Fail(in, kTypeName);
  // The order must match the indexes 0 to 2 tested below.
  static constexpr std::string_view kNames[] = {"filename", "content", "containerPath"};
  for (const auto& [key, val] : in.items()) {
    int i = utils::MatchFieldName(key, kNames);
    if (i < 0) continue;
    std::string text;
    if (Error err = utils::CopyToString(Plain(val), text)) {
      st.Fail(err);
      // Later keys are still decoded after a failure, which stays recorded in st.
      continue;
    }
    // A null member keeps the field's present value.
    if (val.is_null()) continue;
    if (i == 0) v.set_filename(text);
    if (i == 1) v.set_content(text);
    if (i == 2) v.set_containerpath(text);
  }
}

}  // namespace tunvex::db
