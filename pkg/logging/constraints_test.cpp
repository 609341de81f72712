/*
 * Checks how level constraints and exceptions are built, printed and matched, and how a
 * configuration chooses between them. Several tables keep either the expected result or the
 * expected error text in one want column, so a row needs no separate success flag. Results are
 * written as six-character masks, which lets one comparison cover the levels from trace to
 * critical. The last test puts the pieces together with contexts made by hand.
 */
#include "pkg/logging/constraints.h"

#include <gtest/gtest.h>

#include "pkg/logging/context.h"
#include "pkg/logging/core.h"

namespace tunvex::logging {
namespace {

using L = LogLevel;

// "tdiwec" written for the levels allowed from trace to critical, "-" for
// the refused ones.
std::string allowed(const logLevelConstraints& c) {
  std::string out;
  // The level number doubles as the index into the letters: a range from Warn (3) to Critical (5)
  // gives "---wec". Off (6) is not probed.
  for (int l = 0; l <= 5; ++l) out.push_back(c.IsAllowed(static_cast<L>(l)) ? "tdiwec"[l] : '-');
  return out;
}

TEST(Constraints, MinMax) {
  struct Case {
    L min, max;
    std::string_view want;  // allowed levels or the error text
  };
  // Info to Info shows that both bounds are included. The rows with Off pin the order of the
  // checks: 6 and 5 fail as min above max, while 6 and 6 pass that check and fail on min.
  const Case cases[] = {
      {L::Warn, L::Critical, "---wec"},
      {L::Trace, L::Critical, "tdiwec"},
      {L::Info, L::Info, "--i---"},
      {L::Info, L::Debug, "min level can't be greater than max. Got min: 2, max: 1"},
      {L::Trace, L::Off, "max level can't be less than Trace or greater than Critical. Got max: 6"},
      {L::Off, L::Off, "min level can't be less than Trace or greater than Critical. Got min: 6"},
      {L::Off, L::Critical, "min level can't be greater than max. Got min: 6, max: 5"},
  };
  for (const auto& c : cases) {
    auto r = NewMinMaxConstraints(c.min, c.max);
    // The value is dereferenced only on success; otherwise the error text takes its place, so an
    // unexpected failure shows its message in the output.
    EXPECT_EQ(r.ok() ? allowed(*r.value) : r.err.Text(), c.want);
  }
  EXPECT_EQ(NewMinMaxConstraints(L::Info, L::Critical).value->String(), "Min: info. Max: critical");
}

TEST(Constraints, List) {
  struct Case {
    // Optional, so that a row can pass no list at all as well as an empty one.
    std::optional<std::vector<L>> levels;
    std::string_view want;  // allowed levels or the error text
    std::string_view text;
  };
  // The input order of {Error, Info, Info} is lost on purpose: the set sorts and collapses it to
  // "info,error". Level 7 lies just above Off, the highest number accepted by the range check.
  const Case cases[] = {
      {std::vector<L>{L::Info, L::Warn}, "--iw--", "List: info,warn"},
      {std::vector<L>{L::Error, L::Info, L::Info}, "--i-e-", "List: info,error"},
      {std::vector<L>{L::Off}, "------", "List: off"},
      {std::vector<L>{L::Off, L::Off}, "------", "List: off"},
      {std::vector<L>{}, "------", "List: "},
      {std::vector<L>{L::Off, L::Info}, "logLevel Off cant be mixed with other levels", ""},
      {std::vector<L>{L::Info, static_cast<L>(7)},
       "level can't be less than Trace or greater than Critical. Got level: 7", ""},
      {std::nullopt, "list can't be nil", ""},
  };
  for (const auto& c : cases) {
    auto r = NewListConstraints(c.levels);
    EXPECT_EQ(r.ok() ? allowed(*r.value) : r.err.Text(), c.want);
    // Failed rows have no object to print, so their text column is left empty and not read.
    if (r.ok()) {
      EXPECT_EQ(r.value->String(), c.text);
    }
  }
  EXPECT_EQ(allowed(offConstraints()), "------");
}

TEST(Constraints, Patterns) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  // The rows cover empty runs, text left over at either end, and backtracking. In "a*b*c" on
  // "axxbyy" the rest after b is "yy", which holds no c, so the match fails.
  const Case cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"main.*", "main.run", true},
      {"main.*", "main.", true},
      {"main.*", "xmain.run", false},
      {"*Handler", "pkg.Handler", true},
      {"*Handler", "pkg.HandlerX", false},
      {"*aa", "aaa", false},  // the second occurrence overlaps the first
      {"*aa", "aaxaa", true},
      {"", "", true},
      {"", "main", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*worker*", "pool.worker.run", true},
      {"a***b", "ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringMatchesPattern(splitPattern(c.pattern), c.text), c.want) << c.pattern << " ~ " << c.text;
  }
  // Checks the parts directly, because a wrong split could still give the right answer for some
  // texts.
  EXPECT_EQ(splitPattern("main.*Handler*"), (std::vector<std::string>{"main.", "*", "Handler", "*"}));
  EXPECT_EQ(splitPattern("a***"), (std::vector<std::string>{"a", "*"}));
  EXPECT_TRUE(splitPattern("").empty());
}

TEST(Constraints, ExceptionConstructor) {
  ConstraintsPtr info = NewMinMaxConstraints(L::Info, L::Critical).value;
  struct Case {
    std::string_view func, file;
    std::string_view want;  // String() of the exception or the error text
  };
  // In the raw strings the first of the two closing parentheses belongs to the message and the
  // second ends the literal. A doubled backslash in the ordinary strings is one character of the
  // path.
  const Case cases[] = {
      {"a**", "*", "Func: a* File: *Constr: Min: info. Max: critical"},
      {"main.*Handler", "/src/my dir\\x_1.cpp",
       "Func: main.*Handler File: /src/my dir\\x_1.cppConstr: Min: info. Max: critical"},
      {"pkg/run", "*", R"(func path "pkg/run" contains incorrect symbols. Only a-z A-Z 0-9 _ * . allowed))"},
      {"run(", "*", R"(func path "run(" contains incorrect symbols. Only a-z A-Z 0-9 _ * . allowed))"},
      {"*", "my-file.cpp",
       R"(file path "my-file.cpp" contains incorrect symbols. Only a-z A-Z 0-9 \ / _ * . allowed))"},
  };
  for (const auto& c : cases) {
    auto r = NewLogLevelException(c.func, c.file, info);
    EXPECT_EQ(r.ok() ? r.value->String() : r.err.Text(), c.want);
  }
  // Both patterns are valid here, so the null constraint is the only cause of the error.
  EXPECT_EQ(NewLogLevelException("*", "*", nullptr).err.Text(), "constraints can not be nil");
  EXPECT_EQ(NewLogLevelException("a**", "x", info).value->FuncPattern(),
            NewLogLevelException("a*", "x", info).value->FuncPattern());
}

// The decision of a configuration: the first matching exception alone
// decides for a valid context; an error context gets the general rule.
TEST(Constraints, ConfigIsAllowed) {
  // Sets only the function name and full path of the caller, the two values MatchesContext
  // compares with the patterns.
  auto ctxFrom = [](std::string func, std::string path) {
    auto caller = std::make_shared<callerRecord>();
    caller->funcName = std::move(func);
    caller->fullPath = std::move(path);
    return logContext(caller, "1", TimePoint(), std::any());
  };
  // The general rule starts at Info while the first exception allows only trace and debug. The
  // expected "td----" for the worker therefore shows that an exception replaces the general rule
  // and is not combined with it.
  logConfig config{
      NewMinMaxConstraints(L::Info, L::Critical).value,
      {NewLogLevelException("*worker*", "*", NewListConstraints(std::vector<L>{L::Trace, L::Debug}).value).value,
       NewLogLevelException("*", "*/quiet/*", std::make_shared<offConstraints>()).value,
       NewLogLevelException("main", "*", NewListConstraints(std::vector<L>{L::Trace}).value).value},
      nullptr};
  // Everything is an exception here, but an error context is not judged by exceptions.
  logConfig allOff{
      config.Constraints, {NewLogLevelException("*", "*", std::make_shared<offConstraints>()).value}, nullptr};
  // The first three contexts each match a different exception: the worker by function, the quiet
  // one by path, main by its exact name. The fourth matches none and falls to the general rule.
  logContext worker = ctxFrom("pool.worker.run", "/src/pool.cpp");
  logContext quiet = ctxFrom("db.query", "/src/quiet/db.cpp");
  logContext other = ctxFrom("main", "/src/main.cpp");
  logContext elsewhere = ctxFrom("db.open", "/src/db.cpp");
  errorContext broken(TimePoint(), NewError("no frame"));
  struct Case {
    // References, so the configurations and contexts must outlive the table; the base type lets
    // valid and error contexts share a column.
    const logConfig& config;
    const LogContextInterface& ctx;
    std::string_view want;
  };
  const Case cases[] = {
      {config, worker, "td----"},    {config, quiet, "------"},  {config, other, "t-----"},
      {config, elsewhere, "--iwec"}, {config, broken, "--iwec"}, {allOff, elsewhere, "------"},
      {allOff, broken, "--iwec"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Builds the same mask as allowed(), which can't be used here because a configuration also
    // needs the context to decide.
    for (int l = 0; l <= 5; ++l) got.push_back(c.config.IsAllowed(static_cast<L>(l), c.ctx) ? "tdiwec"[l] : '-');
    EXPECT_EQ(got, c.want) << c.ctx.Func();
  }
}

}  // namespace
}  // namespace tunvex::logging
