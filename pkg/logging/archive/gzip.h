// A single-file gzip stream (RFC 1952) as an archive of one entry.
//
//   auto w = archive::gzip::NewWriter(file);
//   w->NextFile("app.log.3", info);  // the name is not stored in the stream
//   archive::CopyStream(*w, roll);
//   Error err = w->Close();          // ends the stream; file stays open
#pragma once

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/logging/archive/archive.h"

namespace tunvex::archive::gzip {

// Decompresses a gzip stream (also several members one after the other).
// The one entry it reports is the name it was made with.
class Reader final : public ReadCloser {
 public:
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The name at the first call, then ErrEOF.
  Result<std::string> NextFile() override;
  // Decompressed bytes; a damaged or cut stream is an error.
  Result<size_t> Read(std::span<char> buf) override;
  // Ends the decompression; the source stays open.
  Error Close() override;

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(ByteReader& src, std::string name);
  Reader(ByteReader& src, std::string name);
  Error fill();

  ByteReader& src_;
  std::string name;
  bool isEOF = false;
  z_stream strm_{};
  std::vector<char> in_;
  bool srcEnded_ = false;
  bool memberEnded_ = false;
  bool closed_ = false;
  Error err_;
};

// Starts decompressing src: fails with ErrEOF on an empty source and with
// "gzip: invalid header" when src does not begin with a gzip header.
Result<std::unique_ptr<Reader>> NewReader(ByteReader& src, std::string name);

// Compresses what it is given into one gzip stream at the default level.
class Writer final : public WriteCloser {
 public:
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Accepts one entry: a second call fails with "gzip: only accepts one
  // file: already received %q and now %q".
  Error NextFile(std::string_view name, const FileInfo& info) override;
  Result<size_t> Write(std::string_view data) override;
  // Ends the gzip stream; the sink stays open. A second Close does nothing.
  Error Close() override;

 private:
  friend std::unique_ptr<Writer> NewWriter(ByteWriter& sink);
  explicit Writer(ByteWriter& sink);
  Error deflateAndWrite(int flush);

  ByteWriter& sink_;
  std::string name;
  bool noMoreFiles = false;
  z_stream strm_{};
  std::vector<char> out_;
  bool closed_ = false;
  Error err_;
};

std::unique_ptr<Writer> NewWriter(ByteWriter& sink);

}  // namespace tunvex::archive::gzip
