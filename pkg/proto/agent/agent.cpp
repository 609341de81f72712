#include "pkg/proto/agent/agent.h"

#include <utility>

namespace tunvex::agentpb {

namespace {

constexpr int kEnumCount = 10;
constexpr int kMessageCount = 105;
constexpr int kMethodCount = 63;

template <class Reply, class Request>
CallResult<Reply> call(grpc::Status (::agent::AgentInstance::StubInterface::*method)(grpc::ClientContext*,
                                                                                     const Request&, Reply*),
                       ::agent::AgentInstance::StubInterface& stub, grpc::ClientContext* ctx, const Request& in) {
  Reply reply;
  CallResult<Reply> res;
  res.status = (stub.*method)(ctx, in, &reply);
  if (res.status.ok()) res.reply = std::move(reply);
  return res;
}

}  // namespace

Error CheckRegistered() {
  // Naming the generated descriptor keeps agent.pb.o in the link; the pool
  // lookup then proves its registration ran.
  const google::protobuf::FileDescriptor* linked = ::agent::Module_descriptor()->file();
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kProtoFile);
  if (file == nullptr || file != linked) {
    return NewError(std::string("protocol file ") + kProtoFile + " is not registered");
  }
  if (file->package() != "agent" || file->enum_type_count() != kEnumCount ||
      file->message_type_count() != kMessageCount || file->service_count() != 1 ||
      file->service(0)->method_count() != kMethodCount) {
    return NewError(std::string("protocol file ") + kProtoFile + " is registered with an unexpected schema");
  }
  Module_value();
  return {};
}

std::string String(::agent::Module m) { return EnumText(m); }

bool IsValid(::agent::Module m) {
  const int n = static_cast<int>(m);
  return n >= ::agent::UndefindModule && n <= ::agent::AGENT;
}

const std::map<std::string, int32_t, std::less<>>& Module_value() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, int32_t, std::less<>>();
    const google::protobuf::EnumDescriptor* desc = ::agent::Module_descriptor();
    for (int i = 0; i < desc->value_count(); ++i) {
      t->emplace(desc->value(i)->name(), desc->value(i)->number());
    }
    return t;
  }();
  return *table;
}

AgentInstanceClient::AgentInstanceClient(const std::shared_ptr<grpc::ChannelInterface>& channel)
    : stub_(::agent::AgentInstance::NewStub(channel)) {}

AgentInstanceClient::AgentInstanceClient(std::shared_ptr<::agent::AgentInstance::StubInterface> stub)
    : stub_(std::move(stub)) {}

CallResult<::agent::CommonResponse> AgentInstanceClient::StopInstance(grpc::ClientContext* ctx,
                                                                      const ::agent::StopInstanceRequest& in) const {
  return call(&::agent::AgentInstance::StubInterface::StopInstance, *stub_, ctx, in);
}

CallResult<::agent::CommonResponse> AgentInstanceClient::InternalReloadConf(
    grpc::ClientContext* ctx, const ::agent::InternalReloadConfRequest& in) const {
  return call(&::agent::AgentInstance::StubInterface::InternalReloadConf, *stub_, ctx, in);
}

}  // namespace tunvex::agentpb
