// The volume service's schema (uss.proto, package `usspb`): the service `Uss`
// with its 84 methods, 184 messages and 9 enumerations, generated into the C++
// namespace ::usspb (message code only, no client or server).
//
// The tool builds none of these messages; it only registers the file with the
// protobuf runtime at start-up, after the common types (pkg/proto/commonpb).
// The generated code is linked as object files so the registration happens
// although nothing references it; CheckRegistered proves that at start-up:
//
//   if (Error err = usspb::CheckRegistered()) return err;
//
// Inside namespace tunvex, `usspb::` names this helper namespace: write
// `::usspb::VolumeMetadata` for the generated types.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "uss.pb.h"  // IWYU pragma: export

namespace tunvex::usspb {

// The path under which the file is registered, and the names under which it
// records its two imports (each import resolves to a file of that name that
// re-exports the registered common file; see CMakeLists.txt).
inline constexpr std::string_view kUssFile = "uss.proto";
inline constexpr std::string_view kCodeMsgImport = "codeMsg.proto";
inline constexpr std::string_view kQosImport = "qos.proto";

// Succeeds when the common files (commonpb::CheckRegistered) and uss.proto
// are registered with the protobuf runtime (read as registered: their
// descriptors are built on first use), uss.proto's two imports resolve to
// the registered common files and its fields are bound to `common.CodeMsg`.
// Otherwise logs the problem at error level and returns it. Reads the
// runtime's registry without the descriptor pool's lock: call it on the
// start-up thread, before other threads use the protocols.
Error CheckRegistered();

}  // namespace tunvex::usspb
