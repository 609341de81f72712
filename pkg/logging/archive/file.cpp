/*
 * Wraps POSIX file descriptors in File objects and turns failed system calls into PathError values
 * that keep the operation, the path and the errno. Open, CreateTemp and Adopt pass a descriptor to
 * a new File, which owns it until Close or the destructor; a negative fd_ marks a closed file.
 * Read, Write and Rewind work on the kernel's file offset, while ReadAt brings its own and leaves
 * that one alone. The end of a file comes back as ErrEOF, so callers can tell it from a failure.
 */
#include "pkg/logging/archive/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/base/fmt.h"

namespace tunvex::archive {
namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileInfo infoOf(const struct stat& st, const std::string& path) {
  FileInfo info;
  info.Name = baseName(path);
  info.Size = st.st_size;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  info.Mode = st.st_mode & 07777;
  info.IsDir = S_ISDIR(st.st_mode);
  info.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

std::string PathError::Text() const {
  std::string reason = std::strerror(errno_);
  // reasons in lower case like the rest of an error text; acronyms kept
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return fmt::Sprintf("%s %s: %s", op_, path_, reason);
}

Error NewPathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

bool IsNotExist(const Error& err) {
  const auto* p = err.As<PathError>();
  return p != nullptr && p->Errno() == ENOENT;
}

Result<FileInfo> StatPath(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return NewPathError(follow ? "stat" : "lstat", path, errno);
  return infoOf(st, path);
}

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewPathError("open", path, errno);
  return std::unique_ptr<File>(new File(fd, path));
}

Result<std::unique_ptr<File>> File::CreateTemp(const std::string& dir, std::string_view prefix) {
  std::string pattern = dir.empty() ? std::string() : dir;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  // mkostemp writes the chosen name over the six X's, so it needs a writable copy that ends in a
  // null byte; the File then takes its path from that copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return NewPathError("createtemp", pattern, errno);
  return std::unique_ptr<File>(new File(fd, std::string(buf.data())));
}

std::unique_ptr<File> File::Adopt(int fd, std::string path) {
  return std::unique_ptr<File>(new File(fd, std::move(path)));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return NewPathError("read", path_, EBADF);
  // read would return 0 for an empty buffer, which the loop below takes for the end of the file.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return NewPathError("read", path_, errno);
  }
}

// Goes on after short writes until all data is taken; on failure the count tells how much got out
// before.
Result<size_t> File::Write(std::string_view data) {
  if (fd_ < 0) return {0, NewPathError("write", path_, EBADF)};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, NewPathError("write", path_, errno)};
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Fills the whole buffer unless the file ends first: 10 bytes asked at offset 95 of a 100-byte
// file give 5 and ErrEOF.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return NewPathError("read", path_, EBADF);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, NewPathError("read", path_, errno)};
    }
    if (n == 0) return {done, done == buf.size() ? Error() : ErrEOF};
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::Close() {
  if (fd_ < 0) return NewPathError("close", path_, EBADF);
  int rc = ::close(fd_);
  fd_ = -1;  // Linux releases the descriptor even when close fails
  // EINTR counts as success, because the descriptor is already gone.
  if (rc != 0 && errno != EINTR) return NewPathError("close", path_, errno);
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return NewPathError("stat", path_, fd_ < 0 ? EBADF : errno);
  return infoOf(st, path_);
}

Error File::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return NewPathError("seek", path_, errno);
  return {};
}

// Leaves the file offset where it was: after cutting to 0, a Write without Rewind would leave a
// gap of zeros, unless the file was opened with O_APPEND.
Error File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return NewPathError("truncate", path_, errno);
  return {};
}

}  // namespace tunvex::archive
