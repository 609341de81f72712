// The record engine against bare libpq: 10,000 rows of a 40-column record
// inserted (one prepared INSERT per row, in one transaction) and read back
// (one prepared SELECT), through the engine and through the same statements
// with hand-written conversions. Needs the private test database:
//
//   tests/pg/pgfixture start /tmp/pgb && tests/pg/with_pg /tmp/pgb build/bench/db/db_bench
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "tests/support/pg_env.h"

namespace tunvex::db::bench {
namespace {

// Each insert pass writes this many rows and each read pass must return exactly this many;
// multiplied by the iteration count it also gives the items processed.
constexpr int kRows = 10000;

// The columns add up to 1 ID + 13 texts + 13 int64 + 6 int32 + 4 doubles + 3 bools = 40. Bare
// repeats that 40 as a literal in its array sizes and libpq calls, so adding or removing a field
// means changing those too.
struct BenchRow {
  std::string ID;
  std::string T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12, T13;
  int64_t B1 = 0, B2 = 0, B3 = 0, B4 = 0, B5 = 0, B6 = 0, B7 = 0, B8 = 0, B9 = 0, B10 = 0, B11 = 0, B12 = 0, B13 = 0;
  int32_t I1 = 0, I2 = 0, I3 = 0, I4 = 0, I5 = 0, I6 = 0;
  double D1 = 0, D2 = 0, D3 = 0, D4 = 0;
  bool F1 = false, F2 = false, F3 = false;

  static const Table<BenchRow>& Descriptor();
};

// The table is built on the first call and kept for the life of the process. The order of the
// fields matters beyond this function: Bare binds parameters and reads result columns by position,
// in this same order.
const Table<BenchRow>& BenchRow::Descriptor() {
  static const auto table = TableBuilder<BenchRow>("BenchRow")
                                .Field("ID", &BenchRow::ID, {.Type = "varchar(255)", .PrimaryKey = true})
                                .Field("T1", &BenchRow::T1)
                                .Field("T2", &BenchRow::T2)
                                .Field("T3", &BenchRow::T3)
                                .Field("T4", &BenchRow::T4)
                                .Field("T5", &BenchRow::T5)
                                .Field("T6", &BenchRow::T6)
                                .Field("T7", &BenchRow::T7)
                                .Field("T8", &BenchRow::T8)
                                .Field("T9", &BenchRow::T9)
                                .Field("T10", &BenchRow::T10)
                                .Field("T11", &BenchRow::T11)
                                .Field("T12", &BenchRow::T12)
                                .Field("T13", &BenchRow::T13)
                                .Field("B1", &BenchRow::B1)
                                .Field("B2", &BenchRow::B2)
                                .Field("B3", &BenchRow::B3)
                                .Field("B4", &BenchRow::B4)
                                .Field("B5", &BenchRow::B5)
                                .Field("B6", &BenchRow::B6)
                                .Field("B7", &BenchRow::B7)
                                .Field("B8", &BenchRow::B8)
                                .Field("B9", &BenchRow::B9)
                                .Field("B10", &BenchRow::B10)
                                .Field("B11", &BenchRow::B11)
                                .Field("B12", &BenchRow::B12)
                                .Field("B13", &BenchRow::B13)
                                .Field("I1", &BenchRow::I1)
                                .Field("I2", &BenchRow::I2)
                                .Field("I3", &BenchRow::I3)
                                .Field("I4", &BenchRow::I4)
                                .Field("I5", &BenchRow::I5)
                                .Field("I6", &BenchRow::I6)
                                .Field("D1", &BenchRow::D1)
                                .Field("D2", &BenchRow::D2)
                                .Field("D3", &BenchRow::D3)
                                .Field("D4", &BenchRow::D4)
                                .Field("F1", &BenchRow::F1)
                                .Field("F2", &BenchRow::F2)
                                .Field("F3", &BenchRow::F3)
                                .Build();
  return table;
}

// The content depends only on the row index, so both sides insert identical data. IDs must stay
// distinct because ID is the primary key.
std::vector<BenchRow> makeRows() {
  std::vector<BenchRow> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    BenchRow& r = rows[i];
    r.ID = "row-" + std::to_string(i);
    for (std::string* t :
         {&r.T1, &r.T2, &r.T3, &r.T4, &r.T5, &r.T6, &r.T7, &r.T8, &r.T9, &r.T10, &r.T11, &r.T12, &r.T13}) {
      *t = "text value " + std::to_string(i);
    }
    // Multiplies the row index differently for each column, so the thirteen values differ within a
    // row: for i = 2, B1 is the base + 2, B2 the base + 4 and B13 the base + 26. In row 0 they are
    // all equal to the base.
    int64_t k = 1;
    for (int64_t* b : {&r.B1, &r.B2, &r.B3, &r.B4, &r.B5, &r.B6, &r.B7, &r.B8, &r.B9, &r.B10, &r.B11, &r.B12, &r.B13}) {
      *b = 1704172257635 + i * k++;
    }
    for (int32_t* n : {&r.I1, &r.I2, &r.I3, &r.I4, &r.I5, &r.I6}) *n = i;
    // Quarters are exact in binary, so their decimal text stays short: i = 3 gives 0.75.
    for (double* d : {&r.D1, &r.D2, &r.D3, &r.D4}) *d = i * 0.25;
    // Alternates from row to row, while F2 keeps its default of false.
    r.F1 = i % 2;
    r.F3 = true;
  }
  return rows;
}

// ---- the bare libpq side: the engine's statements, conversions by hand ----

struct Bare {
  PGconn* conn = nullptr;
  std::string insertSql;
  std::string selectSql;

  // Needs an open connection and an existing table, since the server resolves the table's name
  // while preparing. The names "ins" and "sel" belong to this session, so insert and read must use
  // the same connection.
  void prepare() {
    const TableInfo& t = BenchRow::Descriptor();
    insertSql = t.InsertSql(false);
    selectSql = "SELECT " + t.SelectList() + " FROM " + QuoteIdent(t.Name());
    PQclear(PQprepare(conn, "ins", insertSql.c_str(), 40, nullptr));
    PQclear(PQprepare(conn, "sel", selectSql.c_str(), 0, nullptr));
  }

  // The single transaction means one commit for the whole batch instead of one per row. Once a row
  // fails, PostgreSQL rejects the statements after it and the final COMMIT rolls back.
  void insert(const std::vector<BenchRow>& rows) {
    PQclear(PQexec(conn, "BEGIN"));
    // Owns the text of the converted numbers while values points at it. Both arrays share the
    // column index, so only slots 14 to 36 are filled here; strings and bools point elsewhere.
    std::string nums[40];
    const char* values[40];
    for (const BenchRow& r : rows) {
      int i = 0;
      for (const std::string* t :
           {&r.ID, &r.T1, &r.T2, &r.T3, &r.T4, &r.T5, &r.T6, &r.T7, &r.T8, &r.T9, &r.T10, &r.T11, &r.T12, &r.T13}) {
        // Points straight into the row, which outlives the call below, so texts are not copied
        // here.
        values[i++] = t->c_str();
      }
      for (int64_t b : {r.B1, r.B2, r.B3, r.B4, r.B5, r.B6, r.B7, r.B8, r.B9, r.B10, r.B11, r.B12, r.B13}) {
        nums[i] = std::to_string(b);
        values[i] = nums[i].c_str();
        ++i;
      }
      for (int32_t n : {r.I1, r.I2, r.I3, r.I4, r.I5, r.I6}) {
        nums[i] = std::to_string(n);
        values[i] = nums[i].c_str();
        ++i;
      }
      for (double d : {r.D1, r.D2, r.D3, r.D4}) {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, d);
        // to_chars writes no terminating zero, so the exact range is copied into a string, whose
        // c_str() supplies the terminator that libpq expects of a text parameter.
        nums[i].assign(buf, res.ptr);
        values[i] = nums[i].c_str();
        ++i;
      }
      for (bool f : {r.F1, r.F2, r.F3}) values[i++] = f ? "true" : "false";
      // Null lengths and formats mean that every parameter is sent as zero-terminated text.
      PGresult* res = PQexecPrepared(conn, "ins", 40, values, nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_COMMAND_OK) std::fprintf(stderr, "%s", PQerrorMessage(conn));
      PQclear(res);
    }
    PQclear(PQexec(conn, "COMMIT"));
  }

  // A failed query has no tuples and so yields an empty vector, which the caller's row count check
  // catches. The SELECT has no ORDER BY, so callers must not rely on row order.
  std::vector<BenchRow> read() {
    PGresult* res = PQexecPrepared(conn, "sel", 0, nullptr, nullptr, nullptr, 0);
    int n = PQntuples(res);
    std::vector<BenchRow> out(n);
    for (int row = 0; row < n; ++row) {
      BenchRow& r = out[row];
      // The column cursor shared by both lambdas and the bool loop. Each value read moves it on by
      // one, so the loops below must follow the select list.
      int c = 0;
      auto text = [&](std::string& s) {
        // The value lives inside res, so it must be copied before PQclear.
        s.assign(PQgetvalue(res, row, c), PQgetlength(res, row, c));
        ++c;
      };
      // Serves int64, int32 and double alike. If the text does not parse, from_chars leaves the
      // field at its default of zero.
      auto num = [&](auto& v) {
        const char* p = PQgetvalue(res, row, c);
        std::from_chars(p, p + PQgetlength(res, row, c), v);
        ++c;
      };
      for (std::string* t :
           {&r.ID, &r.T1, &r.T2, &r.T3, &r.T4, &r.T5, &r.T6, &r.T7, &r.T8, &r.T9, &r.T10, &r.T11, &r.T12, &r.T13}) {
        text(*t);
      }
      for (int64_t* b :
           {&r.B1, &r.B2, &r.B3, &r.B4, &r.B5, &r.B6, &r.B7, &r.B8, &r.B9, &r.B10, &r.B11, &r.B12, &r.B13}) {
        num(*b);
      }
      for (int32_t* v : {&r.I1, &r.I2, &r.I3, &r.I4, &r.I5, &r.I6}) num(*v);
      for (double* d : {&r.D1, &r.D2, &r.D3, &r.D4}) num(*d);
      // The server sends booleans in text form as "t" or "f", so the first character decides.
      for (bool* f : {&r.F1, &r.F2, &r.F3}) {
        *f = PQgetvalue(res, row, c)[0] == 't';
        ++c;
      }
    }
    PQclear(res);
    return out;
  }
};

struct Env {
  Orm engine;
  Bare bare;
  std::vector<BenchRow> rows = makeRows();

  // Setup runs once, on the first call, and each benchmark calls this before its timing loop, so
  // connecting and migrating are not measured.
  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();
      testsupport::PgEnv pg = testsupport::PgEnvFromEnvironment();
      // Stops before any connection is opened or table dropped.
      if (pg.host.empty()) {
        std::fprintf(stderr, "run through tests/pg/with_pg\n");
        std::exit(2);
      }
      DBConfig cfg;
      cfg.host = pg.host;
      cfg.port = pg.port;
      cfg.username = pg.user;
      cfg.password = pg.password;
      cfg.db = pg.dbname;
      cfg.max_idle_conns = 2;
      auto logger = NewLogger(LogConfig{});  // silent: the engine, not the console, is measured
      Result<Orm> opened = Open(cfg, logger);
      if (opened.err) {
        std::fprintf(stderr, "%s\n", opened.err.Text().c_str());
        std::exit(2);
      }
      // The order matters from here: drop the old table, create it anew, and only then connect the
      // bare side and prepare its statements against it.
      e->engine = opened.value;
      (void)e->engine.Exec(R"(DROP TABLE IF EXISTS "bench_rows")");
      (void)AutoMigrate<BenchRow>(e->engine);
      // Parallel arrays, both ended by a null pointer, which is how libpq finds their end.
      const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
      const char* vals[] = {pg.host.c_str(),     pg.port.c_str(),   pg.user.c_str(),
                            pg.password.c_str(), pg.dbname.c_str(), nullptr};
      e->bare.conn = PQconnectdbParams(keys, vals, 0);
      e->bare.prepare();
      return e;
    }();
    return *env;
  }

  // Needed before every insert pass, as the same IDs would otherwise collide on the primary key.
  // TRUNCATE takes an exclusive lock, so the bare connection must not have a transaction open on
  // the table.
  void truncate() { (void)engine.Exec(R"(TRUNCATE "bench_rows")"); }
};

void BM_EngineInsert(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    state.PauseTiming();
    env.truncate();
    state.ResumeTiming();
    // Begin and Commit are inside the timed part, matching the BEGIN and COMMIT in Bare::insert.
    Result<Orm> tx = env.engine.Begin(std::source_location::current());
    for (BenchRow& r : env.rows) {
      if (Error err = tx.value.Insert(r)) state.SkipWithError(err.Text().c_str());
    }
    if (Error err = tx.value.Commit()) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LibpqInsert(benchmark::State& state) {
  Env& env = Env::Get();
  for (auto _ : state) {
    state.PauseTiming();
    env.truncate();
    state.ResumeTiming();
    env.bare.insert(env.rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_EngineRead(benchmark::State& state) {
  Env& env = Env::Get();
  env.truncate();
  // Loaded through the bare side in both read benchmarks, so that they read rows stored the same
  // way.
  env.bare.insert(env.rows);
  for (auto _ : state) {
    // Created afresh in each pass, so allocating the rows counts here as it does in Bare::read.
    std::vector<BenchRow> out;
    if (Error err = env.engine.Find(out)) state.SkipWithError(err.Text().c_str());
    if (out.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LibpqRead(benchmark::State& state) {
  Env& env = Env::Get();
  env.truncate();
  env.bare.insert(env.rows);
  for (auto _ : state) {
    std::vector<BenchRow> out = env.bare.read();
    if (out.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Interleaved so that both sides see the same server state.
BENCHMARK(BM_LibpqInsert)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_EngineInsert)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
// Reads get 20 passes, or 200,000 rows per repetition, against 5 passes and 50,000 rows for
// inserts.
BENCHMARK(BM_LibpqRead)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
BENCHMARK(BM_EngineRead)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

}  // namespace
}  // namespace tunvex::db::bench

BENCHMARK_MAIN();
