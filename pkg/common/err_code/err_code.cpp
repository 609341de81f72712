/*
 * Turns coded errors into localised text and JSON. A lookup takes a shared pointer to the
 * catalogue from a mutex-guarded slot, loading the default folder at first use, and then reads
 * that snapshot without the lock, so a reload does not disturb a rendering in progress. The search
 * goes from the combined id to the bare code for category "06" and then to the fallback message,
 * asking the wanted language before English at each step. An empty text means failure throughout,
 * and CodeMsg replaces it with a fixed text in the end. The fixed codes are function statics,
 * because comparisons rely on their identity.
 */
#include "pkg/common/err_code/err_code.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "pkg/common/err_code/catalogue.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tunvex::err_code {
namespace {

using internal::LanguageTag;
using internal::PluralForm;

// One message: its template per plural form (a plain text is "other").
struct Message {
  // May lack "other", or be empty when the object holds only ignored keys; renderMessage then can
  // end with the empty text.
  std::map<PluralForm, std::string> forms;
};

// The loaded messages. Built completely before it is installed, then only
// read, by any number of threads.
struct Catalogue {
  // One entry per key of byLanguage. MatchLanguage returns an index into this vector and lets
  // earlier entries win ties, so file name order decides between equally good tags.
  std::vector<LanguageTag> languages;                                // in order of first loading
  std::map<std::string, std::map<std::string, Message>> byLanguage;  // canonical tag -> id -> message
};

// The one mutable place of the catalogue. Readers copy the pointer under the lock; a replaced
// catalogue is freed when its last reader drops the copy.
struct CatalogueSlot {
  std::mutex mu;  // serialises loading; guards `current`
  // Null until the first load. A load that returns an error sets it too, so later lookups do not
  // repeat the attempt.
  std::shared_ptr<const Catalogue> current;
};

CatalogueSlot& slot() {
  static CatalogueSlot* s = new CatalogueSlot();  // never destroyed: errors may be rendered during exit
  return *s;
}

// The language tag of a message file: the name before ".json", after the
// previous dot.
std::string fileLanguage(const std::string& name) {
  // The subtraction relies on the ".json" ending, which loadLocked has checked. "err.zh.json"
  // gives the stem "err.zh" and so "zh"; "zh_TW.json" has no further dot and gives "zh_TW";
  // ".json" gives the empty text, which is no valid tag.
  std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
  size_t dot = stem.rfind('.');
  return dot == std::string::npos ? stem : stem.substr(dot + 1);
}

// The first unknown key or non-text form fails the message and, through loadFile, its whole file,
// so a misspelt form is reported rather than dropped.
Result<Message> parseMessage(const std::string& id, const nlohmann::json& value) {
  Message m;
  if (value.is_string()) {
    m.forms[PluralForm::Other] = value.get<std::string>();
    return m;
  }
  if (!value.is_object()) return fmt::Errorf("message %q: not a text or an object of plural forms", id);
  for (const auto& [key, form] : value.items()) {
    if (key == "id" || key == "description" || key == "hash") continue;
    std::optional<PluralForm> pf = internal::PluralFormByName(key);
    if (!pf) return fmt::Errorf("message %q: unknown plural form %q", id, key);
    if (!form.is_string()) return fmt::Errorf("message %q: plural form %q is not a text", id, key);
    m.forms[*pf] = form.get<std::string>();
  }
  return m;
}

// Reads one message file into cat; on failure cat is unchanged.
Error loadFile(Catalogue& cat, const std::filesystem::path& path) {
  // The name is judged before the file is opened: "messages.json" fails whatever it contains.
  const std::string name = path.filename().string();
  Result<LanguageTag> tag = internal::ParseLanguageTag(fileLanguage(name));
  if (!tag.ok()) return fmt::Errorf("load i18n file %s failed: %v", path.string(), tag.err);
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a vanished file and a directory
  // named "x.json" both end in this error.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fmt::Errorf("load i18n file %s failed: not a regular file", path.string());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in.is_open()) content << in.rdbuf();
  if (!in.is_open() || in.bad()) return fmt::Errorf("load i18n file %s failed: cannot read it", path.string());

  // With exceptions off, a syntax error yields a discarded value. An empty file ends there as
  // well, since the empty text is no JSON document.
  nlohmann::json doc = nlohmann::json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fmt::Errorf("load i18n file %s failed: invalid JSON", path.string());
  if (!doc.is_object()) return fmt::Errorf("load i18n file %s failed: not a JSON object", path.string());
  // Collected aside first: a bad message late in the file must not leave the earlier ones in cat.
  std::map<std::string, Message> messages;
  for (const auto& [id, value] : doc.items()) {
    Result<Message> m = parseMessage(id, value);
    if (!m.ok()) return fmt::Errorf("load i18n file %s failed: %v", path.string(), m.err);
    messages[id] = std::move(m.value);
  }

  // The canonical tag is the key, so files named en_US and en-US share one map. For an id given
  // twice, the file later in name order wins.
  const std::string key = tag.value.String();
  if (!cat.byLanguage.contains(key)) cat.languages.push_back(tag.value);
  std::map<std::string, Message>& dst = cat.byLanguage[key];
  for (auto& [id, m] : messages) dst[id] = std::move(m);
  return {};
}

// Loads dir into a new catalogue and installs it; the caller holds the
// catalogue mutex.
Error loadLocked(CatalogueSlot& s, const std::string& dir) {
  auto cat = std::make_shared<Catalogue>();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A folder that cannot be listed gives no files, as a missing one does.
  for (std::filesystem::directory_iterator it(dir.empty() ? kErrInfoDir : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Only the name counts here; a directory with such a name is collected too and then stops the
    // load in loadFile.
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) files.push_back(it->path());
  }
  // Directory order is unspecified, yet order decides which file wins a repeated id, which
  // language wins a tie and which files are in when an error stops the loop.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  Error err;
  for (const auto& file : files) {
    err = loadFile(*cat, file);
    if (err) break;
  }
  // Installed even after an error, with the files read before it; in a reload this replaces a
  // complete earlier catalogue too.
  s.current = std::move(cat);
  return err;
}

// The catalogue, loaded from the default folder at the first call. The
// error is that of the loading made by this call.
std::shared_ptr<const Catalogue> catalogue(Error* loadErr) {
  CatalogueSlot& s = slot();
  // Held while files are read as well: threads that arrive during the first load wait for it
  // instead of loading again.
  std::lock_guard lock(s.mu);
  // Only the call that loads can set loadErr. Later callers get the partial catalogue without an
  // error, so a failed first load costs one lookup its text.
  if (!s.current) *loadErr = loadLocked(s, "");
  return s.current;
}

// An absent count means "other" without asking the plural rules, while an unusable one such as
// "1e3" fails the message. A chosen form that is missing falls back to "other".
std::string renderMessage(const Message& m, const LanguageTag& language, const std::optional<DataMap>& data,
                          const fmt::Value& pluralCount) {
  PluralForm form = PluralForm::Other;
  if (pluralCount.has_value()) {
    Result<internal::PluralOperands> ops = internal::Operands(pluralCount);
    if (!ops.ok()) return "";
    form = internal::PluralFormOf(language, ops.value);
  }
  auto it = m.forms.find(form);
  if (it == m.forms.end()) it = m.forms.find(PluralForm::Other);
  if (it == m.forms.end()) return "";
  Result<std::string> text = internal::RenderTemplate(it->second, data);
  return text.ok() ? text.value : std::string();
}

// The message id in the best match for language, else in English, rendered;
// empty when missing or when it cannot be rendered.
std::string getLocalizedMessageException(const Catalogue& cat, std::string_view language, const std::string& id,
                                         const std::optional<DataMap>& data, const fmt::Value& pluralCount) {
  static const LanguageTag kEnglish{"en", "", "", ""};
  int english = internal::MatchLanguage(kEnglish, cat.languages);
  int best = -1;
  // A language that does not parse, such as "" or "%%", is no error: best stays -1 and English
  // takes over.
  if (Result<LanguageTag> want = internal::ParseLanguageTag(language); want.ok()) {
    best = internal::MatchLanguage(want.value, cat.languages);
  }
  if (best < 0) best = english;
  // Both are -1 when neither is loaded, for instance "fr" asked of a folder with only Chinese
  // files; the result is then empty.
  for (int index : {best, english}) {
    if (index < 0) continue;
    const LanguageTag& tag = cat.languages[static_cast<size_t>(index)];
    const auto& messages = cat.byLanguage.at(tag.String());
    auto it = messages.find(id);
    // The plural rules are those of the tag that holds the message: a French request answered in
    // English uses English plurals. A message that is found but does not render ends the search,
    // without a try in English.
    if (it != messages.end()) return renderMessage(it->second, tag, data, pluralCount);
  }
  return "";
}

// Makes a new object on each call; the identity of a fixed code comes from the static that keeps
// the result.
Error fixedCode(const char* category, const char* code) {
  return Error(std::make_shared<const CodeMsg>(category, code));
}

}  // namespace

std::string CodeMsg::Text() const {
  std::string language = kDefaultLanguage;
  const config::ConfigTree* cfg = config::Config();
  Result<std::string> configured =
      cfg ? cfg->String("i18n") : Result<std::string>(NewError("the configuration is not loaded"));
  if (configured.ok()) {
    language = configured.value;
  } else {
    // Rendering can thus write a log record itself, so a logger must not format a coded error
    // while holding its own lock.
    logging::Warnf("get manager i18n failed: %v", configured.err);
  }
  return ErrorWithLanguage(language);
}

namespace {

// The id with the template data: "id" or "id:[key:value]...".
std::string infoOf(std::string_view category, std::string_view code, const std::optional<DataMap>& data) {
  // Present but empty data still adds the colon: "0617" without data, "0617:" with an empty map,
  // "0617:[info:m][n:3]" with two entries, in key order.
  std::string info = std::string(category) + std::string(code);
  if (data) {
    info.push_back(':');
    for (const auto& [key, value] : *data) fmt::AppendF(info, "[%s:%v]", key, value);
  }
  return info;
}

// Both texts are rendered at each call, so they follow a later catalogue. Unwrap hands out coded_
// alone: the reason counts for the text, not for matching.
class reasonedError final : public ErrorObject {
 public:
  reasonedError(Error coded, Error reason) : coded_(std::move(coded)), reason_(std::move(reason)) {}
  std::string Text() const override { return coded_.Text() + ": " + reason_.Text(); }
  Error Unwrap() const override { return coded_; }

 private:
  Error coded_;
  Error reason_;
};

}  // namespace

std::string CodeMsg::ErrorWithLanguage(std::string_view language) const {
  std::string text = GetLocalizedMessage(language, CodeCategory, Code, TemplateData, PluralCount);
  return text.empty() ? FallbackText() : text;
}

std::string CodeMsg::FallbackText() const { return "error code " + infoOf(CodeCategory, Code, TemplateData); }

Error WithReason(const Error& coded, const Error& reason) {
  return Error(std::make_shared<const reasonedError>(coded, reason));
}

// An absent argument keeps the earlier value, so data and count can be set in separate calls but
// not cleared.
CodeMsg& CodeMsg::Render(std::optional<DataMap> data, fmt::Value count) {
  if (data) TemplateData = std::move(data);
  if (count.has_value()) PluralCount = std::move(count);
  return *this;
}

namespace {

nlohmann::json valueJson(const fmt::Value& v) {
  if (!v.has_value()) return nullptr;
  const fmt::Arg a = v.arg();
  switch (a.kind) {
    case fmt::Kind::Nil:
      return nullptr;
    case fmt::Kind::Bool:
      return a.b;
    case fmt::Kind::Int:
      return a.i;
    case fmt::Kind::Uint:
      return a.u;
    case fmt::Kind::Float:
      return a.f;
    case fmt::Kind::String:
      return std::string(a.s);
    default:
      // Such values lose their type and come back from UnmarshalJSON as texts.
      return fmt::Sprintf("%v", v);
  }
}

fmt::Value jsonValue(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number()) return j.get<double>();
  return j.dump();
}

std::string kindName(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  return "object";
}

// The sizes must agree first, because std::equal reads as many characters of b as a has. The casts
// keep negative char values away from tolower, which does not accept them.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

nlohmann::json CodeMsg::MarshalJSON() const {
  // Stays null for absent data, while an empty map becomes {}, so the two remain distinct after a
  // round trip.
  nlohmann::json data = nullptr;
  if (TemplateData) {
    data = nlohmann::json::object();
    for (const auto& [k, v] : *TemplateData) data[k] = valueJson(v);
  }
  return nlohmann::json{{"code_category", CodeCategory},
                        {"code", Code},
                        {"template_data", data},
                        {"plural_count", valueJson(PluralCount)}};
}

Result<std::shared_ptr<CodeMsg>> CodeMsg::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fmt::Errorf("json: cannot unmarshal %s into value of type CodeMsg", kindName(j));
  // The index links this table to found, exact and the steps below: 0 and 1 are the texts, 2 the
  // data, 3 the count.
  static constexpr std::string_view kKeys[] = {"code_category", "code", "template_data", "plural_count"};
  // The value of each key: an exact match first, else the first that
  // matches ignoring case.
  const nlohmann::json* found[4] = {};
  // Lets an exact key replace an earlier loose match and bars a later loose one: with "CODE" and
  // "code" both present, "code" wins in either order.
  bool exact[4] = {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (size_t i = 0; i < 4; ++i) {
      if (it.key() == kKeys[i]) {
        found[i] = &it.value();
        exact[i] = true;
      } else if (!exact[i] && found[i] == nullptr && sameIgnoringCase(it.key(), kKeys[i])) {
        found[i] = &it.value();
      }
    }
  }
  auto msg = std::make_shared<CodeMsg>("", "");
  std::string* texts[] = {&msg->CodeCategory, &msg->Code};
  for (size_t i = 0; i < 2; ++i) {
    if (found[i] == nullptr || found[i]->is_null()) continue;
    if (!found[i]->is_string()) {
      return fmt::Errorf("json: cannot unmarshal %s into field CodeMsg.%s of type string", kindName(*found[i]),
                         kKeys[i]);
    }
    *texts[i] = found[i]->get<std::string>();
  }
  if (found[2] != nullptr && !found[2]->is_null()) {
    if (!found[2]->is_object()) {
      return fmt::Errorf("json: cannot unmarshal %s into field CodeMsg.template_data of type map[string]interface {}",
                         kindName(*found[2]));
    }
    DataMap data;
    for (auto it = found[2]->begin(); it != found[2]->end(); ++it) data[it.key()] = jsonValue(it.value());
    msg->TemplateData = std::move(data);
  }
  // The kind is not checked here; whether the count is a usable number shows only when a message
  // is rendered.
  if (found[3] != nullptr) msg->PluralCount = jsonValue(*found[3]);
  return msg;
}

// The static is created once, at first use and thread-safely. Comparisons depend on that one
// object, so an accessor must return it and never build a new one.
const Error& QueryDataFailed() {
  static const Error e = fixedCode("05", "000004");
  return e;
}
const Error& TxRollbackFailed() {
  static const Error e = fixedCode("05", "000006");
  return e;
}
const Error& TxCommitFailed() {
  static const Error e = fixedCode("05", "000007");
  return e;
}
const Error& RecordNotFound() {
  static const Error e = fixedCode("05", "000021");
  return e;
}
const Error& UnknownError() {
  static const Error e = fixedCode("00", "005009");
  return e;
}
const Error& GrpcServerError() {
  static const Error e = fixedCode("06", "005010");
  return e;
}
const Error& GetConnError() {
  static const Error e = fixedCode("06", "005011");
  return e;
}
const Error& KRDTimeOut() {
  static const Error e = fixedCode("06", "005069");
  return e;
}
const Error& ConnRetryable() {
  static const Error e = fixedCode("06", "005077");
  return e;
}

// A call made before the first lookup also keeps the default folder from being read.
Error LoadI18nFiles(const std::string& dir) {
  CatalogueSlot& s = slot();
  std::lock_guard lock(s.mu);
  return loadLocked(s, dir);
}

std::string GetLocalizedMessage(std::string_view language, std::string_view category, std::string_view code,
                                const std::optional<DataMap>& data, const fmt::Value& pluralCount) {
  Error loadErr;
  std::shared_ptr<const Catalogue> cat = catalogue(&loadErr);
  if (loadErr) return "";

  std::string id = std::string(category) + std::string(code);
  std::string text = getLocalizedMessageException(*cat, language, id, data, pluralCount);
  if (!text.empty()) return text;
  // Reached when the full id is missing or fails to render: code "17" is looked up as "0617" and
  // then as "17".
  if (category == "06") {
    text = getLocalizedMessageException(*cat, language, std::string(code), data, pluralCount);
    if (!text.empty()) return text;
  }

  // The caller's data goes in as text, since this template gets only the key "info". No count is
  // passed, so one that spoiled the earlier lookups cannot spoil this one.
  return getLocalizedMessageException(*cat, language, kFallbackMessageId,
                                      DataMap{{"info", infoOf(category, code, data)}}, {});
}

}  // namespace tunvex::err_code
