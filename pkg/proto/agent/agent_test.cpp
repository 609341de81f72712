/*
 * Tests the agent protocol at three levels: encoded bytes of messages, the shape of the registered
 * schema, and the helpers and client built on top. Byte tests write expected encodings as hex
 * text, which FromHex and Hex convert in both directions. Schema tests look up descriptors in the
 * generated pool by name and walk them against tables kept in declaration order, so reordering the
 * schema fails them as well. The client test runs over a mock stub and needs no network. The tests
 * share no mutable state of their own and can run in any order.
 */
#include "pkg/proto/agent/agent.h"

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_mock.grpc.pb.h"
#include "pkg/base/fmt.h"

namespace tunvex::agentpb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::MethodDescriptor;

// "08 02 1a" -> the three bytes.
std::string FromHex(std::string_view hex) {
  // Spaces are dropped first so that digits pair up by position; "08 02" and "0802" give the same
  // two bytes.
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  // An empty string gives no bytes, and a single digit left over at the end is ignored.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    // Base 16 turns "1a" into 26. A pair that does not start with a hex digit makes stoi throw,
    // which fails the test instead of yielding a wrong byte.
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that 0xff gives the indexes 15 and 15; a signed char could
  // shift to a negative index. For 0x1a the indexes are 1 and 10, giving "1a".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The pool owns the result, so callers must not delete it. It is null when no file is registered
// under that name.
const FileDescriptor* File() { return DescriptorPool::generated_pool()->FindFileByName("agent.proto"); }

// Takes the message name without its package and returns null for a name the schema lacks, so
// callers assert on the result before using it.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* desc = DescriptorPool::generated_pool()->FindMessageTypeByName("agent." + name);
  if (desc == nullptr) return nullptr;
  // The prototype belongs to the factory; New() makes a separate empty message of the same
  // concrete type, which the caller owns.
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

// The second call runs just when the expectation fails, to print the reason.
TEST(AgentProto, CheckRegisteredSucceeds) { EXPECT_FALSE(CheckRegistered()) << CheckRegistered().Text(); }

// Golden encodings of what the manager sends and receives.
TEST(AgentProto, GoldenBytes) {
  ::agent::InternalReloadConfRequest push;
  // The enum values encode as 2 and 4, which is why the expected bytes start with 08 02 10 04.
  // Field 4 is left unset and therefore leaves no trace between 1a and 2a.
  push.set_op(::agent::BatchConfReloadCmd);
  push.set_module(::agent::KRD);
  push.set_instanceid("i-1");
  push.add_confpath("qengine.conf");
  push.add_confcontent("a=1\n");

  ::agent::StopInstanceRequest stop;
  stop.set_module(::agent::KRD);
  stop.set_instanceid("i-1");
  // Setting a plain proto3 number to 0 is the same as not setting it: the "stop" row expects
  // fields 1 and 2 and nothing for the timeout.
  stop.set_shutdowntimeout(0);
  ::agent::StopInstanceRequest stopWithTimeout = stop;
  // A timeout of 30 adds 18 1e: the tag of field 3 as a varint, then 0x1e.
  stopWithTimeout.set_shutdowntimeout(30);

  ::agent::CommonResponse failed;
  failed.mutable_codemsg()->set_code(5);
  failed.mutable_codemsg()->set_msg("busy");
  ::agent::CommonResponse emptyCodeMsg;
  // Calling the mutable accessor is enough to make the sub-message present. It then encodes as 0a
  // 00, a tag with length zero, where an untouched reply encodes to nothing.
  emptyCodeMsg.mutable_codemsg();

  ::agent::DeletePartRequest packed;
  // 300 needs two varint bytes: its low seven bits are 44, which with the continuation bit is ac,
  // and the remaining 2 follows as 02. With 1 and 2 the packed payload is four bytes long, hence
  // 2a 04.
  for (int n : {1, 2, 300}) packed.add_partitionids(n);

  ::agent::CreateInstanceRequest withMap;
  (*withMap.mutable_volumes())["a"] = "b";

  ::agent::AgentCallbackRequest callback;
  callback.set_serverid("s");
  // This opcode has the number 0, so it is not written and the encoding holds the server id alone.
  callback.set_opcode(::agent::INSTANCE_STATUS);
  ::agent::AgentCallbackRequest callbackPci = callback;
  // An empty sub-message still counts as present and appends 42 00, the tag of field 8 with length
  // zero.
  callbackPci.mutable_pciinfo();

  // The message is held by reference. The named messages above outlive the array, and the
  // temporaries in the rows live as long as the array does because brace initialization of an
  // aggregate extends them. The map row has a single entry, since protobuf does not promise an
  // order among several.
  struct Case {
    const char* name;
    const Message& msg;
    const char* hex;
  } cases[] = {
      // op 2, module 4, instance id, one path, one content: fields 1, 2, 3, 5, 6 only.
      {"push", push, "08 02 10 04 1a 03 69 2d 31 2a 0c 71 65 6e 67 69 6e 65 2e 63 6f 6e 66 32 04 61 3d 31 0a"},
      {"stop", stop, "08 04 12 03 69 2d 31"},
      {"stop with timeout", stopWithTimeout, "08 04 12 03 69 2d 31 18 1e"},
      {"reply code 5", failed, "0a 08 08 05 12 04 62 75 73 79"},
      {"reply without codeMsg", ::agent::CommonResponse(), ""},
      {"reply with empty codeMsg", emptyCodeMsg, "0a 00"},
      {"packed numbers", packed, "2a 04 01 02 ac 02"},
      {"map entry", withMap, "32 06 0a 01 61 12 01 62"},
      {"opcode 0 is not written", callback, "0a 01 73"},
      {"empty PciInfo present", callbackPci, "0a 01 73 42 00"},
      {"empty request", ::agent::EmptyRequest(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing hex text makes a mismatch readable, and passing the expected text through both
    // helpers evens out its spacing.
    EXPECT_EQ(Hex(c.msg.SerializeAsString()), Hex(FromHex(c.hex)));
    // New() on the row's message gives an empty one of the same type, so one loop can decode rows
    // of different message types.
    std::unique_ptr<Message> decoded(c.msg.New());
    ASSERT_TRUE(decoded->ParseFromString(FromHex(c.hex)));
    // Messages have no equality operator, so the decoded one is compared through its encoding.
    EXPECT_EQ(decoded->SerializeAsString(), c.msg.SerializeAsString());
  }
}

TEST(AgentProto, ZeroBytesDecodeToAReplyWithoutCodeMsg) {
  ::agent::CommonResponse reply;
  // Zero bytes are a valid proto3 encoding in which nothing is set, so parsing succeeds.
  ASSERT_TRUE(reply.ParseFromString(""));
  EXPECT_FALSE(reply.has_codemsg());
  // Reading through the absent sub-message returns the default instance and does not create it.
  // Code 0 therefore cannot tell a missing codeMsg from one that carries 0; has_codemsg can.
  EXPECT_EQ(reply.codemsg().code(), 0u);
  EXPECT_EQ(reply.codemsg().msg(), "");
}

TEST(AgentProto, NumbersAreDecodedPackedOrOneByOne) {
  ::agent::AllocateHugePagesRequest req;
  // Field 3 arrives as two separate varints, 18 01 and 18 02, and field 4 as one packed block, 22
  // 02 03 04. A parser has to accept both forms for repeated numbers.
  ASSERT_TRUE(req.ParseFromString(FromHex("18 01 18 02 22 02 03 04")));
  EXPECT_THAT(req.numanodes(), testing::ElementsAre(1, 2));
  EXPECT_THAT(req.pagesize(), testing::ElementsAre(3, 4));
  // Encoding uses the packed form whatever form was read: field 3 becomes 1a 02 01 02, with the
  // wire type in its tag changed from 0 to 2. Bytes relayed through a decode can thus differ while
  // the values are equal.
  EXPECT_EQ(Hex(req.SerializeAsString()), "1a 02 01 02 22 02 03 04");
}

// Unknown field numbers (also the gaps of the schema) and unknown enumeration
// numbers survive a decode and encode unchanged.
TEST(AgentProto, UnknownFieldsAndEnumNumbersAreKept) {
  // The C++ runtime writes known fields first and the kept unknown ones after them. The rows
  // therefore put their unknown fields last, even field 1 after field 2 in
  // CallRemoteCpFileResponse; any other order would not come back byte for byte.
  struct Case {
    const char* message;
    const char* hex;
  } cases[] = {
      {"StopInstanceRequest", "08 63 12 01 78 48 07"},  // module 99, field 9
      {"UpdateInstanceRequest", "08 04 1a 01 78"},      // field 3 is a gap
      {"UpdateContainCpuAndMemoryRequest", "0a 01 78 10 05"},
      {"ShellRequest", "0a 02 6c 73 12 01 78"},
      {"ReloadThirdConfRequest", "1a 01 78"},
      {"CallRemoteCpFileResponse", "12 01 64 0a 01 78"},                        // data is field 2; field 1 unknown
      {"DiskInfo", "08 01 58 07"},                                              // field 11 is a gap
      {"CommonResponse", "0a 02 08 05 10 01"},                                  // codeMsg, then field 2 unknown
      {"InternalReloadConfRequest", "08 09 10 ff ff ff ff ff ff ff ff ff 01"},  // op 9, module -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::unique_ptr<Message> msg = NewMessage(c.message);
    // Stops the test at a misspelled or removed message name, before the pointer is used.
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(msg->ParseFromString(FromHex(c.hex)));
    EXPECT_EQ(Hex(msg->SerializeAsString()), Hex(FromHex(c.hex)));
  }

  ::agent::StopInstanceRequest stop;
  // 0x63 is 99, a module the schema does not name. Proto3 enums are open, so the accessor returns
  // the raw number rather than a default.
  ASSERT_TRUE(stop.ParseFromString(FromHex("08 63")));
  EXPECT_EQ(static_cast<int>(stop.module()), 99);
  ::agent::InternalReloadConfRequest push;
  // A negative enum number is sign-extended to 64 bits before encoding, so -1 takes ten varint
  // bytes: nine ff and a final 01.
  ASSERT_TRUE(push.ParseFromString(FromHex("08 09 10 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(static_cast<int>(push.op()), 9);
  EXPECT_EQ(static_cast<int>(push.module()), -1);
}

TEST(AgentProto, ModuleHelpers) {
  // The rows sit on two separate borders: 14 and 15, where validity ends, and 21 and 22, where
  // names end. 15 to 21 thus have a name and are still not valid.
  struct Case {
    int number;
    const char* text;
    bool valid;
  } cases[] = {
      {0, "UndefindModule", true}, {1, "LOADBLANCE", true}, {4, "KRD", true},  {14, "AGENT", true},
      {15, "QMONITOR", false},     {21, "ECIndex", false},  {22, "22", false}, {-1, "-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The cast is well defined for 22 and -1 too, because the generated enum has a fixed 32-bit
    // underlying type.
    const auto m = static_cast<::agent::Module>(c.number);
    EXPECT_EQ(String(m), c.text);
    EXPECT_EQ(IsValid(m), c.valid);
  }

  const auto& table = Module_value();
  // One entry for each number from 0 to 21; numbers outside the schema get a text from String but
  // have no entry here.
  EXPECT_EQ(table.size(), 22u);
  EXPECT_EQ(table.at("KRD"), 4);
  EXPECT_EQ(table.at("UndefindModule"), 0);
  EXPECT_EQ(table.at("ECIndex"), 21);
  // Lookup is by exact spelling: lower case, the empty string and the tidied-up "LOADBALANCE" all
  // miss, as the schema spells that value LOADBLANCE.
  EXPECT_FALSE(table.contains("krd"));
  EXPECT_FALSE(table.contains(""));
  EXPECT_FALSE(table.contains("LOADBALANCE"));
}

TEST(AgentProto, EnumTextOfOtherEnumerations) {
  EXPECT_EQ(EnumText(::agent::Undefind), "Undefind");
  // The declared value name comes back whole; a prefix that repeats the enum's name is not cut
  // off.
  EXPECT_EQ(EnumText(::agent::SyncTask_Type_Undefined), "SyncTask_Type_Undefined");
  EXPECT_EQ(EnumText(::agent::CallBack_State_Reset), "CallBack_State_Reset");
  // Location has two values and no number 2, so the decimal number is the text.
  EXPECT_EQ(EnumText(static_cast<::agent::Location>(2)), "2");
  // This overload takes the descriptor and a plain number, for callers that have no typed enum
  // value at hand.
  EXPECT_EQ(EnumText(::agent::InternalOp_descriptor(), -7), "-7");
}

TEST(AgentProto, Formatting) {
  ::agent::CommonResponse reply;
  reply.mutable_codemsg()->set_code(5);
  reply.mutable_codemsg()->set_msg("busy");
  ::agent::StopInstanceRequest stop;
  stop.set_module(::agent::KRD);
  stop.set_instanceid("i-1");
  // The pointer is null but keeps its message type, which is how it reaches the same formatting as
  // a real message pointer.
  const ::agent::CommonResponse* absent = nullptr;
  const auto unknown = static_cast<::agent::Module>(22);

  // Messages print on a single line with the field names as the schema spells them, codeMsg and
  // not the lower-case accessor name.
  EXPECT_EQ(fmt::Sprintf("%v", reply), "codeMsg { code: 5 msg: \"busy\" }");
  // A pointer to a message prints the message, not an address.
  EXPECT_EQ(fmt::Sprintf("%s", &stop), "module: KRD instanceId: \"i-1\"");
  // An absent message and an empty one stay distinguishable: the null pointer prints <nil>, the
  // empty message on the next line prints nothing.
  EXPECT_EQ(fmt::Sprintf("%v", absent), "<nil>");
  EXPECT_EQ(fmt::Sprintf("%v", ::agent::CommonResponse()), "");
  // The verb picks the form: %v gives the name and %d the number of the same value.
  EXPECT_EQ(fmt::Sprintf("%v/%d", ::agent::KRD, ::agent::KRD), "KRD/4");
  // With no name to show, 22 falls back to its digits, and %q puts quotes around the name.
  EXPECT_EQ(fmt::Sprintf("%v %q", unknown, ::agent::ECIndex), "22 \"ECIndex\"");
  EXPECT_EQ(fmt::Sprint(::agent::PD, 1), "PD 1");
}

TEST(AgentProto, FileShape) {
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "agent");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The schema imports no other file, so its registration does not depend on another one.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->options().go_package(), "pkg/proto/agent");

  // Names and sizes are parallel lists in declaration order; a new enum needs an entry in both at
  // the same position.
  const std::vector<std::string> enums = {"Status",        "Module",        "Cmd",    "InternalOp", "SyncTaskType",
                                          "SyncTaskState", "CallBackState", "Opcode", "LogType",    "Location"};
  const std::vector<int> enumSizes = {7, 22, 7, 4, 2, 7, 5, 10, 3, 2};
  // Has to stop the test when the counts differ, since the loop indexes both lists by the schema's
  // count.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
    EXPECT_EQ(file->enum_type(i)->value_count(), enumSizes[i]) << enums[i];
  }

  // The position matters as well as the name: a message inserted in the middle shifts the later
  // ones and fails them all. New messages go into this list where the schema declares them.
  const std::vector<std::string> messages = {
      "AgentRpcStateRequest",
      "AgentRpcStateResponse",
      "CommonResponse",
      "EmptyRequest",
      "Conf",
      "CreateInstanceRequest",
      "SyncInstanceRequest",
      "StopInstanceRequest",
      "DeleteInstanceRequest",
      "RestartInstanceRequest",
      "StartInstanceRequest",
      "UpgradeInstanceRequest",
      "UpdateInstanceRequest",
      "ShellRequest",
      "CreateLogTailRequest",
      "UpdateLogTailRequest",
      "DeleteLogTailRequest",
      "LogTailResult",
      "CreateLogResultByBatchRequest",
      "ShellResponse",
      "ExecInstanceCmdRequest",
      "ExecInstanceCmdResponse",
      "ExecHostCmdRequest",
      "CleanQuitRequest",
      "ExecHostCmdResponse",
      "CheckDiskRequest",
      "CheckDiskResponse",
      "PartDiskRequest",
      "DeletePartRequest",
      "DeleteLvmRequest",
      "PartDiskResponse",
      "SetDiskModeRequest",
      "MountDiskRequest",
      "DiskLocateRequest",
      "SetDiskModeResponse",
      "CollectSqliteBackRequest",
      "InfoCollectRequest",
      "InfoCollectResponse",
      "DownInfoCollectFileRequest",
      "CollectSqliteBackResponse",
      "CallRemoteCpFileRequest",
      "CommitSyncTaskRequest",
      "QuerySyncTaskRequest",
      "TerminateTaskRequest",
      "CallbackSyncTaskResultRequest",
      "CallRemoteCpFileResponse",
      "CommitSyncTaskResponse",
      "SyncTaskResponse",
      "CallbackSyncTaskResultResponse",
      "FileChunk",
      "Acknowledgment",
      "DownInfoCollectFileResponse",
      "FindFilterFilePathRequest",
      "FindFilterFilePathResponse",
      "TransferBackFileToManagerRequest",
      "TransferBackFileToManagerResponse",
      "IndexManagerNodeFileRequest",
      "IndexManagerNodeFileResponse",
      "AllocateHugePagesRequest",
      "AllocateHugePagesByCoreRequest",
      "GetIpNumaNodeRequest",
      "GetIpNumaNodeResponse",
      "ReloadConfResponse",
      "ReloadConfRequest",
      "InternalReloadConfRequest",
      "ReloadAgentConfResponse",
      "ReloadAgentConfRequest",
      "UpgradeAgentRequest",
      "RestartRequest",
      "QueryInstanceStatusRequest",
      "QueryInstanceStatusResponse",
      "AgentCallbackRequest",
      "OsdOverLimitInfo",
      "InstanceStatusInfo",
      "ServerInfo",
      "DiskInfo",
      "NicInfo",
      "NumaInfo",
      "PciInfo",
      "AgentHBInfo",
      "QueryInstanceLogListRequest",
      "QueryInstanceLogListResponse",
      "QueryLogsRequest",
      "QueryLogsResponse",
      "CodeMsg",
      "SetNtpServerRequest",
      "ControlSnmpRequest",
      "GetFcAddressRequest",
      "GetFcAddressResponse",
      "ThirdConf",
      "ReloadThirdConfRequest",
      "ReloadThirdConfResponse",
      "UpdateIrqCpusRequest",
      "GetServerContainerInfoRequest",
      "GetServerContainerInfoResponse",
      "GetServerAllContainerRequest",
      "GetServerAllContainerResponse",
      "ContainerInfo",
      "Ports",
      "Mount",
      "HardwareReportRequest",
      "UpdateContainCpuAndMemoryRequest",
      "LimitNetworkBandwidthRequest",
      "HugePageDistributionResponse",
      "CheckPortUsableRequest",
  };
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  int mapEntries = 0;
  std::vector<std::string> entryNames;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* msg = file->message_type(i);
    EXPECT_EQ(msg->name(), messages[i]) << "index " << i;
    // Proto3 implements an optional scalar as a synthetic oneof, so a count of 0 rules out those
    // fields along with ordinary oneofs.
    EXPECT_EQ(msg->oneof_decl_count(), 0) << msg->name();
    // A map field is compiled into a nested entry message. Requiring nested types to be map
    // entries means that no message here declares a nested message of its own, and that counting
    // them counts the map fields.
    for (int j = 0; j < msg->nested_type_count(); ++j) {
      EXPECT_TRUE(msg->nested_type(j)->options().map_entry()) << msg->nested_type(j)->full_name();
      entryNames.push_back(msg->nested_type(j)->full_name());
      ++mapEntries;
    }
  }
  EXPECT_EQ(mapEntries, 15);
  // Four entry names are pinned here; the others are covered by the total alone. An entry takes
  // its name from its map field, so renaming the field changes it.
  EXPECT_THAT(entryNames, testing::IsSupersetOf({"agent.CreateInstanceRequest.DockerOptEntry",
                                                 "agent.SyncInstanceRequest.InstanceStatusEntry",
                                                 "agent.NumaInfo.NumaCpuEntry", "agent.NumaInfo.NumaMemEntry"}));
}

// Spellings, numbers and JSON names that differ from what a reader would guess.
TEST(AgentProto, FieldsThatAreEasyToGetWrong) {
  // The JSON name is derived from the field name by dropping underscores and capitalizing the
  // letter after each: cmd_param becomes cmdParam. Names without underscores stay as they are,
  // including a leading capital as in Cpu or QClusterId.
  struct Case {
    const char* message;
    const char* field;
    int number;
    const char* json;
  } cases[] = {
      {"CreateInstanceRequest", "healthCheck", 9, "healthCheck"},
      {"UpgradeInstanceRequest", "healthChcek", 8, "healthChcek"},
      {"UpgradeInstanceRequest", "shutdownTimeout", 10, "shutdownTimeout"},
      {"UpdateInstanceRequest", "args", 4, "args"},
      {"UpdateContainCpuAndMemoryRequest", "Cpu", 3, "Cpu"},
      {"ShellRequest", "args", 3, "args"},
      {"ReloadThirdConfRequest", "cmdLocation", 4, "cmdLocation"},
      {"ReloadThirdConfRequest", "keyLock", 5, "keyLock"},
      {"ReloadConfRequest", "reloadCmd", 5, "reloadCmd"},
      {"CallRemoteCpFileResponse", "data", 2, "data"},
      {"DiskInfo", "startBlock", 12, "startBlock"},
      {"DiskInfo", "partInfo", 27, "partInfo"},
      {"ServerInfo", "cpuCount", 18, "cpuCount"},
      {"ThirdConf", "conText", 2, "conText"},
      {"GetServerContainerInfoRequest", "InstanceId", 1, "InstanceId"},
      {"MountDiskRequest", "byid", 2, "byid"},
      {"FindFilterFilePathRequest", "findCMD", 1, "findCMD"},
      {"LogTailResult", "logtailID", 4, "logtailID"},
      {"ContainerInfo", "ID", 1, "ID"},
      {"LimitNetworkBandwidthRequest", "QClusterId", 4, "QClusterId"},
      {"CollectSqliteBackRequest", "cmd_param", 1, "cmdParam"},
      {"IndexManagerNodeFileRequest", "dest_path", 2, "destPath"},
      {"SyncTaskResponse", "task_info", 6, "taskInfo"},
      {"TransferBackFileToManagerRequest", "file_path", 2, "filePath"},
      {"AgentCallbackRequest", "OsdOverLimitInfo", 10, "OsdOverLimitInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    // The message is created just to reach its descriptor by name.
    std::unique_ptr<Message> msg = NewMessage(c.message);
    ASSERT_NE(msg, nullptr);
    // The search is case-sensitive and by the schema's spelling, so healthChcek is found in
    // UpgradeInstanceRequest exactly as it is written there.
    const FieldDescriptor* field = msg->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->json_name(), c.json);
    // Presence would be true for a single sub-message or an optional scalar. False means a reader
    // cannot tell a field that was never set from one set to zero or left empty.
    EXPECT_FALSE(field->has_presence());
  }
  // These numbers are gaps, not fields. Bytes that arrive under them are kept as unknown fields,
  // as the rows for the same three messages show in UnknownFieldsAndEnumNumbersAreKept.
  EXPECT_EQ(::agent::DiskInfo::descriptor()->FindFieldByNumber(11), nullptr);
  EXPECT_EQ(::agent::UpdateInstanceRequest::descriptor()->FindFieldByNumber(3), nullptr);
  EXPECT_EQ(::agent::CallRemoteCpFileResponse::descriptor()->FindFieldByNumber(1), nullptr);
}

TEST(AgentProto, ServiceMethods) {
  enum Kind { kUnary, kServerStream, kClientStream, kBidi };
  // Rows follow the service's declaration order, and the loop below compares them by index.
  // Request and reply are message names without the package; several methods share a type, as
  // UmountDisk does with MountDiskRequest.
  struct Method {
    const char* name;
    const char* request;
    const char* reply;
    Kind kind;
  } methods[] = {
      {"AgentRpcState", "AgentRpcStateRequest", "AgentRpcStateResponse", kUnary},
      {"GetServerAllContainer", "GetServerAllContainerRequest", "GetServerAllContainerResponse", kUnary},
      {"GetServerContainerInfo", "GetServerContainerInfoRequest", "GetServerContainerInfoResponse", kUnary},
      {"CreateInstance", "CreateInstanceRequest", "CommonResponse", kUnary},
      {"StopInstance", "StopInstanceRequest", "CommonResponse", kUnary},
      {"DeleteInstance", "DeleteInstanceRequest", "CommonResponse", kUnary},
      {"RestartInstance", "RestartInstanceRequest", "CommonResponse", kUnary},
      {"UpgradeInstance", "UpgradeInstanceRequest", "CommonResponse", kUnary},
      {"UpdateInstance", "UpdateInstanceRequest", "CommonResponse", kUnary},
      {"StartInstance", "StartInstanceRequest", "CommonResponse", kUnary},
      {"ReloadConf", "ReloadConfRequest", "ReloadConfResponse", kUnary},
      {"InternalReloadConf", "InternalReloadConfRequest", "CommonResponse", kUnary},
      {"QueryInstanceStatus", "QueryInstanceStatusRequest", "QueryInstanceStatusResponse", kUnary},
      {"AgentCallback", "AgentCallbackRequest", "CommonResponse", kUnary},
      {"SyncInstance", "SyncInstanceRequest", "CommonResponse", kUnary},
      {"QueryInstanceLogList", "QueryInstanceLogListRequest", "QueryInstanceLogListResponse", kUnary},
      {"QueryInstanceLogs", "QueryLogsRequest", "QueryLogsResponse", kServerStream},
      {"CreateLogTail", "CreateLogTailRequest", "CommonResponse", kUnary},
      {"UpdateLogTail", "UpdateLogTailRequest", "CommonResponse", kUnary},
      {"DeleteLogTail", "DeleteLogTailRequest", "CommonResponse", kUnary},
      {"CreateLogResultByBatch", "CreateLogResultByBatchRequest", "CommonResponse", kUnary},
      {"ExecInstanceCmd", "ExecInstanceCmdRequest", "ExecInstanceCmdResponse", kUnary},
      {"ExecHostCmd", "ExecHostCmdRequest", "ExecHostCmdResponse", kUnary},
      {"CleanQuit", "CleanQuitRequest", "CommonResponse", kUnary},
      {"ExecInstanceShell", "ExecInstanceCmdRequest", "ExecInstanceCmdResponse", kBidi},
      {"HostShell", "ShellRequest", "ShellResponse", kBidi},
      {"ReloadAgentConf", "ReloadAgentConfRequest", "ReloadAgentConfResponse", kUnary},
      {"RestartAgent", "RestartRequest", "CommonResponse", kUnary},
      {"AllocateHugePages", "AllocateHugePagesRequest", "CommonResponse", kUnary},
      {"AllocateHugePagesByCore", "AllocateHugePagesByCoreRequest", "CommonResponse", kUnary},
      {"GetIpNumaNode", "GetIpNumaNodeRequest", "GetIpNumaNodeResponse", kUnary},
      {"CheckDiskInfo", "CheckDiskRequest", "CheckDiskResponse", kUnary},
      {"PartDisk", "PartDiskRequest", "PartDiskResponse", kUnary},
      {"DeletePart", "DeletePartRequest", "CommonResponse", kUnary},
      {"DeleteLvm", "DeleteLvmRequest", "CommonResponse", kUnary},
      {"SetDiskMode", "SetDiskModeRequest", "CommonResponse", kUnary},
      {"MountDisk", "MountDiskRequest", "CommonResponse", kUnary},
      {"UmountDisk", "MountDiskRequest", "CommonResponse", kUnary},
      {"DiskLocate", "DiskLocateRequest", "CommonResponse", kUnary},
      {"CollectSqliteBack", "CollectSqliteBackRequest", "CollectSqliteBackResponse", kServerStream},
      {"TransferBackFileToManager", "TransferBackFileToManagerRequest", "TransferBackFileToManagerResponse",
       kClientStream},
      {"InfoCollect", "InfoCollectRequest", "InfoCollectResponse", kUnary},
      {"FindFilterFilePath", "FindFilterFilePathRequest", "FindFilterFilePathResponse", kUnary},
      {"DownInfoCollectFile", "DownInfoCollectFileRequest", "DownInfoCollectFileResponse", kServerStream},
      {"IndexManagerNodeFile", "IndexManagerNodeFileRequest", "IndexManagerNodeFileResponse", kServerStream},
      {"SetNtpServer", "SetNtpServerRequest", "CommonResponse", kUnary},
      {"ControlSnmp", "ControlSnmpRequest", "CommonResponse", kUnary},
      {"CallRemotePushFile", "FileChunk", "CallRemoteCpFileResponse", kClientStream},
      {"CallRemotePullFile", "CallRemoteCpFileRequest", "FileChunk", kServerStream},
      {"CallRemoteTransferFile", "FileChunk", "Acknowledgment", kBidi},
      {"CommitSyncTask", "CommitSyncTaskRequest", "CommitSyncTaskResponse", kUnary},
      {"QuerySyncTask", "QuerySyncTaskRequest", "SyncTaskResponse", kUnary},
      {"TerminateSyncTask", "TerminateTaskRequest", "SyncTaskResponse", kUnary},
      {"CallbackSyncTaskResult", "CallbackSyncTaskResultRequest", "CallbackSyncTaskResultResponse", kUnary},
      {"GetFcAddress", "GetFcAddressRequest", "GetFcAddressResponse", kUnary},
      {"ReloadThirdConf", "ReloadThirdConfRequest", "ReloadThirdConfResponse", kUnary},
      {"ZapDevice", "CreateInstanceRequest", "CommonResponse", kUnary},
      {"UpdateIrqCpus", "UpdateIrqCpusRequest", "CommonResponse", kUnary},
      {"HardwareReport", "HardwareReportRequest", "CommonResponse", kUnary},
      {"UpdateContainCpuAndMemory", "UpdateContainCpuAndMemoryRequest", "CommonResponse", kUnary},
      {"LimitNetworkBandwidth", "LimitNetworkBandwidthRequest", "CommonResponse", kUnary},
      {"GetCurrHugePageDistribution", "EmptyRequest", "HugePageDistributionResponse", kUnary},
      {"CheckPortUsable", "CheckPortUsableRequest", "CommonResponse", kUnary},
  };
  const FileDescriptor* file = File();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "agent.AgentInstance");
  // Guards the indexing of the table in the loop, so it must end the test on a mismatch.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(methods)));
  // The literal total stands apart from the table: removing a method and its row together would
  // pass the line above but not this one. CheckRegistered expects the same number at start-up.
  ASSERT_EQ(service->method_count(), 63);

  std::map<Kind, int> kinds;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    const Method& want = methods[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->input_type()->name(), want.request);
    EXPECT_EQ(m->output_type()->name(), want.reply);
    // Two flags give four kinds. HostShell streams both ways and is kBidi; QueryInstanceLogs
    // streams from the server alone and is kServerStream; a method with neither flag is kUnary.
    const Kind kind = m->client_streaming() ? (m->server_streaming() ? kBidi : kClientStream)
                                            : (m->server_streaming() ? kServerStream : kUnary);
    EXPECT_EQ(kind, want.kind);
    // A kind seen for the first time starts at 0 in the map.
    ++kinds[kind];
  }
  // The four totals, 53, 5, 2 and 3, add up to the 63 methods.
  EXPECT_EQ(kinds[kUnary], 53);
  EXPECT_EQ(kinds[kServerStream], 5);
  EXPECT_EQ(kinds[kClientStream], 2);
  EXPECT_EQ(kinds[kBidi], 3);

  // The wire names of the two methods the manager calls.
  auto fullName = [&](const char* name) {
    // gRPC addresses a method by this path, so renaming the package, the service or the method
    // breaks calls between peers built from different schemas, even when the messages stay the
    // same.
    return "/" + service->full_name() + "/" + service->FindMethodByName(name)->name();
  };
  EXPECT_EQ(fullName("StopInstance"), "/agent.AgentInstance/StopInstance");
  EXPECT_EQ(fullName("InternalReloadConf"), "/agent.AgentInstance/InternalReloadConf");
}

// The client hands the caller's context to the stub untouched, returns the
// runtime's status as it came, and a reply only on success (whatever its code).
TEST(AgentInstanceClient, PassesContextAndStatusThrough) {
  // The mock is shared with the client, so the test can still set expectations on it after the
  // client is built.
  auto stub = std::make_shared<::agent::MockAgentInstanceStub>();
  AgentInstanceClient client(stub);
  using testing::_;
  using testing::DoAll;
  using testing::Return;
  using testing::SetArgPointee;

  ::agent::CommonResponse agentFailure;
  // A code other than 0 under an OK status is the agent's own failure. The client must hand it
  // over as a normal reply and leave the judgement to its caller.
  agentFailure.mutable_codemsg()->set_code(5);

  // A grpc::ClientContext serves one call, which is why the second call below gets its own.
  grpc::ClientContext ctx1;
  // Matching on the address proves that the very same context reaches the stub, not a copy or a
  // replacement. Argument 2 is the reply the stub fills in.
  EXPECT_CALL(*stub, StopInstance(&ctx1, _, _))
      .WillOnce(DoAll(SetArgPointee<2>(agentFailure), Return(grpc::Status::OK)));
  auto ok = client.StopInstance(&ctx1, ::agent::StopInstanceRequest());
  EXPECT_TRUE(ok.ok());
  // Stops here if there is no reply, because the next line dereferences it.
  ASSERT_TRUE(ok.reply.has_value());
  EXPECT_EQ(ok.reply->codemsg().code(), 5u);

  grpc::ClientContext ctx2;
  // The mock fills in a reply and still returns an error. The missing reply checked at the end
  // therefore shows that the client dropped it, not that the stub left it empty.
  EXPECT_CALL(*stub, InternalReloadConf(&ctx2, _, _))
      .WillOnce(DoAll(SetArgPointee<2>(agentFailure),
                      Return(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"))));
  auto failed = client.InternalReloadConf(&ctx2, ::agent::InternalReloadConfRequest());
  EXPECT_FALSE(failed.ok());
  // Code and text both have to arrive as the stub returned them, with no wrapping or rewording on
  // the way.
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(failed.status.error_message(), "Deadline Exceeded");
  EXPECT_FALSE(failed.reply.has_value());
}

}  // namespace
}  // namespace tunvex::agentpb
