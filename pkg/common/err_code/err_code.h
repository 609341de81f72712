// Coded errors and the message catalogue.
//
// A `CodeMsg` names a category ("00" general, "05" database, "06" remote
// calls) and a code, carries the data of its message, and renders its text
// from the catalogue of localised message templates each time the text is
// asked for. The nine fixed codes are process-wide values recognised by
// identity:
//
//   if (err == err_code::ConnRetryable()) ...          // or err.Is(err_code::ConnRetryable())
//   return err_code::QueryDataFailed();
//   auto m = std::make_shared<err_code::CodeMsg>("06", "17");
//   m->Render(err_code::DataMap{{"info", msg}}, {});   // before it is shared
//   return Error(m);
//
// The catalogue is loaded once, at the first lookup, from every "*.json" file
// of kErrInfoDir in name order (see LoadI18nFiles). The language of `Text()`
// is the configuration key "i18n" (default "en_US"). An installation without
// message files gives every coded error its fallback text, "error code "
// and its id (CodeMsg::FallbackText); the errors still travel and compare as
// usual.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"

namespace tunvex::err_code {

// The folder of the message files.
inline constexpr const char* kErrInfoDir = "/etc/ruz/common/resource/err_info/";
// The language when the configuration names none.
inline constexpr const char* kDefaultLanguage = "en_US";
// The message that renders any id the catalogue lacks; it gets the id (and
// the template data) under the key "info".
inline constexpr const char* kFallbackMessageId = "00001001";

// Values for a message template, by key.
using DataMap = std::map<std::string, fmt::Value>;

class CodeMsg final : public ErrorObject {
 public:
  CodeMsg(std::string category, std::string code, std::optional<DataMap> data = std::nullopt,
          fmt::Value pluralCount = {})
      : CodeCategory(std::move(category)),
        Code(std::move(code)),
        TemplateData(std::move(data)),
        PluralCount(std::move(pluralCount)) {}

  // The message in the configured language ("i18n"). A missing key logs
  // "get manager i18n failed: %v" at warn level on every call and uses
  // "en_US". When the catalogue has nothing to render: FallbackText().
  std::string Text() const override;
  // The message in the given language, or FallbackText(); reads no
  // configuration.
  std::string ErrorWithLanguage(std::string_view language) const;
  // "error code " and the id (category+code), followed when data is present
  // by ":" and "[key:value]" per entry: the text of a coded error that no
  // message of the catalogue renders, so that it never prints as nothing.
  std::string FallbackText() const;

  // Sets TemplateData when data is present and PluralCount when count is.
  // Changes this value: only for a CodeMsg the caller owns and has not yet
  // shared (the fixed codes are const behind their Error handles).
  CodeMsg& Render(std::optional<DataMap> data, fmt::Value count);

  // The JSON form {"code_category","code","template_data","plural_count"}:
  // texts, numbers and booleans as themselves, other values (errors,
  // durations, our own types) in their default text form; absent data or
  // count as null.
  nlohmann::json MarshalJSON() const;
  // Reads the JSON form; keys match exactly or else ignoring case, others
  // are ignored. Template values and the count keep texts and booleans,
  // numbers become floats, lists and objects their JSON text; null leaves
  // them absent. A key of the wrong kind is an error.
  static Result<std::shared_ptr<CodeMsg>> UnmarshalJSON(const nlohmann::json& j);

  std::string CodeCategory;             // "00" general, "05" database, "06" remote calls
  std::string Code;                     // six digits, or a remote reply's code in decimal
  std::optional<DataMap> TemplateData;  // absent for the fixed codes
  fmt::Value PluralCount;               // a number or its text; absent (!has_value()) for the fixed codes
};

// The fixed codes. Each call returns the same process-wide Error.
const Error& QueryDataFailed();   // "05" "000004"
const Error& TxRollbackFailed();  // "05" "000006"
const Error& TxCommitFailed();    // "05" "000007"
const Error& RecordNotFound();    // "05" "000021"
const Error& UnknownError();      // "00" "005009"
const Error& GrpcServerError();   // "06" "005010"
const Error& GetConnError();      // "06" "005011"
const Error& KRDTimeOut();        // "06" "005069"
const Error& ConnRetryable();     // "06" "005077"

// The coded error `coded` with the reason behind it: its text is the coded
// error's text, ": " and the reason's text; Is() finds `coded` (and what it
// wraps) through Unwrap, though the result is not == to it.
Error WithReason(const Error& coded, const Error& reason);

// Loads the message files of dir (kErrInfoDir when empty) into a new
// catalogue and installs it as the process's catalogue, replacing any
// earlier one. Files: every entry whose name matches "*.json", in name
// order; the language is the name part before ".json" after the previous
// dot ("zh.json", "err.zh.json": zh). Content: a JSON object mapping each
// message id to a template text or to an object of plural forms ("zero",
// "one", "two", "few", "many", "other"; "id", "description" and "hash" are
// ignored). The first file that cannot be read or parsed stops the loading
// and its error is returned; the catalogue keeps the files before it. A
// missing folder is an empty catalogue, not an error.
//
// Templates: literal text with actions "{{.key}}" (blanks allowed inside the
// braces) replaced by the value under key in its default text form, or by
// "<no value>" when there is none; any other action is a template error.
Error LoadI18nFiles(const std::string& dir);

// The message category+code (for category "06" then the bare code) in the
// best match of language among the catalogue's languages, else in English,
// rendered with data and, when present, the plural count (which picks the
// plural form by the language's plural rules). When neither renders: the
// fallback message with "info" = category+code, followed when data is
// present by ":" and "[key:value]" per entry. Empty when nothing renders, and
// on the call whose first loading of the catalogue failed.
std::string GetLocalizedMessage(std::string_view language, std::string_view category, std::string_view code,
                                const std::optional<DataMap>& data, const fmt::Value& pluralCount);

}  // namespace tunvex::err_code
