/*
 * Checks the two arguments of a configuration update and stops at the first failure: blank
 * arguments, then the file name, then the file itself. The file system is touched only once the
 * text checks have passed. An empty Error means that both arguments passed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cmd/conf/commands/update.h"
#include "pkg/base/fmt.h"
#include "pkg/common/common.h"

namespace tunvex::commands {
namespace {

constexpr const char* kParamError =
    "参数错误:\n\t\t  --id    实例ID (必填)\n\t\t  --path  修改后的 qengine.conf 文件路径 "
    "(必填)\n\t\t请确保两个参数均已提供";
constexpr const char* kBadName = "文件名称必须是 qengine.conf";
constexpr const char* kNotExist = "配置文件不存在: %s";
constexpr const char* kNoAccess = "无法访问配置文件: %v";
constexpr const char* kInvalid = "配置文件无效或为空";

std::string_view trimBlanks(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// The last element of a path as typed, trailing "/" ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" has become "/a/b" here and gives "b"; a bare "/" gives an empty name.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error QuickValidate(const std::string& id, const std::string& path) {
  // Trimming serves this test only; the path is used below as typed, blanks included.
  if (trimBlanks(id).empty() || trimBlanks(path).empty()) return NewError(kParamError);
  if (baseName(path) != common::QengineConf) return NewError(kBadName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since the formatting calls below may overwrite errno.
    int e = errno;
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
    if (e == ENOENT || e == ENOTDIR) return fmt::Errorf(kNotExist, path);
    return fmt::Errorf(kNoAccess, fmt::Sprintf("stat %s: %s", path, std::strerror(e)));
  }
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return NewError(kInvalid);
  return {};
}

}  // namespace tunvex::commands
