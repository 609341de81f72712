// The byte sinks of the logging library and their pairing with a record
// formatter: console, file and buffered writers (network and mail writers
// are in conn_writer.h and smtp_writer.h, the rolling file writer in
// rolling_writer.h).
//
//   auto file = NewFileWriter("logs/app.log");            // opens at the first write
//   auto buffered = NewBufferedWriter(file, 4096, 500);   // flushed every 500 ms
//   auto out = NewFormattedWriter(buffered.value, DefaultFormatter());
//   tunvex::Error err = out.value->Write("started", LogLevel::Info, *ctx);
//
// Writers are driven by one logger at a time (see dispatchers.h), so only
// the buffered writer, which also has a flush thread, locks. Every write
// error is returned to the caller: the dispatcher hands it to the logger's
// error callback and the next record tries again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/logging/context.h"
#include "pkg/logging/formatter.h"
#include "pkg/logging/logging.h"

namespace tunvex::logging {

// The error kinds of the library's outputs and configuration: a fixed text.
class baseError : public ErrorObject {
 public:
  explicit baseError(std::string message) : message(std::move(message)) {}
  std::string Text() const override { return message; }

 protected:
  std::string message;
};

// A file or folder that cannot be opened: "Cannot open file: <what>".
class cannotOpenFileError final : public baseError {
 public:
  explicit cannotOpenFileError(std::string what) : baseError("Cannot open file: " + what) {}
};

// A byte sink: the common interface of every writer. Write takes the whole
// record or fails; Close, where a writer has something to close, releases
// it (a later Write may open it again).
class Writer {
 public:
  virtual ~Writer() = default;
  // The count of bytes taken (all of them on success).
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // Write of records stamped `when` (the newest record's call time): a
  // writer that checks its output now and then paces the checks by the
  // stamps instead of a clock. Plain Write unless a writer needs the stamp.
  virtual Result<size_t> writeAt(std::string_view bytes, TimePoint when) {
    (void)when;
    return Write(bytes);
  }
  virtual tunvex::Error Close() { return {}; }
  // For diagnostics only.
  virtual std::string String() const = 0;
};

using WriterPtr = std::shared_ptr<Writer>;

// A writer that holds data back offers Flush; the dispatchers flush it.
class flusherInterface {
 public:
  virtual ~flusherInterface() = default;
  virtual void Flush() = 0;
};

// A writer with the formatter of its records.
class formattedWriter {
 public:
  formattedWriter(WriterPtr writer, FormatterPtr formatter)
      : writer_(std::move(writer)), formatter_(std::move(formatter)) {}

  // Formats the record and hands the bytes to the writer in one Write.
  tunvex::Error Write(std::string_view message, LogLevel level, const LogContextInterface& context) const;
  const WriterPtr& GetWriter() const { return writer_; }
  const FormatterPtr& GetFormatter() const { return formatter_; }
  // "writer: %s, format: %s"
  std::string String() const;

 private:
  WriterPtr writer_;
  FormatterPtr formatter_;
};

using FormattedWriterPtr = std::shared_ptr<formattedWriter>;

// Fails with "formatter can not be nil" (or "writer can not be nil").
Result<FormattedWriterPtr> NewFormattedWriter(WriterPtr writer, FormatterPtr formatter);

// Standard output; each record is one write(2), so lines of several loggers
// sharing the output never interleave within a record. Colour and other
// terminal control sequences are written only when standard output was a
// terminal when the writer was made; to a file or a pipe they are left out.
class consoleWriter final : public Writer {
 public:
  consoleWriter();
  Result<size_t> Write(std::string_view bytes) override;
  std::string String() const override { return "Console writer"; }

 private:
  bool terminal_;
};

std::shared_ptr<consoleWriter> NewConsoleWriter();

// How often a file writer looks whether its file was removed, by the
// records' time stamps.
inline constexpr std::chrono::seconds fileWriterRemovalCheck{1};

// Appends to one file, opened at the first write: the folders of the path
// are created (0755), the file is created with logFileMode (less the
// process's umask). The file is opened as openLogFile does (a regular file
// or a terminal), in a folder checkLogFolder accepts; each record is
// written whole or not at all (appendRecord). A file that was removed while
// open is opened (created) again, so records do not keep going to a file
// nobody can read:
// - records (writeAt, the path of every logger): the writer looks at most
//   once per fileWriterRemovalCheck of the records' time stamps, and at once
//   when a write fails. So a removed file comes back with the first record
//   stamped a second or more after the previous look; the records stamped
//   in between go to the removed file and are lost with it. A stamp that
//   jumps back a second or more (the clock was set back) also looks.
// - plain Write (no stamp): looks before every write.
// A write that fails on a removed file is written again, whole, into the
// new file (the removed file may hold the space the write needed).
class fileWriter final : public Writer {
 public:
  explicit fileWriter(std::string fileName) : fileName(std::move(fileName)) {}
  ~fileWriter() override;
  fileWriter(const fileWriter&) = delete;
  fileWriter& operator=(const fileWriter&) = delete;

  // An open that fails returns its error and holds nothing; the next Write
  // tries again.
  Result<size_t> Write(std::string_view bytes) override;
  Result<size_t> writeAt(std::string_view bytes, TimePoint when) override;
  // Closes the open file, if any; on success a later Write opens it again.
  tunvex::Error Close() override;
  // "File writer: %s"
  std::string String() const override;

 private:
  tunvex::Error openFile();
  // Closes the open file when it has no name left (removed); true then.
  bool dropRemoved();
  // Opens when needed, writes, and on a failed write to a removed file
  // writes the bytes again into a new one.
  Result<size_t> writeOpen(std::string_view bytes);

  int fd_ = -1;        // innerWriter: the open file, -1 when none
  bool torn_ = false;  // the open file ends in a partial record
  std::string fileName;
  TimePoint lastCheck_{};  // stamp of the last look for removal (or open)
};

// Never fails; opens nothing.
std::shared_ptr<fileWriter> NewFileWriter(std::string fileName);

// ---- what the file writers share ----

// The mode new log files are created with, less the umask: never writable
// by others, whatever the umask.
inline constexpr mode_t logFileMode = 0664;

// Opens path for appending records: never through a symbolic link at the
// path itself, never blocking (a FIFO or a device there), creating a missing
// file exclusively with logFileMode. Anything but a regular file (or a
// terminal, when allowTerminal) is refused with "open <path>: not a regular
// file" (the descriptor is closed). Returns the descriptor.
Result<int> openLogFile(const std::string& path, bool allowTerminal);

// Refuses to put log files into a folder that is a symbolic link owned by
// another account (root's links are trusted) or that others may write
// without the sticky bit: "folder <path> is ...". A missing folder passes
// (creating it is the caller's business).
tunvex::Error checkLogFolder(const std::string& path);

// Appends one record to fd (opened with O_APPEND). A write cut short (a
// full disk) is cut back to where the record began, so the next record is
// never glued onto a partial one; when it cannot be cut back, torn is set
// and the next call first ends the partial record with a line feed. A
// record not written whole returns count 0 and the error: it is lost.
Result<size_t> appendRecord(int fd, std::string_view bytes, const std::string& path, bool& torn);

// Gathers small records into writes of up to bufferSize bytes to its inner
// writer; a record larger than the buffer goes straight through after what
// is buffered. A failed write-out keeps the unwritten bytes and is not
// sticky: the next Write or Flush tries again. With a flush period, a
// thread writes the buffer out every period until the writer is closed or
// destroyed (a Write after Close starts it again).
class bufferedWriter final : public Writer, public flusherInterface {
 public:
  bufferedWriter(WriterPtr innerWriter, size_t bufferSize, std::chrono::nanoseconds flushPeriod);
  ~bufferedWriter() override;
  bufferedWriter(const bufferedWriter&) = delete;
  bufferedWriter& operator=(const bufferedWriter&) = delete;

  Result<size_t> Write(std::string_view bytes) override;
  // Write that hands the newest record's stamp on to the inner writer's
  // writeAt when the buffer goes out.
  Result<size_t> writeAt(std::string_view bytes, TimePoint when) override;
  // Writes the buffer out; errors are ignored (the bytes stay buffered).
  void Flush() override;
  // Closes the inner writer and returns its error; the buffer is not
  // written out (the dispatchers flush before they close).
  tunvex::Error Close() override;
  // "bufferedWriter size: %d, flushPeriod: %d" (the period in nanoseconds)
  std::string String() const override;

  size_t Buffered() const;

 private:
  Result<size_t> write(std::string_view bytes, std::optional<TimePoint> when);
  tunvex::Error writeOut();                                 // with bufferMutex held
  Result<size_t> writeInner(std::string_view bytes) const;  // with bufferMutex held
  void startFlusher();                                      // with bufferMutex held
  void stopFlusher();                                       // without bufferMutex
  void flushLoop();

  const std::chrono::nanoseconds flushPeriod;
  mutable std::mutex bufferMutex;
  WriterPtr innerWriter;
  std::string buffer;
  const size_t bufferSize;
  std::optional<TimePoint> stamp_;  // of the newest record, when it came with one

  std::mutex flusherMutex;  // guards the thread object; taken before bufferMutex
  std::condition_variable stopCond;
  bool stopFlush_ = false;  // guarded by bufferMutex
  std::thread flusher_;
};

// The largest buffer a buffered writer takes (1 GiB).
inline constexpr int64_t bufferedWriterMaxSize = int64_t{1} << 30;

// Fails, in this order, with "argument is nil: innerWriter",
// "flushPeriod can not be less than 0. Got: %d",
// "bufferSize can not be less or equal to 0. Got: %d" and
// "bufferSize can not be more than 1073741824. Got: %d". A period of 0
// starts no thread. The buffer takes memory as it fills, up to the size.
Result<std::shared_ptr<bufferedWriter>> NewBufferedWriter(WriterPtr innerWriter, int64_t bufferSize,
                                                          int64_t flushPeriodMs);

}  // namespace tunvex::logging
