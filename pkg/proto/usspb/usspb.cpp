#include "pkg/proto/usspb/usspb.h"

#include <google/protobuf/descriptor.h>

#include <string>

#include "pkg/logging/logging.h"
#include "pkg/proto/commonpb/commonpb.h"

namespace tunvex::usspb {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The import of `file` at `index` must carry the name `import` and stand for
// the registered file `target`.
Error checkImport(const FileDescriptor* file, int index, std::string_view import, std::string_view target) {
  const auto* pool = DescriptorPool::generated_pool();
  const FileDescriptor* dep = index < file->dependency_count() ? file->dependency(index) : nullptr;
  if (dep == nullptr || dep->name() != import) {
    return logging::Errorf("protocol file %s: import %d is not %s", kUssFile, index, import);
  }
  const FileDescriptor* real = pool->FindFileByName(std::string(target));
  if (dep->public_dependency_count() != 1 || dep->public_dependency(0) != real) {
    return logging::Errorf("protocol file %s: import %s does not resolve to %s", kUssFile, import, target);
  }
  return {};
}

}  // namespace

Error CheckRegistered() {
  if (Error err = commonpb::CheckRegistered()) return err;

  const auto* pool = DescriptorPool::generated_pool();
  const FileDescriptor* file = pool->FindFileByName(std::string(kUssFile));
  if (file == nullptr) {
    return logging::Errorf("protocol file %s is not registered", kUssFile);
  }
  if (Error err = checkImport(file, 0, kCodeMsgImport, commonpb::kCodeMsgFile)) return err;
  if (Error err = checkImport(file, 1, kQosImport, commonpb::kQosFile)) return err;

  const auto* response = pool->FindMessageTypeByName("usspb.TrashVolCleanResponse");
  const auto* field = response == nullptr ? nullptr : response->FindFieldByName("codeMsg");
  if (field == nullptr || field->message_type() != pool->FindMessageTypeByName("common.CodeMsg")) {
    return logging::Errorf("protocol file %s is not bound to common.CodeMsg", kUssFile);
  }
  return {};
}

}  // namespace tunvex::usspb
