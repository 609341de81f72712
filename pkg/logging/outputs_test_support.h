// Helpers of the output tests: a writer that keeps what it gets and fails on
// demand, a fixed record context, and the thread count of the process.
#pragma once

#include <dirent.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logging/context.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging::testing {

class memWriter final : public Writer, public flusherInterface {
 public:
  explicit memWriter(std::string name = "mem", std::vector<std::string>* events = nullptr)
      : name_(std::move(name)), events_(events) {}

  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (failWrites > 0) {
      --failWrites;
      return Result<size_t>(0, NewError(name_ + " broke"));
    }
    writes.emplace_back(bytes);
    return bytes.size();
  }
  void Flush() override { note(".flush"); }
  tunvex::Error Close() override {
    note(".close");
    return closeError.empty() ? tunvex::Error() : NewError(closeError);
  }
  std::string String() const override { return name_; }

  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes;
  }
  std::string All() {
    std::string out;
    for (const std::string& w : Writes()) out += w;
    return out;
  }

  int failWrites = 0;
  std::string closeError;

 private:
  void note(const char* what) {
    if (events_ != nullptr) events_->push_back(name_ + what);
  }
  std::string name_;
  std::vector<std::string>* events_;
  std::mutex mu_;
  std::vector<std::string> writes;
};

inline ContextPtr fixedContext() {
  auto caller = std::make_shared<const callerRecord>(makeCallerRecord("void app::run()", "/src/app/run.cpp", 42));
  return std::make_shared<logContext>(caller, "17000000000001", TimePoint(), std::any());
}

// The number of threads of this process.
inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The ids of this process's threads.
inline std::set<std::string> threadIds() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    closedir(d);
  }
  return ids;
}

// The threads started since a snapshot. A joined thread stays listed for a
// moment while the kernel reaps it, so a count taken right after a join can
// include it; a test that compared counts with such a baseline would wait in
// vain for the count to come back. The watch compares thread ids instead: a
// thread still being reaped when the snapshot is taken is in the snapshot
// and never counts as started.
class threadWatch {
 public:
  // A thread is started and joined first, so that helper threads a
  // sanitizer starts with the first thread of the process are in the
  // snapshot.
  threadWatch() {
    std::thread([] {}).join();
    before_ = threadIds();
  }
  // Threads listed now that were not at the snapshot. One that was joined
  // counts until the kernel has reaped it: wait for a drop with eventually().
  size_t started() const {
    size_t n = 0;
    for (const std::string& id : threadIds()) n += before_.count(id) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::set<std::string> before_;
};

// Polls cond for up to 10 s.
inline bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tunvex::logging::testing
