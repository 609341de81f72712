/*
 * Shortens values for log lines, either to a size and digest or to a prefix.
 */
#include "pkg/logging/shown_value.h"

#include <openssl/evp.h>

#include <cstdint>

#include "pkg/base/fmt.h"

namespace tunvex::logging {

std::string SizeAndDigest(std::string_view v) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(v.data(), v.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 8 && i < len; ++i) fmt::AppendF(hex, "%02x", md[i]);
  return fmt::Sprintf("<%d bytes, sha256 %s>", static_cast<int64_t>(v.size()), hex);
}

size_t ShownPrefixLength(std::string_view v) {
  if (v.size() <= kShownValueLimit) return std::string::npos;
  // v[cut] is the first byte left out. While it continues a character, the cut moves back: a
  // two-byte character at 63 and 64 gives 63.
  size_t cut = kShownValuePrefix;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string CutMark(size_t size) { return fmt::Sprintf("...(%d bytes)", static_cast<int64_t>(size)); }

}  // namespace tunvex::logging
