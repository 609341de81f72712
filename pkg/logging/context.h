// The per-record context of the logging library: who logged (function,
// file, line), on which thread (trace id), when, and the logger's custom
// value.
//
//   auto [ctx, err] = specifyContext(0, loc, std::any());
//   ctx->Func();      // "tunvex.db.StartTx"
//   ctx->FileName();  // "tx.cpp"
//
// The caller comes from the std::source_location captured at the logging
// call. A positive skip moves it that many frames further out, found by
// walking the stack at run time (GCC's libbacktrace, needs debug
// information). Function names are written in dotted form: see
// docs/DESIGN.md, Logging.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/logging/timelayout.h"

namespace tunvex::logging {

// The context of one record. Implementations are immutable, so a record
// can be written on another thread than the one that logged it.
class LogContextInterface {
 public:
  virtual ~LogContextInterface() = default;
  virtual TimePoint CallTime() const = 0;
  // The full path without the build directory prefix (see BuildDir).
  virtual std::string_view CodePath() const = 0;
  // The logger's custom value at the time of the call (empty when none).
  virtual const std::any& CustomContext() const = 0;
  // The last element of the full path.
  virtual std::string_view FileName() const = 0;
  virtual std::string_view FullPath() const = 0;
  // The dotted function name.
  virtual std::string_view Func() const = 0;
  // False when the caller could not be determined.
  virtual bool IsValid() const = 0;
  virtual int Line() const = 0;
  // The full path without the working directory prefix.
  virtual std::string_view ShortPath() const = 0;
  virtual std::string_view TraceId() const = 0;
};

using ContextPtr = std::shared_ptr<const LogContextInterface>;

// The caller fields of one call site, shared by every record from it.
struct callerRecord {
  std::string funcName;
  int line = 0;
  std::string shortPath;
  std::string codePath;
  std::string fullPath;
  std::string fileName;
};

// Builds the caller fields from a function name as the compiler or the
// demangler writes it and a source path: applies the dotted-name rule,
// workingDir and BuildDir.
callerRecord makeCallerRecord(std::string_view rawFunc, std::string_view fullPath, int line);

// A valid context.
class logContext final : public LogContextInterface {
 public:
  logContext(std::shared_ptr<const callerRecord> caller, std::string traceid, TimePoint callTime, std::any custom)
      : caller_(std::move(caller)), traceid_(std::move(traceid)), callTime_(callTime), custom_(std::move(custom)) {}

  TimePoint CallTime() const override { return callTime_; }
  std::string_view CodePath() const override { return caller_->codePath; }
  const std::any& CustomContext() const override { return custom_; }
  std::string_view FileName() const override { return caller_->fileName; }
  std::string_view FullPath() const override { return caller_->fullPath; }
  std::string_view Func() const override { return caller_->funcName; }
  bool IsValid() const override { return true; }
  int Line() const override { return caller_->line; }
  std::string_view ShortPath() const override { return caller_->shortPath; }
  std::string_view TraceId() const override { return traceid_; }

 private:
  std::shared_ptr<const callerRecord> caller_;
  std::string traceid_;
  TimePoint callTime_;
  std::any custom_;
};

// The context of a record whose caller could not be determined: Line is
// -1, the texts are "<Operation>() error: <error text>".
class errorContext final : public LogContextInterface {
 public:
  errorContext(TimePoint errorTime, tunvex::Error err);

  TimePoint CallTime() const override { return errorTime_; }
  std::string_view CodePath() const override { return codePath_; }
  const std::any& CustomContext() const override;
  std::string_view FileName() const override { return fileName_; }
  std::string_view FullPath() const override { return fullPath_; }
  std::string_view Func() const override { return func_; }
  bool IsValid() const override { return false; }
  int Line() const override { return -1; }
  std::string_view ShortPath() const override { return shortPath_; }
  std::string_view TraceId() const override { return traceId_; }
  const tunvex::Error& err() const { return err_; }

 private:
  TimePoint errorTime_;
  tunvex::Error err_;
  std::string func_, shortPath_, codePath_, fullPath_, fileName_, traceId_;
};

// The context of one record kept by value inside the record, so that a
// record costs no allocation of its own: the caller fields are those of the
// caller cache (whose entries live until exit), the trace id is copied.
// Otherwise it stands for a shared context (an errorContext when the caller
// could not be determined, or any context a kind was handed). Filled by
// fillContext; a default one is invalid and has empty fields.
class recordContext final : public LogContextInterface {
 public:
  recordContext() = default;
  explicit recordContext(std::shared_ptr<const LogContextInterface> shared) : shared_(std::move(shared)) {}

  [[gnu::hot]] TimePoint CallTime() const override {
    return caller_ != nullptr ? callTime_ : shared_ ? shared_->CallTime() : callTime_;
  }
  std::string_view CodePath() const override {
    return caller_ != nullptr ? std::string_view(caller_->codePath)
           : shared_          ? shared_->CodePath()
                              : std::string_view();
  }
  const std::any& CustomContext() const override;
  std::string_view FileName() const override {
    return caller_ != nullptr ? std::string_view(caller_->fileName)
           : shared_          ? shared_->FileName()
                              : std::string_view();
  }
  std::string_view FullPath() const override {
    return caller_ != nullptr ? std::string_view(caller_->fullPath)
           : shared_          ? shared_->FullPath()
                              : std::string_view();
  }
  std::string_view Func() const override {
    return caller_ != nullptr ? std::string_view(caller_->funcName) : shared_ ? shared_->Func() : std::string_view();
  }
  bool IsValid() const override { return caller_ != nullptr || (shared_ && shared_->IsValid()); }
  int Line() const override { return caller_ != nullptr ? caller_->line : shared_ ? shared_->Line() : -1; }
  std::string_view ShortPath() const override {
    return caller_ != nullptr ? std::string_view(caller_->shortPath)
           : shared_          ? shared_->ShortPath()
                              : std::string_view();
  }
  std::string_view TraceId() const override {
    return caller_ != nullptr ? std::string_view(traceId_, traceIdLen_)
           : shared_          ? shared_->TraceId()
                              : std::string_view();
  }

 private:
  friend tunvex::Error fillContext(recordContext& out, int skip, const std::source_location& loc,
                                   const std::any& custom);
  // Trace ids are at most 13 digits of milliseconds and 19 of a thread number.
  static constexpr size_t kMaxTraceId = 40;

  const callerRecord* caller_ = nullptr;  // set: an inline valid context
  std::shared_ptr<const LogContextInterface> shared_;
  TimePoint callTime_{};
  std::any custom_;
  uint8_t traceIdLen_ = 0;
  char traceId_[kMaxTraceId] = {};
};

// specifyContext into a record's own context: the same fields and the same
// error, without allocating once the call site is cached and the calling
// thread knows its trace id. Only the error case allocates.
tunvex::Error fillContext(recordContext& out, int skip, const std::source_location& loc, const std::any& custom);

// The process's working directory followed by "/" ("/" when it cannot be
// determined), read once at the library's start-up.
const std::string& workingDir();

// A directory prefix removed from code paths. Empty: nothing in this
// system sets it (so the code path is the full path without its first "/").
inline constexpr std::string_view BuildDir;

// The caller `skip` frames further out than the one loc describes.
// Results are cached per call site (skip 0) or per code address.
Result<std::shared_ptr<const callerRecord>> extractCallerInfo(int skip, const std::source_location& loc);

// The context of one record: the call time first, then the caller (an
// errorContext with the error when skip is negative, "can not skip
// negative stack frames", or the caller cannot be found), the calling
// thread's trace id and the custom value.
std::pair<ContextPtr, tunvex::Error> specifyContext(int skip, const std::source_location& loc, std::any custom);

// The dotted form of a function name as std::source_location or the
// demangler writes it: "void ns::{anonymous}::K::run(int) const" ->
// "ns.K.run".
std::string dottedFuncName(std::string_view name);

}  // namespace tunvex::logging
