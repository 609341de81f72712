// Building blocks of the message catalogue: language tags, plural rules and
// message templates. Used by err_code.cpp; public for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"
#include "pkg/common/err_code/err_code.h"

namespace tunvex::err_code::internal {

// A language tag in canonical form: language lower case, script title
// case, region upper case ("zh_hans_cn" -> zh-Hans-CN).
struct LanguageTag {
  std::string language;
  std::string script;
  std::string region;
  std::string rest;  // further subtags, lower case, "-" separated

  std::string String() const;
};

// Parses "en", "en_US", "zh-Hans-CN", ...: subtags separated by "-" or "_",
// the first of 2 or 3 letters, each at most 8 letters or digits.
Result<LanguageTag> ParseLanguageTag(std::string_view text);

// Index of the best match for want among have (same language required;
// the exact tag first, then the same region, then the bare language, then
// any other tag of the language; earlier entries win ties), or -1.
int MatchLanguage(const LanguageTag& want, const std::vector<LanguageTag>& have);

enum class PluralForm : uint8_t { Zero, One, Two, Few, Many, Other };

// "zero" ... "other".
std::string_view PluralFormName(PluralForm form);
std::optional<PluralForm> PluralFormByName(std::string_view name);

// The operands of a plural count that the rules look at: the integer digits
// (no sign, no leading zeros, "0" for none) and the visible fraction digits.
struct PluralOperands {
  std::string i;
  std::string f;
};

// The operands of an integer, a float (its shortest decimal form) or a
// decimal text ("-1", "1.50"); anything else is an error.
Result<PluralOperands> Operands(const fmt::Value& count);

// The plural form of the operands in the language: English one for an
// integer 1 without fraction digits, else other; Chinese always other.
// Languages without rules here use other.
PluralForm PluralFormOf(const LanguageTag& language, const PluralOperands& operands);

// Renders a message template with data; see LoadI18nFiles for the syntax.
Result<std::string> RenderTemplate(std::string_view text, const std::optional<DataMap>& data);

}  // namespace tunvex::err_code::internal
