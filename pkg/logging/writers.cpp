#include "pkg/logging/writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/fmt.h"
#include "pkg/logging/archive/file.h"

namespace tunvex::logging {
namespace {

constexpr mode_t kDirMode = 0755;  // never writable by others
// Tries of the open-or-create race with another process creating the file.
constexpr int kOpenAttempts = 8;

// Writes all of bytes to fd, one write(2) unless the system takes less.
[[gnu::hot]] Result<size_t> writeAll(int fd, std::string_view bytes, const std::string& what) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<size_t>(done, archive::NewPathError("write", what, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Cuts the last `written` bytes, a record cut short, off the end of fd;
// false when the file does not end with them (someone else appended since)
// or the cut fails.
bool cutBack(int fd, size_t written) {
  off_t end = ::lseek(fd, 0, SEEK_CUR);  // with O_APPEND: the end of our write
  struct stat st {};
  if (end < 0 || static_cast<uint64_t>(end) < written || ::fstat(fd, &st) != 0 || st.st_size != end) return false;
  int rc;
  do {
    rc = ::ftruncate(fd, end - static_cast<off_t>(written));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// mkdir -p; folders it creates get kDirMode.
tunvex::Error mkdirAll(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), kDirMode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return archive::NewPathError("mkdir", partial, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace

// ---- formatted writer ----

namespace {

// Set when the calling thread's line buffer below is destroyed, as the
// thread ends; trivially destructible, so it stays readable until the thread
// is gone.
thread_local bool t_lineGone = false;

// The line a formatted writer builds, one per thread and kept from record to
// record: no allocation and no lock per record.
struct lineBuffer {
  std::string text;
  bool busy = false;
  ~lineBuffer() { t_lineGone = true; }
};
thread_local lineBuffer t_line;

}  // namespace

[[gnu::hot]] tunvex::Error formattedWriter::Write(std::string_view message, LogLevel level,
                                                  const LogContextInterface& context) const {
  // A record made after this thread's line buffer is gone (by a destructor
  // of another thread_local object), or a Write inside another one on this
  // thread (a writer that writes through a formatted writer of its own): a
  // buffer of its own.
  auto writeOwnLine = [&] {
    return writer_->writeAt(formatter_->Format(message, level, context), context.CallTime()).err;
  };
  if (t_lineGone) [[unlikely]]
    return writeOwnLine();
  lineBuffer& line = t_line;
  if (line.busy) return writeOwnLine();
  struct release {
    lineBuffer& line;
    ~release() {
      constexpr size_t kKeptCapacity = 64 * 1024;  // a huge record's room is not kept
      if (line.text.capacity() > kKeptCapacity) std::string().swap(line.text);
      line.busy = false;
    }
  } guard{line};
  line.busy = true;
  line.text.clear();
  formatter_->FormatTo(line.text, message, level, context);
  return writer_->writeAt(line.text, context.CallTime()).err;
}

std::string formattedWriter::String() const {
  return fmt::Sprintf("writer: %s, format: %s", writer_->String(), formatter_->String());
}

Result<FormattedWriterPtr> NewFormattedWriter(WriterPtr writer, FormatterPtr formatter) {
  if (!formatter) return NewError("formatter can not be nil");
  if (!writer) return NewError("writer can not be nil");
  return std::make_shared<formattedWriter>(std::move(writer), std::move(formatter));
}

// ---- console writer ----

namespace {

// The text without its terminal control sequences (ESC "[" parameters,
// intermediates and a final byte; a lone ESC with the byte after it).
std::string withoutEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\033') {
      const size_t next = std::min(s.find('\033', i), s.size());
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i < s.size() && s[i] == '[') {
      ++i;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3F) ++i;
    }
    if (i < s.size()) ++i;  // the final byte
  }
  return out;
}

}  // namespace

consoleWriter::consoleWriter() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

Result<size_t> consoleWriter::Write(std::string_view bytes) {
  if (terminal_ || bytes.find('\033') == std::string_view::npos) return writeAll(STDOUT_FILENO, bytes, "/dev/stdout");
  Result<size_t> n = writeAll(STDOUT_FILENO, withoutEscapes(bytes), "/dev/stdout");
  if (n.err) return n;
  return bytes.size();
}

std::shared_ptr<consoleWriter> NewConsoleWriter() { return std::make_shared<consoleWriter>(); }

// ---- file writer ----

fileWriter::~fileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> openLogFile(const std::string& path, bool allowTerminal) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  auto notRegular = [&] { return fmt::Errorf("open %s: not a regular file", path); };
  int fd = -1;
  for (int attempt = 1; fd < 0; ++attempt) {
    fd = ::open(path.c_str(), kFlags);
    if (fd >= 0 || errno == EINTR) continue;
    if (errno == ENXIO) return notRegular();  // a FIFO without reader, a socket
    if (errno != ENOENT || attempt > kOpenAttempts) return archive::NewPathError("open", path, errno);
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, logFileMode);
    // EEXIST: created meanwhile (or a link planted): open what is there
    if (fd < 0 && errno != EEXIST && errno != EINTR) return archive::NewPathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return archive::NewPathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode) && !(allowTerminal && S_ISCHR(st.st_mode) && ::isatty(fd) == 1)) {
    ::close(fd);
    return notRegular();
  }
  // Writes block as usual from here on (it matters for a terminal only).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

tunvex::Error checkLogFolder(const std::string& path) {
  std::string_view trimmed = path.empty() ? std::string_view(".") : std::string_view(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);  // or lstat follows a link
  const std::string folder(trimmed);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return fmt::Errorf("folder %s is a symbolic link owned by another account (uid %d)", folder, st.st_uid);
    }
    if (::stat(folder.c_str(), &st) != 0) return {};
  }
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fmt::Errorf("folder %s is writable by others without the sticky bit", folder);
  }
  return {};
}

[[gnu::hot]] Result<size_t> appendRecord(int fd, std::string_view bytes, const std::string& path, bool& torn) {
  if (torn) [[unlikely]] {
    if (Result<size_t> end = writeAll(fd, "\n", path); end.err) return Result<size_t>(0, end.err);
    torn = false;
  }
  Result<size_t> r = writeAll(fd, bytes, path);
  if (!r.err) [[likely]]
    return r;
  if (r.value > 0 && !cutBack(fd, r.value)) torn = true;
  return Result<size_t>(0, r.err);
}

tunvex::Error fileWriter::openFile() {
  size_t slash = fileName.find_last_of('/');
  if (slash != std::string::npos) {
    if (tunvex::Error err = mkdirAll(fileName.substr(0, slash + 1))) return err;
  }
  if (tunvex::Error err = checkLogFolder(slash == std::string::npos ? "." : fileName.substr(0, slash + 1))) return err;
  Result<int> fd = openLogFile(fileName, true);
  if (fd.err) return fd.err;
  fd_ = fd.value;
  torn_ = false;
  return {};
}

bool fileWriter::dropRemoved() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink != 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

[[gnu::hot]] Result<size_t> fileWriter::writeOpen(std::string_view bytes) {
  if (fd_ < 0) {
    if (tunvex::Error err = openFile()) return Result<size_t>(0, err);
  }
  Result<size_t> r = appendRecord(fd_, bytes, fileName, torn_);
  if (r.err && dropRemoved()) {
    if (tunvex::Error err = openFile()) return Result<size_t>(0, err);
    r = appendRecord(fd_, bytes, fileName, torn_);
  }
  return r;
}

Result<size_t> fileWriter::Write(std::string_view bytes) {
  dropRemoved();
  return writeOpen(bytes);
}

[[gnu::hot]] Result<size_t> fileWriter::writeAt(std::string_view bytes, TimePoint when) {
  if (fd_ < 0) {
    lastCheck_ = when;
  } else if (when - lastCheck_ >= fileWriterRemovalCheck || lastCheck_ - when >= fileWriterRemovalCheck) {
    lastCheck_ = when;
    dropRemoved();
  }
  return writeOpen(bytes);
}

tunvex::Error fileWriter::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // After close(2) fails the descriptor is released all the same (Linux), so
  // holding on to it would only risk closing someone else's later.
  if (::close(fd) != 0 && errno != EINTR) return archive::NewPathError("close", fileName, errno);
  return {};
}

std::string fileWriter::String() const { return fmt::Sprintf("File writer: %s", fileName); }

std::shared_ptr<fileWriter> NewFileWriter(std::string fileName) {
  return std::make_shared<fileWriter>(std::move(fileName));
}

// ---- buffered writer ----

bufferedWriter::bufferedWriter(WriterPtr innerWriter, size_t bufferSize, std::chrono::nanoseconds flushPeriod)
    : flushPeriod(flushPeriod), innerWriter(std::move(innerWriter)), bufferSize(bufferSize) {
  std::lock_guard flusher(flusherMutex);
  std::lock_guard lock(bufferMutex);
  startFlusher();
}

bufferedWriter::~bufferedWriter() { stopFlusher(); }

void bufferedWriter::startFlusher() {
  if (flushPeriod.count() == 0 || flusher_.joinable()) return;
  stopFlush_ = false;
  flusher_ = std::thread([this] { flushLoop(); });
}

void bufferedWriter::stopFlusher() {
  std::lock_guard flusher(flusherMutex);
  if (!flusher_.joinable()) return;
  {
    std::lock_guard lock(bufferMutex);
    stopFlush_ = true;
  }
  stopCond.notify_all();
  flusher_.join();
}

void bufferedWriter::flushLoop() {
  std::unique_lock lock(bufferMutex);
  auto next = std::chrono::steady_clock::now() + flushPeriod;
  while (!stopFlush_) {
    if (stopCond.wait_until(lock, next, [this] { return stopFlush_; })) break;
    (void)writeOut();
    next += flushPeriod;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + flushPeriod;  // a slow write-out: don't rush to catch up
  }
}

Result<size_t> bufferedWriter::writeInner(std::string_view bytes) const {
  return stamp_ ? innerWriter->writeAt(bytes, *stamp_) : innerWriter->Write(bytes);
}

tunvex::Error bufferedWriter::writeOut() {
  if (buffer.empty()) return {};
  Result<size_t> r = writeInner(buffer);
  // Keep what was not taken for the next try.
  buffer.erase(0, std::min(r.value, buffer.size()));
  if (r.err) return r.err;
  buffer.clear();
  return {};
}

Result<size_t> bufferedWriter::Write(std::string_view bytes) { return write(bytes, std::nullopt); }

[[gnu::hot]] Result<size_t> bufferedWriter::writeAt(std::string_view bytes, TimePoint when) {
  return write(bytes, when);
}

[[gnu::hot]] Result<size_t> bufferedWriter::write(std::string_view bytes, std::optional<TimePoint> when) {
  std::unique_lock flusher(flusherMutex, std::defer_lock);
  if (flushPeriod.count() != 0) flusher.lock();
  std::lock_guard lock(bufferMutex);
  if (flusher.owns_lock()) startFlusher();  // after Close
  if (bytes.size() > bufferSize) {
    if (tunvex::Error err = writeOut()) return Result<size_t>(0, err);
    stamp_ = when;
    return writeInner(bytes);
  }
  if (bufferSize - buffer.size() < bytes.size()) {
    if (tunvex::Error err = writeOut()) return Result<size_t>(0, err);
  }
  stamp_ = when;
  if (buffer.capacity() - buffer.size() < bytes.size()) {
    // Grows as it fills, doubling, but never beyond the configured size.
    buffer.reserve(std::min(std::max(buffer.size() + bytes.size(), 2 * buffer.capacity()), bufferSize));
  }
  buffer.append(bytes);
  return bytes.size();
}

void bufferedWriter::Flush() {
  std::lock_guard lock(bufferMutex);
  (void)writeOut();
}

tunvex::Error bufferedWriter::Close() {
  stopFlusher();
  std::lock_guard lock(bufferMutex);
  return innerWriter->Close();
}

size_t bufferedWriter::Buffered() const {
  std::lock_guard lock(bufferMutex);
  return buffer.size();
}

std::string bufferedWriter::String() const {
  return fmt::Sprintf("bufferedWriter size: %d, flushPeriod: %d", bufferSize, flushPeriod.count());
}

Result<std::shared_ptr<bufferedWriter>> NewBufferedWriter(WriterPtr innerWriter, int64_t bufferSize,
                                                          int64_t flushPeriodMs) {
  if (!innerWriter) return NewError("argument is nil: innerWriter");
  if (flushPeriodMs < 0) return fmt::Errorf("flushPeriod can not be less than 0. Got: %d", flushPeriodMs);
  if (bufferSize <= 0) return fmt::Errorf("bufferSize can not be less or equal to 0. Got: %d", bufferSize);
  if (bufferSize > bufferedWriterMaxSize) {
    return fmt::Errorf("bufferSize can not be more than %d. Got: %d", bufferedWriterMaxSize, bufferSize);
  }
  // Periods beyond a few decades would overflow the clock arithmetic.
  constexpr int64_t kMaxPeriodMs = int64_t{1} << 40;
  return std::make_shared<bufferedWriter>(std::move(innerWriter), static_cast<size_t>(bufferSize),
                                          std::chrono::milliseconds(std::min(flushPeriodMs, kMaxPeriodMs)));
}

}  // namespace tunvex::logging
