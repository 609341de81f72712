// Helpers of the logging library's tests: an output that keeps what it
// receives, and the capture of a standard stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/logging/core.h"
#include "pkg/logging/formatter.h"

namespace tunvex::logging::testing {

// Keeps every record as its formatter renders it; throws for a message
// equal to `faultOn`.
class CaptureDispatcher final : public dispatcherInterface {
 public:
  explicit CaptureDispatcher(std::string_view format = "%Msg") : format_(NewFormatter(format).value) {}

  tunvex::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes;
    return {};
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    ++flushes;
  }
  void Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                const ErrorCallback&) override {
    if (!faultOn.empty() && message == faultOn) throw std::runtime_error("writer broke");
    if (onDispatch) onDispatch(context);
    std::string line = format_->Format(message, level, context);
    std::lock_guard lock(mu_);
    lines.push_back(std::move(line));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes;
  }

  std::string faultOn;
  std::function<void(const LogContextInterface&)> onDispatch;
  int flushes = 0, closes = 0;

 private:
  FormatterPtr format_;
  std::mutex mu_;
  std::vector<std::string> lines;
};

inline logConfig allLevels(std::shared_ptr<CaptureDispatcher> out) {
  return logConfig{NewMinMaxConstraints(LogLevel::Trace, LogLevel::Critical).value, {}, std::move(out)};
}

// What the process writes on fd (1 or 2) while f runs.
template <class F>
std::string CaptureFd(int fd, F&& f) {
  fflush(nullptr);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  int saved = dup(fd);
  dup2(pipefd[1], fd);
  close(pipefd[1]);
  f();
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  return out;
}

}  // namespace tunvex::logging::testing
