/*
 * Supplies the record descriptors, log capture and database settings that the tests of the record
 * engine share. Each descriptor is a function-local static, built on first use and then returned
 * by reference, and the order of its Field calls is the order of its columns. The log capture
 * stands in for the installed logger and collects lines under a mutex, so threads may log while a
 * test reads. Database settings come from the environment and may be absent.
 */
#include "pkg/db/db_test_support.h"

namespace tunvex::db::testing {

// Counts runs of the AfterSave hook across all Gadget objects, so one test's saves add to
// another's unless the count is reset or compared by difference.
int Gadget::after_saves = 0;

const Table<Gadget>& Gadget::Descriptor() {
  static const auto table =
      TableBuilder<Gadget>("DbtGadget")
          .Field("ID", &Gadget::ID, {.Type = "varchar(255)", .PrimaryKey = true, .Index = true})
          .Field("Name", &Gadget::Name,
                 {.Type = "varchar(64)",
                  .NotNull = true,
                  .UniqueIndexName = "uidx_dbt_gadget_name",
                  .Comment = "gadget's name"})
          .Field("Limit", &Gadget::Limit)
          .Field("User", &Gadget::User, {.IndexName = "dbt_gadget_user_port_key"})
          .Field("Index", &Gadget::Index)
          .Field("For", &Gadget::For, {.Type = "bool"})
          .Field("Ratio", &Gadget::Ratio)
          .Field("Port", &Gadget::Port, {.IndexName = "dbt_gadget_user_port_key"})
          .Field("Color", &Gadget::Color, {.Json = "colour"})
          .Field("MaybeCount", &Gadget::MaybeCount)
          .Field("SeenAt", &Gadget::SeenAt, {.Type = "timestamp"})
          .Field("ShutdownTimeout", &Gadget::ShutdownTimeout, {.Type = "integer", .Default = "60"})
          .Field("CreateBy", &Gadget::CreateBy, {.Type = "varchar(36)", .Default = "kzm", .Comment = "it's who"})
          .Field("Secret", &Gadget::Secret, {.NoJson = true})
          .Field("Note", &Gadget::Note, {.OmitEmpty = true})
          .NotStored("Tags", &Gadget::Tags)
          .Field("CreateTime", &Gadget::CreateTime)
          .BeforeCreate([](Gadget& g, HookScope&) -> Error {
            // Only empty values are filled, so a caller's own ID or time survives. A Gadget named
            // x without an ID becomes auto-x.
            if (g.ID.empty()) g.ID = "auto-" + g.Name;
            if (g.CreateTime == 0) g.CreateTime = 1000;
            return Error();
          })
          .BeforeUpdate([](Gadget&, HookScope& scope) -> Error {
            // The hook sets the column by its column name through the scope and leaves the Gadget
            // object itself alone.
            scope.SetColumn("note", "touched");
            return Error();
          })
          .AfterSave([](Gadget&, HookScope&) -> Error {
            ++after_saves;
            return Error();
          })
          .Build();
  return table;
}

const Table<Counter>& Counter::Descriptor() {
  static const auto table = TableBuilder<Counter>("DbtCounter")
                                .Field("ID", &Counter::ID, {.PrimaryKey = true, .AutoIncrement = true})
                                .Field("Label", &Counter::Label)
                                .Build();
  return table;
}

const Table<Pair>& Pair::Descriptor() {
  static const auto table = TableBuilder<Pair>("DbtPair")
                                .Field("Left", &Pair::Left, {.PrimaryKey = true})
                                .Field("Right", &Pair::Right, {.PrimaryKey = true})
                                .Build();
  return table;
}

const Table<WidgetV1>& WidgetV1::Descriptor() {
  static const auto table = TableBuilder<WidgetV1>("DbtWidget")
                                .Field("ID", &WidgetV1::ID, {.PrimaryKey = true})
                                .Field("Name", &WidgetV1::Name)
                                .Build();
  return table;
}

const Table<WidgetV2>& WidgetV2::Descriptor() {
  // This uses the same record name as WidgetV1, so both describe one table. Here it has a further
  // column with an index, a default and a comment.
  static const auto table = TableBuilder<WidgetV2>("DbtWidget")
                                .Field("ID", &WidgetV2::ID, {.PrimaryKey = true})
                                .Field("Name", &WidgetV2::Name)
                                .Field("Size", &WidgetV2::Size, {.Index = true, .Default = "7", .Comment = "size"})
                                .Build();
  return table;
}

const Table<Measure>& Measure::Descriptor() {
  using T = Measure;
  // The columns at, desc, interval and zone are also SQL words, so Rewrite must tell column from
  // keyword by position.
  static const auto table = TableBuilder<T>("DbtMeasure")
                                .DB_FIELD(ID, {.PrimaryKey = true})
                                .DB_FIELD(F32)
                                .DB_FIELD(F64)
                                .DB_FIELD(At)
                                .DB_FIELD(Desc)
                                .DB_FIELD(Interval)
                                .DB_FIELD(Zone)
                                .DB_FIELD(CreateTime)
                                .Build();
  return table;
}

std::shared_ptr<CaptureLogs> CaptureLogs::Install() {
  auto c = std::make_shared<CaptureLogs>();
  logging::ReplaceLogger(c);
  return c;
}

// Restores the default logger, not whichever one was in place before Install.
void CaptureLogs::Uninstall() { logging::ReplaceLogger(logging::Default()); }

void CaptureLogs::LogWithCallDepth(logging::LogLevel level, int, const std::source_location& loc, std::string text) {
  std::lock_guard lock(mu_);
  records_.push_back(Captured{level, loc.file_name(), loc.line(), std::move(text)});
}

std::vector<Captured> CaptureLogs::Records() const {
  // The copy is made under the lock and the records stay, unlike in Take.
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<Captured> CaptureLogs::Take() {
  std::lock_guard lock(mu_);
  // Moves the lines out and leaves an empty list in one step under the lock, so no line is lost or
  // returned twice.
  return std::exchange(records_, {});
}

std::optional<DBConfig> TestDBConfig() {
  testsupport::PgEnv env = testsupport::PgEnvFromEnvironment();
  // Without a host there is no test database, and the caller gets nullopt instead of settings that
  // cannot connect.
  if (env.host.empty()) return std::nullopt;
  DBConfig c;
  c.host = env.host;
  c.port = env.port;
  c.username = env.user;
  c.password = env.password;
  c.db = env.dbname;
  c.sslmode = "disable";
  c.max_idle_conns = 4;
  return c;
}

}  // namespace tunvex::db::testing
