/*
 * Runs the gzip, tar and zip adapters against byte strings in memory and checks what comes back.
 * StringSink collects what a writer produces, and its bytes then feed a StringSource for the
 * matching reader; a writer must be closed before its bytes are taken, since closing finishes the
 * format. The tests go from single formats, with damaged input and wrong sizes, to Copy between
 * equal and different kinds, where a temporary folder shows whether staging files are left behind.
 * The last test hands the archives to the system's command-line tools.
 */
#include "pkg/logging/archive/archive.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "pkg/logging/archive/file.h"
#include "pkg/logging/archive/gzip.h"
#include "pkg/logging/archive/libarchive_io.h"
#include "pkg/logging/archive/tar.h"
#include "pkg/logging/archive/zip.h"

namespace tunvex {
// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as Error;
// failed comparisons then show the error's text.
void PrintTo(const Error& e, std::ostream* os) { *os << (e ? "error \"" + e.Text() + "\"" : "no error"); }
}  // namespace tunvex

namespace tunvex::archive {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Collects the written bytes, and can play a sink that runs full. A negative failAfter sets no
// limit; otherwise a write that would take the total past it is refused whole, with a count of 0.
// With failAfter 0 the first non-empty write already fails.
class StringSink final : public ByteWriter {
 public:
  Result<size_t> Write(std::string_view data) override {
    if (failAfter >= 0 && static_cast<int64_t>(data_.size() + data.size()) > failAfter) {
      return {0, NewError("sink full")};
    }
    data_.append(data);
    return data.size();
  }
  std::string data_;
  int64_t failAfter = -1;
};

// Serves its bytes in small chunks, so readers must cope with short reads.
class StringSource final : public ByteReader, public ReaderAt {
 public:
  explicit StringSource(std::string data, size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return ErrEOF;
    // The smallest of the three limits wins: 10 bytes in chunks of 7 arrive as 7, then 3, and the
    // next call gives ErrEOF.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  // Uses the caller's offset and leaves pos_ alone, so reads at offsets do not disturb each other
  // or the sequential Read.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    if (off >= static_cast<int64_t>(data_.size())) return {0, ErrEOF};
    size_t n = data_.copy(buf.data(), buf.size(), static_cast<size_t>(off));
    // A short read returns its bytes together with ErrEOF: with 10 bytes held, asking for 4 at
    // offset 8 gives 2 and ErrEOF. Read above never mixes the two.
    return {n, n < buf.size() ? ErrEOF : Error()};
  }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The default time is a whole number of seconds, so it survives headers that store no fractions
// and can be compared exactly.
FileInfo fileInfo(std::string name, int64_t size, uint32_t mode = 0640, int64_t mtime = 1700000000) {
  FileInfo f;
  f.Name = std::move(name);
  f.Size = size;
  f.Mode = mode;
  f.ModTime = system_clock::time_point(std::chrono::seconds(mtime));
  return f;
}

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, content

// The sizes matter: b.log is larger than the 32 KiB buffer of CopyStream, so it needs several
// rounds, and c.log is an entry with a header but no bytes.
const Entries kThree = {{"a.log", "first entry\n"}, {"b.log", std::string(100000, 'b')}, {"c.log", ""}};

// Each entry gets its name as the argument while the info says "ignored", so a writer that
// preferred info.Name would fail the comparisons later. A failed ASSERT leaves only this helper;
// the calling test goes on.
void writeEntries(Writer& w, const Entries& entries) {
  for (const auto& [name, content] : entries) {
    ASSERT_FALSE(w.NextFile(name, fileInfo("ignored", static_cast<int64_t>(content.size()))));
    auto n = w.Write(content);
    ASSERT_FALSE(n.err) << n.err.Text();
    ASSERT_EQ(n.value, content.size());
  }
}

Result<std::string> readAll(ByteReader& r) {
  StringSink s;
  auto n = CopyStream(s, r);
  if (n.err) return n.err;
  return s.data_;
}

// Reads each body to its end before moving on, and collects the pairs in archive order so they
// compare directly with what was written.
Entries readEntries(Reader& r) {
  Entries got;
  for (;;) {
    auto name = r.NextFile();
    if (name.err == ErrEOF) break;
    EXPECT_FALSE(name.err) << name.err.Text();
    // EXPECT does not stop the loop, so this does; a reader that kept failing would otherwise
    // never reach ErrEOF.
    if (name.err) break;
    auto body = readAll(r);
    EXPECT_FALSE(body.err) << body.err.Text();
    got.emplace_back(name.value, body.value);
  }
  return got;
}

std::string makeTarGz(const Entries& entries) {
  StringSink out;
  // Held by shared_ptr because the tar writer takes a share of it as a closer, besides writing
  // into it by reference.
  std::shared_ptr<gzip::Writer> gz = gzip::NewWriter(out);
  auto tw = tar::NewWriteMultiCloser(*gz, {gz});
  writeEntries(*tw, entries);
  EXPECT_FALSE(tw->Close());  // also ends the gzip stream
  return out.data_;
}

std::string makeZip(const Entries& entries) {
  StringSink out;
  auto zw = zip::NewWriter(out);
  writeEntries(*zw, entries);
  EXPECT_FALSE(zw->Close());
  return out.data_;
}

Entries readTarGz(const std::string& bytes) {
  StringSource src(bytes);
  auto gz = gzip::NewReader(src, "x");
  EXPECT_FALSE(gz.err) << gz.err.Text();
  // A failed Result has no reader to use, so the helper gives back no entries, and the caller's
  // comparison fails as well.
  if (gz.err) return {};
  auto tr = tar::NewReader(*gz.value);
  return readEntries(*tr);
}

Entries readZip(const std::string& bytes) {
  StringSource src(bytes);
  auto zr = zip::NewReader(src, src.size());
  EXPECT_FALSE(zr.err) << zr.err.Text();
  if (zr.err) return {};
  return readEntries(*zr.value);
}

// A fresh folder for one test, removed with its contents at the end of the scope. names() lets a
// test see whether something was left inside.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "archive_test_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of the string; path_
    // copies the result before pattern goes away.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

TEST(Gzip, OneEntryRoundTrip) {
  StringSink out;
  auto w = gzip::NewWriter(out);
  ASSERT_FALSE(w->NextFile("app.log.3", fileInfo("app.log.3", 11)));
  // A gzip stream holds one file, so a second name is refused. The writes below still belong to
  // the first entry: "hello " and "world" make the 11 bytes announced.
  Error second = w->NextFile("app.log.4", fileInfo("app.log.4", 1));
  EXPECT_EQ(second.Text(), "gzip: only accepts one file: already received \"app.log.3\" and now \"app.log.4\"");
  ASSERT_FALSE(w->Write("hello ").err);
  ASSERT_FALSE(w->Write("world").err);
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(out.data_.find("app.log"), std::string::npos) << "the name is not stored";

  StringSource src(out.data_);
  auto r = gzip::NewReader(src, "given-name");
  ASSERT_FALSE(r.err) << r.err.Text();
  // The entry name is the one given to NewReader, since the stream stores none.
  EXPECT_EQ(readEntries(*r.value), (Entries{{"given-name", "hello world"}}));
  EXPECT_EQ(r.value->NextFile().err, ErrEOF);
  EXPECT_FALSE(r.value->Close());
}

TEST(Gzip, ReadsConcatenatedMembers) {
  StringSink out;
  // Each round ends a complete gzip member in the same sink. RFC 1952 allows members in a row, and
  // the reader must join them into one stream.
  for (std::string_view part : {"one ", "two"}) {
    auto w = gzip::NewWriter(out);
    ASSERT_FALSE(w->Write(part).err);
    ASSERT_FALSE(w->Close());
  }
  StringSource src(out.data_);
  auto r = gzip::NewReader(src, "x");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(readAll(*r.value).value, "one two");
}

TEST(Gzip, DamagedInput) {
  StringSink out;
  auto w = gzip::NewWriter(out);
  ASSERT_FALSE(w->Write(std::string(5000, 'z') + "tail").err);
  ASSERT_FALSE(w->Close());

  {
    StringSource empty("");
    EXPECT_EQ(gzip::NewReader(empty, "x").err, ErrEOF);
    StringSource text("plain text, not compressed");
    EXPECT_EQ(gzip::NewReader(text, "x").err.Text(), "gzip: invalid header");
  }
  struct Case {
    std::string name, bytes, want;
  };
  std::string flipped = out.data_;
  // The last 8 bytes are the checksum and then the length, 4 bytes each, so the sixth byte from
  // the end is the third of the checksum. XOR with a non-zero value is sure to change it.
  flipped[flipped.size() - 6] ^= 0x55;  // inside the checksum
  // Dropping 10 bytes removes the 8-byte trailer and 2 bytes of compressed data. The added garbage
  // stands where another member's header would have to begin.
  const Case cases[] = {
      {"cut short", out.data_.substr(0, out.data_.size() - 10), "unexpected EOF"},
      {"bad checksum", flipped, "gzip: incorrect data check"},
      {"trailing garbage", out.data_ + "garbage", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    StringSource src(c.bytes);
    auto r = gzip::NewReader(src, "x");
    // The first header is intact in all three cases, so opening succeeds; the damage must come out
    // while reading.
    ASSERT_FALSE(r.err) << c.name;
    EXPECT_EQ(readAll(*r.value).err.Text(), c.want) << c.name;
  }
}

TEST(Tar, RoundTripInsideGzipWithHeaders) {
  StringSink out;
  std::shared_ptr<gzip::Writer> gz = gzip::NewWriter(out);
  auto tw = tar::NewWriteMultiCloser(*gz, {gz});
  // The empty name makes the writer take info.Name. Mode and time differ from the defaults of
  // fileInfo, so a header filled with fixed values would be noticed.
  ASSERT_FALSE(tw->NextFile("", fileInfo("own-name.log", 3, 0600, 1600000000)));
  ASSERT_FALSE(tw->Write("abc").err);
  writeEntries(*tw, kThree);
  ASSERT_FALSE(tw->Close());
  EXPECT_FALSE(tw->Close()) << "a second Close repeats the result";

  StringSource src(out.data_);
  auto gr = gzip::NewReader(src, "x");
  ASSERT_FALSE(gr.err);
  auto tr = tar::NewReader(*gr.value);
  auto first = tr->Next();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_STREQ(archive_entry_pathname(first.value), "own-name.log");
  EXPECT_EQ(archive_entry_perm(first.value), 0600u);
  EXPECT_EQ(archive_entry_mtime(first.value), 1600000000);
  EXPECT_EQ(archive_entry_size(first.value), 3);
  EXPECT_EQ(readAll(*tr).value, "abc");
  // The first entry was already taken through Next, and NextFile continues from there, so exactly
  // the three later entries remain.
  EXPECT_EQ(readEntries(*tr), kThree);
  EXPECT_EQ(tr->NextFile().err, ErrEOF);
}

TEST(TarAndZip, EntrySizeMustMatchHeader) {
  for (std::string kind : {"tar", "zip"}) {
    StringSink out;
    std::unique_ptr<WriteCloser> w;
    if (kind == "tar") {
      w = tar::NewWriteMultiCloser(out);
    } else {
      w = zip::NewWriter(out);
    }
    ASSERT_FALSE(w->NextFile("a", fileInfo("a", 3)));
    // Three bytes were announced and six are offered: "abc" is taken and counted, the rest is
    // reported. The entry is then full, so starting the next one succeeds.
    auto n = w->Write("abcdef");
    EXPECT_EQ(n.value, 3u) << kind;
    EXPECT_EQ(n.err.Text(), kind + ": write too long");
    ASSERT_FALSE(w->NextFile("b", fileInfo("b", 5)));
    ASSERT_FALSE(w->Write("xy").err);
    // Only 2 of the 5 announced bytes were written, and the gap of 3 is reported when the entry is
    // ended by Close.
    EXPECT_EQ(w->Close().Text(), kind + ": missed writing 3 bytes");
  }
}

TEST(Tar, CloseClosesTheClosersAndReportsTheFirstError) {
  struct countingCloser final : Closer {
    int closes = 0;
    Error err;
    Error Close() override {
      ++closes;
      return err;
    }
  };
  auto c1 = std::make_shared<countingCloser>();
  auto c2 = std::make_shared<countingCloser>();
  c1->err = NewError("first");
  c2->err = NewError("second");
  StringSink out;
  auto tw = tar::NewWriteMultiCloser(out, {c1, c2});
  // Both closers fail, yet only the first error is returned. The counts below show that the second
  // closer is still called, exactly once.
  EXPECT_EQ(tw->Close().Text(), "first");
  EXPECT_EQ(c1->closes, 1);
  EXPECT_EQ(c2->closes, 1);

  StringSink failing;
  failing.failAfter = 0;
  auto broken = tar::NewWriteMultiCloser(failing);
  // Ending a tar stream writes bytes even when it has no entries, so a sink that takes nothing
  // makes Close fail.
  EXPECT_EQ(broken->Close().Text(), "sink full") << "the sink's error comes unchanged";
}

TEST(Zip, RoundTripFilesAndEnd) {
  std::string bytes = makeZip(kThree);
  StringSource src(bytes);
  auto zr = zip::NewReader(src, src.size());
  ASSERT_FALSE(zr.err) << zr.err.Text();
  // The list is available before the first NextFile, and looking at it does not move the reader:
  // readEntries below still starts at a.log.
  ASSERT_EQ(zr.value->Files().size(), 3u);
  EXPECT_EQ(zr.value->Files()[1].Name, "b.log");
  EXPECT_EQ(zr.value->Files()[1].Size, 100000);
  EXPECT_EQ(zr.value->Files()[1].Mode, 0640u);
  EXPECT_EQ(zr.value->Files()[1].ModTime, system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(readEntries(*zr.value), kThree);
  EXPECT_EQ(zr.value->NextFile().err, ErrEOF);
  // The contents come to 100012 bytes, nearly all of them the same letter, so staying under 1000
  // is possible only with compression.
  EXPECT_LT(bytes.size(), 1000u) << "entries are deflated";

  StringSource notZip("this is not a zip file at all, just some text to look at");
  EXPECT_TRUE(zip::NewReader(notZip, notZip.size()).err);
}

// A zip without entries still holds its end record, so opening it must succeed and the first
// NextFile must already give ErrEOF.
TEST(Zip, EmptyArchiveReadsAsNoEntries) {
  std::string bytes = makeZip({});
  StringSource src(bytes);
  auto zr = zip::NewReader(src, src.size());
  ASSERT_FALSE(zr.err) << zr.err.Text();
  EXPECT_TRUE(zr.value->Files().empty());
  EXPECT_EQ(zr.value->NextFile().err, ErrEOF);
}

TEST(Libarchive, LoadFailuresNameTheFileAndTheCause) {
  struct Case {
    const char* file;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"libtunvex-no-such-archiver.so.0",
       {"cannot load libarchive: ", "libtunvex-no-such-archiver.so.0", "cannot open shared object file"}},
      {"libz.so.1", {"cannot load libarchive: libz.so.1 has no archive_entry_clone"}},  // a library, but not libarchive
  };
  for (const Case& c : cases) {
    Result<internal::Libarchive> r = internal::OpenLibarchive(c.file);
    ASSERT_TRUE(r.err) << c.file;
    // The parts are looked for one by one, which leaves the loader's wording between them free.
    for (const std::string& part : c.says) EXPECT_NE(r.err.Text().find(part), std::string::npos) << r.err.Text();
  }
}

TEST(Copy, SameKindsStreamDirectly) {
  // One second of slack covers headers that store whole seconds: a copy made at 10.9 may be
  // recorded as 10, which is before 10.9 but not before 9.9.
  auto before = system_clock::now() - std::chrono::seconds(1);
  {  // zip to zip: names and contents kept, times set to now
    std::string bytes = makeZip(kThree);
    StringSource src(bytes);
    auto zr = zip::NewReader(src, src.size());
    ASSERT_FALSE(zr.err);
    ASSERT_FALSE(zr.value->NextFile().err);  // Copy starts from the first entry all the same
    StringSink out;
    auto zw = zip::NewWriter(out);
    ASSERT_FALSE(Copy(*zw, *zr.value));
    ASSERT_FALSE(zw->Close());
    EXPECT_EQ(readZip(out.data_), kThree);
    StringSource copied(out.data_);
    auto cr = zip::NewReader(copied, copied.size());
    for (const auto& f : cr.value->Files()) {
      // A staged copy would record 0666, so the kept 0640 shows that the entry's own header was
      // used.
      EXPECT_EQ(f.Mode, 0640u);
      EXPECT_GE(f.ModTime, before);
    }
  }
  {  // tar to tar: headers kept whole, folders skipped
    StringSink in;
    auto tw = tar::NewWriteMultiCloser(in);
    FileInfo dir = fileInfo("sub", 0, 0755);
    dir.IsDir = true;
    // Only tar-to-tar copying drops folders. This one comes first, so if it were kept, the header
    // at index 0 below would not be a.log.
    ASSERT_FALSE(tw->NextFile("sub/", dir));
    writeEntries(*tw, kThree);
    ASSERT_FALSE(tw->Close());
    StringSource src(in.data_);
    auto tr = tar::NewReader(src);
    StringSink out;
    auto tw2 = tar::NewWriteMultiCloser(out);
    ASSERT_FALSE(Copy(*tw2, *tr));
    ASSERT_FALSE(tw2->Close());
    StringSource copied(out.data_);
    auto cr = tar::NewReader(copied);
    // Reading goes on to ErrEOF instead of stopping after three, so the index at the end proves
    // the count: 3 files, without the folder.
    for (size_t i = 0;; ++i) {
      auto h = cr->Next();
      if (h.err) {
        EXPECT_EQ(h.err, ErrEOF);
        EXPECT_EQ(i, 3u);
        break;
      }
      EXPECT_EQ(archive_entry_pathname(h.value), kThree[i].first);
      EXPECT_EQ(archive_entry_mtime(h.value), 1700000000) << "the same header";
      EXPECT_EQ(archive_entry_perm(h.value), 0640u);
      EXPECT_EQ(readAll(*cr).value, kThree[i].second);
    }
  }
  {  // gzip to gzip: the bytes
    StringSink in;
    auto gw = gzip::NewWriter(in);
    ASSERT_FALSE(gw->Write("payload").err);
    ASSERT_FALSE(gw->Close());
    StringSource src(in.data_);
    auto gr = gzip::NewReader(src, "x");
    StringSink out;
    auto gw2 = gzip::NewWriter(out);
    // The reader hands out decompressed bytes and the writer compresses them again, so the payload
    // is compared, not the compressed form.
    ASSERT_FALSE(Copy(*gw2, *gr.value));
    ASSERT_FALSE(gw2->Close());
    StringSource copied(out.data_);
    auto cr = gzip::NewReader(copied, "y");
    EXPECT_EQ(readAll(*cr.value).value, "payload");
  }
}

TEST(Copy, BetweenKindsStagesPrivatelyAndRecordsMode0666) {
  TempDir staging;
  auto before = system_clock::now() - std::chrono::seconds(1);

  // a wrapped tar-in-gzip reader (as the rolling writer hands it) into a tar writer
  std::string targz = makeTarGz(kThree);
  StringSource src(targz);
  auto gr = gzip::NewReader(src, "log.tar.gz");
  ASSERT_FALSE(gr.err);
  std::shared_ptr<Reader> tr = tar::NewReader(*gr.value);
  // Both ends are tar, but the wrapper is not a tar::Reader, so Copy's type test fails and the
  // entries are staged.
  auto wrapped = NopCloser(tr);
  StringSink out;
  auto tw = tar::NewWriteMultiCloser(out);
  ASSERT_FALSE(Copy(*tw, *wrapped, staging.path().string()));
  ASSERT_FALSE(tw->Close());
  EXPECT_TRUE(staging.names().empty()) << "the staging file is removed";
  StringSource copied(out.data_);
  auto cr = tar::NewReader(copied);
  for (const auto& [name, content] : kThree) {
    auto h = cr->Next();
    ASSERT_FALSE(h.err) << h.err.Text();
    EXPECT_EQ(archive_entry_pathname(h.value), name);
    // The entries were written with 0640; 0666 is the mark of the staged route, as is the recent
    // time checked below.
    EXPECT_EQ(archive_entry_perm(h.value), 0666u);
    EXPECT_EQ(archive_entry_size(h.value), static_cast<int64_t>(content.size()));
    EXPECT_GE(system_clock::from_time_t(archive_entry_mtime(h.value)), before);
    EXPECT_EQ(readAll(*cr).value, content);
  }

  // zip into tar inside gzip, and back into zip
  std::string zipped = makeZip(kThree);
  StringSource zsrc(zipped);
  auto zr = zip::NewReader(zsrc, zsrc.size());
  StringSink tgz;
  std::shared_ptr<gzip::Writer> gz = gzip::NewWriter(tgz);
  auto tw2 = tar::NewWriteMultiCloser(*gz, {gz});
  // A zip reader and a tar writer match no direct pair, so this copy is staged too. The
  // 100000-byte entry followed by the empty one also shows that the reused file is emptied in
  // between.
  ASSERT_FALSE(Copy(*tw2, *zr.value, staging.path().string()));
  ASSERT_FALSE(tw2->Close());
  EXPECT_EQ(readTarGz(tgz.data_), kThree);

  StringSource tsrc(tgz.data_);
  auto gr2 = gzip::NewReader(tsrc, "x");
  auto tr2 = tar::NewReader(*gr2.value);
  StringSink zout;
  auto zw = zip::NewWriter(zout);
  ASSERT_FALSE(Copy(*zw, *tr2, staging.path().string()));
  ASSERT_FALSE(zw->Close());
  EXPECT_EQ(readZip(zout.data_), kThree);
  EXPECT_TRUE(staging.names().empty());
}

TEST(Copy, StagedFailuresAreNamedAndCleanedUp) {
  TempDir staging;
  std::string zipped = makeZip(kThree);
  StringSource zsrc(zipped);
  auto zr = zip::NewReader(zsrc, zsrc.size());
  StringSink out;
  auto gw = gzip::NewWriter(out);  // gzip takes the first entry only
  // The first entry, a.log, goes through; the second is refused by the writer's NextFile. That
  // error is returned unchanged, while only failures in moving bytes get a prefix.
  Error err = Copy(*gw, *zr.value, staging.path().string());
  EXPECT_EQ(err.Text(), "gzip: only accepts one file: already received \"a.log\" and now \"b.log\"");
  EXPECT_TRUE(staging.names().empty());

  auto zr2 = zip::NewReader(zsrc, zsrc.size());
  StringSink full;
  full.failAfter = 0;
  auto tw = tar::NewWriteMultiCloser(full);
  // The prefix shows that the full sink is noticed while the entry's bytes are copied, not when
  // its header is handed over in NextFile.
  EXPECT_EQ(Copy(*tw, *zr2.value, staging.path().string()).Text(), "copy to dst: sink full");
  EXPECT_TRUE(staging.names().empty());

  // The staging file is created before an entry is read or written, so a missing folder fails the
  // copy at once, even though this writer has already failed.
  EXPECT_TRUE(Copy(*tw, *zr2.value, (staging.path() / "missing").string()));
}

// The formats are the published ones: the system's own tools read them.
TEST(Formats, StandardToolsReadWhatWeWrite) {
  TempDir dir;
  auto writeFile = [&](const std::string& name, const std::string& bytes) {
    auto f = File::Open((dir.path() / name).string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_FALSE(f.err);
    ASSERT_FALSE(f.value->Write(bytes).err);
    ASSERT_FALSE(f.value->Close());
  };
  writeFile("t.tar.gz", makeTarGz(kThree));
  writeFile("z.zip", makeZip(kThree));
  // Runs a shell command inside the folder and returns its exit status with its output. Error
  // output is merged in, so the failure messages below can show what the tool complained about.
  auto run = [&](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(("cd " + dir.path().string() + " && " + cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    return std::make_pair(rc, out);
  };
  auto [rc, listing] = run("tar -tzf t.tar.gz");
  EXPECT_EQ(rc, 0) << listing;
  EXPECT_EQ(listing, "a.log\nb.log\nc.log\n");
  // With -O tar writes the file to its output instead of to disk, so the content can be compared
  // directly.
  auto [rc2, body] = run("tar -xOzf t.tar.gz a.log");
  EXPECT_EQ(body, "first entry\n");
  // unzip may not be installed, so the zip check is skipped without it; tar is required.
  if (::access("/usr/bin/unzip", X_OK) == 0) {
    auto [rc3, unz] = run("unzip -p z.zip a.log");
    EXPECT_EQ(rc3, 0) << unz;
    EXPECT_EQ(unz, "first entry\n");
  }
}

}  // namespace
}  // namespace tunvex::archive
