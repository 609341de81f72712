// The record engine without a database: the naming rule, DDL and statement
// texts, the SQL trace lines, the JSON form, the lenient copy and the libpq
// loader.
#include "pkg/db/db.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/db/db_test_support.h"
#include "pkg/db/libpq.h"

namespace tunvex::db::testing {
namespace {

// A known abbreviation counts as one word, so CPUSet gives cpu_set; other capitals each begin a
// word, so MaxIOps gives max_i_ops. The table name makes the last word plural, as in matrices,
// policies and addresses, while task_v1, qos and words already plural stay as they are.
TEST(Naming, RecordAndFieldNames) {
  struct Case {
    std::string_view name, snake, table;
  };
  const Case cases[] = {
      {"InstancePortMatrix", "instance_port_matrix", "instance_port_matrices"},
      {"CPUSet", "cpu_set", "cpu_sets"},
      {"ContainerID", "container_id", "container_ids"},
      {"MaxIOps", "max_i_ops", "max_i_ops"},
      {"FSShareDir", "fs_share_dir", "fs_share_dirs"},
      {"NetWorkType", "net_work_type", "net_work_types"},
      {"TaskV1", "task_v1", "task_v1"},
      {"TCPIsolation", "tcp_isolation", "tcp_isolations"},
      {"AlertScrapeTargets", "alert_scrape_targets", "alert_scrape_targets"},
      {"BlockVolumeQos", "block_volume_qos", "block_volume_qos"},
      {"ECCode", "ec_code", "ec_codes"},
      {"SSDLifespan", "ssd_lifespan", "ssd_lifespans"},
      {"OsdOverLimitInfo", "osd_over_limit_info", "osd_over_limit_infos"},
      {"BackUpEvent", "back_up_event", "back_up_events"},
      {"NvmfAddress", "nvmf_address", "nvmf_addresses"},
      {"AlertHistory", "alert_history", "alert_histories"},
      {"BlockQosPolicy", "block_qos_policy", "block_qos_policies"},
      {"ClusterDependency", "cluster_dependency", "cluster_dependencies"},
      {"MdsInstances", "mds_instances", "mds_instances"},
      {"AgentHbTimeout", "agent_hb_timeout", "agent_hb_timeouts"},
      {"HTTPSPort", "http_s_port", "http_s_ports"},  // HTTP wins over HTTPS
      {"GUIDMap", "guid_map", "guid_maps"},
      {"EngineID", "engine_id", "engine_ids"},
      {"TargetIP", "target_ip", "target_ips"},
      {"ID", "id", "ids"},
      {"NicIp", "nic_ip", "nic_ips"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SnakeCase(c.name), c.snake) << c.name;
    EXPECT_EQ(TableNameOf(c.name), c.table) << c.name;
  }
}

TEST(Naming, IdentifiersAreLimitedTo63) {
  // PostgreSQL keeps 63 bytes of an identifier and cuts the rest.
  EXPECT_EQ(IndexName("instances", "id"), "idx_instances_id");
  // Prefix 4, table 40, underscore 1 and column 18 make exactly 63 bytes, the longest name kept
  // whole.
  std::string fits = "idx_" + std::string(40, 't') + "_" + std::string(18, 'c');
  ASSERT_EQ(fits.size(), 63u);
  EXPECT_EQ(IndexName(std::string(40, 't'), std::string(18, 'c')), fits);
  // One more byte would make 64, so the name is shortened to 63 with its first 55 bytes unchanged.
  std::string longName = IndexName(std::string(40, 't'), std::string(19, 'c'));
  ASSERT_EQ(longName.size(), 63u);
  EXPECT_EQ(longName.substr(0, 55), fits.substr(0, 55));
  // A plain cut at 63 bytes would give both names the same text, and two indexes would collide.
  // The tail must therefore depend on the whole name.
  EXPECT_NE(longName, IndexName(std::string(40, 't'), std::string(20, 'c')));
}

TEST(Descriptor, DdlQuotesNamesAndCarriesKeysDefaultsIndexesComments) {
  // Columns come in the order of the descriptor's Field calls, and Tags, declared with NotStored,
  // has none. Names such as limit, user and for are reserved words in PostgreSQL and would not
  // parse without quotes.
  const TableInfo& t = Gadget::Descriptor();
  EXPECT_EQ(t.Name(), "dbt_gadgets");
  EXPECT_EQ(t.CreateTableSql(),
            "CREATE TABLE \"dbt_gadgets\" (\"id\" varchar(255),\"name\" varchar(64) NOT NULL,\"limit\" integer,"
            "\"user\" text,\"index\" bigint,\"for\" boolean,\"ratio\" decimal,\"port\" integer,\"color\" integer,"
            "\"maybe_count\" bigint,\"seen_at\" timestamp,\"shutdown_timeout\" integer DEFAULT '60',"
            "\"create_by\" varchar(36) DEFAULT 'kzm',\"secret\" text,\"note\" text,\"create_time\" bigint,"
            "PRIMARY KEY (\"id\"))");
  // User and Port carry the same IndexName, so they become one index over two columns in field
  // order, not two indexes. ID sets only Index and gets a derived name.
  EXPECT_EQ(t.CreateIndexSql(),
            (std::vector<std::string>{
                "CREATE INDEX IF NOT EXISTS \"idx_dbt_gadgets_id\" ON \"dbt_gadgets\" (\"id\")",
                "CREATE UNIQUE INDEX IF NOT EXISTS \"uidx_dbt_gadget_name\" ON \"dbt_gadgets\" (\"name\")",
                "CREATE INDEX IF NOT EXISTS \"dbt_gadget_user_port_key\" ON \"dbt_gadgets\" (\"user\",\"port\")",
            }));
  EXPECT_EQ(t.CommentSql(), (std::vector<std::string>{
                                "COMMENT ON COLUMN \"dbt_gadgets\".\"name\" IS 'gadget''s name'",
                                "COMMENT ON COLUMN \"dbt_gadgets\".\"create_by\" IS 'it''s who'",
                            }));
  EXPECT_EQ(Counter::Descriptor().CreateTableSql(),
            "CREATE TABLE \"dbt_counters\" (\"id\" serial,\"label\" text,PRIMARY KEY (\"id\"))");
  // The generated key is left out so that the server numbers the row, and RETURNING reads that
  // number back.
  EXPECT_EQ(Counter::Descriptor().InsertSql(false),
            "INSERT INTO \"dbt_counters\" (\"label\") VALUES ($1) RETURNING \"id\"");
  // Both columns of Pair are in the primary key, which leaves nothing to set: an existing row is
  // ignored here and the update text is empty.
  EXPECT_EQ(
      Pair::Descriptor().UpsertSql(),
      "INSERT INTO \"dbt_pairs\" (\"left\",\"right\") VALUES ($1,$2) ON CONFLICT (\"left\",\"right\") DO NOTHING");
  EXPECT_TRUE(Pair::Descriptor().UpdateSql().empty());
}

TEST(Descriptor, ConditionLiteralsQuoteColumnsAndNumberPlaceholders) {
  const TableInfo& t = Gadget::Descriptor();
  // Rewrite advances this counter once for each placeholder it numbers, so fragments of one
  // statement can share it. Four question marks take it from 1 to 5; the one inside the quoted
  // text does not count.
  int n = 1;
  EXPECT_EQ(t.Rewrite("limit > ? and user = ? AND name <> 'a?b limit' and \"index\" = ? and lower(name) = ?", n),
            "\"limit\" > $1 and \"user\" = $2 AND \"name\" <> 'a?b limit' and \"index\" = $3 and lower(\"name\") = $4");
  EXPECT_EQ(n, 5);
  // Gadget has no column named desc, so the word stays a keyword wherever it stands.
  EXPECT_EQ(t.Rewrite("create_time desc, for", n), "\"create_time\" desc, \"for\"");
  EXPECT_EQ(t.Rewrite("t.user = 1e3", n), "t.user = 1e3");  // qualified names and numbers stay
}

// JSON keys equal but for case, a hidden field, a column name too long to
// sit inside a short text.
struct Lookup {
  std::string Upper, Lower, Hidden, TheLongestColumnNameOfAll;
  static const Table<Lookup>& Descriptor() {
    using T = Lookup;
    // Built once on the first call and kept until the program ends, so pointers to its fields stay
    // valid for the comparisons in the test.
    static const auto table = TableBuilder<T>("Lookup")
                                  .DB_FIELD(Upper, {.Json = "Key"})
                                  .DB_FIELD(Lower, {.Json = "key"})
                                  .DB_FIELD(Hidden, {.NoJson = true})
                                  .DB_FIELD(TheLongestColumnNameOfAll)
                                  .Build();
    return table;
  }
};

TEST(Descriptor, FindsFieldsByColumnAndByJsonKeyExactlyElseIgnoringCase) {
  const TableInfo& t = Lookup::Descriptor();
  // The lookups return a pointer into this vector, or null when nothing matches. A field without a
  // Json option uses its column name as the JSON key.
  const std::vector<Column>& f = t.Fields();
  EXPECT_EQ(t.FindColumn("the_longest_column_name_of_all"), &f[3]);
  EXPECT_EQ(t.FindColumn("upper"), &f[0]);
  EXPECT_EQ(t.FindColumn("Upper"), nullptr);  // columns match exactly
  EXPECT_EQ(t.FindColumn("Key"), nullptr);
  EXPECT_EQ(t.FindJsonKey("key"), &f[1]);  // the exact key before an earlier one equal but for case
  EXPECT_EQ(t.FindJsonKey("Key"), &f[0]);
  EXPECT_EQ(t.FindJsonKey("KEY"), &f[0]);  // else the first ignoring case
  EXPECT_EQ(t.FindJsonKey("THE_LONGEST_COLUMN_NAME_OF_ALL"), &f[3]);
  EXPECT_EQ(t.FindJsonKey("hidden"), nullptr);
  EXPECT_EQ(t.FindJsonKey("ke"), nullptr);

  // A column given twice: the first repetition in field order is named.
  struct Twice {
    std::string A, B, C, D;
  };
  // Build throws a Fault on a repeated column. Reading from A to D, C repeats y before D repeats
  // x, so y is named although x was declared first.
  try {
    TableBuilder<Twice>("Twice")
        .Field("A", &Twice::A, {.Column = "x"})
        .Field("B", &Twice::B, {.Column = "y"})
        .Field("C", &Twice::C, {.Column = "y"})
        .Field("D", &Twice::D, {.Column = "x"})
        .Build();
    ADD_FAILURE() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_STREQ(fault.what(), "descriptor of Twice: column y twice");
  }
}

TEST(Descriptor, BindsValuesAsColumnsStoreThem) {
  Param p;
  BindArg(std::vector<std::string>{"a", "b\"c", "d\\e"}, p);
  EXPECT_EQ(p.text, R"({"a","b\"c","d\\e"})");
  BindArg(Shade::Blue, p);
  EXPECT_EQ(p.text, "2");
  EXPECT_FALSE(p.quoted);
  BindArg(std::optional<int64_t>(), p);
  EXPECT_TRUE(p.null);
  BindArg("x'y", p);
  // Placeholders inside quotes stay. $10 must be read as a whole: only three parameters are given,
  // so it stays too, whereas reading it as $1 and a 0 would print 'x''y'0.
  EXPECT_EQ(ExplainSql("SELECT $1, $2, $3, '$1' FROM \"$2\" WHERE a = $10", {p, Param(),
                                                                             [] {
                                                                               Param q;
                                                                               q.SetBare("true");
                                                                               return q;
                                                                             }()}),
            "SELECT 'x''y', NULL, true, '$1' FROM \"$2\" WHERE a = $10");
}

// A masked value (a protected column, a password verifier) shows as the
// mask in the trace, whatever its form; the others as they are bound.
TEST(Descriptor, MaskedParametersShowTheMaskInTheTrace) {
  std::vector<Param> params(4);
  params[0].SetText("$2y$12$verifier");
  params[0].masked = true;
  params[1].SetBare("42");
  params[1].masked = true;
  params[2].SetText("shown");
  // NULL shows even through the mask, so the trace still tells a missing value from a hidden one.
  params[3].SetNull();
  params[3].masked = true;
  EXPECT_EQ(ExplainSql("INSERT INTO t VALUES ($1,$2,$3,$4)", params),
            "INSERT INTO t VALUES ('******','******','shown',NULL)");
  // A value set anew is shown again unless it is masked again.
  params[0].SetText("plain");
  EXPECT_EQ(ExplainSql("SELECT $1", params), "SELECT 'plain'");
}

TEST(Descriptor, KeywordsNamingColumnsAreKeywordsWhereOnlyAKeywordFits) {
  const TableInfo& t = Measure::Descriptor();
  struct Case {
    const char* literal;
    const char* sql;
  };
  // Position decides. In "desc desc" the first word stands where an expression must and is the
  // column, while the second follows one and is the sort direction. Likewise the first "at" is the
  // column and the second belongs to "at time zone".
  const Case cases[] = {
      {"create_time desc", R"("create_time" desc)"},
      {"create_time DESC, desc asc", R"("create_time" DESC, "desc" asc)"},
      {"desc desc nulls last, zone", R"("desc" desc nulls last, "zone")"},
      {"desc = ? and zone is not null", R"("desc" = $1 and "zone" is not null)"},
      {"interval > ? or (zone in (?) and desc like ?)", R"("interval" > $1 or ("zone" in ($2) and "desc" like $3))"},
      {"at > now() - interval '1 day'", R"("at" > now() - interval '1 day')"},
      {"at at time zone 'UTC' < ?", R"("at" at time zone 'UTC' < $1)"},
      {"lower(desc) = ?", R"(lower("desc") = $1)"},
  };
  for (const Case& c : cases) {
    int n = 1;
    EXPECT_EQ(t.Rewrite(c.literal, n), c.sql) << c.literal;
  }
}

// ---- column codecs ----

TEST(Codec, FloatsKeepTheirOwnPrecision) {
  struct F32 {
    float v;
    const char* text;
  };
  // The text is the shortest that reads back as the same float. Widened to double first, 1.1f
  // would print as 1.10000002384185791.
  const F32 f32s[] = {{0.6666f, "0.6666"},
                      {1.1f, "1.1"},
                      {3.0f, "3"},
                      {-2.5e-7f, "-2.5e-07"},
                      {16777216.0f, "16777216"},
                      {3.4028235e38f, "3.4028235e+38"}};
  for (const F32& c : f32s) {
    SCOPED_TRACE(c.text);
    Param p;
    BindArg(c.v, p);
    EXPECT_EQ(p.text, c.text);
    float back = 0;
    ASSERT_FALSE(ColumnCodec<float>::Read(back, Cell::Text(c.text)));
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(ToJson(c.v), c.text);
    float decoded = 0;
    ASSERT_FALSE(FromJson(decoded, c.text));
    EXPECT_EQ(decoded, c.v);
  }
  struct F64 {
    double v;
    const char* text;
  };
  // 1.0000000000000002 is the next double above 1 and needs all 17 digits; with fewer it would
  // read back as 1.
  const F64 f64s[] = {
      {0.6666, "0.6666"}, {0.1, "0.1"}, {1.0000000000000002, "1.0000000000000002"}, {-1e300, "-1e+300"}};
  for (const F64& c : f64s) {
    SCOPED_TRACE(c.text);
    Param p;
    BindArg(c.v, p);
    EXPECT_EQ(p.text, c.text);
    double back = 0;
    ASSERT_FALSE(ColumnCodec<double>::Read(back, Cell::Text(c.text)));
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(ToJson(c.v), c.text);
  }
}

TEST(Codec, TimesFromYearOneToYear9999AndErrorsOutside) {
  struct Case {
    const char* cell;   // as the server sends it
    const char* param;  // as it is bound
    const char* json;
  };
  // Times are normalised to UTC, so 08:00 at +08 becomes 00:00. The bound form has six fraction
  // digits, while JSON drops trailing zeros: .500000 becomes .5. The rows for 1677 and 2262 lie
  // outside what a 64-bit count of nanoseconds since 1970 can hold.
  const Case cases[] = {
      {"0001-01-01 00:00:00+00", "0001-01-01 00:00:00.000000+00", "0001-01-01T00:00:00Z"},
      {"1677-01-01 12:00:00.5+00", "1677-01-01 12:00:00.500000+00", "1677-01-01T12:00:00.5Z"},
      {"2262-12-31 12:00:00.000001+00", "2262-12-31 12:00:00.000001+00", "2262-12-31T12:00:00.000001Z"},
      {"2300-01-01 08:00:00+08", "2300-01-01 00:00:00.000000+00", "2300-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.999999+00", "9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"},
      // Local years the server writes in other forms, inside the range in UTC.
      {"10000-01-01 07:59:59.999999+08", "9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"},
      {"0001-12-31 19:03:58-04:56:02 BC", "0001-01-01 00:00:00.000000+00", "0001-01-01T00:00:00Z"},
  };
  // In the last row 19:03:58 plus the offset 04:56:02 is 24:00:00 on the last day of 1 BC, which
  // is the first instant of year 1 and so still in range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    Time t;
    ASSERT_FALSE(ColumnCodec<Time>::Read(t, Cell::Text(c.cell)));
    Param p;
    ColumnCodec<Time>::Write(t, p);
    EXPECT_EQ(p.text, c.param);
    EXPECT_EQ(ToJson(t), std::string("\"") + c.json + "\"");
    Time fromJson;
    ASSERT_FALSE(FromJson(fromJson, std::string("\"") + c.json + "\""));
    EXPECT_EQ(fromJson, t);
  }
  // The range applies after the offset, not to the written year. Year 1 at 00:00:00+01 is 23:00
  // UTC on the day before, in 1 BC, and fails.
  for (const char* cell : {"10000-01-01 00:00:00+00", "0001-12-31 23:00:00+00 BC", "0001-01-01 00:00:00+01"}) {
    Time t;
    Error err = ColumnCodec<Time>::Read(t, Cell::Text(cell));
    ASSERT_TRUE(err) << cell;
    EXPECT_NE(err.Text().find("time.Time"), std::string::npos) << err.Text();
  }
  for (const char* json :
       {R"("0000-12-31T23:00:00Z")", R"("0001-01-01T00:00:00+01:00")", R"("10000-01-01T00:00:00Z")"}) {
    Time t;
    EXPECT_TRUE(FromJson(t, json)) << json;
  }
}

TEST(Codec, ByteaHexTextDecodesOrFails) {
  // The length is given because the expected bytes end in a zero, which a plain C string would
  // lose.
  EXPECT_EQ(internal::DecodeByteaHex("\\x41ff00").value, std::string("A\xff\0", 3));
  EXPECT_EQ(internal::DecodeByteaHex("\\x").value, "");
  // These fail for a digit that is not hex, an odd number of digits, a missing prefix and a space
  // in a digit's place.
  for (const char* bad : {"\\x4g", "\\x414", "41", "\\x 4"}) EXPECT_TRUE(internal::DecodeByteaHex(bad).err) << bad;
}

// ---- the libpq loader ----

// Only failures that waiting may cure are tried again at start-up.
TEST(OpenFailure, OnlyWhatMayHealIsRetried) {
  // FATAL alone decides nothing: a server that is starting up or has too many clients may accept a
  // later try, while a wrong password, an unknown database or a bad option fails the same way
  // until someone changes it.
  const std::pair<const char*, bool> cases[] = {
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?",
       true},
      {"connection to server at \"10.0.0.1\", port 5432 failed: timeout expired", true},
      {"could not translate host name \"db\" to address: Temporary failure in name resolution", true},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  the database system is starting up", true},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  sorry, too many clients already", true},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
       "\"u\"",
       false},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"x\" does not exist", false},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  no pg_hba.conf entry for host", false},
      {"invalid sslmode value: \"maybe\"", false},
      {"invalid integer value \"abc\" for connection option \"port\"", false},
  };
  for (const auto& [text, heals] : cases) EXPECT_EQ(OpenFailureMayHeal(NewError(text)), heals) << text;
}

TEST(Libpq, LoadFailuresNameTheFileAndTheCause) {
  struct Case {
    const char* file;
    std::vector<std::string> says;
  };
  // The rows stop at different steps. The first file cannot be opened, and the system loader's own
  // text is passed on; the second opens but lacks a needed function, which is named with the file.
  const Case cases[] = {
      {"libtunvex-no-such-driver.so.0",
       {"cannot load libpq: ", "libtunvex-no-such-driver.so.0", "cannot open shared object file"}},
      {"libz.so.1", {"cannot load libpq: libz.so.1 has no PQclear"}},  // a library, but not libpq
  };
  for (const Case& c : cases) {
    Result<Libpq> r = OpenLibpq(c.file);
    ASSERT_TRUE(r.err) << c.file;
    for (const std::string& part : c.says) EXPECT_NE(r.err.Text().find(part), std::string::npos) << r.err.Text();
  }
}

TEST(Libpq, PreloadAndConcurrentLoadsShareOneLoad) {
  PreloadDriver();
  PreloadDriver();
  // The vector has its full size before the threads start, so the references they hold stay valid,
  // and each thread writes only its own element. The joins must come before the results are read.
  std::vector<Result<const Libpq*>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = LoadLibpq(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_FALSE(g.err) << g.err.Text();
    EXPECT_EQ(g.value, got[0].value);
  }
  EXPECT_EQ(&pq(), got[0].value);
  EXPECT_NE(pq().connectdbParams, nullptr);
}

// ---- SQL trace ----

class Trace : public ::testing::Test {
 protected:
  // The capture takes the place of the installed logger for one test; TearDown puts the default
  // back so that later tests do not log into it.
  void SetUp() override { logs = CaptureLogs::Install(); }
  void TearDown() override { logs->Uninstall(); }

  // Trace is given base as its start and reads the end from clock, so a clock fixed at base plus
  // elapsed makes durations exact on a machine of any speed. The clock captures this, so the
  // logger must not run after the fixture is gone.
  std::shared_ptr<FileLogger> plainLogger(std::chrono::milliseconds elapsed) {
    LogConfig c;
    c.SlowThreshold = std::chrono::milliseconds(200);
    auto logger = NewLogger(c);
    logger->LogMode(LogLevel::Info);
    logger->clock = [this, elapsed] { return base + elapsed; };
    return logger;
  }

  std::shared_ptr<CaptureLogs> logs;
  SteadyTime base{};
  std::source_location here = std::source_location::current();
};

TEST_F(Trace, LineShapes) {
  std::string id = logging::GetTraceId();
  std::string at = CallerText(here);
  // Trace takes the statement as a function yielding the SQL and the row count, so the text can be
  // left unbuilt when no line is written. A count of -1 prints as a dash.
  auto stmt = [](int64_t rows) { return [rows] { return std::pair<std::string, int64_t>("SELECT 1", rows); }; };
  plainLogger(std::chrono::milliseconds(2))->Trace(here, base, stmt(3), Error());
  plainLogger(std::chrono::milliseconds(2))->Trace(here, base, stmt(-1), NewError("boom"));
  plainLogger(std::chrono::milliseconds(250))->Trace(here, base, stmt(1), Error());
  plainLogger(std::chrono::milliseconds(2))->Trace(here, base, stmt(0), ErrRecordNotFound);

  std::vector<Captured> got = logs->Take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].level, logging::LogLevel::Info);
  EXPECT_EQ(got[0].text, id + " " + at + "\n" + id + "[2.000ms] [rows:3] SELECT 1");
  EXPECT_EQ(got[1].level, logging::LogLevel::Error);
  EXPECT_EQ(got[1].text, id + " " + at + " boom\n" + id + "[2.000ms] [rows:-] SELECT 1");
  EXPECT_EQ(got[2].level, logging::LogLevel::Warn);
  EXPECT_EQ(got[2].text, id + " " + at + " SLOW SQL >= 200ms\n" + id + "[250.000ms] [rows:1] SELECT 1");
  EXPECT_EQ(got[3].level, logging::LogLevel::Error);  // not-found is not ignored by default
  EXPECT_EQ(got[3].text, id + " " + at + " record not found\n" + id + "[2.000ms] [rows:0] SELECT 1");
  EXPECT_EQ(got[0].file, here.file_name());
  EXPECT_EQ(got[0].line, here.line());
}

TEST_F(Trace, LevelsIgnoringAndColours) {
  // Shows that under Silent the statement function is not even called.
  bool called = false;
  auto stmt = [&] {
    called = true;
    return std::pair<std::string, int64_t>("UPDATE x", 1);
  };
  auto logger = plainLogger(std::chrono::milliseconds(250));
  // LogMode changes the logger in place and returns that same object, not a copy.
  EXPECT_EQ(logger->LogMode(LogLevel::Silent), logger.get());
  logger->Trace(here, base, stmt, NewError("boom"));
  logger->Error(here, "failed to initialize database, got error %v", NewError("x"));
  EXPECT_FALSE(called);

  logger->LogMode(LogLevel::Error);  // slow lines need warn: an info line instead
  logger->Trace(here, base, stmt, Error());
  // An ignored not-found error leaves no mark: the call becomes an ordinary info line.
  logger->IgnoreRecordNotFoundError = true;
  logger->Trace(here, base, stmt, ErrRecordNotFound);
  logger->Info(here, "dropped %d", 1);
  logger->Error(here, "failed to initialize database, got error %v", NewError("x"));

  LogConfig colour;
  colour.Colorful = true;
  colour.LogLevel = LogLevel::Info;
  auto coloured = NewLogger(colour);
  coloured->clock = [this] { return base + std::chrono::milliseconds(1); };
  coloured->Trace(here, base, stmt, Error());

  std::string id = logging::GetTraceId();
  std::string at = CallerText(here);
  std::vector<Captured> got = logs->Take();
  // Silent and the dropped Info gave nothing, which leaves two traces, one error line and the
  // coloured trace.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, id + " " + at + "\n" + id + "[250.000ms] [rows:1] UPDATE x");
  EXPECT_EQ(got[1].level, logging::LogLevel::Info);
  EXPECT_EQ(got[2].level, logging::LogLevel::Error);
  EXPECT_EQ(got[2].text, id + " " + at + "\n" + id + "[error] failed to initialize database, got error x");
  // Escape 32 is green, 33 yellow, 34;1 bold blue, and 0 resets. This form also has a space
  // between the trace id and the duration, which the plain form lacks.
  EXPECT_EQ(got[3].text,
            "\033[32m" + id + " " + at + "\n\033[0m\033[33m" + id + " [1.000ms] \033[34;1m[rows:1]\033[0m UPDATE x");
  ASSERT_EQ(coloured->Loggers.size(), 1u);
  EXPECT_EQ(coloured->Loggers[0].name, "/dev/stdout");
}

// ---- JSON form and Copy ----

TEST(JsonForm, FieldOrderKeysAndOmissions) {
  Gadget g;
  g.ID = "g1";
  g.Name = "n";
  g.Ratio = 1.5;
  g.Color = Shade::Blue;
  g.Secret = "s3cret";
  g.Tags = {"a"};
  g.ShutdownTimeout = 3;
  // Keys follow descriptor order. Unset optionals are written as null, the empty note is left out
  // by OmitEmpty and secret by NoJson, while tags appears although it has no column.
  EXPECT_EQ(ToJson(g),
            R"({"id":"g1","name":"n","limit":0,"user":"","index":0,"for":false,"ratio":1.5,"port":0,"colour":2,)"
            R"("maybe_count":null,"seen_at":null,"shutdown_timeout":3,"create_by":"","tags":["a"],"create_time":0})");
  g.Note = "hi";
  g.MaybeCount = 7;
  g.SeenAt = Time(std::chrono::milliseconds(1704172257635));
  // A whole number in a double is written as 2, not 2.0.
  g.Ratio = 2;
  std::string text = ToJson(g);
  EXPECT_NE(text.find(R"("ratio":2,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("maybe_count":7,"seen_at":"2024-01-02T05:10:57.635Z",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("create_by":"","note":"hi","tags")"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(Copy, LenientConversions) {
  Gadget g;
  // These values are set first so that the nulls in the row show their effect: a plain number is
  // kept, an optional is reset and a list is emptied.
  g.Limit = 9;
  g.MaybeCount = 4;
  g.Tags = {"x"};
  Json row = Json::parse(R"({"for":"0","port":"8080","name":3,"index":2.5,"limit":null,"maybe_count":null,
                              "tags":null,"unknown":1,"ID":"upper","colour":"1"})");
  ASSERT_FALSE(Copy(g, row));
  EXPECT_FALSE(g.For);
  EXPECT_EQ(g.Port, 8080);
  EXPECT_EQ(g.Name, "3");
  // Halves go to the even neighbour: 2.5 gives 2 here and 3.5 gives 4 below.
  EXPECT_EQ(g.Index, 2);
  EXPECT_EQ(g.Limit, 9);  // null leaves a scalar
  EXPECT_FALSE(g.MaybeCount.has_value());
  EXPECT_TRUE(g.Tags.empty());
  EXPECT_EQ(g.ID, "upper");  // key matched ignoring case
  EXPECT_EQ(g.Color, Shade::Red);

  struct Case {
    const char* row;
    bool want_for;
    int64_t want_index;
  };
  // Text turns into a bool by its form, not its meaning: empty text and "0" are false, but the
  // word false is true. A number is false only at zero, so 0.5 is true.
  const Case cases[] = {
      {R"({"for":"false","index":3.5})", true, 4}, {R"({"for":0,"index":"2.5"})", false, 2},
      {R"({"for":0.0,"index":true})", false, 1},  // 0.0 is written as 0
      {R"({"for":0.5,"index":-1})", true, -1},     {R"({"for":"","index":""})", false, 0},
  };
  for (const Case& c : cases) {
    Gadget h;
    ASSERT_FALSE(Copy(h, Json::parse(c.row))) << c.row;
    EXPECT_EQ(h.For, c.want_for) << c.row;
    EXPECT_EQ(h.Index, c.want_index) << c.row;
  }
}

TEST(Copy, FailuresLeaveTheFieldAndGoOn) {
  Gadget g;
  g.Port = 1;
  g.Limit = 2;
  // Three of the four values fail: http is no number, 70000000000 is too large for the field and a
  // list cannot become text. Copy still goes on to set name.
  Error err = Copy(g, Json::parse(R"({"port":"http","limit":"70000000000","name":"kept","user":[1]})"));
  ASSERT_TRUE(err);
  // Port comes before limit in the row but after it in the descriptor, so "first" follows the
  // row's keys.
  EXPECT_NE(err.Text().find("DbtGadget.port"), std::string::npos) << err.Text();  // the first failure
  EXPECT_EQ(g.Port, 1);
  EXPECT_EQ(g.Limit, 2);
  EXPECT_EQ(g.Name, "kept");
  EXPECT_EQ(g.User, "");
}

TEST(Copy, RecordToRecordIsDeepAndSkipsHiddenFields) {
  Gadget a;
  a.ID = "a";
  a.Tags = {"t1", "t2"};
  a.Secret = "never";
  a.SeenAt = Time(std::chrono::seconds(5));
  Gadget b;
  // The target may be a pointer as well as a reference. Secret has no JSON key and is passed over,
  // so b keeps its own empty value.
  ASSERT_FALSE(Copy(&b, a));
  EXPECT_EQ(b.ID, "a");
  EXPECT_EQ(b.Tags, a.Tags);
  EXPECT_EQ(b.SeenAt, a.SeenAt);
  EXPECT_EQ(b.Secret, "");
  a.Tags.push_back("t3");
  EXPECT_EQ(b.Tags.size(), 2u);

  // A plain nlohmann::json object also serves as a row, with the same conversions from text.
  nlohmann::json plain = {{"name", "from plain"}, {"ratio", "0.25"}};
  ASSERT_FALSE(Copy(b, plain));
  EXPECT_EQ(b.Name, "from plain");
  EXPECT_EQ(b.Ratio, 0.25);
}

}  // namespace
}  // namespace tunvex::db::testing
