/*
 * Turns a record type's field list into the lookups and SQL text used to store and read it.
 * TableInfo::finish does the work once, after the last field is added: it fills in default names
 * and types, sorts the name indexes, merges index requests and builds the insert, update and
 * upsert statements. The DDL methods then format those resolved columns on demand, and Rewrite
 * adapts hand-written conditions using the same column lookup. HookScope passes column changes and
 * trace masks from hooks to a statement. After finish, the statement cache is the only state that
 * const calls here change, and it has its own lock.
 */
#include "pkg/db/table.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "pkg/base/fmt.h"

namespace tunvex::db {
namespace {

// Works on ASCII letters alone, whatever the locale; bytes of multi-byte characters pass through
// unchanged.
char foldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string foldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldChar(c);
  return out;
}

// "$n", the n-th statement parameter.
void appendParam(std::string& out, int n) {
  // A 32-bit int takes at most 11 characters with its sign, so to_chars cannot run out of room and
  // its error code is not checked.
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out += '$';
  out.append(digits, end);
}

// Sums the sizes first so that the result is allocated once. The parts are views, so the strings
// behind them must live until the call returns.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Maps an integer type to the serial type of the same width. Other types, including one already
// written as serial, come back unchanged.
std::string serialType(const std::string& type) {
  if (type == "smallint") return "smallserial";
  if (type == "integer") return "serial";
  if (type == "bigint") return "bigserial";
  return type;
}

bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

void HookScope::SetColumn(std::string_view column, std::string_view text) {
  if (!setter_) return;
  Param p;
  p.SetText(text);
  setter_(column, p);
}

void HookScope::SetColumn(std::string_view column, int64_t value) {
  if (!setter_) return;
  Param p;
  p.SetBare(std::to_string(value));
  setter_(column, p);
}

// The comparison is exact, including case, so a hook must give the column name as the descriptor
// has it.
bool HookScope::MaskedInTrace(std::string_view column) const {
  for (const std::string& m : masked_)
    if (m == column) return true;
  return false;
}

// Only sets the mark and does not clear it, so a parameter already masked stays masked. Parameters
// without a name cannot be matched to a column and are skipped.
void HookScope::ApplyMasks(std::vector<Param>& params) const {
  if (masked_.empty()) return;
  for (Param& p : params)
    if (!p.name.empty() && MaskedInTrace(p.name)) p.masked = true;
}

namespace internal {
// Because this throws out of finish, the static table inside a DB_DESCRIPTOR function stays
// uninitialised, and the next Descriptor() call runs the build again.
void DescriptorFault(std::string_view record, std::string_view what) {
  throw Fault("descriptor of " + std::string(record) + ": " + std::string(what));
}
}  // namespace internal

Error AnyRecord::SetColumn(std::string_view column, std::string_view text) {
  const Column* c = table_->FindColumn(column);
  if (c == nullptr) return fmt::Errorf("unknown column %q of %s", std::string(column), table_->Name());
  // Codecs can tell bytes from text: RecordJsonColumn::Read, for one, refuses a cell that is not
  // bytes. The test needs the type as finish resolved it.
  bool bytes = c->sql_type == "json" || c->sql_type == "jsonb" || c->sql_type == "bytea";
  return c->ops->Read(rec_, bytes ? Cell::Bytes(text) : Cell::Text(text));
}

// Case matters here, unlike for JSON keys. finish rejects repeated column names, so the range
// holds one entry at most.
const Column* TableInfo::FindColumn(std::string_view name) const {
  auto [first, last] = by_column_.Range(name);
  return first != last ? &fields_[first->second] : nullptr;
}

// Repeated keys are allowed, since finish checks only column names for repeats. With "Id" in field
// 0 and "ID" in field 3, "ID" finds field 3 and "id" finds field 0.
const Column* TableInfo::FindJsonKey(std::string_view key) const {
  // The keys equal to this one ignoring case, in field order: the first
  // exact one, else the first.
  auto [first, last] = by_json_.Range(key);
  for (auto it = first; it != last; ++it) {
    if (it->first == key) return &fields_[it->second];
  }
  return first != last ? &fields_[first->second] : nullptr;
}

// Sort, Range and FirstRepeat all rely on this one order. Bytes compare as unsigned, and a name
// that is a prefix of another sorts before it.
int TableInfo::Names::compare(std::string_view a, std::string_view b) const {
  if (!folded_) return a.compare(b);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = foldChar(a[i]), y = foldChar(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void TableInfo::Names::Sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& x, const Entry& y) {
    int c = compare(x.first, y.first);
    // Breaking ties by position is what lets Range return equal names in field order.
    return c != 0 ? c < 0 : x.second < y.second;
  });
}

// Binary search for the first equal entry, then a walk over its equals. Sort must have run after
// the last Add; an unknown name gives two equal pointers.
std::pair<const TableInfo::Names::Entry*, const TableInfo::Names::Entry*> TableInfo::Names::Range(
    std::string_view name) const {
  const Entry* begin = entries_.data();
  const Entry* end = begin + entries_.size();
  const Entry* first = std::lower_bound(begin, end, name,
                                        [this](const Entry& e, std::string_view n) { return compare(e.first, n) < 0; });
  const Entry* last = first;
  while (last != end && compare(last->first, name) == 0) ++last;
  return {first, last};
}

// Needs sorted entries, where equal names are neighbours. For the fields a, b, b, a the sorted
// positions are 0, 3, 1, 2; the repeats are at 3 and 2, and the smaller, 2, is returned.
size_t TableInfo::Names::FirstRepeat() const {
  size_t first = kNone;
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (compare(entries_[i - 1].first, entries_[i].first) == 0) first = std::min(first, entries_[i].second);
  }
  return first;
}

// Must run once, after all fields are in place: the indexes hold views into the strings of fields_
// and columns_ holds pointers to its elements, so growing fields_ later would leave them dangling.
// Moving the whole TableInfo keeps the vector's buffer, and with it those pointers.
void TableInfo::finish() {
  for (Column& c : fields_) {
    if (c.json.empty()) c.json = c.name;
    if (!c.stored) continue;
    // The codec's default has to be in place before the serial mapping, so that an auto-increment
    // field with no explicit type, say "integer", still becomes "serial".
    if (c.sql_type.empty()) c.sql_type = c.ops->DefaultSqlType();
    if (c.auto_increment) c.sql_type = serialType(c.sql_type);
  }
  by_json_.Reserve(fields_.size());
  by_column_.Reserve(fields_.size());
  columns_.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Column& c = fields_[i];
    if (!c.no_json) by_json_.Add(c.json, i);
    if (!c.stored) continue;
    by_column_.Add(c.name, i);
    columns_.push_back(&c);
    if (c.primary_key) pk_.push_back(&c);
    if (c.auto_increment) auto_ = &c;
  }
  by_column_.Sort();
  // Must follow Sort, as FirstRepeat compares neighbours only.
  if (size_t twice = by_column_.FirstRepeat(); twice != Names::kNone) {
    internal::DescriptorFault(record_, "column " + fields_[twice].name + " twice");
  }
  by_json_.Sort();
  for (const Column* c : columns_) {
    for (const auto& [name, unique] : c->index_requests) {
      // Names are compared after LimitIdentifier, so two requests whose limited names are equal
      // share one index.
      std::string idx = name.empty() ? IndexName(table_, c->name) : LimitIdentifier(name);
      auto it = std::find_if(indexes_.begin(), indexes_.end(), [&](const Index& i) { return i.name == idx; });
      if (it == indexes_.end()) {
        indexes_.push_back(Index{idx, unique, {c->name}});
      } else {
        // One unique request makes the shared index unique. Columns are appended in field order,
        // which becomes the column order of the index.
        it->unique = it->unique || unique;
        it->columns.push_back(c->name);
      }
    }
  }

  // Statements: each quoted name once, each text built in place.
  std::string t = QuoteIdent(table_);
  std::vector<std::string> quoted;
  quoted.reserve(columns_.size());
  size_t names = 0;
  for (const Column* c : columns_) {
    quoted.push_back(QuoteIdent(c->name));
    names += quoted.back().size() + 1;
  }
  // Six characters per column cover a separator, the "$" and up to four digits.
  size_t params = columns_.size() * 6;
  std::string cols, cols_no_auto, vals, vals_no_auto;
  cols.reserve(names);
  cols_no_auto.reserve(names);
  vals.reserve(params);
  vals_no_auto.reserve(params);
  int n = 0, n_no_auto = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    if (k > 0) cols += ',', vals += ',';
    cols += quoted[k];
    appendParam(vals, ++n);
    if (columns_[k] != auto_) {
      // Tests the text instead of k, because the auto-increment column may come first and must not
      // leave a leading comma. The separate counter keeps the parameters gapless: with id
      // automatic, name and port get $1 and $2 here but $2 and $3 in the full insert.
      if (!cols_no_auto.empty()) cols_no_auto += ',', vals_no_auto += ',';
      cols_no_auto += quoted[k];
      appendParam(vals_no_auto, ++n_no_auto);
    }
  }
  select_list_ = cols;
  std::string returning = auto_ ? " RETURNING " + QuoteIdent(auto_->name) : "";
  insert_all_ = concat({"INSERT INTO ", t, " (", cols, ") VALUES (", vals, ")", returning});
  insert_ = concat({"INSERT INTO ", t, " (", cols_no_auto, ") VALUES (", vals_no_auto, ")", returning});

  std::string sets, excluded, where, conflict;
  sets.reserve(names + params);
  // Each assignment holds the quoted name twice plus the ten characters of "=excluded.".
  excluded.reserve(2 * names + 10 * columns_.size());
  // The counter runs on from the SET list into the WHERE clause. For key id and columns name and
  // port, the update takes name as $1, port as $2 and id as $3, so values must be bound with
  // non-key columns first, then the key.
  int u = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    if (columns_[k]->primary_key) continue;
    if (!sets.empty()) sets += ',', excluded += ',';
    sets += quoted[k];
    sets += '=';
    appendParam(sets, ++u);
    excluded += quoted[k];
    excluded += "=excluded.";
    excluded += quoted[k];
  }
  for (size_t k = 0; k < columns_.size(); ++k) {
    if (!columns_[k]->primary_key) continue;
    if (!where.empty()) where += " AND ";
    where += quoted[k];
    where += '=';
    appendParam(where, ++u);
    if (!conflict.empty()) conflict += ',';
    conflict += quoted[k];
  }
  // Stays empty for a table without a key, or with nothing but key columns, as there is no row to
  // address or no value to set.
  if (!pk_.empty() && !sets.empty()) update_ = concat({"UPDATE ", t, " SET ", sets, " WHERE ", where});
  if (pk_.empty()) {
    // Without a key there is no conflict target, so an upsert is a plain insert of every column.
    upsert_ = insert_all_;
  } else {
    upsert_ =
        concat({"INSERT INTO ", t, " (", cols, ") VALUES (", vals, ") ON CONFLICT (", conflict, ") DO ",
                excluded.empty() ? std::string_view("NOTHING") : std::string_view("UPDATE SET "), excluded, returning});
  }
}

// Leaves out the primary key, which CreateTableSql adds as a table clause. The default is written
// as a quoted literal, such as '60', which PostgreSQL converts to the column's type.
std::string TableInfo::ColumnDefinition(const Column& c) const {
  std::string def = QuoteIdent(c.name) + " " + c.sql_type;
  if (c.not_null) def += " NOT NULL";
  if (c.unique) def += " UNIQUE";
  if (c.default_value) def += " DEFAULT " + QuoteLiteral(*c.default_value);
  return def;
}

std::string TableInfo::CreateTableSql() const {
  std::string sql = "CREATE TABLE " + QuoteIdent(table_) + " (";
  bool first = true;
  for (const Column* c : columns_) {
    if (!first) sql += ",";
    first = false;
    sql += ColumnDefinition(*c);
  }
  // A table-level clause serves one key column and a composite key alike.
  if (!pk_.empty()) {
    sql += ",PRIMARY KEY (";
    for (size_t i = 0; i < pk_.size(); ++i) sql += (i ? "," : "") + QuoteIdent(pk_[i]->name);
    sql += ")";
  }
  return sql + ")";
}

std::vector<std::string> TableInfo::CreateIndexSql() const {
  std::vector<std::string> out;
  for (const Index& idx : indexes_) {
    std::string cols;
    for (const std::string& c : idx.columns) cols += (cols.empty() ? "" : ",") + QuoteIdent(c);
    // IF NOT EXISTS looks at the name alone, so an existing index of that name is kept even if its
    // columns differ.
    out.push_back(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                  QuoteIdent(idx.name) + " ON " + QuoteIdent(table_) + " (" + cols + ")");
  }
  return out;
}

std::vector<std::string> TableInfo::CommentSql() const {
  std::vector<std::string> out;
  for (const Column* c : columns_) {
    // A column without comment text yields no statement, so running these does not clear a comment
    // already in the database.
    if (c->comment.empty()) continue;
    out.push_back("COMMENT ON COLUMN " + QuoteIdent(table_) + "." + QuoteIdent(c->name) + " IS " +
                  QuoteLiteral(c->comment));
  }
  return out;
}

std::string TableInfo::AddColumnSql(const Column& c) const {
  return "ALTER TABLE " + QuoteIdent(table_) + " ADD COLUMN " + ColumnDefinition(c);
}

namespace {

// SQL key words that condition and order texts use, in lower case.
constexpr std::string_view kKeywords[] = {
    "all",     "and",     "any",     "array", "as",       "asc",  "at",        "between", "by",     "case",
    "cast",    "collate", "date",    "desc",  "distinct", "else", "end",       "escape",  "exists", "false",
    "first",   "from",    "ilike",   "in",    "interval", "is",   "isnull",    "last",    "like",   "not",
    "notnull", "null",    "nulls",   "or",    "similar",  "some", "symmetric", "then",    "time",   "timestamp",
    "to",      "true",    "unknown", "using", "when",     "with", "without",   "zone"};

// Key words that another key word can follow at once ("at time zone",
// "nulls first", "is not null").
constexpr std::pair<std::string_view, std::string_view> kKeywordPairs[] = {
    {"at", "time"},     {"time", "zone"},     {"nulls", "first"},    {"nulls", "last"},       {"is", "not"},
    {"is", "null"},     {"is", "true"},       {"is", "false"},       {"is", "unknown"},       {"is", "distinct"},
    {"not", "null"},    {"not", "in"},        {"not", "like"},       {"not", "ilike"},        {"not", "between"},
    {"not", "exists"},  {"not", "distinct"},  {"not", "similar"},    {"not", "true"},         {"not", "false"},
    {"not", "unknown"}, {"distinct", "from"}, {"similar", "to"},     {"with", "time"},        {"without", "time"},
    {"desc", "nulls"},  {"asc", "nulls"},     {"timestamp", "with"}, {"timestamp", "without"}};

// Expects the word already folded to lower case.
bool isKeyword(std::string_view lower) {
  for (std::string_view k : kKeywords) {
    if (k == lower) return true;
  }
  return false;
}

bool keywordFollows(std::string_view prev, std::string_view next) {
  for (const auto& [a, b] : kKeywordPairs) {
    if (a == prev && b == next) return true;
  }
  return false;
}

// What the token before a word was.
enum class Prev { None, Operand, Keyword, Other };

}  // namespace

// Scans the text once, left to right, copying each token and remembering in prev what kind it was.
// That memory is what decides whether a word such as "time" or "desc" is a column or a key word.
std::string TableInfo::Rewrite(std::string_view lit, int& next_param) const {
  std::string out;
  out.reserve(lit.size() + 16);
  Prev prev = Prev::None;
  std::string prevWord;  // lower case, when prev is a keyword
  size_t i = 0;
  auto nextSignificant = [&](size_t j) {
    while (j < lit.size() && (lit[j] == ' ' || lit[j] == '\t' || lit[j] == '\n' || lit[j] == '\r')) ++j;
    return j < lit.size() ? lit[j] : '\0';
  };
  while (i < lit.size()) {
    char c = lit[i];
    if (c == '\'' || c == '"') {
      size_t end = lit.find(c, i + 1);
      // An unclosed quote takes the rest of the text. A doubled quote, as in 'it''s', reads as two
      // adjacent quoted tokens and is copied unchanged, so a "?" inside stays as it is.
      if (end == std::string_view::npos) end = lit.size() - 1;
      out.append(lit.substr(i, end - i + 1));
      i = end + 1;
      prev = Prev::Operand;
    } else if (c == '?') {
      // The counter belongs to the caller, so several literals can share one numbering: starting
      // at 3, "a = ? AND b = ?" yields $3 and $4 and leaves 5.
      out += "$" + std::to_string(next_param++);
      ++i;
      prev = Prev::Operand;
    } else if (isWordStart(c)) {
      size_t j = i;
      while (j < lit.size() && isWordChar(lit[j])) ++j;
      std::string_view word = lit.substr(i, j - i);
      std::string lower = foldAscii(word);
      bool qualified = i > 0 && lit[i - 1] == '.';
      bool call = nextSignificant(j) == '(';
      bool column = !qualified && !call && FindColumn(word);
      bool keyword = isKeyword(lower);
      if (column && keyword) {
        // Both: a key word where a column cannot stand (right after an
        // operand, "create_time desc"), where a key word leads on
        // ("at time zone"), or before a quoted literal ("interval '1 day'").
        bool afterOperand = prev == Prev::Operand;
        bool chained = prev == Prev::Keyword && keywordFollows(prevWord, lower);
        bool typedLiteral = nextSignificant(j) == '\'';
        // With a column named time, "time at time zone 'UTC'" quotes only the first "time"; the
        // second follows "at", a listed pair, and stays a key word.
        column = !(afterOperand || chained || typedLiteral);
      }
      if (column) {
        out += QuoteIdent(word);
        prev = Prev::Operand;
      } else {
        out.append(word);
        if (keyword && !qualified) {
          prev = Prev::Keyword;
          prevWord = lower;
        } else {
          // A function name is not yet a value; the closing parenthesis of its call makes it an
          // operand.
          prev = call ? Prev::Other : Prev::Operand;
        }
      }
      i = j;
    } else if (c >= '0' && c <= '9') {
      // Takes letters and dots along with the digits, so the "e5" of "1e5" is not looked up as a
      // column.
      size_t j = i;
      while (j < lit.size() && (isWordChar(lit[j]) || lit[j] == '.')) ++j;
      out.append(lit.substr(i, j - i));
      i = j;
      prev = Prev::Operand;
    } else {
      out.push_back(c);
      ++i;
      if (c == ')') {
        prev = Prev::Operand;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        prev = Prev::Other;
      }
    }
  }
  return out;
}

// The key must cover everything the built text depends on, because a hit returns the stored text
// without calling build.
std::string TableInfo::CachedSql(const std::string& key, const std::function<std::string()>& build) const {
  {
    std::shared_lock lock(cache_->mu);
    auto it = cache_->sql.find(key);
    if (it != cache_->sql.end()) return it->second;
  }
  // Built with no lock held, so a slow build does not block readers. Two threads may build the
  // same key at once; emplace keeps the first text and both return that one.
  std::string sql = build();
  std::unique_lock lock(cache_->mu);
  return cache_->sql.emplace(key, std::move(sql)).first->second;
}

}  // namespace tunvex::db
