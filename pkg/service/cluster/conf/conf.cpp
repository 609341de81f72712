/*
 * Defines the shutdown timeout and the zone splits, whose counts sum to their key.
 */
#include "pkg/service/cluster/conf/conf.h"

namespace tunvex::conf {

int32_t ShutdownTimeout = 0;

const std::map<int, std::array<int, 3>> AllowAzDistributions = {
    {3, {1, 1, 1}},
    {5, {2, 2, 1}},
    {7, {3, 3, 1}},
};

}  // namespace tunvex::conf
