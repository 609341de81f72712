/*
 * Checks the state that Init leaves in the process-wide registries, and the readers of the
 * manager's settings. The CommonTest cases run Init before each body, so each starts from freshly
 * filled tables and the Chinese messages. The ManagerReaders cases need no Init: they put their
 * own settings into Manager and clear it at the end. All of them share the same globals, so a case
 * that changes something Init does not restore must undo it itself.
 */
#include "pkg/common/common.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/common/agent_conn.h"
#include "pkg/common/rules.h"
#include "pkg/common/validator.h"
#include "pkg/proto/agent/agent.h"

namespace tunvex::common {
namespace {

class CommonTest : public ::testing::Test {
 protected:
  // An Error is true when it holds a failure, so this stops the case before its body when start-up
  // fails.
  void SetUp() override { ASSERT_FALSE(Init()); }
};

TEST_F(CommonTest, SdMapListsTheNineScrapedModules) {
  const SdInfo file{"file", "/metrics"};
  std::map<::agent::Module, SdInfo> want;
  for (auto m : {::agent::AGENT, ::agent::PD, ::agent::TIKV, ::agent::KRD, ::agent::FSMGT, ::agent::NFS, ::agent::OSD,
                 ::agent::ECIndex, ::agent::QMONITOR}) {
    want[m] = file;
  }
  // Comparing whole maps also catches an entry too many, which a check of the nine modules one by
  // one would miss.
  EXPECT_EQ(SdMap, want);
  for (auto m : {::agent::USS, ::agent::PROMETHEUS, ::agent::ALERTMANAGER, ::agent::GRAFANA, ::agent::MDS,
                 ::agent::UndefindModule}) {
    // The lookup uses count because operator[] would insert the missing module and change the
    // shared map for later checks.
    EXPECT_EQ(SdMap.count(m), 0u) << agentpb::String(m);
  }
}

TEST(ManagerReaders, GiveNothingUntilTheManagerIsSetThenItsSettings) {
  // The zero and empty results below mean something only while Manager is null, so a case that
  // left it set would stop this one here.
  ASSERT_EQ(Manager, nullptr);
  auto none = GetAlertManagerList();
  EXPECT_TRUE(none.ok() && none.value.empty());
  EXPECT_TRUE(GetManagerTargets().empty());
  EXPECT_EQ(GetWebPort(), 0);
  EXPECT_EQ(GetQuerierPort(), 0);
  auto m = std::make_shared<ManagerConfig>();
  m->PublicVip = "10.0.0.1";
  m->AlertmanagerPort = 9093;
  m->Targets = {"10.0.0.2", "10.0.0.3"};
  m->WebPort = 8080;
  m->PrometheusPort = 9090;
  Manager = m;
  EXPECT_EQ(GetAlertManagerList().value, std::vector<std::string>{"10.0.0.1:9093"});
  EXPECT_EQ(GetManagerTargets(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(GetWebPort(), 8080);
  EXPECT_EQ(GetQuerierPort(), 9090);
  // Init never touches Manager, so without this reset RegistriesAfterStartUp, which expects null,
  // would fail when run later in the same process.
  Manager.reset();
}

// The monitoring server refuses an Alertmanager address that is not
// host:port: such settings give an error naming them, and no address.
TEST(ManagerReaders, AlertmanagerAddressIsHostPort) {
  // Each row has one expected text for both outcomes. The first three rows are a plain IPv4 host,
  // an IPv6 host that gains brackets, and a name; the rest fail through a prefix length, an empty
  // host and a port above 65535.
  struct Case {
    const char* vip;
    int64_t port;
    const char* want;  // the address, or the error's text
  } cases[] = {
      {"10.0.0.1", 9093, "10.0.0.1:9093"},
      {"fd00::1", 9093, "[fd00::1]:9093"},
      {"am.example", 9093, "am.example:9093"},
      {"10.0.0.1/24", 9093,
       "alertmanager address \"10.0.0.1/24:9093\" of PublicVip \"10.0.0.1/24\" and AlertmanagerPort 9093 is not "
       "host:port"},
      {"", 9093, "alertmanager address \":9093\" of PublicVip \"\" and AlertmanagerPort 9093 is not host:port"},
      {"10.0.0.1", 70000,
       "alertmanager address \"10.0.0.1:70000\" of PublicVip \"10.0.0.1\" and AlertmanagerPort 70000 is not "
       "host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vip);
    auto m = std::make_shared<ManagerConfig>();
    m->PublicVip = c.vip;
    m->AlertmanagerPort = c.port;
    Manager = m;
    auto got = GetAlertManagerList();
    // Which branch runs is not checked on its own. If a bad setting were accepted, its address
    // would be compared with the error's text and fail, and a good one refused would fail the
    // other way round.
    if (got.ok()) {
      EXPECT_EQ(got.value, std::vector<std::string>{c.want});
    } else {
      EXPECT_EQ(got.err.Text(), c.want);
      EXPECT_TRUE(got.value.empty());
    }
  }
  Manager.reset();
}

TEST_F(CommonTest, RegistriesAfterStartUp) {
  EXPECT_EQ(HaLock.keyname, "HARBEX-DISTLOCKER-kzm");
  EXPECT_EQ(HaLock.Locker.LcokerKeyName, "HARBEX-DISTLOCKER-kzm");
  EXPECT_EQ(HaLock.Locker.Forwardstep, 45);
  EXPECT_EQ(HaLock.Locker.lockRetryInterval, std::chrono::seconds(3));
  ASSERT_NE(HaLock.StopChan, nullptr);
  EXPECT_EQ(HaLock.StopChan->Cap(), 1u);
  EXPECT_FALSE(HaLock.isMaster);
  EXPECT_FALSE(HaLock.KeepLockAnyway);
  EXPECT_EQ(HaLock.lockedAt, 0);
  EXPECT_EQ(HaLock.instance, "");

  ASSERT_NE(POOL, nullptr);
  EXPECT_EQ(POOL->Cap(), 3000);
  EXPECT_EQ(POOL->Running(), 0);  // no thread before the first task

  // A lookup by address must not open a connection: the address is only a key here, and null shows
  // that the pool holds nothing for it.
  EXPECT_EQ(AgentConnPool().Find("192.0.2.1:5050"), nullptr);  // made empty
  // Equal addresses show that the common name is a reference to the connection layer's pool and
  // not a second pool.
  EXPECT_EQ(&AgentConnPool(), &grpc_util::AgentConnPool());
  EXPECT_EQ(AgentOptions.Size, 3);
  EXPECT_EQ(AgentOptions.DialTimeout, std::chrono::seconds(3));
  EXPECT_EQ(AgentOptions.ConnWindowSize, 10485760);
  EXPECT_EQ(AgentOptions.Retry, 3u);
  EXPECT_TRUE(AgentOptions.Ca.empty() && AgentOptions.CaContent.empty());

  EXPECT_EQ(Manager, nullptr);
  EXPECT_TRUE(NameEntryID.empty() && EntryIDName.empty() && EntryIDCron.empty() && Ssv.empty());
  EXPECT_TRUE(ModuleInfos.empty() && InstallContainerInfos.empty());

  const std::map<std::string, std::string> snmp = {
      {"snmpd.conf", "./conf/templates/snmp/snmpd.conf"},
      {"snmptrapd.conf", "./conf/templates/snmp/snmptrapd.conf"},
      {"snmp.sh", "./bin/snmp/snmp.sh"},
      {"snmptrap.sh", "./bin/snmp/snmptrap.sh"},
      {"msg.code", "./bin/snmp/msg.code"},
      {"Storage-MIB.mib", "./bin/snmp/Storage-MIB.mib"},
  };
  EXPECT_EQ(AllSNMPConfPath, snmp);
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(MsgFlagsMap, (M{{"NoAuthNoPriv", "NoAuthNoPriv"}, {"AuthNoPriv", "AuthNoPriv"}, {"AuthPriv", "AuthPriv"}}));
  EXPECT_EQ(AuthProtocolMap, (M{{"SHA", "SHA"}, {"MD5", "MD5"}}));
  EXPECT_EQ(PrivacyProtocolMap, (M{{"AES", "AES"}, {"DES", "DES"}}));
  using B = std::map<std::string, bool>;
  EXPECT_EQ(BuiltinGroups, (B{{"root", true}, {"bin", true}, {"daemon", true}, {"adm", true}, {"sys", true}}));
  EXPECT_EQ(BuiltinUsers, (B{{"root", true}}));

  // Lookup only shows that a tag is known. The email tag exists without Init as well, so its
  // replacement is proved by the next test, not here.
  for (const char* tag :
       {"enum", "qn", "cluster_name", "name", "vol_name", "qfs_user_name", "vol_prefix_name", "cn_name", "chapuser",
        "chappwd", "cron", "email", "dirName", "linuxDir", "filesystemName", "thin_provisioning"}) {
    EXPECT_TRUE(StructValidator().Lookup(tag)) << tag;
  }
  EXPECT_EQ(StructValidator().Locale(), "zh");
}

// One value goes through two validators. Validator() still has the built-in email check and
// accepts it, while StructValidator(), which Init has changed, refuses it, so the registration
// replaced the rule there and left the other alone.
TEST_F(CommonTest, StartUpReplacesTheBuiltinEmailRule) {
  // A text the built-in shape check takes and the system's pattern refuses.
  std::string mail = "a-@b.com";
  EXPECT_TRUE(Validator().Var("Mail", FieldValue::Of(mail), "email") == std::nullopt);
  EXPECT_TRUE(StructValidator().Var("Mail", FieldValue::Of(mail), "email").has_value());
}

TEST_F(CommonTest, InitTransInstallsTheMessagesOfTheLocale) {
  std::string empty;
  // The failure is taken once, while the Chinese messages are installed, and translated again
  // after each switch below. Its wording therefore follows the locale at the time of Translate,
  // not at the time of the check.
  auto failed = StructValidator().Var("Name", FieldValue::Of(empty), "required");
  ASSERT_TRUE(failed);

  struct Case {
    const char* locale;
    const char* error;  // "" when it succeeds
    const char* installedLocale;
    const char* message;
  };
  // The rows run in order and build on each other. "EN" leaves "en" installed, and the three
  // failing rows after it expect that same locale and message, which shows that a failed InitTrans
  // changes nothing. Moving a row changes what the following ones should expect.
  const Case cases[] = {
      {"zh", "", "zh", "Name为必填字段"},
      {"en", "", "en", "Name is a required field"},
      {"ZH", "", "zh", "Name is a required field"},  // found lower-cased, English messages
      {"EN", "", "en", "Name is a required field"},
      {"fr", "uni.GetTranslator(fr) failed", "en", "Name is a required field"},  // unchanged
      {"zh_CN", "uni.GetTranslator(zh_CN) failed", "en", "Name is a required field"},
      {"", "uni.GetTranslator() failed", "en", "Name is a required field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(InitTrans(c.locale).Text(), c.error);
    EXPECT_EQ(StructValidator().Locale(), c.installedLocale);
    EXPECT_EQ(StructValidator().Translate(*failed), c.message);
  }
  // Custom tags have no message in any language.
  std::string bad = "1abc";
  auto custom = StructValidator().Var("Name", FieldValue::Of(bad), "cluster_name");
  ASSERT_TRUE(custom);
  // With no message for the tag, Translate falls back to the failure's own text.
  EXPECT_EQ(StructValidator().Translate(*custom), custom->Text());
}

TEST_F(CommonTest, InitIsRepeatable) {
  // Leaves an entry behind so that the second Init has something to clear; an Ssv that was already
  // empty would prove nothing.
  Ssv["x"]["y"] = 1;
  WorkerPool* pool = POOL;
  ASSERT_FALSE(Init());
  EXPECT_TRUE(Ssv.empty());
  EXPECT_EQ(POOL, pool);  // the pool is made once
  EXPECT_EQ(SdMap.size(), 9u);
}

}  // namespace
}  // namespace tunvex::common
