/*
 * Writes and reads times by a layout that spells out a sample moment, such as "2006-01-02
 * 15:04:05". nextChunk cuts the layout into literal text and one element at a time, and both
 * directions loop over it, so they recognise the same elements. Formatting turns seconds since
 * 1970 into calendar fields first and then appends them. Parsing collects fields in layout order,
 * checks and combines them after the loop, and converts them back to seconds. The code keeps no
 * state of its own, but local times depend on the process's time zone through localtime_r and
 * mktime.
 */
#include "pkg/logging/timelayout.h"

#include <time.h>

#include <array>
#include <cstring>

#include "pkg/base/fmt.h"

namespace tunvex::logging {
namespace {

// The elements a layout can hold, with the text that stands for them. A new value needs its own
// case in appendTime and parseTime, because their default branches treat what is left as a zone
// offset.
enum class Elem : uint8_t {
  None,
  LongMonth,              // January
  Month,                  // Jan
  NumMonth,               // 1
  ZeroMonth,              // 01
  LongWeekDay,            // Monday
  WeekDay,                // Mon
  Day,                    // 2
  UnderDay,               // _2
  ZeroDay,                // 02
  UnderYearDay,           // __2
  ZeroYearDay,            // 002
  Hour,                   // 15
  Hour12,                 // 3
  ZeroHour12,             // 03
  Minute,                 // 4
  ZeroMinute,             // 04
  Second,                 // 5
  ZeroSecond,             // 05
  LongYear,               // 2006
  Year,                   // 06
  PM,                     // PM
  pm,                     // pm
  TZ,                     // MST
  ISO8601TZ,              // Z0700
  ISO8601SecondsTZ,       // Z070000
  ISO8601ShortTZ,         // Z07
  ISO8601ColonTZ,         // Z07:00
  ISO8601ColonSecondsTZ,  // Z07:00:00
  NumTZ,                  // -0700
  NumSecondsTZ,           // -070000
  NumShortTZ,             // -07
  NumColonTZ,             // -07:00
  NumColonSecondsTZ,      // -07:00:00
  FracSecond0,            // .000
  FracSecond9,            // .999
};

// Month tables are indexed by month - 1; parsing adds the 1 back after a lookup.
constexpr std::array<std::string_view, 12> kLongMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first to match Civil::wday, where 0 is Sunday.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// One element of a layout with the literal text before it.
struct Chunk {
  std::string_view prefix;
  Elem elem = Elem::None;
  std::string_view text;  // the element as written in the layout
  int digits = 0;         // fraction digits
  char sep = '.';         // fraction separator
  // The rest of the layout, from which the next call continues.
  std::string_view suffix;
};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// False beyond the end, so callers can probe a position without checking the size first.
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Returns the first element from the left. For "2006-01-02" that is LongYear with an empty prefix
// and the suffix "-01-02"; the next call gives the prefix "-" and ZeroMonth. Where one element's
// text begins another's, the longer one has to be tested first.
Chunk nextChunk(std::string_view l) {
  for (size_t i = 0; i < l.size(); ++i) {
    auto hit = [&](Elem e, size_t n) { return Chunk{l.substr(0, i), e, l.substr(i, n), 0, '.', l.substr(i + n)}; };
    std::string_view at = l.substr(i);
    switch (l[i]) {
      case 'J':
        if (at.starts_with("Jan")) {
          if (at.starts_with("January")) return hit(Elem::LongMonth, 7);
          // A lower-case letter after the three makes it an ordinary word: "Janet" stays literal,
          // as does "Month" below.
          if (!startsWithLower(at.substr(3))) return hit(Elem::Month, 3);
        }
        break;
      case 'M':
        if (at.starts_with("Mon")) {
          if (at.starts_with("Monday")) return hit(Elem::LongWeekDay, 6);
          if (!startsWithLower(at.substr(3))) return hit(Elem::WeekDay, 3);
        }
        if (at.starts_with("MST")) return hit(Elem::TZ, 3);
        break;
      case '0':
        // The second digit picks the table entry: "01" gives index 0, the month, and "06" index 5,
        // the two-digit year. "002" is not caught here because its second character is 0.
        if (at.size() >= 2 && at[1] >= '1' && at[1] <= '6') {
          static constexpr Elem kZero[] = {Elem::ZeroMonth,  Elem::ZeroDay,    Elem::ZeroHour12,
                                           Elem::ZeroMinute, Elem::ZeroSecond, Elem::Year};
          return hit(kZero[at[1] - '1'], 2);
        }
        if (at.starts_with("002")) return hit(Elem::ZeroYearDay, 3);
        break;
      case '1':
        // A bare 1, 2, 3, 4 or 5 is an element unless a longer element takes it in, so these
        // digits cannot be used as literal text.
        if (at.starts_with("15")) return hit(Elem::Hour, 2);
        return hit(Elem::NumMonth, 1);
      case '2':
        if (at.starts_with("2006")) return hit(Elem::LongYear, 4);
        return hit(Elem::Day, 1);
      case '_':
        if (at.starts_with("_2")) {
          // "_2006" is a literal "_" followed by the year.
          if (at.starts_with("_2006"))
            return Chunk{l.substr(0, i + 1), Elem::LongYear, at.substr(1, 4), 0, '.', at.substr(5)};
          return hit(Elem::UnderDay, 2);
        }
        if (at.starts_with("__2")) return hit(Elem::UnderYearDay, 3);
        break;
      case '3':
        return hit(Elem::Hour12, 1);
      case '4':
        return hit(Elem::Minute, 1);
      case '5':
        return hit(Elem::Second, 1);
      case 'P':
        if (at.starts_with("PM")) return hit(Elem::PM, 2);
        break;
      case 'p':
        if (at.starts_with("pm")) return hit(Elem::pm, 2);
        break;
      case '-':
        // Longest forms first: with "-07" tested earlier, "-0700" would be split into a short zone
        // and a literal "00".
        if (at.starts_with("-070000")) return hit(Elem::NumSecondsTZ, 7);
        if (at.starts_with("-07:00:00")) return hit(Elem::NumColonSecondsTZ, 9);
        if (at.starts_with("-0700")) return hit(Elem::NumTZ, 5);
        if (at.starts_with("-07:00")) return hit(Elem::NumColonTZ, 6);
        if (at.starts_with("-07")) return hit(Elem::NumShortTZ, 3);
        break;
      case 'Z':
        // Same order rule as for the numeric zones above.
        if (at.starts_with("Z070000")) return hit(Elem::ISO8601SecondsTZ, 7);
        if (at.starts_with("Z07:00:00")) return hit(Elem::ISO8601ColonSecondsTZ, 9);
        if (at.starts_with("Z0700")) return hit(Elem::ISO8601TZ, 5);
        if (at.starts_with("Z07:00")) return hit(Elem::ISO8601ColonTZ, 6);
        if (at.starts_with("Z07")) return hit(Elem::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator is a fraction unless more
        // digits follow it.
        if (at.size() >= 2 && (at[1] == '0' || at[1] == '9')) {
          char ch = at[1];
          size_t j = 1;
          while (j < at.size() && at[j] == ch) ++j;
          // In "02.01.2006" the first dot is followed by a 0 and then a 1, so it stays literal and
          // "01" is still found as the month. In ".000" the run ends at j = 4, which gives 3
          // digits.
          if (!isDigitAt(at, j)) {
            Chunk c = hit(ch == '0' ? Elem::FracSecond0 : Elem::FracSecond9, j);
            c.digits = static_cast<int>(j - 1);
            c.sep = at[0];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element left: the remaining layout is literal text and the suffix is empty, which ends the
  // callers' loops.
  return Chunk{l, Elem::None, {}, 0, '.', {}};
}

// The zones that write a zero offset as "Z" and accept "Z" when read.
bool isISOZone(Elem e) {
  return e == Elem::ISO8601TZ || e == Elem::ISO8601SecondsTZ || e == Elem::ISO8601ShortTZ ||
         e == Elem::ISO8601ColonTZ || e == Elem::ISO8601ColonSecondsTZ;
}

// ---- civil time ----

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Rounds down to a 400-year cycle for negative years too, since division truncates toward zero:
  // -1 becomes -400 / 400 = -1. This keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March; the 153 / 5 step follows the 31 and 30 day pattern of the months. April is
  // month 1 of this count: (153 + 2) / 5 = 31 days after 1 March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year cycles.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For 1970-01-01, doe is 135080, and (135080 -
  // 92 + 3 - 0) / 365 gives year 369 of the cycle.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March = 0, so 10 and 11 are January and February. The next line needs m already
  // set, because those two belong to the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

struct Civil {
  int64_t year = 0;
  int month = 1, day = 1, yday = 1, wday = 0;  // yday 1-366, wday 0 = Sunday
  int hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  int offset = 0;  // seconds east of UTC
  // May be empty; the zone element then prints the numeric offset instead.
  std::string zoneName;
};

// Only the offset and the abbreviation come from the C library. The fields are computed here from
// the shifted seconds, in the same way for both zones.
Civil toCivil(UnixTime t, TimeZone zone) {
  const int64_t secs = t.seconds;
  Civil c;
  c.nsec = t.nanos;
  if (zone == TimeZone::Local) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    // If the conversion fails, the offset stays 0 and the name empty, so the fields are those of
    // UTC.
    if (localtime_r(&tt, &tm) != nullptr) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      c.zoneName = tm.tm_zone != nullptr ? tm.tm_zone : "";
    }
  } else {
    c.zoneName = "UTC";
  }
  int64_t local = secs + c.offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division truncates toward zero, so moments before 1970 need a step down: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem % 3600 / 60);
  c.sec = static_cast<int>(rem % 60);
  c.yday = static_cast<int>(days - daysFromCivil(c.year, 1, 1)) + 1;
  // Adding 11, which is 4 for Thursday plus 7, keeps the sum positive for negative days: day 0
  // gives 4 and day -1 gives 10 % 7 = 3, Wednesday.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

// Pads with zeros to width digits; the sign is not counted, so -5 at width 4 becomes "-0005".
// Wider numbers are written in full, and width 0 means no padding.
void appendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The loop body runs at least once,
  // so 0 yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// ---- parsing helpers ----

// One or two digits (exactly two when fixed).
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool getNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && isDigitAt(s, static_cast<size_t>(i)); ++i) n = n * 10 + (s[static_cast<size_t>(i)] - '0');
  // Fails before out or s is touched. Without fixed, "7" and "45" are accepted as well.
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(static_cast<size_t>(i));
  return true;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalFoldPrefix(std::string_view s, std::string_view name) {
  if (s.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = s[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Gives the zero-based position of the name that s starts with and removes it from s. Without a
// match neither s nor index changes.
template <size_t N>
bool lookupName(const std::array<std::string_view, N>& names, std::string_view& s, int& index) {
  for (size_t i = 0; i < N; ++i) {
    if (equalFoldPrefix(s, names[i])) {
      index = static_cast<int>(i);
      s.remove_prefix(names[i].size());
      return true;
    }
  }
  return false;
}

// Length of a "+hh" / "-hh" offset at the start of s (hours up to 23), or 0.
size_t signedOffsetLen(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t i = 1;
  int64_t x = 0;
  while (i < s.size() && isDigitAt(s, i)) {
    x = x * 10 + (s[i] - '0');
    // Stopping here refuses "+24" and also keeps x small however many digits follow.
    if (x > 23) return 0;
    ++i;
  }
  return i == 1 ? 0 : i;
}

// Length of a zone abbreviation at the start of s, or 0.
size_t zoneNameLen(std::string_view s) {
  if (s.size() < 3) return 0;
  // These two contain lower-case letters, which the count of capitals below would not accept.
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  // An hour offset may follow: "GMT+3" has length 3 + 2 = 5. With "GMT+24" the offset is refused
  // and only the 3 letters count.
  if (s.starts_with("GMT")) return 3 + signedOffsetLen(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signedOffsetLen(s);
  // Counting goes up to six so that a longer run of capitals is told apart from a five-letter name
  // and refused.
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Four-letter names must end in T, like "CEST", with "WITA" as the one exception;
      // five-letter names must end in T as well.
      return (s[3] == 'T' || s.starts_with("WITA")) ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// A separator followed by digits, scaled to nanoseconds. n counts the
// separator.
bool parseNanos(std::string_view s, size_t n, int64_t& nsec) {
  if (s.empty() || (s[0] != '.' && s[0] != ',')) return false;
  // Nine digits fill the nanoseconds; those beyond are ignored, not rounded.
  if (n > 10) n = 10;
  int64_t v = 0;
  for (size_t i = 1; i < n; ++i) {
    if (!isDigitAt(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  // Scales up by the digits that are missing: ".25" has n = 3 and v = 25, and seven
  // multiplications by 10 give 250000000.
  for (size_t i = n; i < 10; ++i) v *= 10;
  nsec = v;
  return true;
}

std::string quoted(std::string_view s) { return fmt::Quote(s); }

// valueElem is the text left where matching stopped and layoutElem the piece of the layout it was
// held against.
tunvex::Error cannotParse(std::string_view layout, std::string_view value, std::string_view valueElem,
                          std::string_view layoutElem) {
  return NewError("parsing time " + quoted(value) + " as " + quoted(layout) + ": cannot parse " + quoted(valueElem) +
                  " as " + quoted(layoutElem));
}

// The message must bring its own leading ": ", as nothing is put between it and the quoted value.
tunvex::Error parseMessage(std::string_view value, std::string_view message) {
  return NewError("parsing time " + quoted(value) + std::string(message));
}

// Lets mktime interpret the fields in the process's time zone. isdst 0 reads them as standard
// time, 1 as summer time, and -1 leaves the choice to the library. When zone is given, it receives
// the abbreviation mktime settled on.
int64_t localToUnix(int64_t year, int month, int day, int hour, int min, int sec, int isdst, std::string* zone) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = isdst;
  time_t t = mktime(&tm);
  if (zone != nullptr) *zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return static_cast<int64_t>(t);
}

UnixTime fromUnix(int64_t secs, int64_t nsec) { return UnixTime{secs, nsec}; }

}  // namespace

UnixTime UnixTime::from(TimePoint t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  UnixTime u{ns / 1000000000, ns % 1000000000};
  // Keeps nanos within 0 to 999999999 for times before 1970: -1 ns becomes second -1 with
  // 999999999 ns.
  if (u.nanos < 0) {
    u.nanos += 1000000000;
    --u.seconds;
  }
  return u;
}

TimePoint UnixTime::toTimePoint() const {
  // The cast cuts off what TimePoint's own unit cannot hold.
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Appends to out and leaves its earlier content alone. The calendar fields are worked out once,
// before the layout is walked.
void appendTime(std::string& out, UnixTime t, std::string_view layout, TimeZone zone) {
  Civil c = toCivil(t, zone);
  while (!layout.empty()) {
    Chunk ch = nextChunk(layout);
    // Comes before the end check, so literal text after the last element is written too.
    out.append(ch.prefix);
    if (ch.elem == Elem::None) break;
    layout = ch.suffix;
    switch (ch.elem) {
      case Elem::Year:
        // The added 100 keeps the two digits positive for years below zero: -1 gives 99.
        appendInt(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case Elem::LongYear:
        appendInt(out, c.year, 4);
        break;
      case Elem::Month:
        out.append(kShortMonths[static_cast<size_t>(c.month - 1)]);
        break;
      case Elem::LongMonth:
        out.append(kLongMonths[static_cast<size_t>(c.month - 1)]);
        break;
      case Elem::NumMonth:
        appendInt(out, c.month, 0);
        break;
      case Elem::ZeroMonth:
        appendInt(out, c.month, 2);
        break;
      case Elem::WeekDay:
        out.append(kShortDays[static_cast<size_t>(c.wday)]);
        break;
      case Elem::LongWeekDay:
        out.append(kLongDays[static_cast<size_t>(c.wday)]);
        break;
      case Elem::Day:
        appendInt(out, c.day, 0);
        break;
      case Elem::UnderDay:
        if (c.day < 10) out.push_back(' ');
        appendInt(out, c.day, 0);
        break;
      case Elem::ZeroDay:
        appendInt(out, c.day, 2);
        break;
      case Elem::UnderYearDay:
        // Together the two checks pad to three places: day 7 gets two blanks and day 45 one.
        if (c.yday < 100) out.push_back(' ');
        if (c.yday < 10) out.push_back(' ');
        appendInt(out, c.yday, 0);
        break;
      case Elem::ZeroYearDay:
        appendInt(out, c.yday, 3);
        break;
      case Elem::Hour:
        appendInt(out, c.hour, 2);
        break;
      case Elem::Hour12:
      case Elem::ZeroHour12: {
        // Midnight and noon are both written as 12, while 13 becomes 1.
        int h = c.hour % 12;
        if (h == 0) h = 12;
        appendInt(out, h, ch.elem == Elem::ZeroHour12 ? 2 : 0);
        break;
      }
      case Elem::Minute:
        appendInt(out, c.min, 0);
        break;
      case Elem::ZeroMinute:
        appendInt(out, c.min, 2);
        break;
      case Elem::Second:
        appendInt(out, c.sec, 0);
        break;
      case Elem::ZeroSecond:
        appendInt(out, c.sec, 2);
        break;
      case Elem::PM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Elem::pm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Elem::TZ:
        if (!c.zoneName.empty()) {
          out.append(c.zoneName);
        } else {
          // Without an abbreviation the offset is written as hours and minutes: -16200 seconds are
          // -270 minutes, hence "-0430".
          int z = c.offset / 60;
          out.push_back(z < 0 ? '-' : '+');
          if (z < 0) z = -z;
          appendInt(out, z / 60, 2);
          appendInt(out, z % 60, 2);
        }
        break;
      case Elem::FracSecond0: {
        out.push_back(ch.sep);
        char digits[10];
        // Nine digits and the closing NUL fill the buffer. The digits asked for are cut off the
        // front, so 1999999 ns under ".000" prints ".001".
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(c.nsec));
        out.append(digits, static_cast<size_t>(ch.digits > 9 ? 9 : ch.digits));
        break;
      }
      case Elem::FracSecond9: {
        // This form drops trailing zeros, and the separator as well when nothing remains:
        // 120000000 ns under ".999" prints ".12".
        if (c.nsec == 0) break;
        char digits[10];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(c.nsec));
        size_t n = static_cast<size_t>(ch.digits > 9 ? 9 : ch.digits);
        while (n > 0 && digits[n - 1] == '0') --n;
        // The kept digits can be zeros although nsec is not: 5000 ns under ".999" prints nothing.
        if (n == 0) break;
        out.push_back(ch.sep);
        out.append(digits, n);
        break;
      }
      default: {  // numeric and ISO 8601 zones
        // Only the "Z" forms shorten a zero offset; "-0700" writes it as "+0000".
        if (c.offset == 0 && isISOZone(ch.elem)) {
          out.push_back('Z');
          break;
        }
        // z holds whole minutes for the hour and minute fields; abs keeps the seconds for the
        // forms that print them.
        int z = c.offset / 60;
        int abs = c.offset;
        if (z < 0) {
          out.push_back('-');
          z = -z;
          abs = -abs;
        } else {
          out.push_back('+');
        }
        appendInt(out, z / 60, 2);
        bool colon = ch.elem == Elem::ISO8601ColonTZ || ch.elem == Elem::NumColonTZ ||
                     ch.elem == Elem::ISO8601ColonSecondsTZ || ch.elem == Elem::NumColonSecondsTZ;
        if (colon) out.push_back(':');
        if (ch.elem != Elem::NumShortTZ && ch.elem != Elem::ISO8601ShortTZ) appendInt(out, z % 60, 2);
        if (ch.elem == Elem::ISO8601SecondsTZ || ch.elem == Elem::NumSecondsTZ ||
            ch.elem == Elem::ISO8601ColonSecondsTZ || ch.elem == Elem::NumColonSecondsTZ) {
          if (colon) out.push_back(':');
          appendInt(out, abs % 60, 2);
        }
        break;
      }
    }
  }
}

std::string formatTime(UnixTime t, std::string_view layout, TimeZone zone) {
  std::string out;
  appendTime(out, t, layout, zone);
  return out;
}

// Consumes layout and value side by side, then resolves the collected fields. Parts that the
// layout does not name default to year 0, 1 January and midnight. The zone argument counts only
// when the value carries no zone itself.
Result<UnixTime> parseTime(std::string_view layout, std::string_view value, TimeZone zone) {
  // Both views shrink during the loop, while error texts quote the complete originals.
  const std::string_view fullLayout = layout, fullValue = value;
  int64_t year = 0;
  // -1 means that the field was not read, which keeps it apart from a 0 in the value.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool amSet = false, pmSet = false, utc = false;
  int zoneOffset = 0;
  bool haveOffset = false;
  std::string zoneName;

  for (;;) {
    Chunk ch = nextChunk(layout);
    // The literal text before the element; a blank matches any run of
    // blanks.
    std::string_view prefix = ch.prefix;
    while (!prefix.empty()) {
      if (prefix[0] == ' ') {
        // At the end of the value, blanks in the layout match nothing and are skipped.
        if (!value.empty() && value[0] != ' ') return cannotParse(fullLayout, fullValue, value, ch.prefix);
        while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
        while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        continue;
      }
      if (value.empty() || value[0] != prefix[0]) return cannotParse(fullLayout, fullValue, value, ch.prefix);
      prefix.remove_prefix(1);
      value.remove_prefix(1);
    }
    if (ch.elem == Elem::None) {
      if (!value.empty()) return parseMessage(fullValue, ": extra text: " + quoted(value));
      break;
    }
    layout = ch.suffix;
    // Some cases consume text before they fail, so the error quotes the value as it was before
    // this element.
    const std::string_view hold = value;
    bool ok = true;
    // Names a field that was readable but too large or too small; it is reported ahead of a plain
    // mismatch.
    std::string_view range;
    switch (ch.elem) {
      case Elem::Year:
        if (value.size() < 2 || !isDigitAt(value, 0) || !isDigitAt(value, 1)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        // 69 to 99 fall in the 1900s and 00 to 68 in the 2000s: "69" is 1969, "68" is 2068.
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case Elem::LongYear:
        if (value.size() < 4) {
          ok = false;
          break;
        }
        year = 0;
        for (size_t i = 0; i < 4 && ok; ++i) {
          if (!isDigitAt(value, i))
            ok = false;
          else
            year = year * 10 + (value[i] - '0');
        }
        if (ok) value.remove_prefix(4);
        break;
      case Elem::Month:
        ok = lookupName(kShortMonths, value, month);
        // From table index to month number. After a failed lookup the value is meaningless, but
        // the function returns before using it.
        ++month;
        break;
      case Elem::LongMonth:
        ok = lookupName(kLongMonths, value, month);
        ++month;
        break;
      case Elem::NumMonth:
      case Elem::ZeroMonth:
        ok = getNum(value, ch.elem == Elem::ZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Elem::WeekDay: {
        // The weekday has to be a valid name, but it is not compared with the date.
        int ignored;
        ok = lookupName(kShortDays, value, ignored);
        break;
      }
      case Elem::LongWeekDay: {
        int ignored;
        ok = lookupName(kLongDays, value, ignored);
        break;
      }
      case Elem::Day:
      case Elem::UnderDay:
      case Elem::ZeroDay:
        if (ch.elem == Elem::UnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // No range check yet, because the limit depends on month and year, which may come later in
        // the layout.
        ok = getNum(value, ch.elem == Elem::ZeroDay, day);
        break;
      case Elem::UnderYearDay:
      case Elem::ZeroYearDay:
        // Skips up to the two padding blanks that the "__2" form writes.
        for (int i = 0; i < 2; ++i) {
          if (ch.elem == Elem::UnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = getNum3(value, ch.elem == Elem::ZeroYearDay, yday);
        break;
      case Elem::Hour:
        ok = getNum(value, false, hour);
        if (ok && hour >= 24) range = "hour";
        break;
      case Elem::Hour12:
      case Elem::ZeroHour12:
        ok = getNum(value, ch.elem == Elem::ZeroHour12, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Elem::Minute:
      case Elem::ZeroMinute:
        ok = getNum(value, ch.elem == Elem::ZeroMinute, min);
        if (ok && min >= 60) range = "minute";
        break;
      case Elem::Second:
      case Elem::ZeroSecond:
        ok = getNum(value, ch.elem == Elem::ZeroSecond, sec);
        if (!ok) break;
        if (sec >= 60) {
          range = "second";
          break;
        }
        // A fraction right after the seconds is read even when the layout
        // has none there.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigitAt(value, 1)) {
          // When the layout's next element is a fraction, the digits are left for it. Otherwise
          // "15:04:05" reading "10:20:30.25" takes 250000000 ns here.
          Elem next = nextChunk(layout).elem;
          if (next == Elem::FracSecond0 || next == Elem::FracSecond9) break;
          size_t n = 2;
          while (isDigitAt(value, n)) ++n;
          ok = parseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      case Elem::PM:
      case Elem::pm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        // The case must match the layout: "PM" does not accept "pm". The hour is adjusted only
        // after the loop, since it may follow this mark.
        std::string_view p = value.substr(0, 2);
        bool upper = ch.elem == Elem::PM;
        if (p == (upper ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          amSet = true;
        } else {
          ok = false;
        }
        value.remove_prefix(2);
        break;
      }
      case Elem::TZ: {
        // Tested before the general lookup, so "UTC" fixes the result without asking the local
        // zone.
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = zoneNameLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zoneName = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Elem::FracSecond0: {
        // The separator plus as many digits as the layout has zeros; a shorter value is refused.
        size_t n = 1 + static_cast<size_t>(ch.digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = parseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case Elem::FracSecond9: {
        // The fraction may be missing here, and if present it may have more or fewer digits than
        // the layout has nines.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !isDigitAt(value, 1)) break;  // omitted
        size_t i = 0;
        while (isDigitAt(value, i + 1)) ++i;
        ok = parseNanos(value, 1 + i, nsec);
        value.remove_prefix(1 + i);
        break;
      }
      default: {  // numeric and ISO 8601 zones
        if (isISOZone(ch.elem) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // The "00" defaults let forms without minutes or seconds go through the same conversion
        // below.
        std::string_view sign, hh, mm = "00", ss = "00";
        if (ch.elem == Elem::ISO8601ColonTZ || ch.elem == Elem::NumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (ch.elem == Elem::NumShortTZ || ch.elem == Elem::ISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2);
          value.remove_prefix(3);
        } else if (ch.elem == Elem::ISO8601ColonSecondsTZ || ch.elem == Elem::NumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (ch.elem == Elem::ISO8601SecondsTZ || ch.elem == Elem::NumSecondsTZ) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, s = 0;
        ok = getNum(hh, true, h) && getNum(mm, true, m) && getNum(ss, true, s);
        // "-07:30" gives (7 * 60 + 30) * 60 = 27000, negated to -27000.
        zoneOffset = (h * 60 + m) * 60 + s;
        if (sign == "-") {
          zoneOffset = -zoneOffset;
        } else if (sign != "+") {
          ok = false;
        }
        // A flag of its own is needed because 0 is a valid offset.
        haveOffset = true;
        break;
      }
    }
    if (!range.empty()) return parseMessage(fullValue, ": " + std::string(range) + " out of range");
    if (!ok) return cannotParse(fullLayout, fullValue, hold, ch.text);
  }

  // 12 PM stays 12 and 12 AM becomes 0; 3 PM becomes 15.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }
  // Turns a day of the year into month and day. This waits until after the loop because the result
  // depends on the year.
  if (yday >= 0) {
    int m = 0, d = yday;
    if (isLeap(year)) {
      // Day 60 of a leap year is 29 February. Later days move down by one, so the table of the
      // ordinary year 2001 fits: 61 becomes 60, which is 1 March.
      if (d == 31 + 29) {
        m = 2, d = 29;
      } else if (d > 31 + 29) {
        --d;
      }
    }
    // Day 366 passes only in a leap year, where it has just become 365; day 0 is refused.
    if (d < 1 || d > 365) return parseMessage(fullValue, ": day-of-year out of range");
    if (m == 0) {
      m = 1;
      while (d > daysIn(m, 2001)) d -= daysIn(m++, 2001);
    }
    // A month or day that was also given has to agree with the day of the year.
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) {
      return parseMessage(fullValue,
                          ": day-of-year does not match " + std::string(month >= 0 && month != m ? "month" : "day"));
    }
    month = m, day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Without a year in the layout, year 0 applies, which counts as a leap year, so 29 February is
  // accepted.
  if (day < 1 || day > daysIn(month, year)) return parseMessage(fullValue, ": day out of range");

  // The fields read as if they were UTC; the returns below correct this for the zone. "UTC" or "Z"
  // comes first, then a numeric offset, then a zone name, then the zone argument.
  const int64_t civilSecs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
  if (utc) return fromUnix(civilSecs, nsec);
  // Local time is UTC plus the offset, so it is subtracted: 10:00 at +02:00 is 08:00 UTC.
  if (haveOffset) return fromUnix(civilSecs - zoneOffset, nsec);
  if (!zoneName.empty()) {
    // The local zone's abbreviation at that moment (standard or summer
    // time) gives the offset; another name counts as UTC.
    for (int isdst : {0, 1}) {
      std::string name;
      int64_t t = localToUnix(year, month, day, hour, min, sec, isdst, &name);
      if (name == zoneName) return fromUnix(t, nsec);
    }
    int offset = 0;
    // "GMT+3" carries its own offset: atoi reads "+3", which gives 10800 seconds. A bare "GMT"
    // stays at 0.
    if (zoneName.size() > 3 && zoneName.starts_with("GMT")) offset = std::atoi(zoneName.c_str() + 3) * 3600;
    return fromUnix(civilSecs - offset, nsec);
  }
  if (zone == TimeZone::UTC) return fromUnix(civilSecs, nsec);
  // No zone in the value: -1 lets mktime decide whether summer time applies on that date.
  return fromUnix(localToUnix(year, month, day, hour, min, sec, -1, nullptr), nsec);
}

}  // namespace tunvex::logging
