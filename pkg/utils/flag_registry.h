// The process-wide command-line flag registry: switches that packages add
// at start-up for whichever command line may one day parse them.
//
//   utils::BoolFlag& f = utils::CommandLine().Bool(
//       "collector.ntp", "Enable the ntp collector (default: enabled).", "true",
//       [] { return Error(); });                    // run when a command line gives the flag
//   const bool* on = &f.value;                      // the default until then
//
// Nothing in this tool parses the registry: a flag's value stays its
// default and its action never runs unless a caller runs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::utils {

// One boolean flag.
struct BoolFlag {
  std::string name;
  std::string help;
  std::string defaultText;        // "true" or "false"
  std::function<Error()> action;  // run when a command line gives the flag
  bool value = false;             // the default until a command line sets it
};

// Flags by name. Thread-safe; a flag lives as long as its registry.
class FlagRegistry {
 public:
  // Adds a flag whose value starts as defaultText ("true" or "false").
  // A second flag of the same name or another default text is a
  // programming error: Fault.
  BoolFlag& Bool(std::string name, std::string help, std::string defaultText, std::function<Error()> action);
  // The flag of that name, or nullptr.
  const BoolFlag* Lookup(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<BoolFlag>, std::less<>> flags_;
};

// The process's registry; lives until exit.
FlagRegistry& CommandLine();

}  // namespace tunvex::utils
