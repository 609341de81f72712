// Small helpers shared by the whole code base: the dotted IPv4 test of the
// field validators, the overlap test of port ranges, a millisecond clock and
// the forgiving integer parser of the directory settings.
//
//   if (utils::IsIpaddress(s)) ...
//   auto [overlap, pair] = utils::CheckOverlap(ranges);   // sorts ranges
//   int64_t now = utils::GetMillSec();
//   int64_t port = utils::ToInt(" 8080 ");                 // 8080; "x" gives 0
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::utils {

// The ports of one port name, Start to End inclusive (JSON keys "start",
// "end" and "port_interval").
struct PortRange {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t PortInterval = 0;

  static constexpr const char* kCopyTypeName = "utils.PortRange";

  // {"start":..,"end":..,"port_interval":..}
  nlohmann::json MarshalJSON() const;
  // Reads an object leniently (keys exactly or ignoring case, numbers from
  // texts, see json_copy.h); keys without a field are ignored and null
  // changes nothing. A value that does not fit leaves its field and the
  // first such error is returned.
  Error UnmarshalJSON(const nlohmann::json& j);

  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Registries of the manager's services, made empty at start-up; nothing in
// this tool reads or fills them.
extern std::map<std::string, std::shared_ptr<std::FILE>> fileMap;                  // open files by name
extern std::map<std::string, std::shared_ptr<std::shared_mutex>> lockBusinessMap;  // locks by business key
extern std::map<std::string, std::string> EsnDriveMap;
extern std::map<std::string, std::string> EsnPciMap;

// True when s contains a valid dotted IPv4 address anywhere: the leftmost
// run of four dot-separated digit groups must be four numbers 0..255 (a
// three-digit number may start with 0 or 1, as in 001.002.003.004).
bool IsIpaddress(std::string_view s);

// Sorts ranges by Start in place (the caller's list stays sorted) and
// returns the first neighbouring pair that overlaps, earlier range first.
// Ranges that only touch (End == next Start) overlap. Fewer than two
// ranges, or no overlap: {false, {}}.
std::pair<bool, std::vector<PortRange>> CheckOverlap(std::vector<PortRange>& ranges);

// Milliseconds since the Unix epoch, truncated.
int64_t GetMillSec();

// s without leading and trailing white space, read as a decimal integer with
// an optional sign. Anything else gives 0; a number beyond the 64-bit range
// gives the nearest 64-bit limit. Never fails.
int64_t ToInt(std::string_view s);

}  // namespace tunvex::utils
