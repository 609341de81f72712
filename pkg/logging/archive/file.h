// An open file as the byte source, sink and random-access source of the
// archive adapters, and the file-system errors they report.
//
//   auto f = archive::File::Open("app.log", O_RDONLY);
//   if (!f.ok()) return f.err;
//   auto info = f.value->Stat();
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/logging/archive/archive.h"

namespace tunvex::archive {

// A failed system call on a path: "<op> <path>: <reason>".
class PathError final : public ErrorObject {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Text() const override;
  int Errno() const { return errno_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

Error NewPathError(std::string op, std::string path, int err);

// True when err is a PathError for a missing file or folder.
bool IsNotExist(const Error& err);

// The information of the file at path (symbolic links followed when follow).
Result<FileInfo> StatPath(const std::string& path, bool follow = true);

class File final : public ByteReader, public ByteWriter, public ReaderAt, public Closer {
 public:
  // open(2) with O_CLOEXEC added.
  static Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode = 0);
  // A new file "<dir>/<prefix><random>", created for reading and writing by
  // its owner only (0600).
  static Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix);

  // Takes over an open descriptor (closed with the File).
  static std::unique_ptr<File> Adopt(int fd, std::string path);

  ~File() override;  // closes a still open file; the error is dropped
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Name() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::string_view data) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  // Releases the descriptor also when close reports an error.
  Error Close() override;

  Result<FileInfo> Stat() const;
  Error Rewind();
  Error Truncate(int64_t size);

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace tunvex::archive
