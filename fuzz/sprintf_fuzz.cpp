// The message formatter with a format known only at run time: any format
// renders against any operands (mismatches in the text), never a fault.
//
// Input: one byte choosing where the operand window starts, one byte its
// length, then the format.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"

namespace fmt = tunvex::fmt;

namespace {

struct Stringer {
  std::string String() const { return "stringer"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t start = data[0];
  const size_t length = data[1];
  std::string_view format(reinterpret_cast<const char*>(data + 2), size - 2);

  static const int64_t kMin = std::numeric_limits<int64_t>::min();
  static const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  static const std::string kBadUtf8 = "a\xff\xc3(\x01\xf4\x90\x80\x80z";
  static const std::optional<int> kNone;
  static const std::optional<int> kSome = 5;
  static const std::vector<int> kInts{1, -2, 3};
  static const std::vector<std::string> kTexts{"a", "b c", ""};
  static const std::map<std::string, int> kMap{{"b", 2}, {"a", 1}};
  static const std::map<int, std::vector<double>> kNested{{2, {0.5}}, {1, {}}};
  static const tunvex::Error kErr = tunvex::NewError("boom");
  static const tunvex::Error kNoErr;
  static const Stringer kStringer;
  static const int kTarget = 0;

  std::string all = fmt::Sprintf(
      fmt::Runtime(format), 42, -7, kMin, kMax, static_cast<uint8_t>(200), static_cast<int8_t>(-128), 'x', 0x1F600, 3.5,
      -0.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(), 1e300, 1.5f, "héllo",
      kBadUtf8, std::string_view(), true, nullptr, kNone, kSome, kInts, kTexts, kMap, kNested, kErr, kNoErr,
      std::chrono::milliseconds(90500), std::chrono::nanoseconds(kMin), &kTarget, kStringer);
  (void)all;
  std::string none = fmt::Sprintf(fmt::Runtime(format));
  (void)none;

  // A window of the same operands, so that every verb meets every kind in
  // any position.
  const fmt::Arg args[] = {
      fmt::internal::MakeArg(42),
      fmt::internal::MakeArg(kMin),
      fmt::internal::MakeArg(kMax),
      fmt::internal::MakeArg(-1),
      fmt::internal::MakeArg(1e-7),
      fmt::internal::MakeArg(-2.5f),
      fmt::internal::MakeArg("日本"),
      fmt::internal::MakeArg(kBadUtf8),
      fmt::internal::MakeArg(false),
      fmt::internal::MakeArg(kNone),
      fmt::internal::MakeArg(kInts),
      fmt::internal::MakeArg(kMap),
      fmt::internal::MakeArg(kErr),
      fmt::internal::MakeArg(kNoErr),
      fmt::internal::MakeArg(std::chrono::hours(-3)),
      fmt::internal::MakeArg(&kTarget),
      fmt::internal::MakeArg(kStringer),
  };
  constexpr size_t n = sizeof args / sizeof args[0];
  const size_t from = start % n;
  std::string window =
      fmt::VFormat(format, std::span<const fmt::Arg>(args + from, std::min(length % (n + 1), n - from)));
  (void)window;
  return 0;
}
