// Protected values: encryption round trip, tampering and wrong keys, the
// key file's checks, the JSON form, and bcrypt verifiers.
#include "pkg/model/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/fmt_check.h"
#include "pkg/config/config.h"
#include "pkg/db/json.h"
#include "pkg/db/logger.h"
#include "pkg/db/orm.h"
#include "pkg/model/agent.h"
#include "pkg/model/cdp.h"
#include "pkg/model/gateway.h"
#include "pkg/model/nvmf.h"
#include "pkg/model/sys.h"

namespace tunvex::model {
namespace {

constexpr const char* kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/secret_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    keyPath = dir / "key";
    writeKey(std::string(kKeyA) + "\n", 0600);
    useConfig("security:\n  secret_key_file: " + keyPath.string() + "\n");
  }
  void TearDown() override {
    ForgetSecretKey();
    std::filesystem::remove_all(dir);
  }

  void writeKey(const std::string& content, mode_t mode) {
    std::filesystem::remove(keyPath);
    std::ofstream(keyPath) << content;
    ASSERT_EQ(::chmod(keyPath.c_str(), mode), 0);
    ForgetSecretKey();
  }
  void useConfig(const std::string& yaml) {
    std::filesystem::path cfg = dir / "config.yml";
    std::ofstream(cfg) << yaml;
    std::filesystem::permissions(cfg, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_FALSE(config::LoadConfigWithPath(cfg.string()));
    ForgetSecretKey();
  }

  std::filesystem::path dir;
  std::filesystem::path keyPath;
};

TEST_F(SecretTest, SealsWithAFreshNonceAndOpensBack) {
  const std::string clear = "p@ss wörd,\"quoted\"";
  Result<Secret> a = Secret::Seal(clear);
  Result<Secret> b = Secret::Seal(clear);
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(a.value.Stored().rfind(kSealedPrefix, 0), 0u);
  EXPECT_EQ(a.value.Stored().find(clear), std::string::npos);
  EXPECT_NE(a.value.Stored(), b.value.Stored());  // random nonce per value
  EXPECT_TRUE(IsSealed(a.value.Stored()));
  EXPECT_EQ(a.value.Reveal().value, clear);
  EXPECT_EQ(b.value.Reveal().value, clear);

  // Width of the stored form: 10 + 4*ceil((n+28)/3).
  std::string longest(256, 'x');
  EXPECT_EQ(SealText(longest).value.size(), 10u + 4 * ((256 + 28 + 2) / 3));

  // The empty value needs no key and stays empty.
  useConfig("other: 1\n");
  Secret empty;
  ASSERT_FALSE(empty.Set(""));
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.Reveal().value, "");
}

TEST_F(SecretTest, ChangedValuesAndOtherKeysDoNotOpen) {
  Result<Secret> s = Secret::Seal("secret");
  ASSERT_FALSE(s.err);
  std::string stored = s.value.Stored();

  std::string flipped = stored;
  char& c = flipped[kSealedPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_TRUE(Secret::FromStored(flipped).Reveal().err);
  // An unknown version is refused.
  std::string relabelled = "aesgcm:v2:" + stored.substr(kSealedPrefix.size());
  EXPECT_TRUE(Secret::FromStored(relabelled).Reveal().err);
  // A stored form that is not encrypted does not open.
  Result<std::string> plain = Secret::FromStored("secret").Reveal();
  ASSERT_TRUE(plain.err);
  EXPECT_NE(plain.err.Text().find("not in the protected form"), std::string::npos) << plain.err.Text();

  // A clear value left in a column by an earlier version is encrypted as
  // it is read; without a key the read fails.
  Secret legacy;
  ASSERT_FALSE(db::ColumnCodec<Secret>::Read(legacy, db::Cell::Text("old-clear")));
  EXPECT_TRUE(IsSealed(legacy.Stored()));
  EXPECT_EQ(legacy.Reveal().value, "old-clear");
  Secret unread = legacy;
  useConfig("security: {}\n");
  EXPECT_TRUE(db::ColumnCodec<Secret>::Read(unread, db::Cell::Text("old-clear")));
  EXPECT_FALSE(db::ColumnCodec<Secret>::Read(unread, db::Cell::Text(stored)));  // needs no key
  useConfig("security:\n  secret_key_file: " + keyPath.string() + "\n");

  writeKey(kKeyB, 0600);
  Result<std::string> other = Secret::FromStored(stored).Reveal();
  ASSERT_TRUE(other.err);
  EXPECT_NE(other.err.Text().find("another key"), std::string::npos) << other.err.Text();
  writeKey(kKeyA, 0400);
  EXPECT_EQ(Secret::FromStored(stored).Reveal().value, "secret");
}

TEST_F(SecretTest, SealedIsDecidedByDecoding) {
  Result<Secret> real = Secret::Seal("x");
  ASSERT_FALSE(real.err);
  EXPECT_TRUE(IsSealed(real.value.Stored()));
  const std::string p(kSealedPrefix);
  struct Case {
    std::string text;
    bool sealed;
  };
  const Case cases[] = {
      {p + std::string(40, 'A'), true},              // 30 bytes: nonce, tag and two bytes
      {p + std::string(38, 'A') + "==", true},       // 28 bytes: nonce and tag, empty value
      {p + std::string(36, 'A'), false},             // 27 bytes: shorter than nonce and tag
      {p + std::string(40, '!'), false},             // not base64
      {p + std::string(36, 'A') + "A=AA", false},    // padding inside
      {p + std::string(41, 'A'), false},             // not a multiple of 4
      {"aesgcm:v2:" + std::string(40, 'A'), false},  // unknown version
      {"AESGCM:V1:" + std::string(40, 'A'), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSealed(c.text), c.sealed) << c.text;
}

TEST_F(SecretTest, WithoutAUsableKeyNothingIsSealedOrOpened) {
  Result<Secret> sealed = Secret::Seal("kept");
  ASSERT_FALSE(sealed.err);

  struct Case {
    const char* name;
    std::string config;  // empty: keep the test's configuration
    std::string key;     // empty with mode 0: no key file
    mode_t mode;
    const char* says;
  };
  const Case cases[] = {
      {"no setting", "security: {}\n", kKeyA, 0600, "security.secret_key_file"},
      {"no file", "", "", 0, "open secret key file"},
      {"readable by others", "", kKeyA, 0644, "must not be accessible by others (mode 0644)"},
      {"short key", "", std::string(kKeyA).substr(2), 0600, "64 hexadecimal digits"},
      {"not hex", "", std::string(kKeyA).replace(0, 1, "g"), 0600, "64 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useConfig(c.config.empty() ? "security:\n  secret_key_file: " + keyPath.string() + "\n" : c.config);
    if (c.key.empty()) {
      std::filesystem::remove(keyPath);
    } else {
      writeKey(c.key, c.mode);
    }
    Secret s = sealed.value;
    Error err = s.Set("new value");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.says), std::string::npos) << err.Text();
    EXPECT_EQ(s, sealed.value);  // unchanged
    Result<std::string> opened = s.Reveal();
    ASSERT_TRUE(opened.err);
    EXPECT_NE(opened.err.Text().find(c.says), std::string::npos) << opened.err.Text();
  }
}

// A protected value has no text form: formatting or logging it does not
// compile, nor does a JSON conversion of its own (only its record's codec,
// which masks it, writes it), and its text is reached only by name.
static_assert(!fmt::Formattable<Secret> && !fmt::Formattable<SealedJSONMap> && !fmt::Formattable<SettingValue>);
static_assert(!fmt::Formattable<std::vector<SettingValue>> && !fmt::Formattable<std::optional<SettingValue>>);
static_assert(!std::is_convertible_v<const SettingValue&, std::string_view> &&
              !std::is_convertible_v<const SettingValue&, std::string>);
static_assert(!std::is_constructible_v<nlohmann::json, const SettingValue&> &&
              !std::is_constructible_v<nlohmann::json, const Secret&>);

// A protected value bound as a statement value, alone or in a list (for
// "= ANY(?)"), shows as the mask in the SQL trace: neither its encrypted
// form nor a verifier. A plain setting value is shown.
TEST_F(SecretTest, BoundProtectedValuesAreMaskedInTheTrace) {
  Result<Secret> a = Secret::Seal("robot-a");
  Result<Secret> b = Secret::Seal("robot-b");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  const SettingValue hash = "$2b$10$" + std::string(53, 'v');
  ASSERT_TRUE(IsPasswordHash(hash.Stored()));
  const SettingValue sealed = a.value.Stored();
  struct Case {
    const char* name;
    std::function<void(db::Param&)> bind;
  };
  const Case cases[] = {
      {"Secret", [&](db::Param& p) { db::BindArg(a.value, p); }},
      {"vector<Secret>",
       [&](db::Param& p) {
         db::BindArg(std::vector<Secret>{Secret(), a.value, b.value}, p);
       }},
      {"SettingValue holding a verifier", [&](db::Param& p) { db::BindArg(hash, p); }},
      {"SettingValue holding a sealed text", [&](db::Param& p) { db::BindArg(sealed, p); }},
      {"vector<SettingValue>",
       [&](db::Param& p) {
         db::BindArg(std::vector<SettingValue>{"plain", sealed, hash}, p);
       }},
      {"column-set value", [&](db::Param& p) { p = db::Set("config_value", sealed).value; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<db::Param> params(1);
    c.bind(params[0]);
    const std::string traced =
        db::ExplainSql(R"(SELECT "id" FROM "sys_config" WHERE "config_value" = ANY($1))", params);
    EXPECT_NE(traced.find("'******'"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(kSealedPrefix), std::string::npos) << traced;
    EXPECT_EQ(traced.find("$2b$"), std::string::npos) << traced;
  }
  std::vector<db::Param> plain(1);
  db::BindArg(std::vector<SettingValue>{"pool.ntp.org", "10"}, plain[0]);
  EXPECT_EQ(db::ExplainSql("SELECT $1", plain), R"(SELECT '{"pool.ntp.org","10"}')");
}

TEST_F(SecretTest, JsonFormNeverCarriesTheValue) {
  Result<Secret> s = Secret::Seal("hunter2");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(db::ToJson(s.value), R"("******")");
  EXPECT_EQ(db::ToJson(Secret()), R"("")");

  // The mask leaves the value as it is; a text is a new clear value.
  Secret back = s.value;
  ASSERT_FALSE(db::FromJson(back, R"("******")"));
  EXPECT_EQ(back, s.value);
  ASSERT_FALSE(db::FromJson(back, R"("changed")"));
  EXPECT_TRUE(IsSealed(back.Stored()));
  EXPECT_EQ(back.Reveal().value, "changed");
  ASSERT_FALSE(db::FromJson(back, "null"));
  EXPECT_TRUE(back.Empty());
  EXPECT_TRUE(db::FromJson(back, "12"));
}

// A stored form given as a clear value would be sealed again, and its
// ciphertext would come back from Reveal as the secret.
TEST_F(SecretTest, AStoredFormIsRefusedAsAClearValue) {
  Result<Secret> s = Secret::Seal("chap-secret-1");
  ASSERT_FALSE(s.err);
  struct Case {
    std::string given;
    bool refused;
  };
  const Case cases[] = {
      {s.value.Stored(), true},
      {SealText("other").value, true},
      {std::string(kSealedPrefix) + "not-base64", false},  // looks alike, yet no stored form
      {"aesgcm:v1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Secret set = s.value;
    Secret decoded = s.value;
    Error err = set.Set(c.given);
    Error jsonErr = db::FromJsonValue(decoded, db::Json(c.given));
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    EXPECT_EQ(static_cast<bool>(jsonErr), c.refused);
    if (c.refused) {
      EXPECT_EQ(set, s.value);
      EXPECT_EQ(decoded, s.value);
    } else {
      EXPECT_EQ(set.Reveal().value, c.given);
      EXPECT_EQ(decoded.Reveal().value, c.given);
    }
  }
}

// A plain text field under the JSON key of a CHAP secret.
struct PlainChap {
  std::string ID;
  std::string ChapPassword;
  static const db::Table<PlainChap>& Descriptor() {
    using T = PlainChap;
    static const auto table = db::TableBuilder<T>("PlainChap").DB_FIELD(ID).DB_FIELD(ChapPassword).Build();
    return table;
  }
};

TEST_F(SecretTest, CopyBetweenRecordTypesCarriesTheStoredSecret) {
  IscsiTarget target;
  target.ChapUsername = "chapuser1";
  ASSERT_FALSE(target.ChapPassword.Set("chap-secret-1"));

  IscsiInitiatorGroup group;
  ASSERT_FALSE(db::Copy(group, target));
  EXPECT_EQ(group.ChapUsername, "chapuser1");
  EXPECT_EQ(group.ChapPassword, target.ChapPassword);
  EXPECT_EQ(group.ChapPassword.Reveal().value, "chap-secret-1");
  NvmfSubsystem subsystem;
  ASSERT_FALSE(db::Copy(subsystem, group));
  EXPECT_EQ(subsystem.ChapPassword.Reveal().value, "chap-secret-1");

  // An empty secret empties the target's.
  ASSERT_FALSE(db::Copy(subsystem, IscsiTarget()));
  EXPECT_TRUE(subsystem.ChapPassword.Empty());

  // A plain field would take the mask as its value: the copy fails.
  PlainChap plain;
  Error err = db::Copy(plain, target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot copy the protected IscsiTarget.chap_password into PlainChap.chap_password (string)");
}

// Records that hold protected records: in a list, nested and optional.
struct TargetSet {
  std::string ID;
  std::vector<IscsiTarget> Targets;
  IscsiTarget Main;
  std::optional<IscsiTarget> Spare;
  static const db::Table<TargetSet>& Descriptor() {
    using T = TargetSet;
    static const auto table = db::TableBuilder<T>("TargetSet")
                                  .DB_FIELD(ID)
                                  .DB_NOT_STORED(Targets)
                                  .DB_NOT_STORED(Main)
                                  .DB_NOT_STORED(Spare)
                                  .Build();
    return table;
  }
};

// The same keys, holding records of another type with the same secret.
struct GroupSet {
  std::string ID;
  std::vector<IscsiInitiatorGroup> Targets;
  IscsiInitiatorGroup Main;
  std::optional<NvmfSubsystem> Spare;
  static const db::Table<GroupSet>& Descriptor() {
    using T = GroupSet;
    static const auto table = db::TableBuilder<T>("GroupSet")
                                  .DB_FIELD(ID)
                                  .DB_NOT_STORED(Targets)
                                  .DB_NOT_STORED(Main)
                                  .DB_NOT_STORED(Spare)
                                  .Build();
    return table;
  }
};

// Targets that would take the masks: records with a plain field under the
// secret's key, and no records at all.
struct PlainSet {
  std::string ID;
  std::vector<PlainChap> Targets;
  static const db::Table<PlainSet>& Descriptor() {
    using T = PlainSet;
    static const auto table = db::TableBuilder<T>("PlainSet").DB_FIELD(ID).DB_NOT_STORED(Targets).Build();
    return table;
  }
};
struct JsonSet {
  std::string ID;
  db::Json Targets;
  static const db::Table<JsonSet>& Descriptor() {
    using T = JsonSet;
    static const auto table = db::TableBuilder<T>("JsonSet").DB_FIELD(ID).DB_NOT_STORED(Targets).Build();
    return table;
  }
};

// A record that holds its own kind, its secret after the list.
struct KeyTree {
  std::vector<KeyTree> Children;
  Secret Key;
  static const db::Table<KeyTree>& Descriptor() {
    using T = KeyTree;
    static const auto table = db::TableBuilder<T>("KeyTree").DB_NOT_STORED(Children).DB_FIELD(Key).Build();
    return table;
  }
};

template <class Rec>
std::string revealed(const Rec& r) {
  Result<std::string> clear = r.ChapPassword.Reveal();
  return clear.err ? "<" + clear.err.Text() + ">" : clear.value;
}

// The clear secrets a set holds, in field order; "-" for no spare.
template <class Set>
std::vector<std::string> heldSecrets(const Set& set) {
  std::vector<std::string> out;
  for (const auto& t : set.Targets) out.push_back(revealed(t));
  out.push_back(revealed(set.Main));
  out.push_back(set.Spare ? revealed(*set.Spare) : "-");
  return out;
}

// A copy goes through the JSON form, where every secret is a mask: the
// stored forms of the records a record holds are carried too, pairwise.
TEST_F(SecretTest, CopyCarriesTheSecretsOfHeldRecords) {
  auto target = [](const std::string& name) {
    IscsiTarget t;
    t.TargetName = name;
    EXPECT_FALSE(t.ChapPassword.Set("chap-" + name));
    return t;
  };
  TargetSet full;
  full.Targets = {target("a"), target("b")};
  full.Main = target("m");
  full.Spare = target("s");
  TargetSet partial;
  partial.Targets = {target("c")};
  partial.Main = target("n");
  TargetSet none;

  struct Case {
    const char* what;
    const TargetSet* source;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"full", &full, {"chap-a", "chap-b", "chap-m", "chap-s"}},
      {"one in the list, no spare", &partial, {"chap-c", "chap-n", "-"}},
      {"none held, no secret", &none, {"", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TargetSet same = full;  // what a copy replaces
    ASSERT_FALSE(db::Copy(same, *c.source));
    EXPECT_EQ(heldSecrets(same), c.want);
    for (size_t i = 0; i < same.Targets.size(); ++i) {
      EXPECT_EQ(same.Targets[i].ChapPassword, c.source->Targets[i].ChapPassword);  // the stored form itself
      EXPECT_EQ(same.Targets[i].TargetName, c.source->Targets[i].TargetName);
    }
    // Into records of other types, and back.
    GroupSet other;
    ASSERT_FALSE(db::Copy(other, *c.source));
    EXPECT_EQ(heldSecrets(other), c.want);
    TargetSet back;
    ASSERT_FALSE(db::Copy(back, other));
    EXPECT_EQ(heldSecrets(back), c.want);
  }

  // At any depth, in a record that holds its own kind.
  KeyTree tree;
  ASSERT_FALSE(tree.Key.Set("root"));
  tree.Children.resize(2);
  ASSERT_FALSE(tree.Children[1].Key.Set("child"));
  tree.Children[1].Children.resize(1);
  ASSERT_FALSE(tree.Children[1].Children[0].Key.Set("grandchild"));
  KeyTree treeCopy;
  ASSERT_FALSE(db::Copy(treeCopy, tree));
  ASSERT_EQ(treeCopy.Children.size(), 2u);
  ASSERT_EQ(treeCopy.Children[1].Children.size(), 1u);
  EXPECT_EQ(treeCopy.Key.Reveal().value, "root");
  EXPECT_TRUE(treeCopy.Children[0].Key.Empty());
  EXPECT_EQ(treeCopy.Children[1].Key.Reveal().value, "child");
  EXPECT_EQ(treeCopy.Children[1].Children[0].Key.Reveal().value, "grandchild");

  // A target that would take the masks fails the copy.
  PlainSet plain;
  Error err = db::Copy(plain, full);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot copy the protected IscsiTarget.chap_password into PlainChap.chap_password (string)");
  JsonSet json;
  err = db::Copy(json, full);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "cannot copy the protected values held in TargetSet.targets into JsonSet.targets (interface {})");
  err = db::Copy(json, none);  // even when it holds none
  ASSERT_TRUE(err);
}

// SetValue takes clear values only, as Secret::Set: a sealed text sealed
// again would make its ciphertext a secret setting's value, and a verifier
// hashed again would make the hash text the password.
TEST_F(SecretTest, AGuardedSettingRefusesItsStoredFormAsAClearValue) {
  const std::string sealed = SealText("other-pass").value;
  const std::string verifier = HashPassword("other-pass").value;
  ASSERT_TRUE(IsSealed(sealed));
  ASSERT_TRUE(IsPasswordHash(verifier));
  const std::string sealedRefused = "a protected value was given where a clear value belongs";
  const std::string hashRefused = "a password verifier was given where a clear password belongs";
  struct Case {
    const char* type;
    const char* key;
    std::string stored;
    std::string refusal;
  };
  const Case cases[] = {
      {"email", "password", sealed, sealedRefused},
      {"wechat", "secret", sealed, sealedRefused},
      {"dingtalk", "custom_robot", sealed, sealedRefused},
      {"pm_auth", "basic_auth_password", verifier, hashRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.key);
    SysConfig s;
    s.ConfigType = c.type;
    s.ConfigKey = c.key;
    auto holdsTheClearValue = [&] {
      if (SysConfig::IsVerifierSetting(c.type, c.key)) return VerifyPassword("smtp-pass", s.ConfigValue.Stored());
      return IsSealed(s.ConfigValue.Stored()) && s.Value().value == "smtp-pass";
    };
    ASSERT_FALSE(s.SetValue("smtp-pass"));
    EXPECT_TRUE(holdsTheClearValue());
    const std::string before = s.ConfigValue.Stored();
    Error err = s.SetValue(c.stored);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.refusal);
    EXPECT_EQ(s.ConfigValue, before);
    EXPECT_TRUE(holdsTheClearValue());
  }
}

// A value a protected field cannot take is refused naming the field and
// the JSON kind, never the value: it may be the secret itself.
TEST_F(SecretTest, DecodeErrorsOfProtectedFieldsNeverShowTheValue) {
  struct Case {
    std::function<Error(const std::string&)> decode;
    std::string json;
    std::string want;
  };
  auto into = [](auto zero) {
    return [zero](const std::string& json) {
      auto rec = zero;
      return db::FromJson(rec, json);
    };
  };
  const Case cases[] = {
      {into(AgentServer{}), R"({"password":84736251})",
       "json: cannot unmarshal number into field AgentServer.password of type model.Secret"},
      {into(AgentServer{}), R"({"password":-8.4736251e7})",
       "json: cannot unmarshal number into field AgentServer.password of type model.Secret"},
      {into(AgentServer{}), R"({"password":true})",
       "json: cannot unmarshal bool into field AgentServer.password of type model.Secret"},
      {into(AgentServer{}), R"({"password":["84736251"]})",
       "json: cannot unmarshal array into field AgentServer.password of type model.Secret"},
      {into(CdpPlatform{}), R"({"access_info":84736251})",
       "json: cannot unmarshal number into field CdpPlatform.access_info of type model.SealedJSONMap"},
      {into(CdpPlatform{}), R"({"access_info":"84736251"})",
       "json: cannot unmarshal string into field CdpPlatform.access_info of type model.SealedJSONMap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Error err = c.decode(c.json);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Text().find("8473"), std::string::npos);
  }
}

TEST_F(SecretTest, SealedJsonMapIsSealedWholeAndShownAsTheMask) {
  const JSONMap clear{{"ak", "access-key-1"}, {"sk", "secret-key-1"}};
  Result<SealedJSONMap> m = SealedJSONMap::Seal(clear);
  ASSERT_FALSE(m.err) << m.err.Text();
  EXPECT_TRUE(IsSealed(m.value.Stored()));
  EXPECT_EQ(m.value.Stored().find("secret-key-1"), std::string::npos);
  EXPECT_EQ(m.value.Reveal().value, clear);
  db::Param bound;
  db::ColumnCodec<SealedJSONMap>::Write(m.value, bound);
  EXPECT_EQ(bound.text, m.value.Stored());

  EXPECT_EQ(db::ToJson(m.value), R"("******")");
  EXPECT_EQ(db::ToJson(SealedJSONMap()), "null");
  EXPECT_TRUE(SealedJSONMap().Reveal().value.IsNil());
  // An empty map stays a map (sealed "{}"), unlike no map at all.
  Result<SealedJSONMap> empty = SealedJSONMap::Seal(JSONMap(std::map<std::string, std::string>{}));
  ASSERT_FALSE(empty.err);
  EXPECT_FALSE(empty.value.Empty());
  EXPECT_FALSE(empty.value.Reveal().value.IsNil());

  // From JSON: an object is a new clear map, the mask keeps the value,
  // null clears it, other values are refused.
  SealedJSONMap back = m.value;
  ASSERT_FALSE(db::FromJson(back, R"("******")"));
  EXPECT_EQ(back, m.value);
  ASSERT_FALSE(db::FromJson(back, R"({"ak":"a2","n":3})"));
  EXPECT_TRUE(IsSealed(back.Stored()));
  EXPECT_EQ(back.Reveal().value, (JSONMap{{"ak", "a2"}, {"n", "3"}}));
  EXPECT_TRUE(db::FromJson(back, R"("clear text")"));
  EXPECT_TRUE(db::FromJson(back, "[1]"));
  ASSERT_FALSE(db::FromJson(back, "null"));
  EXPECT_TRUE(back.Empty());

  // A clear JSON text left in the column is sealed as it is read.
  SealedJSONMap legacy;
  ASSERT_FALSE(db::ColumnCodec<SealedJSONMap>::Read(legacy, db::Cell::Text(R"({"ak":"old"})")));
  EXPECT_TRUE(IsSealed(legacy.Stored()));
  EXPECT_EQ(legacy.Reveal().value, (JSONMap{{"ak", "old"}}));
  // A sealed text that is no map does not open as one.
  EXPECT_TRUE(SealedJSONMap::FromStored(SealText("not json").value).Reveal().err);

  // Invalid UTF-8 would be sealed as U+FFFD: refused and the value kept. A
  // column-set update leaves the refusal of the map's JSON text for the
  // engine to report (naming the column), masked and unsealed.
  const JSONMap latin1{{"sk", "caf\xe9"}};
  SealedJSONMap same = m.value;
  Error bad = same.Set(latin1);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "the map holds invalid UTF-8, which a JSON text cannot carry");
  EXPECT_EQ(same, m.value);
  db::SetValue set = db::Set("access_info", latin1);
  ASSERT_FALSE(db::ColumnCodec<SealedJSONMap>::ProtectSetValue(set.value));
  EXPECT_STREQ(set.value.refused, db::internal::kNotUtf8);
  EXPECT_TRUE(set.value.masked);

  // Without a key nothing is sealed and the value is kept.
  useConfig("security: {}\n");
  SealedJSONMap kept = m.value;
  EXPECT_TRUE(kept.Set(clear));
  EXPECT_TRUE(db::FromJson(kept, R"({"ak":"x"})"));
  EXPECT_EQ(kept, m.value);
}

TEST(PasswordHash, BcryptVerifiers) {
  // A published crypt_blowfish vector: the verifier of "U*U".
  EXPECT_TRUE(VerifyPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(VerifyPassword("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));

  Result<std::string> h = HashPassword("correct horse");
  ASSERT_FALSE(h.err) << h.err.Text();
  EXPECT_EQ(h.value.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(IsPasswordHash(h.value));
  EXPECT_TRUE(VerifyPassword("correct horse", h.value));
  EXPECT_FALSE(VerifyPassword("correct horsE", h.value));
  EXPECT_NE(HashPassword("correct horse").value, h.value);  // fresh salt

  // bcrypt would ignore everything past 72 bytes: refused, not cut.
  EXPECT_TRUE(HashPassword(std::string(73, 'a')).err);
  EXPECT_FALSE(HashPassword(std::string(72, 'a')).err);
  EXPECT_TRUE(HashPassword(std::string("a\0b", 3)).err);
  EXPECT_FALSE(VerifyPassword("x", "not a hash"));
  EXPECT_FALSE(IsPasswordHash("$2b$10$short"));
}

}  // namespace
}  // namespace tunvex::model
