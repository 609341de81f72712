/*
 * Lists, reads and writes zip entries through libarchive. NewReader runs one whole pass over the
 * source to fill the entry list; NextFile and Read then share a second pass kept in cur_, while
 * Walk opens a private one, so walking does not move the position NextFile has reached. These
 * passes read the same source by reference, so it has to outlive the Reader. On the writing side a
 * header comes first, then that entry's bytes, and Close last, because the directory follows the
 * entries.
 */
#include "pkg/logging/archive/zip.h"

#include <array>
#include <chrono>

#include "pkg/logging/archive/libarchive_io.h"

namespace tunvex::archive::zip {
namespace {

constexpr int64_t kEndRecordSize = 22;

// The cast on the top byte matters: p[3] promotes to int, where shifting 0x80 or more by 24 would
// run into the sign bit. Bytes 01 02 00 00 give 0x0201, or 513.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A zip of nothing but an end record (without comment) that counts no
// entries.
bool isEmptyZip(ReaderAt& src, int64_t size) {
  if (size != kEndRecordSize) return false;
  std::array<char, kEndRecordSize> rec{};
  auto r = src.ReadAt(rec, 0);
  if (r.value != rec.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(rec.data());
  // After the signature, offsets 8 and 10 hold the entry counts of this disk and of the whole
  // archive, offset 12 the directory size.
  return le32(p) == 0x06054b50 && le16(p + 8) == 0 && le16(p + 10) == 0 && le32(p + 12) == 0;
}

FileInfo infoOf(struct archive_entry* e) {
  FileInfo f;
  const char* name = internal::la().entry_pathname(e);
  // A std::string must not be built from null, so a null name becomes an empty one.
  f.Name = name != nullptr ? name : "";
  f.Size = internal::la().entry_size(e);
  f.Mode = internal::la().entry_perm(e);
  f.IsDir = internal::la().entry_filetype(e) == AE_IFDIR;
  f.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(internal::la().entry_mtime(e)) +
      std::chrono::nanoseconds(internal::la().entry_mtime_nsec(e))));
  return f;
}

class entryBody final : public ByteReader {
 public:
  // Reads from whichever entry the pass stands at, so one object serves the whole loop in Walk.
  explicit entryBody(internal::ArchiveIn& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buf) override { return in_.Read(buf); }

 private:
  internal::ArchiveIn& in_;
};

}  // namespace

Reader::Reader(ReaderAt& src, int64_t size) : src_(src), size_(size) {}

Reader::~Reader() = default;

std::unique_ptr<internal::ArchiveIn> Reader::openPass() const {
  auto in = std::make_unique<internal::ArchiveIn>(nullptr, &src_, size_);
  in->Support([](struct archive* a) { return internal::la().read_support_format_zip_seekable(a); });
  return in;
}

Result<std::unique_ptr<Reader>> NewReader(ReaderAt& src, int64_t size) {
  std::unique_ptr<Reader> r(new Reader(src, size));
  if (isEmptyZip(src, size)) {
    r->empty_ = true;
    return r;
  }
  auto pass = r->openPass();
  for (;;) {
    auto e = pass->Next();
    if (e.err == ErrEOF) break;
    if (e.err) return e.err;
    r->files_.push_back(infoOf(e.value));
  }
  return r;
}

Result<std::string> Reader::NextFile() {
  if (empty_) return ErrEOF;
  if (!cur_) cur_ = openPass();
  auto e = cur_->Next();
  if (e.err) return e.err;
  const char* name = internal::la().entry_pathname(e.value);
  return std::string(name != nullptr ? name : "");
}

Result<size_t> Reader::Read(std::span<char> buf) {
  // An empty zip ends here too, because its NextFile returns before opening a pass.
  if (!cur_) return NewError("zip: read before the first entry");
  return cur_->Read(buf);
}

Error Reader::Walk(const std::function<Error(struct archive_entry*, ByteReader&)>& fn) {
  if (empty_) return {};
  auto pass = openPass();
  entryBody body(*pass);
  for (;;) {
    auto e = pass->Next();
    if (e.err == ErrEOF) return {};
    if (e.err) return e.err;
    // An ErrEOF from fn is handed back as an error, unlike the one from the pass, which means
    // success.
    if (Error err = fn(e.value, body)) return err;
  }
}

Writer::Writer(ByteWriter& sink)
    : out_(std::make_unique<internal::ArchiveOut>("zip", sink, [](struct archive* a) {
        // Each step runs only while the earlier ones returned ARCHIVE_OK, so rc ends as the first
        // other code.
        int rc = internal::la().write_set_format_zip(a);
        if (rc == ARCHIVE_OK) rc = internal::la().write_set_options(a, "zip:compression=deflate");
        if (rc == ARCHIVE_OK) rc = internal::la().write_add_filter_none(a);
        if (rc == ARCHIVE_OK) rc = internal::la().write_set_bytes_per_block(a, 4096);
        // no padding after the directory: readers look for it at the very end
        if (rc == ARCHIVE_OK) rc = internal::la().write_set_bytes_in_last_block(a, 1);
        return rc;
      })) {}

Writer::~Writer() = default;

std::unique_ptr<Writer> NewWriter(ByteWriter& sink) { return std::unique_ptr<Writer>(new Writer(sink)); }

Error Writer::NextFile(std::string_view name, const FileInfo& info) { return out_->WriteFileHeader(name, info); }

Error Writer::CreateHeader(struct archive_entry* header) { return out_->WriteHeader(header); }

Result<size_t> Writer::Write(std::string_view data) { return out_->Write(data); }

Error Writer::Close() { return out_->Finish(); }

}  // namespace tunvex::archive::zip
