// Entry-by-entry access to zip files, tar streams and single-file gzip
// streams, and the copy of every entry from one archive into another. The
// rolling log writer archives its rolls through these adapters and rebuilds
// an existing archive by copying it into a new one.
//
//   std::shared_ptr<archive::gzip::Writer> gz = archive::gzip::NewWriter(file);
//   auto tw = archive::tar::NewWriteMultiCloser(*gz, {gz});  // tar inside gzip
//   tw->NextFile("app.log.1", info);
//   archive::CopyStream(*tw, roll);
//   Error err = tw->Close();                                 // ends tar, then gzip
//
// The formats: ZIP and POSIX tar through libarchive, gzip (RFC 1952)
// through zlib. Adapters never own the byte source or sink beneath them and
// never close it (a tar writer's closers aside); the caller keeps it alive
// for the adapter's lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tunvex::archive {

// The end of a stream or of an archive's entries; compare with ==.
extern const Error& ErrEOF;

// What an entry header records about a file.
struct FileInfo {
  std::string Name;  // a file's base name, or an entry's name
  int64_t Size = 0;
  uint32_t Mode = 0;  // permission bits (07777)
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

// A source of bytes. Read returns at least one byte, or 0 with ErrEOF at
// the end, or 0 with another error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A sink of bytes. Write takes all of data or returns an error with the
// count it took.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// A source read at given offsets (fewer bytes than asked only at the end).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// An archive read entry by entry: NextFile moves to the next entry (ErrEOF
// after the last), Read reads the bytes of the current one.
class Reader : public ByteReader {
 public:
  virtual Result<std::string> NextFile() = 0;
};

// An archive written entry by entry: NextFile starts an entry (an empty name
// means info.Name), Write writes into it.
class Writer : public ByteWriter {
 public:
  virtual Error NextFile(std::string_view name, const FileInfo& info) = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// r as a ReadCloser whose Close does nothing. The wrapper hides r's kind, so
// Copy treats it as any reader.
std::unique_ptr<ReadCloser> NopCloser(std::shared_ptr<Reader> r);

// Copies every entry of src into dst. Same-kind pairs stream directly (tar
// to tar keeps each header and skips directories; zip to zip keeps each
// header with the modification time set to now; gzip to gzip copies the
// bytes). Any other pair stages one entry at a time in a private temporary
// file ("archive_copy_buffer...") in tempDir (the system's temporary folder
// when empty) and writes it under the entry's name with mode 0666, the
// entry's size and the staging time. Fails with "buffer to disk: %v" or
// "copy to dst: %v" on the staged path; other errors come unchanged. A
// failed copy leaves dst partly written.
Error Copy(Writer& dst, Reader& src, const std::string& tempDir = {});

// Copies src into dst until src ends; returns the bytes copied.
Result<int64_t> CopyStream(ByteWriter& dst, ByteReader& src);

}  // namespace tunvex::archive
