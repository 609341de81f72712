/*
 * Reads and writes uncompressed tar archives by handing the work to ArchiveIn and ArchiveOut,
 * which also keep the errors. What is added here is the choice of format and, for the Writer, a
 * list of closers that Close runs after the archive is finished. Compression has to come from the
 * stream underneath, for example a gzip Writer as the sink.
 */
#include "pkg/logging/archive/tar.h"

#include "pkg/logging/archive/libarchive_io.h"

namespace tunvex::archive::tar {

Reader::Reader(ByteReader& src) : in_(std::make_unique<internal::ArchiveIn>(&src, nullptr, 0)) {
  in_->Support([](struct archive* a) {
    int rc = internal::la().read_support_format_tar(a);
    return rc != ARCHIVE_OK ? rc : internal::la().read_support_filter_none(a);
  });
}

Reader::~Reader() = default;

std::unique_ptr<Reader> NewReader(ByteReader& src) { return std::unique_ptr<Reader>(new Reader(src)); }

Result<struct archive_entry*> Reader::Next() { return in_->Next(); }

Result<std::string> Reader::NextFile() {
  auto e = in_->Next();
  if (e.err) return e.err;
  const char* name = internal::la().entry_pathname(e.value);
  return std::string(name != nullptr ? name : "");
}

Result<size_t> Reader::Read(std::span<char> buf) { return in_->Read(buf); }

Writer::Writer(ByteWriter& sink, std::vector<std::shared_ptr<Closer>> closers)
    : out_(std::make_unique<internal::ArchiveOut>("tar", sink,
                                                  [](struct archive* a) {
                                                    // Restricted pax writes plain ustar headers and adds
                                                    // a pax header only where a field, such as a long
                                                    // name, does not fit.
                                                    int rc = internal::la().write_set_format_pax_restricted(a);
                                                    return rc != ARCHIVE_OK ? rc
                                                                            : internal::la().write_add_filter_none(a);
                                                  })),
      closers(std::move(closers)) {}

Writer::~Writer() = default;

std::unique_ptr<Writer> NewWriteMultiCloser(ByteWriter& sink, std::vector<std::shared_ptr<Closer>> closers) {
  return std::unique_ptr<Writer>(new Writer(sink, std::move(closers)));
}

Error Writer::NextFile(std::string_view name, const FileInfo& info) { return out_->WriteFileHeader(name, info); }

Error Writer::WriteHeader(struct archive_entry* header) { return out_->WriteHeader(header); }

Result<size_t> Writer::Write(std::string_view data) { return out_->Write(data); }

Error Writer::Close() {
  if (closed_) return closeErr_;
  closed_ = true;
  closeErr_ = out_->Finish();
  // Runs after Finish, since the trailer still needs the sink, and in list order, so a compressor
  // must stand before the file it writes to. All closers run even after an error, and the first
  // error is returned.
  for (const auto& c : closers) {
    Error e = c->Close();
    if (!closeErr_) closeErr_ = e;
  }
  return closeErr_;
}

}  // namespace tunvex::archive::tar
