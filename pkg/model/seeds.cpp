/*
 * Fills a new database with its starting rows. SeedTables holds one database session and an
 * advisory lock while it creates each missing table and runs the InitData overload chosen for that
 * table's type, both in one transaction, and then migrates the tables that are to follow the
 * model. The overloads draw on built-in lists, the loaded configuration, and JSON or YAML files
 * named by fixed paths or by the configured language. Four namespace-level lists are filled by
 * InitSeedLists, which has to run before the tables that save them are seeded.
 */
#include "pkg/model/seeds.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "pkg/base/fmt.h"
#include "pkg/config/config.h"
#include "pkg/db/json.h"
#include "pkg/db/migrate.h"
#include "pkg/db/tx.h"
#include "pkg/logging/logging.h"
#include "pkg/model/gen/registry.h"
#include "pkg/model/secret.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/utils/utils.h"

namespace tunvex::model {

using internal_data::SeedList;
using internal_data::SeedRow;

// The positions carry meaning: InitData for SystemSpecs compares a path with Files[1], Files[2]
// and Files[3] to choose the specs name, and what matches none of them is "default". Reordering
// this list without changing those tests would store values under the wrong name. The paths are
// relative, so they resolve against the working directory of the process.
const std::vector<std::string> Files = {
    "./conf/system_specs/default_system_specs.yml",
    "./conf/system_specs/poc_system_specs.yml",
    "./conf/system_specs/commercial_system_specs.yml",
    "./conf/system_specs/single_system_specs.yml",
};
// Section names looked up in each of the four specs files and stored as SpecsType. A name added
// here must also exist as a section in all four files, because a missing section fails the whole
// seed; a section without content is accepted.
const std::vector<std::string> Types = {"server", "cluster", "maintenance", "alert", "gateway", "block", "protocol"};
// The same for the single range file: these sections must exist there, and the name is stored as
// the Module of the range row.
const std::vector<std::string> SpecsRTypes = {"volume", "pool", "gateway"};

std::vector<Label> SystemLabel;
std::vector<QfsGroup> SystemGroup;
std::vector<QfsUser> SystemUser;
std::vector<QfsUserGroupMap> userGroupMap;

// Rebuilds the four lists from scratch, so a second call gives the same rows and no duplicates.
// The lists start out empty, so seeding their tables before this call would hand Save nothing.
void InitSeedLists() {
  SystemLabel.clear();
  for (const char* name : {"Manager", "Metadata", "Gateway", "Storage"}) {
    Label l;
    l.LabelName = name;
    l.Type = enums::LabelType("SYS");
    SystemLabel.push_back(l);
  }
  QfsGroup g;
  g.ID = GroupID;
  g.GroupName = "root";
  g.Gid = 0;
  SystemGroup = {g};
  QfsUser u;
  u.ID = UserID;
  u.UserName = "root";
  u.Uid = 0;
  SystemUser = {u};
  // Ties the user to the group through the same UserID and GroupID constants that were set as
  // their IDs above; the three rows must keep sharing them or the link points at nothing.
  QfsUserGroupMap m;
  m.UserId = UserID;
  m.GroupId = GroupID;
  m.PrimaryGroup = true;
  m.OwnerGroup = false;
  userGroupMap = {m};
}

namespace {

constexpr const char* kDefaultLanguage = "en_US";
// The largest port number; port ranges and their intervals stay within it.
constexpr int64_t kMaxPort = 65535;

// The tag becomes part of a file path, so the accepted characters leave out the dot and the slash:
// "en_US" passes, while "../en" is refused and cannot lead to another directory. Empty text is
// refused too, since it would give a file name without a language.
bool isLanguageTag(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A seed file (translations, specifications): a regular file of at most
// kSeedFileLimit bytes. It is opened without blocking, so a FIFO or a
// device in its place is refused by the regular-file check instead of
// holding the seeding, its lock and its transaction in open or in a read
// without end. Errors name the path.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {std::string(), fmt::Errorf("open %s: %s", path, std::strerror(errno))};
  // Closes the descriptor on each way out of the function, the error returns and the size refusals
  // included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks look at the open descriptor and not at the path, so they describe the very file
  // that is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return {std::string(), fmt::Errorf("stat %s: %s", path, std::strerror(errno))};
  if (!S_ISREG(st.st_mode)) return {std::string(), fmt::Errorf("%s is not a regular file", path)};
  auto tooLarge = [&] {
    return Result<std::string>{std::string(),
                               fmt::Errorf("%s is larger than %d bytes", path, static_cast<int64_t>(kSeedFileLimit))};
  };
  // Refuses an oversized file before any byte is read, which also bounds the reservation below. A
  // file of exactly kSeedFileLimit bytes is still accepted.
  if (static_cast<uint64_t>(st.st_size) > kSeedFileLimit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::string(), fmt::Errorf("read %s: %s", path, std::strerror(errno))};
    if (n == 0) return {std::move(out), Error()};
    // Counted as read: the file may grow after the size was looked at.
    if (out.size() + static_cast<size_t>(n) > kSeedFileLimit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
}

// "t"/true is true, "f"/false (or absent) is false; anything else is an error.
Error takeFlag(SeedRow& row, const char* key, bool& out) {
  out = false;
  auto it = row.find(key);
  if (it == row.end()) return Error();
  // Copied before the erase, which would otherwise destroy the value that is still examined below.
  const SeedRow v = *it;
  row.erase(it);
  if (v.is_boolean()) {
    out = v.get<bool>();
    return Error();
  }
  if (v.is_string() && (v == "t" || v == "f")) {
    out = v == "t";
    return Error();
  }
  return fmt::Errorf("%s: cannot convert %s to a flag", key, v.dump());
}

// A scalar of a system-specs entry as text (numbers and booleans in their
// printed form); an absent key is empty. The error names the key.
Result<std::string> entryText(const config::ConfigTree& entry, const char* key) {
  Result<config::ConfigTree> node = entry.Get(key);
  // A key that cannot be found is not an error here; the callers treat empty text as "not given".
  // Only a present value that has no text form is reported.
  if (node.err) return {std::string(), Error()};
  Result<std::string> text = node.value.String("");
  if (text.err) return {std::string(), fmt::Errorf("%s: %s", key, text.err.Text())};
  return text;
}

// A node of the configuration in one line, for messages: texts as they
// stand, maps as {key: value, ...}, lists as [value, ...].
std::string oneLine(const config::ConfigTree& node) {
  // Tries text first, then map, then list, and recurses into the children. Map keys come out
  // sorted, so an entry with specs_value 8 and description x prints as {description: x,
  // specs_value: 8}. A node that is none of the three prints as nothing, so building an error
  // message never fails itself.
  if (Result<std::string> text = node.String(""); !text.err) return text.value;
  std::string out;
  if (Result<std::map<std::string, config::ConfigTree>> m = node.Map(""); !m.err) {
    for (const auto& [key, value] : m.value) out += (out.empty() ? "" : ", ") + key + ": " + oneLine(value);
    return "{" + out + "}";
  }
  if (Result<std::vector<config::ConfigTree>> l = node.List(""); !l.err) {
    for (const auto& value : l.value) out += (out.empty() ? "" : ", ") + oneLine(value);
    return "[" + out + "]";
  }
  return out;
}

// The entry of a failed "parse info" message: its key and its value, so the
// reader finds the entry and sees what it holds.
std::string entryOf(const std::string& key, const config::ConfigTree& entry) { return key + " " + oneLine(entry); }

// A section of a system-specs file: its entries, none when the section is
// present without content, or the error "config map %s failed: %s".
Result<std::map<std::string, config::ConfigTree>> section(const config::ConfigTree& tree, const std::string& name) {
  Result<std::map<std::string, config::ConfigTree>> m = tree.Map(name);
  if (!m.err) return m;
  // Tells an empty section from a wrong one after Map has refused it. A node that exists but is
  // neither text nor list counts as empty and yields no entries; a missing name, or a section
  // holding a text or a list, stays an error.
  Result<config::ConfigTree> node = tree.Get(name);
  if (!node.err && node.value.String("").err && node.value.List("").err) return {{}, Error()};  // empty
  return {{}, logging::Errorf("config map %s failed: %s", name, m.err.Text())};
}

Result<config::ConfigTree> parseSpecsFile(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (text.err) return {{}, logging::Errorf("parse config from %s failed: %s", path, text.err.Text())};
  Result<config::ConfigTree> tree = config::ParseConfig(text.value);
  if (tree.err) return {{}, logging::Errorf("parse config from %s failed: %s", path, tree.err.Text())};
  return tree;
}

Result<double> toDouble(const std::string& s) {
  // An absent limit arrives as empty text and counts as 0.
  if (s.empty()) return {0, Error()};
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5" gives 1.5, while "10k" stops at the k and is refused
  // instead of being stored as 10. Text without any digits leaves end at the start and is refused
  // as well.
  if (end == s.c_str() || *end != '\0') return {0, fmt::Errorf("invalid number %q", s)};
  return {d, Error()};
}

}  // namespace

// Cannot fail for its callers: a configuration that is not loaded, an unreadable setting or a
// malformed tag is logged as a warning and answered with the default language. The alert rule and
// URL description seeds both build their file names from it.
std::string SeedLanguage() {
  Result<std::string> lang = config::Config() != nullptr ? config::Config()->String("i18n")
                                                         : Result<std::string>{"", NewError("config not loaded")};
  if (lang.err) {
    logging::Warnf("get manager i18n failed: %v", lang.err);
    return kDefaultLanguage;
  }
  if (!isLanguageTag(lang.value)) {
    logging::Warnf("get manager i18n failed: %v", fmt::Errorf("not a language tag: %q", lang.value));
    return kDefaultLanguage;
  }
  return lang.value;
}

// Can return entries and an error together. A file that cannot be read or is not a JSON object
// gives no entries, but a single bad entry or text is skipped, the first such problem is kept as
// the error, and the rest stays usable. Callers therefore have to look at both halves.
Result<Translations> loadTranslations() {
  const std::string path = kAlarmRulesPrefix + SeedLanguage() + ".json";
  Result<std::string> text = readFile(path);
  if (text.err) return {{}, text.err};
  // Parsing with exceptions switched off: broken JSON comes back as a discarded value, which the
  // next line tests.
  nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {{}, fmt::Errorf("decode %s: not a JSON object of objects", path)};
  Translations out;
  Error bad;
  for (auto& [alias, texts] : doc.items()) {
    if (!texts.is_object()) {
      if (!bad) bad = fmt::Errorf("decode %s: entry %q is not an object", path, alias);
      continue;
    }
    // Creates the entry before its texts are looked at, so an alias with an empty object still
    // counts as found and its rule is not skipped.
    auto& entry = out[alias];
    for (auto& [key, value] : texts.items()) {
      if (value.is_string())
        entry[key] = value.get<std::string>();
      else if (!bad)
        bad = fmt::Errorf("decode %s: %s.%s is not a text", path, alias, key);
    }
  }
  return {out, bad};
}

// The first parameter only selects the overload. Each built-in rule is joined with its translation
// by rule_alias and then copied into a record. A rule without a textual alias, without a
// translation or without a name is left out, while a bad flag or a failed copy ends the seed with
// an error.
Error InitData(const AlertRule&, const db::Orm& tx) {
  Result<Translations> tr = loadTranslations();
  // Logged and not returned, because the entries that could be read are still in tr.value and are
  // used below.
  if (tr.err) logging::Errorf("load translations failed: %v", tr.err);
  SeedList rules = internal_data::GetAlertRules();
  std::vector<AlertRule> out;
  for (size_t index = 0; index < rules.size(); ++index) {
    SeedRow& rule = rules[index];
    auto alias = rule.find("rule_alias");
    if (alias == rule.end() || !alias->is_string()) continue;
    auto entry = tr.value.find(alias->get<std::string>());
    if (entry == tr.value.end()) {
      logging::Errorf("rule alias %s not found ", alias->get<std::string>());
      continue;
    }
    // Only texts that the translation has replace those of the built-in rule; for a missing key
    // the rule keeps its own value, if it has one.
    for (const char* key : {"rule_name", "summary", "describe"}) {
      auto text = entry->second.find(key);
      if (text != entry->second.end()) rule[key] = text->second;
    }
    AlertRule rec;
    bool internal = false, active = false;
    if (Error err = takeFlag(rule, "is_internal", internal)) return logging::Errorf("%s", err.Text());
    if (Error err = takeFlag(rule, "active", active)) return logging::Errorf("%s", err.Text());
    if (Error err = db::Copy(rec, rule)) return logging::Errorf("%s", err.Text());
    // Set after the copy, as takeFlag has removed both keys from the row and the copy cannot
    // supply them.
    rec.IsInternal = internal;
    rec.Active = active;
    if (rec.RuleName.empty()) {
      logging::Errorf("rule name empty index:%d", index);
      continue;
    }
    out.push_back(std::move(rec));
  }
  return tx.Save(out);
}

Error AutoMigrate(const AlertRule&, const db::Orm& tx) {
  logging::Infof("start automigrate alertRules");
  if (Error err = db::AutoMigrate<AlertRule>(tx)) {
    logging::Errorf("auto migrate AlertRule err %v", err);
    return err;
  }
  return Error();
}

// Starts from the built-in port rows and lays the configured ranges of each module over them by
// port name; a name that is not built in becomes a new row. Nothing is saved until all ranges have
// been read and checked for overlap, so a bad configuration leaves no partial matrix.
Error InitData(const InstancePortMatrix&, const db::Orm& tx) {
  std::vector<InstancePortMatrix> rows;
  std::map<std::string, size_t> byName;
  for (const SeedRow& row : internal_data::InstancePortMatrices()) {
    InstancePortMatrix rec;
    if (Error err = db::Copy(rec, row)) return logging::Errorf("%s", err.Text());
    // Holds positions and not pointers, since rows grows later and may move its elements. If a
    // name occurs twice, the later row is the one the configuration changes.
    byName[rec.PortName] = rows.size();
    rows.push_back(std::move(rec));
  }
  Result<std::map<std::string, config::ConfigTree>> modules =
      config::Config() != nullptr
          ? config::Config()->Map("module")
          : Result<std::map<std::string, config::ConfigTree>>{{}, NewError("config not loaded")};
  // Without a readable "module" section the seed fails, even though built-in rows are at hand.
  if (modules.err) return logging::Errorf("read module failed %v", modules.err);
  std::vector<utils::PortRange> ranges;
  for (const auto& [name, module] : modules.value) {
    Result<std::map<std::string, config::ConfigTree>> matrix = module.Map("port_matrix");
    if (matrix.err) {
      // Map fails both for an absent key and for a value of the wrong shape. Get separates the
      // two: an absent matrix skips the module, a malformed one is an error.
      if (module.Get("port_matrix").err) continue;  // the module configures no ports
      return logging::Errorf("%s", matrix.err.Text());
    }
    // A module name that the protocol enumeration does not know keeps number 0; its ports are
    // still checked and stored.
    int32_t moduleNo = 0;
    auto known = agentpb::Module_value().find(name);
    if (known != agentpb::Module_value().end()) moduleNo = known->second;
    for (const auto& [portName, range] : matrix.value) {
      utils::PortRange r;
      // An absent key is 0, as in a decoded range; a present one must be a whole number.
      int64_t* fields[] = {&r.Start, &r.End, &r.PortInterval};
      const char* keys[] = {"start", "end", "port_interval"};
      for (int k = 0; k < 3; ++k) {
        if (range.Get(keys[k]).err) continue;
        Result<int64_t> v = range.Int(keys[k]);
        if (v.err) return logging::Errorf("%s", v.err.Text());
        // Checked before the overlap check and the 32-bit fields: a larger
        // value would wrap onto another port.
        if (v.value < 0 || v.value > kMaxPort) {
          return logging::Errorf("module.%s.port_matrix.%s.%s: %d is outside the port range 0..%d", name, portName,
                                 keys[k], v.value, kMaxPort);
        }
        *fields[k] = v.value;
      }
      // Collected for each configured port, whether it changes a row or adds one. Built-in rows
      // that the configuration does not mention are not part of the overlap check.
      ranges.push_back(r);
      auto at = byName.find(portName);
      if (at != byName.end()) {
        InstancePortMatrix& rec = rows[at->second];
        rec.Module = static_cast<::agent::Module>(moduleNo);
        // The narrowing to 32 bits loses nothing because of the check above. Without it
        // 4294967376, which is 2^32 + 80, would become port 80.
        rec.PortStart = static_cast<int32_t>(r.Start);
        rec.PortEnd = static_cast<int32_t>(r.End);
        rec.PortInterval = static_cast<int32_t>(r.PortInterval);
      } else {
        InstancePortMatrix rec;
        rec.Module = static_cast<::agent::Module>(moduleNo);
        rec.PortStart = static_cast<int32_t>(r.Start);
        rec.PortInterval = static_cast<int32_t>(r.PortInterval);
        rec.PortEnd = static_cast<int32_t>(r.End);
        rec.PortName = portName;
        // Registers the new row, so the same port name in a later module changes this row instead
        // of adding a second one. Modules come in name order, so the last one by name sets the
        // stored values, while both ranges remain in the overlap check.
        byName[portName] = rows.size();
        rows.push_back(std::move(rec));
      }
    }
  }
  auto [overlap, pair] = utils::CheckOverlap(ranges);
  if (overlap)
    return logging::Errorf("port_matrix overlap!not started this time: range[[%d,%d],[%d,%d]]\n", pair[0].Start,
                           pair[0].End, pair[1].Start, pair[1].End);
  if (rows.empty()) {
    std::printf("no data to save\n");
    return Error();
  }
  return tx.Save(rows);
}

Error InitData(const ServerProduct&, const db::Orm& tx) {
  std::vector<ServerProduct> rows;
  for (const SeedRow& row : internal_data::ServerProducts()) {
    ServerProduct rec;
    if (Error err = db::Copy(rec, row)) return logging::Errorf("%s", err.Text());
    // form_factors is taken over by hand and has to be a JSON integer: 2 is accepted, while "2",
    // 2.0 or null ends the seed with an error. An absent key leaves the field as the copy left it.
    auto ff = row.find("form_factors");
    if (ff != row.end()) {
      if (!ff->is_number_integer()) return logging::Errorf("form_factors: not an integer: %s", ff->dump());
      rec.FormFactors = ff->get<int64_t>();
    }
    rows.push_back(std::move(rec));
  }
  return tx.Save(rows);
}

Error InitData(const SysConfig&, const db::Orm& tx) {
  // A setting already stored under its group and key is left as it is: the
  // rows without a fixed id get a fresh one at every start.
  Result<db::Rows> stored = tx.Raw(R"(SELECT "config_type", "config_key" FROM "sys_config")");
  if (stored.err) return stored.err;
  // Group and key together identify a setting; the same key under another group is a different
  // one. This matters when SeedTable runs on a table that already has rows, where stored values
  // must survive. In a table just created by SeedTables the set is empty.
  std::set<std::pair<std::string, std::string>> have;
  for (int i = 0; i < stored.value.Size(); ++i) {
    std::string type, key;
    if (Error err = stored.value.Scan(i, 0, type)) return err;
    if (Error err = stored.value.Scan(i, 1, key)) return err;
    have.emplace(type, key);
  }
  std::vector<SysConfig> rows;
  for (const SeedRow& row : internal_data::SysConfigInitData()) {
    SysConfig rec;
    if (Error err = db::Copy(rec, row)) return logging::Errorf("%s", err.Text());
    if (have.count({rec.ConfigType, rec.ConfigKey}) != 0) continue;
    rows.push_back(std::move(rec));
  }
  // With everything stored already there is nothing to write, and that is a success.
  if (rows.empty()) return Error();
  return tx.Save(rows);
}

// Changes the given rows in place and returns the same list. The maps of the file are merged
// first, and a code that occurs twice takes the text of the later map. A row with code 1001 is
// looked up under the text "1001"; a row without an integer code or without a match keeps its
// zh_desc.
internal_data::SeedList& updateZhDescOptimized(internal_data::SeedList& rows,
                                               const std::vector<std::map<std::string, std::string>>& file) {
  std::map<std::string, std::string> merged;
  for (const auto& m : file)
    for (const auto& [code, text] : m) merged[code] = text;
  for (SeedRow& row : rows) {
    auto code = row.find("code");
    if (code == row.end() || !code->is_number_integer()) continue;
    auto text = merged.find(std::to_string(code->get<int64_t>()));
    if (text != merged.end()) row["zh_desc"] = text->second;
  }
  return rows;
}

// Stricter than the alert rule seed: a file that is missing, is not an array, or has one entry of
// the wrong form fails the seed before any row is built. The texts come from the file of
// SeedLanguage, whichever language that is.
Error InitData(const UrlDesc&, const db::Orm& tx) {
  const std::string path = kUrlDescPrefix + SeedLanguage() + ".json";
  Result<std::string> text = readFile(path);
  if (text.err) {
    logging::Errorf("read json file %s error: %v", path, text.err);
    return text.err;
  }
  std::vector<std::map<std::string, std::string>> file;
  Error decodeErr;
  nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    decodeErr = fmt::Errorf("%s is not a JSON array of objects", path);
  } else {
    for (const auto& item : doc) {
      if (!item.is_object()) {
        decodeErr = fmt::Errorf("%s: an entry is not an object of texts", path);
        break;
      }
      std::map<std::string, std::string> m;
      for (const auto& [code, desc] : item.items()) {
        if (!desc.is_string()) {
          decodeErr = fmt::Errorf("%s: code %s has no text", path, code);
          break;
        }
        m[code] = desc.get<std::string>();
      }
      // The break above leaves only the inner loop; this one ends the outer loop, so the first
      // error is kept and the half-read map is not added.
      if (decodeErr) break;
      file.push_back(std::move(m));
    }
  }
  if (decodeErr) {
    logging::Errorf("load json file %s error: %v", path, decodeErr);
    return decodeErr;
  }
  std::vector<UrlDesc> rows;
  // The function takes and returns a non-const reference, so the loop runs over the list held by
  // internal_data and the replaced texts remain in it after this call.
  for (const SeedRow& row : updateZhDescOptimized(internal_data::UrlDesc(), file)) {
    UrlDesc rec;
    if (Error err = db::Copy(rec, row)) return logging::Errorf("%s", err.Text());
    rows.push_back(std::move(rec));
  }
  return tx.Save(rows);
}

// This and the next three save the lists as InitSeedLists left them and compute nothing
// themselves.
Error InitData(const Label&, const db::Orm& tx) { return tx.Save(SystemLabel); }
Error InitData(const QfsGroup&, const db::Orm& tx) { return tx.Save(SystemGroup); }
Error InitData(const QfsUser&, const db::Orm& tx) { return tx.Save(SystemUser); }
Error InitData(const QfsUserGroupMap&, const db::Orm& tx) { return tx.Save(userGroupMap); }

Error InitData(const ECCode&, const db::Orm& tx) {
  std::vector<ECCode> rows(2);
  rows[0].DataChunkCount = 2;
  rows[0].CodingChunkCount = 1;
  // The share of data chunks in the total: 2 / (2 + 1), and for the second row 4 / (4 + 2), both
  // cut to 0.6666. It is not calculated, so a new row needs its own matching value.
  rows[0].EffectiveProportion = 0.6666f;
  rows[1].DataChunkCount = 4;
  rows[1].CodingChunkCount = 2;
  rows[1].EffectiveProportion = 0.6666f;
  return tx.Save(rows);
}

// Fills the pool with 4096 inactive entries whose IDs are the texts "1" to "4096"; the loop index
// starts at 0, hence the + 1.
Error InitData(const FSShareDirExportPool&, const db::Orm& tx) {
  std::vector<FSShareDirExportPool> rows(4096);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].ID = std::to_string(i + 1);
    rows[i].IsActive = false;
  }
  return tx.Save(rows);
}

// Gathers the rows of all four files before saving, so an unreadable file, a missing section or a
// bad entry in any of them means that none is stored. The same key may occur in several files, as
// the specs name tells the rows apart.
Error InitData(const SystemSpecs&, const db::Orm& tx) {
  std::vector<SystemSpecs> rows;
  for (const std::string& path : Files) {
    Result<config::ConfigTree> tree = parseSpecsFile(path);
    if (tree.err) return tree.err;
    std::string specs = "default";
    if (path == Files[1]) specs = "poc";
    if (path == Files[2]) specs = "commercial";
    if (path == Files[3]) specs = "single";
    for (const std::string& type : Types) {
      Result<std::map<std::string, config::ConfigTree>> entries = section(tree.value, type);
      if (entries.err) return entries.err;
      for (const auto& [key, entry] : entries.value) {
        Result<std::string> value = entryText(entry, "specs_value");
        Result<std::string> desc = entryText(entry, "description");
        // If both texts are bad, the one of specs_value is reported.
        Error err = value.err ? value.err : desc.err;
        if (err) return logging::Errorf("parse info: %v failed: %s", entryOf(key, entry), err.Text());
        SystemSpecs rec;
        rec.Specs = specs;
        rec.SpecsType = type;
        rec.SpecsKey = key;
        rec.SpecsValue = value.value;
        rec.Description = desc.value;
        rows.push_back(std::move(rec));
      }
    }
  }
  return tx.Save(rows);
}

Error InitData(const SystemSpecsRange&, const db::Orm& tx) {
  Result<config::ConfigTree> tree = parseSpecsFile(kSpecsRangeFile);
  if (tree.err) return tree.err;
  std::vector<SystemSpecsRange> rows;
  for (const std::string& type : SpecsRTypes) {
    Result<std::map<std::string, config::ConfigTree>> entries = section(tree.value, type);
    if (entries.err) return entries.err;
    for (const auto& [key, entry] : entries.value) {
      SystemSpecsRange rec;
      Result<std::string> valueType = entryText(entry, "value_type");
      Result<std::string> minText = entryText(entry, "min_value");
      Result<std::string> maxText = entryText(entry, "max_value");
      Result<std::string> enumValue = entryText(entry, "enum_value");
      Result<std::string> modify = entryText(entry, "is_modify");
      Error err;
      // Keeps the first error in the order listed; the later tests are guarded by !err and do not
      // replace it.
      for (const Result<std::string>* r : {&valueType, &minText, &maxText, &enumValue, &modify})
        if (!err && r->err) err = r->err;
      // Done before err is looked at, which does no harm: a text that failed to load is empty here
      // and converts to 0 without an error of its own.
      Result<double> minV = toDouble(minText.value), maxV = toDouble(maxText.value);
      if (!err && minV.err) err = fmt::Errorf("min_value: %s", minV.err.Text());
      if (!err && maxV.err) err = fmt::Errorf("max_value: %s", maxV.err.Text());
      if (!err && !modify.value.empty() && modify.value != "true" && modify.value != "false")
        err = fmt::Errorf("is_modify: invalid boolean %q", modify.value);
      if (err) return logging::Errorf("parse info: %v failed: %s", entryOf(key, entry), err.Text());
      rec.ValueType = valueType.value;
      rec.MinValue = minV.value;
      rec.MaxValue = maxV.value;
      rec.EnumValue = enumValue.value;
      rec.Module = type;
      // An absent is_modify means false. Other spellings, such as "yes" or "True", were refused
      // above and are not silently read as false.
      rec.IsModify = modify.value == "true";
      rec.SpecsKey = key;
      rows.push_back(std::move(rec));
    }
  }
  return tx.Save(rows);
}

namespace {

// Settings of the installation, by configuration key and setting.
constexpr const char* kRobotSetting = "dingtalk/custom_robot";
constexpr const char* kPmAuthSetting = "pm_auth/basic_auth_password";
constexpr size_t kRobotSecretSize = 64;
constexpr size_t kSecretFileLimit = 4096;

// True for empty text as well, so the caller checks the length separately.
bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The robot secret from its file: a regular file held as the key file is
// (SecretFileProblem), holding the secret and at most trailing white space. Errors name the key
// and the file, never the content.
Result<std::string> readRobotSecret(const std::string& path) {
  const char* key = kRobotSecretFileSetting;
  // Without blocking: a FIFO or a device would wait in open for a partner
  // or a carrier; the regular-file check below refuses them.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return logging::Errorf("%s: open %s failed: %s", key, path, std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return logging::Errorf("%s: stat %s failed: %s", key, path, std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return logging::Errorf("%s: %s is not a regular file", key, path);
  if (std::string problem = SecretFileProblem(st, path); !problem.empty()) {
    return logging::Errorf("%s: %s %s", key, path, problem);
  }
  char buf[kSecretFileLimit];
  struct Wipe {
    char* p;
    // Runs on each return after this point and clears the secret from the stack. OPENSSL_cleanse
    // is used because the compiler may drop a plain memset on a buffer that is not read again. The
    // returned string is built before the destructors run, so it is complete.
    ~Wipe() { OPENSSL_cleanse(p, kSecretFileLimit); }
  } wipe{buf};
  size_t got = 0;
  // A read may deliver less than asked for, so reading goes on until the end of the file or until
  // the buffer is full.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return logging::Errorf("%s: read %s failed: %s", key, path, std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  while (got > 0 && std::strchr(" \t\r\n", buf[got - 1]) != nullptr) --got;
  // Measured after trailing white space is gone: 64 digits and a newline are 65 bytes read and
  // leave the 64 that are required. White space in front is not removed and makes the file
  // invalid.
  std::string_view secret(buf, got);
  if (secret.size() != kRobotSecretSize || !isLowerHex(secret)) {
    return logging::Errorf("%s: %s must hold exactly %d lower-case hexadecimal digits", key, path, kRobotSecretSize);
  }
  return std::string(secret);
}

}  // namespace

// A setting that is absent and one that is wrong are treated differently: an absent one gives a
// warning and an empty value, while one that is present but unusable is an error, so a mistyped
// path or hash does not pass unnoticed as an empty setting.
Result<internal_data::Secrets> InstallationSecrets() {
  const config::ConfigTree* cfg = config::Config();
  if (cfg == nullptr) return logging::Errorf("installation secrets: the configuration is not loaded");
  internal_data::Secrets out;
  if (cfg->Get(kRobotSecretFileSetting).err) {
    logging::Warnf("%s is not set: the setting %s is seeded empty", std::string(kRobotSecretFileSetting),
                   std::string(kRobotSetting));
  } else {
    Result<std::string> path = cfg->String(kRobotSecretFileSetting);
    if (path.err || path.value.empty()) {
      return logging::Errorf("%s: not a file path", std::string(kRobotSecretFileSetting));
    }
    Result<std::string> secret = readRobotSecret(path.value);
    if (secret.err) return secret.err;
    out.dingtalk_robot_secret = std::move(secret.value);
  }
  if (cfg->Get(kPmAuthPasswordHashSetting).err) {
    logging::Warnf("%s is not set: the setting %s is seeded empty", std::string(kPmAuthPasswordHashSetting),
                   std::string(kPmAuthSetting));
  } else {
    Result<std::string> hash = cfg->String(kPmAuthPasswordHashSetting);
    // A clear password given by mistake is neither shown nor taken, nor a
    // hash of a cost that bcrypt refuses (the monitoring server's basic
    // auth would fail at run time).
    if (hash.err || !IsPasswordHash(hash.value)) {
      return logging::Errorf(
          "%s: not a bcrypt hash of cost 04 to 31 (give the hash of the password, never the password)",
          std::string(kPmAuthPasswordHashSetting));
    }
    out.pm_auth_password_hash = std::move(hash.value);
  }
  return out;
}

namespace {

// Links a table to the function that fills it. The descriptor's address serves as the identity of
// the table.
struct Seed {
  const db::TableInfo* table;
  Error (*run)(const db::Orm& tx);
};

template <class T>
Seed seedOf() {
  // T{} carries no data and only picks the InitData overload for T. The lambda captures nothing,
  // which is what lets it convert to the plain function pointer in Seed.
  return {&T::Descriptor(), [](const db::Orm& tx) { return InitData(T{}, tx); }};
}

// The registry of seeds, built once on first use. An InitData overload for a new type takes effect
// only when the type is listed here; otherwise its table is created but stays empty. The order
// sets that of SeededTables, while SeedTables follows MustExistTable.
const std::vector<Seed>& seeds() {
  static const std::vector<Seed> all = {
      seedOf<AlertRule>(),
      seedOf<InstancePortMatrix>(),
      seedOf<ServerProduct>(),
      seedOf<SysConfig>(),
      seedOf<UrlDesc>(),
      seedOf<Label>(),
      seedOf<QfsGroup>(),
      seedOf<QfsUser>(),
      seedOf<QfsUserGroupMap>(),
      seedOf<ECCode>(),
      seedOf<FSShareDirExportPool>(),
      seedOf<SystemSpecs>(),
      seedOf<SystemSpecsRange>(),
  };
  return all;
}

}  // namespace

const std::vector<const db::TableInfo*>& SeededTables() {
  static const std::vector<const db::TableInfo*> tables = [] {
    std::vector<const db::TableInfo*> out;
    for (const Seed& s : seeds()) out.push_back(s.table);
    return out;
  }();
  return tables;
}

// Compares addresses and not names, so the table must be the very object that T::Descriptor()
// refers to. Null means that the table has no starting rows, which is not an error.
const Seed* seedFor(const db::TableInfo& table) {
  for (const Seed& s : seeds())
    if (s.table == &table) return &s;
  return nullptr;
}

// Runs the seed in a transaction without creating the table or checking whether it has rows,
// unlike SeedTables. A table without a seed is a success that does nothing.
Error SeedTable(const db::Orm& handle, const db::TableInfo& table) {
  const Seed* seed = seedFor(table);
  if (seed == nullptr) return Error();
  return db::RunTxAttempt(handle, seed->run, std::source_location::current());
}

namespace {

// Takes the seeding lock on `session`: at once when it is free, else after a
// line that says what the run waits for.
Error lockSeeding(const db::Orm& session) {
  // Answers at once with true or false instead of waiting, so the message about waiting appears
  // just when another session really holds the lock.
  Result<db::Rows> tried = session.Raw("SELECT pg_try_advisory_lock(?::bigint)", kSeedLockKey);
  bool locked = false;
  Error err = tried.err ? tried.err : tried.value.Scan(0, 0, locked);
  if (err) return logging::Errorf("take the seeding lock failed: %v", err);
  if (locked) return Error();
  logging::Infof("another seeding run of this database holds the seeding lock: waiting for it to end (at most %v)",
                 kSeedLockWait);
  err = session.AdvisoryLock(kSeedLockKey, kSeedLockWait);
  // Running out of time is told apart from a failed statement, since it means that the other run
  // is still busy and not that the database has a problem.
  if (err == db::ErrLockTimeout) {
    return logging::Errorf("another seeding run of this database is still running: gave up waiting after %v",
                           kSeedLockWait);
  }
  if (err) return logging::Errorf("take the seeding lock failed: %v", err);
  return Error();
}

}  // namespace

Error SeedTables(const db::Orm& pooled, std::vector<SeedOutcome>* outcomes) {
  // Two runs on one new database would create the same tables at once (and
  // fail on PostgreSQL's catalogue): they take turns. The lock lives with
  // the session of this connection, which every statement of the run uses
  // and which closes when the run ends.
  Result<db::Orm> session = pooled.Dedicated();
  if (session.err) return logging::Errorf("open a connection for the seeding run failed: %v", session.err);
  // Must come before the first table is looked at, or another run could create tables between the
  // check and the creation. The lock belongs to the session, so it outlasts the single
  // transactions below.
  if (Error err = lockSeeding(session.value)) return err;
  const db::Orm& handle = session.value;
  Error first;
  std::set<const db::TableInfo*> failed;
  for (const db::TableInfo* table : gen::MustExistTable()) {
    const Seed* seed = seedFor(*table);
    SeedOutcome out;
    // The table and its rows commit together: a failure leaves no table.
    Error err = db::RunTxAttempt(
        handle,
        [&](const db::Orm& tx) -> Error {
          // Starts from a blank outcome, so nothing from an earlier run of this function could
          // remain in it.
          out = SeedOutcome{};
          out.table = table;
          std::vector<const db::TableInfo*> created;
          const db::TableInfo* one[] = {table};
          if (Error e = db::CreateTables(tx, one, &created)) return e;
          out.created = !created.empty();
          // A table that existed before is left alone, whatever it holds, so restarts do not
          // overwrite changed rows. It is reported with created and seeded both false.
          if (!out.created || seed == nullptr) return Error();
          if (Error e = seed->run(tx)) return e;
          Result<int64_t> rows = db::CountRows(tx, *table);
          if (rows.err) return rows.err;
          out.seeded = true;
          out.rows = rows.value;
          return Error();
        },
        std::source_location::current());
    if (err) {
      // The function may already have marked the table as created or seeded, but the rollback
      // undid that, so the outcome is rebuilt with just the table and the error.
      out = SeedOutcome{};
      out.table = table;
      out.err = err;
      failed.insert(table);
      if (seed != nullptr)
        logging::Errorf("seed table %s failed: %v", table->Name(), err);
      else
        logging::Errorf("create table %s failed: %v", table->Name(), err);
      // The loop goes on with the next table after a failure; the caller gets the first error, and
      // each table's own error is in outcomes if that list was passed.
      if (!first) first = err;
    }
    if (outcomes) outcomes->push_back(std::move(out));
  }
  for (const db::TableInfo* table : gen::AutoMigrateTable()) {
    // Not created above: left missing, so that the next run creates and
    // seeds it instead of the migration creating it empty.
    if (failed.count(table) != 0) continue;
    const db::TableInfo* one[] = {table};
    // AlertRule goes through its own AutoMigrate, which logs its failure itself; that is why the
    // message below leaves this table out.
    Error err = table == &AlertRule::Descriptor() ? AutoMigrate(AlertRule{}, handle) : db::AutoMigrate(handle, one);
    if (err) {
      if (table != &AlertRule::Descriptor()) logging::Errorf("migrate table %s failed: %v", table->Name(), err);
      if (!first) first = err;
    }
  }
  return first;
}

}  // namespace tunvex::model
