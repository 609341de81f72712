// The functions of the query language with their argument and result types.
// Internal to the checker.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tunvex::exprcheck {

enum class ValueType : uint8_t { Scalar, Vector, Matrix, String };

// "scalar", "instant vector", "range vector" or "string".
std::string_view TypeName(ValueType t);

struct Function {
  std::string_view name;
  std::vector<ValueType> args;
  // 0: exactly args.size() arguments. Otherwise the last argument is
  // optional or repeats: n > 0 allows up to args.size() - 1 + n arguments,
  // -1 any number.
  int variadic = 0;
  ValueType result = ValueType::Vector;
};

// The function of that name (names are case-sensitive), or nullptr.
const Function* LookupFunction(std::string_view name);

}  // namespace tunvex::exprcheck
