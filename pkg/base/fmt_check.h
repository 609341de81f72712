// Compile-time questions about the message formatter's operands, for
// checks that a type stays out of every text (a protected value):
//
//   static_assert(!fmt::Formattable<model::Secret>);
#pragma once

#include <iterator>
#include <type_traits>
#include <utility>

#include "pkg/base/fmt.h"

namespace tunvex::fmt {
namespace internal {

// Whether a T can be an operand: the kinds VerbsOf and MakeArg take.
template <class T>
constexpr bool CanFormat() {
  using U = Bare<T>;
  if constexpr (std::is_same_v<U, bool> || HasFormatter<U> || std::is_same_v<U, Error> || std::is_enum_v<U> ||
                std::is_integral_v<U> || std::is_floating_point_v<U> || StringLike<U> || IsDuration<U>::value ||
                std::is_null_pointer_v<U> || std::is_pointer_v<U> || Stringer<U>) {
    return true;
  } else if constexpr (IsOptional<U>::value) {
    return CanFormat<typename U::value_type>();
  } else if constexpr (MapLike<U>) {
    return CanFormat<typename U::key_type>() && CanFormat<typename U::mapped_type>();
  } else if constexpr (ListLike<U>) {
    return CanFormat<decltype(*std::begin(std::declval<const U&>()))>();
  } else {
    return false;
  }
}

}  // namespace internal

// A type that fmt can render: formatting a value of any other type does
// not compile.
template <class T>
concept Formattable = internal::CanFormat<T>();

}  // namespace tunvex::fmt
