// Helpers of the package's tests: a private folder, the configuration tree
// from a YAML text, and a discovery table put in place for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "pkg/common/common.h"
#include "pkg/config/config.h"
#include "pkg/proto/agent/agent.h"

namespace tunvex::prometheus::testing {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "promconf-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Written 0644 whatever the umask: the configuration reader refuses a file
// that its group or others may write.
inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// Makes yaml the process-wide configuration tree.
inline void LoadSettings(const std::string& yaml) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WriteFile(dir.path() / "config.yml", yaml);
  ASSERT_FALSE(config::LoadConfigWithPath((dir.path() / "config.yml").string()));
}

// Puts a discovery table in place of common::SdMap for one scope.
class SdMapScope {
 public:
  explicit SdMapScope(std::map<::agent::Module, common::SdInfo> m) : saved_(std::move(common::SdMap)) {
    common::SdMap = std::move(m);
  }
  ~SdMapScope() { common::SdMap = std::move(saved_); }

 private:
  std::map<::agent::Module, common::SdInfo> saved_;
};

}  // namespace tunvex::prometheus::testing
