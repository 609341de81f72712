// POSIX tar streams entry by entry, over any byte source or sink (usually
// a gzip stream).
//
//   auto r = archive::tar::NewReader(gz);
//   for (auto name = r->NextFile(); name.ok(); name = r->NextFile()) { ... r->Read(buf) ... }
#pragma once

#include <memory>
#include <vector>

#include "pkg/logging/archive/archive.h"

struct archive_entry;

namespace tunvex::archive::internal {
class ArchiveIn;
class ArchiveOut;
}  // namespace tunvex::archive::internal

namespace tunvex::archive::tar {

class Reader final : public archive::Reader {
 public:
  ~Reader() override;
  // The name of the next header; the reader's errors, ErrEOF at the end,
  // come unchanged.
  Result<std::string> NextFile() override;
  Result<size_t> Read(std::span<char> buf) override;
  // The next header itself (valid until the next call), for copying it
  // whole into a tar Writer.
  Result<struct archive_entry*> Next();

 private:
  friend std::unique_ptr<Reader> NewReader(ByteReader& src);
  explicit Reader(ByteReader& src);
  std::unique_ptr<internal::ArchiveIn> in_;
};

// Reads nothing until the first NextFile.
std::unique_ptr<Reader> NewReader(ByteReader& src);

// Writes tar entries in the POSIX (pax) format, ustar headers wherever they
// suffice. An entry must get exactly the size its header announces: more
// fails with "tar: write too long", less with "tar: missed writing %d bytes"
// at the next entry or at Close.
class Writer final : public WriteCloser {
 public:
  ~Writer() override;
  // A header from info (name, size, mode, modification time) under name, or
  // under info.Name when name is empty.
  Error NextFile(std::string_view name, const FileInfo& info) override;
  Error WriteHeader(struct archive_entry* header);
  Result<size_t> Write(std::string_view data) override;
  // Ends the tar stream, then closes each closer in order; the first error
  // is returned.
  Error Close() override;

 private:
  friend std::unique_ptr<Writer> NewWriteMultiCloser(ByteWriter& sink, std::vector<std::shared_ptr<Closer>> closers);
  Writer(ByteWriter& sink, std::vector<std::shared_ptr<Closer>> closers);
  std::unique_ptr<internal::ArchiveOut> out_;
  std::vector<std::shared_ptr<Closer>> closers;
  bool closed_ = false;
  Error closeErr_;
};

// A tar Writer over sink whose Close also closes closers (kept alive by it).
std::unique_ptr<Writer> NewWriteMultiCloser(ByteWriter& sink, std::vector<std::shared_ptr<Closer>> closers = {});

}  // namespace tunvex::archive::tar
