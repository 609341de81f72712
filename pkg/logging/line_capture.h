// A logger for tests of other packages: keeps every record as
// "<level> <text>" ("error connect failed"), in order.
//
//   auto capture = std::make_shared<logging::testing::LineCapture>();
//   logging::ReplaceLogger(capture);
//   ...
//   EXPECT_THAT(capture->lines(), ElementsAre("info done"));
#pragma once

#include <any>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "pkg/logging/logging.h"

namespace tunvex::logging::testing {

class LineCapture final : public LoggerInterface {
 public:
  void Close() override {}
  bool Closed() const override { return false; }
  void Flush() override {}
  tunvex::Error SetAdditionalStackDepth(int) override { return {}; }
  void SetContext(std::any) override {}
  uint32_t UsedLevels() const override { return 0x7f; }
  void LogWithCallDepth(LogLevel level, int, const std::source_location&, std::string text) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(LevelString(level)) + " " + text);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines so far, forgotten here.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // The lines that start with prefix (level included, "error connect ...").
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tunvex::logging::testing
