// Error values of the whole code base.
//
// A function that can fail returns an `Error` (empty means success) or a
// `Result<T>` carrying a value and an `Error`. An `Error` is a cheap shared
// handle to an immutable error object; the kinds of errors (coded errors,
// wrapped errors, aggregates, "record not found") are types derived from
// `ErrorObject`. Process-wide fixed errors are compared by identity with ==.
//
//   Error e = NewError("bad input");
//   if (e) return e;
//   if (err.Is(db::ErrRecordNotFound)) ...
//   if (auto* coded = err.As<err_code::CodeMsg>()) ...
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tunvex {

class Error;

// The immutable object behind an Error. Subclasses must not change after
// construction: one object may be shared by many threads.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's text, as Go-style callers know it from Error().
  virtual std::string Text() const = 0;
  // The error this one wraps, or an empty Error.
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  // True when this holds an error (a failure), false for success.
  explicit operator bool() const { return object_ != nullptr; }
  bool IsNil() const { return object_ == nullptr; }

  // The error's text; the empty text when there is no error.
  std::string Text() const { return object_ ? object_->Text() : std::string(); }

  // The wrapped error, or an empty Error.
  Error Unwrap() const;

  // True when this error or one it wraps (through Unwrap) is `target`,
  // compared by identity.
  bool Is(const Error& target) const;

  // The object as the given kind, or nullptr when it is of another kind.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(object_.get());
  }

  const ErrorObject* get() const { return object_.get(); }
  const std::shared_ptr<const ErrorObject>& shared() const { return object_; }

  // Identity: two handles are equal when they share one object.
  friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// A plain error with a fixed text.
class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A new error with the given text (each call makes a distinct error).
Error NewError(std::string text);

// A value together with the error of the operation that made it. The value
// is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

// A fault: what should never happen. Thrown as an exception and caught only
// by the top-level recovery handler and by the transaction runner. When the
// fault carries an error value, `error()` holds it.
class Fault : public std::exception {
 public:
  explicit Fault(std::string what) : what_(std::move(what)) {}
  explicit Fault(Error err) : what_(err.Text()), error_(std::move(err)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const Error& error() const { return error_; }

 private:
  std::string what_;
  Error error_;
};

}  // namespace tunvex
