// The record engine against the private PostgreSQL: tables from
// descriptors, migration, reads and writes, the trace of real statements,
// and opening the database.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/db/db_test_support.h"
#include "pkg/utils/retry/retry.h"
#include "tests/support/table_test_support.h"

namespace tunvex::db::testing {
namespace {

// Gives each test its own handle `h` on a database where the five dbt_ tables are absent. A test
// therefore migrates the tables it needs before touching them, and may count on empty tables and
// untouched sequences. Nothing is dropped afterwards: the tables of the last test stay until the
// next SetUp.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<DBConfig> cfg = TestDBConfig();
    ASSERT_TRUE(cfg) << "run through tests/pg/with_pg";
    // Level Info is what lets successful statements reach the log.
    // StatementsAreTracedWithTheCallersLocation depends on it, because it expects a record for an
    // insert that worked.
    auto logger = NewLogger(LogConfig{});
    logger->LogMode(LogLevel::Info);
    Result<Orm> opened = Open(*cfg, logger);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    h = opened.value;
    // Dropping before the test instead of after it also clears what an aborted run left behind,
    // and IF EXISTS lets the very first run pass.
    ASSERT_FALSE(
        h.Exec(R"(DROP TABLE IF EXISTS "dbt_gadgets", "dbt_counters", "dbt_pairs", "dbt_widgets", "dbt_measures")")
            .err);
  }

  // The rows of a one-column query.
  std::vector<std::string> column(const std::string& sql, std::vector<std::string> args = {}) {
    std::vector<std::string> out;
    for (auto& row : testsupport::QueryTexts(h, sql, args)) out.push_back(row.at(0));
    return out;
  }

  // Leaves ID empty on purpose, so an insert takes it from the BeforeCreate hook: the name "a"
  // gives the key "auto-a". Tests that need a fixed key set it themselves afterwards.
  Gadget gadget(std::string name, double ratio = 0) {
    Gadget g;
    g.Name = std::move(name);
    g.Ratio = ratio;
    return g;
  }

  Orm h;
};

TEST_F(Engine, CreatesTheTableItsDescriptorDescribes) {
  const TableInfo* tables[] = {&Gadget::Descriptor(), &Counter::Descriptor()};
  // The existing table shares only its name with the descriptor and has a single column.
  // CreateTables must still pass over it, so it is the name that decides, not the shape.
  ASSERT_FALSE(h.Exec(R"(CREATE TABLE "dbt_counters" ("id" serial))").err);
  std::vector<const TableInfo*> created;
  ASSERT_FALSE(CreateTables(h, tables, &created));
  EXPECT_EQ(created, (std::vector<const TableInfo*>{&Gadget::Descriptor()}));  // not the one that existed
  EXPECT_EQ(column("SELECT column_name || ' ' || data_type || ' ' || is_nullable FROM information_schema.columns "
                   "WHERE table_name = $1 ORDER BY ordinal_position",
                   {"dbt_gadgets"}),
            (std::vector<std::string>{
                "id character varying NO", "name character varying NO", "limit integer YES", "user text YES",
                "index bigint YES", "for boolean YES", "ratio numeric YES", "port integer YES", "color integer YES",
                "maybe_count bigint YES", "seen_at timestamp without time zone YES", "shutdown_timeout integer YES",
                "create_by character varying YES", "secret text YES", "note text YES", "create_time bigint YES"}));
  // pg_indexes also lists the index behind the primary key, so it appears here next to the ones
  // the descriptor names.
  EXPECT_EQ(column("SELECT indexname FROM pg_indexes WHERE tablename = $1 ORDER BY indexname", {"dbt_gadgets"}),
            (std::vector<std::string>{"dbt_gadget_user_port_key", "dbt_gadgets_pkey", "idx_dbt_gadgets_id",
                                      "uidx_dbt_gadget_name"}));
  // The second argument of col_description is the column's position in the table, so 2 is "name"
  // in the column order checked above. Reordering the fields of the descriptor would move it.
  EXPECT_EQ(column("SELECT col_description('dbt_gadgets'::regclass, 2)"), (std::vector<std::string>{"gadget's name"}));
  // A table that exists is left as it is.
  ASSERT_FALSE(h.Exec(R"(ALTER TABLE "dbt_gadgets" ADD COLUMN "extra" text)").err);
  // Emptied first, so that an empty list after the second call can only mean that this call
  // created nothing.
  created.clear();
  ASSERT_FALSE(CreateTables(h, tables, &created));
  EXPECT_TRUE(created.empty());
  // 17 is the 16 columns listed above plus "extra": the second call neither dropped the unknown
  // column nor built the table anew.
  EXPECT_EQ(column("SELECT count(*) FROM information_schema.columns WHERE table_name = $1", {"dbt_gadgets"}),
            (std::vector<std::string>{"17"}));
}

TEST_F(Engine, MigrationAddsAMissingColumnAndKeepsRows) {
  // WidgetV1 and WidgetV2 describe the same table, dbt_widgets, at two stages. Rows are written
  // through the old shape and read through the new one, as happens when a program is upgraded over
  // its existing data.
  ASSERT_FALSE(AutoMigrate<WidgetV1>(h));
  std::vector<WidgetV1> old{{"w1", "one"}, {"w2", "two"}};
  ASSERT_FALSE(h.Insert(old));
  ASSERT_FALSE(AutoMigrate<WidgetV2>(h));
  ASSERT_FALSE(AutoMigrate<WidgetV2>(h));  // nothing left to add
  std::vector<WidgetV2> now;
  ASSERT_FALSE(h.Order("id").Find(now));
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].Name, "one");
  // The row was written before the column existed and nothing has updated it since, so the 7 can
  // only come from the migration that added the column.
  EXPECT_EQ(now[1].Size, 7);
  EXPECT_EQ(column("SELECT indexname FROM pg_indexes WHERE tablename = $1 AND indexname = $2",
                   {"dbt_widgets", "idx_dbt_widgets_size"})
                .size(),
            1u);
  EXPECT_EQ(column("SELECT col_description('dbt_widgets'::regclass, 3)"), (std::vector<std::string>{"size"}));
}

TEST_F(Engine, InsertTakeSaveSemantics) {
  ASSERT_FALSE(AutoMigrate<Gadget>(h));
  // The counter is static and shared by the whole process, so the test compares against its value
  // at the start instead of an absolute number.
  int saves = Gadget::after_saves;
  Gadget g = gadget("a", 1.25);
  // The value has microseconds, the finest step a PostgreSQL timestamp stores, so the comparison
  // after reading back can be exact.
  g.SeenAt = Time(std::chrono::microseconds(1704172257635123));
  g.Secret = "it's \"quoted\"";
  ASSERT_FALSE(h.Insert(g));
  EXPECT_EQ(g.ID, "auto-a");         // BeforeCreate
  EXPECT_EQ(g.ShutdownTimeout, 60);  // defaults fill zero fields, in the record too
  EXPECT_EQ(g.CreateBy, "kzm");
  EXPECT_EQ(Gadget::after_saves, saves + 1);

  Gadget got;
  ASSERT_FALSE(h.Where("name = ?", "a").Take(got));
  EXPECT_EQ(got.ID, "auto-a");
  EXPECT_EQ(got.Ratio, 1.25);
  EXPECT_EQ(got.SeenAt, g.SeenAt);
  EXPECT_EQ(got.Secret, g.Secret);
  EXPECT_EQ(got.ShutdownTimeout, 60);
  EXPECT_FALSE(got.MaybeCount.has_value());
  EXPECT_EQ(got.CreateTime, 1000);

  Gadget none;
  none.Name = "untouched";
  // A miss must leave the passed record alone, which the preset name proves below. Take and First
  // report a miss as an error, while Find on a list does not.
  EXPECT_TRUE(h.Where("name = ?", "zzz").Take(none).Is(ErrRecordNotFound));
  EXPECT_TRUE(h.Where("name = ?", "zzz").First(none).Is(ErrRecordNotFound));
  EXPECT_EQ(none.Name, "untouched");

  // Save of an existing key updates every column; BeforeUpdate's column
  // lands in the record and the row; the create time stays.
  got.Limit = 5;
  got.MaybeCount = 9;
  // `got` carries the key "auto-a" from the read above, and that row exists, so Save goes the way
  // of an update and runs BeforeUpdate, which sets Note.
  ASSERT_FALSE(h.Save(got));
  EXPECT_EQ(got.Note, "touched");
  Gadget again;
  ASSERT_FALSE(h.Where("id = ?", "auto-a").First(again));
  EXPECT_EQ(again.Limit, 5);
  EXPECT_EQ(again.MaybeCount, 9);
  EXPECT_EQ(again.Note, "touched");
  EXPECT_EQ(again.CreateTime, 1000);

  // Save of an unknown key inserts, with the insert hooks (a preset create
  // time survives).
  Gadget fresh = gadget("b");
  // A key is set but no row has it. Save must notice that and insert; a plain update would match
  // nothing and lose the record.
  fresh.ID = "given";
  fresh.CreateTime = 5;
  ASSERT_FALSE(h.Save(fresh));
  ASSERT_FALSE(h.Where("id = ?", "given").Take(again));
  EXPECT_EQ(again.CreateTime, 5);
  EXPECT_EQ(again.ShutdownTimeout, 60);

  // The name is taken but the key is new, so only the unique index on the name can object.
  // SQLSTATE 23505 is PostgreSQL's unique violation, and it must still be reachable through the
  // returned error.
  Gadget dup = gadget("a");
  dup.ID = "other";
  Error err = h.Insert(dup);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<PgError>(), nullptr);
  EXPECT_EQ(err.As<PgError>()->SqlState(), "23505");
}

TEST_F(Engine, ListsOrderAndConditions) {
  ASSERT_FALSE(AutoMigrate<Gadget>(h));
  std::vector<Gadget> empty;
  EXPECT_EQ(h.Save(empty).Text(), "empty slice found");
  EXPECT_EQ(h.Insert(empty).Text(), "empty slice found");

  // Three records share the ratio 2 and stand in descending order of key, so neither insertion
  // order nor luck yields "id-a" first. The fourth has no key and gets "auto-d" from the hook.
  std::vector<Gadget> list{gadget("c", 2), gadget("b", 2), gadget("a", 2), gadget("d", 1)};
  list[0].ID = "id-c";
  list[1].ID = "id-b";
  list[2].ID = "id-a";
  list[3].User = "for-user";
  list[3].Index = 4;
  ASSERT_FALSE(h.Insert(list));
  EXPECT_EQ(list[3].ID, "auto-d");

  Gadget first;
  // First appends the primary key as the last sort term. Among the three rows of ratio 2 that
  // makes the choice definite: id-a before id-b and id-c.
  ASSERT_FALSE(h.Order("ratio desc").First(first));
  EXPECT_EQ(first.ID, "id-a");  // equal ratios: the smallest id
  ASSERT_FALSE(h.Order("ratio").First(first));
  EXPECT_EQ(first.ID, "auto-d");

  std::vector<Gadget> found;
  // The vector is bound as one array parameter, so the statement needs no placeholder per element.
  // "x" matches no row, which leaves "a" and "d", in that order.
  ASSERT_FALSE(h.Where("name = ANY(?)", std::vector<std::string>{"a", "d", "x"}).Order("name").Find(found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].User, "for-user");
  // user, index and limit are bare words here but must be read as columns; in plain PostgreSQL an
  // unquoted user means the session's role. The two Where calls are joined by AND, and the 0 shows
  // that an unset limit was stored as zero, not as NULL.
  ASSERT_FALSE(h.Where("user = ?", "for-user").Where("index >= ? and limit = ?", 4, 0).Find(found));
  EXPECT_EQ(found.size(), 1u);
  // Find replaces the contents of the list: the one row found before must be gone, and no match is
  // an empty list without an error.
  ASSERT_FALSE(h.Where("name = ?", "nobody").Find(found));
  EXPECT_TRUE(found.empty());

  // Save of a list replaces rows whose key exists.
  std::vector<Gadget> replace{gadget("c2", 3)};
  replace[0].ID = "id-c";
  ASSERT_FALSE(h.Save(replace));
  ASSERT_FALSE(h.Where("id = ?", "id-c").Take(first));
  EXPECT_EQ(first.Name, "c2");

  // A failing record rolls the whole list back.
  std::vector<Gadget> bad{gadget("new1"), gadget("a")};
  // "new1" alone would be accepted, but "a" collides with the name of the row id-a. The lookup
  // that follows shows that the first record did not survive the second one's failure.
  EXPECT_TRUE(h.Insert(bad));
  EXPECT_TRUE(h.Where("name = ?", "new1").Take(first).Is(ErrRecordNotFound));

  // Column-set updates run BeforeUpdate too, and need a condition.
  Result<int64_t> n = h.Where("ratio = ?", 2).Updates<Gadget>({Set("limit", 8)});
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value, 2);
  ASSERT_FALSE(h.Where("id = ?", "id-a").Take(first));
  EXPECT_EQ(first.Limit, 8);
  EXPECT_EQ(first.Note, "touched");
  // No row has ratio 9, yet the unknown column is still an error; a misspelt name does not pass as
  // an update of zero rows.
  EXPECT_TRUE(h.Where("ratio = ?", 9).Updates<Gadget>({Set("nope", 1)}).err);
  EXPECT_TRUE(Query(h).Updates<Gadget>({Set("limit", 1)}).err);

  // The bound is exclusive: ratios 2, 2 and 1 go, and id-c with exactly 3 stays, so three rows are
  // counted.
  Result<int64_t> del = h.Exec(R"(DELETE FROM "dbt_gadgets" WHERE "ratio" < ?)", 3);
  ASSERT_FALSE(del.err);
  EXPECT_EQ(del.value, 3);
}

TEST_F(Engine, KeysOfOtherKindsAndNulls) {
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the commas
  // of the template list.
  ASSERT_FALSE((AutoMigrate<Counter, Pair, Gadget>(h)));
  Counter c1{0, "one"};
  Counter c2{0, "two"};
  ASSERT_FALSE(h.Insert(c1));
  ASSERT_FALSE(h.Save(c2));  // an empty key: inserted
  // The server draws the key and Insert writes it back into the record. The table is new and
  // nobody else uses its sequence, so the second key is the first plus one.
  EXPECT_GT(c1.ID, 0);
  EXPECT_EQ(c2.ID, c1.ID + 1);
  c1.Label = "uno";
  ASSERT_FALSE(h.Save(c1));
  Counter back;
  ASSERT_FALSE(h.Where("id = ?", c1.ID).Take(back));
  EXPECT_EQ(back.Label, "uno");

  Pair p{"l", "r"};
  ASSERT_FALSE(h.Save(p));
  // The second Save meets the row the first one wrote. It must neither fail on the key nor add a
  // row, so one pair remains.
  ASSERT_FALSE(h.Save(p));
  std::vector<Pair> pairs;
  ASSERT_FALSE(h.Find(pairs));
  EXPECT_EQ(pairs.size(), 1u);

  // NULL in a plain column reads as the zero value.
  ASSERT_FALSE(h.Exec(R"(INSERT INTO "dbt_gadgets" ("id", "name") VALUES (?, ?))", "raw", "raw").err);
  Gadget raw;
  // Stale values are planted so that a reader that merely skips NULL columns is caught: they have
  // to be overwritten with the zero value.
  raw.User = "stale";
  raw.Limit = 3;
  ASSERT_FALSE(h.Where("id = ?", "raw").Take(raw));
  EXPECT_EQ(raw.User, "");
  EXPECT_EQ(raw.Limit, 0);
  EXPECT_FALSE(raw.SeenAt.has_value());
}

// The value of one stored column of a row of dbt_measures.
std::string storedMeasure(const Orm& h, const std::string& id, const std::string& column) {
  for (const auto& [name, text] : testsupport::StoredRow(h, Measure::Descriptor(), {id})) {
    if (name == column) return text;
  }
  return "<no column>";
}

TEST_F(Engine, FloatsAndTimesThroughTheServer) {
  ASSERT_FALSE(AutoMigrate<Measure>(h));
  Measure m;
  m.ID = "m";
  // 0.6666 has no exact binary form. Widened to double, the float is about 0.66659999, so writing
  // it by way of double would store those digits instead of 0.6666.
  m.F32 = 0.6666f;
  m.F64 = 0.6666;
  ASSERT_FALSE(h.Insert(m));
  EXPECT_EQ(storedMeasure(h, "m", "f32"), "0.6666");
  EXPECT_EQ(storedMeasure(h, "m", "f64"), "0.6666");
  Measure back;
  ASSERT_FALSE(h.Where("id = ? and f32 = ?", "m", 0.6666f).Take(back));  // bound in float precision too
  EXPECT_EQ(back.F32, 0.6666f);
  EXPECT_EQ(back.F64, 0.6666);

  // The two middle dates lie outside what a signed 64-bit count of nanoseconds around 1970 can
  // hold (September 1677 to April 2262), so they would break a conversion that goes through
  // nanoseconds. The outer two are the ends of the four-digit years.
  for (const char* at : {"0001-01-01T00:00:00Z", "1677-01-01T12:00:00.5Z", "2262-12-31T12:00:00.000001Z",
                         "9999-12-31T23:59:59.999999Z"}) {
    SCOPED_TRACE(at);
    ASSERT_FALSE(FromJson(m.At, std::string("\"") + at + "\""));
    ASSERT_FALSE(h.Save(m));
    ASSERT_FALSE(h.Where("id = ?", "m").Take(back));
    ASSERT_TRUE(back.At.has_value());
    EXPECT_EQ(ToJson(*back.At), std::string("\"") + at + "\"");
  }
  // Set through SQL because the server accepts a fifth year digit. Reading must then fail and name
  // the value, instead of returning a wrong time.
  ASSERT_FALSE(h.Exec(R"(UPDATE "dbt_measures" SET "at" = '10000-01-01 00:00:00+00')").err);
  Error err = h.Where("id = ?", "m").Take(back);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("10000-01-01"), std::string::npos) << err.Text();
}

TEST_F(Engine, KeywordsNamingColumnsInConditionsAndOrders) {
  ASSERT_FALSE(AutoMigrate<Measure>(h));
  std::vector<Measure> rows(3);
  // Gives k0, k1 and k2 the descriptions c, b and a, so that order by description runs against
  // order by key. Only k1 has an empty zone.
  for (int i = 0; i < 3; ++i) {
    rows[i].ID = "k" + std::to_string(i);
    rows[i].Desc = std::string(1, static_cast<char>('c' - i));
    rows[i].Zone = i == 1 ? "" : "z";
    rows[i].CreateTime = i;
  }
  ASSERT_FALSE(h.Insert(rows));
  std::vector<Measure> got;
  // In the condition desc is a column, in the order it is a direction. No description is "x", so
  // only the zone filters: k1 drops out, and k2 with create time 2 comes before k0.
  ASSERT_FALSE(h.Where("zone = ? and desc <> ?", "z", "x").Order("create_time desc").Find(got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "k2");
  // Here the first word is the column and the second its direction. Reading both as directions
  // would leave nothing to sort by.
  ASSERT_FALSE(h.Order("desc asc").Find(got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Desc, "a");
  Result<int64_t> n = h.Where("desc = ?", "b").Updates<Measure>({Set("interval", 5)});
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value, 1);

  // An update with nothing to set says so.
  Result<int64_t> none = h.Where("id = ?", "k0").Updates<Measure>({});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Text(), "no columns to update in dbt_measures");
}

TEST_F(Engine, RawReadsOfWhatIsNoRecord) {
  ASSERT_FALSE(AutoMigrate<Measure>(h));
  std::vector<Measure> rows(2);
  rows[0].ID = "r0";
  rows[0].Zone = "z";
  rows[1].ID = "r1";
  rows[1].Zone = "z";
  rows[1].F32 = 1.5f;
  ASSERT_FALSE(h.Insert(rows));
  // One column for each kind of value that no record descriptor covers: an aggregate, a typed
  // NULL, JSON, raw bytes and a time with zone.
  Result<Rows> r = h.Raw(R"(SELECT count(*), max("f32"), NULL::text, '{"a":1}'::json, '\x41ff'::bytea, now()
                            FROM "dbt_measures" WHERE "zone" = ?)",
                         "z");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.Size(), 1);
  ASSERT_EQ(r.value.Columns(), 6);
  EXPECT_EQ(r.value.Name(0), "count");
  int64_t n = 0;
  ASSERT_FALSE(r.value.Scan(0, 0, n));
  EXPECT_EQ(n, 2);
  float most = 0;
  ASSERT_FALSE(r.value.Scan(0, 1, most));
  EXPECT_EQ(most, 1.5f);
  EXPECT_TRUE(r.value.IsNull(0, 2));
  // Starts out filled, so the check shows that scanning a NULL empties the optional instead of
  // leaving it as it was.
  std::optional<std::string> none = "stale";
  ASSERT_FALSE(r.value.Scan(0, 2, none));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(r.value.Text(0, 3), R"({"a":1})");
  // Text hands out the server's own notation, a backslash, x and hex digits. Scan into a string
  // decodes it: 41 and ff become the two bytes 'A' and 0xff.
  EXPECT_EQ(r.value.Text(0, 4), "\\x41ff");
  std::string bytes;
  ASSERT_FALSE(r.value.Scan(0, 4, bytes));
  EXPECT_EQ(bytes, "A\xff");
  Time now;
  ASSERT_FALSE(r.value.Scan(0, 5, now));
  // Rows and columns count from zero, so with one row and six columns, row 1 and column 6 are the
  // first ones out of range. Both give an error and no access past the result.
  EXPECT_TRUE(r.value.Scan(1, 0, n));  // no such row
  EXPECT_TRUE(r.value.Scan(0, 6, n));
  EXPECT_TRUE(h.Raw(R"(SELECT * FROM "no_such_table")").err);
}

// A server whose date style and bytea output differ from the defaults:
// the session pins its own, so times still read correctly.
TEST(Session, PinsDateStyleAndByteaOutput) {
  Result<Orm> fresh = testsupport::FreshDatabase("tunvex_datestyle_test", false);
  ASSERT_FALSE(fresh.err) << fresh.err.Text();
  ASSERT_FALSE(AutoMigrate<Measure>(fresh.value));
  // Settings attached to a database take effect only in sessions started afterwards. The handle
  // that issues them keeps its old ones, which is why the test opens a second handle below.
  ASSERT_FALSE(fresh.value.Exec(R"(ALTER DATABASE "tunvex_datestyle_test" SET DateStyle = 'SQL, DMY')").err);
  ASSERT_FALSE(fresh.value.Exec(R"(ALTER DATABASE "tunvex_datestyle_test" SET bytea_output = 'escape')").err);
  Result<DBConfig> cfg = testsupport::FixtureDBConfig();
  ASSERT_FALSE(cfg.err);
  cfg.value.db = "tunvex_datestyle_test";
  Result<Orm> h = Open(cfg.value, nullptr);  // new connections see the database's settings
  ASSERT_FALSE(h.err) << h.err.Text();

  Measure m;
  m.ID = "d";
  // Day and month are both below 13, so a mix-up would still parse: under 'SQL, DMY' the server
  // prints 05/03/2024, which read month first is 3 May. Only the comparison of the full text would
  // notice.
  ASSERT_FALSE(FromJson(m.At, R"("2024-03-05T06:07:08.123456Z")"));
  ASSERT_FALSE(h.value.Insert(m));
  Measure back;
  ASSERT_FALSE(h.value.Where("id = ?", "d").Take(back));
  ASSERT_TRUE(back.At.has_value());
  EXPECT_EQ(ToJson(*back.At), R"("2024-03-05T06:07:08.123456Z")");
  EXPECT_EQ(testsupport::QueryText(h.value, "SHOW DateStyle"), "ISO, YMD");
  EXPECT_EQ(testsupport::QueryText(h.value, "SHOW bytea_output"), "hex");
}

TEST_F(Engine, StatementsAreTracedWithTheCallersLocation) {
  ASSERT_FALSE(AutoMigrate<Gadget>(h));
  // Installed after the migration so that its statements stay out of the records; the test counts
  // exactly two.
  auto logs = CaptureLogs::Install();
  Gadget g = gadget("it's");
  // The insert must stay on the line directly after this one, without even a comment between them,
  // because the test expects the trace to name this line plus one.
  std::source_location at = std::source_location::current();
  Error err = h.Insert(g);
  Gadget none;
  Error missing = h.Where("name = ? and limit = ?", "nobody", 3).First(none);
  // Taken out before the first assertion, since a failing ASSERT returns at once and would skip
  // it.
  logs->Uninstall();
  ASSERT_FALSE(err);
  ASSERT_TRUE(missing.Is(ErrRecordNotFound));
  std::vector<Captured> got = logs->Records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, logging::LogLevel::Info);
  EXPECT_EQ(got[0].file, at.file_name());
  EXPECT_EQ(got[0].line, at.line() + 1);
  EXPECT_NE(got[0].text.find("[rows:1] INSERT INTO \"dbt_gadgets\""), std::string::npos) << got[0].text;
  // The values follow the column order of the table. The quote in "it's" is doubled, the two empty
  // optionals are NULL, and 60, 'kzm' and 1000 show that defaults and the create time are filled
  // in before the statement is traced.
  EXPECT_NE(got[0].text.find("VALUES ('auto-it''s','it''s',0,'',0,false,0,0,0,NULL,NULL,60,'kzm','','',1000)"),
            std::string::npos)
      << got[0].text;
  EXPECT_EQ(got[1].level, logging::LogLevel::Error);
  EXPECT_NE(got[1].text.find(" record not found\n"), std::string::npos) << got[1].text;
  EXPECT_NE(got[1].text.find("[rows:0] SELECT \"id\",\"name\""), std::string::npos) << got[1].text;
  // First contributes the ORDER BY on the key and the LIMIT 1. The condition is put in
  // parentheses, so an "or" inside it could not escape when more conditions are added.
  EXPECT_NE(got[1].text.find(R"(WHERE ("name" = 'nobody' and "limit" = 3) ORDER BY "dbt_gadgets"."id" LIMIT 1)"),
            std::string::npos)
      << got[1].text;
}

// A dedicated handle keeps every statement and transaction on its one
// connection, whatever the pool keeps idle, and never replaces it.
TEST(Dedicated, OneConnectionForReadsAndTransactions) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  cfg->max_idle_conns = 0;  // the shared pool closes every connection after its statement
  Result<Orm> shared = Open(*cfg, nullptr);
  ASSERT_FALSE(shared.err) << shared.err.Text();
  Result<Orm> d = shared.value.Dedicated();
  ASSERT_FALSE(d.err) << d.err.Text();

  // A temporary table lives in one session only.
  ASSERT_FALSE(d.value.Exec("CREATE TEMP TABLE dbt_session (v int)").err);
  ASSERT_FALSE(d.value.Exec("INSERT INTO dbt_session VALUES (1)").err);
  ASSERT_FALSE(
      StartTx(d.value, [](const Orm& tx) -> Error { return tx.Exec("INSERT INTO dbt_session VALUES (2)").err; }));
  // Returning an error from the body is what rolls the transaction back, and StartTx passes the
  // failure on. The row 3 is therefore missing from the count below, which finds only 1 and 2.
  EXPECT_TRUE(StartTx(d.value, [](const Orm& tx) -> Error {
    if (Error err = tx.Exec("INSERT INTO dbt_session VALUES (3)").err) return err;
    return retry::InterruptRetryErr();  // rolled back
  }));
  // While its transaction is open, the handle itself has no connection.
  ASSERT_FALSE(StartTx(d.value, [&](const Orm&) -> Error {
    // Code inside the body has to use the handle it is given. A statement on the outer handle
    // fails here instead of slipping into the transaction or running beside it.
    EXPECT_TRUE(d.value.Exec("SELECT 1").err);
    return Error();
  }));
  Result<int64_t> rows = d.value.Exec("DELETE FROM dbt_session");
  ASSERT_FALSE(rows.err) << rows.err.Text();
  EXPECT_EQ(rows.value, 2);
  EXPECT_TRUE(shared.value.Exec("DELETE FROM dbt_session").err);  // another session
  // The dedicated handle has a pool object of its own holding its single connection; the shared
  // pool keeps none open, since it may keep none idle.
  EXPECT_EQ(d.value.pool()->OpenCount(), 1);
  EXPECT_EQ(shared.value.pool()->OpenCount(), 0);
}

// A connection the shared pool keeps idle becomes the dedicated handle's
// own: same server session, gone from the pool, and closed (not given back)
// when the handle goes, so nothing the session held outlives it.
TEST(Dedicated, TakesTheIdleConnectionOutOfThePool) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  cfg->max_idle_conns = 2;
  Result<Orm> shared = Open(*cfg, nullptr);
  ASSERT_FALSE(shared.err) << shared.err.Text();
  // The backend's process id identifies the server session, so equal numbers mean the same
  // connection. When the query fails, the short circuit skips the scan and 0 is returned along
  // with a test failure.
  auto backend = [](const Orm& h) {
    int64_t pid = 0;
    Result<Rows> r = h.Raw("SELECT pg_backend_pid()");
    EXPECT_FALSE(r.err || r.value.Scan(0, 0, pid));
    return pid;
  };
  const int64_t pooled = backend(shared.value);
  ASSERT_EQ(shared.value.pool()->IdleCount(), 1);
  // Advisory locks are shared by all sessions of a database. Adding the process id keeps test runs
  // that use the same database at the same time from blocking each other.
  const int64_t key = 0x7475'6e76'6578'1000 + ::getpid();
  {
    // The inner block ends the dedicated handle's life at a known point, while its session still
    // holds the lock. What follows checks that the lock went with it.
    Result<Orm> d = shared.value.Dedicated();
    ASSERT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(backend(d.value), pooled);
    EXPECT_EQ(shared.value.pool()->OpenCount(), 0);
    ASSERT_FALSE(d.value.AdvisoryLock(key, std::chrono::seconds(1)));
    // The pool opens a new session for its own statements meanwhile.
    EXPECT_NE(backend(shared.value), pooled);
  }
  Result<Orm> other = shared.value.Dedicated();  // takes the pool's new idle one
  ASSERT_FALSE(other.err) << other.err.Text();
  EXPECT_NE(backend(other.value), pooled);
  // Succeeds only because the first session ended and the server released its lock. The long wait
  // allows for the server noticing the closed connection a moment later.
  EXPECT_FALSE(other.value.AdvisoryLock(key, std::chrono::seconds(30)));
}

// An idle connection whose server session has gone (a server restart, an
// ended session) looks healthy until it is used: a dedicated handle never
// gets one. It is closed with a warning and the next idle one, or a new
// one, serves; the handle's first statement and its lock then work.
TEST(Dedicated, NeverGetsAnIdleConnectionWhoseSessionHasGone) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  cfg->max_idle_conns = 2;
  auto logger = NewLogger(LogConfig{});
  logger->LogMode(LogLevel::Warn);
  // A separate handle with its own pool, so that ending sessions neither uses nor disturbs the
  // connections under test.
  Result<Orm> killer = Open(*cfg, nullptr);
  ASSERT_FALSE(killer.err) << killer.err.Text();
  struct Case {
    const char* name;
    bool firstGone, secondGone;
    bool getsSecond;  // else a new connection
  } cases[] = {
      {"both gone", true, true, false},
      {"the first gone", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CaptureLogs> logs = CaptureLogs::Install();
    Result<Orm> shared = Open(*cfg, logger);
    ASSERT_FALSE(shared.err) << shared.err.Text();
    // Two idle connections, the oldest first.
    std::shared_ptr<internal::Pool> pool = shared.value.pool();
    // Both are taken before either is given back; otherwise the second Acquire could return the
    // first connection again. The order of the two Release calls then makes `a` the older idle
    // one.
    Result<std::unique_ptr<PgConn>> a = pool->Acquire(), b = pool->Acquire();
    ASSERT_FALSE(a.err || b.err);
    auto pidOf = [](PgConn& conn) {
      PgResult r = conn.Exec("SELECT pg_backend_pid()");
      EXPECT_FALSE(r.Check(conn.get()));
      // Copied into a string because the text belongs to the result and is released with it.
      return std::string(PQgetvalue(r.get(), 0, 0));
    };
    const std::string firstPid = pidOf(*a.value), secondPid = pidOf(*b.value);
    pool->Release(std::move(a.value));
    pool->Release(std::move(b.value));
    ASSERT_EQ(pool->IdleCount(), 2);
    for (auto [gone, pid] : {std::pair{c.firstGone, firstPid}, std::pair{c.secondGone, secondPid}}) {
      if (gone) {
        // The second argument makes the server wait up to 30 s for the session to be really gone.
        // Without it Dedicated could still find the session alive and the case would prove
        // nothing.
        ASSERT_FALSE(killer.value.Exec("SELECT pg_terminate_backend(?::int, 30000)", pid).err);
      }
    }

    Result<Orm> d = shared.value.Dedicated();
    ASSERT_FALSE(d.err) << d.err.Text();
    const int64_t key = 0x7475'6e76'6578'2000 + ::getpid();
    EXPECT_FALSE(d.value.AdvisoryLock(key, std::chrono::seconds(1)));
    Result<Rows> pid = d.value.Raw("SELECT pg_backend_pid()::text");
    ASSERT_FALSE(pid.err) << pid.err.Text();
    const std::string got(pid.value.Text(0, 0));
    EXPECT_NE(got, firstPid);
    EXPECT_EQ(got == secondPid, c.getsSecond);
    EXPECT_FALSE(d.value.DedicatedLost());
    EXPECT_EQ(pool->IdleCount(), 0);
    int warned = 0;
    for (const Captured& r : logs->Records()) {
      warned += r.level == logging::LogLevel::Warn &&
                r.text.find("an idle database connection is gone (") != std::string::npos;
    }
    // One warning per dead connection met: with both gone the search passes two and opens a new
    // one, otherwise it passes the first and stops at the second. Either way no idle connection is
    // left.
    EXPECT_EQ(warned, c.secondGone ? 2 : 1);
    logs->Uninstall();
  }
}

TEST(Dedicated, AdvisoryLockWaitsBoundedAndEndsWithItsConnection) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  Result<Orm> shared = Open(*cfg, nullptr);
  ASSERT_FALSE(shared.err) << shared.err.Text();
  const int64_t key = 0x7475'6e76'6578'0000 + ::getpid();
  // Two handles are needed, as one session may take the same advisory lock repeatedly and would
  // never wait for itself.
  Result<Orm> first = shared.value.Dedicated();
  Result<Orm> second = shared.value.Dedicated();
  ASSERT_FALSE(first.err || second.err);

  // On a pooled handle the lock would belong to whichever connection happened to serve the call,
  // so the request is refused.
  EXPECT_TRUE(shared.value.AdvisoryLock(key, std::chrono::seconds(1)));  // not dedicated
  ASSERT_FALSE(first.value.AdvisoryLock(key, std::chrono::seconds(1)));
  EXPECT_EQ(second.value.AdvisoryLock(key, std::chrono::milliseconds(50)), ErrLockTimeout);
  // The wait's bound does not outlive the call.
  Result<int64_t> unbounded = second.value.Exec("SELECT 1 WHERE current_setting('lock_timeout') = '0'");
  ASSERT_FALSE(unbounded.err);
  EXPECT_EQ(unbounded.value, 1);
  EXPECT_FALSE(second.value.AdvisoryLock(key + 1, std::chrono::milliseconds(50)));
  // Inside a transaction the call is refused as well, even though nobody holds key + 2.
  EXPECT_TRUE(StartTx(second.value,
                      [&](const Orm& tx) -> Error { return tx.AdvisoryLock(key + 2, std::chrono::milliseconds(50)); }));

  // The holder's session ends: its handle fails from then on instead of
  // going on without the lock on a new connection, says so, and the waiter
  // gets the lock.
  EXPECT_FALSE(first.value.DedicatedLost());
  // pg_locks shows a 64-bit advisory key as two halves, the high 32 bits in classid and the low
  // ones in objid, so they are joined again to find the holder. The 30 s argument waits until that
  // session has ended.
  ASSERT_FALSE(shared.value
                   .Exec("SELECT pg_terminate_backend(pid, 30000) FROM pg_locks WHERE locktype = 'advisory' AND "
                         "((classid::bigint << 32) | objid::bigint) = ?::bigint AND granted",
                         std::to_string(key))
                   .err);
  // The loss comes to light with the first statement that fails, so DedicatedLost is checked after
  // it. The second attempt shows that the handle does not reconnect behind the caller's back.
  EXPECT_TRUE(first.value.Exec("SELECT 1").err);
  EXPECT_TRUE(first.value.DedicatedLost());
  EXPECT_TRUE(first.value.Exec("SELECT 1").err);
  EXPECT_FALSE(second.value.AdvisoryLock(key, std::chrono::seconds(30)));
  EXPECT_FALSE(second.value.DedicatedLost());
  EXPECT_FALSE(shared.value.DedicatedLost());
}

// A statement is prepared and run in one exchange on its first use: a
// failure of either half comes back with the server's error, leaves the
// connection usable, and only a statement the server accepted is reused.
TEST(Connection, FirstUseOfAStatementFailsCleanly) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  Result<std::unique_ptr<PgConn>> opened = PgConn::Open(ConnParamsOf(*cfg));
  ASSERT_FALSE(opened.err) << opened.err.Text();
  PgConn& c = *opened.value;
  // Runs a text with one parameter through the prepared path (the final `true`) and returns the
  // first field, or an empty text when there is no row. Check turns a server error into the
  // returned one.
  auto run = [&](const std::string& sql, const std::string& arg) -> Result<std::string> {
    Param p;
    p.SetText(arg);
    PgResult r = c.ExecParams(sql, {p}, true);
    if (Error err = r.Check(c.get())) return err;
    return r.Rows() > 0 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string();
  };
  const std::string table = "dbt_late_" + std::to_string(::getpid());
  // Counts rows of a table that does not exist yet, so the same text first fails to parse and
  // later succeeds. With the table empty and 1 as argument it yields 0 + 1 = 1.
  const std::string fromLate = "SELECT count(*) + $1::int FROM " + QuoteIdent(table);
  const std::string divide = "SELECT 10 / $1::int";
  ASSERT_FALSE(c.Exec("DROP TABLE IF EXISTS " + QuoteIdent(table)).Check(c.get()));

  struct Step {
    // An empty `arg` marks a step that runs as a plain statement and must succeed. For the others,
    // an empty `wantErr` means success with the result `want`.
    std::string name, sql, arg, want, wantErr;
  };
  // The steps share one connection and build on each other, so their order matters. 42P01 is an
  // undefined table, 25P02 a statement in an aborted transaction, 22012 a division by zero.
  // fromLate must not count as prepared after its two failures, whereas divide was accepted and
  // failed only on its argument, so 10 / 5 can reuse it.
  const std::vector<Step> steps = {
      {"parse fails", fromLate, "1", "", "(SQLSTATE 42P01)"},
      {"connection still serves", "SELECT $1::int + 1", "41", "42", ""},
      {"parse fails inside a transaction", "BEGIN", "", "", ""},
      {"", fromLate, "1", "", "(SQLSTATE 42P01)"},
      {"the transaction is aborted", "SELECT $1::int + 2", "1", "", "(SQLSTATE 25P02)"},
      {"", "ROLLBACK", "", "", ""},
      {"the failed text is prepared anew", "CREATE TABLE", "", "", ""},
      {"", fromLate, "1", "1", ""},
      {"execute fails after its parse", divide, "0", "", "(SQLSTATE 22012)"},
      {"the accepted text is reused", divide, "5", "2", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name.empty() ? s.sql : s.name);
    if (s.arg.empty()) {
      // The step list holds only a keyword for this statement, because the table's name contains
      // the process id and is put in here.
      std::string sql = s.sql == "CREATE TABLE" ? "CREATE TABLE " + QuoteIdent(table) + " (v int)" : s.sql;
      ASSERT_FALSE(c.Exec(sql).Check(c.get()));
      continue;
    }
    Result<std::string> got = run(s.sql, s.arg);
    if (s.wantErr.empty()) {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, s.want);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.Text().find(s.wantErr), std::string::npos) << got.err.Text();
    }
    // Checked after failures too: an error from the server must not cost the connection.
    EXPECT_TRUE(c.Ok());
  }
  EXPECT_FALSE(c.Exec("DROP TABLE " + QuoteIdent(table)).Check(c.get()));
}

// A server that keeps the connection open and answers nothing: each round
// trip ends at its bound, the connection is lost from then on, and a lock's
// round trip is bounded by its own wait instead. The statements wait for an
// advisory lock the test's own session holds; a watchdog lets it go after
// 20 s, so a missing bound fails the test instead of hanging it.
TEST(Connection, RoundTripsThatGoUnansweredEndAtTheirBound) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  Result<std::unique_ptr<PgConn>> holder = PgConn::Open(ConnParamsOf(*cfg));
  ASSERT_FALSE(holder.err) << holder.err.Text();
  PgConn& hold = *holder.value;
  const int64_t key = 0x7475'6e76'6578'1000 + ::getpid();
  ASSERT_FALSE(hold.Check(hold.Exec("SELECT pg_advisory_lock(" + std::to_string(key) + ")")));
  struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
    // Wakes the thread early, so a passing test does not last the full 20 s. The flag is set under
    // the mutex so that the wait cannot miss it. The watchdog is declared after `holder` and so
    // destroyed first: the thread is joined before its connection closes.
    ~Watchdog() {
      {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
      }
      cv.notify_all();
      thread.join();
    }
  } watchdog;
  // From here on `hold` belongs to this thread alone, since a libpq connection must not be used by
  // two threads at once. The unlock runs in either case, after the timeout or at the end of the
  // test.
  watchdog.thread = std::thread([&] {
    std::unique_lock<std::mutex> lock(watchdog.mu);
    watchdog.cv.wait_for(lock, std::chrono::seconds(20), [&] { return watchdog.done; });
    hold.Exec("SELECT pg_advisory_unlock_all()");
  });

  ConnParams bounded = ConnParamsOf(*cfg);
  // Only the connections under test get the short bound; the holder keeps the normal one.
  bounded.round_trip_timeout = std::chrono::milliseconds(300);
  Param held, free;
  held.SetBare(std::to_string(key));
  free.SetBare(std::to_string(key + 1));
  // The transaction-level form releases the lock when the statement's own transaction ends, so the
  // run with the free key leaves nothing held.
  const std::string wait = "SELECT pg_advisory_xact_lock($1::bigint)";
  struct Case {
    const char* name;
    std::function<PgResult(PgConn&)> run;
  } cases[] = {
      {"a statement without parameters",
       [&](PgConn& c) { return c.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(key) + ")"); }},
      {"an unprepared statement", [&](PgConn& c) { return c.ExecParams(wait, {held}, false); }},
      {"a statement prepared on its first use", [&](PgConn& c) { return c.ExecParams(wait, {held}, true); }},
      {"a prepared statement used again",
       [&](PgConn& c) {
         // The first run, with a key nobody holds, returns at once and leaves the text prepared.
         // Only then does the second run exercise the path that merely executes it.
         if (Error err = c.Check(c.ExecParams(wait, {free}, true))) ADD_FAILURE() << err.Text();
         return c.ExecParams(wait, {held}, true);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::unique_ptr<PgConn>> opened = PgConn::Open(bounded);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    PgConn& c = *opened.value;
    Error err = c.Check(tc.run(c));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "the database server did not answer within 300ms: the connection is closed");
    // Giving the connection up is necessary: a late answer to the old statement could otherwise be
    // taken for the answer to the next one.
    EXPECT_FALSE(c.Ok());
    EXPECT_TRUE(c.Check(c.Exec("SELECT 1")));
  }

  // A lock's round trip lasts as long as its wait, whatever the bound of
  // the others.
  auto logger = NewLogger(LogConfig{});
  Orm boundedHandle(std::make_shared<internal::Pool>(bounded, PoolLimits{}, logger), nullptr);
  Result<Orm> waiter = boundedHandle.Dedicated();
  ASSERT_FALSE(waiter.err) << waiter.err.Text();
  // The wait of 600 ms is twice the 300 ms bound of this handle's other round trips. Ending in a
  // lock timeout, with the connection still usable, shows that the bound did not cut the wait
  // short.
  EXPECT_EQ(waiter.value.AdvisoryLock(key, std::chrono::milliseconds(600)), ErrLockTimeout);
  EXPECT_FALSE(waiter.value.DedicatedLost());
  EXPECT_FALSE(waiter.value.Exec("SELECT 1").err);
}

TEST(Open, PasswordsWithBlanksAndQuotesReachTheServerIntact) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  Result<Orm> admin = Open(*cfg, nullptr);
  ASSERT_FALSE(admin.err) << admin.err.Text();
  // Blanks, quotes, the equals sign and the backslash all have a meaning in a libpq connection
  // string, so the password arrives whole only if it is escaped or passed separately.
  const std::string password = "pa ss'wo\"rd = x\\";
  const std::string role = "dbt_odd_" + std::to_string(::getpid());
  ASSERT_FALSE(admin.value.Exec(R"(SELECT 1)").err);
  // CREATE ROLE takes no bound parameters, so name and password have to be quoted into the text.
  std::string create = "CREATE ROLE " + QuoteIdent(role) + " LOGIN PASSWORD " + QuoteLiteral(password);
  ASSERT_FALSE(internal::RunSql(admin.value, create, {}, std::source_location::current()).err);

  DBConfig odd = *cfg;
  odd.username = role;
  odd.password = password;
  auto logs = CaptureLogs::Install();
  Result<Orm> ok = Open(odd, SystemLogger());
  odd.password = password + "-wrong";
  Result<Orm> bad = Open(odd, SystemLogger());
  logs->Uninstall();
  // Dropped before the first assertion, so that a failing check does not leave the role on the
  // server.
  internal::RunSql(admin.value, "DROP ROLE " + QuoteIdent(role), {}, std::source_location::current());

  ASSERT_FALSE(ok.err) << ok.err.Text();
  Result<Rows> tz = ok.value.Raw("SHOW TimeZone");
  ASSERT_FALSE(tz.err);
  EXPECT_EQ(tz.value.Text(0, 0), "Asia/Shanghai");
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.Text().find("password authentication failed"), std::string::npos) << bad.err.Text();
  std::vector<Captured> got = logs->Records();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().text.find("failed to initialize database, got error "), std::string::npos);
  // The fragment begins both the right and the wrong password, so one search covers the successful
  // and the refused opening.
  for (const Captured& c : got) EXPECT_EQ(c.text.find("pa ss"), std::string::npos) << c.text;
}

TEST(Open, InitDBWithConfigReadsTheSectionAndRetriesFiveTimes) {
  std::optional<DBConfig> cfg = TestDBConfig();
  ASSERT_TRUE(cfg);
  std::string yaml = "database:\n  host: " + cfg->host + "\n  port: " + cfg->port + "\n  username: " + cfg->username +
                     "\n  password: \"" + cfg->password + "\"\n  db: " + cfg->db +
                     "\n  sslmode: disable\n  max_idle_conns: 3\n  max_open_conns: 7\n  conn_max_lifetime: 60\n";
  Result<config::ConfigTree> tree = config::ParseConfig(yaml);
  ASSERT_FALSE(tree.err) << tree.err.Text();
  Result<config::ConfigTree> section = tree.value.Get("database");
  ASSERT_FALSE(section.err);
  ASSERT_FALSE(InitDBWithConfig(section.value));
  ASSERT_TRUE(DB.DB);
  EXPECT_EQ(DB.DB.pool()->Limits().max_open, 7);
  EXPECT_EQ(DB.DB.pool()->Limits().max_idle, 3);
  EXPECT_EQ(DB.DB.pool()->Limits().max_lifetime, std::chrono::seconds(60));
  EXPECT_EQ(DB.DB.Logger()->LogLevel, LogLevel::Info);
  EXPECT_TRUE(DB.DB.Logger()->Colorful);

  std::vector<retry::Duration> sleeps;
  // Replaces the real sleep, so the 55 s of pauses (1 + 4 + 9 + 16 + 25) are recorded instead of
  // waited for.
  retry::Sleeper old = retry::SetSleeper([&](retry::Duration d) { sleeps.push_back(d); });
  auto logs = CaptureLogs::Install();
  DBConfig down = *cfg;
  // Relies on nothing listening on this port. A refused connection counts as a failure that may
  // heal, so all five tries are made; a wrong password would have ended after one.
  down.port = "1";
  Error err = OpenDB(down);
  logs->Uninstall();
  // The sleeper is process-wide and refers to the local `sleeps`, so it is put back before an
  // assertion can leave the test.
  retry::SetSleeper(old);
  ASSERT_TRUE(err);
  // Five pauses for five tries: the last failure is followed by one as well.
  EXPECT_EQ(sleeps,
            (std::vector<retry::Duration>{std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(9),
                                          std::chrono::seconds(16), std::chrono::seconds(25)}));
  int opens = 0;
  for (const Captured& c : logs->Records()) opens += c.text.find("failed to initialize database") != std::string::npos;
  EXPECT_EQ(opens, 5);
  EXPECT_TRUE(DB.DB);  // the handle of the earlier success stays
}

}  // namespace
}  // namespace tunvex::db::testing
