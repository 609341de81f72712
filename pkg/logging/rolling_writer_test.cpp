/*
 * Runs the size-rolled and time-rolled file writers on a real temporary folder and judges them by
 * the names, contents and permissions of the files they leave. Tests of the Rolling fixture build
 * a writer, feed it short records through write, then look at the folder with names and read.
 * Time-rolled tests hand the writer a fakeClock through SetClock before the first record, so
 * periods follow the test and not the machine. The writer reports internal trouble on file
 * descriptor 2, hence the CaptureFd blocks around writes whose report matters. Tests that loop
 * over cases empty dir at the start of each round, because roll numbers depend on what the folder
 * already holds.
 */
#include "pkg/logging/rolling_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "pkg/logging/archive/gzip.h"
#include "pkg/logging/archive/tar.h"
#include "pkg/logging/archive/zip.h"
#include "pkg/logging/logging_test_support.h"

namespace tunvex {
// googletest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Error; inside the anonymous namespace below it would not be found and failures would print raw
// bytes.
void PrintTo(const Error& e, std::ostream* os) { *os << (e ? "error \"" + e.Text() + "\"" : "no error"); }
}  // namespace tunvex

namespace tunvex::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Names = std::set<std::string>;

// 2024-05-06 hh:mm:ss in the zone the tests run in (UTC).
TimePoint at(int hour, int minute, int second = 0) {
  // Plain duration arithmetic with no range check: at(10, 5) is 10:05:00, and an hour of 24 would
  // simply give midnight of the next day.
  return sys_days{year{2024} / 5 / 6} + hours{hour} + minutes{minute} + seconds{second};
}

// A clock the test moves by hand. The time lives behind a shared pointer, so a writer that was
// given fn() earlier sees each later set or advance, and the function stays valid even if the
// fakeClock goes first.
class fakeClock {
 public:
  explicit fakeClock(TimePoint t) : t_(std::make_shared<TimePoint>(t)) {}
  Clock fn() const {
    // The pointer is captured, not the time: the value is read at each call.
    return [t = t_] { return *t; };
  }
  void set(TimePoint t) { *t_ = t; }
  // Coarser durations such as days or hours convert to seconds without a cast; a finer one such as
  // milliseconds would not compile.
  void advance(seconds s) { *t_ += s; }

 private:
  std::shared_ptr<TimePoint> t_;
};

class Rolling : public ::testing::Test {
 protected:
  // Fixes the zone before a writer exists, since roll names and archive stamps are compared with
  // literal UTC times; tzset makes the C library take up the new TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable buffer and not a
    // temporary's c_str().
    std::string pattern = (fs::temp_directory_path() / "rolling_test_XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& rel) const { return (dir / rel).string(); }

  // The entries of a folder, folders marked with a trailing "/".
  Names names(const std::string& rel = "") const {
    // A set compares the folder's whole content in one go, whatever order the directory iterator
    // yields: one entry too many or too few fails the test.
    Names out;
    for (const auto& e : fs::directory_iterator(rel.empty() ? dir : dir / rel)) {
      out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    }
    return out;
  }

  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  std::string read(const std::string& rel) const {
    std::ifstream in(dir / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void put(const std::string& rel, const std::string& content) const {
    fs::create_directories((dir / rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on the file
    // before the next line runs. An existing file is replaced.
    std::ofstream(dir / rel, std::ios::binary) << content;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
  // checks.
  static void write(rollingFileWriter& w, const std::string& text) {
    auto n = w.Write(text);
    ASSERT_FALSE(n.err) << n.err.Text();
    ASSERT_EQ(n.value, text.size());
  }

  fs::path dir;
};

// Puts the archive arguments last, unlike NewRollingFileWriterSize, so that tests without archives
// can leave them out. A maxRolls of 0 sets no limit on the rolls kept.
std::shared_ptr<rollingFileWriterSize> sizeWriter(const std::string& path, int64_t maxSize, int64_t maxRolls,
                                                  rollingNameMode mode = rollingNameMode::postfix,
                                                  rollingArchiveType atype = rollingArchiveType::none,
                                                  const std::string& apath = "", bool exploded = false) {
  return NewRollingFileWriterSize(path, atype, apath, maxSize, maxRolls, mode, exploded).value;
}

TEST_F(Rolling, SizeRollsNumberAfterTheLargestRollAndIgnoreOtherNames) {
  // Compared as text, "2" sorts after "10" and the next roll would be 3; compared as numbers, 10
  // is the largest and the next is 11.
  for (std::string roll : {"app.log.1", "app.log.2", "app.log.10"}) put(roll, roll);
  // Near misses of a roll name: no number, something after the number, another base name, an empty
  // number, and a folder where a roll file would be.
  const Names foreign = {"app.log.x", "app.log.1.gz", "other.log.5", "app.log.", "app.log.12/"};
  for (const auto& f : foreign) {
    if (f.ends_with("/")) {
      fs::create_directory(dir / f);
    } else {
      put(f, "foreign");
    }
  }
  auto w = sizeWriter(path("app.log"), 100, 0);
  // 60 bytes are below the limit of 100, so the second record still goes to the same file; the
  // size is looked at before a record is written, not after.
  const std::string rec(60, 'r');
  write(*w, rec);  // creates app.log
  write(*w, rec);  // 120 bytes: past the limit only after this record
  EXPECT_EQ(read("app.log"), rec + rec);
  write(*w, "third");  // rolls first
  EXPECT_EQ(read("app.log.11"), rec + rec) << "numeric order, not text order";
  EXPECT_EQ(read("app.log"), "third");

  // the next number is a folder's name: the roll goes beside it, and counts
  write(*w, std::string(100, 's'));
  // The current file holds 5 + 100 = 105 bytes, so this write rolls. Number 12 is next but the
  // folder has that name, which gives 12.1.
  write(*w, "fifth");
  EXPECT_EQ(read("app.log.12.1"), "third" + std::string(100, 's'));
  EXPECT_TRUE(fs::is_directory(dir / "app.log.12"));
  write(*w, std::string(100, 's'));
  write(*w, "sixth");
  // The 12.1 above counts as number 12, so the following roll is 13 and not a second try at 12.
  EXPECT_EQ(read("app.log.13"), "fifth" + std::string(100, 's'));
  for (const auto& f : foreign) {
    if (!f.ends_with("/")) {
      EXPECT_EQ(read(f), "foreign") << f;
    }
  }
}

// With a limit of 1 byte and records of 2 bytes, each write after the first rolls. Five records
// give rolls 1 to 4, and a maxRolls of 2 leaves 3 and 4 beside the current file.
TEST_F(Rolling, SizeRollsKeepTheNewestRollsInBothNameModes) {
  struct Case {
    rollingNameMode mode;
    Names want;
  };
  const Case cases[] = {
      {rollingNameMode::postfix, {"app.log", "app.log.3", "app.log.4", "notes.txt", "x.app.log", "app.log.old"}},
      {rollingNameMode::prefix, {"app.log", "3.app.log", "4.app.log", "notes.txt", "x.app.log", "app.log.old"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    // "x.app.log" has the shape of a prefix roll and "app.log.old" that of a postfix roll, both
    // without a number; counting or removing either would be wrong in its mode.
    for (std::string f : {"notes.txt", "x.app.log", "app.log.old"}) put(f, "keep");
    auto w = sizeWriter(path("app.log"), 1, 2, c.mode);
    for (std::string rec : {"r1", "r2", "r3", "r4", "r5"}) write(*w, rec);  // four rolls
    EXPECT_EQ(names(), c.want);
    std::string third = c.mode == rollingNameMode::postfix ? "app.log.3" : "3.app.log";
    // Numbers stay with their content: roll 3 still holds the third record after rolls 1 and 2 are
    // gone, so the rolls are not renumbered.
    EXPECT_EQ(read(third), "r3");
    EXPECT_EQ(read("app.log"), "r5");
    EXPECT_EQ(read("x.app.log"), "keep");
  }
}

// Every size reaches a limit of 0, even that of an empty file. Three records must still give just
// two rolls, which shows that no empty file is rolled before the first record.
TEST_F(Rolling, ZeroMaxSizeRollsEachRecordAndNeverSticks) {
  auto w = sizeWriter(path("app.log"), 0, 0);
  for (std::string rec : {"a", "b", "c"}) write(*w, rec);
  EXPECT_EQ(names(), (Names{"app.log", "app.log.1", "app.log.2"}));
  EXPECT_EQ(read("app.log.1") + read("app.log.2") + read("app.log"), "abc");
}

TEST_F(Rolling, ReopensAnExistingLogWithItsRolls) {
  put("logs/app.log", std::string(90, 'o'));
  for (std::string n : {"1", "2", "3"}) put("logs/app.log." + n, n);
  auto w = sizeWriter(path("logs/app.log"), 100, 0);
  // 90 bytes found plus 20 written make 110, past the limit of 100, so the following record rolls.
  // Counting only the writer's own 20 bytes would leave all in one file.
  write(*w, std::string(20, 'n'));  // appended: the size counts what was there
  write(*w, "next");
  EXPECT_EQ(read("logs/app.log.4"), std::string(90, 'o') + std::string(20, 'n'));
  EXPECT_EQ(read("logs/app.log"), "next");
  EXPECT_EQ(read("logs/app.log.3"), "3");

  // An Error tests false when there is no error, so ASSERT_FALSE here means that the close
  // succeeded.
  ASSERT_FALSE(w->Close());
  EXPECT_FALSE(w->Close()) << "nothing open: nothing to do";
  // The file is opened for appending: "next" from before the Close is still in front.
  write(*w, "+more");  // opens the file again
  EXPECT_EQ(read("logs/app.log"), "next+more");
}

TEST_F(Rolling, FailedOpenOrRollIsRetriedByTheNextWrite) {
  // the log folder's place is taken by a file
  put("blocked", "x");
  // Creating the writer does not yet need the folder; the obstacle first shows in the error of
  // Write.
  auto blocked = sizeWriter(path("blocked/app.log"), 100, 0);
  EXPECT_TRUE(blocked->Write("lost").err);
  fs::remove(dir / "blocked");
  // The same writer recovers once the obstacle is gone. The failed record was not held back for
  // later: the file contains "kept" alone.
  write(*blocked, "kept");
  EXPECT_EQ(read("blocked/app.log"), "kept");

  // a name one short of the longest: its roll names are too long, so every
  // roll fails; the records stay in the current file, each roll reported
  const std::string longName(254, 'n');
  auto w = sizeWriter(path(longName), 1, 0);
  // The limit is 1 byte, and a file that has just reached it is already due. So "b" and "c" each
  // attempt a roll, which fails because 254 characters plus ".1" make 256, over the usual limit of
  // 255 for a file name.
  write(*w, "a");
  std::string err = testing::CaptureFd(2, [&] {
    write(*w, "b");
    write(*w, "c");
  });
  EXPECT_EQ(read(longName), "abc");
  const std::string report = "vexlog internal error: cannot roll " + path(longName) + ": ";
  // Searching again from position 1 skips the first report, so a second one must be there: one for
  // each of the two failed rolls.
  EXPECT_TRUE(err.starts_with(report) && err.find(report, 1) != std::string::npos) << err;
}

// A current file removed, replaced or moved away under the writer is
// opened anew; records look before each write, stamped records once per
// second of their stamps, and a write that fails looks at once.
TEST_F(Rolling, RemovedOrReplacedCurrentFileIsOpenedAnew) {
  struct Case {
    const char* name;
    // Run between the records "a" and "b", while the writer still holds its descriptor on the old
    // file.
    std::function<void(const fs::path& dir)> disturb;
    Names names;
    std::string current;  // app.log after "b"
  };
  const Case cases[] = {
      {"removed", [](const fs::path& d) { fs::remove(d / "app.log"); }, {"app.log"}, "b"},
      {"replaced",
       [](const fs::path& d) {
         // Renaming over app.log puts a different file under the same name. A writer that only
         // asked whether the name exists would miss that; "b" must follow the "x" of the new file.
         std::ofstream(d / "new") << "x";
         fs::rename(d / "new", d / "app.log");
       },
       {"app.log"},
       "xb"},
      {"moved away", [](const fs::path& d) { fs::rename(d / "app.log", d / "moved"); }, {"app.log", "moved"}, "b"},
  };
  const TimePoint t0 = at(10, 0);
  for (const Case& c : cases) {
    for (bool stamped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stamped ? " stamped" : ""));
      fs::remove_all(dir);
      fs::create_directory(dir);
      auto w = sizeWriter(path("app.log"), 1000, 0);
      ASSERT_FALSE(w->writeAt("a", t0).err);
      c.disturb(dir);
      if (stamped) {
        // 999 milliseconds later is still the second of "a", so this record goes to the file the
        // writer has open, wherever that file is now. The "-" therefore must not show in app.log.
        ASSERT_FALSE(w->writeAt("-", t0 + milliseconds{999}).err);  // not looked yet: goes to the old file
        // The stamp enters the next second, so the writer looks at the path again and opens
        // app.log anew before writing "b".
        ASSERT_FALSE(w->writeAt("b", t0 + seconds{1}).err);
      } else {
        write(*w, "b");
      }
      EXPECT_EQ(names(), c.names);
      EXPECT_EQ(read("app.log"), c.current);
    }
  }
}

TEST_F(Rolling, DateRollsWithTheInjectedClock) {
  fakeClock clock(at(10, 5));
  // The pattern is written as a sample date: "2006-01-02.15" stands for year, month, day and hour,
  // so a period is one hour and its roll ends in "2024-05-06.10".
  auto w = NewRollingFileWriterTime(path("app.log"), rollingArchiveType::none, "", 0, "2006-01-02.15",
                                    rollingNameMode::postfix, false, false)
               .value;
  w->SetClock(clock.fn());
  write(*w, "a");
  clock.set(at(10, 50));
  write(*w, "b");
  // 10:05 and 10:50 lie in the same hour, so both records share the current file.
  EXPECT_EQ(names(), (Names{"app.log"}));
  clock.set(at(11, 10));
  write(*w, "c");  // rolls the 10 o'clock period first
  // The roll carries the hour of its records, 10, and not the hour at which it was rolled, 11.
  EXPECT_EQ(read("app.log.2024-05-06.10"), "ab");
  EXPECT_EQ(read("app.log"), "c");

  // the clock steps back an hour and forward again: no roll is replaced
  std::string err = testing::CaptureFd(2, [&] {
    // Stepping back is a change of period like any other: the file of 11 o'clock is rolled and "x"
    // begins a new one for 10 o'clock.
    clock.set(at(10, 30));
    write(*w, "x");
    EXPECT_EQ(read("app.log.2024-05-06.11"), "c");
    clock.set(at(11, 20));
    write(*w, "y");
  });
  EXPECT_EQ(read("app.log.2024-05-06.10"), "ab");
  // The name for 10 o'clock was taken by "ab", so "x" gets a numbered suffix and the older roll
  // keeps its content.
  EXPECT_EQ(read("app.log.2024-05-06.10.1"), "x");
  EXPECT_EQ(read("app.log"), "y");
  EXPECT_EQ(err, "") << "a pattern that tells every period apart is not reported";
}

// A pattern that writes the hour alone names the rolls of every day alike:
// a taken name gets the next number, the numbered rolls are counted,
// removed and archived like the others (the newest kept), and the pattern
// is reported once.
TEST_F(Rolling, DatePatternThatRepeatsItsNames) {
  // Three hours on three days make nine records and eight rolls; the ninth record, d8h12, is in
  // the current file. A limit of 2 keeps the two rolls before it, which both carry suffix 2 as the
  // third of their hour.
  const Names kept = {"app.log", "app.log.10.2", "app.log.11.2"};
  struct Case {
    rollingArchiveType atype;
    std::vector<std::string> archived;  // the entries of old/log.zip
  };
  // The six rolls beyond the limit, oldest first: the three hours of day 6 without a suffix, then
  // those of day 7 with suffix 1. Sorting by name would mix the days.
  const Case cases[] = {
      {rollingArchiveType::none, {}},
      {rollingArchiveType::zip,
       {"app.log.10", "app.log.11", "app.log.12", "app.log.10.1", "app.log.11.1", "app.log.12.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.atype));
    fs::remove_all(dir);
    fs::create_directory(dir);
    fakeClock clock(at(10, 0));
    auto w = NewRollingFileWriterTime(path("app.log"), c.atype, path("old/log.zip"), 2, "15", rollingNameMode::postfix,
                                      false, false)
                 .value;
    w->SetClock(clock.fn());
    std::string err = testing::CaptureFd(2, [&] {
      for (int day : {6, 7, 8}) {
        for (int hour : {10, 11, 12}) {
          // Each step changes the hour, also the one from 12 to 10 on the next day, so each write
          // after the first rolls.
          clock.set(sys_days{year{2024} / 5 / day} + hours{hour});
          write(*w, "d" + std::to_string(day) + "h" + std::to_string(hour));
        }
      }
    });
    Names logs = kept;
    if (!c.archived.empty()) logs.insert("old/");
    EXPECT_EQ(names(), logs);
    EXPECT_EQ(read("app.log.10.2"), "d8h10");
    EXPECT_EQ(read("app.log.11.2"), "d8h11");
    EXPECT_EQ(read("app.log"), "d8h12");
    if (!c.archived.empty()) {
      auto f = archive::File::Open(path("old/log.zip"), O_RDONLY);
      ASSERT_FALSE(f.err);
      auto r = compressionTypes().at(c.atype).unarchiver(*f.value);
      ASSERT_FALSE(r.err) << r.err.Text();
      std::vector<std::string> entries;
      // NextFile also returns an error after the last entry, which is what ends the loop.
      for (auto name = r.value->NextFile(); !name.err; name = r.value->NextFile()) entries.push_back(name.value);
      EXPECT_EQ(entries, c.archived);
    }
    // Comparing the whole output, and not searching in it, proves that eight rolls with repeating
    // names gave a single report.
    EXPECT_EQ(err, "vexlog internal error: rolling file writer " + path("app.log") +
                       ": date pattern \"15\" repeats its roll names (it does not write the day); a roll whose "
                       "name is taken gets a numbered suffix\n");
  }

  // Rolls are never refused for want of a free number.
  fs::remove_all(dir);
  fs::create_directory(dir);
  put("app.log.10", "old");
  // Takes the plain name and the suffixes 1 to 1000, so the first free one is 1001.
  for (int n = 1; n <= 1000; ++n) put("app.log.10." + std::to_string(n), "old");
  fakeClock clock(at(10, 0));
  auto w = NewRollingFileWriterTime(path("app.log"), rollingArchiveType::none, "", 0, "15", rollingNameMode::postfix,
                                    false, false)
               .value;
  w->SetClock(clock.fn());
  // The captured text is dropped: the pattern "15" is reported here too, and that report was
  // checked above.
  testing::CaptureFd(2, [&] {
    write(*w, "a");
    clock.set(at(11, 0));
    write(*w, "b");
  });
  EXPECT_EQ(read("app.log.10.1001"), "a");
  EXPECT_EQ(read("app.log"), "b");
}

// The last argument of the constructor turns the full name on: the current file already bears its
// period in its name, so a roll starts a new file and renames nothing.
TEST_F(Rolling, DateRollsWithFullNameKeepTheirName) {
  fakeClock clock(at(10, 5));
  auto w = NewRollingFileWriterTime(path("app.log"), rollingArchiveType::none, "", 2, "2006-01-02.15",
                                    rollingNameMode::prefix, false, true)
               .value;
  w->SetClock(clock.fn());
  write(*w, "a");
  EXPECT_EQ(names(), (Names{"2024-05-06.10.app.log"}));
  // Together with 10 o'clock this makes four files. The current one, 13, does not count toward the
  // limit of 2, so 11 and 12 stay and 10 is removed.
  for (int h : {11, 12, 13}) {
    clock.set(at(h, 0));
    write(*w, std::to_string(h));
  }
  // two rolls kept beside the current file
  EXPECT_EQ(names(), (Names{"2024-05-06.11.app.log", "2024-05-06.12.app.log", "2024-05-06.13.app.log"}));
  EXPECT_EQ(read("2024-05-06.12.app.log"), "12");
}

// The pattern writes days without a leading zero. As text "9.5.2024" is the largest name and would
// be the one kept; by time the newest roll is that of the 10th, while the 11th is still the
// current file.
TEST_F(Rolling, DateRetentionOrdersRollsByTimeNotText) {
  fakeClock clock(sys_days{year{2024} / 5 / 8} + hours{1});
  auto w = NewRollingFileWriterTime(path("app.log"), rollingArchiveType::none, "", 1, "2.1.2006",
                                    rollingNameMode::postfix, false, false)
               .value;
  w->SetClock(clock.fn());
  for (int day : {8, 9, 10, 11}) {
    clock.set(sys_days{year{2024} / 5 / day} + hours{1});
    write(*w, std::to_string(day));
  }
  EXPECT_EQ(names(), (Names{"app.log", "app.log.10.5.2024"}));
}

TEST_F(Rolling, DatePatternsThatCannotTellPeriodsApartAreNamed) {
  // Pairs a pattern with the unit its report must name, empty for no report. The nearest missing
  // unit is named: "15" lacks day, month and year, but only the day is reported. "2006-01" is fine
  // without a day because its period is the month, and "2006-002" counts days through the year.
  const std::pair<std::string, std::string> cases[] = {
      {"2006-01-02.15", ""}, {"2006-01-02", ""},
      {"2006-01", ""},       {"2006", ""},
      {"2006-002.15", ""},   {"2006-01-02 3PM", ""},
      {"15", "day"},         {"2006-15", "day"},
      {"02", "month"},       {"2006-02", "month"},
      {"01-02", "year"},     {"Jan", "year"},
      {"15:04", "day"},      {"2006-01-02 3", "AM/PM mark"},
  };
  for (const auto& [pattern, missing] : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    fakeClock clock(at(10, 5));
    auto w = NewRollingFileWriterTime(path("app.log"), rollingArchiveType::none, "", 0, pattern,
                                      rollingNameMode::postfix, false, false)
                 .value;
    w->SetClock(clock.fn());
    std::string err = testing::CaptureFd(2, [&] {
      write(*w, "a");
      // Goes from 2024-05-06 10:05 to 2025-06-10 11:06, so year, month, day, hour and minute all
      // change and each pattern in the table sees a new period.
      clock.advance(days{400} + hours{1} + minutes{1});
      write(*w, "b");  // a roll
    });
    EXPECT_EQ(names().size(), 2u) << pattern;
    std::string want = missing.empty() ? "" : "(it does not write the " + missing + ")";
    // Cuts the part in parentheses out of the report. With an empty report find would give npos,
    // hence the test for empty first.
    EXPECT_EQ(err.empty() ? "" : err.substr(err.find('('), err.find(')') - err.find('(') + 1), want) << pattern;
  }
}

// In exploded mode a roll becomes an archive of its own as soon as it is made, so the log folder
// holds just the current file, and the limit applies to the archives.
TEST_F(Rolling, ExplodedArchivesOnePerRoll) {
  struct Case {
    rollingArchiveType type;
    std::string ext;
  };
  for (const auto& c : {Case{rollingArchiveType::gzip, ".gz"}, Case{rollingArchiveType::zip, ".zip"}}) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    // Each name misses one part of "app.log.<number>_<time>": the roll name, the base name, the
    // number or the time. The clean-up of old archives must leave them alone.
    const Names foreign = {"notes" + c.ext, "other.log.1_2024-05-06-09-00-00" + c.ext,
                           "app.log.x_2024-05-06-09-00-00" + c.ext, "app.log.1_yesterday" + c.ext};
    for (const auto& f : foreign) put("old/" + f, "foreign");

    fakeClock clock(at(10, 0, 0));
    auto w = sizeWriter(path("app.log"), 1, 3, rollingNameMode::postfix, c.type, path("old"), true);
    w->SetClock(clock.fn());
    write(*w, "r0");
    for (int i = 1; i <= 5; ++i) {
      // Gives each roll its own second and so its own archive name. The roll number is 1 every
      // time, because the roll before it has already left the folder.
      clock.advance(seconds{1});
      write(*w, "r" + std::to_string(i));
      EXPECT_EQ(names(), (Names{"app.log", "old/"})) << "every roll is archived at once";
    }
    // three older archives and the newest; the foreign files untouched
    Names want = foreign;
    // Five rolls were archived at seconds 1 to 5. A limit of 3 spares three older archives beside
    // the one just made, so only that of second 1 is gone.
    for (int s : {2, 3, 4, 5}) want.insert("app.log.1_2024-05-06-10-00-0" + std::to_string(s) + c.ext);
    // The temporary folder is left in place, but must be empty once archiving is done.
    want.insert(".vexlog_tmp/");
    EXPECT_EQ(names("old"), want);
    EXPECT_TRUE(names("old/.vexlog_tmp").empty());
    for (const auto& f : foreign) EXPECT_EQ(read("old/" + f), "foreign");

    // the archive holds the roll under its name, privately
    std::string newest = path("old/app.log.1_2024-05-06-10-00-05" + c.ext);
    EXPECT_EQ(fs::status(newest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto f = archive::File::Open(newest, O_RDONLY);
    ASSERT_FALSE(f.err);
    auto r = compressionTypes().at(c.type).unarchiver(*f.value);
    ASSERT_FALSE(r.err) << r.err.Text();
    auto name = r.value->NextFile();
    // A zip gives back the entry name it stores, while for gzip the reader is expected to name the
    // archive file itself.
    EXPECT_EQ(name.value, c.type == rollingArchiveType::zip ? "app.log.1" : "app.log.1_2024-05-06-10-00-05.gz");
    char buf[16];
    auto n = r.value->Read(buf);
    // The archive of second 5 was made when "r5" arrived, so it holds the record before it.
    EXPECT_EQ(std::string(buf, n.value), "r4");

    // two rolls in the same second: both archives stay
    write(*w, "r6");
    // The clock has not moved, so the archive of "r5" meets a taken name and gets ".1" before its
    // extension. One older archive goes in exchange, which leaves the number of entries unchanged.
    EXPECT_TRUE(fs::exists(dir / "old" / ("app.log.1_2024-05-06-10-00-05.1" + c.ext)));
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_EQ(names("old").size(), want.size());
  }
}

TEST_F(Rolling, FoldersAreNeverWritableByOthers) {
  // With an empty mask, files and folders get exactly the mode the writer asks for, so a mode that
  // is too wide cannot hide behind the user's umask. The mask belongs to the whole process and is
  // put back after the writes.
  mode_t old = ::umask(0);
  auto w = sizeWriter(path("logs/sub/app.log"), 1, 1, rollingNameMode::postfix, rollingArchiveType::gzip,
                      path("arch/old"), true);
  write(*w, "r1");
  write(*w, "r2");
  ::umask(old);
  for (std::string d : {"logs", "logs/sub", "arch", "arch/old", "arch/old/.vexlog_tmp"}) {
    EXPECT_EQ(fs::status(dir / d).permissions(), fs::perms(0755)) << d;
  }
  for (const auto& e : fs::directory_iterator(dir / "arch/old")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(e.status().permissions(), fs::perms(0600)) << e.path();
    }
  }
  EXPECT_EQ(fs::status(dir / "logs/sub/app.log").permissions(), fs::perms(0664)) << "nor the files";
}

TEST_F(Rolling, ArchivingThatFailsKeepsTheRolls) {
  put("old", "a file where the archive folder should be");
  auto w = sizeWriter(path("app.log"), 1, 1, rollingNameMode::postfix, rollingArchiveType::gzip, path("old"), true);
  // Rolls 1 and 2 are made and neither can be archived. The limit of 1 still holds, so roll 1 is
  // removed and roll 2 stays.
  for (std::string rec : {"r1", "r2", "r3"}) write(*w, rec);  // archiving fails; writing goes on
  // the rolls stay for the next try, but no more than the limit
  EXPECT_EQ(names(), (Names{"app.log", "app.log.2", "old"}));
  EXPECT_EQ(read("app.log.2"), "r2");
  EXPECT_EQ(read("old"), "a file where the archive folder should be");
}

// No archive goes through a folder link planted by another account or into
// a folder others may write: the report names the folder.
TEST_F(Rolling, ArchiveFoldersLinkedOrOpenToOthersAreRefused) {
  struct Case {
    const char* name;
    // Sets up the folder "old" for the case. False skips only this case; the loop goes on with the
    // next one.
    std::function<bool(const fs::path& dir)> plant;  // false: cannot here (not root)
    std::string report;                              // after the folder's path
  };
  const Case cases[] = {
      {"linked by another account",
       [](const fs::path& d) {
         fs::create_directory(d / "target");
         fs::create_symlink(d / "target", d / "old");
         // lchown changes the owner of the link itself and not of its target. The test for uid
         // 65534 makes sure that the owner really is another account than the one running the
         // test.
         return ::geteuid() != 65534 && ::lchown((d / "old").c_str(), 65534, 65534) == 0;  // another account: root only
       },
       " is a symbolic link owned by another account (uid 65534)"},
      {"others may write",
       [](const fs::path& d) {
         fs::create_directories(d / "target");
         // This link belongs to the account running the test, so the refusal must come from the
         // mode of the folder behind it.
         fs::permissions(d / "target", fs::perms(0777));
         fs::create_symlink(d / "target", d / "old");
         return true;
       },
       " is writable by others without the sticky bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (!c.plant(dir)) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    auto w = sizeWriter(path("app.log"), 1, 1, rollingNameMode::postfix, rollingArchiveType::gzip, path("old"), true);
    std::string err = testing::CaptureFd(2, [&] {
      for (std::string rec : {"r1", "r2", "r3"}) write(*w, rec);
    });
    EXPECT_NE(err.find("folder " + path("old") + c.report), std::string::npos) << err;
    // Nothing may have been written through the link, not even a temporary folder.
    EXPECT_TRUE(names("target").empty());
    EXPECT_EQ(read("app.log.2"), "r2") << "the newest roll stays for the next try";
  }
}

// Without exploded mode the rolls beyond maxRolls are gathered in one archive. Five records make
// rolls 1 to 4; the limit of 1 keeps roll 4 as a file, and 1 to 3 move into the archive.
TEST_F(Rolling, SingleArchiveTakesTheOldestRollsBeyondTheLimit) {
  struct Case {
    rollingArchiveType type;
    std::string archive;
  };
  for (const auto& c :
       {Case{rollingArchiveType::gzip, "arch/log.tar.gz"}, Case{rollingArchiveType::zip, "arch/log.zip"}}) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    auto w = sizeWriter(path("app.log"), 1, 1, rollingNameMode::postfix, c.type, path(c.archive), false);
    for (std::string rec : {"r1", "r2", "r3", "r4", "r5"}) write(*w, rec);  // rolls 1 to 4

    EXPECT_EQ(names(), (Names{"app.log", "app.log.4", "arch/"}));
    EXPECT_EQ(names("arch"), (Names{fs::path(c.archive).filename().string(), ".vexlog_tmp/"}));
    EXPECT_TRUE(names("arch/.vexlog_tmp").empty());
    auto f = archive::File::Open(path(c.archive), O_RDONLY);
    ASSERT_FALSE(f.err);
    auto r = compressionTypes().at(c.type).unarchiver(*f.value);
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto name = r.value->NextFile(); !name.err; name = r.value->NextFile()) {
      char buf[16];
      auto n = r.value->Read(buf);
      entries.emplace_back(name.value, std::string(buf, n.value));
    }
    // A vector and not a set, so the order counts too. Rolls are added over several writes, so
    // this also shows that earlier entries survive when a later one is added.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                           {"app.log.1", "r1"}, {"app.log.2", "r2"}, {"app.log.3", "r3"}}));
  }
}

// An archive that cannot be read is set aside, reported once, and a new
// one started; failing archiving never lets the rolls pile up.
TEST_F(Rolling, DamagedSingleArchiveIsSetAside) {
  struct Case {
    const char* name;
    rollingArchiveType type;
    std::string archive;
    bool cut;  // an archive of ours cut short; else no archive at all
  };
  const Case cases[] = {
      {"tar.gz cut short", rollingArchiveType::gzip, "log.tar.gz", true},
      {"zip cut short", rollingArchiveType::zip, "log.zip", true},
      {"no zip", rollingArchiveType::zip, "log.zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (c.cut) {
      // Writes a genuine archive first: the limit of 1 sends the roll of a's into it when "c"
      // arrives. The other base name keeps these rolls out of the numbering of app.log.
      auto first = sizeWriter(path("first.log"), 1, 1, rollingNameMode::postfix, c.type, path(c.archive));
      for (std::string rec : {std::string(3000, 'a'), std::string(3000, 'b'), std::string("c")}) write(*first, rec);
      fs::resize_file(dir / c.archive, fs::file_size(dir / c.archive) / 2);
    } else {
      put(c.archive, "not an archive");
    }
    // Kept to prove that the file set aside has its bytes unchanged.
    const std::string damaged = read(c.archive);

    auto w = sizeWriter(path("app.log"), 1, 1, rollingNameMode::postfix, c.type, path(c.archive));
    std::string err = testing::CaptureFd(2, [&] {
      for (std::string rec : {"r1", "r2", "r3", "r4", "r5"}) write(*w, rec);
    });
    EXPECT_EQ(read(c.archive + ".damaged"), damaged);
    EXPECT_TRUE(err.starts_with("vexlog internal error: archive " + path(c.archive) + " cannot be read (")) << err;
    // Archiving runs at "r3", "r4" and "r5", but only the first run meets the damaged file, so
    // there is one line of report.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (std::string roll : {"app.log.1", "app.log.2", "app.log.3"}) EXPECT_FALSE(fs::exists(dir / roll)) << roll;
    EXPECT_EQ(read("app.log.4"), "r4");
    auto f = archive::File::Open(path(c.archive), O_RDONLY);
    ASSERT_FALSE(f.err);
    auto r = compressionTypes().at(c.type).unarchiver(*f.value);
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<std::string> entries;
    for (auto name = r.value->NextFile(); !name.err; name = r.value->NextFile()) entries.push_back(name.value);
    EXPECT_EQ(entries, (std::vector<std::string>{"app.log.1", "app.log.2", "app.log.3"}));
  }

  // an archive that cannot be written: the rolls beyond the limit go anyway
  fs::remove_all(dir);
  fs::create_directory(dir);
  // A file in place of the temporary folder makes each attempt to write the archive fail, while
  // the archive folder itself can be used.
  put("arch/.vexlog_tmp", "a file where the temporary folder should be");
  auto w = sizeWriter(path("app.log"), 1, 1, rollingNameMode::postfix, rollingArchiveType::zip, path("arch/log.zip"));
  std::string err = testing::CaptureFd(2, [&] {
    for (std::string rec : {"r1", "r2", "r3", "r4"}) write(*w, rec);
  });
  EXPECT_EQ(names(), (Names{"app.log", "app.log.3", "arch/"}));
  // Each roll past the limit of 1 finds one roll too many, so the report counts 1 each time.
  EXPECT_NE(err.find("the 1 oldest rolls are removed unarchived"), std::string::npos) << err;
}

TEST_F(Rolling, DirectoryListing) {
  put("a.log", "a");
  put("b.log", "b");
  fs::create_directory(dir / "sub.log");
  // Both the folder and the link end in ".log", so leaving them out of the listing must come from
  // their kind and not from their name.
  fs::create_symlink(dir / "a.log", dir / "link.log");
  auto all = getDirFilePaths(dir.string(), nullptr, true);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(Names(all.value.begin(), all.value.end()), (Names{"a.log", "b.log"}));
  // The trailing slash must not appear twice in the full paths; the filter picks b.log out of the
  // two files.
  auto full = getDirFilePaths(
      dir.string() + "/", [](const std::string& p) { return p.ends_with("b.log"); }, false);
  EXPECT_EQ(full.value, std::vector<std::string>{(dir / "b.log").string()});

  auto missing = getDirFilePaths(path("none"), nullptr, true);
  EXPECT_EQ(missing.err.Text(), "Cannot open file: Cannot open directory " + path("none"));
  // Callers can tell this failure by its type, without reading the text.
  EXPECT_NE(missing.err.As<cannotOpenFileError>(), nullptr);
  EXPECT_FALSE(tryRemoveFile(path("none")));
}

// Needs no fixture: names, descriptions and the refusal of a pattern are checked without writing a
// record.
TEST(RollingTexts, DefaultArchiveNamesAndDescriptions) {
  EXPECT_EQ(rollingArchiveTypeDefaultName(rollingArchiveType::zip, false).value, "log.zip");
  EXPECT_EQ(rollingArchiveTypeDefaultName(rollingArchiveType::gzip, false).value, "log.tar.gz");
  // An exploded gzip holds a single roll and needs no tar around it, unlike the shared archive in
  // the line before.
  EXPECT_EQ(rollingArchiveTypeDefaultName(rollingArchiveType::gzip, true).value, "log.gz");
  EXPECT_EQ(rollingArchiveTypeDefaultName(rollingArchiveType::none, false).err.Text(),
            "cannot get default filename for archive type = 0");

  auto s = NewRollingFileWriterSize("/var/log/app.log", rollingArchiveType::gzip, "old", 1024, 5,
                                    rollingNameMode::postfix, true);
  EXPECT_EQ(s.value->String(),
            "Rolling file writer (By SIZE): filename: app.log, archive: gzip, archivefile: old, maxFileSize: 1024, "
            "maxRolls: 5");
  auto slash = NewRollingFileWriterTime("app.log", rollingArchiveType::none, "", 0, "2006/01/02",
                                        rollingNameMode::postfix, false, false);
  // A slash would turn the roll name into a path through folders, so such a pattern is refused
  // when the writer is created.
  EXPECT_EQ(slash.err.Text(), "date pattern \"2006/01/02\" must not hold a \"/\"");
  auto t = NewRollingFileWriterTime("app.log", rollingArchiveType::none, "", 0, "2006-01-02", rollingNameMode::prefix,
                                    false, false);
  EXPECT_EQ(t.value->String(),
            "Rolling file writer (By TIME): filename: app.log, archive: none, archivefile: , pattern: 2006-01-02, "
            "maxRolls: 0");
}

}  // namespace
}  // namespace tunvex::logging
