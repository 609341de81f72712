/*
 * Drives the catalogue through real files: message files are written to a temporary folder,
 * installed with LoadI18nFiles and checked by the texts they render. Catalogue, logger and
 * configuration are process-wide, so a test installs its own messages before it looks anything up,
 * and the two logging tests put the default logger back. Other cases call the tag parser and the
 * template renderer directly, check the JSON form and the identity of the fixed codes, and run
 * lookups and logging from several threads.
 */
#include "pkg/common/err_code/err_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/common/err_code/catalogue.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tunvex::err_code {
namespace {

namespace fs = std::filesystem;
using internal::PluralForm;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// A private folder of message files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "err_code_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Runs as well when an ASSERT leaves the test early. Loaded messages live in memory, so removing
  // the folder does not change later lookups.
  ~TempDir() { fs::remove_all(path_); }
  // Written 0644 whatever the umask: the configuration reader refuses a
  // file that its group or others may write.
  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream is closed, and so flushed, at the end of this statement, before the
    // permissions change and before the file is read.
    std::ofstream(path_ / name) << content;
    fs::permissions(path_ / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Gives the bare lookup result, in which the empty text means that nothing rendered;
// CodeMsg::Text() would cover that with its fallback text.
std::string text(const std::string& lang, const char* category, const char* code,
                 std::optional<DataMap> data = std::nullopt, fmt::Value count = {}) {
  return GetLocalizedMessage(lang, category, code, data, count);
}

TEST(CatalogueTest, LoadingStopsAtTheFirstBadFileInNameOrder) {
  TempDir dir;
  // Brings the fallback message too, so that an id missing later shows up by its number instead of
  // as the empty text.
  dir.Write("a.en.json", R"({"05000004": "query failed", "00001001": "unknown: {{.info}}"})");
  dir.Write("b.zh.json", R"({"05000004": "查询失败",)");  // cut short
  dir.Write("c.en.json", R"({"05000006": "rollback failed"})");
  dir.Write("notes.txt", "not a message file");

  Error err = LoadI18nFiles(dir.path());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("b.zh.json"));
  // a is loaded; b and c (after b) are not.
  EXPECT_EQ(text("en", "05", "000004"), "query failed");
  // No Chinese was loaded, so English answers.
  EXPECT_EQ(text("zh", "05", "000004"), "query failed");
  // The loading never reached c, so the id is missing and goes into the fallback message as info.
  EXPECT_EQ(text("en", "05", "000006"), "unknown: 05000006");

  // Without the bad file everything loads, and both files of one language merge.
  fs::remove(fs::path(dir.path()) / "b.zh.json");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  EXPECT_EQ(text("en", "05", "000006"), "rollback failed");
}

TEST(CatalogueTest, BadFilesAreRejected) {
  // The first five break one content rule each: the top level, the kind of a message, the name of
  // a form, the kind of a form and the syntax. The last two have valid content and fail by their
  // names; "messages" has eight letters where a language takes two or three.
  const std::pair<const char*, const char*> cases[] = {
      {"x.en.json", R"(["not", "an", "object"])"},
      {"x.en.json", R"({"05000004": 5})"},
      {"x.en.json", R"({"05000004": {"single": "x"}})"},
      {"x.en.json", R"({"05000004": {"one": 1}})"},
      {"x.en.json", ""},
      {"messages.json", R"({"05000004": "x"})"},  // no language in the name
      {".json", R"({"05000004": "x"})"},
  };
  for (const auto& [name, content] : cases) {
    TempDir dir;
    dir.Write(name, content);
    EXPECT_TRUE(LoadI18nFiles(dir.path())) << name << " " << content;
    // Empty and not an older text: the failed load has installed a catalogue without messages in
    // place of whatever was there.
    EXPECT_EQ(text("en", "05", "000004"), "") << content;
  }
}

// Nothing to render: the coded error's text falls back to its id (never
// the empty text), and a reason added to it follows; the errors compare as
// before.
TEST(CatalogueTest, MissingFolderGivesFallbackTextsAndErrorsStillCompare) {
  // Installing an empty catalogue also keeps the lookups below from loading the default folder of
  // the machine that runs the test.
  ASSERT_FALSE(LoadI18nFiles("/nonexistent/err_info/"));
  EXPECT_EQ(text("en", "06", "005069"), "");
  EXPECT_EQ(KRDTimeOut().Text(), "error code 06005069");
  EXPECT_EQ(fmt::Sprintf("failed: %v", KRDTimeOut()), "failed: error code 06005069");
  // Category and code are joined without a separator, hence "065" in the text.
  CodeMsg withData("06", "5", DataMap{{"info", "busy"}});
  EXPECT_EQ(withData.Text(), "error code 065:[info:busy]");
  // A copied handle refers to the same object, which is what the comparison goes by.
  Error copy = KRDTimeOut();
  EXPECT_EQ(copy, KRDTimeOut());
  EXPECT_NE(copy, GrpcServerError());

  Error reasoned = WithReason(QueryDataFailed(), NewError("instance [i-1] not found"));
  EXPECT_EQ(reasoned.Text(), "error code 05000004: instance [i-1] not found");
  EXPECT_TRUE(reasoned.Is(QueryDataFailed()));
  EXPECT_FALSE(reasoned.Is(RecordNotFound()));
  TempDir dir;
  dir.Write("en.json", R"({"05000004": "query data failed"})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  // The same error object gives a new text: it is rendered at each call and not stored when the
  // error is built.
  EXPECT_EQ(reasoned.Text(), "query data failed: instance [i-1] not found");
}

TEST(CatalogueTest, LanguageMatchAndEnglishFallback) {
  TempDir dir;
  dir.Write("err.en.json", R"({"05000004": "query failed", "05000006": "rollback failed"})");
  dir.Write("err.zh.json", R"({"05000004": "查询失败"})");
  // With no dot before ".json" but one, the whole stem is the tag, here zh-TW in canonical form.
  dir.Write("zh_TW.json", R"({"05000004": "查詢失敗"})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  // zh-TW finds its exact tag, while zh_CN and zh-Hans have none and take the bare zh, as en_US
  // takes en. "fr" is not loaded and the last two do not parse, so these three go to English.
  const std::pair<const char*, const char*> cases[] = {
      {"zh", "查询失败"},        {"zh_CN", "查询失败"},  {"zh-Hans", "查询失败"}, {"zh-TW", "查詢失敗"},
      {"en_US", "query failed"}, {"fr", "query failed"}, {"", "query failed"},    {"%%", "query failed"},
  };
  for (const auto& [lang, want] : cases) EXPECT_EQ(text(lang, "05", "000004"), want) << lang;
  // Missing in Chinese: the English message.
  EXPECT_EQ(text("zh", "05", "000006"), "rollback failed");
}

TEST(CatalogueTest, IdsBareCodeAndFallback) {
  TempDir dir;
  // The ids serve different steps of the lookup: 06005011 is found in full, 005010 only as a bare
  // code after 06005010 is missing, and 00001001 is the last resort. 005004 would be found only if
  // category "05" tried the bare code.
  dir.Write("en.json", R"({"06005011": "pick failed", "005010": "server error {{.info}}",
                           "005004": "bare code of a database error", "00001001": "unknown error <{{ .info }}>"})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  EXPECT_EQ(GetConnError().Text(), "pick failed");
  EXPECT_EQ(text("en", "06", "005010", DataMap{{"info", "m"}}), "server error m");
  // Category "05" never tries the bare code.
  EXPECT_EQ(text("en", "05", "005004"), "unknown error <05005004>");
  // Fallback info: the id, and when data is present ":" plus one "[k:v]" per entry.
  EXPECT_EQ(text("en", "06", "17"), "unknown error <0617>");
  // An empty map is still present data, so the colon stands with nothing after it.
  EXPECT_EQ(text("en", "06", "17", DataMap{}), "unknown error <0617:>");
  // DataMap is sorted by key, which puts info first; the matcher takes either order.
  EXPECT_THAT(text("en", "06", "17", DataMap{{"info", "m"}, {"n", 3}}),
              AnyOf("unknown error <0617:[info:m][n:3]>", "unknown error <0617:[n:3][info:m]>"));

  // Without the fallback message nothing renders.
  TempDir bare;
  bare.Write("en.json", R"({"06005011": "pick failed"})");
  ASSERT_FALSE(LoadI18nFiles(bare.path()));
  // Neither 0617 nor 17 nor 00001001 is there, so all three steps come up empty.
  EXPECT_EQ(text("en", "06", "17"), "");
}

TEST(CatalogueTest, FixedCodesRenderTheirOwnIds) {
  // The pointers stay valid because each accessor returns a reference to a static.
  const std::tuple<const Error*, const char*, const char*> fixed[] = {
      {&QueryDataFailed(), "05", "000004"}, {&TxRollbackFailed(), "05", "000006"}, {&TxCommitFailed(), "05", "000007"},
      {&RecordNotFound(), "05", "000021"},  {&UnknownError(), "00", "005009"},     {&GrpcServerError(), "06", "005010"},
      {&GetConnError(), "06", "005011"},    {&KRDTimeOut(), "06", "005069"},       {&ConnRetryable(), "06", "005077"},
  };
  TempDir dir;
  // Each text carries its language and its id, so a swapped code or language shows in the
  // comparison.
  std::string en = "{", zh = "{";
  for (const auto& [err, category, code] : fixed) {
    std::string id = std::string(category) + code;
    en += "\"" + id + "\": \"en " + id + "\",";
    zh += "\"" + id + "\": \"zh " + id + "\",";
  }
  // The loop leaves a trailing comma, which JSON does not allow; the extra entry "x" completes the
  // object.
  dir.Write("en.json", en + "\"x\": \"\"}");
  dir.Write("zh.json", zh + "\"x\": \"\"}");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  for (const auto& [err, category, code] : fixed) {
    const CodeMsg* m = err->As<CodeMsg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->CodeCategory, category);
    EXPECT_EQ(m->Code, code);
    EXPECT_FALSE(m->TemplateData.has_value());
    EXPECT_FALSE(m->PluralCount.has_value());
    std::string id = std::string(category) + code;
    EXPECT_EQ(m->ErrorWithLanguage("zh"), "zh " + id);
    EXPECT_EQ(m->ErrorWithLanguage("en_US"), "en " + id);
  }
  // Nine distinct values, each handed out again and again.
  for (size_t i = 0; i < std::size(fixed); ++i) {
    for (size_t j = 0; j < std::size(fixed); ++j) {
      EXPECT_EQ(*std::get<0>(fixed[i]) == *std::get<0>(fixed[j]), i == j);
    }
  }
  // Each accessor hands out the one process-wide value.
  EXPECT_EQ(TxCommitFailed(), TxCommitFailed());
  EXPECT_TRUE(Error(TxCommitFailed()).Is(TxCommitFailed()));
  // A value with the same category and code is another error.
  EXPECT_NE(Error(std::make_shared<CodeMsg>("05", "000007")), TxCommitFailed());
}

TEST(CatalogueTest, RenderSetsOnlyWhatIsGivenAndLeavesFixedCodesAlone) {
  TempDir dir;
  dir.Write("en.json", R"({"05000004": {"one": "{{.n}} query failed", "other": "{{.n}} queries failed"}})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));

  // The copy constructor makes a separate object that nobody else holds, as Render requires.
  auto m = std::make_shared<CodeMsg>(*QueryDataFailed().As<CodeMsg>());
  m->Render(DataMap{{"n", 3}}, {});
  EXPECT_FALSE(m->PluralCount.has_value());
  // The data set above stays, and the count 3 picks "other".
  m->Render(std::nullopt, 3);
  ASSERT_TRUE(m->TemplateData.has_value());
  EXPECT_EQ(m->ErrorWithLanguage("en"), "3 queries failed");
  // The new map replaces the old one as a whole, and the text "1" counts like the number 1 and
  // picks "one".
  m->Render(DataMap{{"n", 1}}, "1");
  EXPECT_EQ(m->ErrorWithLanguage("en"), "1 query failed");
  // The fixed value it was copied from is untouched.
  EXPECT_FALSE(QueryDataFailed().As<CodeMsg>()->TemplateData.has_value());
  // Without a count the form is "other", and without data {{.n}} has no value to show.
  EXPECT_EQ(QueryDataFailed().As<CodeMsg>()->ErrorWithLanguage("en"), "<no value> queries failed");
}

TEST(CodeMsgJsonTest, KeysAndValues) {
  CodeMsg fixed("05", "000004");
  // The JSON library keeps object keys sorted by default, so the dump is in alphabetical order and
  // can be compared as text.
  EXPECT_EQ(fixed.MarshalJSON().dump(),
            R"({"code":"000004","code_category":"05","plural_count":null,"template_data":null})");

  // The entries cover text, integer, boolean and fraction; 0.5 is exact in binary and so prints
  // unchanged.
  CodeMsg reply("06", "17", DataMap{{"info", std::string("disk full")}, {"n", 3}, {"ok", true}, {"r", 0.5}}, 2);
  const nlohmann::json j = reply.MarshalJSON();
  EXPECT_EQ(j.dump(), R"({"code":"17","code_category":"06","plural_count":2,)"
                      R"("template_data":{"info":"disk full","n":3,"ok":true,"r":0.5}})");
  Result<std::shared_ptr<CodeMsg>> back = CodeMsg::UnmarshalJSON(j);
  ASSERT_TRUE(back.ok()) << back.err.Text();
  EXPECT_EQ(back.value->CodeCategory, "06");
  EXPECT_EQ(back.value->Code, "17");
  ASSERT_TRUE(back.value->TemplateData);
  EXPECT_EQ(fmt::Sprintf("%v", back.value->TemplateData->at("info")), "disk full");
  // Read back as a float, 3 still prints without a fraction.
  EXPECT_EQ(fmt::Sprintf("%v", back.value->TemplateData->at("n")), "3");
  EXPECT_EQ(fmt::Sprintf("%v", back.value->PluralCount), "2");
  // Equal although n and the count are floats by now: the JSON library compares numbers by value
  // across its integer and float types.
  EXPECT_EQ(back.value->MarshalJSON(), j);

  // Keys in another case; null leaves data and count absent.
  auto loose = CodeMsg::UnmarshalJSON(nlohmann::json::parse(
      R"({"Code_Category":"00","CODE":"005009","template_data":null,"plural_count":null,"x":1})"));
  // "Code_Category" and "CODE" match by ignoring case, and the unknown key "x" is no error.
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose.value->CodeCategory, "00");
  EXPECT_EQ(loose.value->Code, "005009");
  EXPECT_FALSE(loose.value->TemplateData);
  EXPECT_FALSE(loose.value->PluralCount.has_value());

  // A numeric code is refused and not converted: the sender has to write "17" as a text.
  EXPECT_EQ(CodeMsg::UnmarshalJSON(nlohmann::json::parse(R"({"code":17})")).err.Text(),
            "json: cannot unmarshal number into field CodeMsg.code of type string");
  EXPECT_TRUE(CodeMsg::UnmarshalJSON(nlohmann::json::parse(R"({"template_data":[1]})")).err);
  EXPECT_TRUE(CodeMsg::UnmarshalJSON(nlohmann::json::array()).err);
}

TEST(CatalogueTest, PluralFormsByLanguage) {
  TempDir dir;
  // No data is passed in these cases, so "<no value> rows" shows that "other" was chosen, and
  // "fallback" that the id itself gave no text.
  dir.Write("en.json", R"({"05000004": {"one": "one row", "other": "{{.n}} rows"},
                           "05000006": {"one": "only one"},
                           "00001001": "fallback"})");
  dir.Write("zh.json", R"({"05000004": {"one": "一行", "other": "{{.n}} 行"}})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  struct Case {
    const char* lang;
    fmt::Value count;
    const char* want;
  };
  // English takes "one" when the integer digits are 1 and no fraction digit is visible. -1 loses
  // its sign and "001" its zeros, and the float 1.0 shortens to "1", but the text "1.0" keeps its
  // fraction digit and gets "other". Chinese takes "other" even for 1, although its file offers a
  // "one".
  const Case cases[] = {
      {"en", 1, "one row"},
      {"en", uint8_t{1}, "one row"},
      {"en", -1, "one row"},
      {"en", "1", "one row"},
      {"en", 1.0, "one row"},  // shortest form "1"
      {"en", "1.0", "<no value> rows"},
      {"en", 1.5, "<no value> rows"},
      {"en", 0, "<no value> rows"},
      {"en", "2", "<no value> rows"},
      {"en", "001", "one row"},
      {"en", {}, "<no value> rows"},  // no count: other
      {"en", "many", "fallback"},     // not a number: the id fails
      {"en", true, "fallback"},
      {"en", "1e3", "fallback"},
      {"zh", 1, "<no value> 行"},
      {"zh_CN", 2, "<no value> 行"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(c.lang, "05", "000004", std::nullopt, c.count), c.want)
        << c.lang << " " << fmt::Sprintf("%v", c.count);
  }
  // A missing form falls back to "other"; without "other" the id fails.
  EXPECT_EQ(text("en", "05", "000006", std::nullopt, 1), "only one");
  EXPECT_EQ(text("en", "05", "000006", std::nullopt, 2), "fallback");
}

TEST(CatalogueTest, TemplateSyntax) {
  DataMap data{{"info", "m"}, {"n", 7}, {"x_1", 1.5}};
  // In the third case n and x_1 stand side by side, 7 and 1.5, hence "71.5". The last shows that
  // closing braces without opening ones are literal text.
  const std::pair<const char*, const char*> ok[] = {
      {"plain", "plain"},
      {"{{.info}}", "m"},
      {"a {{ .info }} b {{.n}}{{.x_1}}", "a m b 71.5"},
      {"{{.missing}}", "<no value>"},
      {"}} stray", "}} stray"},
  };
  for (const auto& [tmpl, want] : ok) {
    Result<std::string> r = internal::RenderTemplate(tmpl, data);
    EXPECT_TRUE(r.ok()) << tmpl;
    EXPECT_EQ(r.value, want) << tmpl;
  }
  // In order: an action that is not closed, a name without its dot, a control action, a dot alone,
  // a nested path and a key that begins with a digit.
  for (const char* bad : {"{{.info", "{{info}}", "{{if .n}}x{{end}}", "{{.}}", "{{.a.b}}", "{{.1x}}"}) {
    EXPECT_FALSE(internal::RenderTemplate(bad, data).ok()) << bad;
  }
  // Absent data is no template error; it acts like a map without the key.
  EXPECT_EQ(internal::RenderTemplate("{{.info}}", std::nullopt).value, "<no value>");

  // A template error makes the id fail and the next step render.
  TempDir dir;
  dir.Write("en.json", R"({"06005010": "{{.info", "005010": "bare {{.info}}"})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  EXPECT_EQ(text("en", "06", "005010", DataMap{{"info", "m"}}), "bare m");
}

// Readers keep the catalogue they started with while another one is
// installed.
TEST(CatalogueTest, LookupsDuringReloads) {
  TempDir a, b;
  a.Write("en.json", R"({"05000004": "from a"})");
  b.Write("en.json", R"({"05000004": "from b"})");
  // Loaded before the readers start, so that none of them finds another test's messages or
  // triggers the default load.
  ASSERT_FALSE(LoadI18nFiles(a.path()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string s = text("en", "05", "000004");
        // Each text has to come from one of the two catalogues; the empty text would mean that a
        // reader saw one without its messages.
        if (s != "from a" && s != "from b") ++bad;
      }
    });
  }
  // Begins with b, as 0 is even, and then alternates, so each round swaps in the other catalogue.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(LoadI18nFiles(i % 2 ? a.path() : b.path()));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

TEST(CatalogueTest, LanguageTags) {
  // The way back through String() shows the canonical case and the "-" separator, also for the
  // numeric 419 and for a further subtag such as 1996.
  const std::pair<const char*, const char*> ok[] = {
      {"en", "en"},         {"en_US", "en-US"},           {"ZH-hans-cn", "zh-Hans-CN"},
      {"es-419", "es-419"}, {"de-CH-1996", "de-CH-1996"},
  };
  for (const auto& [in, want] : ok) {
    Result<internal::LanguageTag> tag = internal::ParseLanguageTag(in);
    ASSERT_TRUE(tag.ok()) << in;
    EXPECT_EQ(tag.value.String(), want);
  }
  // One letter is too short for the first subtag and seven are too long, an empty subtag fails at
  // the end as in the middle, and neither a blank nor a dot separates subtags.
  for (const char* bad : {"", "e", "english", "en-", "en--US", "en US", "messages", "zh.err"}) {
    EXPECT_FALSE(internal::ParseLanguageTag(bad).ok()) << bad;
  }
}

// Keeps every record as "level text"; the first record whose text is
// "busy" blocks inside the logger until released.
class BusyLogger final : public logging::LoggerInterface {
 public:
  void Close() override {}
  bool Closed() const override { return false; }
  void Flush() override {}
  tunvex::Error SetAdditionalStackDepth(int) override { return {}; }
  void SetContext(std::any) override {}
  uint32_t UsedLevels() const override { return 0x7f; }
  void LogWithCallDepth(logging::LogLevel level, int, const std::source_location&, std::string text) override {
    std::unique_lock lock(mu_);
    // Stored before the wait below, so "busy" comes first in the list although its call returns
    // late.
    lines_.push_back(std::string(logging::LevelString(level)) + " " + std::string(text));
    if (text == "busy") {
      busy_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, without which Release() could not get in. released_ stays set, so a
      // later "busy" does not block.
      cv_.wait(lock, [&] { return released_; });
    }
  }
  void WaitBusy() {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a record that arrived earlier is not missed.
    cv_.wait(lock, [&] { return busy_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can read it while other threads log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool released_ = false;
  std::vector<std::string> lines_;
};

// Rendering a coded error may itself log (a missing "i18n" warns). Logging
// such an error while the logger is busy with another record must finish
// once the logger is free, with the warning and the record both written.
TEST(CodedErrorLoggingTest, RenderingWhileTheLoggerIsBusyDoesNotDeadlock) {
  TempDir dir;
  dir.Write("en.json", R"({"06005011": "no usable connection"})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  auto logger = std::make_shared<BusyLogger>();
  ASSERT_FALSE(logging::ReplaceLogger(logger));

  std::thread busy([] { logging::Infof("busy"); });
  // Without this wait the coded error might be logged before the logger is busy, and the test
  // would prove nothing.
  logger->WaitBusy();
  std::atomic<bool> logged{false};
  std::thread caller([&] {
    logging::Errorf("pick failed: %v", GetConnError());
    logged = true;
  });
  // Gives the caller time to reach the busy logger. If the pause is too short, a deadlock may go
  // unnoticed, but the checks below still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  logger->Release();

  // The wait is bounded because joining a deadlocked thread would hang the whole test run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!logged) {
    std::fprintf(stderr, "logging a coded error deadlocked\n");
    // Neither joining the stuck threads nor returning is possible, since destroying a joinable
    // std::thread terminates the program; _Exit leaves at once without running destructors.
    std::_Exit(1);
  }
  busy.join();
  caller.join();
  // Done after both threads have ended, so neither record goes elsewhere. The test's own handle
  // keeps the logger alive for the checks.
  logging::ReplaceLogger(logging::Default());

  std::vector<std::string> lines = logger->lines();
  EXPECT_EQ(lines.front(), "info busy");
  EXPECT_THAT(lines, Contains(HasSubstr("warn get manager i18n failed: ")));
  // The error comes last because its text, and with it the warning, had to be finished before the
  // record could be written.
  EXPECT_EQ(lines.back(), "error pick failed: no usable connection");
}

// The language of Text() comes from the configuration key "i18n".
TEST(CodedErrorLoggingTest, TextUsesTheConfiguredLanguage) {
  TempDir dir;
  dir.Write("en.json", R"({"05000007": "commit failed"})");
  dir.Write("zh.json", R"({"05000007": "提交失败"})");
  ASSERT_FALSE(LoadI18nFiles(dir.path()));
  TempDir cfg;
  // There is no file for zh_CN, so this goes through the match to plain zh as well.
  cfg.Write("with.yml", "i18n: zh_CN\n");
  cfg.Write("without.yml", "database:\n  host: 127.0.0.1\n");

  // Only collects records here; none of them is "busy", so nothing blocks.
  auto logger = std::make_shared<BusyLogger>();
  ASSERT_FALSE(logging::ReplaceLogger(logger));
  ASSERT_FALSE(config::LoadConfigWithPath(cfg.path() + "/with.yml"));
  EXPECT_EQ(TxCommitFailed().Text(), "提交失败");
  EXPECT_TRUE(logger->lines().empty());

  // Coming second, it also leaves the process without an "i18n" key, which the test above needs
  // for its warning if it runs again later.
  ASSERT_FALSE(config::LoadConfigWithPath(cfg.path() + "/without.yml"));
  EXPECT_EQ(TxCommitFailed().Text(), "commit failed");
  logging::ReplaceLogger(logging::Default());
  // One call of Text() gives one warning. The size is asserted before the element is read.
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_THAT(logger->lines()[0], HasSubstr("warn get manager i18n failed: "));
}

}  // namespace
}  // namespace tunvex::err_code
