// The files the seeding reads: the files of the secrets and the seed files
// that are no regular files (or too large for a seed file), and the bcrypt
// costs of the monitoring password's hash. No database.
#include "pkg/model/seeds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/model/secret.h"

namespace tunvex::model {
namespace {

namespace fs = std::filesystem;

// A new folder of the test's under /tmp.
fs::path newTempDir() {
  char tmpl[] = "/tmp/seeds_test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

class InstallationValues : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = newTempDir();
    key = dir / "key";
    std::ofstream(key) << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    ForgetSecretKey();
    fs::remove_all(dir);
  }

  // Loads a configuration of the key file and the given lines under
  // "security:" (or the key file given instead).
  void useSecurity(const std::string& lines, const fs::path& keyFile = {}) {
    const fs::path cfg = dir / "config.yml";
    std::ofstream(cfg) << "security:\n  secret_key_file: " << (keyFile.empty() ? key : keyFile).string() << "\n"
                       << lines;
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(config::LoadConfigWithPath(cfg.string()));
    ForgetSecretKey();
  }

  fs::path dir;
  fs::path key;
};

// Whether the thread sleeps in open(2), as a reader of a FIFO without a
// writer does (interruptible sleep; disk waits are uninterruptible).
bool asleepInOpen(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(") ");
  if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') return false;
  std::ifstream syscall(task + "/syscall");
  long nr = -1;
  if (!(syscall >> nr)) return false;  // "running"
#ifdef SYS_open
  if (nr == SYS_open) return true;
#endif
  return nr == SYS_openat;
}

// The resident memory of the process in bytes.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Runs `call` on a thread of its own and watches that thread: asleep in
// open, it waits for a writer of `fifo`, which is then opened and closed
// again, so that the call goes on and finds no data; `waitedInOpen` tells.
// A call that reads without end (from /dev/zero) or is not done by the
// deadline cannot be stopped: the watch ends the test program, failed.
struct Watched {
  Error err;
  bool waitedInOpen = false;
};
Watched callWatchingOpen(const fs::path& fifo, const std::function<Error()>& call) {
  constexpr int64_t kMemoryGrowth = int64_t{256} << 20;
  constexpr std::chrono::seconds kDeadline{60};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Watched out;
  const int64_t resident = residentBytes();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    out.err = call();
    done = true;
  });
  while (!done) {
    if (!out.waitedInOpen && tid != 0 && asleepInOpen(tid)) {
      out.waitedInOpen = true;
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    const char* stuck = nullptr;
    if (residentBytes() - resident > kMemoryGrowth) stuck = "reads without end";
    if (std::chrono::steady_clock::now() > deadline) stuck = "is not done by its deadline";
    if (stuck != nullptr) {
      std::fprintf(stderr, "FAILED: the watched call %s\n", stuck);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  return out;
}

// The key file and the robot secret's file are taken only when no other
// account can have put their content there: others may not access them,
// their group may not write them, they belong to this process's user or
// root, and their folder (and the folder of a file a link leads to) is not
// writable by others, unless it is sticky. The error names the file and
// the reason.
TEST_F(InstallationValues, SecretFilesAreTakenOnlyWhenNoOtherAccountCanHaveWrittenThem) {
  const std::string self = std::to_string(::geteuid());
  constexpr uid_t kOtherUid = 54321;
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    mode_t folderMode;
    bool throughLink;     // named by a link in a private folder, the file in the case's folder
    std::string problem;  // after the path; "{dir}" is the case's folder; empty: taken
  };
  const Case cases[] = {
      {"0600 own", 0600, false, 0700, false, ""},
      {"0400 own", 0400, false, 0755, false, ""},
      {"0640", 0640, false, 0700, false, ""},
      {"0660", 0660, false, 0700, false, "must not be writable by its group (mode 0660)"},
      {"0620", 0620, false, 0700, false, "must not be writable by its group (mode 0620)"},
      {"0602", 0602, false, 0700, false, "must not be accessible by others (mode 0602)"},
      {"0604", 0604, false, 0700, false, "must not be accessible by others (mode 0604)"},
      {"owner another account", 0600, true, 0700, false,
       "must be owned by this process's user (uid " + self + ") or root, not by uid " + std::to_string(kOtherUid)},
      {"folder 0777", 0600, false, 0777, false, "lies in folder {dir}, which others may write (mode 0777)"},
      {"folder 0757", 0600, false, 0757, false, "lies in folder {dir}, which others may write (mode 0757)"},
      {"folder 1777", 0600, false, 01777, false, ""},
      {"folder 0775", 0600, false, 0775, false, ""},
      {"link into folder 0777", 0600, false, 0777, true, "lies in folder {dir}, which others may write (mode 0777)"},
      {"link into folder 0700", 0600, false, 0700, true, ""},
  };
  const std::string keyText = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
  const std::string robotText = std::string(64, 'a') + "\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      std::printf("skipped \"%s\": giving a file away takes root\n", c.name);
      continue;
    }
    const fs::path folder = dir / ("case" + std::to_string(++n));
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    for (bool robot : {false, true}) {
      const fs::path file = folder / (robot ? "robot" : "key");
      std::ofstream(file) << (robot ? robotText : keyText);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      if (c.otherOwner) {
        ASSERT_EQ(::chown(file.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
      }
      fs::path named = file;
      if (c.throughLink) {
        named = dir / (std::string(robot ? "robot" : "key") + "-link" + std::to_string(n));
        fs::create_symlink(file, named);
      }
      Error err;
      if (robot) {
        useSecurity("  dingtalk_robot_secret_file: " + named.string() + "\n");
        err = InstallationSecrets().err;
      } else {
        useSecurity("", named);
        err = SealText("a value").err;
      }
      if (c.problem.empty()) {
        EXPECT_FALSE(err) << (robot ? "robot: " : "key: ") << err.Text();
        continue;
      }
      std::string problem = c.problem;
      if (size_t at = problem.find("{dir}"); at != std::string::npos) problem.replace(at, 5, folder.string());
      const std::string want =
          robot ? std::string(kRobotSecretFileSetting) + ": " + named.string() + " " + problem
                : std::string(kSecretKeyFileSetting) + ": secret key file " + named.string() + " " + problem;
      ASSERT_TRUE(err) << want;
      EXPECT_EQ(err.Text(), want);
    }
    ::chmod(folder.c_str(), 0700);
  }
}

// A FIFO or a device named as the key file or as the robot secret's file is
// refused at once, with an error naming the configuration key: opening it
// never waits for a writer.
TEST_F(InstallationValues, SecretFilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = "/dev/null";

  auto sealWithKey = [&](const fs::path& keyFile) {
    useSecurity("", keyFile);
    return [] { return SealText("a value").err; };
  };
  auto robotFrom = [&](const fs::path& robotFile) {
    useSecurity("  dingtalk_robot_secret_file: " + robotFile.string() + "\n");
    return [] { return InstallationSecrets().err; };
  };
  struct Case {
    const char* name;
    std::function<std::function<Error()>()> prepare;  // loads the configuration, gives the call
    std::string error;                                // the start of the error
  };
  const Case cases[] = {
      {"key file a FIFO", [&] { return sealWithKey(fifo); },
       std::string(kSecretKeyFileSetting) + ": secret key file " + fifo.string() + " is not a regular file"},
      {"key file a device", [&] { return sealWithKey(device); },
       std::string(kSecretKeyFileSetting) + ": secret key file /dev/null is not a regular file"},
      {"robot secret a FIFO", [&] { return robotFrom(fifo); },
       std::string(kRobotSecretFileSetting) + ": " + fifo.string() + " is not a regular file"},
      {"robot secret a device", [&] { return robotFrom(device); },
       std::string(kRobotSecretFileSetting) + ": /dev/null is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<Error()> call = c.prepare();
    Watched w = callWatchingOpen(fifo, call);
    EXPECT_FALSE(w.waitedInOpen) << "the open waited for a writer";
    ASSERT_TRUE(w.err);
    EXPECT_EQ(w.err.Text().rfind(c.error, 0), 0u) << w.err.Text();
  }
}

// The files the seeds read: the system-specs files relative to a working
// folder of the test's, and the translation files under /etc/ruz, over which
// the test binds a folder of its own in a private mount namespace (root
// only; their cases are skipped otherwise).
class SeedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = newTempDir();
    fs::create_directories(dir / "ruz");
    fs::create_directories(dir / fs::path(kSpecsRangeFile).parent_path());
    before = fs::current_path();
    fs::current_path(dir);
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      std::error_code ec;
      fs::create_directories("/etc/ruz", ec);
      mounted = ::mount((dir / "ruz").c_str(), "/etc/ruz", nullptr, MS_BIND, nullptr) == 0;
    }
  }
  void TearDown() override {
    if (mounted) ::umount2("/etc/ruz", MNT_DETACH);
    fs::current_path(before);
    fs::remove_all(dir);
  }

  fs::path dir;
  fs::path before;
  bool mounted = false;
};

// A FIFO, a device or a file larger than kSeedFileLimit in place of a seed
// file fails its seed at once, with an error naming the path: the seed
// neither waits in open for a writer (holding the seeding lock and its
// transaction) nor reads without end.
TEST_F(SeedFiles, SeedFilesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  const std::string rules = std::string(kAlarmRulesPrefix) + "en_US.json";
  const std::string descs = std::string(kUrlDescPrefix) + "en_US.json";
  const db::Orm none;  // the seeds fail before they save
  struct Reader {
    const char* name;
    std::string path;
    bool translation;             // under /etc/ruz
    std::function<Error()> call;  // the seed that reads the file
    std::string prefix;           // what its error puts before the reader's
  };
  const Reader readers[] = {
      {"alarm-rule translations", rules, true, [] { return loadTranslations().err; }, ""},
      {"URL descriptions", descs, true, [&] { return InitData(UrlDesc{}, none); }, ""},
      {"system specs", Files[0], false, [&] { return InitData(SystemSpecs{}, none); },
       "parse config from " + Files[0] + " failed: "},
      {"specs ranges", kSpecsRangeFile, false, [&] { return InitData(SystemSpecsRange{}, none); },
       "parse config from " + std::string(kSpecsRangeFile) + " failed: "},
  };
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // what follows the path
  };
  const Kind kinds[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, " is not a regular file"},
      {"a file larger than the cap",
       [](const fs::path& p) {
         std::ofstream(p).close();
         fs::resize_file(p, kSeedFileLimit + 1);  // sparse: no disk taken
       },
       " is larger than 16777216 bytes"},
  };
  int skipped = 0;
  for (const Reader& r : readers) {
    if (r.translation && !mounted) {
      ++skipped;
      continue;
    }
    fs::create_directories(fs::path(r.path).parent_path());
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(r.name) + " in " + k.name);
      fs::remove(r.path);
      k.make(r.path);
      Watched w = callWatchingOpen(r.path, r.call);
      fs::remove(r.path);
      EXPECT_FALSE(w.waitedInOpen) << "the open waited for a writer";
      ASSERT_TRUE(w.err);
      EXPECT_EQ(w.err.Text(), r.prefix + r.path + k.error);
    }
  }
  if (skipped > 0) GTEST_SKIP() << "the translation files need root for a private mount namespace";
}

// bcrypt takes the costs 04 to 31: a hash of another cost would make the
// monitoring server's basic auth fail at run time. It is refused with an
// error naming the key, never the value.
TEST_F(InstallationValues, PmAuthHashTakesTheCostsBcryptTakes) {
  const std::string tail = "$" + std::string(22, 'S') + std::string(31, 'h');
  struct Case {
    std::string hash;
    bool taken;
  } cases[] = {
      {"$2y$00" + tail, false}, {"$2y$03" + tail, false}, {"$2y$04" + tail, true},  {"$2b$10" + tail, true},
      {"$2a$12" + tail, true},  {"$2y$31" + tail, true},  {"$2y$32" + tail, false}, {"$2b$39" + tail, false},
      {"$2y$40" + tail, false}, {"$2y$99" + tail, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    ASSERT_EQ(c.hash.size(), 60u);
    EXPECT_EQ(IsPasswordHash(c.hash), c.taken);
    useSecurity("  pm_auth_password_hash: \"" + c.hash + "\"\n");
    Result<internal_data::Secrets> secrets = InstallationSecrets();
    if (c.taken) {
      ASSERT_FALSE(secrets.err) << secrets.err.Text();
      EXPECT_EQ(secrets.value.pm_auth_password_hash, c.hash);
      continue;
    }
    ASSERT_TRUE(secrets.err);
    EXPECT_EQ(secrets.err.Text().rfind(std::string(kPmAuthPasswordHashSetting) + ": not a bcrypt hash", 0), 0u)
        << secrets.err.Text();
    EXPECT_EQ(secrets.err.Text().find(c.hash.substr(7)), std::string::npos) << secrets.err.Text();
  }
}

}  // namespace
}  // namespace tunvex::model
