// The seed operations: the built-in rows of a new manager database, and the
// runner that creates the registered tables and seeds the ones it created.
//
//   Error err = model::SeedTables(handle);              // after the steps named at SeedTables
//   Error err = model::InitData(model::ECCode{}, tx);   // one seed, inside tx
//
// A seed never ends the process: it logs and returns its error, and the
// caller's transaction rolls back. Each seed writes its rows with one save of
// the whole list; a seed that fails before the save writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/internal_data/internal_data.h"
#include "pkg/db/orm.h"
#include "pkg/model/alert.h"
#include "pkg/model/deploy.h"
#include "pkg/model/fs.h"
#include "pkg/model/osd.h"
#include "pkg/model/server.h"
#include "pkg/model/sys.h"

namespace tunvex::model {

// The folders of the translation files (deployment data).
inline constexpr const char* kAlarmRulesPrefix = "/etc/ruz/common/resource/alarm/rules/alarm_rules.";
inline constexpr const char* kUrlDescPrefix = "/etc/ruz/common/resource/common/url_desc.";
// The system-specs files and the range file, relative to the
// working directory, in reading order.
extern const std::vector<std::string> Files;
extern const std::vector<std::string> Types;
extern const std::vector<std::string> SpecsRTypes;
inline constexpr const char* kSpecsRangeFile = "./conf/system_specs/system_specs_range.yml";
// The seeds read these files only when they are regular files of at most
// this size (real ones hold some hundred kilobytes); anything else fails
// the seed with an error naming the path, without waiting or reading on.
inline constexpr size_t kSeedFileLimit = size_t{16} << 20;

// The process-wide rows of the label and file-service seeds; the seeds leave
// the drawn ids and times in them. Filled by InitSeedLists (after the base
// ids UserID and GroupID exist).
extern std::vector<Label> SystemLabel;
extern std::vector<QfsGroup> SystemGroup;
extern std::vector<QfsUser> SystemUser;
extern std::vector<QfsUserGroupMap> userGroupMap;
void InitSeedLists();

// The language of the translation files: the configuration key "i18n" when it
// is a language tag (letters, digits, "_" and "-"), else "en_US" after a
// warning.
std::string SeedLanguage();

// The alarm-rule translations: alias to text key to text.
using Translations = std::map<std::string, std::map<std::string, std::string>>;
Result<Translations> loadTranslations();

// Writes the matching descriptions of the decoded catalogue translation file
// into "zh_desc" of the rows (in place) and returns them.
internal_data::SeedList& updateZhDescOptimized(internal_data::SeedList& rows,
                                               const std::vector<std::map<std::string, std::string>>& file);

// The seed operations, one per seeded record type; tx is an open transaction.
Error InitData(const AlertRule&, const db::Orm& tx);
Error AutoMigrate(const AlertRule&, const db::Orm& tx);
Error InitData(const InstancePortMatrix&, const db::Orm& tx);
Error InitData(const ServerProduct&, const db::Orm& tx);
Error InitData(const SysConfig&, const db::Orm& tx);
Error InitData(const UrlDesc&, const db::Orm& tx);
Error InitData(const Label&, const db::Orm& tx);
Error InitData(const QfsGroup&, const db::Orm& tx);
Error InitData(const QfsUser&, const db::Orm& tx);
Error InitData(const QfsUserGroupMap&, const db::Orm& tx);
Error InitData(const ECCode&, const db::Orm& tx);
Error InitData(const FSShareDirExportPool&, const db::Orm& tx);
Error InitData(const SystemSpecs&, const db::Orm& tx);
Error InitData(const SystemSpecsRange&, const db::Orm& tx);

// The configuration keys of the installation's values of the system
// settings: the file holding the secret of the DingTalk robot ("dingtalk" /
// "custom_robot"; 64 lower-case hexadecimal digits, the file under the same
// rules as the key file of kSecretKeyFileSetting) and the bcrypt hash of the
// monitoring server's basic-auth password ("pm_auth" /
// "basic_auth_password").
inline constexpr const char* kRobotSecretFileSetting = "security.dingtalk_robot_secret_file";
inline constexpr const char* kPmAuthPasswordHashSetting = "security.pm_auth_password_hash";

// The installation's values of the system settings, read from the loaded
// configuration, for internal_data::Init. A key that is absent leaves its
// value empty after one warning line; a key that is present but unusable
// (unreadable file, wrong form) is an error naming the key. Neither the
// values nor the file's content reach a log line or an error.
Result<internal_data::Secrets> InstallationSecrets();

// The tables that have a seed operation.
const std::vector<const db::TableInfo*>& SeededTables();
// Runs the seed of one table in one transaction attempt on handle (none when
// the table has no seed).
Error SeedTable(const db::Orm& handle, const db::TableInfo& table);

// One seeding run at a time on a database: SeedTables holds the session
// advisory lock kSeedLockKey on a connection of its own for its whole run,
// and a run that finds it held waits (at most kSeedLockWait) until the other
// run has ended, then finds that run's tables and seeds none of them again.
inline constexpr int64_t kSeedLockKey = 0x74756e7665787364;  // "tunvexsd"
inline constexpr std::chrono::minutes kSeedLockWait{10};

// What SeedTables did with one registered table.
struct SeedOutcome {
  const db::TableInfo* table = nullptr;
  bool created = false;  // created (and seeded, when it has a seed) by this run
  bool seeded = false;   // its seed ran and was committed with the table
  int64_t rows = 0;      // the rows its seed wrote
  Error err;             // creation or seed failed: the table was not created
};

// Creates every missing registered table, in registry order, each in its
// own transaction together with its seed, under the seeding lock
// (kSeedLockKey) on a connection of its own (Orm::Dedicated of `handle`): a table whose creation or seed
// fails is rolled back whole (it does not exist afterwards, so the next run
// creates and seeds it again), and the other tables still go on. Then
// brings every table of the migration list that exists to its record's
// definition (AlertRule through AutoMigrate). A table that exists is never
// seeded. Returns the first error (each is logged); when `outcomes` is
// given, one entry per registered table is appended, in registry order.
//
// Before it, a caller runs the tool's start-up steps:
//   conf::InitProcess();                        // internal_data::Init, InitBase, InitSeedLists, RegisterTables
//   config::LoadConfigWithPath(path);           // i18n, module, security.* keys
//   oem::InitCommonConfig();                    // the data folder in the alert rules' expressions
//   internal_data::Init(InstallationSecrets().value);   // the installation's secrets (stop on its error)
// and opens `handle` (db::Open). The working directory holds the
// system-specs files (./conf/system_specs), and the translation files lie
// under /etc/ruz. Secrets are sealed with the key of kSecretKeyFileSetting.
Error SeedTables(const db::Orm& handle, std::vector<SeedOutcome>* outcomes = nullptr);

}  // namespace tunvex::model
