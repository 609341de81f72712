// Every registered table (and the node agent's container table) in one
// private database, driven by the registry and the descriptors only: the
// live schema against the expected-schema file (with the codec of each
// column's field, whose integer range is checked at both ends), a comment
// on every column, a round trip of a distinct value in every column through
// the row, the record and its JSON form, and every column the engine
// protects. A table added to the registry is covered here once its block
// is in tests/support/expected_schema.txt.
//
// TUNVEX_WRITE_EXPECTED_SCHEMA=1 makes the schema test write the file anew
// from the live schema instead of comparing (see the file's head).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/db/json.h"
#include "pkg/db/migrate.h"
#include "pkg/model/base.h"
#include "pkg/model/deploy.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/secret.h"
#include "pkg/model/sys.h"
#include "pkg/model/tables.h"
#include "tests/support/table_test_support.h"

namespace tunvex::testsupport {
namespace {

constexpr const char* kSchemaHead =
    R"(# The expected schema of every registered table, in registry order, and
# of the node agent's container table (agent_dockers, last), as PostgreSQL
# holds it after db::CreateTables. The test table_harness_pg_test compares
# the live schema with it. After a deliberate change, write it anew from the
# live schema and read the difference before committing it:
#   TUNVEX_WRITE_EXPECTED_SCHEMA=1 ctest --test-dir build -R table_harness_pg_test
#
#   table NAME
#     COLUMN TYPE [NOT NULL] [DEFAULT EXPRESSION] FROM CODEC [OR NULL] [-- COMMENT]
#                                                   every column, in column order
#     PRIMARY KEY (COLUMN, ...)                     in key order
#     UNIQUE NAME (COLUMN, ...)                     each UNIQUE constraint, by name
#     INDEX NAME [UNIQUE] (COLUMN, ...)             every index, by name, columns in index order
#
# Column names are lower case, key words upper case. Types as format_type
# gives them ("varchar" for character varying, "timestamptz" for timestamp
# with time zone), defaults as PostgreSQL prints the expression, a comment
# on one line (a line break written \n). CODEC is the codec of the record's
# field that the column stores, by the codec's name: int32, uint64 (an
# integer's width and sign), float32, string, time.Time, model.Strs, ...;
# OR NULL where the field's zero value is stored as NULL (an optional
# value). The test takes the integer values of a column from this codec.
)";

// The tables the harness covers: the registry's, then agent_dockers.
std::vector<const db::TableInfo*> coveredTables() {
  model::RegisterTables();
  std::vector<const db::TableInfo*> tables(gen::MustExistTable().begin(), gen::MustExistTable().end());
  tables.push_back(&model::AgentDocker::Descriptor());
  return tables;
}

// The column's SQL type: the declared one, else the codec's.
std::string sqlType(const db::Column& c) { return c.sql_type.empty() ? c.ops->DefaultSqlType() : c.sql_type; }

// A text as wide as a varchar(N) column (the start of `text` when that is
// wider), `text` itself for other columns.
std::string filled(const db::Column& c, std::string text) {
  std::string type = sqlType(c);
  if (type.rfind("varchar(", 0) != 0) return text;
  text.resize(std::stoul(type.substr(8)), '.');
  return text;
}

// The expected-schema file: its head and its table blocks.
struct ExpectedSchema {
  std::string head;                                         // the comment lines before the first table
  std::vector<std::pair<std::string, std::string>> blocks;  // (table, block text), in file order
};

ExpectedSchema readExpectedSchema() {
  ExpectedSchema file;
  std::ifstream in(TUNVEX_EXPECTED_SCHEMA);
  if (!in) {
    ADD_FAILURE() << "cannot read " << TUNVEX_EXPECTED_SCHEMA;
    return file;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (file.blocks.empty()) file.head += line + "\n";
      continue;
    }
    if (line.rfind("table ", 0) == 0) {
      file.blocks.emplace_back(line.substr(6), "");
    } else if (file.blocks.empty()) {
      ADD_FAILURE() << "a line before the first table: " << line;
      continue;
    }
    file.blocks.back().second += line + "\n";
  }
  return file;
}

// The codec the file gives each column's field, by table and column
// ("OR NULL" left out).
using PinnedCodecs = std::map<std::string, std::map<std::string, std::string>>;

PinnedCodecs pinnedCodecs() {
  PinnedCodecs out;
  for (const auto& [table, block] : readExpectedSchema().blocks) {
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      // Column lines: "  name TYPE ... FROM CODEC [OR NULL] [-- COMMENT]";
      // the other lines of a block start with a key word in upper case.
      if (line.rfind("  ", 0) != 0 || line.size() < 3 || !std::islower(static_cast<unsigned char>(line[2]))) continue;
      std::string column = line.substr(2, line.find(' ', 2) - 2);
      std::string definition = line.substr(0, line.find(" -- "));
      if (definition.size() >= 3 && definition.compare(definition.size() - 3, 3, " --") == 0) {
        definition.resize(definition.size() - 3);  // an empty comment
      }
      size_t from = definition.rfind(" FROM ");
      if (from == std::string::npos) {
        ADD_FAILURE() << table << "." << column << ": no FROM in the expected schema: " << line;
        continue;
      }
      std::string codec = definition.substr(from + 6);
      if (size_t orNull = codec.find(" OR NULL"); orNull != std::string::npos) codec.resize(orNull);
      out[table][column] = codec;
    }
  }
  return out;
}

// The codec the file pins for a column's field; the field's own codec,
// with a failure, when the file has none.
std::string pinnedCodec(const PinnedCodecs& pinned, const db::TableInfo& t, const db::Column& c) {
  if (auto table = pinned.find(t.Name()); table != pinned.end()) {
    if (auto column = table->second.find(c.name); column != table->second.end()) return column->second;
  }
  ADD_FAILURE() << t.Name() << "." << c.name << ": no codec in " << TUNVEX_EXPECTED_SCHEMA
                << " (write it anew, see its head)";
  return std::string(c.ops->TypeName());
}

// An integer in decimal.
std::string decimal(__int128 v) {
  if (v < 0) return "-" + decimal(-v);
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

// The values of an integer codec, or none for another codec.
std::optional<std::pair<__int128, __int128>> integerRange(std::string_view type) {
  struct Range {
    std::string_view type;
    __int128 lo, hi;
  };
  static constexpr Range kRanges[] = {
      {"int8", INT8_MIN, INT8_MAX},    {"int16", INT16_MIN, INT16_MAX}, {"int32", INT32_MIN, INT32_MAX},
      {"int64", INT64_MIN, INT64_MAX}, {"uint8", 0, UINT8_MAX},         {"uint16", 0, UINT16_MAX},
      {"uint32", 0, UINT32_MAX},       {"uint64", 0, UINT64_MAX},
  };
  for (const Range& r : kRanges) {
    if (r.type == type) return std::make_pair(r.lo, r.hi);
  }
  return std::nullopt;
}

// A distinct text for column number n of a table, in the form PostgreSQL
// holds it (so the stored text equals it), chosen by the codec that the
// expected-schema file pins for the field. Texts fill their varchar(N)
// column. Integers take the ends of what both the pinned codec and the
// column hold: the first column of a codec the largest, the second the
// smallest (1 for unsigned ones), the third the largest but one, and so
// on. Floats in their own precision, maps and lists in their written form
// (keys sorted, compact), times in the session's zone (Asia/Shanghai).
// Protected fields take a clear value ("clear-<n>"). A codec without a
// case here fails the test: give it one.
std::string valueFor(const db::TableInfo& t, const db::Column& c, int n, const PinnedCodecs& pinned) {
  const std::string type = pinnedCodec(pinned, t, c);
  const std::string k = std::to_string(n);
  const bool odd = n % 2 != 0;
  if (type == "string") {
    if (c.ops->Protected()) return c.name + "-" + k;  // its sealed form is wider
    if (c.primary_key) return filled(c, "id-" + t.Name());
    return filled(c, c.name + "-" + k + "-");
  }
  if (type == "bool") return odd ? "true" : "false";
  if (auto range = integerRange(type)) {
    // Near either end of what both the field and the column hold.
    auto [lo, hi] = *range;
    struct Limit {
      std::string_view sql;
      __int128 lo, hi;
    };
    static constexpr Limit kLimits[] = {
        {"smallint", INT16_MIN, INT16_MAX},  {"int2", INT16_MIN, INT16_MAX},   {"integer", INT32_MIN, INT32_MAX},
        {"serial", INT32_MIN, INT32_MAX},    {"bigint", INT64_MIN, INT64_MAX}, {"smallserial", INT16_MIN, INT16_MAX},
        {"bigserial", INT64_MIN, INT64_MAX},
    };
    for (const Limit& l : kLimits) {
      if (l.sql == sqlType(c)) lo = std::max(lo, l.lo), hi = std::min(hi, l.hi);
    }
    __int128 same = 0;  // columns of this codec before this one
    for (const db::Column* other : t.Columns()) {
      if (other == &c) break;
      if (pinnedCodec(pinned, t, *other) == type) ++same;
    }
    return decimal(same % 2 == 0 ? hi - same / 2 : (lo == 0 ? 1 : lo) + same / 2);
  }
  if (type == "float32") return (odd ? "" : "-") + k + ".6666";
  if (type == "float64") return (odd ? "-" : "") + k + ".123456789012";
  if (type == "time.Time") {
    // Microseconds that end in a digit other than 0 (PostgreSQL drops
    // trailing zeros).
    char buf[64];
    const char* format = sqlType(c) == "timestamp" ? "2024-03-05 06:%02d:%02d.%06d"  // the UTC wall clock
                                                   : "2024-03-05 14:%02d:%02d.%06d+08";
    std::snprintf(buf, sizeof buf, format, n / 60 % 60, n % 60, 100001 + 2 * n);
    return buf;
  }
  if (type == "model.Strs") return "a" + k + ",,b" + k;
  if (type == "model.List") return R"([")" + c.name + k + R"(","e"])";
  if (type == "model.DoubleList") return R"([["sh","-c"],["echo )" + k + R"("]])";
  if (type == "model.AgentCmd") return R"(["run","--n=)" + k + R"("])";
  if (type == "model.AgentConf") return R"([{"filename":"f)" + k + R"(","content":"c","containerPath":"/p"}])";
  if (type == "model.JSONMap") return R"({"k)" + k + R"(":"v","z":")" + k + R"("})";
  if (type == "model.LabelSet") return R"({"a":")" + k + R"(","z":"v"})";
  if (type == "model.Map") return R"({"l":["x",true],"n":)" + k + "}";
  if (type == "model.Array") return "[" + k + ",-1]";
  if (type == "model.TwoArray") return "[[" + k + ",1],[1,-" + k + "]]";
  if (type == "model.MapIntString") return R"({"10":"c)" + k + R"(","2":"x"})";
  if (type == "model.MapIntUint") return R"({"10":)" + k + R"(,"2":18446744073709551615})";
  if (type == "model.JSON") return R"({"k":)" + k + "}";
  if (type == "model.Secret") return "clear-" + k;
  if (type == "model.SealedJSONMap") return R"({"ak":"clear-)" + k + R"("})";
  ADD_FAILURE() << t.Name() << "." << c.name << ": no test value for codec " << type;
  return "";
}

bool sealedCodec(const db::Column& c) {
  return c.ops->TypeName() == "model.Secret" || c.ops->TypeName() == "model.SealedJSONMap";
}

// Whether the insert hook writes the column over the value given: the
// update time always, the create time where the hook stamps it in every
// case (ModelBaseRegion, the rack and the system-specs tables; ModelBase
// keeps a given one).
bool stampedOnInsert(const db::TableInfo& t, const db::Column& c) {
  if (!t.BeforeCreate()) return false;
  if (c.name == "update_time") return true;
  return c.name == "create_time" && (t.FindColumn("departments") != nullptr || t.Name().rfind("system_specs", 0) == 0);
}

// The clear value of a protected column's stored text.
std::string revealed(const db::Column& c, const std::string& stored) {
  if (c.ops->TypeName() == "model.Secret") {
    Result<std::string> clear = model::Secret::FromStored(stored).Reveal();
    return clear.err ? "<" + clear.err.Text() + ">" : clear.value;
  }
  Result<model::JSONMap> clear = model::SealedJSONMap::FromStored(stored).Reveal();
  return clear.err ? "<" + clear.err.Text() + ">" : db::ToJson(clear.value);
}

// The texts the record's stored columns write, NULL as kNull.
StoredTexts written(const db::TableInfo& t, const void* rec) {
  StoredTexts out;
  for (const db::Column* c : t.Columns()) {
    db::Param p;
    c->ops->Write(rec, p);
    out.emplace_back(c->name, p.null ? kNull : p.text);
  }
  return out;
}

std::string givenText(const StoredTexts& texts, std::string_view column) {
  for (const auto& [name, text] : texts) {
    if (name == column) return text;
  }
  return "<no column " + std::string(column) + ">";
}

// The texts with the times as PostgreSQL shows them in the session's zone
// (Asia/Shanghai): a time is written in UTC ("+00").
StoredTexts sameInstants(const db::Orm& h, const db::TableInfo& t, StoredTexts texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (t.Columns()[i]->ops->TypeName() != "time.Time" || texts[i].second == kNull) continue;
    texts[i].second = QueryText(h, "SELECT $1::" + sqlType(*t.Columns()[i]) + "::text", {texts[i].second});
  }
  return texts;
}

db::Json jsonOf(const db::TableInfo& t, const void* rec) {
  db::Json j;
  db::RecordToJson(t, rec, j);
  return j;
}

// The key texts of a record's row.
std::vector<std::string> keyOf(const db::TableInfo& t, const void* rec) {
  std::vector<std::string> key;
  for (const db::Column* c : t.PrimaryKey()) {
    db::Param p;
    c->ops->Write(rec, p);
    key.push_back(p.text);
  }
  return key;
}

class TableHarnessPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables = coveredTables();
    Result<db::Orm> opened = FreshDatabase("tunvex_table_harness_test");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    ASSERT_FALSE(db::CreateTables(h, tables));
  }

  // Empties a table, so that the next record written is its only row.
  static void empty(const db::TableInfo& t) { QueryTexts(h, "DELETE FROM " + db::QuoteIdent(t.Name())); }

  static inline db::Orm h;
  static inline std::vector<const db::TableInfo*> tables;
  SecretKeyFile key;
  SqlTrace trace;
};

TEST_F(TableHarnessPg, LiveSchemaIsTheExpectedSchema) {
  ASSERT_FALSE(tables.empty());
  const char* write = std::getenv("TUNVEX_WRITE_EXPECTED_SCHEMA");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream out(TUNVEX_EXPECTED_SCHEMA);
    out << kSchemaHead;
    for (const db::TableInfo* t : tables) out << "\n" << SchemaText(h, *t);
    ASSERT_TRUE(out.good()) << "cannot write " << TUNVEX_EXPECTED_SCHEMA;
    GTEST_SKIP() << "wrote " << TUNVEX_EXPECTED_SCHEMA;
  }

  ExpectedSchema file = readExpectedSchema();
  EXPECT_EQ(file.head, kSchemaHead) << "the file's head is not the one the test writes";
  const std::vector<std::pair<std::string, std::string>>& want = file.blocks;
  std::vector<std::string> wantNames, liveNames;
  for (const auto& [name, block] : want) wantNames.push_back(name);
  for (const db::TableInfo* t : tables) liveNames.push_back(t->Name());
  EXPECT_EQ(liveNames, wantNames) << "the registry and the expected-schema file name other tables";
  // Nothing else was created (no table for a record that is not stored).
  std::vector<std::string> created;
  for (auto& row : QueryTexts(h,
                              "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                              "current_schema() ORDER BY 1")) {
    created.push_back(row.at(0));
  }
  std::sort(wantNames.begin(), wantNames.end());
  EXPECT_EQ(created, wantNames);
  auto same = [&](const std::string& when) {
    for (const db::TableInfo* t : tables) {
      for (const auto& [name, block] : want) {
        if (name == t->Name()) {
          EXPECT_EQ(SchemaText(h, *t), block) << name << when;
        }
      }
    }
  };
  same("");
  // Migrating tables that are current changes none of them.
  ASSERT_FALSE(db::AutoMigrate(h, gen::AutoMigrateTable()));
  same(" after AutoMigrate");
}

// The tables whose records declare their own id and times instead of
// embedding a base record: their field tables describe those columns too.
const std::set<std::string> kOwnIdAndTimes = {"agreements", "racks", "system_specs", "system_specs_range", "task_v1"};

// Every column carries a comment that describes it. The only columns
// without one are those a base record (ModelBase, ModelBaseRegion) brings
// along undescribed, its id and times, in the tables that embed it.
TEST_F(TableHarnessPg, EveryColumnHasAComment) {
  std::set<std::string> baseUndescribed;
  for (const db::TableInfo* base : {static_cast<const db::TableInfo*>(&model::ModelBase::Descriptor()),
                                    static_cast<const db::TableInfo*>(&model::ModelBaseRegion::Descriptor())}) {
    for (const db::Column* c : base->Columns()) {
      if (c->comment.empty()) baseUndescribed.insert(c->name);
    }
  }
  EXPECT_EQ(baseUndescribed, (std::set<std::string>{"id", "create_time", "update_time"}));
  for (const db::TableInfo* t : tables) {
    const bool embedsBase = !kOwnIdAndTimes.contains(t->Name()) &&
                            std::all_of(baseUndescribed.begin(), baseUndescribed.end(),
                                        [&](const std::string& column) { return t->FindColumn(column) != nullptr; });
    const std::vector<std::string> commented = CommentedColumns(h, t->Name());
    std::vector<std::string> undescribed;
    for (const ColumnInfo& c : Columns(h, t->Name())) {
      if (std::find(commented.begin(), commented.end(), c.name) != commented.end()) continue;
      if (embedsBase && baseUndescribed.contains(c.name)) continue;
      undescribed.push_back(c.name);
    }
    EXPECT_EQ(undescribed, std::vector<std::string>{}) << t->Name() << ": columns without a comment";
  }
  for (const std::string& own : kOwnIdAndTimes) {
    EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [&](const db::TableInfo* t) { return t->Name() == own; }))
        << own << " is no registered table";
  }
}

// The integer field of every column takes both ends of the integer codec
// that the expected-schema file pins for it, and refuses a value beyond
// either end: a field given another width or sign fails here, whatever
// its column holds.
TEST(TableHarness, EveryIntegerFieldTakesExactlyItsPinnedRange) {
  const PinnedCodecs pinned = pinnedCodecs();
  size_t fields = 0;
  for (const db::TableInfo* t : coveredTables()) {
    for (const db::Column* c : t->Columns()) {
      const std::string codec = pinnedCodec(pinned, *t, *c);
      std::optional<std::pair<__int128, __int128>> range = integerRange(codec);
      if (!range) continue;
      ++fields;
      SCOPED_TRACE(t->Name() + "." + c->name + " FROM " + codec);
      const auto [lo, hi] = *range;
      struct Case {
        __int128 value;
        bool taken;
      };
      for (const Case& k : {Case{lo, true}, Case{hi, true}, Case{lo - 1, false}, Case{hi + 1, false}}) {
        db::AnyRecord rec(*t);
        Error err = rec.SetColumn(c->name, decimal(k.value));
        if (!k.taken) {
          EXPECT_TRUE(err) << decimal(k.value) << " was taken";
          continue;
        }
        EXPECT_FALSE(err) << err.Text();
        db::Param p;
        c->ops->Write(rec.Get(), p);
        EXPECT_EQ(p.text, decimal(k.value));
      }
    }
  }
  EXPECT_GT(fields, 0u);
}

// Every column of every table gets a value of its own through its column's
// text form. The row holds exactly those texts (but what the insert hook
// stamps, and ciphertext in protected columns), the record after the
// insert writes the row's texts, the record read back writes them again
// and saves them unchanged, and its JSON form reads back into a record
// that writes them too.
TEST_F(TableHarnessPg, EveryColumnOfEveryTableRoundTrips) {
  ASSERT_FALSE(tables.empty());
  const PinnedCodecs pinned = pinnedCodecs();
  for (const db::TableInfo* t : tables) {
    SCOPED_TRACE(t->Name());
    empty(*t);
    db::AnyRecord rec(*t);
    StoredTexts given;
    int n = 0;
    for (const db::Column* c : t->Columns()) {
      std::string text = valueFor(*t, *c, ++n, pinned);
      ASSERT_FALSE(rec.SetColumn(c->name, text)) << c->name << " = " << text;
      given.emplace_back(c->name, text);
    }
    const int64_t before = model::Now();
    Error inserted = h.Insert(rec);
    ASSERT_FALSE(inserted) << inserted.Text();

    StoredTexts stored = StoredRow(h, *t, keyOf(*t, rec.Get()));
    ASSERT_EQ(stored.size(), given.size());
    StoredTexts want = given;
    for (size_t i = 0; i < stored.size(); ++i) {
      const db::Column& c = *t->Columns()[i];
      const std::string& got = stored[i].second;
      if (stampedOnInsert(*t, c)) {
        EXPECT_GE(std::stoll(got), before) << c.name;
        want[i].second = got;
      } else if (sealedCodec(c)) {
        EXPECT_TRUE(model::IsSealed(got)) << c.name << ": " << got;
        EXPECT_EQ(revealed(c, got), given[i].second) << c.name;
        want[i].second = got;
      }
    }
    if (t->Name() == "system_specs") {  // the insert hook takes the value as the default
      std::string value = givenText(given, "specs_value");
      for (auto& [column, text] : want) {
        if (column == "default_value") text = value;
      }
    }
    EXPECT_EQ(stored, want);
    // The record after the insert writes the row's texts (times are bound
    // in UTC and shown in the session's zone: the same instant).
    StoredTexts after = written(*t, rec.Get());
    EXPECT_EQ(sameInstants(h, *t, after), stored) << "the record after the insert";

    db::AnyRecord back(*t);
    ASSERT_FALSE(h.Take(back));
    EXPECT_EQ(written(*t, back.Get()), after) << "the record read back";
    EXPECT_EQ(jsonOf(*t, back.Get()), jsonOf(*t, rec.Get()));

    // The JSON form reads back into a record that writes the same texts;
    // masks and fields outside the form give zero values.
    db::AnyRecord fromJson(*t);
    db::DecodeState st;
    db::RecordFromJson(*t, fromJson.Get(), jsonOf(*t, back.Get()), st);
    EXPECT_FALSE(st.first()) << st.first().Text();
    StoredTexts decoded = written(*t, fromJson.Get());
    for (size_t i = 0; i < decoded.size(); ++i) {
      const db::Column& c = *t->Columns()[i];
      if (c.no_json || (c.ops->Protected() && model::IsSealed(stored[i].second))) {
        EXPECT_TRUE(c.ops->IsZero(fromJson.Get())) << c.name << " = " << decoded[i].second;
      } else {
        EXPECT_EQ(decoded[i], after[i]) << "through the JSON form";
      }
    }

    // Saved again, the row keeps its texts (the update hook stamps the
    // update time).
    ASSERT_FALSE(h.Save(back));
    StoredTexts saved = StoredRow(h, *t, keyOf(*t, back.Get()));
    ASSERT_EQ(saved.size(), stored.size());
    for (size_t i = 0; i < saved.size(); ++i) {
      if (stored[i].first == "update_time" && t->BeforeUpdate()) continue;
      EXPECT_EQ(saved[i], stored[i]) << "saved again";
    }
  }
  EXPECT_EQ(trace.Take().find("clear-"), std::string::npos);
}

// The rows of a table whose protected columns hold a secret only for
// some values of other columns: those column texts, and whether the row
// keeps its protected values as bcrypt verifiers instead of ciphertext.
// A setting's values are protected only for the secret settings (which
// take no default) and the verifier setting (whose default is hashed too).
struct SecretRow {
  StoredTexts preset;
  bool hashed = false;
};
const std::map<std::string, std::vector<SecretRow>> kSecretRows = {
    {"sys_config",
     {
         {{{"config_type", "dingtalk"}, {"config_key", "custom_robot"}, {"default_value", ""}}},
         {{{"config_type", "email"}, {"config_key", "password"}, {"default_value", ""}}},
         {{{"config_type", "pm_auth"}, {"config_key", "basic_auth_password"}}, true},
     }},
};

// The clear value of a protected field of a record.
std::string revealedField(const db::TableInfo& t, const db::Column& c, const void* rec) {
  if (c.ops->TypeName() == "model.Secret" || c.ops->TypeName() == "model.SealedJSONMap") {
    db::Param p;
    c.ops->Write(rec, p);
    return revealed(c, p.text);
  }
  if (&t == &model::SysConfig::Descriptor() && c.name == "config_value") {
    Result<std::string> clear = static_cast<const model::SysConfig*>(rec)->Value();
    return clear.err ? "<" + clear.err.Text() + ">" : clear.value;
  }
  ADD_FAILURE() << t.Name() << "." << c.name << ": no way to reveal codec " << c.ops->TypeName();
  return "";
}

// Every column that the engine protects, in every table: a clear value
// given to the record is ciphertext in the column (or a verifier, see
// kSecretRows), the mask in the SQL trace and in the JSON form, and Reveal
// gives it back; a mask read from the JSON form never becomes a value,
// neither in a new record nor in the record it came from (saved again, the
// column keeps its ciphertext). A clear value that another writer put in
// the column is read as ciphertext, and the JSON form masks it too.
TEST_F(TableHarnessPg, EveryProtectedColumnHoldsOnlyCiphertext) {
  const PinnedCodecs pinned = pinnedCodecs();
  size_t columns = 0;
  for (const db::TableInfo* t : tables) {
    std::vector<size_t> guarded;
    for (size_t i = 0; i < t->Columns().size(); ++i) {
      if (t->Columns()[i]->ops->Protected()) guarded.push_back(i);
    }
    if (guarded.empty()) continue;
    columns += guarded.size();
    auto rows = kSecretRows.find(t->Name());
    for (const SecretRow& row : rows == kSecretRows.end() ? std::vector<SecretRow>{{}} : rows->second) {
      std::string rowName = t->Name();
      for (const auto& [column, text] : row.preset) rowName += " " + column + "=" + text;
      SCOPED_TRACE(rowName);
      empty(*t);
      db::AnyRecord rec(*t);
      StoredTexts given;
      int n = 0;
      for (const db::Column* c : t->Columns()) given.emplace_back(c->name, valueFor(*t, *c, ++n, pinned));
      for (auto& [column, text] : given) {
        for (const auto& [name, value] : row.preset) {
          if (name == column) text = value;
        }
      }
      for (const auto& [column, text] : given) ASSERT_FALSE(rec.SetColumn(column, text)) << column;
      trace.Take();
      Error inserted = h.Insert(rec);
      ASSERT_FALSE(inserted) << inserted.Text();
      std::string traced = trace.Take();
      EXPECT_NE(traced.find("INSERT INTO"), std::string::npos) << traced;
      EXPECT_NE(traced.find("'" + std::string(model::kSecretMask) + "'"), std::string::npos) << traced;
      EXPECT_EQ(traced.find(model::kSealedPrefix), std::string::npos) << traced;

      StoredTexts stored = StoredRow(h, *t, keyOf(*t, rec.Get()));
      ASSERT_EQ(stored.size(), given.size());
      db::AnyRecord back(*t);
      ASSERT_FALSE(h.Take(back));
      db::Json json = jsonOf(*t, back.Get());
      db::AnyRecord fromJson(*t);
      db::DecodeState st;
      db::RecordFromJson(*t, fromJson.Get(), json, st);
      EXPECT_FALSE(st.first()) << st.first().Text();
      db::RecordFromJson(*t, back.Get(), json, st);
      EXPECT_FALSE(st.first()) << st.first().Text();
      for (size_t i : guarded) {
        const db::Column& c = *t->Columns()[i];
        const std::string& clear = given[i].second;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.ops->IsZero(fromJson.Get()));
        db::Param p;
        c.ops->Write(back.Get(), p);
        EXPECT_EQ(p.text, stored[i].second) << "the mask read into the record";
        if (clear.empty()) {  // a secret setting's default
          EXPECT_EQ(stored[i].second, "");
          EXPECT_EQ(json[c.json], db::Json("")) << db::DumpJson(json);
          continue;
        }
        if (row.hashed) {
          EXPECT_TRUE(model::IsPasswordHash(stored[i].second)) << stored[i].second;
          EXPECT_TRUE(model::VerifyPassword(clear, stored[i].second)) << stored[i].second;
        } else {
          EXPECT_TRUE(model::IsSealed(stored[i].second)) << stored[i].second;
          EXPECT_EQ(revealedField(*t, c, back.Get()), clear);
        }
        EXPECT_EQ(stored[i].second.find(clear), std::string::npos);
        EXPECT_EQ(traced.find(clear), std::string::npos) << traced;
        EXPECT_EQ(json[c.json], db::Json(model::kSecretMask)) << db::DumpJson(json);
      }
      EXPECT_EQ(db::DumpJson(json).find("clear-"), std::string::npos) << db::DumpJson(json);
      EXPECT_EQ(db::DumpJson(json).find(model::kSealedPrefix), std::string::npos) << db::DumpJson(json);
      EXPECT_EQ(db::DumpJson(json).find("$2b$"), std::string::npos) << db::DumpJson(json);

      ASSERT_FALSE(h.Save(back));
      StoredTexts saved = StoredRow(h, *t, keyOf(*t, back.Get()));
      ASSERT_EQ(saved.size(), stored.size());
      for (size_t i : guarded) EXPECT_EQ(saved[i], stored[i]) << "saved again";
      traced = trace.Take();
      EXPECT_EQ(traced.find("clear-"), std::string::npos) << traced;
      EXPECT_EQ(traced.find(model::kSealedPrefix), std::string::npos) << traced;

      // Clear values put in by another writer (the table's only row).
      for (size_t i : guarded) {
        const db::Column& c = *t->Columns()[i];
        if (given[i].second.empty()) continue;
        QueryTexts(h, "UPDATE " + db::QuoteIdent(t->Name()) + " SET " + db::QuoteIdent(c.name) + " = $1",
                   {given[i].second});
      }
      db::AnyRecord legacy(*t);
      Error read = h.Take(legacy);
      ASSERT_FALSE(read) << read.Text();
      json = jsonOf(*t, legacy.Get());
      for (size_t i : guarded) {
        const db::Column& c = *t->Columns()[i];
        const std::string& clear = given[i].second;
        if (clear.empty()) continue;
        SCOPED_TRACE(c.name + " left in clear");
        EXPECT_EQ(json[c.json], db::Json(model::kSecretMask)) << db::DumpJson(json);
        if (!row.hashed) {
          EXPECT_EQ(revealedField(*t, c, legacy.Get()), clear);
        }
      }
      EXPECT_EQ(db::DumpJson(json).find("clear-"), std::string::npos) << db::DumpJson(json);
    }
  }
  EXPECT_GT(columns, 0u);
}

// A zero record of every table goes in with its hooks and defaults, and
// (with a text id) comes back with the same JSON keys.
TEST_F(TableHarnessPg, EveryTableTakesAZeroRecord) {
  for (const db::TableInfo* t : tables) {
    SCOPED_TRACE(t->Name());
    empty(*t);
    db::AnyRecord rec(*t);
    const db::Column* id = t->FindColumn("id");
    // A text id of our own; small integer ids (set by the writer) stay 0.
    if (id != nullptr && id->primary_key && t->AutoIncrement() == nullptr && id->ops->TypeName() == "string") {
      ASSERT_FALSE(rec.SetColumn("id", "any-" + t->Name()));
    }
    Error inserted = h.Insert(rec);
    ASSERT_FALSE(inserted) << inserted.Text();
    EXPECT_EQ(StoredRow(h, *t, keyOf(*t, rec.Get())).size(), t->Columns().size());

    db::AnyRecord back(*t);
    ASSERT_FALSE(h.Take(back));
    db::Json written = jsonOf(*t, rec.Get()), read = jsonOf(*t, back.Get());
    if (id != nullptr && id->primary_key) {
      EXPECT_EQ(read["id"], written["id"]);
    }
    EXPECT_EQ(read.size(), written.size());
  }
  db::AnyRecord rec(model::SysConfig::Descriptor());
  EXPECT_EQ(rec.SetColumn("no_such_column", "x").Text(), R"(unknown column "no_such_column" of sys_config)");
}

}  // namespace
}  // namespace tunvex::testsupport
