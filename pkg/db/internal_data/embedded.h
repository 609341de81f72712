// The JSON data files of this folder, embedded at build time (embed_json.cmake
// writes one source per file that defines its bytes).
#pragma once

#include <cstddef>
#include <string_view>

namespace tunvex::internal_data::embedded {

extern const unsigned char sys_config_json[];
extern const std::size_t sys_config_json_size;
extern const unsigned char url_desc_json[];
extern const std::size_t url_desc_json_size;
extern const unsigned char alert_rules_json[];
extern const std::size_t alert_rules_json_size;

inline std::string_view Text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace tunvex::internal_data::embedded
