/*
 * Walks chains of wrapped errors by identity; the default Unwrap returns an empty Error, which
 * ends the loop in Is.
 */
#include "pkg/base/error.h"

namespace tunvex {

Error ErrorObject::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return object_ ? object_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

}  // namespace tunvex
