#include "pkg/logging/writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/logging/conn_writer.h"
#include "pkg/logging/logging_test_support.h"
#include "pkg/logging/outputs_test_support.h"
#include "pkg/logging/rolling_writer.h"
#include "pkg/logging/smtp_writer.h"

namespace tunvex::logging {
namespace {

namespace fs = std::filesystem;
using testing::CaptureFd;
using testing::memWriter;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vexlog_writers_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST(BufferedWriter, GathersRecordsUpToItsSize) {
  auto inner = std::make_shared<memWriter>();
  auto w = NewBufferedWriter(inner, 10, 0);
  ASSERT_TRUE(w.ok()) << w.err.Text();
  EXPECT_EQ(w.value->Write("aaaa").value, 4u);
  EXPECT_EQ(w.value->Write("bbbb").value, 4u);
  EXPECT_TRUE(inner->Writes().empty());
  EXPECT_EQ(w.value->Write("cccc").value, 4u);  // no room: the first 8 bytes go out
  EXPECT_EQ(inner->Writes(), std::vector<std::string>{"aaaabbbb"});
  EXPECT_EQ(w.value->Buffered(), 4u);
  EXPECT_EQ(w.value->Write("01234567890").value, 11u);  // larger than the buffer: straight through
  EXPECT_EQ(inner->Writes(), (std::vector<std::string>{"aaaabbbb", "cccc", "01234567890"}));
  EXPECT_EQ(w.value->Write("0123456789").value, 10u);  // exactly the size is buffered
  EXPECT_EQ(w.value->Buffered(), 10u);
  w.value->Flush();
  EXPECT_EQ(inner->Writes().back(), "0123456789");
  EXPECT_EQ(w.value->Buffered(), 0u);
}

TEST(BufferedWriter, FailureIsNotSticky) {
  auto inner = std::make_shared<memWriter>();
  auto w = NewBufferedWriter(inner, 8, 0).value;
  ASSERT_TRUE(w->Write("abcd").ok());
  inner->failWrites = 1;
  Result<size_t> r = w->Write("efghi");  // needs the write-out, which fails
  EXPECT_EQ(r.err.Text(), "mem broke");
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(w->Buffered(), 4u);  // kept, the new data not taken
  ASSERT_TRUE(w->Write("efghi").ok());
  inner->failWrites = 1;
  w->Flush();  // error ignored, bytes kept
  w->Flush();
  EXPECT_EQ(inner->All(), "abcdefghi");
}

TEST(BufferedWriter, Refusals) {
  auto inner = std::make_shared<memWriter>();
  struct Case {
    WriterPtr inner;
    int64_t size, period;
    std::string_view want;
  };
  const Case cases[] = {
      {nullptr, 0, -1, "argument is nil: innerWriter"},
      {inner, 0, -1, "flushPeriod can not be less than 0. Got: -1"},
      {inner, 0, 0, "bufferSize can not be less or equal to 0. Got: 0"},
      {inner, -5, 10, "bufferSize can not be less or equal to 0. Got: -5"},
      {inner, bufferedWriterMaxSize + 1, 0, "bufferSize can not be more than 1073741824. Got: 1073741825"},
      {inner, INT64_MAX, 0, "bufferSize can not be more than 1073741824. Got: 9223372036854775807"},
      {inner, bufferedWriterMaxSize, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NewBufferedWriter(c.inner, c.size, c.period).err.Text(), c.want);
}

// The program's virtual size in bytes.
size_t virtualSize() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0;
  in >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(BufferedWriter, BufferGrowsAsItFills) {
  auto inner = std::make_shared<memWriter>();
  const size_t before = virtualSize();
  auto w = NewBufferedWriter(inner, bufferedWriterMaxSize, 0);
  ASSERT_TRUE(w.ok()) << w.err.Text();
  EXPECT_LT(virtualSize() - before, size_t{bufferedWriterMaxSize / 4}) << "the whole size taken at once";
  EXPECT_EQ(w.value->Write("record").value, 6u);
  w.value->Flush();
  EXPECT_EQ(inner->All(), "record");
}

TEST(BufferedWriter, PeriodicFlushThread) {
  const testing::threadWatch threads;
  auto inner = std::make_shared<memWriter>();
  {
    auto idle = NewBufferedWriter(inner, 100, 0).value;
    EXPECT_EQ(threads.started(), 0u);  // period 0: no thread
  }
  auto w = NewBufferedWriter(inner, 100, 5).value;
  EXPECT_EQ(threads.started(), 1u);
  EXPECT_EQ(w->String(), "bufferedWriter size: 100, flushPeriod: 5000000");
  ASSERT_TRUE(w->Write("tick").ok());
  EXPECT_TRUE(testing::eventually([&] { return inner->All() == "tick"; }));

  // Close stops the thread and does not write the buffer out; a later write
  // starts it again.
  ASSERT_TRUE(w->Write("held").ok());
  EXPECT_FALSE(w->Close());
  EXPECT_TRUE(testing::eventually([&] { return threads.started() == 0; }));
  ASSERT_TRUE(w->Write("!").ok());
  EXPECT_EQ(threads.started(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return inner->All() == "tickheld!"; }));
  w.reset();
  EXPECT_TRUE(testing::eventually([&] { return threads.started() == 0; }));
}

TEST(BufferedWriter, CloseReturnsTheInnerError) {
  auto inner = std::make_shared<memWriter>();
  inner->closeError = "close failed";
  auto w = NewBufferedWriter(inner, 10, 0).value;
  ASSERT_TRUE(w->Write("x").ok());
  EXPECT_EQ(w->Close().Text(), "close failed");
  EXPECT_TRUE(inner->Writes().empty());
}

using FileWriter = TempDir;

TEST_F(FileWriter, CreatesFoldersAndAppends) {
  const fs::path path = dir / "a" / "b" / "app.log";
  std::ofstream(dir / "existing.log") << "old\n";
  auto w = NewFileWriter(path.string());
  EXPECT_FALSE(fs::exists(dir / "a"));  // nothing opened yet
  mode_t old = umask(0);
  Result<size_t> r = w->Write("one\n");
  umask(old);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value, 4u);
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(readFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // never writable by others
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);  // nor the file

  auto existing = NewFileWriter((dir / "existing.log").string());
  ASSERT_TRUE(existing->Write("new\n").ok());
  EXPECT_EQ(readFile(dir / "existing.log"), "old\nnew\n");
  EXPECT_EQ(existing->String(), "File writer: " + (dir / "existing.log").string());
}

TEST_F(FileWriter, ReopensAfterRemovalAndClose) {
  const fs::path path = dir / "app.log";
  auto w = NewFileWriter(path.string());
  ASSERT_TRUE(w->Write("1\n").ok());
  fs::remove(path);
  ASSERT_TRUE(w->Write("2\n").ok());  // the removed file is not written into
  EXPECT_EQ(readFile(path), "2\n");

  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->Close());  // nothing open
  fs::remove(path);
  ASSERT_TRUE(w->Write("3\n").ok());
  EXPECT_EQ(readFile(path), "3\n");

  // Renamed away (a rotation by another tool) keeps the open file.
  fs::rename(path, dir / "app.log.1");
  ASSERT_TRUE(w->Write("4\n").ok());
  EXPECT_EQ(readFile(dir / "app.log.1"), "3\n4\n");
}

// Records look for a removed file once per second of their stamps.
TEST_F(FileWriter, LooksForRemovalBySecondsOfRecordStamps) {
  using namespace std::chrono_literals;
  const TimePoint t0 = TimePoint{} + std::chrono::hours(480000);
  const fs::path path = dir / "app.log";
  auto w = NewFileWriter(path.string());
  ASSERT_TRUE(w->writeAt("1\n", t0).ok());
  fs::remove(path);
  ASSERT_TRUE(w->writeAt("2\n", t0 + 999ms).ok());  // not looked yet: lost with the removed file
  ASSERT_TRUE(w->writeAt("3\n", t0 - 500ms).ok());  // stamps out of order within the second
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(w->writeAt("4\n", t0 + 1s).ok());
  EXPECT_EQ(readFile(path), "4\n");
  fs::remove(path);
  ASSERT_TRUE(w->writeAt("5\n", t0 + 1999ms).ok());  // the last look was at t0 + 1 s
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(w->writeAt("6\n", t0).ok());  // the clock set back a second
  EXPECT_EQ(readFile(path), "6\n");

  // Through a formatted and a buffered writer: the buffer goes out with the
  // stamp of its newest record.
  const fs::path other = dir / "other.log";
  auto buffered = NewBufferedWriter(NewFileWriter(other.string()), 4, 0).value;
  auto out = NewFormattedWriter(buffered, NewFormatter("%Msg%n").value).value;
  auto at = [](TimePoint t) { return logContext(nullptr, "", t, {}); };  // "%Msg" reads no caller
  ASSERT_FALSE(out->Write("a", LogLevel::Info, at(t0)));
  ASSERT_FALSE(out->Write("b", LogLevel::Info, at(t0)));
  ASSERT_FALSE(out->Write("c", LogLevel::Info, at(t0)));  // "a\nb\n" goes out, opening the file
  fs::remove(other);
  ASSERT_FALSE(out->Write("d", LogLevel::Info, at(t0 + 2s)));
  EXPECT_FALSE(fs::exists(other));
  buffered->Flush();  // "c\nd\n" stamped t0 + 2 s
  EXPECT_EQ(readFile(other), "c\nd\n");
}

// A write that fails on a removed file (here: the file size limit, as a
// full disk would) is written whole into a new file at once.
TEST_F(FileWriter, FailedWriteToRemovedFileGoesToANewOne) {
  const TimePoint t0 = TimePoint{} + std::chrono::hours(480000);
  const fs::path path = dir / "app.log";
  auto w = NewFileWriter(path.string());
  ASSERT_TRUE(w->writeAt(std::string(80, 'x'), t0).ok());
  fs::remove(path);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 100;
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<size_t> r = w->writeAt(std::string(40, 'y') + "\n", t0);
  Result<size_t> plain = NewFileWriter((dir / "b.log").string())->Write(std::string(101, 'z'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value, 41u);
  EXPECT_EQ(readFile(path), std::string(40, 'y') + "\n");
  EXPECT_EQ(plain.value, 0u);  // a failure on a file still in place is returned
  EXPECT_EQ(plain.err.Text(), "write " + (dir / "b.log").string() + ": file too large");
  EXPECT_EQ(readFile(dir / "b.log"), "") << "the part written is cut off again";
}

TEST_F(FileWriter, FailedOpenIsRetriedOnTheNextWrite) {
  std::ofstream(dir / "blocker") << "";  // a file where a folder is needed
  const fs::path path = dir / "blocker" / "app.log";
  auto w = NewFileWriter(path.string());
  Result<size_t> r = w->Write("lost\n");
  EXPECT_EQ(r.err.Text(), "mkdir " + (dir / "blocker").string() + ": not a directory");
  fs::remove(dir / "blocker");
  ASSERT_TRUE(w->Write("kept\n").ok());
  EXPECT_EQ(readFile(path), "kept\n");

  auto empty = NewFileWriter("");
  EXPECT_EQ(empty->Write("x").err.Text(), "open : no such file or directory");
}

// The two writers that append to a file of their own.
struct fileKind {
  const char* name;
  std::function<WriterPtr(const std::string& path)> make;
};
const fileKind kFileKinds[] = {
    {"file", [](const std::string& path) -> WriterPtr { return NewFileWriter(path); }},
    {"rolling",
     [](const std::string& path) -> WriterPtr {
       return NewRollingFileWriterSize(path, rollingArchiveType::none, "", 1 << 20, 0, rollingNameMode::postfix, false)
           .value;
     }},
};

// Runs fn on a thread of its own that sees a fresh tmpfs of `size` bytes at
// dir, in a mount namespace of its own (gone with the thread). False when
// this process may not mount (not root): fn did not run.
bool onSmallDisk(const fs::path& dir, size_t size, const std::function<void()>& fn) {
  bool mounted = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string options = "size=" + std::to_string(size);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
    mounted = true;
    fn();
  }).join();
  return mounted;
}

// A record cut short by a full disk is cut off again: the next record
// starts a line of its own, and the cut record is reported lost.
TEST_F(FileWriter, FullDiskCutsATornRecordBack) {
  for (const fileKind& kind : kFileKinds) {
    SCOPED_TRACE(kind.name);
    const fs::path disk = dir / kind.name;
    fs::create_directory(disk);
    bool ran = onSmallDisk(disk, 4 * 4096, [&] {
      const std::string path = (disk / "app.log").string();
      WriterPtr w = kind.make(path);
      ASSERT_TRUE(w->Write("first\n").ok());
      int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(filler, 0);
      const std::string page(4096, 'f');
      while (::write(filler, page.data(), page.size()) > 0) {
      }
      ::close(filler);
      Result<size_t> torn = w->Write(std::string(6000, 't') + "\n");  // a part fits the file's first page
      EXPECT_EQ(torn.value, 0u);
      EXPECT_EQ(torn.err.Text(), "write " + path + ": no space left on device");
      fs::remove(disk / "filler");
      ASSERT_TRUE(w->Write("last\n").ok());
      EXPECT_EQ(readFile(path), "first\nlast\n");
      EXPECT_FALSE(w->Close());
    });
    if (!ran) GTEST_SKIP() << "needs root to mount a small disk";
  }
}

// What is planted at the log path or in place of its folder is never
// written through, and a FIFO never blocks: the error names the path.
TEST_F(FileWriter, LinksFifosAndOpenFoldersAreRefused) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<bool(const fs::path& base)> plant;  // false: cannot here (not root)
    std::string folder;                               // of the log file, in base
    std::string err;                                  // with <base> for the folder; empty: written
  };
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& base) {
         std::ofstream(base / "secret") << "secret\n";
         fs::create_directory(base / "logs");
         fs::create_symlink(base / "secret", base / "logs/app.log");
         return true;
       },
       "logs", "open <base>/logs/app.log: too many levels of symbolic links"},
      {"dangling link",
       [](const fs::path& base) {
         fs::create_directory(base / "logs");
         fs::create_symlink(base / "secret", base / "logs/app.log");
         return true;
       },
       "logs", "open <base>/logs/app.log: too many levels of symbolic links"},
      {"FIFO",
       [](const fs::path& base) {
         fs::create_directory(base / "logs");
         return ::mkfifo((base / "logs/app.log").c_str(), 0600) == 0;
       },
       "logs", "open <base>/logs/app.log: not a regular file"},
      {"folder linked by another account",
       [](const fs::path& base) {
         fs::create_directory(base / "target");
         fs::create_symlink(base / "target", base / "logs");
         return ::geteuid() != 65534 &&
                ::lchown((base / "logs").c_str(), 65534, 65534) == 0;  // another account: root only
       },
       "logs", "folder <base>/logs is a symbolic link owned by another account (uid 65534)"},
      {"folder linked by its own account",
       [](const fs::path& base) {
         fs::create_directory(base / "target");
         fs::create_symlink(base / "target", base / "logs");
         return true;
       },
       "logs", ""},
      {"folder others may write",
       [](const fs::path& base) {
         fs::create_directory(base / "logs");
         fs::permissions(base / "logs", fs::perms(0777));
         return true;
       },
       "logs", "folder <base>/logs is writable by others without the sticky bit"},
      {"sticky folder others may write",
       [](const fs::path& base) {
         fs::create_directory(base / "logs");
         fs::permissions(base / "logs", fs::perms(01777));
         return true;
       },
       "logs", ""},
  };
  for (const fileKind& kind : kFileKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      const fs::path base = dir / (std::string(kind.name) + "_" + std::to_string(&c - cases));
      fs::create_directory(base);
      if (!c.plant(base)) {
        std::cout << "skipped (needs root): " << c.name << "\n";
        continue;
      }
      const std::string path = (base / c.folder / "app.log").string();
      WriterPtr w = kind.make(path);
      auto written = std::async(std::launch::async, [&] { return w->Write("rec\n"); });
      if (written.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "blocked in the write";
        int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go on
        written.wait();
        ::close(reader);
      }
      Result<size_t> r = written.get();
      std::string want = c.err;
      if (size_t at = want.find("<base>"); at != std::string::npos) want.replace(at, 6, base.string());
      EXPECT_EQ(r.err ? r.err.Text() : "", want);
      if (c.err.empty()) {
        EXPECT_EQ(readFile(path), "rec\n");
      } else {
        EXPECT_FALSE(fs::exists(base / "target/app.log"));
        EXPECT_FALSE(fs::exists(base / "secret") && readFile(base / "secret") != "secret\n");
        EXPECT_FALSE(fs::exists(base / "logs/app.log") &&
                     fs::is_regular_file(fs::symlink_status(base / "logs/app.log")));
      }
      (void)w->Close();
    }
  }
}

TEST(ConsoleWriter, WritesTheRecordUnchanged) {
  auto w = NewConsoleWriter();
  Result<size_t> r;
  std::string out = CaptureFd(1, [&] { r = w->Write("[x] line\n"); });
  EXPECT_EQ(out, "[x] line\n");
  EXPECT_EQ(r.value, 9u);
}

TEST(FormattedWriter, FormatsOnceAndPairs) {
  auto inner = std::make_shared<memWriter>();
  EXPECT_EQ(NewFormattedWriter(inner, nullptr).err.Text(), "formatter can not be nil");
  auto f = NewFormatter("%Level|%File:%Line|%Msg%n").value;
  auto w = NewFormattedWriter(inner, f).value;
  EXPECT_FALSE(w->Write("hello", LogLevel::Warn, *testing::fixedContext()));
  EXPECT_EQ(inner->Writes(), std::vector<std::string>{"Warn|run.cpp:42|hello\n"});
  EXPECT_EQ(w->String(), "writer: mem, format: %Level|%File:%Line|%Msg%n");
  inner->failWrites = 1;
  EXPECT_EQ(w->Write("x", LogLevel::Info, *testing::fixedContext()).Text(), "mem broke");
}

// Writes through a formatted writer of its own before it keeps the bytes.
class relayWriter final : public Writer {
 public:
  explicit relayWriter(FormattedWriterPtr next) : next_(std::move(next)) {}
  Result<size_t> Write(std::string_view bytes) override {
    if (tunvex::Error err = next_->Write(bytes, LogLevel::Info, *testing::fixedContext())) return {0, err};
    kept.emplace_back(bytes);
    return bytes.size();
  }
  std::string String() const override { return "relay"; }
  std::vector<std::string> kept;

 private:
  FormattedWriterPtr next_;
};

TEST(FormattedWriter, NestedAndConcurrentWritesKeepTheirLines) {
  auto inner = std::make_shared<memWriter>();
  auto relay = std::make_shared<relayWriter>(NewFormattedWriter(inner, NewFormatter("in:%Msg|").value).value);
  auto outer = NewFormattedWriter(relay, NewFormatter("out:%Msg|").value).value;
  EXPECT_FALSE(outer->Write("x", LogLevel::Info, *testing::fixedContext()));
  EXPECT_EQ(inner->Writes(), std::vector<std::string>{"in:out:x||"});
  EXPECT_EQ(relay->kept, std::vector<std::string>{"out:x|"});  // the nested line did not overwrite it

  auto shared = std::make_shared<memWriter>();
  auto w = NewFormattedWriter(shared, NewFormatter("%Msg%n").value).value;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = std::string(20 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) (void)w->Write(text, LogLevel::Info, *testing::fixedContext());
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> lines;
  for (const std::string& line : shared->Writes()) ++lines[line];
  ASSERT_EQ(lines.size(), size_t{kThreads});
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ((lines[std::string(20 + t * 10, static_cast<char>('a' + t)) + "\n"]), kEach);
}

TEST(WriterTexts, DiagnosticForms) {
  EXPECT_EQ(NewConsoleWriter()->String(), "Console writer");
  EXPECT_EQ(NewConnWriter("tcp", "127.0.0.1:5514", true)->String(), "Conn writer: [tcp, 127.0.0.1:5514, true]");
  EXPECT_EQ(newTLSWriter("tcp", "h:1", false, {})->String(), "Conn writer: [tcp, h:1, false]");
  auto mail = NewSMTPWriter("a@x.net", "A", {"b@x.net", "c@x.net"}, "mail.x.net", "25", "user", "s3cr3t-pw",
                            std::nullopt, "S", {});
  EXPECT_EQ(mail->String(), "SMTP writer: [mail.x.net:25, a@x.net, [b@x.net c@x.net]]");
}

}  // namespace
}  // namespace tunvex::logging
