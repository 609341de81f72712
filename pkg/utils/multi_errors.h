// Error aggregates: several problems gathered into one error value, so that a
// check can report everything it found instead of stopping at the first.
//
//   auto errs = std::make_shared<utils::MultiErrors>();
//   errs->Append(checkA());
//   errs->Append(checkB());
//   if (errs->IsErr()) return Error(errs);   // text "a; b"
//
//   utils::MultiWrapErrors found;             // one thread only
//   found.Append(err, field_value);
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"

namespace tunvex::utils {

// A locked list of errors; its text joins the members' texts with "; ".
// Safe to share between threads.
class MultiErrors final : public ErrorObject {
 public:
  MultiErrors() = default;
  explicit MultiErrors(std::vector<Error> errs) : errs_(std::move(errs)) {}

  // Adds err unless it is absent.
  MultiErrors& Append(const Error& err);
  // Adds err, even an absent one (printed as "<nil>").
  void Add(const Error& err);
  // Adds every present error of the list in order; returns how many.
  int Appends(const std::vector<Error>& errs);
  bool IsErr() const;
  int Len() const;
  std::string Text() const override;

 private:
  mutable std::mutex mtx_;
  std::vector<Error> errs_;
};

// One error with an optional datum; member of MultiWrapErrors.
class WrappedError final : public ErrorObject {
 public:
  WrappedError(Error err, fmt::Value data) : err_(std::move(err)), data_(std::move(data)) {}

  // "" when there is no error; the error's text when there is no datum;
  // otherwise "err:%s data:%v".
  std::string Text() const override;
  Error Unwrap() const override { return err_; }
  const Error& err() const { return err_; }
  const fmt::Value& data() const { return data_; }

 private:
  Error err_;
  fmt::Value data_;
};

// A list of errors each with an optional datum, for one thread at a time.
class MultiWrapErrors final : public ErrorObject {
 public:
  // Adds err with the first datum (further data are ignored); an absent
  // error adds nothing.
  template <class... Data>
  MultiWrapErrors& Append(const Error& err, Data&&... data) {
    if (err) errs_.emplace_back(err, first(std::forward<Data>(data)...));
    return *this;
  }
  template <class... Data>
  void Add(const Error& err, Data&&... data) {
    Append(err, std::forward<Data>(data)...);
  }
  bool IsErr() const { return !errs_.empty(); }
  // A copy of the members, in order.
  std::vector<WrappedError> Datas() const { return errs_; }
  // "err1: <text>\n" per member, then one more "\n".
  std::string Text() const override;

 private:
  static fmt::Value first() { return {}; }
  template <class D, class... Rest>
  static fmt::Value first(D&& d, Rest&&...) {
    return fmt::Value(std::forward<D>(d));
  }
  std::vector<WrappedError> errs_;
};

}  // namespace tunvex::utils
