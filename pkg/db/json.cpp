/*
 * Converts records to and from JSON by walking the columns of their TableInfo, with each column's
 * ops doing the work for its type. Decoding goes on past a bad value, and DecodeState keeps the
 * first failure. Protected fields are copied by CarryProtected in stored form, because their JSON
 * form is only a mask.
 */
#include "pkg/db/json.h"

#include <algorithm>
#include <vector>

#include "pkg/base/fmt.h"

namespace tunvex::db {

// The replace handler matters: with the default one, dump throws on invalid UTF-8.
std::string DumpJson(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> ParseJson(std::string_view text) {
  // The false turns exceptions off, so malformed text yields a discarded value, which becomes an
  // error quoting at most 64 bytes.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fmt::Errorf("invalid JSON text %q", std::string(text.substr(0, 64)));
  return j;
}

void DecodeState::Fail(const Json& value, std::string_view target_type) {
  // Later failures are dropped, so the caller sees the first one met.
  if (first_) return;
  std::string kind;
  if (value.is_string()) {
    kind = "string";
  } else if (value.is_boolean()) {
    kind = "bool";
  } else if (value.is_array()) {
    kind = "array";
  } else if (value.is_object()) {
    kind = "object";
  } else if (value.is_number()) {
    Result<std::string> text = utils::JsonNumberText(Plain(value));
    kind = "number " + (text.err ? std::string("?") : text.value);
  } else {
    kind = "null";
  }
  first_ = Error(std::make_shared<utils::CopyTypeError>(kind, std::string(target_type)));
}

void RecordToJson(const TableInfo& table, const void* rec, Json& out) {
  out = Json::object();
  for (const Column& c : table.Fields()) {
    if (c.no_json) continue;
    if (c.omit_empty && c.ops->IsZero(rec)) continue;
    Json v;
    c.ops->ToJson(rec, v);
    out[c.json] = std::move(v);
  }
  // Runs last, so the hook sees the finished object and can change it.
  if (const JsonHook& h = table.AfterToJson()) h(rec, out);
}

Error RecordScanSourceError(const TableInfo& table, const Cell& c) {
  return fmt::Errorf("cannot scan %s into %s: JSON bytes expected", std::string(c.null ? "NULL" : "text"),
                     table.RecordName());
}

namespace {

bool holdsProtected(const TableInfo& table, std::vector<const TableInfo*>& seen) {
  // A table already visited adds nothing new: had it held a protected column, the search would
  // have ended with true. This also stops the recursion on cyclic types.
  if (std::find(seen.begin(), seen.end(), &table) != seen.end()) return false;  // a record that holds its own kind
  seen.push_back(&table);
  for (const Column& c : table.Fields()) {
    if (c.no_json) continue;
    if (c.ops->Protected()) return true;
    const TableInfo* held = c.ops->HeldTable();
    if (held != nullptr && holdsProtected(*held, seen)) return true;
  }
  return false;
}

}  // namespace

bool HoldsProtected(const TableInfo& table) {
  std::vector<const TableInfo*> seen;
  return holdsProtected(table, seen);
}

// Walks the source's columns and skips those that neither are protected nor hold records with
// protected values. Held records are matched by position and handled by recursion, and an error
// ends the walk with earlier fields already copied.
Error CarryProtected(const TableInfo& to_table, void* to, const TableInfo& from_table, const void* from) {
  const bool same = &to_table == &from_table;
  for (const Column& c : from_table.Fields()) {
    if (c.no_json) continue;
    const TableInfo* held = c.ops->Protected() ? nullptr : c.ops->HeldTable();
    if (!c.ops->Protected() && (held == nullptr || !HoldsProtected(*held))) continue;
    const Column* t = same ? &c : to_table.FindJsonKey(c.json);
    if (t == nullptr || t->no_json) continue;
    if (held != nullptr) {
      // The records the field holds, pairwise: the target's were decoded
      // from the same JSON, so they are as many.
      const TableInfo* into = t->ops->HeldTable();
      const size_t n = c.ops->HeldCount(from);
      if (into == nullptr || t->ops->HeldCount(to) != n) {
        return fmt::Errorf("cannot copy the protected values held in %s.%s into %s.%s (%s)", from_table.RecordName(),
                           c.json, to_table.RecordName(), t->json, std::string(t->ops->TypeName()));
      }
      for (size_t i = 0; i < n; ++i) {
        if (Error err = CarryProtected(*into, t->ops->HeldAt(to, i), *held, c.ops->HeldAt(from, i))) return err;
      }
      continue;
    }
    if (same) {
      c.ops->CopyValue(to, from);
      continue;
    }
    if (!t->ops->Protected() || t->ops->TypeName() != c.ops->TypeName()) {
      return fmt::Errorf("cannot copy the protected %s.%s into %s.%s (%s)", from_table.RecordName(), c.json,
                         to_table.RecordName(), t->json, std::string(t->ops->TypeName()));
    }
    // Between two record types the value travels in its stored form, written as a parameter and
    // read back as a cell, with null kept as null.
    Param stored;
    c.ops->Write(from, stored);
    if (Error err = t->ops->Read(to, stored.null ? Cell::Null() : Cell::Text(stored.text))) return err;
  }
  return Error();
}

void RecordFromJson(const TableInfo& table, void* rec, const Json& in, DecodeState& st) {
  if (in.is_null()) return;
  if (!in.is_object()) return st.Fail(in, table.RecordName());
  for (const auto& [key, val] : in.items()) {
    const Column* c = table.FindJsonKey(key);
    if (c == nullptr) continue;
    // Each key gets its own state, so a failure can be tied to this field before it is passed on.
    DecodeState field;
    c->ops->FromJson(rec, val, field);
    // The field name is added only if none is set, so a failure inside a nested record keeps the
    // inner name.
    if (const auto* typeErr = field.first().As<utils::CopyTypeError>(); typeErr && typeErr->field().empty()) {
      st.Fail(typeErr->WithField(table.RecordName() + "." + c->json));
    } else {
      st.Fail(field.first());
    }
  }
}

}  // namespace tunvex::db
