// The bridge between libarchive's callbacks and our byte sources and sinks,
// shared by the tar and zip adapters. Not part of the package's interface.
//
// libarchive is opened with dlopen when the first archive is read or
// written, not linked: it pulls in some fifteen libraries (libxml2, ICU,
// the compressors) that only the archiving of rolled log files needs.
// archive.h still gives the types; the functions come from a table, la().
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/dynlib.h"
#include "pkg/logging/archive/archive.h"

namespace tunvex::archive::internal {

// The file dlopen looks for.
inline constexpr const char* kLibarchiveFile = "libarchive.so.13";

// Every libarchive function the package calls, under its name without
// "archive_".
// clang-format off
#define TUNVEX_LIBARCHIVE_FUNCTIONS(X) \
  X(entry_clone) \
  X(entry_copy_pathname) \
  X(entry_filetype) \
  X(entry_free) \
  X(entry_mtime) \
  X(entry_mtime_nsec) \
  X(entry_new) \
  X(entry_pathname) \
  X(entry_perm) \
  X(entry_set_filetype) \
  X(entry_set_mtime) \
  X(entry_set_perm) \
  X(entry_set_size) \
  X(entry_size) \
  X(entry_size_is_set) \
  X(error_string) \
  X(read_data) \
  X(read_free) \
  X(read_new) \
  X(read_next_header) \
  X(read_open1) \
  X(read_set_callback_data) \
  X(read_set_read_callback) \
  X(read_set_seek_callback) \
  X(read_set_skip_callback) \
  X(read_support_filter_none) \
  X(read_support_format_tar) \
  X(read_support_format_zip_seekable) \
  X(write_add_filter_none) \
  X(write_close) \
  X(write_data) \
  X(write_free) \
  X(write_header) \
  X(write_new) \
  X(write_open2) \
  X(write_set_bytes_in_last_block) \
  X(write_set_bytes_per_block) \
  X(write_set_format_pax_restricted) \
  X(write_set_format_zip) \
  X(write_set_options)
// clang-format on

struct Libarchive {
#define TUNVEX_LIBARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  TUNVEX_LIBARCHIVE_FUNCTIONS(TUNVEX_LIBARCHIVE_MEMBER)
#undef TUNVEX_LIBARCHIVE_MEMBER
};

// Opens the library file and resolves every function, each call afresh.
// A missing file or function is an error naming the file and saying why
// (dlerror's text).
Result<Libarchive> OpenLibarchive(const char* file);

// The process's libarchive, opened from kLibarchiveFile once: concurrent
// and later callers wait for that one load and share its outcome, failure
// included.
Result<const Libarchive*> LoadLibarchive();

dynlib::Once<Libarchive>& libarchiveOnce();

// The loaded functions, for code that holds an archive or an entry (which
// only a loaded library can have made). Loads the library when nothing has
// yet; a load that fails here is a fault.
inline const Libarchive& la() { return libarchiveOnce().Loaded(); }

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
  // A header from info (name, size, mode, modification time) under name,
  // or under info.Name when name is empty.
  Error WriteFileHeader(std::string_view name, const FileInfo& info);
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

}  // namespace tunvex::archive::internal
