#include "pkg/proto/usspb/usspb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include <string>

#include "pkg/logging/logging.h"
#include "pkg/proto/commonpb/commonpb.h"

namespace tunvex::usspb {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;

// The file as registered in the generated registry (its descriptors are
// built only on their first use).
bool registered(std::string_view path, FileDescriptorProto& out) {
  return DescriptorPool::internal_generated_database()->FindFileByName(std::string(path), &out);
}

// The import of `file` at `index` must carry the name `import` and stand for
// the registered file `target`: a registered file whose one public import is
// `target`.
Error checkImport(const FileDescriptorProto& file, int index, std::string_view import, std::string_view target) {
  FileDescriptorProto dep;
  if (index >= file.dependency_size() || file.dependency(index) != import || !registered(import, dep)) {
    return logging::Errorf("protocol file %s: import %d is not %s", kUssFile, index, import);
  }
  FileDescriptorProto real;
  if (dep.public_dependency_size() != 1 || dep.public_dependency(0) < 0 ||
      dep.public_dependency(0) >= dep.dependency_size() || dep.dependency(dep.public_dependency(0)) != target ||
      !registered(target, real)) {
    return logging::Errorf("protocol file %s: import %s does not resolve to %s", kUssFile, import, target);
  }
  return {};
}

}  // namespace

Error CheckRegistered() {
  if (Error err = commonpb::CheckRegistered()) return err;

  FileDescriptorProto file;
  if (!registered(kUssFile, file)) {
    return logging::Errorf("protocol file %s is not registered", kUssFile);
  }
  if (Error err = checkImport(file, 0, kCodeMsgImport, commonpb::kCodeMsgFile)) return err;
  if (Error err = checkImport(file, 1, kQosImport, commonpb::kQosFile)) return err;

  bool bound = false;
  if (file.package() == "usspb") {
    for (const auto& message : file.message_type()) {
      if (message.name() != "TrashVolCleanResponse") continue;
      for (const auto& field : message.field())
        bound = bound || (field.name() == "codeMsg" && field.type_name() == ".common.CodeMsg");
    }
  }
  if (!bound) return logging::Errorf("protocol file %s is not bound to common.CodeMsg", kUssFile);
  return {};
}

}  // namespace tunvex::usspb
