// The installation's values of the seeding read from the configuration: the
// files of the secrets that are no regular files, and the bcrypt costs of
// the monitoring password's hash. No database.
#include "pkg/model/seeds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/model/secret.h"

namespace tunvex::model {
namespace {

namespace fs = std::filesystem;

class InstallationValues : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/seeds_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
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

// Runs `call` on a thread of its own and watches that thread: asleep in
// open, it waits for a writer of `fifo`, which is then opened for writing
// so that the call can go on; `waitedInOpen` tells.
struct Watched {
  Error err;
  bool waitedInOpen = false;
};
Watched callWatchingOpen(const fs::path& fifo, const std::function<Error()>& call) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Watched out;
  std::thread t([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    out.err = call();
    done = true;
  });
  int writer = -1;
  while (!done) {
    if (!out.waitedInOpen && tid != 0 && asleepInOpen(tid)) {
      out.waitedInOpen = true;
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  if (writer >= 0) ::close(writer);
  return out;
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
