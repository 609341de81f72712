#include "pkg/common/rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <variant>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/common/common.h"
#include "pkg/proto/agent/agent.h"

namespace tunvex::common {
namespace {

class RulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(Init()) << "start-up of package common"; }
};

std::string rep(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

using Value = std::variant<std::string, float, double, int64_t>;

FieldValue fieldOf(const Value& v) {
  return std::visit([](const auto& x) { return FieldValue::Of(x); }, v);
}

std::string show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x.size() > 40 ? fmt::Sprintf("%q... (%d bytes)", x.substr(0, 20), x.size()) : fmt::Sprintf("%q", x);
        } else if constexpr (std::is_same_v<T, float>) {
          return fmt::Sprintf("float32(%v)", x);
        } else {
          return fmt::Sprintf("%v", x);
        }
      },
      v);
}

struct Case {
  const char* tag;
  Value value;
  bool valid;
};

// Every tag registered at start-up, through the process-wide validator with
// the Chinese messages of start-up: the verdict, and for a failure the
// message, which for these tags is the untranslated text naming the field
// and the tag.
TEST_F(RulesTest, EveryRuleThroughTheValidator) {
  const std::string cjk21 = rep("集", 21);  // 63 bytes
  const std::string cjk22 = rep("集", 22);  // 66 bytes
  const std::string longIqn = "iqn.2004-05.aa.bb:" + rep("d", 223 - 18);
  const std::vector<Case> cases = {
      // "qn": iSCSI and NVMe qualified names, or an IPv4 address.
      {"qn", "iqn.2004-05.aa.bb:disk1", true},
      {"qn", "iqn.2004-05.com.example:storage.disk-1:a", true},
      {"qn", "nqn.2014-08.aa.bb.discovery", true},
      {"qn", "nqn.2014-08.org.nvmexpress:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"qn", "nqn.2014-08.aa.bb:host_1", true},
      {"qn", longIqn, true},                  // 223 bytes
      {"qn", longIqn + "d", false},           // 224 bytes
      {"qn", "iqn.2004-05.aa:disk1", false},  // one name part only
      {"qn", "IQN.2004-05.aa.bb:disk1", false},
      {"qn", "iqn.2004-5.aa.bb:disk1", false},
      {"qn", "iqn.2004-05.aa.bb:disk_1", false},  // "_" only in NVMe names
      {"qn", "nqn.2014-08.aa.bb", false},
      {"qn", "1.2.3.4", true},  // an address passes whatever its length
      {"qn", "192.0.2.10", true},
      {"qn", "001.002.003.004", true},
      {"qn", "256.1.1.1", false},
      {"qn", "1.2.3", false},
      {"qn", "1.2.3.4.5", false},
      {"qn", "node-192.0.2.10-a", false},  // an address inside other text is no address
      {"qn", "", false},
      // "cluster_name" and "name": 1 to 64 bytes, a letter first.
      {"cluster_name", rep("a", 64), true},
      {"cluster_name", rep("a", 65), false},
      {"cluster_name", "a", true},
      {"cluster_name", "", false},
      {"cluster_name", "a_b-C9", true},
      {"cluster_name", "1abc", false},
      {"cluster_name", "a.b", false},
      {"cluster_name", "集群", false},
      {"name", rep("Z", 64), true},
      {"name", rep("Z", 65), false},
      {"name", "9name", false},
      {"name", "_name", false},
      // "vol_name": 1 to 255 bytes, dots allowed.
      {"vol_name", "v" + rep("1", 254), true},
      {"vol_name", "v" + rep("1", 255), false},
      {"vol_name", "vol.1_a-b", true},
      {"vol_name", ".vol", false},
      {"vol_name", "", false},
      // "qfs_user_name": 1 to 32 bytes.
      {"qfs_user_name", "u" + rep("_", 31), true},
      {"qfs_user_name", "u" + rep("_", 32), false},
      {"qfs_user_name", "user-1", true},
      {"qfs_user_name", "user.1", false},
      {"qfs_user_name", "1user", false},
      // "vol_prefix_name": 1 to 249 bytes.
      {"vol_prefix_name", "p" + rep(".", 248), true},
      {"vol_prefix_name", "p" + rep(".", 249), false},
      {"vol_prefix_name", "pre.fix", true},
      {"vol_prefix_name", "-prefix", false},
      // "cn_name": Chinese characters count three bytes each.
      {"cn_name", cjk21, true},
      {"cn_name", cjk22, false},  // the pattern alone would take it
      {"cn_name", "集群a_1-b", true},
      {"cn_name", "a" + rep("b", 63), true},
      {"cn_name", "a" + rep("b", 64), false},
      {"cn_name", "\xe9\xbe\xa5", true},   // U+9FA5, the end of the range
      {"cn_name", "\xe9\xbe\xa6", false},  // U+9FA6
      {"cn_name", "\xe3\x81\x82", false},  // a kana
      {"cn_name", "1集群", false},
      {"cn_name", "_集群", false},
      {"cn_name", "集 群", false},
      {"cn_name", "", false},
      // "chapuser": 8 to 64 bytes of letters, digits, _ - @ : .
      {"chapuser", "user@a:1", true},
      {"chapuser", "user@a:", false},  // 7 bytes
      {"chapuser", rep("u", 64), true},
      {"chapuser", rep("u", 65), false},
      {"chapuser", "iqn.2004-05.aa", true},
      {"chapuser", "user name", false},
      {"chapuser", "user/name", false},
      // "chappwd": 12 to 16 bytes of letters, digits, _ - @ /
      {"chappwd", "abcdefgh12_/", true},
      {"chappwd", "abcdefgh12_", false},  // 11 bytes
      {"chappwd", "abcdefgh12_/-@AB", true},
      {"chappwd", "abcdefgh12_/-@ABC", false},  // 17 bytes
      {"chappwd", "abcdefgh123!", false},
      {"chappwd", "abcdefgh:123", false},
      // "cron": a schedule the cron check accepts (details in cron_test).
      {"cron", "0 30 2 * * MON-FRI", true},
      {"cron", "*/5 * * * *", true},
      {"cron", "@every 1h30m", true},
      {"cron", "* * * *", false},
      {"cron", "60 * * * * *", false},
      {"cron", "", false},
      // "email".
      {"email", "a.b@example.com", true},
      {"email", "a+b-c@mail.example.org", true},
      {"email", "a_1@x.y", true},
      {"email", "a@b", false},
      {"email", "@b.com", false},
      {"email", "a@@b.com", false},
      {"email", "a b@c.com", false},
      {"email", "a..b@c.com", false},
      {"email", "", false},
      // "dirName": a letter or digit, then letters, digits, "-" and "_".
      {"dirName", "a-_b", true},
      {"dirName", "9", true},
      {"dirName", "-abc", false},
      {"dirName", "_abc", false},
      {"dirName", "a.b", false},
      {"dirName", "a/b", false},
      {"dirName", "d" + rep("-", 254), true},
      {"dirName", "d" + rep("-", 255), false},
      // "linuxDir": an absolute path of letters, digits, "_", "/" and "-".
      {"linuxDir", "/", true},
      {"linuxDir", "/var/data-1/x_y/", true},
      {"linuxDir", "/" + rep("a", 254), true},
      {"linuxDir", "/" + rep("a", 255), false},
      {"linuxDir", "var/data", false},
      {"linuxDir", "/var/a b", false},
      {"linuxDir", "/var/a.b", false},
      {"linuxDir", "", false},
      // "filesystemName": 2 to 20 bytes, a letter first.
      {"filesystemName", "f1", true},
      {"filesystemName", "f", false},
      {"filesystemName", "f" + rep("s", 19), true},
      {"filesystemName", "f" + rep("s", 20), false},
      {"filesystemName", "fs-1_a", true},
      {"filesystemName", "1fs", false},
      {"filesystemName", "fs.1", false},
      // "thin_provisioning": a float from 1 to 65535 or one of the ratios.
      {"thin_provisioning", 0.75, true},
      {"thin_provisioning", 0.6, true},
      {"thin_provisioning", 0.95, true},
      {"thin_provisioning", 0.6000009, true},  // within 0.000001
      {"thin_provisioning", 0.600002, false},
      {"thin_provisioning", 1.0, true},
      {"thin_provisioning", 65535.0, true},
      {"thin_provisioning", 0.5, false},
      {"thin_provisioning", 0.99, false},
      {"thin_provisioning", 65535.5, false},
      {"thin_provisioning", 0.0, false},
      {"thin_provisioning", -0.75, false},
      {"thin_provisioning", 0.65f, true},  // single precision
      {"thin_provisioning", 1.5f, true},
      {"thin_provisioning", 0.55f, false},
      {"thin_provisioning", int64_t{2}, false},  // not a float
      {"thin_provisioning", "2", false},
  };

  const Validator& v = StructValidator();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::Sprintf("%s %s", c.tag, show(c.value)));
    auto failed = v.Var("Field", fieldOf(c.value), c.tag);
    EXPECT_EQ(!failed.has_value(), c.valid);
    if (failed) {
      EXPECT_EQ(failed->Tag, c.tag);
      // "email" keeps the message of the built-in rule it replaced.
      EXPECT_EQ(v.Translate(*failed),
                std::string_view(c.tag) == "email"
                    ? "Field必须是一个有效的邮箱"
                    : fmt::Sprintf("Key: 'Field' Error:Field validation for 'Field' failed on the '%s' tag", c.tag));
    }
  }
}

// A named text type of the kind the data model declares.
struct Severity {
  std::string value;
  operator std::string_view() const { return value; }  // NOLINT: a text type
  bool IsValid() const { return value == "critical" || value == "warning"; }
};

// A type that implements the interface itself.
struct Flag final : Enum {
  explicit Flag(bool v) : on(v) {}
  bool on;
  bool IsValid() const override { return on; }
};

TEST_F(RulesTest, EnumRuleAsksTheValue) {
  EXPECT_TRUE(ValidateEnum(FieldValue::Of(Severity{"critical"})));
  EXPECT_FALSE(ValidateEnum(FieldValue::Of(Severity{"Critical"})));
  EXPECT_FALSE(ValidateEnum(FieldValue::Of(Severity{""})));
  EXPECT_TRUE(ValidateEnum(FieldValue::Of(Flag(true))));
  EXPECT_FALSE(ValidateEnum(FieldValue::Of(Flag(false))));

  // Module: 0 to 14 only, narrower than the schema.
  EXPECT_TRUE(ValidateEnum(FieldValue::Of(::agent::UndefindModule)));
  EXPECT_TRUE(ValidateEnum(FieldValue::Of(::agent::AGENT)));
  EXPECT_FALSE(ValidateEnum(FieldValue::Of(::agent::QMONITOR)));
  EXPECT_FALSE(ValidateEnum(FieldValue::Of(::agent::ECIndex)));

  // Through the validator, with the tag's untranslated message.
  auto failed = StructValidator().Var("Level", FieldValue::Of(Severity{"minor"}), "enum");
  ASSERT_TRUE(failed);
  EXPECT_EQ(StructValidator().Translate(*failed),
            "Key: 'Level' Error:Field validation for 'Level' failed on the 'enum' tag");

  // The tag on a field of another type is a mistake in the declaration.
  EXPECT_THROW(ValidateEnum(FieldValue::Of(std::string("critical"))), Fault);
  EXPECT_THROW(ValidateEnum(FieldValue::Of(int64_t{1})), Fault);
}

TEST_F(RulesTest, NqnFormatCheckTakesAnyOfTheThreeForms) {
  EXPECT_TRUE(NqnFormatCheck("nqn.2014-08.aa.bb:host"));
  EXPECT_TRUE(NqnFormatCheck("nqn.2014-08.aa.bb:uuid:0f"));
  EXPECT_TRUE(NqnFormatCheck("nqn.2014-08.aa.bb.discovery"));
  EXPECT_FALSE(NqnFormatCheck("iqn.2004-05.aa.bb:disk1"));
  EXPECT_FALSE(NqnFormatCheck("nqn.2014-08.aa.bb"));
  EXPECT_FALSE(NqnFormatCheck("xnqn.2014-08.aa.bb:host"));
}

// Every pattern compiles (they compile on first use, so nothing at start-up
// would say so).
TEST_F(RulesTest, EveryPatternCompiles) {
  Error err = CompilePatterns();
  EXPECT_FALSE(err) << err.Text();
}

// The patterns without a tag of their own.
TEST_F(RulesTest, WechatAndUrlPatterns) {
  EXPECT_TRUE(RE2::PartialMatch("wx_id-1@a.b", WechatReg()));
  EXPECT_TRUE(RE2::PartialMatch(rep("w", 64), WechatReg()));
  EXPECT_FALSE(RE2::PartialMatch(rep("w", 65), WechatReg()));
  EXPECT_FALSE(RE2::PartialMatch("wx id", WechatReg()));

  for (const char* url : {"http://192.0.2.10", "https://192.0.2.10:8443/api/v1", "http://example.com/",
                          "https://a-b.example.com:9090/path/x1/", "see http://host1.example.org"}) {
    EXPECT_TRUE(RE2::PartialMatch(url, UrlReg())) << url;
  }
  for (const char* url : {"ftp://example.com", "http://", "http://example.com/a b", "http://example.-com",
                          "http://example.com:123456", "http://host.1abc", "http://example.com/a.html"}) {
    EXPECT_FALSE(RE2::PartialMatch(url, UrlReg())) << url;
  }
}

}  // namespace
}  // namespace tunvex::common
