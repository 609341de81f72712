// The seed operations: the built-in rows of a new manager database, and the
// runner that creates the registered tables and seeds the ones it created.
//
//   Error err = model::SeedTables(db::DB.DB);   // after RegisterTables and internal_data::Init
//   Error err = model::InitData(model::ECCode{}, tx);   // one seed, inside tx
//
// A seed never ends the process: it logs and returns its error, and the
// caller's transaction rolls back. Each seed writes its rows with one save of
// the whole list; a seed that fails before the save writes nothing.
#pragma once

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

// The tables that have a seed operation, in seeding order.
const std::vector<const db::TableInfo*>& SeededTables();
// Runs the seed of one table in one transaction attempt on handle (none when
// the table has no seed).
Error SeedTable(const db::Orm& handle, const db::TableInfo& table);

// Creates every missing registered table, migrates the tables of the
// migration list, and seeds each table that it created, each seed in its
// own transaction. A failing seed rolls back alone; the others still run.
// Returns the first error (also logged).
Error SeedTables(const db::Orm& handle);

}  // namespace tunvex::model
