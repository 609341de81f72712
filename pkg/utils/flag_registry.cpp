/*
 * Keeps named boolean flags in a mutex-guarded map and hands out references to the heap objects
 * the map owns.
 */
#include "pkg/utils/flag_registry.h"

#include <utility>

#include "pkg/base/fmt.h"

namespace tunvex::utils {

BoolFlag& FlagRegistry::Bool(std::string name, std::string help, std::string defaultText,
                             std::function<Error()> action) {
  if (defaultText != "true" && defaultText != "false") {
    throw Fault(fmt::Sprintf("flag %s: default %q is not a boolean", name, defaultText));
  }
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insertion: emplace would discard the new flag on a
  // duplicate name and leave the returned reference dangling.
  if (flags_.count(name) != 0) throw Fault(fmt::Sprintf("flag %s registered twice", name));
  auto flag = std::make_unique<BoolFlag>();
  flag->value = defaultText == "true";
  flag->name = name;
  flag->help = std::move(help);
  flag->defaultText = std::move(defaultText);
  flag->action = std::move(action);
  // Taken before the pointer moves into the map; the flag itself stays at its heap address as the
  // map grows.
  BoolFlag& out = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return out;
}

const BoolFlag* FlagRegistry::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

FlagRegistry& CommandLine() {
  // Never destroyed: start-up registration and later lookups from any thread.
  static FlagRegistry* const registry = new FlagRegistry();
  return *registry;
}

}  // namespace tunvex::utils
