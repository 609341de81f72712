/*
 * Pins the seed lists and alert rules to known row counts, SHA-256 digests and per-row rules. The
 * fixture calls Init with known secrets before each test, so the lists are rebuilt at their next
 * use and the settings without a fixed id get new ones. What varies by start or installation is
 * stripped before hashing, and separate tests check it. Tests that compare a list across a second
 * Init copy it first.
 */
#include "pkg/db/internal_data/internal_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

// GoogleTest would print a JSON value as a container of itself, without end.
namespace nlohmann {
// It has to sit in the namespace of the JSON type, because GoogleTest finds PrintTo by
// argument-dependent lookup. Failure messages then show a row as compact JSON.
inline void PrintTo(const json& value, std::ostream* out) { *out << value.dump(); }
}  // namespace nlohmann

namespace tunvex::internal_data {
namespace {

// Installation values that must reach the rows but stay out of the digests.
const Secrets kSecrets{
    .dingtalk_robot_secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    .pm_auth_password_hash = "$2y$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
};

// Positions (from 0) of the system-setting rows whose id is drawn at start-up.
const std::set<size_t> kFreshIdRows = {15, 16, 17, 18, 19, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

// Keyed by config_type and config_key. These 22 entries and the 19 positions above make up the 41
// settings, and FixedIds checks that a row belongs to exactly one of the two groups.
const std::map<std::pair<std::string, std::string>, std::string> kFixedSettingIds = {
    {{"deploy", "concurrency"}, "2d633a01-e529-4f36-8a70-d0d0f17f2aa3"},
    {{"alert", "retention_time"}, "2d633a01-e529-4f36-8a70-d0d0f17f2bb3"},
    {{"alert", "resolve_timeout"}, "66a94f83-aa76-42e5-b4ce-7490f77901d1"},
    {{"alert", "scrape_timeout"}, "881fe284-a580-4cf9-afde-fd8e5a0f848b"},
    {{"alert", "refresh_interval"}, "71be3181-fc62-40d9-aafa-e2fa4efc5c7c"},
    {{"alert", "scrape_interval"}, "84519b1e-97dc-4768-a0a5-0b2b7f2ac201"},
    {{"alert", "evaluation_interval"}, "f97fe519-121d-4666-ba15-6688f37f1df2"},
    {{"alert", "mode"}, "2d633a01-e529-4f36-8a70-d0d0f17f2bb4"},
    {{"info_collect", "max_time_range"}, "419ac734-9587-4439-bfea-16f1b7d5ebcd"},
    {{"info_collect", "max_node_count"}, "fbb1413e-22ec-4886-89a7-3087e2d88c0c"},
    {{"email", "encrypt_type"}, "a2f2269e-b8f1-4f63-9058-d451aed83d00"},
    {{"email", "user"}, "4f70465f-c8ad-4f26-b9b6-d8cbb9bf10db"},
    {{"email", "password"}, "0fceaf85-367d-4e62-aa32-ff9af7393db2"},
    {{"email", "port"}, "24c946c1-0ffb-4015-8aa2-1495f773a05a"},
    {{"email", "server"}, "6cefc539-9182-4cc9-94fe-1b6149afa62d"},
    {{"dingtalk", "custom_robot"}, "55732428-de62-4f53-a6c1-9d456c55008b"},
    {{"krd_sync_lock", "sync_volume"}, "b5e460f9-8464-4ef5-bcb8-9fb9417abc69"},
    {{"pm_auth", "basic_auth_user"}, "b23460f9-8464-4ef5-bcb8-9fb9417abc69"},
    {{"pm_auth", "basic_auth_password"}, "b23460f9-6543-4ef5-bcb8-9fb9417abc69"},
    {{"krd_sync_lock", "sync_iscsi"}, "f1751dcc-ea7e-4b85-81c3-55aab2cfb1db"},
    {{"ntp", "ntp_to_ntp_offset"}, "400f8597-bb93-409c-9837-6cd07ce0d093"},
    {{"ntp", "ntp_to_local_offset"}, "71e13d01-ad89-4762-8d94-73ee7e235366"},
};

// Lower-case hex of the SHA-256 digest. EVP_Digest sets size to 32, which gives 64 characters.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first, so the byte 0xa7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Compact JSON with keys sorted (the object type keeps them sorted) and rows
// in list order.
std::string canonical(const SeedList& rows) { return nlohmann::json(rows).dump(); }

// The settings without what differs between starts and installations.
SeedList settingsWithoutInstallationValues() {
  // A copy, since the shared list is read-only and the other tests need its rows whole.
  SeedList rows = SysConfigInitData();
  // at() throws if the list has become shorter than a listed position, where [] would read past
  // its end.
  for (size_t i : kFreshIdRows) rows.at(i).erase("id");
  for (auto& row : rows) {
    // Only the value goes: the robot's default is the same for every installation and stays in the
    // digest. The password hash below fills both fields, so both are removed.
    if (row["config_type"] == "dingtalk" && row["config_key"] == "custom_robot") row.erase("config_value");
    if (row["config_type"] == "pm_auth" && row["config_key"] == "basic_auth_password") {
      row.erase("config_value");
      row.erase("default_value");
    }
  }
  return rows;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (those of the form 10xxxxxx).
// "测试" is six bytes long and counts as 2.
size_t utf8Length(const std::string& text) {
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

bool isFreshUuid(const std::string& text) {
  if (text.size() != 36) return false;
  // uuid_parse also takes upper-case digits, so the lower-case form has to be checked here.
  for (char c : text) {
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  uuid_t id;
  return uuid_parse(text.c_str(), id) == 0 && uuid_type(id) == UUID_TYPE_DCE_RANDOM &&
         uuid_variant(id) == UUID_VARIANT_DCE;
}

// Finds a setting by a linear search and returns a reference into the shared list, so use the
// result before calling Init again.
const SeedRow& setting(const std::string& type, const std::string& key) {
  for (const auto& row : SysConfigInitData()) {
    if (row["config_type"] == type && row["config_key"] == key) return row;
  }
  ADD_FAILURE() << "no setting " << type << "/" << key;
  static const SeedRow kNone = SeedRow::object();
  return kNone;
}

class InternalDataTest : public ::testing::Test {
 protected:
  // Running this before each test keeps a test that calls Init with other values from affecting
  // the next one.
  void SetUp() override { Init(kSecrets); }
};

// A digest changes with any key, value or row order. The separate count tells a lost or added row
// from an edited one. A deliberate change to the data needs a new digest here.
TEST_F(InternalDataTest, RowCountsAndDigests) {
  struct Case {
    const char* name;
    SeedList rows;
    size_t count;
    const char* digest;
  };
  const Case cases[] = {
      {"InstancePortMatrices", InstancePortMatrices(), 11,
       "99d7bc355f050ee3189a40c810d2df4d701548566c21a6de3f3095b9fd29c6dc"},
      {"ServerProducts", ServerProducts(), 4, "ed9c67ed6e21fae1340b96d7d510050bb1a47bf0c1edeb18e7eb059d6c56aa81"},
      {"SysConfigInitData", settingsWithoutInstallationValues(), 41,
       "cc812c45bac4b8e5cbcff1624d761685a6d04ceb31aab597feffecddfc37fdac"},
      {"UrlDesc", UrlDesc(), 623, "8c9f17bda6b665df59bdeb9f578ad88ccef2cb85da39888b742e729abc28ba26"},
  };
  // The trace puts the list's name into a failure, as the two checks are shared by the four lists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rows.size(), c.count);
    EXPECT_EQ(sha256Hex(canonical(c.rows)), c.digest);
  }
}

// A slot is a list of three integers. In the 12-slot maps the first runs from 1 to 3 and the
// second from 1 to 4 within it. The 24-slot map keeps the first at 1 and counts the second from 1
// to 24.
TEST_F(InternalDataTest, DiskMapsFollowTheLayoutRule) {
  const std::string grid12 =
      "[[1,1,1],[1,2,1],[1,3,1],[1,4,1],[2,1,1],[2,2,1],[2,3,1],[2,4,1],[3,1,1],[3,2,1],[3,3,1],[3,4,1]]";
  ASSERT_EQ(ServerProducts().size(), 4u);
  for (const auto& row : ServerProducts()) {
    SCOPED_TRACE(row["product"].get<std::string>());
    EXPECT_EQ(row["form_factors"], 2);
    EXPECT_TRUE(row["drive_bays"].is_string());
    // drive_bays is a text, so the slot count is converted before comparing: a map of 12 slots
    // must go with "12".
    EXPECT_EQ(std::to_string(row["disk_map"].size()), row["drive_bays"].get<std::string>());
    EXPECT_FALSE(row.contains("id"));
  }
  EXPECT_EQ(ServerProducts()[0]["disk_map"].dump(), grid12);
  EXPECT_EQ(ServerProducts()[1]["disk_map"].dump(), grid12);
  EXPECT_EQ(ServerProducts()[3]["disk_map"].dump(), grid12);
  const auto& dell = ServerProducts()[2]["disk_map"];
  // Asserted rather than expected, because the element accesses below need the slots to exist.
  ASSERT_EQ(dell.size(), 24u);
  EXPECT_EQ(dell.front().dump(), "[1,1,1]");
  // Index 9 holds slot 10, which shows that slots are in numeric order; sorted as text, 10 would
  // follow 1.
  EXPECT_EQ(dell[9].dump(), "[1,10,1]");
  EXPECT_EQ(dell.back().dump(), "[1,24,1]");
}

TEST_F(InternalDataTest, FixedIds) {
  size_t with_id = 0;
  for (const auto& row : InstancePortMatrices()) {
    if (row["port_name"] == "pd_client_port") {
      EXPECT_EQ(row["id"], "08362018-cc87-4430-b474-54b32dbd5472");
    } else {
      EXPECT_FALSE(row.contains("id")) << row.dump();
    }
    // contains() adds 0 or 1, so the sum is the number of rows with an id.
    with_id += row.contains("id");
  }
  EXPECT_EQ(with_id, 1u);

  ASSERT_EQ(SysConfigInitData().size(), 41u);
  size_t fixed = 0;
  for (size_t i = 0; i < SysConfigInitData().size(); ++i) {
    const auto& row = SysConfigInitData()[i];
    auto it = kFixedSettingIds.find({row["config_type"], row["config_key"]});
    // Checks both directions at once: a setting missing from the id table must be at a fresh
    // position, and one in the table must not be.
    EXPECT_EQ(it == kFixedSettingIds.end(), kFreshIdRows.count(i) == 1) << row.dump();
    if (it != kFixedSettingIds.end()) {
      EXPECT_EQ(row["id"], it->second);
      ++fixed;
    }
    EXPECT_EQ(row["create_time"], 1704172257635);
    EXPECT_EQ(row["update_time"], 1704172257635);
  }
  // Catches a table entry that no setting matches, which the loop alone would not notice.
  EXPECT_EQ(fixed, 22u);
  for (const auto& row : UrlDesc()) EXPECT_FALSE(row.contains("id"));
}

TEST_F(InternalDataTest, FreshIdsAreDistinctVersion4AndNewAtEveryStart) {
  std::set<std::string> ids;
  // A set drops repeats, so 41 entries mean that no two settings share an id, fixed or drawn.
  for (const auto& row : SysConfigInitData()) ids.insert(row["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 41u) << "ids repeat";
  std::vector<std::string> first;
  // The set iterates in ascending order, so the ids are stored by rising position. The loop after
  // the second Init relies on this when it steps through them with k.
  for (size_t i : kFreshIdRows) {
    const std::string id = SysConfigInitData()[i]["id"];
    EXPECT_TRUE(isFreshUuid(id)) << id;
    first.push_back(id);
  }

  // Must be a copy: the list itself is rebuilt after the next Init, and a reference would compare
  // the new rows with themselves.
  const SeedList before = SysConfigInitData();
  Init(kSecrets);
  size_t k = 0;
  for (size_t i = 0; i < SysConfigInitData().size(); ++i) {
    SeedRow a = before[i];
    SeedRow b = SysConfigInitData()[i];
    if (kFreshIdRows.count(i)) {
      EXPECT_NE(b["id"], first[k++]);
      // With the drawn ids gone, the rest of the row must be equal. Rows with fixed ids are
      // compared with their ids.
      a.erase("id");
      b.erase("id");
    }
    EXPECT_EQ(a, b);
  }
}

TEST_F(InternalDataTest, InstallationSecretsReachTheirRowsOnly) {
  EXPECT_EQ(setting("dingtalk", "custom_robot")["config_value"], kSecrets.dingtalk_robot_secret);
  EXPECT_EQ(setting("dingtalk", "custom_robot")["default_value"], "");
  EXPECT_EQ(setting("pm_auth", "basic_auth_password")["config_value"], kSecrets.pm_auth_password_hash);
  EXPECT_EQ(setting("pm_auth", "basic_auth_password")["default_value"], kSecrets.pm_auth_password_hash);

  // Init without values must clear the earlier secrets, not keep them.
  Init();
  EXPECT_EQ(setting("dingtalk", "custom_robot")["config_value"], "");
  EXPECT_EQ(setting("pm_auth", "basic_auth_password")["config_value"], "");
  EXPECT_EQ(setting("pm_auth", "basic_auth_password")["default_value"], "");
  // The mail authorisation code and the WeChat secret have no built-in value.
  EXPECT_EQ(setting("email", "password")["config_value"], "");
  EXPECT_EQ(setting("wechat", "secret")["config_value"], "");
}

TEST_F(InternalDataTest, SettingsFitTheirColumnsAndDifferOnlyWhereIntended) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& row : SysConfigInitData()) {
    const std::string type = row["config_type"], key = row["config_key"];
    SCOPED_TRACE(type + "/" + key);
    // The eight keys are id, config_type, config_key, config_value, default_value, description,
    // create_time and update_time.
    EXPECT_EQ(row.size(), 8u);
    // insert reports false for a pair already seen, so a repeated setting fails here.
    EXPECT_TRUE(pairs.insert({type, key}).second);
    EXPECT_LE(utf8Length(type), 64u);
    EXPECT_LE(utf8Length(key), 48u);
    for (const char* text : {"config_value", "default_value", "description"}) {
      // Stops the test at a value that is not a text, since converting it for utf8Length would
      // throw.
      ASSERT_TRUE(row[text].is_string()) << text;
      EXPECT_LE(utf8Length(row[text]), 1024u) << text;
    }
    const bool differs = row["config_value"] != row["default_value"];
    const bool may_differ = key == "custom_robot" || key == "server" || key == "corn_expression";
    // Equality works both ways: a row with one of the three keys must differ from its default, and
    // other rows must not. The robot's row differs because the fixture passes a secret while its
    // default is empty.
    EXPECT_EQ(differs, may_differ);
  }
  EXPECT_EQ(setting("resource_sync", "corn_expression")["config_value"], "0 30 2 * * *");
  EXPECT_EQ(setting("resource_sync", "corn_expression")["default_value"], "0");
  EXPECT_EQ(setting("snmp", "port")["config_value"], "161");
  EXPECT_EQ(setting("email", "port")["config_value"], "465");
  const std::string engine = setting("snmp", "engine_id")["config_value"];
  ASSERT_EQ(engine.size(), 8u);
  EXPECT_TRUE(std::all_of(engine.begin(), engine.end(), [](char c) { return std::isxdigit(c) && !std::islower(c); }));
  // A first hex digit of 8 or more has its high bit set, as 8 is binary 1000.
  EXPECT_GE(std::stoul(engine.substr(0, 1), nullptr, 16), 8u) << "top bit of an RFC 3411 engine id";
}

TEST_F(InternalDataTest, OperationCodeCatalogue) {
  ASSERT_EQ(UrlDesc().size(), 623u);
  EXPECT_EQ(UrlDesc().front(), (SeedRow{{"code", 1}, {"en_desc", "Testing"}, {"zh_desc", "测试"}, {"audit", 0}}));
  EXPECT_EQ(UrlDesc().back()["code"], 6311);
  std::set<int64_t> codes;
  // The pointers refer to rows of the shared list and stay good because this test adds and removes
  // none.
  std::map<int64_t, const SeedRow*> by_code;
  size_t audited = 0;
  for (const auto& row : UrlDesc()) {
    ASSERT_EQ(row.size(), 4u) << row.dump();
    ASSERT_TRUE(row["code"].is_number_integer() && row["audit"].is_number_integer()) << row.dump();
    const int64_t code = row["code"];
    EXPECT_TRUE(code >= 1 && code <= 19642) << code;
    EXPECT_TRUE(codes.insert(code).second) << code;
    by_code[code] = &row;
    EXPECT_TRUE(row["audit"] == 0 || row["audit"] == 1);
    audited += row["audit"] == 1;
    EXPECT_LE(utf8Length(row["en_desc"]), 61u) << code;
  }
  EXPECT_EQ(audited, 372u);
  // The trailing space in these three descriptions is part of the expected data, so trimming the
  // texts would fail here and change the digest.
  for (int64_t code : {503, 804, 2114}) EXPECT_EQ(by_code[code]->at("en_desc").get<std::string>().back(), ' ') << code;
  // Gaps in the numbering that must stay without a row.
  for (int64_t missing : {1021, 2122, 6201, 9018, 19089, 19207}) EXPECT_EQ(by_code.count(missing), 0u) << missing;
  EXPECT_EQ((*by_code[4706])["en_desc"], "Remove monitoring panel");
  EXPECT_EQ((*by_code[6301])["zh_desc"], "删除NFS网关");
}

// English descriptions that say the same up to case, inflection and word
// order ("Creating Snapshot", "create snapshot") count as one text.
std::string sameMeaningKey(const std::string& english) {
  // Words too common to tell two operations apart; flush drops them.
  static const std::set<std::string> kStop = {"a", "an", "the", "to", "from", "of", "in", "for", "by", "and"};
  static const std::map<std::string, std::string> kSame = {
      {"consistency", "consistent"}, {"snap", "snapshot"}, {"snaps", "snapshot"}};
  std::vector<std::string> words;
  std::string word;
  // Ends the current word: drops it if empty or a stop word, otherwise reduces it to a stem and
  // stores it. "creating" loses "ing" and "create" loses its "e", so both become "creat".
  auto flush = [&] {
    if (word.empty() || kStop.count(word)) {
      word.clear();
      return;
    }
    if (auto it = kSame.find(word); it != kSame.end()) word = it->second;
    // The length limit leaves short words such as "ping" whole.
    if (word.size() > 5 && word.ends_with("ing")) word.resize(word.size() - 3);
    // Words of up to three letters keep their ending, so "nfs" stays as it is, while "volume" and
    // "volumes" both become "volum".
    if (word.size() > 3) {
      while (!word.empty() && (word.back() == 'e' || word.back() == 's')) word.pop_back();
    }
    words.push_back(word);
    word.clear();
  };
  for (char c : english) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isalnum(static_cast<unsigned char>(l)) || l == '-') {
      word += l;
    } else {
      flush();
    }
  }
  // The last word has no separator after it, so it is still pending here.
  flush();
  // Sorting makes the key independent of word order.
  std::sort(words.begin(), words.end());
  std::string key;
  for (const auto& w : words) key += w + " ";
  return key;
}

TEST_F(InternalDataTest, ChineseDescriptionsAreShortAndTellDifferentOperationsApart) {
  std::map<std::string, std::set<std::string>> english_by_chinese;
  for (const auto& row : UrlDesc()) {
    const std::string zh = row["zh_desc"];
    SCOPED_TRACE(row.dump());
    EXPECT_FALSE(zh.empty());
    EXPECT_LE(utf8Length(zh), 22u);
    // Bytes from 0x80 up occur only outside ASCII, so a description left in plain English fails.
    EXPECT_TRUE(std::any_of(zh.begin(), zh.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    english_by_chinese[zh].insert(sameMeaningKey(row["en_desc"]));
  }
  for (const auto& [zh, english] : english_by_chinese) {
    // A Chinese text may serve several codes, provided their English descriptions reduce to one
    // key.
    EXPECT_EQ(english.size(), 1u) << zh << " stands for different operations";
  }
  // Tests the helper itself: if it gave every text the same key, the loop above could not fail.
  EXPECT_EQ(sameMeaningKey("Creating Snapshot"), sameMeaningKey("create snapshot"));
  EXPECT_NE(sameMeaningKey("Create volume"), sameMeaningKey("Delete volume"));
}

TEST_F(InternalDataTest, GetAlertRulesReturnsIndependentLists) {
  SeedList first = GetAlertRules();
  const SeedList second = GetAlertRules();
  EXPECT_EQ(first, second);
  // Editing and growing one list must leave later calls unaffected, which shows that the lists
  // share no rows.
  for (auto& row : first) row["rule_name"] = "changed";
  first.push_back(SeedRow{{"rule_alias", "extra"}});
  EXPECT_EQ(GetAlertRules(), second);
}

}  // namespace
}  // namespace tunvex::internal_data
