/*
 * Tests the configuration code from single scalars up to whole files. Table-driven cases cover how
 * plain scalars get their kinds, how paths are followed and what the getters convert, which
 * documents the parser refuses, and the key rules. The file tests write temporary files, load
 * them, and compare the returned error, the text on standard error and the process-wide tree. That
 * tree outlives a single test, so tests that check for its absence first make sure of what was
 * loaded before.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/config/check.h"
#include "pkg/config/node.h"

namespace tunvex::config {
namespace {

using Kind = Node::Kind;

// One scalar and the node it must become. Only the field belonging to the expected kind is
// compared; the others keep their defaults.
struct PlainCase {
  std::string in;
  Kind kind;
  std::string text = {};  // Text
  int64_t i = 0;          // Int, Bool (0/1)
  double f = 0;           // Float
};

TEST(ResolvePlainTest, Yaml11Scalars) {
  // The numbers follow from the base: "0755" is 7*64 + 5*8 + 5 = 493, and "0xff_ff" is 65535 with
  // the separator ignored. Around the 64-bit limit, 9223372036854775807 is still an integer and
  // the next number becomes a float, while a hexadecimal number that is too large stays text.
  const PlainCase cases[] = {
      {"", Kind::Empty},
      {"~", Kind::Empty},
      {"null", Kind::Empty},
      {"NULL", Kind::Empty},
      {"nUll", Kind::Text, "nUll"},
      {"yes", Kind::Bool, "", 1},
      {"On", Kind::Bool, "", 1},
      {"y", Kind::Bool, "", 1},
      {"TRUE", Kind::Bool, "", 1},
      {"off", Kind::Bool, "", 0},
      {"No", Kind::Bool, "", 0},
      {"yEs", Kind::Text, "yEs"},
      {"0", Kind::Int, "", 0},
      {"-0", Kind::Int, "", 0},
      {"+42", Kind::Int, "", 42},
      {"1_000", Kind::Int, "", 1000},
      {"0755", Kind::Int, "", 493},
      {"0_", Kind::Int, "", 0},
      {"0x1F", Kind::Int, "", 31},
      {"0xff_ff", Kind::Int, "", 65535},
      {"-0b101", Kind::Int, "", -5},
      {"-9223372036854775808", Kind::Int, "", INT64_MIN},
      {"9223372036854775807", Kind::Int, "", INT64_MAX},
      {"9223372036854775808", Kind::Float, "", 0, 9223372036854775808.0},
      {"0x10000000000000000", Kind::Text, "0x10000000000000000"},
      {"08", Kind::Float, "", 0, 8},  // not octal: read as a number all the same
      {"5050.0", Kind::Float, "", 0, 5050},
      {"50.5", Kind::Float, "", 0, 50.5},
      {".5", Kind::Float, "", 0, 0.5},
      {"-1.", Kind::Float, "", 0, -1},
      {"1e3", Kind::Float, "", 0, 1000},
      {"1_0.2_5", Kind::Float, "", 0, 10.25},
      {"1e400", Kind::Text, "1e400"},
      {"-.inf", Kind::Float, "", 0, -INFINITY},
      {".Inf", Kind::Float, "", 0, INFINITY},
      {"1.2.3", Kind::Text, "1.2.3"},
      {"0o17", Kind::Text, "0o17"},
      {"12:30", Kind::Text, "12:30"},
      {"10.0.0.1:8081", Kind::Text, "10.0.0.1:8081"},
      {"-", Kind::Text, "-"},
      {"2001-12-14", Kind::Text, "2001-12-14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Node n = ResolvePlain(c.in);
    // Fatal, because comparing the value fields says nothing once the kind is wrong.
    ASSERT_EQ(n.kind, c.kind);
    if (c.kind == Kind::Text) {
      EXPECT_EQ(n.text, c.text);
    }
    if (c.kind == Kind::Int) {
      EXPECT_EQ(n.i, c.i);
    }
    if (c.kind == Kind::Bool) {
      EXPECT_EQ(n.b, c.i == 1);
    }
    if (c.kind == Kind::Float) {
      // Exact comparison works because the expected values, such as 0.5, 10.25 and 50.5, have
      // exact binary forms.
      EXPECT_EQ(n.f, c.f);
    }
  }
  // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ would fail on a correct
  // result.
  EXPECT_TRUE(std::isnan(ResolvePlain(".NaN").f));
}

// The shared document. Section "a" holds similar values in different spellings, so that a quoted,
// a plain, a whole float and a block "5050" can be compared. The keys "dot.key" and "0" are there
// for the bracket form of paths.
constexpr const char* kDoc = R"(
database:
  host: db.local
  port: 5432
  password: "s3cret-pw"
a:
  quoted: "5050"
  int: 5050
  whole: 5050.0
  half: 50.5
  flag: yes
  on_flag: on
  quoted_yes: "yes"
  block: |
    5050
  tagged: !!str 12
  neg: -12
  octal: 0755
  spaced: " 12"
  huge: 1e300
  empty:
  dot.key: dotted
  list: [first, 7, {k: v}]
  map: {x: 1, z: two}
  "0": zero-key
)";

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and so cannot be used in
// a function that returns a tree.
ConfigTree doc() {
  auto r = ParseConfig(kDoc);
  EXPECT_TRUE(r.ok()) << r.err.Text();
  return r.value;
}

// One path with the outcome of both getters, which may differ: "50.5" can be read as text but not
// as an integer.
struct GetterCase {
  std::string path;
  std::optional<std::string> str;  // nullopt: String fails
  std::optional<int64_t> num;      // nullopt: Int fails
};

TEST(ConfigTreeTest, StringAndIntByPath) {
  ConfigTree t = doc();
  // Some results depend on the scalar's kind and not on its spelling: a plain 0755 prints as
  // "493", and `yes` prints as "true" while the quoted "yes" stays "yes". The block text ends with
  // a line break, which is not a digit, so Int refuses it. The last rows are paths that lead
  // nowhere or are malformed.
  const GetterCase cases[] = {
      {"a.quoted", "5050", 5050},
      {"a.int", "5050", 5050},
      {"a.whole", "5050", 5050},
      {"a.half", "50.5", std::nullopt},
      {"a.flag", "true", std::nullopt},
      {"a.on_flag", "true", std::nullopt},
      {"a.quoted_yes", "yes", std::nullopt},
      {"a.block", "5050\n", std::nullopt},
      {"a.tagged", "12", 12},
      {"a.neg", "-12", -12},
      {"a.octal", "493", 493},
      {"a.spaced", " 12", std::nullopt},
      {"a.huge", "1e+300", std::nullopt},
      {"a.empty", std::nullopt, std::nullopt},
      {"a.list", std::nullopt, std::nullopt},
      {"a.map", std::nullopt, std::nullopt},
      {"a.list.0", "first", std::nullopt},
      {"a.list.1", "7", 7},
      {"a.list.01", "7", 7},
      {"a.list.2.k", "v", std::nullopt},
      {"a.map.x", "1", 1},
      {".a.int", "5050", 5050},
      {"a.[dot.key]", "dotted", std::nullopt},
      {"[a].[0]", "zero-key", std::nullopt},
      {"database.port", "5432", 5432},
      {"a.missing", std::nullopt, std::nullopt},
      {"a.list.3", std::nullopt, std::nullopt},
      {"a.list.-1", std::nullopt, std::nullopt},
      {"a.list.x", std::nullopt, std::nullopt},
      {"a.int.x", std::nullopt, std::nullopt},
      {"a..int", std::nullopt, std::nullopt},
      {"a.", std::nullopt, std::nullopt},
      {"[a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = t.String(c.path);
    // Success is compared first, so a row without an expected value passes only when the getter
    // fails.
    EXPECT_EQ(s.ok(), c.str.has_value()) << s.err.Text();
    if (c.str && s.ok()) {
      EXPECT_EQ(s.value, *c.str);
    }
    auto i = t.Int(c.path);
    EXPECT_EQ(i.ok(), c.num.has_value()) << i.err.Text();
    if (c.num && i.ok()) {
      EXPECT_EQ(i.value, *c.num);
    }
    // The same row also checks the forms with a default. No row expects "def" or -7 as a real
    // value, so getting one of them shows that the default was used.
    EXPECT_EQ(t.UString(c.path, "def"), c.str.value_or("def"));
    EXPECT_EQ(t.UInt(c.path, -7), c.num.value_or(-7));
  }
}

// Each failure names the path up to the part that failed, never a value.
TEST(ConfigTreeTest, ErrorsNameThePathUpToTheFailingPart) {
  ConfigTree t = doc();
  // The second text is the quoted path the message must contain. For "a.missing.deeper" the walk
  // stops at "a.missing", so "deeper" is not named; "a..int" and "[a]b.c" already fail while the
  // path is split.
  const std::pair<std::string, std::string> cases[] = {
      {"a.missing.deeper", "\"a.missing\""}, {"a.list.3.k", "\"a.list.3\""}, {"a.list.x", "\"a.list.x\""},
      {"a.int.x.y", "\"a.int.x\""},          {"a..int", "\"a.\""},           {"[a]b.c", "\"[a]b\""},
  };
  for (const auto& [path, named] : cases) {
    auto r = t.Get(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.err.Text().find(named), std::string::npos) << r.err.Text();
  }
  // The password is a text that is no number, so Int fails after reaching the node. The message
  // may tell its kind and path but must not repeat its content.
  auto pw = t.Int("database.password");
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.err.Text().find("s3cret"), std::string::npos) << pw.err.Text();
}

TEST(ConfigTreeTest, SubtreesListsAndMaps) {
  ConfigTree t = doc();
  auto db = t.Get("database");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.value.UString("host"), "db.local");
  // The empty path returns the root, so paths below it work as on the tree itself.
  EXPECT_EQ(t.Get("").value.UString("database.host"), "db.local");

  auto list = t.List("a.list");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value.size(), 3u);
  // An item is the root of its own tree, hence the empty path for a scalar and "k" for the map.
  EXPECT_EQ(list.value[0].UString(""), "first");
  EXPECT_EQ(list.value[2].UString("k"), "v");
  EXPECT_FALSE(t.List("a.map").ok());
  EXPECT_FALSE(t.List("a.missing").ok());

  auto map = t.Map("a.map");
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map.value.size(), 2u);
  EXPECT_EQ(map.value.at("z").UString(""), "two");
  EXPECT_FALSE(t.Map("a.list").ok());

  ConfigTree absent;  // no document at all: every path fails
  EXPECT_FALSE(absent.Get("database").ok());
  EXPECT_EQ(absent.UString("x", "d"), "d");
}

TEST(ParseConfigTest, RefusesWhatTheTreeCannotHold) {
  // Each YAML text is paired with a piece of the expected message. Keys are typed like plain
  // values, so an unquoted 1, yes or ~ is not text and cannot be a key. The alias inside its own
  // anchor makes a list that contains itself, which the depth limit has to end.
  const std::pair<std::string, std::string> cases[] = {
      {"1: a\n", "not text"},
      {"yes: a\n", "not text"},
      {"~: a\n", "not text"},
      {"map: {x: 1, y: 2}\n", "not text"},  // y is a YAML 1.1 boolean
      {"? [1, 2]\n: a\n", "not text"},
      {"a: 1\na: 2\n", "duplicate key \"a\""},
      {"a: !custom x\n", "unsupported tag"},
      {"a: !!binary aGk=\n", "unsupported tag"},
      {"a: !!int twelve\n", "does not match its tag"},
      {"a: &x [1, *x]\n", "deeper than"},
      {"a: [1\n", "yaml-cpp"},
      {"a: {b: 1\n", "yaml-cpp"},
  };
  for (const auto& [yaml, want] : cases) {
    auto r = ParseConfig(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    // Only a part is matched, which leaves the position and the parser's own wording open.
    EXPECT_NE(r.err.Text().find(want), std::string::npos) << yaml << " -> " << r.err.Text();
  }
}

// Each key a program reads holds a value of its kind and range, or is
// refused by name; absent and empty keys pass unless required.
TEST(CheckKeysTest, WrongKindsRangesAndCaseTwinsAreRefused) {
  // The rule for "db" stands before those for its keys, so `db: [h]` is reported as a section of
  // the wrong kind. Only "db" is required; the port is limited to 1 through 65535.
  constexpr KeyRule rules[] = {
      {"db", KeyKind::Section, true}, {"db.host", KeyKind::Text}, {"db.port", KeyKind::Int, false, 1, 65535},
      {"cb", KeyKind::List},          {"ca", KeyKind::Section},
  };
  // An empty expected text means that the check passes. The second row shows the accepted
  // conversions: the number 10 serves as a text and the quoted "5432" as an integer. In the last
  // row "db" itself is valid, yet its twin "Db" is still refused.
  const std::pair<std::string, std::string> cases[] = {
      {"db: {host: h, port: 5432}\ncb: [a]\nca: {f: x}\n", ""},
      {"db: {host: 10, port: \"5432\"}\n", ""},
      {"db: {host: h, port: }\nca:\n", ""},
      {"x: 1\n", "key db is missing or empty"},
      {"db:\n", "key db is missing or empty"},
      {"db: {}\n", "key db is missing or empty"},
      {"db: [h]\n", "key db must be a map, not a list"},
      {"db: {host: [a]}\n", "key db.host must be a text, not a list"},
      {"db: {host: {a: 1}}\n", "key db.host must be a text, not a map"},
      {"db: {port: [1, 2]}\n", "key db.port must be an integer from 1 to 65535"},
      {"db: {port: abc}\n", "key db.port must be an integer from 1 to 65535"},
      {"db: {port: 0}\n", "key db.port must be an integer from 1 to 65535"},
      {"db: {port: 5432.5}\n", "key db.port must be an integer from 1 to 65535"},
      {"db: {port: true}\n", "key db.port must be an integer from 1 to 65535"},
      {"db: {host: h}\ncb: x\n", "key cb must be a list, not a text"},
      {"db: {host: h}\nCA: {f: x}\n", "key CA differs from ca only by case"},
      {"db: {host: h, Port: 5433}\n", "key db.Port differs from db.port only by case"},
      {"Db: {host: h}\ndb: {host: h}\n", "key Db differs from db only by case"},
  };
  for (const auto& [yaml, want] : cases) {
    auto tree = ParseConfig(yaml);
    // The documents must parse, so that a failure in a row comes from the rules and not from the
    // YAML.
    ASSERT_TRUE(tree.ok()) << yaml << tree.err.Text();
    EXPECT_EQ(CheckKeys(tree.value, rules).Text(), want) << yaml;
  }
}

TEST(ParseConfigTest, TextKeysTagsAndMergeKeys) {
  // The quoted keys "1" and "yes" are text and therefore allowed, unlike their plain forms. The
  // two merges list the same maps in opposite order, so the port shows which one wins: "many"
  // lists other first and gets 2.
  auto r = ParseConfig(R"(
"1": quoted-number-key
"yes": quoted-bool-key
base: &base {host: h, port: 1}
other: &other {port: 2}
svc:
  <<: [*base, *other]
  port: 3
many:
  <<: [*other, *base]
tagged_float: !!float 3
)");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  const ConfigTree& t = r.value;
  EXPECT_EQ(t.UString("[1]"), "quoted-number-key");
  EXPECT_EQ(t.UString("yes"), "quoted-bool-key");
  EXPECT_EQ(t.UString("svc.host"), "h");
  EXPECT_EQ(t.UInt("svc.port"), 3);   // the map's own key wins
  EXPECT_EQ(t.UInt("many.port"), 2);  // an earlier merged map wins
  // The merge key is used up while parsing and does not remain as a key of the map.
  EXPECT_FALSE(t.Get("svc.<<").ok());
  // The tag makes 3 a float, and a whole float prints without a fraction.
  EXPECT_EQ(t.UString("tagged_float"), "3");

  // An empty text is a valid document without any keys: parsing succeeds and lookups fail.
  auto empty = ParseConfig("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value.Get("database").ok());
}

// Gives each test a temporary folder and a helper that writes files the loader accepts.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // use the same name, so TearDown has to remove the folder between them.
    dir_ = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out before the caller loads the file.
    std::ofstream(path) << content;
    // Sets mode 0600 whatever the umask is. A umask that leaves the group's write bit would
    // otherwise make the loader refuse the file.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(LoadConfigTest, LoadsAndReplacesTheProcessTree) {
  ASSERT_FALSE(LoadConfigWithPath(write("a.yml", "i18n: zh_CN\n")));
  ASSERT_NE(Config(), nullptr);
  EXPECT_EQ(Config()->UString("i18n"), "zh_CN");
  // Held across the next load on purpose: the replaced tree is kept, so this pointer must still
  // read the old value afterwards.
  const ConfigTree* first = Config();
  ASSERT_FALSE(LoadConfigWithPath(write("b.yml", "i18n: en_US\n")));
  EXPECT_EQ(Config()->UString("i18n"), "en_US");
  EXPECT_EQ(first->UString("i18n"), "zh_CN");  // an older tree stays readable
}

// An unreadable or unparsable file: the fixed line on standard error (no
// password in it), the error returned and no tree.
TEST_F(LoadConfigTest, FailureWritesTheLineOnStandardError) {
  std::string missing = (dir_ / "missing.yml").string();
  // This is valid YAML with a repeated key, so the tree's own check refuses it, while the two
  // files below fail inside the YAML parser. The password stands near the fault in all three,
  // where a message quoting its source would show it.
  std::string bad = write("bad.yml", "database:\n  password: s3cret-pw\n  password: again\n");
  std::string broken = write("broken.yml", "database: {password: s3cret-pw\n");
  std::string escape = write("escape.yml", "password: \"s3cret-\\q\"\n");
  const std::pair<std::string, std::string> cases[] = {
      {missing, "parse config from " + missing + " failed: open " + missing + ": no such file or directory"},
      {dir_.string(), "parse config from " + dir_.string() + " failed: read " + dir_.string() + ": is a directory"},
      {bad, "parse config from " + bad + " failed: config: duplicate key \"password\" at line 3"},
      {broken, "parse config from " + broken + " failed: yaml-cpp: error at line 2"},
      {escape,
       "parse config from " + escape + " failed: yaml-cpp: error at line 1, column 21: unknown escape character"},
  };
  for (const auto& [path, want] : cases) {
    // A good load comes first, so that finding no tree after the failure proves the failed load
    // removed it.
    ASSERT_FALSE(LoadConfigWithPath(write("ok.yml", "a: 1\n")));
    testing::internal::CaptureStderr();
    Error err = LoadConfigWithPath(path);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err) << path;
    // Matches the start only, because the parser's message may go on after the expected part. The
    // next check then fixes the whole output to the path and the returned error's text.
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_EQ(out, "parse config from " + path + " failed: " + err.Text() + "\n");
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    // The character after the backslash is part of the password's text, so the message must not
    // name it either.
    EXPECT_EQ(out.find(": q"), std::string::npos) << out;
    EXPECT_EQ(Config(), nullptr);
  }
}

// A configuration file that its group or others may write is refused,
// naming the path and the mode: another account could send the manager to
// its own database server or key. Its owner and folder are not looked at.
TEST_F(LoadConfigTest, FilesThatGroupOrOthersMayWriteAreRefused) {
  constexpr uid_t kOtherUid = 54321;
  // One file with its mode, its owner and its folder's mode; taken tells whether the load must
  // succeed.
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    mode_t folderMode;
    bool taken;
  };
  // Only the write bits 020 and 002 decide: 0640 and 0644 let others read and are accepted, while
  // 0620 and 0602 are refused for a single bit. The last three rows change the owner or the folder
  // and keep the file at 0600, so they must be accepted.
  const Case cases[] = {
      {"0600 own", 0600, false, 0700, true},
      {"0640", 0640, false, 0700, true},
      {"0644", 0644, false, 0755, true},
      {"0400", 0400, false, 0700, true},
      {"0660", 0660, false, 0700, false},
      {"0620", 0620, false, 0700, false},
      {"0602", 0602, false, 0700, false},
      {"0666", 0666, false, 0700, false},
      {"owner another account", 0600, true, 0700, true},
      {"folder 0777", 0600, false, 0777, true},
      {"folder 1777", 0600, false, 01777, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;  // giving a file away takes root
    const std::filesystem::path folder = dir_ / ("case" + std::to_string(++n));
    std::filesystem::create_directory(folder);
    // Set with chmod because the mode given when a folder is created is reduced by the umask,
    // which would turn 0777 into something narrower.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const std::string path = (folder / "config.yml").string();
    std::ofstream(path) << "database:\n  password: s3cret-pw\n";
    // The mode is set after writing, since an owner without root rights could not open a 0400 file
    // to fill it.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.otherOwner) {
      // A group of -1 leaves the file's group as it is, so the owner is the one thing that
      // changes.
      ASSERT_EQ(::chown(path.c_str(), kOtherUid, static_cast<gid_t>(-1)), 0);
    }
    testing::internal::CaptureStderr();
    Error err = LoadConfigWithPath(path);
    std::string out = testing::internal::GetCapturedStderr();
    if (c.taken) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out, "");
      continue;
    }
    char mode[8];
    // Four octal digits with a leading zero, so 0660 appears as "0660", the form the message uses.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), path + " may be written by its group or others (mode " + mode + ")");
    EXPECT_EQ(out, "parse config from " + path + " failed: " + err.Text() + "\n");
    // The first refused row follows an accepted one, so a tree was present and the refusal must
    // have cleared it.
    EXPECT_EQ(Config(), nullptr);
  }
}

}  // namespace
}  // namespace tunvex::config
