// The transaction runner against the private PostgreSQL.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/common/err_code/err_code.h"
#include "pkg/db/db.h"
#include "pkg/db/db_test_support.h"
#include "pkg/utils/retry/retry.h"

namespace tunvex::db::testing {
namespace {

struct TxRow {
  std::string ID;
  int32_t Attempt = 0;
  static const Table<TxRow>& Descriptor() {
    static const auto table = TableBuilder<TxRow>("DbtTxRow")
                                  .Field("ID", &TxRow::ID, {.PrimaryKey = true})
                                  .Field("Attempt", &TxRow::Attempt)
                                  .Build();
    return table;
  }
};

class Tx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<DBConfig> cfg = TestDBConfig();
    ASSERT_TRUE(cfg) << "run through tests/pg/with_pg";
    cfg->max_idle_conns = 1;
    cfg->max_open_conns = 2;
    Result<Orm> opened = Open(*cfg, nullptr);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    DB.DB = opened.value;
    ASSERT_FALSE(DB.DB.Exec(R"(DROP TABLE IF EXISTS "dbt_tx_rows")").err);
    ASSERT_FALSE(AutoMigrate<TxRow>(DB.DB));
    logs = CaptureLogs::Install();
  }
  void TearDown() override { logs->Uninstall(); }

  std::vector<TxRow> rows() {
    std::vector<TxRow> out;
    EXPECT_FALSE(DB.DB.Order("attempt").Find(out));
    return out;
  }
  int logged(std::string_view text) {
    int n = 0;
    for (const Captured& c : logs->Records()) n += c.text.find(text) != std::string::npos;
    return n;
  }
  // A body that inserts the row of its attempt, then fails as `fail` says.
  TxBody inserting(int& calls, std::function<Error(int)> fail) {
    return [&calls, fail](const Orm& tx) -> Error {
      ++calls;
      TxRow r{"row-" + std::to_string(calls), calls};
      if (Error err = tx.Insert(r)) return err;
      return fail(calls);
    };
  }

  std::shared_ptr<CaptureLogs> logs;
};

TEST_F(Tx, FailsThreeTimesThenCommitsOnce) {
  int calls = 0;
  Error err = StartTx(inserting(calls, [](int n) { return n < 4 ? NewError("try again") : Error(); }));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 4);
  std::vector<TxRow> got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Attempt, 4);
  EXPECT_EQ(logged("txn error try again "), 3);
  EXPECT_EQ(logged("retry 4 times, execute failed cause:[try again]"), 1);
}

TEST_F(Tx, FourFailuresLeaveNoRowAndReturnTheLastError) {
  int calls = 0;
  std::vector<Error> errs{NewError("e1"), NewError("e2"), NewError("e3"), NewError("e4"), NewError("e5")};
  Error err = StartTx(inserting(calls, [&](int n) { return errs[n - 1]; }));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(err, errs[3]);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(logged("retry 5 times, execute failed cause:[e4]"), 1);
}

TEST_F(Tx, FaultsRollBackAndCountAsFailedAttempts) {
  int calls = 0;
  Error err = StartTx(inserting(calls, [](int n) -> Error {
    if (n == 1) throw Fault(NewError("broken invariant"));
    if (n == 2) throw std::out_of_range("vector index");
    return Error();
  }));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 3);
  std::vector<TxRow> got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Attempt, 3);
  EXPECT_EQ(logged("received from panic broken invariant"), 1);
  EXPECT_EQ(logged("received from panic vector index"), 1);
  EXPECT_EQ(logged("runtime error stack trace: "), 1);

  // A fault carrying an error gives that error when every attempt faults.
  Error carried = NewError("carried");
  calls = 0;
  EXPECT_EQ(StartTx([&](const Orm&) -> Error {
              ++calls;
              throw Fault(carried);
            }),
            carried);
  EXPECT_EQ(calls, 4);
}

TEST_F(Tx, AnInterruptStopsAtOnce) {
  int calls = 0;
  Error err = StartTx(inserting(calls, [](int) { return retry::InterruptRetryErr(); }));
  EXPECT_EQ(err, retry::InterruptRetryErr());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rows().empty());
}

TEST_F(Tx, CommitFailures) {
  ASSERT_FALSE(
      DB.DB.Exec(R"(CREATE TEMP TABLE IF NOT EXISTS "dbt_deferred" ("v" int UNIQUE DEFERRABLE INITIALLY DEFERRED))")
          .err);
  // The temporary table lives on one connection: keep to it.
  int calls = 0;
  Error err = StartTx([&](const Orm& tx) -> Error {
    ++calls;
    (void)tx.Exec(R"(CREATE TEMP TABLE IF NOT EXISTS "dbt_deferred" ("v" int UNIQUE DEFERRABLE INITIALLY DEFERRED))");
    return tx.Exec(R"(INSERT INTO "dbt_deferred" VALUES (1), (1))").err;  // fails only at COMMIT
  });
  EXPECT_EQ(err, err_code::TxCommitFailed());
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(logged("commit err "), 4);

  // A body that swallows a failed statement: the commit turns into a
  // rollback, which is reported, not taken for success.
  calls = 0;
  err = StartTx([&](const Orm& tx) -> Error {
    ++calls;
    TxRow r{"swallowed", 1};
    (void)tx.Exec(R"(SELECT * FROM "no_such_table")");
    (void)tx.Insert(r);
    return Error();
  });
  EXPECT_EQ(err, err_code::TxCommitFailed());
  EXPECT_TRUE(rows().empty());
}

TEST_F(Tx, TheServerEndingTheSessionGivesAnErrorNotAHang) {
  int calls = 0;
  Error err = StartTx([&](const Orm& tx) -> Error {
    ++calls;
    TxRow r{"doomed-" + std::to_string(calls), calls};
    if (Error e = tx.Insert(r)) return e;
    return tx.Exec("SELECT pg_terminate_backend(pg_backend_pid())").err;
  });
  EXPECT_EQ(err, err_code::TxRollbackFailed());
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(logged("txn rollback error "), 4);
  EXPECT_TRUE(rows().empty());

  // Once only: the next attempt runs on a fresh connection and commits.
  calls = 0;
  err = StartTx([&](const Orm& tx) -> Error {
    ++calls;
    TxRow r{"survivor-" + std::to_string(calls), calls};
    if (Error e = tx.Insert(r)) return e;
    if (calls == 1) return tx.Exec("SELECT pg_terminate_backend(pg_backend_pid())").err;
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rows().size(), 1u);
}

// Each attempt runs on the handle given at its start: a dedicated handle
// whose session ended inside an attempt is replaced for the next one. A
// failure to give a handle costs its attempt without running the body; an
// unrecoverable one ends the runner; word that the work is already
// committed ends it with success.
TEST_F(Tx, EachAttemptRunsOnTheHandleGivenAtItsStart) {
  Result<Orm> first = DB.DB.Dedicated();
  ASSERT_FALSE(first.err) << first.err.Text();
  Orm current = first.value;
  int handles = 0, calls = 0;
  Error err = StartTx(
      [&]() -> Result<TxAttempt> {
        ++handles;
        if (current.DedicatedLost()) {
          Result<Orm> next = DB.DB.Dedicated();
          if (next.err) return next.err;
          current = next.value;
        }
        return TxAttempt{current};
      },
      [&](const Orm& tx) -> Error {
        ++calls;
        TxRow r{"renewed-" + std::to_string(calls), calls};
        if (Error e = tx.Insert(r)) return e;
        if (calls == 1) return tx.Exec("SELECT pg_terminate_backend(pg_backend_pid())").err;
        return Error();
      });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(handles, 2);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(first.value.DedicatedLost());
  EXPECT_FALSE(current.DedicatedLost());
  std::vector<TxRow> got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Attempt, 2);

  Error plain = NewError("no handle");
  struct Case {
    Error fail;
    int handles;
  } cases[] = {{plain, 4}, {retry::InterruptRetryErr(), 1}};
  for (const Case& c : cases) {
    handles = calls = 0;
    err = StartTx(
        [&]() -> Result<TxAttempt> {
          ++handles;
          return c.fail;
        },
        inserting(calls, [](int) { return Error(); }));
    EXPECT_EQ(err, c.fail);
    EXPECT_EQ(handles, c.handles);
    EXPECT_EQ(calls, 0);
  }

  // The first attempt fails; the handle function then finds the work done.
  handles = calls = 0;
  err = StartTx(
      [&]() -> Result<TxAttempt> {
        ++handles;
        return handles == 1 ? TxAttempt{DB.DB} : TxAttempt::Committed();
      },
      inserting(calls, [](int) { return NewError("answer lost"); }));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(handles, 2);
  EXPECT_EQ(calls, 1);
}

TEST_F(Tx, AFailedBeginNeverRunsTheBody) {
  // The pool keeps one idle connection; end its session behind its back.
  Result<Rows> pid = DB.DB.Raw("SELECT pg_backend_pid()");
  ASSERT_FALSE(pid.err);
  std::string victim(pid.value.Text(0, 0));
  std::optional<DBConfig> cfg = TestDBConfig();
  Result<Orm> other = Open(*cfg, nullptr);
  ASSERT_FALSE(other.err);
  Result<int64_t> killed = other.value.Exec("SELECT pg_terminate_backend(?::int)", victim);
  ASSERT_FALSE(killed.err) << killed.err.Text();

  int calls = 0;
  Error err = StartTx([&](const Orm& tx) -> Error {
    ++calls;
    TxRow r{"after-begin", calls};
    return tx.Insert(r);
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(logged("txn begin error "), 1);
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
}  // namespace tunvex::db::testing
