// The bridge between libarchive's callbacks and our byte sources and sinks,
// shared by the tar and zip adapters. Not part of the package's interface.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/archive/archive.h"

namespace tunvex::archive::internal {

// One archive being written into a sink. Checks that each entry gets
// exactly the bytes its header announced, so a wrong size never leaves a
// silently cut or padded entry.
class ArchiveOut {
 public:
  // setup chooses the format and its options on the fresh handle; kind
  // ("tar", "zip") begins the texts of our own errors.
  ArchiveOut(std::string_view kind, ByteWriter& sink, const std::function<int(struct archive*)>& setup);
  ~ArchiveOut();
  ArchiveOut(const ArchiveOut&) = delete;
  ArchiveOut& operator=(const ArchiveOut&) = delete;

  Error WriteHeader(struct archive_entry* entry);
  Result<size_t> Write(std::string_view data);
  // Ends the archive (trailer, directory); a second call repeats the result.
  Error Finish();

 private:
  static la_ssize_t writeCb(struct archive*, void* self, const void* buf, size_t n);
  Error failure(int rc);
  Error checkEntryComplete();

  std::string kind_;
  struct archive* a_ = nullptr;
  ByteWriter& sink_;
  bool discard_ = false;  // set while freeing an unfinished archive
  Error sinkErr_;
  Error err_;
  int64_t remaining_ = 0;
  bool finished_ = false;
};

// One archive being read from a stream, or from a random-access source of a
// known size (stream == nullptr).
class ArchiveIn {
 public:
  ArchiveIn(ByteReader* stream, ReaderAt* at, int64_t size);
  ~ArchiveIn();
  ArchiveIn(const ArchiveIn&) = delete;
  ArchiveIn& operator=(const ArchiveIn&) = delete;

  // support enables the formats to accept; opening happens at the first
  // Next.
  void Support(const std::function<int(struct archive*)>& support) { support_ = support; }
  // The next header (valid until the next call) or ErrEOF.
  Result<struct archive_entry*> Next();
  // Bytes of the current entry; ErrEOF at its end.
  Result<size_t> Read(std::span<char> buf);

 private:
  static la_ssize_t readCb(struct archive*, void* self, const void** buf);
  static la_int64_t seekCb(struct archive*, void* self, la_int64_t offset, int whence);
  static la_int64_t skipCb(struct archive*, void* self, la_int64_t request);
  Error failure();
  Error open();

  struct archive* a_ = nullptr;
  ByteReader* stream_;
  ReaderAt* at_;
  int64_t size_;
  int64_t pos_ = 0;
  std::vector<char> buf_;
  std::function<int(struct archive*)> support_;
  bool opened_ = false;
  bool ended_ = false;
  Error srcErr_;
  Error err_;
};

// The libarchive header of a regular file (or folder) described by info.
struct archive_entry* NewEntry(std::string_view name, const FileInfo& info);

}  // namespace tunvex::archive::internal
