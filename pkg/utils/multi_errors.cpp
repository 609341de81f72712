/*
 * Gathers errors into lists and renders a list as one text. The locked list holds its mutex for
 * the whole of a method, so a text or count shows one state of the list. The wrapped list takes no
 * lock.
 */
#include "pkg/utils/multi_errors.h"

namespace tunvex::utils {

MultiErrors& MultiErrors::Append(const Error& err) {
  std::lock_guard lock(mtx_);
  if (err) errs_.push_back(err);
  return *this;
}

void MultiErrors::Add(const Error& err) {
  std::lock_guard lock(mtx_);
  errs_.push_back(err);
}

int MultiErrors::Appends(const std::vector<Error>& errs) {
  std::lock_guard lock(mtx_);
  int n = 0;
  for (const Error& e : errs) {
    if (e) {
      errs_.push_back(e);
      ++n;
    }
  }
  return n;
}

bool MultiErrors::IsErr() const {
  std::lock_guard lock(mtx_);
  return !errs_.empty();
}

int MultiErrors::Len() const {
  std::lock_guard lock(mtx_);
  return static_cast<int>(errs_.size());
}

std::string MultiErrors::Text() const {
  std::lock_guard lock(mtx_);
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out.append("; ");
    out.append(errs_[i] ? errs_[i].Text() : std::string("<nil>"));
  }
  return out;
}

std::string WrappedError::Text() const {
  // The missing error is tested first, so a datum without an error still gives "".
  if (!err_) return "";
  if (!data_.has_value()) return err_.Text();
  return fmt::Sprintf("err:%s data:%v", err_, data_);
}

std::string MultiWrapErrors::Text() const {
  std::string out;
  int i = 1;
  for (const WrappedError& e : errs_) {
    // Earlier lines go in as a %s argument, so a percent sign in an error's text is not read as a
    // verb.
    out = fmt::Sprintf("%serr%d: %s\n", out, i, e.Text());
    ++i;
  }
  return fmt::Sprintf("%s\n", out);
}

}  // namespace tunvex::utils
