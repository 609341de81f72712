/*
 * Checks how format strings turn into log text. A format is compiled by NewFormatter, and the
 * result is then run on a message, a level and a logContext with a known caller and time, so the
 * output can be compared character by character. Malformed formats are checked through the error
 * text instead. The fixture pins the process time zone before each test, because the expected
 * local dates and times depend on it. The predefined formats go through the same Format call.
 */
#include "pkg/logging/formatter.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace tunvex::logging {
namespace {

using namespace std::chrono;

// 2024-05-06 13:05:09 in the zone MST (20:05:09 UTC), plus 123 ns.
const TimePoint kCallTime = TimePoint(duration_cast<TimePoint::duration>(seconds(1715025909) + nanoseconds(123)));

// Only the function name varies between tests. The three paths and the file name all differ, so a
// verb that reads the wrong field gives a visibly wrong result.
logContext contextWithFunc(std::string func) {
  auto caller = std::make_shared<callerRecord>();
  caller->funcName = std::move(func);
  caller->line = 42;
  caller->shortPath = "pkg/w.cpp";
  caller->codePath = "src/app/pkg/w.cpp";
  caller->fullPath = "/src/app/pkg/w.cpp";
  caller->fileName = "w.cpp";
  return logContext(caller, "171500070912017", kCallTime, std::any());
}

class Formatter : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX notation a positive offset lies west of UTC, so MST7 turns 20:05:09 UTC into
    // 13:05:09 local. It has no daylight saving rule, so the offset is the same on every date.
    setenv("TZ", "MST7", 1);
    // Makes the C library take up the changed variable; setting it alone need not affect later
    // local time conversions.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(Formatter, Verbs) {
  struct Case {
    std::string_view format;
    LogLevel level;
    std::string_view want;
  };
  // Text straight after a known verb stays literal, so %Levels gives Infos. A level outside the
  // known set and %EscM without a parameter still compile, and put a WRONG_ marker in the output.
  // Empty parentheses after %Date mean the default layout.
  const Case cases[] = {
      {"%Ns [%Level] %Msg%n", LogLevel::Info, "1715025909000000123 [Info] hello\n"},
      {"[%Date %Time] %Msg%n", LogLevel::Info, "[2024-05-06 13:05:09] hello\n"},
      {"100%% done %Msg", LogLevel::Info, "100% done hello"},
      {"100%%", LogLevel::Info, "100%"},
      {"plain text", LogLevel::Info, "plain text"},
      {"%Levels|%Msg1|%Msgé|%Msg_x", LogLevel::Info, "Infos|hello1|helloé|hello_x"},
      {"%Level|%Lev|%LEVEL|%LEV|%l", LogLevel::Warn, "Warn|Wrn|WARN|WRN|w"},
      {"%Level|%Lev|%LEVEL|%LEV|%l", LogLevel::Critical, "Critical|Crt|CRITICAL|CRT|c"},
      {"%Level|%Lev|%LEVEL|%LEV|%l", LogLevel::Off, "Off|Off|OFF|OFF|o"},
      {"%Level|%Lev|%LEVEL|%LEV|%l", static_cast<LogLevel>(7),
       "WRONG_LOGLEVEL|WRONG_LOGLEVEL|WRONG_LOGLEVEL|WRONG_LOGLEVEL|WRONG_LOGLEVEL"},
      {"%Func|%FuncShort|%Line", LogLevel::Info, "tunvex.pkg.Worker.run|run|42"},
      {"%FullPath|%File|%RelFile|%CodePath|%TraceId", LogLevel::Info,
       "/src/app/pkg/w.cpp|w.cpp|pkg/w.cpp|src/app/pkg/w.cpp|171500070912017"},
      {"%Time|%UTCTime|%Ns|%UTCNs", LogLevel::Info, "13:05:09|20:05:09|1715025909000000123|1715025909000000123"},
      {"%Date|%Date()|%DateX|%Date(15:04)|%Date(Jan _2 MST)", LogLevel::Info,
       "2024-05-06|2024-05-06|2024-05-06X|13:05|May  6 MST"},
      {"%UTCDate|%UTCDate(15:04:05.000000000)", LogLevel::Info, "2024-05-06|20:05:09.000000123"},
      {"%EscM(31)x%EscM|%EscM()", LogLevel::Info, "\033[31mxWRONG_ESCAPE|WRONG_ESCAPE"},
      {"%r%n%t", LogLevel::Info, "\r\n\t"},
      {"%Dates", LogLevel::Info, "2024-05-06s"},  // only the whole verb takes a parameter
  };
  logContext ctx = contextWithFunc("tunvex.pkg.Worker.run");
  for (const auto& c : cases) {
    Result<FormatterPtr> f = NewFormatter(c.format);
    // Stops the test here on a failed compile, since the next lines dereference the formatter.
    ASSERT_TRUE(f.ok()) << c.format << ": " << f.err.Text();
    EXPECT_EQ(f.value->Format("hello", c.level, ctx), c.want) << c.format;
    EXPECT_EQ(f.value->String(), c.format);
  }
  // The short name is what follows the last dot: tunvex.pkg.Worker.run gives run, while a name
  // without dots is kept whole and an empty one adds nothing.
  Result<FormatterPtr> shortName = NewFormatter("[%FuncShort]");
  EXPECT_EQ(shortName.value->Format("", LogLevel::Info, contextWithFunc("main")), "[main]");
  EXPECT_EQ(shortName.value->Format("", LogLevel::Info, contextWithFunc("")), "[]");
}

TEST_F(Formatter, IntegerVerbs) {
  struct Case {
    int line;
    int64_t nanos;  // since the epoch
    std::string_view want;
  };
  // The values sit around changes in digit count, such as 99, 999 and 10001, and at the type
  // limits. INT64_MIN is the awkward one: its magnitude does not fit in int64_t, so negating it
  // before printing would overflow.
  const Case cases[] = {
      {0, 0, "0|0"},
      {7, 9, "7|9"},
      {10, 99, "10|99"},
      {100, 999, "100|999"},
      {1000, 9999, "1000|9999"},
      {10000, 10001, "10000|10001"},
      {123456, 100000000, "123456|100000000"},
      {-1, -1, "-1|-1"},
      {-100, -10000, "-100|-10000"},
      {2147483647, 1715025909000000123, "2147483647|1715025909000000123"},
      {0, INT64_MAX, "0|9223372036854775807"},
      {0, INT64_MIN, "0|-9223372036854775808"},
  };
  // One formatter serves every row, so digits left over from a longer number would show up in a
  // shorter one after it.
  FormatterPtr f = NewFormatter("%Line|%Ns").value;
  for (const auto& c : cases) {
    auto caller = std::make_shared<callerRecord>();
    caller->line = c.line;
    logContext ctx(caller, "1", TimePoint(nanoseconds(c.nanos)), std::any());
    EXPECT_EQ(f->Format("", LogLevel::Info, ctx), c.want) << c.line << " " << c.nanos;
  }
}

TEST_F(Formatter, Errors) {
  struct Case {
    std::string_view format, want;
  };
  // Positions count from zero and point just past the percent sign: in "ab %Msg %Xyz" the second
  // sign is at 8, so the error says 9. For an unclosed parameter the position is that of the
  // parenthesis, 5 in "%Date(2006".
  const Case cases[] = {
      {"abc%", "format error: % cannot be last symbol"},
      {"%(x", "format error: lack of formatter after % at 1"},
      {"a %1", "format error: lack of formatter after % at 3"},
      {"%Foo", "format error: unrecognized formatter at 1: Foo"},
      {"ab %Msg %Xyz", "format error: unrecognized formatter at 9: Xyz"},
      {"%Date(2006", "Unmatched parenthesis or invalid parameter at 5: (2006"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewFormatter(c.format).err.Text(), c.want) << c.format;
}

TEST_F(Formatter, PredefinedFormats) {
  const auto& formats = predefinedFormats();
  // Adding or removing a predefined format means changing this count.
  EXPECT_EQ(formats.size(), 11u);
  logContext ctx = contextWithFunc("a.b");
  // The time is a bare JSON number in nanoseconds, and the level uses the three-letter form.
  EXPECT_EQ(formats.at("std:json")->Format("m", LogLevel::Error, ctx),
            R"({"time":1715025909000000123,"lev":"Err","msg":"m"})");
  EXPECT_EQ(formats.at("std:debug-short")->Format("m", LogLevel::Debug, ctx), "[DEBUG] 2024-05-06 13:05:09 m\n");
  EXPECT_EQ(formats.at("std:xml-debug-short")->Format("m", LogLevel::Info, ctx),
            "<t>1715025909000000123</t><l>i</l><m>m</m><p>pkg/w.cpp</p><f>a.b</f>");
  EXPECT_EQ(DefaultFormatter()->String(), "%Ns [%Level] %Msg%n");
}

}  // namespace
}  // namespace tunvex::logging
