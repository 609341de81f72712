// Values of number and duration tokens, with the server's limits. Internal to
// the checker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunvex::exprcheck {

// The value of a Number token ("1.5e3", "0x1F", "Inf", "NaN"), or nullopt
// with the reason in `problem` when the server refuses it (a hexadecimal
// number beyond 2^63-1, a decimal that overflows a double, a bare exponent).
std::optional<double> ParseNumber(std::string_view text, std::string& problem);

// The length in nanoseconds of a Duration token ("1h30m", "500ms"): units in
// the order y w d h m s ms, each at most once, the total within 2^63-1 ns.
// nullopt with the reason in `problem` otherwise.
std::optional<int64_t> ParseDuration(std::string_view text, std::string& problem);

}  // namespace tunvex::exprcheck
