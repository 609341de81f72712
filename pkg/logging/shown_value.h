// How a log line shows a value that may be long or secret: below the trace
// level the SQL trace and the gRPC call log cut long texts and show a file's
// content only by its size and digest.
//
//   if (size_t cut = logging::ShownPrefixLength(v); cut != std::string::npos)
//     line += v.substr(0, cut) + logging::CutMark(v.size());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunvex::logging {

// A text longer than kShownValueLimit bytes is cut to (about) its first
// kShownValuePrefix bytes.
inline constexpr size_t kShownValueLimit = 256;
inline constexpr size_t kShownValuePrefix = 64;

// "<N bytes, sha256 X>", X the first 16 hexadecimal digits of the SHA-256:
// a value told apart without showing it.
std::string SizeAndDigest(std::string_view v);

// Where v is cut: kShownValuePrefix bytes, less the bytes of a UTF-8
// character that would be split; npos when v is shown whole.
size_t ShownPrefixLength(std::string_view v);

// "...(N bytes)", what follows the prefix of a cut value of size bytes.
std::string CutMark(size_t size);

}  // namespace tunvex::logging
