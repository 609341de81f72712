/*
 * Appends log records to a current file and, once a size or a date period is used up, renames that
 * file to a numbered or dated roll and then deletes or archives old rolls. A write holds rollLock
 * throughout: it asks the subclass whether a roll is due, rolls, opens the current file if none is
 * open, and appends. The base class owns that sequence and the shared currentFile, currentFileSize
 * and currentName, while the size and date subclasses supply the roll test, the current name, and
 * the validity, order and choice of roll parts. History is read back from the file names in the
 * folder, so naming and parsing must change together. Archives are built in a temporary folder and
 * renamed into place when complete.
 */
#include "pkg/logging/rolling_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include "pkg/base/fmt.h"
#include "pkg/logging/archive/gzip.h"
#include "pkg/logging/archive/tar.h"
#include "pkg/logging/archive/zip.h"
#include "pkg/logging/core.h"

namespace tunvex::logging {
namespace {

using archive::File;

// Created inside the folder that receives the archive, so that moving a finished temporary file
// into place is a plain rename and not a copy between file systems.
constexpr std::string_view kTempDirName = ".vexlog_tmp";
constexpr std::string_view kTempArchivePrefix = "archived_logs";
// A layout written as a reference time. The text it produces is as long as the layout itself, 19
// characters, and ownArchiveStamp relies on that to cut the time out of an archive's name.
constexpr std::string_view kArchiveTimeLayout = "2006-01-02-15-04-05";
constexpr mode_t kDirMode = 0755;  // never writable by others
// The number of names placeUnique tries, not the highest suffix: starting at 5 it tries 5 to 1004.
constexpr int kMaxUniqueSuffix = 1000;

// Accepts a folder with or without its closing slash: "logs" and "logs/" both give "logs/app.log".
// An empty folder gives the bare name, relative to the working directory.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// "logs/app.log" gives "logs", "/app.log" gives "/", and a bare "app.log" gives ".", so the result
// is never empty for a non-empty path without doubled slashes.
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p with mode 0755 for each folder it creates.
tunvex::Error mkdirAll(const std::string& path) {
  // An empty path stands for the working directory, which needs no creating.
  if (path.empty()) return {};
  std::string partial;
  size_t pos = 0;
  // Walks the path one prefix at a time: "logs/app" tries "logs", then "logs/app". The leading
  // slash of an absolute path yields an empty prefix, which is skipped below.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), kDirMode) == 0) continue;
    int err = errno;
    struct stat st {};
    // The folder may have existed before or been made by another process just now; both are fine.
    // stat follows links, so a link to a folder is accepted too.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST for something that is no folder is turned into ENOTDIR, because "exists" would hide
    // what is wrong and isTaken would read it as a taken name.
    return archive::NewPathError("mkdir", partial, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// rename(2) that never replaces an existing file: EEXIST when `to` is taken.
tunvex::Error renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks the target and renames in one step, so two processes rolling at once cannot
  // overwrite each other's file.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // EINVAL and ENOSYS mean that the flag or the call is unsupported, and only these go on to the
  // fallbacks. Every other error, EEXIST included, is final.
  if (err != EINVAL && err != ENOSYS) return archive::NewPathError("rename", from + " " + to, err);
  // a file system without RENAME_NOREPLACE: a hard link fails on a taken name
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  err = errno;
  if (err == EEXIST) return archive::NewPathError("rename", from + " " + to, EEXIST);
  struct stat st {};
  // Reached when hard links fail as well. lstat sees a dangling symbolic link as an entry, so such
  // a name counts as taken too.
  if (::lstat(to.c_str(), &st) == 0) return archive::NewPathError("rename", from + " " + to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return archive::NewPathError("rename", from + " " + to, errno);
  return {};
}

// Tells "try the next name" from a real failure. The renaming code must therefore keep reporting a
// taken name as a PathError with EEXIST.
bool isTaken(const tunvex::Error& err) {
  const auto* p = err.As<archive::PathError>();
  return p != nullptr && p->Errno() == EEXIST;
}

// Moves from into dir under the first free name of name(first),
// name(first + 1), ... Returns the name used.
Result<std::string> placeUnique(const std::string& from, const std::string& dir, int64_t first,
                                const std::function<std::string(int64_t)>& name) {
  // Holds the latest EEXIST, so that the caller gets an error naming the last path tried when all
  // the names are taken.
  tunvex::Error last;
  for (int64_t n = first; n < first + kMaxUniqueSuffix; ++n) {
    std::string candidate = name(n);
    last = renameNoReplace(from, joinPath(dir, candidate));
    if (!last) return candidate;
    // Only a taken name is worth another try; a missing source or a full disk would fail the same
    // way for each further name.
    if (!isTaken(last)) return last;
  }
  return last;
}

// Reads a whole text as a signed 64-bit number. Trailing characters, an empty text, a lone sign or
// an overflow give false and leave out untouched.
bool parseRollNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    // The rest is parsed as unsigned, which accepts no sign of its own, so "+-5" is refused.
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // The negative range reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without one.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (v > limit) return false;
  // Negates in unsigned arithmetic, where wrapping is defined. The lowest 64-bit value has no
  // positive counterpart, so negating it as a signed number would overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// What a date layout lacks to tell every period apart: the finest unit
// above the finest one it writes that it does not write ("day" for "15",
// "month" for "02"), or "AM/PM mark" for a 12-hour clock without one; empty
// when every period has a text of its own. Each unit is tried by changing
// it alone in a sample moment and looking whether the text changes.
std::string repeatsFor(const std::string& layout) {
  using namespace std::chrono;
  // The sample is 2001-02-03 04:05:06, whose fields all differ, and each probe moves it by one
  // unit without a carry into the next coarser one.
  const auto atTime = [](sys_days d) { return TimePoint(d) + hours{4} + minutes{5} + seconds{6}; };
  const TimePoint sample = atTime(year{2001} / 2 / 3);
  const std::pair<const char*, TimePoint> units[] = {
      {"year", atTime(year{2002} / 2 / 3)}, {"month", atTime(year{2001} / 3 / 3)}, {"day", sample + days{1}},
      {"hour", sample + hours{1}},          {"minute", sample + minutes{1}},       {"second", sample + seconds{1}},
  };
  const std::string text = formatTime(sample, layout, TimeZone::UTC);
  const char* lastMissing = nullptr;
  std::string missing;
  bool hourWritten = false;
  // For "15" the year, month and day probes leave the text unchanged, so lastMissing ends as
  // "day"; the hour probe changes it, and missing becomes "day". For "2006-02" the year is
  // written, the month is not and the day is, which gives "month".
  for (const auto& [unit, moment] : units) {  // the coarsest first
    if (formatTime(moment, layout, TimeZone::UTC) == text) {
      lastMissing = unit;
    } else {
      // Assigned only at a unit the layout writes, so the unwritten units below the finest written
      // one do not count: "2006-01-02" lacks the hour and still returns an empty text.
      missing = lastMissing != nullptr ? lastMissing : "";
      hourWritten = hourWritten || std::string_view(unit) == "hour";
    }
  }
  // A 12-hour layout writes 04:05 and 16:05 alike. Moving the sample by twelve hours shows this,
  // provided the layout writes hours and nothing coarser is missing.
  if (missing.empty() && hourWritten && formatTime(sample + hours{12}, layout, TimeZone::UTC) == text) {
    return "AM/PM mark";
  }
  return missing;
}

// Writes the bytes as they are, so a percent sign in a path has no effect, and flushes so that the
// line appears at once.
void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The tar entries inside a gzip stream, owning both readers.
class tarInGzip final : public archive::Reader {
 public:
  explicit tarInGzip(std::unique_ptr<archive::gzip::Reader> gz)
      : gz_(std::move(gz)), tar_(archive::tar::NewReader(*gz_)) {}
  Result<std::string> NextFile() override { return tar_->NextFile(); }
  Result<size_t> Read(std::span<char> buf) override { return tar_->Read(buf); }

 private:
  // Must stay declared before tar_, which reads through it. Members are built in this order and
  // destroyed in reverse, so the gzip reader outlives the tar reader.
  std::unique_ptr<archive::gzip::Reader> gz_;
  std::unique_ptr<archive::tar::Reader> tar_;
};

// Decides between a tar inside gzip and a plain gzip by its content, not by its name: it tries to
// read one tar header, then starts again from the beginning with fresh readers.
Result<std::unique_ptr<archive::ReadCloser>> gzipUnarchiver(File& file) {
  std::string name = baseName(file.Name());
  auto probeGz = archive::gzip::NewReader(file, name);
  if (probeGz.err) return probeGz.err;
  // One tar header decides; an empty tar (its end blocks only) is tar too.
  auto probe = archive::tar::NewReader(*probeGz.value)->NextFile();
  bool isTar = !probe.err || probe.err == archive::ErrEOF;
  // The probe has consumed part of the file, so the real reader must begin at its first byte
  // again.
  if (tunvex::Error e = file.Rewind()) return e;
  auto gz = archive::gzip::NewReader(file, name);
  if (gz.err) return gz.err;
  if (!isTar) return std::unique_ptr<archive::ReadCloser>(std::move(gz.value));
  return archive::NopCloser(std::make_shared<tarInGzip>(std::move(gz.value)));
}

// Zip keeps its directory at the end of the file, so the reader has to know the size before it can
// find an entry.
Result<std::unique_ptr<archive::ReadCloser>> zipUnarchiver(File& file) {
  auto info = file.Stat();
  if (info.err) return info.err;
  auto r = archive::zip::NewReader(file, info.value.Size);
  if (r.err) return r.err;
  return archive::NopCloser(std::shared_ptr<archive::Reader>(std::move(r.value)));
}

// A private temporary file in ".vexlog_tmp" inside dir; both folders must
// pass checkLogFolder.
Result<std::unique_ptr<File>> tempArchiveFile(const std::string& dir) {
  std::string tmpDir = joinPath(dir.empty() ? "." : dir, kTempDirName);
  // The outer folder is checked before anything is created in it, and the temporary folder
  // afterwards, since it may have existed already and mkdirAll leaves an existing one as it is.
  if (tunvex::Error e = checkLogFolder(dir.empty() ? "." : dir)) return e;
  if (tunvex::Error e = mkdirAll(tmpDir)) return e;
  if (tunvex::Error e = checkLogFolder(tmpDir)) return e;
  return File::CreateTemp(tmpDir, kTempArchivePrefix);
}

// Opens a roll or an archive for reading: never through a symbolic link at
// the path, never blocking, and a regular file only.
Result<std::unique_ptr<File>> openRegular(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer while rollLock is held.
  // O_NOFOLLOW covers the last path component only; links among the parent folders are still
  // followed.
  auto f = File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (f.err) return f.err;
  struct stat st {};
  // Checks the open descriptor and not the path, so the file examined is the one that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(f.value->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fmt::Errorf("open %s: not a regular file", path);
  }
  return f;
}

// An archive being read, noting whether reading it failed (rather than
// writing the copy).
class watchedReader final : public archive::Reader {
 public:
  explicit watchedReader(archive::Reader& r) : r_(r) {}
  Result<std::string> NextFile() override { return note(r_.NextFile()); }
  Result<size_t> Read(std::span<char> buf) override { return note(r_.Read(buf)); }
  // Stays true once set. archiveUnexplodedLogs reads it after the copy to decide whether the old
  // archive is damaged.
  bool failed = false;

 private:
  template <typename T>
  Result<T> note(Result<T> r) {
    // ErrEOF is the normal end of an entry or of the archive and is not counted as a failure.
    if (r.err && !(r.err == archive::ErrEOF)) failed = true;
    return r;
  }
  // Only a reference, so the wrapped reader must outlive this object.
  archive::Reader& r_;
};

// An archive found by cleanOldGzFiles, with the three keys that ByModTime compares in turn.
struct FileInfoWithTime {
  std::string Path;
  TimePoint ModTime;
  UnixTime stamp;  // the time in the archive's name
  int suffix;      // its ".N" suffix, 0 when none
};

// Newest first. File times can be coarser than the writes, so equal ones
// are told apart by the time and suffix in the names.
bool ByModTime(const FileInfoWithTime& a, const FileInfoWithTime& b) {
  // Two archives of one roll name made within the same second share their stamp, and the later one
  // got the higher suffix from placeUnique, so ".1" counts as newer than no suffix.
  if (a.ModTime != b.ModTime) return a.ModTime > b.ModTime;
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  return a.suffix > b.suffix;
}

}  // namespace

// The tables below are never destroyed: a record made while the process
// exits may still roll a file.

const std::map<rollingType, std::string>& rollingTypesStringRepresentation() {
  static const auto* table =
      new std::map<rollingType, std::string>{{rollingType::size, "size"}, {rollingType::date, "date"}};
  return *table;
}

const std::map<rollingArchiveType, std::string>& rollingArchiveTypesStringRepresentation() {
  static const auto* table = new std::map<rollingArchiveType, std::string>{
      {rollingArchiveType::none, "none"}, {rollingArchiveType::zip, "zip"}, {rollingArchiveType::gzip, "gzip"}};
  return *table;
}

const std::map<rollingNameMode, std::string>& rollingNameModesStringRepresentation() {
  static const auto* table = new std::map<rollingNameMode, std::string>{{rollingNameMode::postfix, "postfix"},
                                                                        {rollingNameMode::prefix, "prefix"}};
  return *table;
}

// Maps an archive type to its extension and to the functions that write and read it. There is no
// entry for none, so a lookup must be checked against end().
const std::map<rollingArchiveType, compressionType>& compressionTypes() {
  static const auto* table = new std::map<rollingArchiveType, compressionType>{
      {rollingArchiveType::zip,
       {".zip", true, [](File& f, bool) -> std::unique_ptr<archive::WriteCloser> { return archive::zip::NewWriter(f); },
        zipUnarchiver}},
      {rollingArchiveType::gzip,
       {".gz", false,
        [](File& f, bool exploded) -> std::unique_ptr<archive::WriteCloser> {
          auto gz = archive::gzip::NewWriter(f);
          // An exploded archive holds one roll, which gzip can store alone. Several rolls need a
          // tar inside, because a gzip stream has no directory of entries.
          if (exploded) return gz;
          std::shared_ptr<archive::gzip::Writer> shared = std::move(gz);
          // Taken before the call because shared is emptied by the move, and the order in which
          // arguments are evaluated is not fixed.
          archive::gzip::Writer& sink = *shared;
          return archive::tar::NewWriteMultiCloser(sink, {std::move(shared)});
        },
        gzipUnarchiver}},
  };
  return *table;
}

// Zip gives "log.zip" in both modes; gzip gives "log.gz" when exploded and "log.tar.gz" otherwise.
// The type none has no archive and returns an error.
Result<std::string> rollingArchiveTypeDefaultName(rollingArchiveType archiveType, bool exploded) {
  const auto& types = compressionTypes();
  auto it = types.find(archiveType);
  if (it == types.end()) {
    return fmt::Errorf("cannot get default filename for archive type = %v", static_cast<int>(archiveType));
  }
  if (it->second.handleMultipleEntries || exploded) return "log" + it->second.extension;
  return "log.tar" + it->second.extension;
}

// Lists the regular files directly in a folder, in the order the system returns them. With
// pathIsName the filter and the result get bare names, otherwise absolute normalized paths. An
// empty filter accepts every file.
Result<std::vector<std::string>> getDirFilePaths(const std::string& dirPath,
                                                 const std::function<bool(const std::string&)>& pathFilter,
                                                 bool pathIsName) {
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) {
    return tunvex::Error(std::make_shared<cannotOpenFileError>("Cannot open directory " + dirPath));
  }
  // Closes the directory on each way out, the error returns inside the loop included.
  struct closeDir {
    DIR* d;
    ~closeDir() { ::closedir(d); }
  } guard{dir};

  std::string absDir = dirPath;
  if (!pathIsName) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dirPath, ec);
    if (ec) return fmt::Errorf("cannot get absolute path of directory: %s", ec.message());
    absDir = abs.lexically_normal().string();
    if (absDir.size() > 1 && absDir.back() == '/') absDir.pop_back();
  }

  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return archive::NewPathError("readdirent", dirPath, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    // Some file systems do not report the entry type. The entry is then examined without following
    // links, so a symbolic link is left out here just as it is when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    std::string path = pathIsName ? std::string(name) : joinPath(absDir, name);
    if (pathFilter && !pathFilter(path)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

// A file that is already gone counts as removed, so another process cleaning the same folder
// causes no error.
tunvex::Error tryRemoveFile(const std::string& filePath) {
  if (::unlink(filePath.c_str()) == 0 || errno == ENOENT) return {};
  return archive::NewPathError("remove", filePath, errno);
}

// ---- rollingFileWriter ----

rollingFileWriter::rollingFileWriter(const std::string& fpath, logging::rollingType rtype, rollingArchiveType atype,
                                     std::string apath, int64_t maxr, rollingNameMode namemode, bool archiveExploded,
                                     bool fullName)
    : rollingType(rtype),
      archiveType(atype),
      archivePath(std::move(apath)),
      archiveExploded(archiveExploded),
      fullName(fullName),
      maxRolls(maxr),
      nameMode(namemode),
      clock_([] { return std::chrono::system_clock::now(); }) {
  // The folder keeps its closing slash: "logs/app.log" splits into "logs/" and "app.log". A path
  // without a slash uses ".".
  size_t slash = fpath.find_last_of('/');
  if (slash == std::string::npos) {
    currentDirPath = ".";
    fileName = fpath;
  } else {
    currentDirPath = fpath.substr(0, slash + 1);
    fileName = fpath.substr(slash + 1);
  }
}

rollingFileWriter::~rollingFileWriter() = default;

// Takes the lock that a write holds from start to end, so the clock cannot change in the middle of
// a roll.
void rollingFileWriter::SetClock(Clock now) {
  std::lock_guard lock(rollLock);
  clock_ = std::move(now);
}

// For the file "app.log" and the part "3" this is "app.log.3" in postfix mode and "3.app.log" in
// prefix mode. rollPartOf is its inverse, so both must change together.
std::string rollingFileWriter::rollFileName(std::string_view rollPart) const {
  if (nameMode == rollingNameMode::postfix) return fileName + "." + std::string(rollPart);
  return std::string(rollPart) + "." + fileName;
}

// An empty result means that the name is no roll of this file. Plain "app.log" gives an empty part
// as well, which keeps the undated current file out of the history.
std::string rollingFileWriter::rollPartOf(std::string_view name) const {
  if (nameMode == rollingNameMode::postfix) {
    std::string head = fileName + ".";
    return name.starts_with(head) ? std::string(name.substr(head.size())) : std::string();
  }
  std::string tail = "." + fileName;
  return name.ends_with(tail) ? std::string(name.substr(0, name.size() - tail.size())) : std::string();
}

std::string rollingFileWriter::rollPath(std::string_view name) const { return joinPath(currentDirPath, name); }

// Forgets the file and its size even when closing fails, but keeps currentName, which rollDue and
// roll still need to find the file on disk.
tunvex::Error rollingFileWriter::closeCurrentFile() {
  if (!currentFile) return {};
  tunvex::Error err = currentFile->Close();  // the descriptor is released either way
  currentFile.reset();
  currentFileSize = 0;
  return err;
}

Result<size_t> rollingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(rollLock);
  // Looks at the disk on each call, so a file that was deleted or moved away is noticed before the
  // record is written.
  dropGone();
  return writeLocked(bytes);
}

// Like Write, but uses the caller's time to limit the look at the disk to one per
// fileWriterRemovalCheck. That time does not decide about rolling, which goes by the writer's own
// clock.
Result<size_t> rollingFileWriter::writeAt(std::string_view bytes, TimePoint when) {
  std::lock_guard lock(rollLock);
  if (!currentFile) {
    lastCheck_ = when;
  } else if (when - lastCheck_ >= fileWriterRemovalCheck || lastCheck_ - when >= fileWriterRemovalCheck) {
    // A difference in either direction counts, so a clock set back does not put off the check
    // until the old time comes round again.
    lastCheck_ = when;
    dropGone();
  }
  return writeLocked(bytes);
}

// The roll test comes before the append, so a record is never split between files. With a limit of
// 100 and 90 bytes written, a record of 20 still goes in and makes 110; the next write rolls. The
// caller must hold rollLock.
Result<size_t> rollingFileWriter::writeLocked(std::string_view bytes) {
  if (rollDue()) {
    // The record is kept in the current file; the roll is tried again.
    if (tunvex::Error e = roll()) reportInternalError(fmt::Errorf("cannot roll %s: %v", rollPath(fileName), e));
  }
  // Also true right after a roll, successful or failed, since roll() closes the file first.
  if (!currentFile) {
    if (tunvex::Error e = createFileAndFolderIfNeeded()) return {0, e};
  }
  auto n = appendRecord(currentFile->Fd(), bytes, currentFile->Name(), torn_);
  // The write is repeated once, and only if the open file is no longer the one at its path;
  // otherwise the error goes back to the caller.
  if (n.err && dropGone()) {  // the removed file may hold the space the write needed
    if (tunvex::Error e = createFileAndFolderIfNeeded()) return {0, e};
    n = appendRecord(currentFile->Fd(), bytes, currentFile->Name(), torn_);
  }
  // Counts the bytes reported as written whether or not there is an error, so a partial record
  // still moves the file towards its size limit.
  currentFileSize += static_cast<int64_t>(n.value);
  return n;
}

// Closes the current file if its path no longer leads to it, so that the next step opens a new
// one. Returns true only if it closed a file.
bool rollingFileWriter::dropGone() {
  if (!currentFile) return false;
  struct stat open {};
  struct stat named {};
  if (::fstat(currentFile->Fd(), &open) != 0) return false;
  // No links left means the file was deleted while open; writing on would fill a file without a
  // name.
  bool gone = open.st_nlink == 0;
  if (!gone && ::lstat(currentFile->Name().c_str(), &named) != 0) {
    // Other lstat errors, such as a lack of permission, do not prove the file gone, so it stays
    // open.
    gone = errno == ENOENT;
  } else if (!gone) {
    // Device and inode together identify a file. A difference means that it was renamed away and
    // the name given to another one, or that a symbolic link now stands there.
    gone = named.st_dev != open.st_dev || named.st_ino != open.st_ino;
  }
  if (!gone) return false;
  if (tunvex::Error e = closeCurrentFile()) reportInternalError(e);
  return true;
}

tunvex::Error rollingFileWriter::Close() {
  std::lock_guard lock(rollLock);
  return closeCurrentFile();
}

bool rollingFileWriter::rollDue() {
  if (!needsToRoll()) return false;
  bool hasContent = false;
  if (currentFile) {
    hasContent = currentFileSize > 0;
  } else if (!currentName.empty()) {
    // No file is open after Close or dropGone, but the one of the ended period may still be on
    // disk. Its size there decides, so that its records are rolled before new ones are added.
    auto info = archive::StatPath(rollPath(currentName));
    hasContent = info.ok() && !info.value.IsDir && info.value.Size > 0;
  }
  // Lets the subclass move on when there is nothing to roll; the date writer takes up the new
  // period here.
  if (!hasContent) rollSkipped();
  return hasContent;
}

tunvex::Error rollingFileWriter::createFileAndFolderIfNeeded() {
  if (tunvex::Error e = mkdirAll(currentDirPath)) return e;
  if (tunvex::Error e = checkLogFolder(currentDirPath)) return e;
  // Fixed at opening and kept until the next one. With fullName a later call would already give
  // the new period's name, while roll() needs the name the file really has.
  currentName = getCurrentFileName();
  std::string path = rollPath(currentName);
  auto fd = openLogFile(path, false);
  if (fd.err) return fd.err;
  auto f = File::Adopt(fd.value, path);
  auto info = f->Stat();
  if (info.err) {
    f->Close();
    return info.err;
  }
  // Appending may continue a file left by an earlier run, so its existing bytes count towards the
  // limit.
  currentFileSize = info.value.Size;
  currentFile = std::move(f);
  torn_ = false;
  return {};
}

// Splits a roll part into its base and the number placeUnique may have added: "3" gives 3 and 0,
// "3.2" gives 3 and 2, "3.0" and "3.02" give nothing. The whole text is tried first, so a date
// pattern with dots of its own is not cut apart.
std::optional<rollingFileWriter::rollPart> rollingFileWriter::splitRollPart(std::string_view part) {
  if (isFileRollNameValid(part)) return rollPart{std::string(part), 0};
  size_t dot = part.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = part.substr(dot + 1);
  int64_t n = 0;
  if (digits.empty() || digits[0] == '0') return std::nullopt;  // one way to write each number
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  if (!isFileRollNameValid(part.substr(0, dot))) return std::nullopt;
  return rollPart{std::string(part.substr(0, dot)), n};
}

// Returns the rolls oldest first, an order that nextSuffix, roll and the removal of old rolls
// depend on. Names whose part does not parse are ignored and so never deleted as rolls.
Result<std::vector<rollingFileWriter::rollEntry>> rollingFileWriter::getSortedLogHistory() {
  auto names = getDirFilePaths(
      currentDirPath, [this](const std::string& name) { return !rollPartOf(name).empty(); }, true);
  if (names.err) return names.err;
  std::vector<rollEntry> history;
  std::vector<std::string> parts;
  for (auto& name : names.value) {
    std::optional<rollPart> part = splitRollPart(rollPartOf(name));
    if (!part) continue;
    parts.push_back(part->base);
    history.push_back({std::move(name), std::move(*part)});
  }
  // Rolls that differ only in their suffix share a base. Removing repeats gives each base one rank
  // in the subclass's order.
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  auto sorted = sortFileRollNamesAsc(std::move(parts));
  if (sorted.err) return sorted.err;
  // The keys are views into the strings of sorted.value, which must not be changed while this map
  // is in use.
  std::map<std::string_view, size_t> rank;
  for (size_t i = 0; i < sorted.value.size(); ++i) rank[sorted.value[i]] = i;
  const bool suffixFirst = suffixOrdersFirst();
  // Normally the base leads: 3, 3.1, 4. When bases repeat, the suffix leads as the number of the
  // round: for an hour-only pattern the order is 22, 23, 22.1, 23.1.
  auto key = [&](const rollEntry& e) {
    size_t r = rank.at(e.part.base);
    return suffixFirst ? std::make_pair(e.part.suffix, static_cast<int64_t>(r))
                       : std::make_pair(static_cast<int64_t>(r), e.part.suffix);
  };
  std::sort(history.begin(), history.end(), [&](const rollEntry& a, const rollEntry& b) { return key(a) < key(b); });
  return history;
}

// Returns the first suffix to try for a new roll, where 0 means the plain name. The history must
// be in the order of getSortedLogHistory, since its last entry is taken as the newest roll.
Result<int64_t> rollingFileWriter::nextSuffix(const std::vector<rollEntry>& history, const std::string& base) {
  if (history.empty()) return int64_t{0};
  if (suffixOrdersFirst()) {
    // Parts repeat: the suffix counts the rounds, and the new roll must come
    // after every roll so far (a new round when its part does not follow
    // the last roll's).
    const rollPart& last = history.back().part;
    auto order = sortFileRollNamesAsc({last.base, base});
    if (order.err) return order.err;
    // With an hour-only pattern and the last roll "23", a new "00" does not follow and gets suffix
    // 1. The next part "01" follows "00" and stays in round 1.
    bool follows = base != last.base && order.value.back() == base;
    return follows ? last.suffix : last.suffix + 1;
  }
  int64_t next = 0;
  for (const rollEntry& e : history) {
    // Goes one past the highest suffix in use instead of filling gaps: with "3" and "3.2" present
    // the next is 3, so the new roll still sorts last.
    if (e.part.base == base) next = std::max(next, e.part.suffix + 1);
  }
  return next;
}

// Closes the current file, renames it to its roll name and applies the limit on rolls. It opens
// nothing; writeLocked does that next. An error leaves before any old roll is touched.
tunvex::Error rollingFileWriter::roll() {
  if (tunvex::Error e = closeCurrentFile()) return e;
  auto history = getSortedLogHistory();
  if (history.err) return history.err;
  std::vector<std::string> parts;
  std::vector<std::string> names;
  for (const rollEntry& e : history.value) {
    parts.push_back(e.part.base);
    names.push_back(e.name);
  }
  // Called once per roll, because the date writer's version also advances its stored period.
  std::string rollPart = getNewHistoryRollFileName(parts);
  std::string newName = rollFileName(rollPart);
  if (newName != currentName) {  // with fullName the current file already bears its roll name
    auto first = nextSuffix(history.value, rollPart);
    if (first.err) return first.err;
    // A taken name (an earlier roll of the same part, or an entry that is no
    // roll) is kept; this roll goes beside it.
    auto placed = placeUnique(rollPath(currentName), currentDirPath, first.value, [&](int64_t n) {
      return n == 0 ? newName : rollFileName(rollPart + "." + std::to_string(n));
    });
    if (placed.err) return placed.err;
    // The name really used may carry a suffix, and the removal step has to look for that file.
    newName = placed.value;
  }
  // With fullName the folder listing may already contain this file, and a second entry would make
  // the count one too high. A name not yet listed goes to the end, as the newest.
  if (std::find(names.begin(), names.end(), newName) == names.end()) names.push_back(newName);
  deleteOldRolls(names);
  return {};
}

// Expects the history oldest first. A limit of zero or less keeps all rolls and also turns off
// archiving, whatever the archive type.
void rollingFileWriter::deleteOldRolls(const std::vector<std::string>& history) {
  if (maxRolls <= 0) return;
  // With a limit of 3 and 5 rolls the excess is 2, so entries 0 and 1, the oldest, are taken. The
  // test comes before the subtraction because an unsigned difference would wrap.
  size_t excess = history.size() > static_cast<uint64_t>(maxRolls) ? history.size() - static_cast<size_t>(maxRolls) : 0;
  if (archiveType == rollingArchiveType::none) {
    for (size_t i = 0; i < excess; ++i) {
      if (tunvex::Error e = tryRemoveFile(rollPath(history[i]))) reportInternalError(e);
    }
    return;
  }
  auto ct = compressionTypes().find(archiveType);
  if (ct == compressionTypes().end()) return;
  if (archiveExploded) {
    mkdirAll(archivePath);          // a failure shows in the archiving below
    std::vector<std::string> left;  // the rolls that could not be archived, oldest first
    // Here each roll is archived at once and not only the excess ones; the limit then applies to
    // the archives, through cleanOldGzFiles.
    for (const auto& roll : history) {
      if (tunvex::Error e = archiveExplodedLogs(roll, ct->second)) {
        reportInternalError(fmt::Errorf("cannot archive %s: %v", rollPath(roll), e));
        left.push_back(roll);
      }
    }
    // They stay for the next roll's try, but never more than the limit.
    for (size_t i = 0; i + static_cast<size_t>(maxRolls) < left.size(); ++i) {
      // With a limit of 3 and 4 rolls left over, only entry 0 goes. The loop adds the limit to i
      // instead of subtracting it from the size, which would wrap for a short list.
      if (tunvex::Error e = tryRemoveFile(rollPath(left[i]))) reportInternalError(e);
    }
    return;
  }
  mkdirAll(parentDir(archivePath));
  if (excess == 0) return;
  // Reports its own failures and returns nothing, since the excess rolls are removed in either
  // case.
  archiveIntoOne(ct->second, excess, history);
  // Also when the archiving failed: a folder that only grows fills the disk.
  for (size_t i = 0; i < excess; ++i) {
    if (tunvex::Error e = tryRemoveFile(rollPath(history[i]))) reportInternalError(e);
  }
}

// Adds rolls to the single archive, with one more try if the existing archive turns out to be
// unreadable.
void rollingFileWriter::archiveIntoOne(const compressionType& ct, size_t rollsToAdd,
                                       const std::vector<std::string>& history) {
  bool damaged = false;
  tunvex::Error err = archiveUnexplodedLogs(ct, rollsToAdd, history, damaged);
  // Only a failure to read the old archive moves it aside. After a full disk or an unreadable
  // roll, the archive stays where it is.
  if (err && damaged) {
    std::string folder = parentDir(archivePath);
    std::string base = baseName(archivePath);
    auto aside = placeUnique(archivePath, folder, 0, [&](int64_t n) {
      return n == 0 ? base + ".damaged" : base + ".damaged." + std::to_string(n);
    });
    // If the old archive could not be moved, there is no second try, and the first error is
    // reported below.
    if (aside.ok()) {
      reportInternalError(fmt::Errorf("archive %s cannot be read (%v): set aside as %s, a new archive is started",
                                      archivePath, err, joinPath(folder, aside.value)));
      // The archive's path is free now, so this run finds no old entries and starts a new archive
      // with the same rolls.
      err = archiveUnexplodedLogs(ct, rollsToAdd, history, damaged);
    }
  }
  if (err) {
    reportInternalError(fmt::Errorf("cannot archive rolls into %s: %v; the %d oldest rolls are removed unarchived",
                                    archivePath, err, rollsToAdd));
  }
}

// Packs one roll into an archive of its own: write a temporary file, close it, move it to its
// final name, and only then delete the roll. A failure before the last step leaves the roll in
// place for another try.
tunvex::Error rollingFileWriter::archiveExplodedLogs(const std::string& logFilename, const compressionType& ct) {
  // Opened before the temporary file is made, so a missing roll leaves nothing to clean up.
  auto roll = openRegular(rollPath(logFilename));
  if (roll.err) return roll.err;
  auto tmp = tempArchiveFile(archivePath);
  if (tmp.err) return tmp.err;
  std::string tmpPath = tmp.value->Name();

  tunvex::Error err;
  auto w = ct.archiver(*tmp.value, true);
  auto info = roll.value->Stat();
  if (info.err) {
    err = info.err;
  } else if (tunvex::Error e = w->NextFile(logFilename, info.value)) {
    err = e;
  } else if (auto n = archive::CopyStream(*w, *roll.value); n.err) {
    err = n.err;
  }
  roll.value->Close();
  // Runs before the new archive has its final name, so that one is not counted: with a limit of 3,
  // up to three earlier archives stay beside it.
  cleanOldGzFiles(archivePath, maxRolls, ct.extension);  // its failure does not stop the archiving

  // The writer has to be closed before the file, because closing it writes the end of the archive.
  // Both are closed even after an error, and the first error is the one kept.
  tunvex::Error closeErr = w->Close();
  if (!err) err = closeErr;
  tunvex::Error fileErr = tmp.value->Close();
  if (!err) err = fileErr;
  if (err) {
    ::unlink(tmpPath.c_str());
    return err;
  }

  // Gives a name such as "app.log.3_2001-02-03-04-05-06.gz". ownArchiveStamp parses exactly this
  // form, so a change here needs the same change there, or old archives are no longer recognized.
  std::string stem = logFilename + "_" + formatTime(now(), kArchiveTimeLayout, TimeZone::Local);
  auto placed = placeUnique(tmpPath, archivePath, 0, [&](int64_t n) {
    return n == 0 ? stem + ct.extension : stem + "." + std::to_string(n) + ct.extension;
  });
  if (placed.err) {
    ::unlink(tmpPath.c_str());
    return placed.err;
  }
  // The archive is complete by now. If the roll cannot be removed, the error makes the caller list
  // it among the unarchived ones.
  return tryRemoveFile(rollPath(logFilename));
}

// Rebuilds the whole archive in a temporary file, old entries first and then the oldest rolls, and
// puts it in place of the old one. Until that rename the old archive is only read, so a failure
// leaves it as it was.
tunvex::Error rollingFileWriter::archiveUnexplodedLogs(const compressionType& ct, size_t rollsToAdd,
                                                       const std::vector<std::string>& history, bool& damaged) {
  // Reset because archiveIntoOne passes the same variable to its second try.
  damaged = false;
  std::string tmpDir = joinPath(parentDir(archivePath), kTempDirName);
  auto tmp = tempArchiveFile(parentDir(archivePath));
  if (tmp.err) return tmp.err;
  std::string tmpPath = tmp.value->Name();
  auto w = ct.archiver(*tmp.value, false);

  tunvex::Error err;
  // the entries of the archive so far
  auto old = openRegular(archivePath);
  if (old.ok()) {
    auto r = ct.unarchiver(*old.value);
    if (r.err) {
      err = r.err;
      damaged = true;
    } else {
      watchedReader watched(*r.value);
      err = archive::Copy(*w, watched, tmpDir);
      // Copying can also fail while writing, for instance on a full disk. That leaves damaged
      // false, so a readable archive is not set aside.
      damaged = watched.failed;
      r.value->Close();
    }
    old.value->Close();
  } else if (!archive::IsNotExist(old.err)) {
    // A missing archive is the normal first run and no error. One that exists but cannot be opened
    // stops the work without being marked damaged.
    err = old.err;
  }
  // then the oldest rolls, each under its base name
  for (size_t i = 0; i < rollsToAdd && !err; ++i) {
    auto roll = openRegular(rollPath(history[i]));
    if (roll.err) {
      err = roll.err;
      break;
    }
    auto info = roll.value->Stat();
    if (info.err) {
      err = info.err;
    } else if (tunvex::Error e = w->NextFile(history[i], info.value)) {
      err = e;
    } else if (auto n = archive::CopyStream(*w, *roll.value); n.err) {
      err = n.err;
    }
    roll.value->Close();
  }

  // Closed even after an error, and before the file, since the writer still has the end of the
  // archive to write. A failure here counts, because the archive would be incomplete.
  tunvex::Error closeErr = w->Close();
  if (!err) err = closeErr;
  tunvex::Error fileErr = tmp.value->Close();
  if (!err) err = fileErr;
  // Here replacing the target is intended. rename swaps the files in one step, so a reader sees
  // either the old archive or the complete new one.
  if (!err && ::rename(tmpPath.c_str(), archivePath.c_str()) != 0) {
    err = archive::NewPathError("rename", tmpPath + " " + archivePath, errno);
  }
  if (err) ::unlink(tmpPath.c_str());
  return err;
}

// Recognizes the archives that archiveExplodedLogs makes for this log file and returns their time
// and suffix. Anything else gives nothing, which keeps cleanOldGzFiles from deleting files of
// other logs in a shared folder.
std::optional<rollingFileWriter::archiveStamp> rollingFileWriter::ownArchiveStamp(std::string_view name,
                                                                                  std::string_view extension) {
  if (!name.ends_with(extension)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - extension.size());
  auto stampOf = [&](std::string_view s) -> std::optional<UnixTime> {
    constexpr size_t stampLen = kArchiveTimeLayout.size();
    // There must be an underscore just before the 19 characters of the time and at least one
    // character before it, the roll's name.
    if (s.size() <= stampLen + 1 || s[s.size() - stampLen - 1] != '_') return std::nullopt;
    auto t = parseTime(kArchiveTimeLayout, s.substr(s.size() - stampLen), TimeZone::Local);
    // The text before the underscore must itself be a valid roll name of this writer, so an
    // archive of "other.log.3" is refused by a writer of "app.log".
    if (t.err || !splitRollPart(rollPartOf(s.substr(0, s.size() - stampLen - 1)))) return std::nullopt;
    return t.value;
  };
  if (auto t = stampOf(stem)) return archiveStamp{*t, 0};
  // the same with the ".N" suffix that kept it from replacing another archive
  size_t dot = stem.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int n = 0;
  std::string_view digits = stem.substr(dot + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  // "app.log.3_2001-02-03-04-05-06.1.gz" loses its extension and then ".1", and the rest is
  // checked like a name without a suffix.
  if (auto t = stampOf(stem.substr(0, dot))) return archiveStamp{*t, n};
  return std::nullopt;
}

// Keeps the newest keepCount archives of this writer in the folder and deletes the others. Only a
// folder that cannot be opened gives an error; a failed deletion is printed and the next one is
// tried.
tunvex::Error rollingFileWriter::cleanOldGzFiles(const std::string& folder, int64_t keepCount,
                                                 const std::string& extension) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    return fmt::Errorf("无法读取目录: %v", archive::NewPathError("open", folder, errno));
  }
  std::vector<FileInfoWithTime> files;
  for (struct dirent* e = ::readdir(dir); e != nullptr; e = ::readdir(dir)) {
    std::string name = e->d_name;
    auto stamp = ownArchiveStamp(name, extension);
    if (!stamp) continue;
    std::string path = joinPath(folder, name);
    auto info = archive::StatPath(path, false);
    // An archive that vanished after it was listed is passed over, as is a folder with a matching
    // name.
    if (info.err || info.value.IsDir) continue;
    files.push_back({path, info.value.ModTime, stamp->time, stamp->suffix});
  }
  ::closedir(dir);

  // A negative count keeps everything. It must be tested first, because as an unsigned number it
  // would be huge.
  if (keepCount < 0 || files.size() <= static_cast<uint64_t>(keepCount)) return {};
  std::sort(files.begin(), files.end(), ByModTime);
  // The list is newest first, so with 5 archives and a count of 3 the entries 3 and 4 are deleted.
  for (size_t i = static_cast<size_t>(keepCount); i < files.size(); ++i) {
    if (::unlink(files[i].Path.c_str()) == 0) {
      printLine(fmt::Sprintf("已删除文件: %s\n", files[i].Path));
    } else {
      printLine(
          fmt::Sprintf("无法删除文件 %s: %v\n", files[i].Path, archive::NewPathError("remove", files[i].Path, errno)));
    }
  }
  return {};
}

// ---- by size ----

rollingFileWriterSize::rollingFileWriterSize(const std::string& fpath, rollingArchiveType atype, std::string apath,
                                             int64_t maxSize, int64_t maxRolls, rollingNameMode namemode,
                                             bool archiveExploded)
    : rollingFileWriter(fpath, rollingType::size, atype, std::move(apath), maxRolls, namemode, archiveExploded, false),
      maxFileSize(maxSize) {}

std::string rollingFileWriterSize::getCurrentFileName() { return fileName; }

// A closed file has size 0, so with a positive limit no roll is due until the file is open again
// and its size has been read.
bool rollingFileWriterSize::needsToRoll() { return currentFileSize >= maxFileSize; }

bool rollingFileWriterSize::isFileRollNameValid(std::string_view rname) {
  int64_t v;
  return parseRollNumber(rname, v);
}

Result<std::vector<std::string>> rollingFileWriterSize::sortFileRollNamesAsc(std::vector<std::string> fs) {
  std::vector<std::pair<int64_t, std::string>> keyed;
  for (auto& f : fs) {
    int64_t v;
    if (!parseRollNumber(f, v)) return fmt::Errorf("invalid roll number %q", f);
    keyed.emplace_back(v, std::move(f));
  }
  // Compares numbers and not text, so "10" comes after "9". Different spellings of one number,
  // such as "3" and "03", keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// The list is in roll order, so its last part is the newest: after 2, 3 and 7 the next is "8", and
// gaps are not filled.
std::string rollingFileWriterSize::getNewHistoryRollFileName(const std::vector<std::string>& otherLogFiles) {
  if (otherLogFiles.empty()) return "1";
  int64_t last = 0;
  // The result needs no check, because the history holds only parts that isFileRollNameValid has
  // already parsed.
  parseRollNumber(otherLogFiles.back(), last);
  // at the very top the name repeats, and the roll goes beside it
  if (last < std::numeric_limits<int64_t>::max()) ++last;
  return std::to_string(last);
}

std::string rollingFileWriterSize::String() const {
  return fmt::Sprintf(
      "Rolling file writer (By SIZE): filename: %s, archive: %s, archivefile: %s, maxFileSize: %v, "
      "maxRolls: %v",
      fileName, rollingArchiveTypesStringRepresentation().at(archiveType), archivePath, maxFileSize, maxRolls);
}

// ---- by date ----

rollingFileWriterTime::rollingFileWriterTime(const std::string& fpath, rollingArchiveType atype, std::string apath,
                                             int64_t maxr, std::string timePattern, rollingNameMode namemode,
                                             bool archiveExploded, bool fullName)
    : rollingFileWriter(fpath, rollingType::date, atype, std::move(apath), maxr, namemode, archiveExploded, fullName),
      timePattern(std::move(timePattern)),
      repeatsFor_(repeatsFor(this->timePattern)) {}

// With fullName the current file already bears its dated roll name, so roll() has nothing to
// rename and the next period simply opens another file.
std::string rollingFileWriterTime::getCurrentFileName() {
  if (!fullName) return fileName;
  return rollFileName(formatTime(now(), timePattern, TimeZone::Local));
}

bool rollingFileWriterTime::needsToRoll() {
  std::string period = formatTime(now(), timePattern, TimeZone::Local);
  // The first call has no earlier period to compare with, so it records the present one and does
  // not roll.
  if (currentTimeFileName.empty()) {
    currentTimeFileName = std::move(period);
    return false;
  }
  // Tests for a difference, not for a later time, so a clock set back into another period also
  // causes a roll.
  return period != currentTimeFileName;
}

void rollingFileWriterTime::rollSkipped() {
  // An empty period leaves no roll; the records of the new one must not be
  // rolled under the old period's name later.
  currentTimeFileName = formatTime(now(), timePattern, TimeZone::Local);
  // With fullName the open file is named after the old period. Closing it makes the next step open
  // one under the new name.
  if (fullName && currentFile) {
    if (tunvex::Error e = closeCurrentFile()) reportInternalError(e);
  }
}

bool rollingFileWriterTime::suffixOrdersFirst() {
  if (repeatsFor_.empty()) return false;
  // Both the sorting and the choice of a suffix ask this on a roll, so the notice is limited to
  // one per writer.
  if (!reported_) {
    reported_ = true;
    reportInternalError(fmt::Errorf(
        "rolling file writer %s: date pattern %q repeats its roll names (it does not write the %s); a roll whose name "
        "is taken gets a numbered suffix",
        rollPath(fileName), timePattern, repeatsFor_));
  }
  return true;
}

bool rollingFileWriterTime::isFileRollNameValid(std::string_view rname) {
  return !rname.empty() && !parseTime(timePattern, rname, TimeZone::Local).err;
}

// Orders by the time the text stands for, since a pattern such as "02-01-2006" does not sort by
// date as text. One part that does not parse fails the whole call.
Result<std::vector<std::string>> rollingFileWriterTime::sortFileRollNamesAsc(std::vector<std::string> fs) {
  std::vector<std::pair<UnixTime, std::string>> keyed;
  for (auto& f : fs) {
    auto t = parseTime(timePattern, f, TimeZone::Local);
    if (t.err) return t.err;
    keyed.emplace_back(t.value, std::move(f));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// The roll is named after the period its records belong to, not the present one: with
// "2006-01-02", a roll made on 4 February gets the stored "2001-02-03". The stored period then
// moves on to today.
std::string rollingFileWriterTime::getNewHistoryRollFileName(const std::vector<std::string>&) {
  std::string part =
      currentTimeFileName.empty() ? formatTime(now(), timePattern, TimeZone::Local) : currentTimeFileName;
  currentTimeFileName = formatTime(now(), timePattern, TimeZone::Local);
  return part;
}

std::string rollingFileWriterTime::String() const {
  return fmt::Sprintf(
      "Rolling file writer (By TIME): filename: %s, archive: %s, archivefile: %s, pattern: %s, "
      "maxRolls: %v",
      fileName, rollingArchiveTypesStringRepresentation().at(archiveType), archivePath, timePattern, maxRolls);
}

Result<std::shared_ptr<rollingFileWriterSize>> NewRollingFileWriterSize(const std::string& fpath,
                                                                        rollingArchiveType atype, std::string apath,
                                                                        int64_t maxSize, int64_t maxRolls,
                                                                        rollingNameMode namemode,
                                                                        bool archiveExploded) {
  return std::make_shared<rollingFileWriterSize>(fpath, atype, std::move(apath), maxSize, maxRolls, namemode,
                                                 archiveExploded);
}

Result<std::shared_ptr<rollingFileWriterTime>> NewRollingFileWriterTime(const std::string& fpath,
                                                                        rollingArchiveType atype, std::string apath,
                                                                        int64_t maxr, std::string timePattern,
                                                                        rollingNameMode namemode, bool archiveExploded,
                                                                        bool fullName) {
  // Each roll would be a rename into another folder, which fails or
  // scatters the rolls.
  if (timePattern.find('/') != std::string::npos ||
      formatTime(std::chrono::system_clock::now(), timePattern, TimeZone::Local).find('/') != std::string::npos) {
    // The formatted text is tested along with the pattern itself, so a slash is refused wherever
    // it comes from.
    return fmt::Errorf("date pattern %q must not hold a \"/\"", timePattern);
  }
  return std::make_shared<rollingFileWriterTime>(fpath, atype, std::move(apath), maxr, std::move(timePattern), namemode,
                                                 archiveExploded, fullName);
}

}  // namespace tunvex::logging
