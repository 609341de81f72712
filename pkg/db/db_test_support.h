// Test helpers of the db package: small records that exercise the engine,
// a logger that keeps the records it is given, and the test database.
#pragma once

#include <any>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/logging/logging.h"
#include "tests/support/pg_env.h"

namespace tunvex::db::testing {

enum class Shade : int32_t { None = 0, Red = 1, Blue = 2 };

// Reserved words as column names, every kind of option, hooks of its own.
struct Gadget {
  std::string ID;
  std::string Name;
  int32_t Limit = 0;
  std::string User;
  int64_t Index = 0;
  bool For = false;
  double Ratio = 0;
  uint16_t Port = 0;
  Shade Color = Shade::None;
  std::optional<int64_t> MaybeCount;
  std::optional<Time> SeenAt;
  int32_t ShutdownTimeout = 0;
  std::string CreateBy;
  std::string Secret;
  std::string Note;
  std::vector<std::string> Tags;
  int64_t CreateTime = 0;

  static int after_saves;
  static const Table<Gadget>& Descriptor();
};

// A database-assigned key.
struct Counter {
  int32_t ID = 0;
  std::string Label;
  static const Table<Counter>& Descriptor();
};

// A composite key and nothing else.
struct Pair {
  std::string Left;
  std::string Right;
  static const Table<Pair>& Descriptor();
};

// Two versions of one table, for migration.
struct WidgetV1 {
  std::string ID;
  std::string Name;
  static const Table<WidgetV1>& Descriptor();
};
struct WidgetV2 {
  std::string ID;
  std::string Name;
  int32_t Size = 0;
  static const Table<WidgetV2>& Descriptor();
};

// Floating-point and time columns, and columns named like SQL keywords.
struct Measure {
  std::string ID;
  float F32 = 0;
  double F64 = 0;
  std::optional<Time> At;
  std::string Desc;
  int32_t Interval = 0;
  std::string Zone;
  int64_t CreateTime = 0;
  static const Table<Measure>& Descriptor();
};

// One record as the logging facade got it.
struct Captured {
  logging::LogLevel level;
  std::string file;
  unsigned line;
  std::string text;
};

// Installs itself as the current logger for its lifetime and keeps every
// record; the previous logger comes back at the end.
class CaptureLogs final : public logging::LoggerInterface {
 public:
  static std::shared_ptr<CaptureLogs> Install();
  void Uninstall();

  void Close() override {}
  bool Closed() const override { return false; }
  void Flush() override {}
  tunvex::Error SetAdditionalStackDepth(int) override { return {}; }
  void SetContext(std::any) override {}
  uint32_t UsedLevels() const override { return 0x7f; }
  void LogWithCallDepth(logging::LogLevel level, int, const std::source_location& loc, std::string text) override;

  std::vector<Captured> Records() const;
  std::vector<Captured> Take();  // and forget them

 private:
  mutable std::mutex mu_;
  std::vector<Captured> records_;
};

// The fixture's database as a configuration, or nullopt without one.
std::optional<DBConfig> TestDBConfig();

}  // namespace tunvex::db::testing
