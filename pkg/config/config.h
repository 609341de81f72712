// The configuration tree: the manager's YAML configuration file, read once at
// start-up and then read by dotted path from any thread.
//
//   if (Error err = config::LoadConfigWithPath(config::kManagerConfigPath)) ...
//   std::string lang = config::Config()->UString("i18n", "en_US");
//   auto port = config::Config()->Int("agent_svc.agent_port");   // Result<int64_t>
//
// Paths: parts separated by "."; a part in square brackets may hold "."; a
// list item is selected by its decimal index from 0; an empty first part is
// ignored, any other empty part makes the path invalid.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::config {

// The manager's configuration file.
inline constexpr const char* kManagerConfigPath = "/etc/ruz/manager/config.yml";

struct Node;  // one parsed node (map, list, text, integer, float, boolean, empty)

// An immutable (sub)tree of the parsed document; cheap to copy.
class ConfigTree {
 public:
  ConfigTree() = default;
  explicit ConfigTree(std::shared_ptr<const Node> root) : root_(std::move(root)) {}

  // The subtree at path, or an error naming the path up to the failing part.
  Result<ConfigTree> Get(std::string_view path) const;
  // The value as text: a text unchanged, numbers and booleans in their
  // printed form ("5432", "true"); lists, maps and empty values are errors.
  Result<std::string> String(std::string_view path) const;
  // String's value, or def on any error.
  std::string UString(std::string_view path, std::string_view def = "") const;
  // The value as an integer: integers, whole floats, decimal texts.
  Result<int64_t> Int(std::string_view path) const;
  // Int's value, or def on any error.
  int64_t UInt(std::string_view path, int64_t def = 0) const;
  // The list at path (error when the node is not a list).
  Result<std::vector<ConfigTree>> List(std::string_view path) const;
  // The map at path (error when the node is not a map).
  Result<std::map<std::string, ConfigTree>> Map(std::string_view path) const;

  const std::shared_ptr<const Node>& root() const { return root_; }

 private:
  std::shared_ptr<const Node> root_;
};

// The process-wide tree; nullptr until LoadConfigWithPath has succeeded.
const ConfigTree* Config();

// Reads and parses the file and sets Config (absent again on failure). On
// failure writes "parse config from %s failed: %s" and a line break on
// standard error and returns the error.
Error LoadConfigWithPath(const std::string& path);

// Parses a YAML text into a tree (used by LoadConfigWithPath and tests).
Result<ConfigTree> ParseConfig(std::string_view yaml_text);

}  // namespace tunvex::config
