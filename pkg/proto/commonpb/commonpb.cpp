#include "pkg/proto/commonpb/commonpb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include <string>

#include "pkg/logging/logging.h"

namespace tunvex::commonpb {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;

// The file registered under `path`, which must declare the message `type`
// ("common.CodeMsg"). Read from the generated registry as registered, so
// the file's descriptors are built only on their first use.
Error checkFile(std::string_view path, std::string_view type) {
  FileDescriptorProto file;
  if (!DescriptorPool::internal_generated_database()->FindFileByName(std::string(path), &file)) {
    return logging::Errorf("protocol file %s is not registered", path);
  }
  const size_t dot = type.rfind('.');
  bool declared = false;
  if (dot != std::string_view::npos && file.package() == type.substr(0, dot)) {
    for (const auto& message : file.message_type()) declared = declared || message.name() == type.substr(dot + 1);
  }
  if (!declared) return logging::Errorf("protocol file %s does not declare %s", path, type);
  return {};
}

}  // namespace

Error CheckRegistered() {
  if (Error err = checkFile(kCodeMsgFile, "common.CodeMsg")) return err;
  return checkFile(kQosFile, "common.QoS");
}

}  // namespace tunvex::commonpb
