// ZIP files entry by entry: read from a random-access source, written into
// any byte sink with deflate compression.
//
//   auto r = archive::zip::NewReader(file, size);  // file: a ReaderAt
//   for (const auto& f : r.value->Files()) { ... }
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/logging/archive/archive.h"

struct archive_entry;

namespace tunvex::archive::internal {
class ArchiveIn;
class ArchiveOut;
}  // namespace tunvex::archive::internal

namespace tunvex::archive::zip {

class Reader final : public archive::Reader {
 public:
  ~Reader() override;
  // Every entry in directory order (Name is the entry's name).
  const std::vector<FileInfo>& Files() const { return files_; }
  // The next entry's name, ErrEOF after the last.
  Result<std::string> NextFile() override;
  Result<size_t> Read(std::span<char> buf) override;
  // Calls fn with each entry's header and bytes, from the first entry on,
  // whatever NextFile has reached; stops at the first error.
  Error Walk(const std::function<Error(struct archive_entry* header, ByteReader& body)>& fn);

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(ReaderAt& src, int64_t size);
  Reader(ReaderAt& src, int64_t size);
  std::unique_ptr<internal::ArchiveIn> openPass() const;

  ReaderAt& src_;
  int64_t size_;
  bool empty_ = false;  // a zip of no entries, which libarchive does not recognise
  std::vector<FileInfo> files_;
  std::unique_ptr<internal::ArchiveIn> cur_;
};

// Reads the zip directory of src (size bytes): a source that is no zip file
// is an error.
Result<std::unique_ptr<Reader>> NewReader(ReaderAt& src, int64_t size);

// Writes a zip file into sink in blocks of 4096 bytes. An entry must get
// exactly the size its header announces ("zip: write too long", "zip:
// missed writing %d bytes").
class Writer final : public WriteCloser {
 public:
  ~Writer() override;
  // An entry from info (name, size, modification time, mode), deflated,
  // under name, or under info.Name when name is empty.
  Error NextFile(std::string_view name, const FileInfo& info) override;
  Error CreateHeader(struct archive_entry* header);
  Result<size_t> Write(std::string_view data) override;
  // Writes the zip directory and the last block; the sink stays open.
  Error Close() override;

 private:
  friend std::unique_ptr<Writer> NewWriter(ByteWriter& sink);
  explicit Writer(ByteWriter& sink);
  std::unique_ptr<internal::ArchiveOut> out_;
};

std::unique_ptr<Writer> NewWriter(ByteWriter& sink);

}  // namespace tunvex::archive::zip
