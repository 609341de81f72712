// The node-agent operations of the update command: push one configuration
// file to an instance's agent, and ask an agent to stop an instance.
//
//   if (Error err = agent::CallUpdateInstanceConf(instance, row)) return err;
//   if (Error err = agent::StopInstance(record, conf::ShutdownTimeout)) return err;
//
// Both address the agent at the record's first management address and the
// configured agent port, and keep no state.
#pragma once

#include <cstdint>

#include "pkg/base/error.h"
#include "pkg/model/deploy.h"

namespace tunvex::agent {

// Pushes the row's file (name and content) to the instance's agent with a
// batch configuration reload (operation 2, no reload command). A failed call
// and a reply whose codeMsg carries a non-zero code are failures.
Error CallUpdateInstanceConf(const model::Instance& instance, const model::InstanceConf& row);

// Asks the agent of the record's first management address to stop the
// record's instance. Success: the call succeeded and its reply has no
// codeMsg or code 0; otherwise the coded error of utils::GetGrpcError.
Error StopInstance(const model::TaskRecord& record, int32_t shutdownTimeout);

}  // namespace tunvex::agent
