/*
 * Compiles a log format into literal pieces and one function per verb, then builds each line by
 * appending them in turn. NewFormatter scans the format once, looks up each run of letters first
 * among the plain verbs and then among those with a parameter, and stores a literal before every
 * function and one after the last. FormatTo relies on that pairing and does no parsing. The verb
 * tables, the default formatter and the predefined formats are built on first use and kept for the
 * life of the process, so references to them stay valid.
 */
#include "pkg/logging/formatter.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <chrono>
#include <cstring>
#include <iterator>

#include "pkg/base/fmt.h"

namespace tunvex::logging {
namespace {

// Written into the line in place of a level name when the level is out of range, so a bad level
// does not lose the record.
constexpr std::string_view kWrongLevel = "WRONG_LOGLEVEL";
constexpr std::string_view kWrongEscape = "WRONG_ESCAPE";
// Used when Date or UTCDate has no parameter or an empty one.
constexpr std::string_view kDefaultDateLayout = "2006-01-02";
constexpr std::string_view kTimeLayout = "15:04:05";

// Indexed by the numeric value of LogLevel, so the order of the three tables must follow that
// enum.
constexpr std::array<std::string_view, 7> levelToString = {"Trace", "Debug",    "Info", "Warn",
                                                           "Error", "Critical", "Off"};
constexpr std::array<std::string_view, 7> levelToShortString = {"Trc", "Dbg", "Inf", "Wrn", "Err", "Crt", "Off"};
constexpr std::array<std::string_view, 7> levelToShortestString = {"t", "d", "i", "w", "e", "c", "o"};

// A value past 6 gives the wrong-level text. A negative one would turn into a huge index in the
// cast and fail the same check.
std::string_view levelName(const std::array<std::string_view, 7>& table, LogLevel level) {
  auto i = static_cast<size_t>(level);
  return i < table.size() ? table[i] : kWrongLevel;
}

// Changes only the bytes a to z, whatever the locale: "Info" becomes "INFO".
void appendUpper(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

// Appends v in decimal. Most records carry a 19-digit time stamp (%Ns), so
// this works from the last digit back, four digits per 64-bit division
// (their two pairs come from a table with 32-bit arithmetic), without
// counting the digits first as std::to_chars does: about half its time.
[[gnu::hot]] void appendInt(std::string& out, int64_t v) {
  // The pair for n starts at byte 2 * n: 42 is read from bytes 84 and 85.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto putPair = [](char* at, uint32_t pair) { std::memcpy(at, kPairs + pair * 2, 2); };
  // The largest magnitude, 9223372036854775808, has 19 digits, and the sign goes straight to out,
  // so 20 bytes are enough.
  char buf[20];
  char* p = std::end(buf);
  // Negates in unsigned arithmetic, because negating the smallest int64_t as a signed value would
  // overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Each round writes exactly four digits, zeros included, since higher digits still follow. 10007
  // writes "0007" here and leaves 1; 1234567 writes "4567" and leaves 123.
  while (u >= 10000) {
    const auto four = static_cast<uint32_t>(u % 10000);
    u /= 10000;
    p -= 4;
    putPair(p, four / 100);
    putPair(p + 2, four % 100);
  }
  auto rest = static_cast<uint32_t>(u);  // below 10000
  // The leading group must not show zeros, so its width is tested. For 123 this writes "23" and
  // leaves 1 for the single-digit case below; a value of 0 also ends there and gives "0".
  if (rest >= 100) {
    p -= 2;
    putPair(p, rest % 100);
    rest /= 100;
  }
  if (rest >= 10) {
    p -= 2;
    putPair(p, rest);
  } else {
    *--p = static_cast<char>('0' + rest);
  }
  if (v < 0) out.push_back('-');
  out.append(p, static_cast<size_t>(std::end(buf) - p));
}

// Counts from the clock's epoch and so knows no time zone, which is why Ns and UTCNs give the same
// number. An int64_t covers about 292 years on either side of the epoch.
int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using Ctx = const LogContextInterface&;

// Names are case-sensitive: Level and LEVEL are separate entries. The std::less<> comparator lets
// a string_view be looked up without building a string.
const std::map<std::string, FormatterFunc, std::less<>>& formatterFuncs() {
  static const auto* table = new std::map<std::string, FormatterFunc, std::less<>>{
      {"Level", [](std::string& o, std::string_view, LogLevel l, Ctx) { o.append(levelName(levelToString, l)); }},
      {"Lev", [](std::string& o, std::string_view, LogLevel l, Ctx) { o.append(levelName(levelToShortString, l)); }},
      {"LEVEL", [](std::string& o, std::string_view, LogLevel l, Ctx) { appendUpper(o, levelName(levelToString, l)); }},
      {"LEV",
       [](std::string& o, std::string_view, LogLevel l, Ctx) { appendUpper(o, levelName(levelToShortString, l)); }},
      {"l", [](std::string& o, std::string_view, LogLevel l, Ctx) { o.append(levelName(levelToShortestString, l)); }},
      {"Msg", [](std::string& o, std::string_view m, LogLevel, Ctx) { o.append(m); }},
      {"FullPath", [](std::string& o, std::string_view, LogLevel, Ctx c) { o.append(c.FullPath()); }},
      {"File", [](std::string& o, std::string_view, LogLevel, Ctx c) { o.append(c.FileName()); }},
      {"RelFile", [](std::string& o, std::string_view, LogLevel, Ctx c) { o.append(c.ShortPath()); }},
      {"CodePath", [](std::string& o, std::string_view, LogLevel, Ctx c) { o.append(c.CodePath()); }},
      {"TraceId", [](std::string& o, std::string_view, LogLevel, Ctx c) { o.append(c.TraceId()); }},
      {"Func", [](std::string& o, std::string_view, LogLevel, Ctx c) { o.append(c.Func()); }},
      {"FuncShort",
       [](std::string& o, std::string_view, LogLevel, Ctx c) {
         std::string_view f = c.Func();
         // Keeps what follows the last dot: "pkg.Type.Method" gives "Method", and a name with no
         // dot is written whole.
         size_t dot = f.rfind('.');
         o.append(dot == std::string_view::npos ? f : f.substr(dot + 1));
       }},
      {"Line", [](std::string& o, std::string_view, LogLevel, Ctx c) { appendInt(o, c.Line()); }},
      {"Time", [](std::string& o, std::string_view, LogLevel,
                  Ctx c) { appendTime(o, c.CallTime(), kTimeLayout, TimeZone::Local); }},
      {"UTCTime", [](std::string& o, std::string_view, LogLevel,
                     Ctx c) { appendTime(o, c.CallTime(), kTimeLayout, TimeZone::UTC); }},
      {"Ns", [](std::string& o, std::string_view, LogLevel, Ctx c) { appendInt(o, unixNanos(c.CallTime())); }},
      {"UTCNs", [](std::string& o, std::string_view, LogLevel, Ctx c) { appendInt(o, unixNanos(c.CallTime())); }},
      {"r", [](std::string& o, std::string_view, LogLevel, Ctx) { o.push_back('\r'); }},
      {"n", [](std::string& o, std::string_view, LogLevel, Ctx) { o.push_back('\n'); }},
      {"t", [](std::string& o, std::string_view, LogLevel, Ctx) { o.push_back('\t'); }},
  };
  return *table;
}

FormatterFunc dateFunc(std::string_view param, TimeZone zone) {
  // Copies the layout, because param may be a view into the caller's format text, which need not
  // outlive NewFormatter. The returned function holds its own copy.
  std::string layout(param.empty() ? kDefaultDateLayout : param);
  return
      [layout, zone](std::string& o, std::string_view, LogLevel, Ctx c) { appendTime(o, c.CallTime(), layout, zone); };
}

// These creators run once, while a format is compiled; only the functions they return run for each
// record.
const std::map<std::string, FormatterFuncCreator, std::less<>>& formatterFuncsParameterized() {
  static const auto* table = new std::map<std::string, FormatterFuncCreator, std::less<>>{
      {"Date", [](std::string_view p) { return dateFunc(p, TimeZone::Local); }},
      {"UTCDate", [](std::string_view p) { return dateFunc(p, TimeZone::UTC); }},
      {"EscM",
       [](std::string_view p) -> FormatterFunc {
         // The sequence is built in advance, so a record costs one append: EscM(31) stores the
         // escape character followed by "[31m". Without a parameter the wrong-escape text is
         // written instead.
         std::string text = p.empty() ? std::string(kWrongEscape) : "\033[" + std::string(p) + "m";
         return [text](std::string& o, std::string_view, LogLevel, Ctx) { o.append(text); };
       }},
  };
  return *table;
}

// Letters in the Unicode sense; the format is read as UTF-8.
bool isLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Created once, on the first non-ASCII character, and independent of the process locale. If it
  // cannot be created, no non-ASCII character counts as a letter.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Decodes one UTF-8 character at s[i]; false for a malformed sequence.
bool decodeUtf8(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b, len = 1;
  } else if ((b & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits of the character; the loop below adds six
    // bits per following byte. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = b & 0x1F, len = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F, len = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07, len = 4;
  } else {
    return false;
  }
  // A character cut off by the end of the text is malformed; this also keeps the loop within s.
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  return true;
}

// Returns the index just past the letters that start at i, or i itself when there are none. A
// malformed byte ends the run like any other non-letter. In "%Msg%n", starting at 1, the result is
// 4.
size_t letterRunEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    if (!decodeUtf8(s, i, cp, len) || !isLetter(cp)) break;
    i += len;
  }
  return i;
}

// The longest prefix of run that names an entry of table (verbs are
// ASCII, so cutting bytes never yields a false hit).
template <class Table>
typename Table::const_iterator longestVerb(const Table& table, std::string_view run) {
  // Tries the longest prefix first, so that "Level" is not taken for "Lev". For "Timer" the whole
  // run misses, then "Time" matches, and the caller treats the "r" as literal text.
  for (size_t n = run.size(); n > 0; --n) {
    auto it = table.find(run.substr(0, n));
    if (it != table.end()) return it;
  }
  return table.end();
}

}  // namespace

[[gnu::hot]] void formatter::FormatTo(std::string& out, std::string_view message, LogLevel level,
                                      const LogContextInterface& context) const {
  // Piece i stands before verb i. "%Ns [%Level] %Msg%n" has four functions and the five pieces "",
  // " [", "] ", "" and "". Text is added to whatever out already holds.
  for (size_t i = 0; i < formatterFuncs_.size(); ++i) {
    if (!fmtString_[i].empty()) out.append(fmtString_[i]);  // verbs often follow one another
    formatterFuncs_[i](out, message, level, context);
  }
  out.append(fmtString_.back());
}

std::string formatter::Format(std::string_view message, LogLevel level, const LogContextInterface& context) const {
  // Without verbs the single piece is the whole line, so neither the message nor the context is
  // used.
  if (formatterFuncs_.empty()) return fmtString_.back();
  std::string out;
  // Only a starting capacity: longer lines still grow the string.
  out.reserve(fmtStringOriginal_.size() + message.size() + 32);
  FormatTo(out, message, level, context);
  return out;
}

Result<FormatterPtr> NewFormatter(std::string_view format) {
  // The constructor is private and open to this friend function, but not to std::make_shared,
  // hence the plain new.
  std::shared_ptr<formatter> f(new formatter());
  f->fmtStringOriginal_ = std::string(format);
  std::string literal;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      literal.push_back(format[i++]);
      continue;
    }
    // Must come before the test for a second "%", which reads the character at i + 1.
    if (i + 1 == format.size()) return fmt::Errorf("format error: %c cannot be last symbol", '%');
    // Adds to the current literal without ending it: "100%% %Msg" has one piece, "100% ", before
    // its verb.
    if (format[i + 1] == '%') {
      literal.push_back('%');
      i += 2;
      continue;
    }
    const size_t start = i + 1;
    const size_t runEnd = letterRunEnd(format, start);
    if (runEnd == start) return fmt::Errorf("format error: lack of formatter after %c at %d", '%', start);
    const std::string_view run = format.substr(start, runEnd - start);
    FormatterFunc fn;
    // Plain verbs win over those with a parameter, so a new plain verb that is a prefix of one,
    // such as "D" for Date, would hide it.
    if (auto plain = longestVerb(formatterFuncs(), run); plain != formatterFuncs().end()) {
      fn = plain->second;
      // Continues right after the verb's name, not after the run, so leftover letters are read
      // again as literal text.
      i = start + plain->first.size();
    } else if (auto param = longestVerb(formatterFuncsParameterized(), run);
               param != formatterFuncsParameterized().end()) {
      std::string_view arg;
      i = start + param->first.size();
      // A parenthesis is a parameter only when it directly follows the full verb name. "%Dates(x)"
      // gives the default date and then the literal "s(x)".
      if (param->first.size() == run.size() && runEnd < format.size() && format[runEnd] == '(') {
        // The first closing parenthesis ends the parameter, so a layout cannot contain one.
        size_t close = format.find(')', runEnd);
        if (close == std::string_view::npos) {
          return fmt::Errorf("Unmatched parenthesis or invalid parameter at %d: %s", runEnd, format.substr(runEnd));
        }
        // For "%Date(15:04)", runEnd is 5 and close is 11, so five characters from index 6 are
        // taken.
        arg = format.substr(runEnd + 1, close - runEnd - 1);
        i = close + 1;
      }
      fn = param->second(arg);
    } else {
      return NewError("format error: unrecognized formatter at " + std::to_string(start) + ": " + std::string(run));
    }
    // Stored even when empty, to keep pieces and functions paired. The clear is needed because a
    // moved-from string has no guaranteed content.
    f->fmtString_.push_back(std::move(literal));
    literal.clear();
    f->formatterFuncs_.push_back(std::move(fn));
  }
  // The text after the last verb, possibly empty, is the extra piece that FormatTo and Format read
  // with back().
  f->fmtString_.push_back(std::move(literal));
  return FormatterPtr(std::move(f));
}

const FormatterPtr& DefaultFormatter() {
  // The first call compiles the format, and callers on other threads wait for it. If it throws,
  // the static stays unset and the next call tries again.
  static const FormatterPtr* f = [] {
    Result<FormatterPtr> r = NewFormatter(DefaultMsgFormat);
    if (!r.ok()) throw Fault("Vexlog couldn't start. Error: " + r.err.Text());
    return new FormatterPtr(std::move(r.value));
  }();
  return *f;
}

const std::map<std::string, FormatterPtr, std::less<>>& predefinedFormats() {
  static const auto* table = [] {
    // Only debug, debug-short and fast end in a line break; the xml and json forms put nothing
    // between one record and the next.
    static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
        {"xml-debug",
         "<time>%Ns</time><lev>%Lev</lev><msg>%Msg</msg><path>%RelFile</path><func>%Func</func><line>%Line</line>"},
        {"xml-debug-short", "<t>%Ns</t><l>%l</l><m>%Msg</m><p>%RelFile</p><f>%Func</f>"},
        {"xml", "<time>%Ns</time><lev>%Lev</lev><msg>%Msg</msg>"},
        {"xml-short", "<t>%Ns</t><l>%l</l><m>%Msg</m>"},
        {"json-debug", R"({"time":%Ns,"lev":"%Lev","msg":"%Msg","path":"%RelFile","func":"%Func","line":"%Line"})"},
        {"json-debug-short", R"({"t":%Ns,"l":"%Lev","m":"%Msg","p":"%RelFile","f":"%Func"})"},
        {"json", R"({"time":%Ns,"lev":"%Lev","msg":"%Msg"})"},
        {"json-short", R"({"t":%Ns,"l":"%Lev","m":"%Msg"})"},
        {"debug", "[%LEVEL] %RelFile:%Func.%Line %Date %Time %Msg%n"},
        {"debug-short", "[%LEVEL] %Date %Time %Msg%n"},
        {"fast", "%Ns %l %Msg%n"},
    };
    auto* m = new std::map<std::string, FormatterPtr, std::less<>>();
    for (const auto& [name, format] : kFormats) {
      Result<FormatterPtr> r = NewFormatter(format);
      // One format that does not compile makes the whole table unavailable, so check every new
      // entry against the verb tables above.
      if (!r.ok()) throw Fault("Vexlog couldn't start: predefined formats creation failed. Error: " + r.err.Text());
      // The prefix is added here, so the table lists bare names: "json" is found as "std:json".
      m->emplace("std:" + std::string(name), std::move(r.value));
    }
    return m;
  }();
  return *table;
}

}  // namespace tunvex::logging
