/*
 * Connects libarchive, loaded at run time, to this package's byte sources and sinks. ArchiveOut
 * takes a header, the bytes it announced, the next header and so on, until Finish ends the
 * archive; ArchiveIn opens at the first Next, after which Read serves the entry last returned.
 * libarchive reaches the sink or source through static callbacks that get the object as their data
 * pointer, so the object must stay in place. A callback can only return a code, so it leaves the
 * real error in sinkErr_ or srcErr_, which failure() prefers over libarchive's own text.
 */
#include "pkg/logging/archive/libarchive_io.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/fmt.h"

namespace tunvex::archive::internal {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

Error libarchiveError(struct archive* a) {
  const char* text = a != nullptr ? la().error_string(a) : nullptr;
  return NewError(text != nullptr ? text : "archive error");
}

}  // namespace

Result<Libarchive> OpenLibarchive(const char* file) {
  dynlib::Library lib("libarchive", file);
  Libarchive api;
#define TUNVEX_LIBARCHIVE_RESOLVE(name) lib.Resolve("archive_" #name, api.name);
  TUNVEX_LIBARCHIVE_FUNCTIONS(TUNVEX_LIBARCHIVE_RESOLVE)
#undef TUNVEX_LIBARCHIVE_RESOLVE
  return lib.Keep(api);
}

dynlib::Once<Libarchive>& libarchiveOnce() {
  static auto* const once = new dynlib::Once<Libarchive>(&OpenLibarchive, kLibarchiveFile);  // read until exit
  return *once;
}

Result<const Libarchive*> LoadLibarchive() { return libarchiveOnce().Get(); }

// A constructor returns nothing, so a failed start waits in err_ for the first header or write.
ArchiveOut::ArchiveOut(std::string_view kind, ByteWriter& sink, const std::function<int(struct archive*)>& setup)
    : kind_(kind), sink_(sink) {
  Result<const Libarchive*> lib = LoadLibarchive();
  if (lib.err) {
    err_ = lib.err;
    return;
  }
  a_ = lib.value->write_new();
  if (a_ == nullptr) {
    err_ = NewError(fmt::Sprintf("%s: cannot start the archive", kind_));
    return;
  }
  if (setup(a_) != ARCHIVE_OK ||
      la().write_open2(a_, this, nullptr, &ArchiveOut::writeCb, nullptr, nullptr) != ARCHIVE_OK) {
    err_ = failure(ARCHIVE_FATAL);
  }
}

ArchiveOut::~ArchiveOut() {
  discard_ = true;  // freeing an unfinished archive must not write into a sink that may be gone
  if (a_ != nullptr) la().write_free(a_);
}

la_ssize_t ArchiveOut::writeCb(struct archive*, void* self, const void* buf, size_t n) {
  auto* out = static_cast<ArchiveOut*>(self);
  // Claims the bytes as written, so that libarchive can finish its clean-up without an error.
  if (out->discard_) return static_cast<la_ssize_t>(n);
  auto w = out->sink_.Write(std::string_view(static_cast<const char*>(buf), n));
  if (w.err) {
    out->sinkErr_ = w.err;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

Error ArchiveOut::failure(int) { return sinkErr_ ? sinkErr_ : libarchiveError(a_); }

Error ArchiveOut::checkEntryComplete() {
  if (remaining_ > 0) return NewError(fmt::Sprintf("%s: missed writing %d bytes", kind_, remaining_));
  return {};
}

// The entry before must be complete: 100 bytes announced and 60 written give "missed writing 40
// bytes", and the archive stays failed.
Error ArchiveOut::WriteHeader(struct archive_entry* entry) {
  if (err_) return err_;
  if (finished_) return NewError(fmt::Sprintf("%s: write after close", kind_));
  if (Error e = checkEntryComplete()) return err_ = e;
  int rc = la().write_header(a_, entry);
  if (rc == ARCHIVE_FATAL) return err_ = failure(rc);
  if (rc < ARCHIVE_WARN) return failure(rc);  // this entry only
  // Only a regular file with a known size may carry data; for other entries the count is 0 and a
  // Write with bytes is too long.
  remaining_ =
      la().entry_filetype(entry) == AE_IFREG && la().entry_size_is_set(entry) != 0 ? la().entry_size(entry) : 0;
  return {};
}

Result<size_t> ArchiveOut::Write(std::string_view data) {
  if (err_) return {0, err_};
  if (finished_) return {0, NewError(fmt::Sprintf("%s: write after close", kind_))};
  // With 4 bytes remaining, a Write of 10 stores 4 and returns 4 with "write too long"; err_ stays
  // clear, so the next header is still accepted.
  size_t allowed = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(data.size())));
  size_t done = 0;
  while (done < allowed) {
    la_ssize_t n = la().write_data(a_, data.data() + done, allowed - done);
    if (n <= 0) return {done, err_ = failure(static_cast<int>(n))};
    done += static_cast<size_t>(n);
    remaining_ -= n;
  }
  if (done < data.size()) return {done, NewError(fmt::Sprintf("%s: write too long", kind_))};
  return done;
}

Error ArchiveOut::Finish() {
  if (finished_) return err_;
  finished_ = true;
  // The last entry has no following header to check it, so the check happens here.
  if (!err_) err_ = checkEntryComplete();
  if (err_) {
    discard_ = true;  // a broken archive gets no trailer
    la().write_close(a_);
    return err_;
  }
  // The trailer passes through writeCb, so the sink must still be open.
  if (la().write_close(a_) != ARCHIVE_OK) err_ = failure(ARCHIVE_FATAL);
  return err_;
}

ArchiveIn::ArchiveIn(ByteReader* stream, ReaderAt* at, int64_t size)
    : stream_(stream), at_(at), size_(size), buf_(kReadBufferSize) {}

ArchiveIn::~ArchiveIn() {
  if (a_ != nullptr) la().read_free(a_);
}

// Lends buf_ to libarchive until the next call; 0 means the end. A random-access source of 150000
// bytes arrives as 65536, 65536 and 18928.
la_ssize_t ArchiveIn::readCb(struct archive*, void* self, const void** buf) {
  auto* in = static_cast<ArchiveIn*>(self);
  *buf = in->buf_.data();
  if (in->stream_ != nullptr) {
    auto r = in->stream_->Read(in->buf_);
    if (r.err == ErrEOF) return 0;
    if (r.err) {
      in->srcErr_ = r.err;
      return -1;
    }
    return static_cast<la_ssize_t>(r.value);
  }
  int64_t left = std::max<int64_t>(0, in->size_ - in->pos_);
  size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(in->buf_.size())));
  if (want == 0) return 0;
  auto r = in->at_->ReadAt(std::span<char>(in->buf_).first(want), in->pos_);
  if (r.err && r.err != ErrEOF) {
    in->srcErr_ = r.err;
    return -1;
  }
  in->pos_ += static_cast<int64_t>(r.value);
  return static_cast<la_ssize_t>(r.value);
}

la_int64_t ArchiveIn::seekCb(struct archive*, void* self, la_int64_t offset, int whence) {
  auto* in = static_cast<ArchiveIn*>(self);
  // With a size of 1000, SEEK_END and -22 lead to 978; a position equal to size_ is allowed and
  // reads as the end.
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in->pos_ : in->size_;
  int64_t next = base + offset;
  if (next < 0 || next > in->size_) return ARCHIVE_FATAL;
  in->pos_ = next;
  return next;
}

la_int64_t ArchiveIn::skipCb(struct archive*, void* self, la_int64_t request) {
  auto* in = static_cast<ArchiveIn*>(self);
  // At position 900 of 1000, a request for 300 moves by 100 and says so.
  int64_t step = std::clamp<int64_t>(request, 0, in->size_ - in->pos_);
  in->pos_ += step;
  return step;
}

Error ArchiveIn::failure() { return srcErr_ ? srcErr_ : libarchiveError(a_); }

Error ArchiveIn::open() {
  Result<const Libarchive*> lib = LoadLibarchive();
  if (lib.err) return lib.err;
  a_ = lib.value->read_new();
  if (a_ == nullptr) return NewError("archive: cannot start reading");
  // Formats and callbacks must be set before read_open1, which already starts reading through
  // them. A plain stream gets no seek or skip, as it cannot move without reading.
  if (support_ && support_(a_) != ARCHIVE_OK) return failure();
  la().read_set_read_callback(a_, &ArchiveIn::readCb);
  if (stream_ == nullptr) {
    la().read_set_seek_callback(a_, &ArchiveIn::seekCb);
    la().read_set_skip_callback(a_, &ArchiveIn::skipCb);
  }
  la().read_set_callback_data(a_, this);
  if (la().read_open1(a_) != ARCHIVE_OK) return failure();
  return {};
}

Result<struct archive_entry*> ArchiveIn::Next() {
  if (!opened_) {
    // Set before the attempt, so a failed open is not tried again and its error repeats.
    opened_ = true;
    if (Error e = open()) err_ = e;
  }
  if (err_) return err_;
  if (ended_) return ErrEOF;
  struct archive_entry* entry = nullptr;
  int rc = la().read_next_header(a_, &entry);
  if (rc == ARCHIVE_EOF) {
    ended_ = true;  // libarchive refuses a call after the end
    return ErrEOF;
  }
  if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return entry;
  Error e = failure();
  // Only a fatal code sticks; after another one Next may be called again.
  if (rc == ARCHIVE_FATAL) err_ = e;
  return e;
}

Result<size_t> ArchiveIn::Read(std::span<char> buf) {
  if (err_) return err_;
  if (!opened_) return NewError("archive: read before the first entry");
  if (ended_) return ErrEOF;
  // A read of 0 bytes would look like the end of the entry below.
  if (buf.empty()) return size_t{0};
  la_ssize_t n = la().read_data(a_, buf.data(), buf.size());
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return ErrEOF;
  Error e = failure();
  if (n == ARCHIVE_FATAL) err_ = e;
  return e;
}

Error ArchiveOut::WriteFileHeader(std::string_view name, const FileInfo& info) {
  if (err_) return err_;
  struct archive_entry* e = la().entry_new();
  if (e == nullptr) return NewError(fmt::Sprintf("%s: cannot make a header", kind_));
  std::string path(name.empty() ? std::string_view(info.Name) : name);
  la().entry_copy_pathname(e, path.c_str());
  la().entry_set_filetype(e, info.IsDir ? AE_IFDIR : AE_IFREG);
  la().entry_set_perm(e, info.Mode & 07777);
  la().entry_set_size(e, info.IsDir ? 0 : info.Size);
  auto since = info.ModTime.time_since_epoch();
  // Rounds down, so the nanoseconds are not negative before 1970 either: -0.25 s becomes -1 s and
  // 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  la().entry_set_mtime(e, secs.count(),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  Error err = WriteHeader(e);
  la().entry_free(e);
  return err;
}

}  // namespace tunvex::archive::internal
