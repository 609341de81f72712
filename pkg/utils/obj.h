// The patterns of the object utilities (package obj), compiled once in the
// process start and used by no operation of this tool.
//
//   if (Error err = obj::Init()) ...               // process start, once
//   RE2::FullMatch(name, *obj::dns1123SubdomainRegexp);
#pragma once

#include <re2/re2.h>

#include "pkg/base/error.h"

namespace tunvex::obj {

// The parts of a camel-case name ("(^[^A-Z]*|[A-Z]*)([A-Z][^A-Z]+|$)").
inline constexpr const char* kCamelPattern = "(^[^A-Z]*|[A-Z]*)([A-Z][^A-Z]+|$)";
// A DNS-1123 subdomain: dot-separated lower-case labels of letters, digits
// and inner hyphens.
inline constexpr const char* kDns1123SubdomainPattern =
    R"(^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$)";

// Null until Init; then fixed for the life of the process.
extern const RE2* camel;
extern const RE2* dns1123SubdomainRegexp;

// Compiles both patterns (once; later calls do nothing). An error names a
// pattern that does not compile.
Error Init();

}  // namespace tunvex::obj
