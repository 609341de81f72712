// Process-wide settings of the cluster service, made at start-up and kept
// for the life of the process.
//
//   int32_t timeout = conf::ShutdownTimeout;                // sent with a stop request
//   const auto& zones = conf::AllowAzDistributions.at(5);  // {2, 2, 1}
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace tunvex::conf {

// The shutdown timeout (seconds) sent with a stop request; 0, and nothing in
// this tool sets it.
extern int32_t ShutdownTimeout;

// Replica count -> replicas placed in each of three availability zones:
// 3 -> (1, 1, 1), 5 -> (2, 2, 1), 7 -> (3, 3, 1).
extern const std::map<int, std::array<int, 3>> AllowAzDistributions;

}  // namespace tunvex::conf
