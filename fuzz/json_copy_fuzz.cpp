// The lenient JSON copy: any JSON value converts into every kind of target
// or leaves it unchanged with a type error, never a fault.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/json_copy.h"

using nlohmann::json;
using namespace tunvex::utils;

namespace {

template <class T>
void intoInt(const json& v) {
  T out = 7;
  (void)CopyToInt(v, out);
}

void intoEvery(const json& v) {
  (void)CheckEncodable(v);
  if (v.is_number()) (void)JsonNumberText(v);
  bool b = true;
  (void)CopyToBool(v, b);
  intoInt<int8_t>(v);
  intoInt<int16_t>(v);
  intoInt<int32_t>(v);
  intoInt<int64_t>(v);
  intoInt<uint8_t>(v);
  intoInt<uint16_t>(v);
  intoInt<uint32_t>(v);
  intoInt<uint64_t>(v);
  double d = 1;
  (void)CopyToDouble(v, d);
  float f = 1;
  (void)CopyToFloat(v, f);
  std::string s = "keep";
  (void)CopyToString(v, s);
  json any = 1;
  (void)CopyToAny(v, any);
  std::vector<uint8_t> bytes{1};
  (void)CopyToBytes(v, bytes);
  std::vector<int32_t> ints{1};
  (void)CopyToList(v, ints, [](const json& e, int32_t& o) { return CopyToInt(e, o); });
  std::vector<std::string> texts;
  (void)CopyToList(v, texts, CopyToString);
  std::map<std::string, double> byName{{"z", 0}};
  (void)CopyToMap(v, byName, CopyToDouble);
  std::map<int64_t, std::string> byNumber;
  (void)CopyToMap(v, byNumber, CopyToString);
  std::map<uint8_t, std::vector<float>> nested;
  (void)CopyToMap(v, nested, [](const json& e, std::vector<float>& o) { return CopyToList(e, o, CopyToFloat); });
  std::optional<uint16_t> ref;
  (void)CopyToOptional(v, ref, [](const json& e, uint16_t& o) { return CopyToInt(e, o); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json v = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return 0;
  intoEvery(v);
  // Elements and members one level down, as a record's columns see them.
  if (v.is_structured()) {
    for (const json& e : v) intoEvery(e);
  }
  return 0;
}
