/*
 * Checks the alert-rule list that GetAlertRules builds, first in-process and then with promtool. A
 * fixture pins the two global settings oem::Vendor and oem::HostDataDir, which GetAlertRules reads
 * at each call, and puts them back afterwards. The in-process tests compare the keys, kinds, texts
 * and digest of the list and trace how the settings are escaped. The promtool tests turn rules
 * into JSON rule files in a temporary folder, run the tool on them and judge its exit status; they
 * are skipped where the tool is not found.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/oem/oem.h"
#include "pkg/db/internal_data/internal_data.h"

// GoogleTest would print a JSON value as a container of itself, without end.
namespace nlohmann {
inline void PrintTo(const json& value, std::ostream* out) { *out << value.dump(); }
}  // namespace nlohmann

namespace tunvex::internal_data {
namespace {

namespace fs = std::filesystem;

// The digest, the reference expressions and the literal texts expected below hold for these two
// values only, so changing either means changing those as well.
constexpr const char* kDefaultVendor = "VX";
constexpr const char* kDefaultHostDataDir = "/var/data/harbex";
// Searched for as plain text, so the blanks inside the braces count.
constexpr const char* kPlaceholder = "{{ . }}";

// One alias per rule, in list order. An alias that stands twice in a row belongs to two rules
// sharing one name, so the place in the list, not the alias, identifies a rule.
const std::vector<std::string> kAliases = {
    "HostUnusualDiskWriteLatency",
    "HostUnusualDiskReadLatency",
    "HostCpuHighIowait",
    "HostDiskUsage",
    "HostDiskUsage",
    "HostFilesystemDeviceError",
    "HostOutOfInodes",
    "HostOomKillDetected",
    "HostCpuUsage",
    "HostCpuUsage",
    "HostSystemdServiceCrashed",
    "HostNetstatTcpCurrEstab",
    "SlowDiskDiagnosis",
    "HostWriteCache",
    "ContainerCpuUsage",
    "ContainerCpuUsage",
    "HostOutOfMemory",
    "HostOutOfMemory",
    "NodeNicUp",
    "UsageDiskOffline",
    "DiskOffline",
    "SSDLifeUsedRatio",
    "SSDLifeUsedRatio",
    "BootDiskIOPressure",
    "QuorlanOsdDiskUnusual",
    "QuorlanOsdDown",
    "SysAgentDown",
    "ContainerMemoryUsage",
    "ContainerMemoryUsage",
    "QuorlanOutOfOsdDiskCapacity",
    "QuorlanOutOfOsdDiskCapacity",
    "QuorlanOutOfOsdONodeDiskCapacity",
    "QuorlanOutOfOsdONodeDiskCapacity",
    "QuorlanGrpcQuantile99",
    "QuorlanGrpcQuantile99",
    "QuorlanHeartbeatPacketLoss",
    "InstanceStateDown",
    "MetaClusterCapacity",
    "SysEmailServerConnect",
    "TikvGrpcQuantile99",
    "SysClockSourceConnect",
    "SysHostClockSkew",
    "SysClockServiceStatus",
    "SuboptimalNetworkHealth",
    "NetworkAnomaly",
    "QuorlanPoolUsage",
    "QuorlanPoolUsage",
    "QuorlanMasterBalance",
    "NetworkCardConfFailure",
    "QuorlanqagentOffline",
    "SysBackupFailure",
    "QuorlanUssIoBreak",
    "ProcessRestart",
    "UssFakeDeath",
    "OSDFakeDeath",
};

// Places (from 0) of the rules whose expressions take the settings.
constexpr size_t kDiskUsageWarning = 3, kDiskUsageCritical = 4, kFilesystemDeviceError = 5;
// Test messages number the rules from 1, so place 50 is reported as "rule 51".
constexpr size_t kWriteCache = 13, kBackupFailure = 50;

enum class Kind { kText, kInteger, kBoolean };

// Every key a rule may carry, with the kind the alert-rule record's field
// takes ("create_by" has no field and is always empty text).
const std::map<std::string, Kind> kKeyKinds = {
    {"rule_name", Kind::kText},         {"rule_name_en", Kind::kText},
    {"rule_alias", Kind::kText},        {"rule_type", Kind::kText},
    {"resource_type", Kind::kText},     {"summary", Kind::kText},
    {"describe", Kind::kText},          {"summary_en", Kind::kText},
    {"describe_en", Kind::kText},       {"expr", Kind::kText},
    {"expr_pattern", Kind::kText},      {"thresholds_value", Kind::kInteger},
    {"thresholds_min", Kind::kInteger}, {"thresholds_max", Kind::kInteger},
    {"thresholds_unit", Kind::kText},   {"for", Kind::kInteger},
    {"for_min", Kind::kInteger},        {"for_max", Kind::kInteger},
    {"evaluation", Kind::kInteger},     {"severity", Kind::kText},
    {"is_internal", Kind::kBoolean},    {"active", Kind::kBoolean},
    {"inner_alarm", Kind::kBoolean},    {"allow_shied", Kind::kBoolean},
    {"alert_level", Kind::kText},       {"create_by", Kind::kText},
};

// Lower-case hex with two digits per byte, the high half first: byte 0x2a gives '2' (0x2a >> 4)
// and then 'a' (0x2a & 0xf).
std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Replaces from left to right and goes on behind the inserted text, so a replacement that contains
// the search text is not replaced again. quoted() relies on this when it turns a quote into
// backslash and quote; searching from the same place would never end. The search text must not be
// empty, since it would match at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string withoutBlanks(std::string text) { return replaceAll(std::move(text), " ", ""); }

// Fills each placeholder of the pattern with the rule's threshold as a decimal integer: a value of
// 80 turns "> {{ . }}" into "> 80". A pattern without a placeholder comes back unchanged.
std::string filledPattern(const SeedRow& rule) {
  return replaceAll(rule["expr_pattern"], kPlaceholder, std::to_string(rule["thresholds_value"].get<int64_t>()));
}

// Sets both settings to their built-in values for each test and puts back
// whatever they held before.
class AlertRulesTest : public ::testing::Test {
 protected:
  // Saving has to come before setting, or TearDown would put back the test values.
  void SetUp() override {
    saved_vendor_ = oem::Vendor;
    saved_dir_ = oem::HostDataDir;
    oem::Vendor = kDefaultVendor;
    oem::HostDataDir = kDefaultHostDataDir;
  }
  void TearDown() override {
    oem::Vendor = saved_vendor_;
    oem::HostDataDir = saved_dir_;
  }

  // Builds the list under other settings. The settings are globals, so they go back to the
  // built-in values before the return, and later calls in the same test see the defaults again.
  static SeedList rulesWith(const std::string& vendor, const std::string& dir) {
    oem::Vendor = vendor;
    oem::HostDataDir = dir;
    SeedList rules = GetAlertRules();
    oem::Vendor = kDefaultVendor;
    oem::HostDataDir = kDefaultHostDataDir;
    return rules;
  }

 private:
  std::string saved_vendor_;
  std::string saved_dir_;
};

TEST_F(AlertRulesTest, CountNamesKindsAndTheOneRuleThatIsNotInternal) {
  const SeedList rules = GetAlertRules();
  // An assertion that ends the test, because the loop indexes kAliases and the lines after it
  // index fixed places.
  ASSERT_EQ(rules.size(), 55u);
  for (size_t i = 0; i < rules.size(); ++i) {
    const SeedRow& rule = rules[i];
    SCOPED_TRACE("rule " + std::to_string(i + 1));
    EXPECT_EQ(rule["rule_alias"], kAliases[i]);
    EXPECT_FALSE(rule["rule_name"].get<std::string>().empty());
    EXPECT_FALSE(rule["rule_name_en"].get<std::string>().empty());
    EXPECT_EQ(rule["active"], true);
    EXPECT_EQ(rule["is_internal"], i != kBackupFailure);
    // The lower bound is the 21 keys each rule must have: the five read just above (alias, two
    // names, two flags) and the 16 checked after the switch. The upper bound is the whole of
    // kKeyKinds, which adds the five optional keys.
    EXPECT_TRUE(rule.size() >= 21 && rule.size() <= 26) << rule.size();
    for (const auto& [key, value] : rule.items()) {
      auto kind = kKeyKinds.find(key);
      // Ends the test on an unknown key, since the iterator is dereferenced next.
      ASSERT_NE(kind, kKeyKinds.end()) << key;
      switch (kind->second) {
        case Kind::kText:
          EXPECT_TRUE(value.is_string()) << key;
          break;
        case Kind::kInteger:
          // is_number_integer also holds for unsigned values, and the JSON parser stores
          // non-negative numbers as unsigned. The second condition therefore checks that the
          // loader converted them to signed.
          EXPECT_TRUE(value.is_number_integer() && !value.is_number_unsigned()) << key << " is no signed integer";
          break;
        case Kind::kBoolean:
          EXPECT_TRUE(value.is_boolean()) << key;
          break;
      }
    }
    for (const char* key :
         {"rule_type", "resource_type", "summary", "describe", "summary_en", "describe_en", "expr", "expr_pattern",
          "thresholds_value", "for", "for_min", "for_max", "evaluation", "severity", "inner_alarm", "allow_shied"}) {
      EXPECT_TRUE(rule.contains(key)) << key;
    }
  }
  EXPECT_EQ(rules[kBackupFailure]["rule_alias"], "SysBackupFailure");
  // The greatest bound arrives exactly, as a signed 64-bit integer.
  EXPECT_EQ(rules[kFilesystemDeviceError]["thresholds_max"].get<int64_t>(), std::numeric_limits<int64_t>::max());
  // The one rule with the fewest keys.
  EXPECT_EQ(rules[kWriteCache].size(), 21u);
  // These five are the optional keys: the 26 known ones less these leave the 21 found here.
  for (const char* key : {"thresholds_min", "thresholds_max", "thresholds_unit", "create_by", "alert_level"}) {
    EXPECT_FALSE(rules[kWriteCache].contains(key)) << key;
  }
}

// Guards the whole content: a changed text, number, key or rule order gives another digest, so a
// deliberate change of the rule data needs a new value here. Signed and unsigned integers print
// alike, so the digest cannot tell them apart; the kind check in the test above does that.
TEST_F(AlertRulesTest, CanonicalListDigest) {
  // Compact JSON, keys sorted (the object type keeps them sorted), rules in
  // list order, with the built-in settings.
  const std::string canonical = nlohmann::json(GetAlertRules()).dump();
  EXPECT_EQ(sha256Hex(canonical), "2a3e9de94a02753ff27683611960a3781dec1f8f7b0f40f4a9b2e9f812676c5c");
}

// The parsed templates are kept in one static list for the life of the process. Changing a
// returned list in a plain field, in an expression and in its length must not reach that list, or
// later callers would get the changes.
TEST_F(AlertRulesTest, EveryCallBuildsANewList) {
  SeedList first = GetAlertRules();
  const SeedList second = GetAlertRules();
  ASSERT_EQ(first, second);
  first[0]["rule_name"] = "changed";
  first[kFilesystemDeviceError]["expr"] = "changed";
  first.pop_back();
  EXPECT_EQ(GetAlertRules(), second);
}

TEST_F(AlertRulesTest, ThresholdPatternsGiveTheExpressions) {
  // Rule numbers whose stored texts also differ in blanks next to the
  // comparison or at the end.
  const std::set<size_t> kBlanksDiffer = {1, 15, 24, 30, 31, 32, 33};
  const SeedList rules = GetAlertRules();
  size_t with_placeholder = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    const SeedRow& rule = rules[i];
    SCOPED_TRACE("rule " + std::to_string(i + 1));
    const std::string pattern = rule["expr_pattern"], expr = rule["expr"];
    // Without a placeholder there is nothing to fill, so pattern and expression must be the same
    // text.
    if (pattern.find(kPlaceholder) == std::string::npos) {
      EXPECT_NE(rule["rule_type"], "threshold");
      EXPECT_EQ(pattern, expr);
      continue;
    }
    ++with_placeholder;
    // One rule carries a placeholder without being of type "threshold", and it is named here.
    EXPECT_TRUE(rule["rule_type"] == "threshold" || rule["rule_alias"] == "TikvGrpcQuantile99");
    if (kBlanksDiffer.count(i + 1) != 0) {
      // Demanding a difference keeps the set exact: once a rule's two texts agree, its number has
      // to leave kBlanksDiffer.
      EXPECT_NE(filledPattern(rule), expr);
      EXPECT_EQ(withoutBlanks(filledPattern(rule)), withoutBlanks(expr));
    } else {
      EXPECT_EQ(filledPattern(rule), expr);
    }
  }
  // Keeps the loop from passing on too few comparisons if placeholders vanish from the data, as
  // such rules would take the branch above.
  EXPECT_EQ(with_placeholder, 30u);
  // One placeholder per compared pool series; the two tiers share the pattern.
  EXPECT_EQ(rules[45]["expr_pattern"], rules[46]["expr_pattern"]);
  EXPECT_EQ(replaceAll(rules[45]["expr_pattern"], kPlaceholder, "80"), rules[46]["expr"].get<std::string>());
}

// Each setting is escaped twice, first for the regular expression and then for the string literal
// around it. One backslash becomes two and then four, which is eight in the C++ source of the
// table; a dot becomes \\. with two backslashes. A quote has no meaning in the expression and gets
// only the literal's single backslash.
TEST_F(AlertRulesTest, SettingsEnterTheExpressionsAsLiteralText) {
  const std::string kHead =
      "node_filesystem_device_error{mountpoint=~\"/|(/rootfs)?(/boot(/efi)?|/var(/log(/ruz)?|/lib(/meta_cluster|"
      "/docker)?|/ruz(/data|/collect)?|coredump?)|/opt(/ruz|/meta_cluster)?)?";
  const std::string kTail = "\"} == 1";
  struct Case {
    const char* name;
    std::string vendor, dir;
    std::string vendor_text;  // as it stands between the quotes of the vendor matcher, before ".*"
    std::string dir_alternative;
  };
  // In the last two cases the directory's whole alternative is left out. An empty directory would
  // leave a "?" with nothing to repeat, and the byte 0xff never occurs in UTF-8.
  const Case cases[] = {
      {"built-in values", "VX", "/var/data/harbex", "VX", "|/var/data/harbex?"},
      {"another vendor", "AB", "/var/data/harbex", "AB", "|/var/data/harbex?"},
      {"quotes and backslashes", "V\"X\\", "/d/it's \"q\"\\b", "V\\\"X\\\\\\\\", "|/d/it's \\\"q\\\"\\\\\\\\b?"},
      {"regular-expression syntax", "V.*", "/data/a.b(1)|[x]{2}+^$", "V\\\\.\\\\*",
       "|/data/a\\\\.b\\\\(1\\\\)\\\\|\\\\[x\\\\]\\\\{2\\\\}\\\\+\\\\^\\\\$?"},
      {"control characters", "VX", "/a\nb\t\x01", "VX", "|/a\\nb\\t\\x01?"},
      {"not ASCII", "VX", "/数据", "VX", "|/数据?"},
      {"empty directory", "VX", "", "VX", ""},
      {"directory that is not UTF-8", "VX", "/a\xff", "VX", ""},
  };
  const SeedList reference = GetAlertRules();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SeedList rules = rulesWith(c.vendor, c.dir);
    ASSERT_EQ(rules.size(), reference.size());
    const std::string matcher = "vendor!~\"" + c.vendor_text + ".*\"";
    for (size_t i : {kDiskUsageWarning, kDiskUsageCritical}) {
      for (const char* key : {"expr", "expr_pattern"}) {
        const std::string text = rules[i][key];
        // Putting "M" for the matcher on both sides leaves texts that are equal only if the rest
        // of the expression did not change. The next check is needed because two texts without a
        // matcher would be equal too.
        EXPECT_EQ(replaceAll(text, matcher, "M"), replaceAll(reference[i][key], "vendor!~\"VX.*\"", "M")) << key;
        EXPECT_NE(text.find(matcher), std::string::npos) << text;
      }
    }
    // Compared as a whole, so a misplaced or doubled alternative shows as well. The closing "?"
    // covers only the directory's last character.
    EXPECT_EQ(rules[kFilesystemDeviceError]["expr"], kHead + c.dir_alternative + kTail);
    EXPECT_EQ(rules[kFilesystemDeviceError]["expr_pattern"], rules[kFilesystemDeviceError]["expr"]);
    // Nothing else takes a setting.
    for (size_t i = 0; i < rules.size(); ++i) {
      if (i == kDiskUsageWarning || i == kDiskUsageCritical || i == kFilesystemDeviceError) continue;
      EXPECT_EQ(rules[i], reference[i]) << "rule " << i + 1;
    }
  }
}

// A folder under the system's temporary folder, removed with its content.
class TempFolder {
 public:
  // mkdtemp creates the folder and writes its name over the six X in place. On failure path_ stays
  // empty, which the promtool fixture checks before use.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "alert_rules_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error-code overload is used so that a failed removal does not throw out of the destructor.
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the first executable promtool in PATH order, or an empty string if there is none. The
// result includes its directory, as posix_spawn does no PATH search.
std::string findPromtool() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/promtool";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;
};

// Runs promtool with args in folder, standard output and error going to a
// file there.
RunResult runPromtool(const std::string& promtool, const fs::path& folder, const std::vector<std::string>& args) {
  RunResult result;
  const std::string log = (folder / "promtool.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Truncated at each start, so the log holds the output of one run only. The name is fixed, so
  // two runs in one folder must not overlap.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions are carried out in the order they were added: standard output must already point
  // to the log when it is duplicated to standard error.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> argv_text = {promtool};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so that vector must be complete by now and must outlive the
  // spawn call. No shell is involved, so the arguments need no quoting.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, promtool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. The status stays -1, which fails the callers'
  // comparison with 0, and the output gives the reason.
  if (err != 0) {
    result.output = "posix_spawn failed: " + std::to_string(err);
    return result;
  }
  int wstatus = 0;
  // A signal can interrupt the wait, which is then repeated. The log is read only after the child
  // has ended, when its output is complete.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  std::ifstream in(log);
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

// One alert of the monitoring server's rule file, as the manager writes an
// active rule: the alias names it, severity and type become labels, the four
// texts annotations.
nlohmann::json alertOf(const SeedRow& rule, const std::string& expr) {
  // The expression is a parameter of its own so that the same rule can be written with its stored
  // expression or with its filled pattern. Durations are stored in seconds: a "for" of 60 becomes
  // "60s".
  return {
      {"alert", rule["rule_alias"]},
      {"expr", expr},
      {"for", std::to_string(rule["for"].get<int64_t>()) + "s"},
      {"labels", {{"severity", rule["severity"]}, {"rule_type", rule["rule_type"]}}},
      {"annotations",
       {{"summary", rule["summary"]},
        {"describe", rule["describe"]},
        {"summary_en", rule["summary_en"]},
        {"describe_en", rule["describe_en"]}}},
  };
}

// The "groups" of a rule file: one group per evaluation interval, named
// prefix plus the interval.
nlohmann::json groupsByInterval(const std::string& prefix, const SeedList& rules,
                                std::string (*expr_of)(const SeedRow&)) {
  // Ordered by seconds, so the groups come out with rising intervals. One entry per interval also
  // keeps group names unique within the file: prefix "rules-" and 60 seconds give "rules-60s".
  std::map<int64_t, nlohmann::json> by_interval;
  for (const SeedRow& rule : rules) {
    // A new interval starts as a null value, which push_back turns into an array.
    by_interval[rule["evaluation"].get<int64_t>()].push_back(alertOf(rule, expr_of(rule)));
  }
  nlohmann::json groups = nlohmann::json::array();
  for (auto& [seconds, alerts] : by_interval) {
    groups.push_back({{"name", prefix + std::to_string(seconds) + "s"},
                      {"interval", std::to_string(seconds) + "s"},
                      {"rules", std::move(alerts)}});
  }
  return groups;
}

// A plain function with the same signature as filledPattern, so either can be passed as expr_of.
std::string exprOf(const SeedRow& rule) { return rule["expr"]; }

// Writes a rule file (JSON is YAML too) and returns its path.
std::string writeRuleFile(const fs::path& folder, const std::string& name, const nlohmann::json& groups) {
  const fs::path file = folder / name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before promtool opens it. dump throws on text that is not UTF-8.
  std::ofstream(file) << nlohmann::json{{"groups", groups}}.dump(2) << "\n";
  return file.string();
}

class AlertRulesPromtoolTest : public AlertRulesTest {
 protected:
  void SetUp() override {
    // Must run before the skip: TearDown runs for a skipped test too and would otherwise overwrite
    // the settings with empty texts.
    AlertRulesTest::SetUp();
    promtool_ = findPromtool();
    if (promtool_.empty()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    ASSERT_FALSE(folder_.path().empty()) << "no temporary folder";
  }

  // Hands the files to one promtool run. With --lint-fatal, findings such as duplicate rules fail
  // the run just as syntax errors do.
  void expectRulesAccepted(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"check", "rules", "--lint-fatal"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult run = runPromtool(promtool_, folder_.path(), args);
    EXPECT_EQ(run.status, 0) << run.output;
  }

  std::string promtool_;
  TempFolder folder_;
};

TEST_F(AlertRulesPromtoolTest, AcceptsEveryRuleAndEveryFilledThresholdPattern) {
  const SeedList rules = GetAlertRules();
  SeedList with_pattern;
  for (const SeedRow& rule : rules) {
    if (rule["expr_pattern"].get<std::string>().find(kPlaceholder) != std::string::npos) with_pattern.push_back(rule);
  }
  // The same count as in ThresholdPatternsGiveTheExpressions; without it an empty selection could
  // pass.
  ASSERT_EQ(with_pattern.size(), 30u);
  // The pattern rules repeat alerts of the full list, so they need a file of their own to stay
  // clear of the duplicate check.
  expectRulesAccepted({
      writeRuleFile(folder_.path(), "rules.yml", groupsByInterval("rules-", rules, exprOf)),
      writeRuleFile(folder_.path(), "patterns.yml", groupsByInterval("patterns-", with_pattern, filledPattern)),
  });
}

// The in-process test compares escaped texts; here the tool's own parser has to accept them,
// including a lone quote, a trailing backslash and unbalanced brackets.
TEST_F(AlertRulesPromtoolTest, AcceptsTheExpressionsWhateverTheSettingsHold) {
  const std::pair<std::string, std::string> kSettings[] = {
      {"V\"X\\", "/data/\"quoted\""},
      {"VX", "C:\\data\\"},
      {"VX", "\\"},
      {"VX", "\""},
      {".*(", "/d/it's \"q\"\\b.d(1"},
      {"VX", "/var/data/[harbex]{2}*+?|^$"},
      {"VX", "/a\nb\tc\x01"},
      {"VX", "/数据/目录"},
      {"VX", ""},
      {"VX", "/a\xff"},
  };
  // One file per case: the duplicate check spans a whole file.
  std::vector<std::string> files;
  for (const auto& [vendor, dir] : kSettings) {
    const SeedList rules = rulesWith(vendor, dir);
    SeedList taking_settings;
    // Only the three rules that take a setting are written, as the others would be the same in
    // each file.
    for (size_t i : {kDiskUsageWarning, kDiskUsageCritical, kFilesystemDeviceError}) {
      taking_settings.push_back(rules[i]);
    }
    // files.size() grows with each case, so the names run from "settings-1" upwards and no file
    // overwrites another.
    const std::string name = "settings-" + std::to_string(files.size() + 1);
    files.push_back(
        writeRuleFile(folder_.path(), name + ".yml", groupsByInterval(name + "-", taking_settings, exprOf)));
  }
  expectRulesAccepted(files);
}

// The text as a double-quoted string literal of the expression language.
std::string quoted(const std::string& text) {
  // Backslashes go first. In the other order the backslash put before a quote would itself be
  // doubled, and the quote would end the literal early.
  return "\"" + replaceAll(replaceAll(text, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

TEST_F(AlertRulesPromtoolTest, TheHostDataDirectoryMatchesItselfOnly) {
  // The monitoring server evaluates the rule on a few series: the directory
  // and the directory without its last character fire, texts that the
  // directory would match as a pattern do not.
  struct Case {
    std::string dir;
    std::vector<std::string> firing, silent;
  };
  // The silent texts show what escaping prevents. Unescaped, "/a+b*" would match "/aab"; escaped,
  // with its last character optional, it matches "/a+b*" and "/a+b" only. "/var/data/harb" is
  // silent because just one character may be missing, and "/var/data/harbexx" because matchers
  // cover the whole label value.
  const Case cases[] = {
      {"/var/data/harbex", {"/var/data/harbex", "/var/data/harbe"}, {"/var/data/harbexx", "/var/data/harb"}},
      {"/d/it's \"q\"\\b.d(1", {"/d/it's \"q\"\\b.d(1", "/d/it's \"q\"\\b.d("}, {"/d/it's \"q\"\\bxd(1", "/d/it's q"}},
      {"C:\\data\\", {"C:\\data\\", "C:\\data"}, {"C:data", "C:\\datax"}},
      {"/a+b*", {"/a+b*", "/a+b"}, {"/aab", "/aaab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Copied by value, because the list it is taken from is a temporary.
    const SeedRow rule = rulesWith(kDefaultVendor, c.dir)[kFilesystemDeviceError];
    // Only alert and expression are written. Without a "for" the alert fires at once, and without
    // extra labels or annotations the expected alerts need to name the mount point only.
    writeRuleFile(folder_.path(), "dir.yml",
                  nlohmann::json::array({{{"name", "dir"},
                                          {"interval", "1m"},
                                          {"rules", {{{"alert", rule["rule_alias"]}, {"expr", rule["expr"]}}}}}}));
    nlohmann::json series = nlohmann::json::array();
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& mountpoint : c.firing) {
      // "1x5" is the value 1 followed by five repeats, one sample a minute. The rule asks for ==
      // 1, so the mount-point matcher alone decides which series fire.
      series.push_back(
          {{"series", "node_filesystem_device_error{mountpoint=" + quoted(mountpoint) + "}"}, {"values", "1x5"}});
      expected.push_back({{"exp_labels", {{"mountpoint", mountpoint}}}});
    }
    // These series hold the same value but are not added to expected, so an alert for one of them
    // fails the run.
    for (const auto& mountpoint : c.silent) {
      series.push_back(
          {{"series", "node_filesystem_device_error{mountpoint=" + quoted(mountpoint) + "}"}, {"values", "1x5"}});
    }
    const nlohmann::json test = {
        {"rule_files", {"dir.yml"}},
        {"evaluation_interval", "1m"},
        {"tests",
         {{{"interval", "1m"},
           {"input_series", series},
           {"alert_rule_test", {{{"eval_time", "2m"}, {"alertname", rule["rule_alias"]}, {"exp_alerts", expected}}}}}}},
    };
    // promtool resolves "dir.yml" relative to the test file, so both must lie in the same folder.
    // Both are overwritten for each case.
    const fs::path test_file = folder_.path() / "dir_test.yml";
    std::ofstream(test_file) << test.dump(2) << "\n";
    const RunResult run = runPromtool(promtool_, folder_.path(), {"test", "rules", test_file.string()});
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

}  // namespace
}  // namespace tunvex::internal_data
