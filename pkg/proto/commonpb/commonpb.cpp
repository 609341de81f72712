#include "pkg/proto/commonpb/commonpb.h"

#include <google/protobuf/descriptor.h>

#include <string>

#include "pkg/logging/logging.h"

namespace tunvex::commonpb {

namespace {

using google::protobuf::DescriptorPool;

// The file registered under `path`, which must declare the message `type`.
Error checkFile(std::string_view path, std::string_view type) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName(std::string(path));
  if (file == nullptr) {
    return logging::Errorf("protocol file %s is not registered", path);
  }
  const auto* message = pool->FindMessageTypeByName(std::string(type));
  if (message == nullptr || message->file() != file) {
    return logging::Errorf("protocol file %s does not declare %s", path, type);
  }
  return {};
}

}  // namespace

Error CheckRegistered() {
  if (Error err = checkFile(kCodeMsgFile, "common.CodeMsg")) return err;
  return checkFile(kQosFile, "common.QoS");
}

}  // namespace tunvex::commonpb
