/*
 * Turns a gRPC status and an optional reply into one coded Error. A failed status is judged by its
 * code alone; otherwise the reply's codeMsg is read through protobuf reflection, and a missing
 * reply gives the unknown error. Reflection getters abort on a field of another type, so the
 * helpers check presence and type before they read and fall back to a default.
 */
#include "pkg/utils/grpc_error.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

#include "pkg/common/err_code/err_code.h"
#include "pkg/logging/logging.h"

namespace tunvex::utils {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;


// The field `name` of m when it is a singular field, else nullptr.
const FieldDescriptor* singular(const Message& m, const char* name) {
  // Repeated fields are refused because the singular getters used on the result may not be called
  // on them.
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  return f != nullptr && !f->is_repeated() ? f : nullptr;
}

// Reads the code with the getter of its own type, so a 64-bit unsigned value keeps its full range.
// A missing field or one of another type gives "0", the same text as a code that is zero.
std::string decimalCode(const Message& status) {
  const FieldDescriptor* f = singular(status, "code");
  if (f == nullptr) return "0";
  const Reflection* r = status.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(status, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(status, f));
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(status, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(status, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // The number is read instead of the enum descriptor, so a value without a name in the schema
      // still prints.
      return std::to_string(r->GetEnumValue(status, f));
    default:
      return "0";
  }
}

// The entries of the text-to-text map `params`, when the status has one.
void addParams(const Message& status, err_code::DataMap& data) {
  const FieldDescriptor* f = status.GetDescriptor()->FindFieldByName("params");
  // Must come before message_type() is used, which is null for a field that is not a message.
  if (f == nullptr || !f->is_map()) return;
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING || value->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return;
  }
  // Reflection presents a map as a repeated field of entry messages, each with a key and a value.
  const Reflection* r = status.GetReflection();
  for (int i = 0, n = r->FieldSize(status, f); i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(status, f, i);
    const Reflection* er = entry.GetReflection();
    data[er->GetString(entry, key)] = er->GetString(entry, value);
  }
}

// The coded error of a reply's status, or none when it has no status.
Error replyError(const Message& reply) {
  const FieldDescriptor* f = singular(reply, "codeMsg");
  const Reflection* r = reply.GetReflection();
  // HasField separates an absent status from an empty one: without codeMsg there is no error,
  // while "codeMsg {}" goes on and becomes an error with code "0". A zero code is therefore not
  // treated as success here; the caller decides that beforehand.
  if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !r->HasField(reply, f)) return {};
  const Message& status = r->GetMessage(reply, f);
  err_code::DataMap data;
  addParams(status, data);
  std::string msg;
  if (const FieldDescriptor* m = singular(status, "msg"); m && m->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    msg = status.GetReflection()->GetString(status, m);
  }
  // Stored after the params so that the status's msg replaces a param that is also named "info".
  // It is set even when msg is missing, then as empty text.
  data["info"] = std::move(msg);
  return Error(std::make_shared<const err_code::CodeMsg>("06", decimalCode(status), std::move(data)));
}

}  // namespace

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // The empty name tells StatusText to print the number instead, for example "Code(42)" for
    // status 42.
    default:
      return "";
  }
}

std::string StatusText(const grpc::Status& status) {
  std::string_view name = StatusCodeName(status.error_code());
  std::string code = name.empty() ? fmt::Sprintf("Code(%d)", static_cast<int>(status.error_code())) : std::string(name);
  return fmt::Sprintf("rpc error: code = %s desc = %s", code, status.error_message());
}

Error GetGrpcError(const grpc::Status& status, const google::protobuf::Message* reply) {
  Error result;
  // A reply passed along with a failed status is ignored.
  if (!status.ok()) {
    logging::Errorf("call grpc error: %v", StatusText(status));
    // Decided by the status code: the message text is the peer's to choose.
    result = status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? err_code::KRDTimeOut()
                                                                        : err_code::GrpcServerError();
  } else if (reply != nullptr) {
    result = replyError(*reply);
  } else {
    result = err_code::UnknownError();
  }
  // Reached on all three paths, also when the reply had no status and result holds no error.
  logging::Errorf("grpc call failed [err:%s]", result);
  return result;
}

}  // namespace tunvex::utils
