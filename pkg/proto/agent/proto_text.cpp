/*
 * Gives the formatters the text of enumeration numbers and messages through protobuf's runtime
 * descriptors and its one-line debug printer.
 */
#include "pkg/proto/agent/proto_text.h"

namespace tunvex::agentpb {

std::string EnumText(const google::protobuf::EnumDescriptor* desc, int number) {
  // desc must not be null.
  const google::protobuf::EnumValueDescriptor* value = desc->FindValueByNumber(number);
  return value != nullptr ? value->name() : std::to_string(number);
}

std::string MessageText(const google::protobuf::Message& msg) { return msg.ShortDebugString(); }

}  // namespace tunvex::agentpb
