/*
 * Wraps the generated agent protocol code with a registration check, helpers for Module numbers
 * and a thin client. The check compares the registered schema with fixed counts and reports the
 * first mismatch as an Error. The client's two methods pass a stub method pointer to one shared
 * template, which makes the call and decides whether a reply is handed back. The client's state is
 * just the shared stub, and the name table is built once on first use.
 */
#include "pkg/proto/agent/agent.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include <utility>

namespace tunvex::agentpb {

namespace {

// These are compared for equality, so a change to the schema that adds or removes one of these
// items needs the matching number changed too, or CheckRegistered fails. Messages are counted at
// the top level; nested map entries are not included.
constexpr int kEnumCount = 10;
constexpr int kMessageCount = 105;
constexpr int kMethodCount = 63;

// The method pointer belongs to the stub interface and is dispatched virtually, so a mock stub
// takes the same path as a real one. The reply is moved out on an OK status; after a failure,
// whatever the stub wrote into it is dropped.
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
  // Calling into the generated code keeps agent.pb.o, and with it the
  // file's registration, in the link.
  if (!::agent::Module_IsValid(::agent::AGENT)) return NewError("the generated code of agent.proto is not linked");
  // Read as registered: the descriptors are built on their first use.
  google::protobuf::FileDescriptorProto file;
  if (!google::protobuf::DescriptorPool::internal_generated_database()->FindFileByName(kProtoFile, &file)) {
    return NewError(std::string("protocol file ") + kProtoFile + " is not registered");
  }
  // The service count is tested before service(0) is read, so the index is in range when the
  // method count is checked.
  if (file.package() != "agent" || file.enum_type_size() != kEnumCount || file.message_type_size() != kMessageCount ||
      file.service_size() != 1 || file.service(0).method_size() != kMethodCount) {
    return NewError(std::string("protocol file ") + kProtoFile + " is registered with an unexpected schema");
  }
  return {};
}

std::string String(::agent::Module m) { return EnumText(m); }

bool IsValid(::agent::Module m) {
  // Compared as an int because a proto3 enum can carry undeclared numbers such as -1 or 22.
  const int n = static_cast<int>(m);
  return n >= ::agent::UndefindModule && n <= ::agent::AGENT;
}

const std::map<std::string, int32_t, std::less<>>& Module_value() {
  // Initialized once, even with concurrent first callers, and never freed, so the returned
  // reference stays usable during static destruction.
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

// The stub must not be null: both calls dereference it unchecked.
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
