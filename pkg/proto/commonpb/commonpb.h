// Common protocol types (package `common`): the reply status `CodeMsg`,
// `Extra`, `IpPort`, `QoS` and the shared enumerations, generated from
// codeMsg.proto and qos.proto into the C++ namespace ::common.
//
// The tool builds none of these messages; it only registers the two files with
// the protobuf runtime at start-up. The generated code is linked as object
// files, so the registration happens even though nothing references it;
// CheckRegistered proves that at start-up:
//
//   if (Error err = commonpb::CheckRegistered()) return err;
//   const auto* file = google::protobuf::DescriptorPool::generated_pool()
//                          ->FindFileByName(std::string(commonpb::kCodeMsgFile));
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "protobuffer/protobuffer/common/codeMsg.pb.h"  // IWYU pragma: export
#include "protobuffer/protobuffer/common/qos.pb.h"      // IWYU pragma: export

namespace tunvex::commonpb {

// The paths under which the two files are registered.
inline constexpr std::string_view kCodeMsgFile = "protobuffer/protobuffer/common/codeMsg.proto";
inline constexpr std::string_view kQosFile = "protobuffer/protobuffer/common/qos.proto";

// Succeeds when both files are registered with the protobuf runtime and
// declare `common.CodeMsg` and `common.QoS`; otherwise logs the problem at
// error level and returns it. Reads the files as registered (their
// descriptors are built on first use), from the runtime's registry without
// the descriptor pool's lock: call it on the start-up thread, before other
// threads use the protocols.
Error CheckRegistered();

}  // namespace tunvex::commonpb
