/*
 * Copies archives entry by entry, choosing the cheapest route the two ends allow. Copy looks at
 * the concrete types of reader and writer: matching tar or zip pairs pass their headers along,
 * matching gzip pairs pass only bytes, and other pairs go through a temporary file. The file is
 * needed because an entry's size goes into its header before its bytes, while a general reader
 * gives only a name and a stream. All routes move their bytes with CopyStream, and ErrEOF is the
 * signal that ends both an entry and the list of entries.
 */
#include "pkg/logging/archive/archive.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/logging/archive/file.h"
#include "pkg/logging/archive/gzip.h"
#include "pkg/logging/archive/libarchive_io.h"
#include "pkg/logging/archive/tar.h"
#include "pkg/logging/archive/zip.h"

namespace tunvex::archive {

const Error& ErrEOF = *new Error(NewError("EOF"));  // never destroyed: logs roll until exit

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

class nopCloser final : public ReadCloser {
 public:
  explicit nopCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Result<std::string> NextFile() override { return r_->NextFile(); }
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  Error Close() override { return {}; }

 private:
  // Shared ownership keeps the wrapped reader alive for as long as the wrapper is.
  std::shared_ptr<Reader> r_;
};

Error copyTar(tar::Writer& dst, tar::Reader& src) {
  for (;;) {
    auto header = src.Next();
    if (header.err == ErrEOF) return {};
    if (header.err) return header.err;
    if (internal::la().entry_filetype(header.value) == AE_IFDIR) continue;
    if (Error e = dst.WriteHeader(header.value)) return e;
    if (auto n = CopyStream(dst, src); n.err) return n.err;
  }
}

Error copyZip(zip::Writer& dst, zip::Reader& src) {
  // Taken once before the walk, so all copied entries get the same time. Flooring to seconds keeps
  // the rest non-negative: 12.5 s becomes 12 s and 500000000 ns.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  return src.Walk([&](struct archive_entry* header, ByteReader& body) -> Error {
    // The new time is set on a clone, which leaves the reader's own header unchanged.
    struct archive_entry* copy = internal::la().entry_clone(header);
    internal::la().entry_set_mtime(copy, secs.count(), nanos);
    Error e = dst.CreateHeader(copy);
    // Freed before the error is looked at, so both outcomes release the clone. CreateHeader must
    // therefore be done with the pointer when it returns.
    internal::la().entry_free(copy);
    if (e) return e;
    return CopyStream(dst, body).err;
  });
}

std::string systemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// One entry at a time goes through a private file on disk, so memory does
// not grow with the entry.
Error copyBuffer(Writer& dst, Reader& src, const std::string& tempDir) {
  auto tmp = File::CreateTemp(tempDir.empty() ? systemTempDir() : tempDir, "archive_copy_buffer");
  if (tmp.err) return tmp.err;
  File& buf = *tmp.value;
  // Created only once the file exists; from then on each return below, failed or not, closes and
  // removes it.
  struct removeOnExit {
    File& f;
    ~removeOnExit() {
      f.Close();
      ::unlink(f.Name().c_str());
    }
  } guard{buf};

  for (;;) {
    auto name = src.NextFile();
    if (name.err == ErrEOF) return {};
    if (name.err) return name.err;
    if (auto n = CopyStream(buf, src); n.err) return fmt::Errorf("buffer to disk: %v", n.err);
    // Filling the file left its position at the end; without this the copy to dst would read
    // nothing.
    if (Error e = buf.Rewind()) return e;
    // Asked after the file is filled, so the size is that of the whole entry, as the header needs.
    auto info = buf.Stat();
    if (info.err) return info.err;
    // The entry's mode goes into its header; the staging file stays private.
    info.value.Mode = 0666;
    if (Error e = dst.NextFile(name.value, info.value)) return e;
    if (auto n = CopyStream(dst, buf); n.err) return fmt::Errorf("copy to dst: %v", n.err);
    // The file is reused. Without the cut, a 12-byte entry after one of 100000 bytes would still
    // be followed by the old tail and get the wrong size.
    if (Error e = buf.Truncate(0)) return e;
    if (Error e = buf.Rewind()) return e;
  }
}

}  // namespace

std::unique_ptr<ReadCloser> NopCloser(std::shared_ptr<Reader> r) { return std::make_unique<nopCloser>(std::move(r)); }

Result<int64_t> CopyStream(ByteWriter& dst, ByteReader& src) {
  std::vector<char> buf(kCopyBufferSize);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    // The end comes with no bytes by the ByteReader contract; bytes handed over together with
    // ErrEOF would be dropped here.
    if (n.err == ErrEOF) return total;
    if (n.err) return {total, n.err};
    auto w = dst.Write(std::string_view(buf.data(), n.value));
    // Counts what dst took, not what was read, and does so before the error check, so a partial
    // write still shows in the returned total.
    total += static_cast<int64_t>(w.value);
    if (w.err) return {total, w.err};
  }
}

Error Copy(Writer& dst, Reader& src, const std::string& tempDir) {
  // Both ends must match for a direct copy. A tar reader with a zip writer fails the inner test,
  // falls through the later ones and ends in copyBuffer.
  if (auto* tr = dynamic_cast<tar::Reader*>(&src)) {
    if (auto* tw = dynamic_cast<tar::Writer*>(&dst)) return copyTar(*tw, *tr);
  }
  if (auto* zr = dynamic_cast<zip::Reader*>(&src)) {
    if (auto* zw = dynamic_cast<zip::Writer*>(&dst)) return copyZip(*zw, *zr);
  }
  if (dynamic_cast<gzip::Reader*>(&src) != nullptr && dynamic_cast<gzip::Writer*>(&dst) != nullptr) {
    return CopyStream(dst, src).err;
  }
  return copyBuffer(dst, src, tempDir);
}

}  // namespace tunvex::archive
