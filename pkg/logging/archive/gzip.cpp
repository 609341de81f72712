/*
 * Runs bytes through zlib in both directions, holding the compressed side in a 32 KiB buffer.
 * NewReader checks the start of the source and passes those bytes on to the first inflate; Read
 * then refills from the source when its input runs out and goes on across members. The Writer
 * pushes compressed blocks into its sink as they come up, and needs Close for the last of them and
 * the trailer. Both keep a stream error in err_ and return it from later reads or writes, and
 * closed_ tells the destructors whether zlib's state still needs releasing.
 */
#include "pkg/logging/archive/gzip.h"

#include <algorithm>
#include <climits>

#include "pkg/base/fmt.h"

namespace tunvex::archive::gzip {
namespace {

constexpr size_t kBufferSize = 32 * 1024;
constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper, no zlib or raw streams

Error zlibError(const z_stream& strm, std::string_view what) {
  return NewError(fmt::Sprintf("gzip: %s", strm.msg != nullptr ? std::string_view(strm.msg) : what));
}

}  // namespace

Reader::Reader(ByteReader& src, std::string name) : src_(src), name(std::move(name)), in_(kBufferSize) {}

Reader::~Reader() {
  if (!closed_) inflateEnd(&strm_);
}

Result<std::unique_ptr<Reader>> NewReader(ByteReader& src, std::string name) {
  std::unique_ptr<Reader> r(new Reader(src, std::move(name)));
  if (inflateInit2(&r->strm_, kGzipWindowBits) != Z_OK) {
    // Keeps the destructor from ending a stream that never started.
    r->closed_ = true;
    return zlibError(r->strm_, "cannot start decompression");
  }
  // The magic number and the method decide whether this is gzip at all.
  size_t got = 0;
  while (got < 3) {
    auto n = src.Read(std::span<char>(r->in_).subspan(got));
    if (n.err == ErrEOF) break;
    if (n.err) return n.err;
    got += n.value;
  }
  if (got == 0) return ErrEOF;
  const auto* b = reinterpret_cast<const unsigned char*>(r->in_.data());
  if (got < 3 || b[0] != 0x1f || b[1] != 0x8b || b[2] != Z_DEFLATED) return NewError("gzip: invalid header");
  // The bytes checked above are gone from src, so inflate gets them, and whatever came with them,
  // as its first input.
  r->strm_.next_in = reinterpret_cast<Bytef*>(r->in_.data());
  r->strm_.avail_in = static_cast<uInt>(got);
  return r;
}

Result<std::string> Reader::NextFile() {
  if (isEOF) return ErrEOF;
  isEOF = true;
  return name;
}

// Overwrites in_, so it may run only once avail_in is 0. The end of the source is noted, not
// returned as an error, since Read knows whether a member is still open.
Error Reader::fill() {
  auto n = src_.Read(in_);
  if (n.err == ErrEOF) {
    srcEnded_ = true;
    return {};
  }
  if (n.err) return n.err;
  strm_.next_in = reinterpret_cast<Bytef*>(in_.data());
  strm_.avail_in = static_cast<uInt>(n.value);
  return {};
}

Result<size_t> Reader::Read(std::span<char> buf) {
  if (closed_) return NewError("gzip: read after close");
  if (err_) return err_;
  if (buf.empty()) return size_t{0};
  buf = buf.first(std::min<size_t>(buf.size(), UINT_MAX));
  for (;;) {
    if (strm_.avail_in == 0 && !srcEnded_) {
      if (Error e = fill()) return err_ = e;
      continue;
    }
    if (memberEnded_) {
      // Another member may follow; anything else after a member is damage.
      if (strm_.avail_in == 0) return ErrEOF;
      // The first byte is enough here; inflate checks the rest of the header after the reset.
      if (*strm_.next_in != 0x1f) return err_ = NewError("gzip: invalid header");
      inflateReset(&strm_);
      memberEnded_ = false;
    }
    strm_.next_out = reinterpret_cast<Bytef*>(buf.data());
    strm_.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&strm_, Z_NO_FLUSH);
    size_t got = buf.size() - strm_.avail_out;
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      // The bytes go out first, and the next call looks for another member; an empty member yields
      // nothing and the loop goes on.
      if (got > 0) return got;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (got > 0) return got;
      if (strm_.avail_in == 0) {
        // No input is left inside a member, so the stream was cut before its trailer ended.
        if (srcEnded_) return err_ = NewError("unexpected EOF");
        continue;
      }
      if (rc == Z_BUF_ERROR) return err_ = zlibError(strm_, "stream error");
      continue;
    }
    return err_ = zlibError(strm_, "invalid data");
  }
}

Error Reader::Close() {
  if (closed_) return {};
  closed_ = true;
  inflateEnd(&strm_);
  return {};
}

Writer::Writer(ByteWriter& sink) : sink_(sink), out_(kBufferSize) {}

Writer::~Writer() {
  if (!closed_) deflateEnd(&strm_);
}

std::unique_ptr<Writer> NewWriter(ByteWriter& sink) {
  std::unique_ptr<Writer> w(new Writer(sink));
  if (deflateInit2(&w->strm_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Only when memory runs out; every later call reports it.
    w->closed_ = true;
    w->err_ = zlibError(w->strm_, "cannot start compression");
  }
  return w;
}

Error Writer::NextFile(std::string_view name, const FileInfo&) {
  if (noMoreFiles) {
    return fmt::Errorf("gzip: only accepts one file: already received %q and now %q", this->name, name);
  }
  noMoreFiles = true;
  this->name = std::string(name);
  return {};
}

Error Writer::deflateAndWrite(int flush) {
  // A full output buffer may mean that more is waiting, so the loop ends at the first one with
  // room left: 70 KiB of output leaves as 32, 32 and 6. An exact fit costs one more, empty round,
  // whose Z_BUF_ERROR is no failure.
  do {
    strm_.next_out = reinterpret_cast<Bytef*>(out_.data());
    strm_.avail_out = static_cast<uInt>(out_.size());
    if (deflate(&strm_, flush) == Z_STREAM_ERROR) return zlibError(strm_, "compression failed");
    size_t have = out_.size() - strm_.avail_out;
    if (have > 0) {
      auto w = sink_.Write(std::string_view(out_.data(), have));
      if (w.err) return w.err;
    }
  } while (strm_.avail_out == 0);
  return {};
}

Result<size_t> Writer::Write(std::string_view data) {
  if (err_) return {0, err_};
  if (closed_) return {0, NewError("gzip: write after close")};
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = std::min<size_t>(data.size() - done, UINT_MAX);
    strm_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + done));
    strm_.avail_in = static_cast<uInt>(chunk);
    if (Error e = deflateAndWrite(Z_NO_FLUSH)) return {done, err_ = e};
    done += chunk;
  }
  return done;
}

Error Writer::Close() {
  if (closed_) return err_;
  closed_ = true;
  // After an error no trailer is written; only zlib's memory is released.
  if (!err_) {
    strm_.next_in = nullptr;
    strm_.avail_in = 0;
    err_ = deflateAndWrite(Z_FINISH);
  }
  deflateEnd(&strm_);
  return err_;
}

}  // namespace tunvex::archive::gzip
