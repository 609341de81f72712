/*
 * Pins the registered volume schema and its two common files to literal expected values. The
 * descriptor and service tests look files, messages and enumerations up in protobuf's generated
 * pool and compare counts, order, numbers, names and type identity. The wire tests then build or
 * parse real generated messages and compare them with bytes written as spaced hex, which hex and
 * unhex convert. The tests share no state besides the pool and can run in any order, but several
 * pin the same fact from different sides, so a schema change usually needs new values in more than
 * one of them.
 */
#include "pkg/proto/usspb/usspb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/proto/agent/proto_text.h"
#include "pkg/proto/commonpb/commonpb.h"

namespace tunvex::usspb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// The pool of all schemas linked into the program. It owns every descriptor returned by the
// helpers below, so callers keep plain pointers and free nothing.
const DescriptorPool* pool() { return DescriptorPool::generated_pool(); }

// Null when no file is registered under exactly this path, so the tests assert on the result
// before they rely on it.
const FileDescriptor* file(std::string_view path) { return pool()->FindFileByName(std::string(path)); }

// Takes the full name with its package, such as usspb.TaskItem. An unknown name is recorded as a
// failure here, yet the test goes on and receives null.
const Descriptor* message(const std::string& name) {
  const Descriptor* d = pool()->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

std::string hex(const std::string& bytes) {
  std::string out;
  // The bytes are read as unsigned char because a signed one would be sign-extended when passed to
  // snprintf: FF would print as FFFFFFFF and be cut off by the buffer.
  for (unsigned char c : bytes) {
    // Two digits, the space and the terminating zero fill the four bytes exactly.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  // Drops the space after the last byte, so the result can equal a literal like "0A 00". Empty
  // input stays empty, and pop_back on an empty string would be undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// Reverse of hex. The text must be pairs of hex digits with exactly one character between them;
// std::stoi throws when a pair does not start with a digit it can read.
std::string unhex(std::string_view text) {
  std::string out;
  // Each step skips two digits and a separator. The bound asks only for the two digits, so the
  // last pair needs no trailing space: in "08 05", of size 5, the second pair starts at 3 and 3 +
  // 2 still fits.
  for (size_t i = 0; i + 2 <= text.size(); i += 3) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// An Error converts to true when it holds a failure, hence EXPECT_FALSE. The streamed text is
// evaluated only if the expectation fails, so the second call costs nothing in a passing run. The
// common files are tried on their own first, which shows whether a failure of the second check
// comes from them.
TEST(UsspbRegistration, CheckSucceeds) {
  EXPECT_FALSE(commonpb::CheckRegistered()) << commonpb::CheckRegistered().Text();
  EXPECT_FALSE(CheckRegistered()) << CheckRegistered().Text();
}

// The serialised descriptor of each registered file, with JSON names, pins the
// whole transcription: every name, number, type, label, option and order.
TEST(UsspbDescriptor, SerializedSizes) {
  struct Case {
    std::string_view path;
    size_t size;
  };
  // Sizes in bytes of the serialised descriptors. Any intended schema edit that lengthens a name
  // or adds a field changes the total and needs a new number here.
  for (const Case& c : {Case{commonpb::kCodeMsgFile, 1237}, Case{commonpb::kQosFile, 202}, Case{kUssFile, 32260}}) {
    const FileDescriptor* f = file(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    FileDescriptorProto proto;
    f->CopyTo(&proto);
    // CopyTo leaves the JSON names out, and this call adds them to the fields already copied, so
    // it has to come second.
    f->CopyJsonNameTo(&proto);
    EXPECT_EQ(proto.SerializeAsString().size(), c.size) << c.path;
  }
}

TEST(UsspbDescriptor, FileShapes) {
  const FileDescriptor* codeMsg = file(commonpb::kCodeMsgFile);
  const FileDescriptor* qos = file(commonpb::kQosFile);
  const FileDescriptor* uss = file(kUssFile);
  // Stops the test here if a file is missing, since all three pointers are dereferenced below.
  ASSERT_TRUE(codeMsg && qos && uss);

  EXPECT_EQ(codeMsg->package(), "common");
  // Counts only top-level messages; the map entry checked below is nested and so is not one of the
  // three.
  EXPECT_EQ(codeMsg->message_type_count(), 3);
  EXPECT_EQ(codeMsg->enum_type_count(), 7);
  EXPECT_EQ(codeMsg->dependency_count(), 0);
  EXPECT_EQ(qos->message_type_count(), 1);
  EXPECT_EQ(qos->dependency_count(), 0);
  EXPECT_EQ(qos->options().go_package(), "krd/pkg/proto/commonpb");
  EXPECT_TRUE(qos->options().cc_generic_services());

  // The map entry is nested in CodeMsg and found through it.
  const Descriptor* entry = common::CodeMsg::descriptor()->FindNestedTypeByName("ParamsEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(common::QoS::descriptor()->index(), 0);  // first of qos.proto, not fourth of the package

  EXPECT_EQ(uss->package(), "usspb");
  EXPECT_EQ(uss->message_type_count(), 184);
  EXPECT_EQ(uss->enum_type_count(), 9);
  EXPECT_EQ(uss->service_count(), 1);
  EXPECT_EQ(uss->options().go_package(), "pkg/proto/usspb");
  EXPECT_TRUE(uss->options().cc_generic_services());
  // A top-level message's index is its zero-based position in its file. These samples fix the
  // order of the messages: one inserted between SnapNode (17) and VolumeTaskRequest (43) would
  // shift every later sample by one. The last, 183, agrees with the count of 184.
  EXPECT_EQ(::usspb::TrashVolCleanRequest::descriptor()->index(), 0);
  EXPECT_EQ(::usspb::TrashSnapRecoveryResponse::descriptor()->index(), 16);
  EXPECT_EQ(::usspb::SnapNode::descriptor()->index(), 17);
  EXPECT_EQ(::usspb::VolumeTaskRequest::descriptor()->index(), 43);
  EXPECT_EQ(::usspb::IpPort::descriptor()->index(), 77);
  EXPECT_EQ(::usspb::CreateSnapshotRequest::descriptor()->index(), 96);
  EXPECT_EQ(::usspb::TreeRequest::descriptor()->index(), 108);
  EXPECT_EQ(::usspb::ConsistentGroup::descriptor()->index(), 122);
  EXPECT_EQ(::usspb::CleanVolumeDataTaskRequest::descriptor()->index(), 144);
  EXPECT_EQ(::usspb::VolumeMigrateRequest::descriptor()->index(), 164);
  EXPECT_EQ(::usspb::VolumeMigrateTaskInfo::descriptor()->index(), 183);

  // Totals over all fields of the file; each comparison adds 0 or 1. Of the 145 message-typed
  // fields, 84 are the reply statuses counted in MethodTable, which leaves 61 others.
  int messageTyped = 0, enumTyped = 0;
  for (int i = 0; i < uss->message_type_count(); ++i) {
    const Descriptor* m = uss->message_type(i);
    // A map field would add a nested entry type, so a zero here agrees with the is_map check on
    // each field below.
    EXPECT_EQ(m->nested_type_count(), 0) << m->name();
    for (int j = 0; j < m->field_count(); ++j) {
      messageTyped += m->field(j)->type() == FieldDescriptor::TYPE_MESSAGE;
      enumTyped += m->field(j)->type() == FieldDescriptor::TYPE_ENUM;
      EXPECT_FALSE(m->field(j)->is_map()) << m->field(j)->full_name();
    }
  }
  EXPECT_EQ(messageTyped, 145);
  EXPECT_EQ(enumTyped, 16);
}

// uss.proto records its imports by their bare names; each resolves to a file
// that declares nothing and re-exports the registered common file, and the
// fields bind to the one registered copy of each common type.
TEST(UsspbDescriptor, ImportsResolveToRegisteredCommonFiles) {
  const FileDescriptor* uss = file(kUssFile);
  ASSERT_NE(uss, nullptr);
  ASSERT_EQ(uss->dependency_count(), 2);

  struct Import {
    std::string_view name;
    std::string_view registered;
  };
  // In the order uss.proto lists its imports, because dependency(i) is matched with imports[i].
  // CheckRegistered relies on the same order, with index 0 for codeMsg.proto and 1 for qos.proto.
  const Import imports[] = {{kCodeMsgImport, commonpb::kCodeMsgFile}, {kQosImport, commonpb::kQosFile}};
  for (int i = 0; i < 2; ++i) {
    const FileDescriptor* dep = uss->dependency(i);
    ASSERT_NE(dep, nullptr);
    EXPECT_EQ(dep->name(), imports[i].name);
    // Counts cannot be negative, so a sum of zero means that each of the three is zero.
    EXPECT_EQ(dep->message_type_count() + dep->enum_type_count() + dep->service_count(), 0);
    ASSERT_EQ(dep->public_dependency_count(), 1);
    // Compares addresses: the pool holds one descriptor per file, so equality means the very same
    // registered file and not a second copy with equal contents.
    EXPECT_EQ(dep->public_dependency(0), file(imports[i].registered));
  }

  // Copying must walk the imports without meeting a missing file.
  FileDescriptorProto proto;
  uss->CopyTo(&proto);
  ASSERT_EQ(proto.dependency_size(), 2);
  EXPECT_EQ(proto.dependency(0), "codeMsg.proto");
  EXPECT_EQ(proto.dependency(1), "qos.proto");
  // The re-export is recorded in the two small imported files; uss.proto itself imports them
  // plainly.
  EXPECT_EQ(proto.public_dependency_size(), 0);

  const FieldDescriptor* status = ::usspb::TrashVolCleanResponse::descriptor()->FindFieldByName("codeMsg");
  ASSERT_NE(status, nullptr);
  // Comparing descriptor addresses proves that the field uses the type behind the C++ class
  // common::CodeMsg, which a comparison of names alone would not.
  EXPECT_EQ(status->message_type(), common::CodeMsg::descriptor());
  EXPECT_EQ(status->message_type()->file()->name(), commonpb::kCodeMsgFile);
  EXPECT_EQ(::usspb::VolumeMetadata::descriptor()->FindFieldByName("qos")->message_type(), common::QoS::descriptor());
  EXPECT_EQ(::usspb::VolumeMigrateTaskInfo::descriptor()->FindFieldByName("dm_status")->enum_type(),
            common::DMStatus_descriptor());
  EXPECT_EQ(::usspb::UssMigrateTaskInfo::descriptor()->FindFieldByName("write_mode")->enum_type(),
            common::VolumeWriteMode_descriptor());
}

// Field numbers: gaps exactly where the schema has them, never a reserved range.
TEST(UsspbDescriptor, FieldNumbering) {
  // Both ends are included. When to is below from the set is empty, so a message without fields,
  // with range(1, 0), expects no numbers.
  auto range = [](int from, int to) {
    std::set<int> s;
    for (int i = from; i <= to; ++i) s.insert(i);
    return s;
  };
  // Takes the set by value, so the caller's set is left alone and the shortened copy is returned.
  auto minus = [](std::set<int> s, std::initializer_list<int> out) {
    for (int n : out) s.erase(n);
    return s;
  };
  // The messages whose numbers are not simply 1 to n. TaskItem has 18 numbers less two, so 16
  // fields; VolumeMigrateTaskInfo has 26 less two, the 24 checked below.
  const std::map<std::string, std::set<int>> gapped = {
      {"usspb.TaskItem", minus(range(1, 18), {7, 8})},
      {"usspb.VolumeMigrateTaskInfo", minus(range(1, 26), {12, 21})},
      {"usspb.CreateConsistentGroupRequest", {1, 4}},
  };
  const FileDescriptor* uss = file(kUssFile);
  ASSERT_NE(uss, nullptr);
  for (int i = 0; i < uss->message_type_count(); ++i) {
    const Descriptor* m = uss->message_type(i);
    std::set<int> numbers;
    for (int j = 0; j < m->field_count(); ++j) numbers.insert(m->field(j)->number());
    auto it = gapped.find(m->full_name());
    // A message not listed above must use exactly 1 to its field count. Fields numbered 1, 2 and 4
    // would fail, as a count of three expects 1, 2 and 3. A new gap therefore has to be entered in
    // gapped.
    EXPECT_EQ(numbers, it != gapped.end() ? it->second : range(1, m->field_count())) << m->full_name();
    EXPECT_EQ(m->reserved_range_count(), 0) << m->full_name();
  }
  // ImportTaskItem is not in gapped, so with the loop above this fixes its numbers as 1 to 27.
  EXPECT_EQ(message("usspb.ImportTaskItem")->field_count(), 27);
  EXPECT_EQ(message("usspb.VolumeMigrateTaskInfo")->field_count(), 24);

  // common.TaskType skips 8 to 14.
  const auto* taskType = common::TaskType_descriptor();
  EXPECT_EQ(taskType->value_count(), 9);
  for (int n = 8; n <= 14; ++n) EXPECT_EQ(taskType->FindValueByNumber(n), nullptr) << n;
}

// Declared numbers must give the value's name and undeclared ones their decimal text. CgSnapStatus
// shows both sides of the edge: 8 is CLEANING, while 9 has no name and prints as "9". The casts
// are needed to make values for which no C++ constant exists.
TEST(UsspbDescriptor, EnumerationTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {agentpb::EnumText(static_cast<common::TaskType>(10)), "10"},
      {agentpb::EnumText(common::TASK_FS_META_DELETE), "TASK_FS_META_DELETE"},
      {agentpb::EnumText(common::Task_VOL_COPY), "Task_VOL_COPY"},
      {agentpb::EnumText(static_cast<common::Status>(2)), "Down"},
      {agentpb::EnumText(static_cast<::usspb::errCode>(1)), "Failed"},
      {agentpb::EnumText(static_cast<::usspb::UssStatus>(2)), "Down"},
      {agentpb::EnumText(static_cast<::usspb::VolStatus>(0)), "Status_NORMAL"},
      {agentpb::EnumText(static_cast<::usspb::CgSnapStatus>(8)), "CLEANING"},
      {agentpb::EnumText(static_cast<::usspb::CgSnapStatus>(9)), "9"},
      {agentpb::EnumText(static_cast<::usspb::ImExportTaskType>(4)), "Task_Export_DIFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // Same value names and numbers, distinct types of two packages.
  const auto* ours = ::usspb::TaskState_descriptor();
  const auto* theirs = common::TaskState_descriptor();
  EXPECT_NE(ours, theirs);
  EXPECT_EQ(ours->full_name(), "usspb.TaskState");
  EXPECT_EQ(theirs->full_name(), "common.TaskState");
  // Must hold before the loop, which uses one index for both enumerations.
  ASSERT_EQ(ours->value_count(), theirs->value_count());
  for (int i = 0; i < ours->value_count(); ++i) {
    EXPECT_EQ(ours->value(i)->name(), theirs->value(i)->name());
    EXPECT_EQ(ours->value(i)->number(), theirs->value(i)->number());
  }
  // Protobuf places value names in the scope around the enumeration, so the lookup is
  // usspb.UNKNOWN without UssStatus in it. This is also why both packages can have an UNKNOWN,
  // each leading back to its own enumeration.
  EXPECT_EQ(pool()->FindEnumValueByName("usspb.UNKNOWN")->type(), ::usspb::UssStatus_descriptor());
  EXPECT_EQ(pool()->FindEnumValueByName("common.UNKNOWN")->type(), common::Status_descriptor());
}

TEST(UsspbDescriptor, JsonNames) {
  struct Case {
    std::string message;
    std::string field;
    std::string json;
  };
  // The default JSON name drops each underscore and capitalises the letter after it, leaving other
  // letters alone: rw_iops becomes rwIops, and CreateFrom keeps its capital. Different spellings
  // can thus meet, as taskId and task_id do, while ussid and uss_id stay apart.
  const Case cases[] = {
      {"common.QoS", "rw_iops", "rwIops"},
      {"common.Extra", "CreateFrom", "CreateFrom"},
      {"usspb.VolumeMetadata", "MTime", "MTime"},
      {"usspb.VolumeMetadata", "parent_links", "parentLinks"},
      {"usspb.PutVolIntoTrashRequest", "d_time", "dTime"},
      {"usspb.BindUssInfo", "uss_id", "ussId"},
      {"usspb.QueryQosVolumeUssRequest", "ussid", "ussid"},
      {"usspb.UssInstance", "ipPort", "ipPort"},
      {"usspb.UssAddNewAddrRequest", "ip_port", "ipPort"},
      {"usspb.GetVolByTreeResponse", "Namespace", "Namespace"},
      {"usspb.VolumeCopyTaskResponse", "taskId", "taskId"},
      {"usspb.VolumeExportTaskResponse", "task_id", "taskId"},
      {"usspb.ReportVolumeMigrateProgressRequest", "progress_block_id", "progressBlockId"},
  };
  for (const Case& c : cases) {
    const Descriptor* m = message(c.message);
    ASSERT_NE(m, nullptr);
    const FieldDescriptor* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.message << "." << c.field;
  }
}

// Encodings whose key bytes follow from the field numbers and types.
TEST(UsspbWire, KeyBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string want;  // hex
  };
  // A key is the field number times 8 plus the wire type: 0 for varint, 2 for length-delimited, 5
  // for four fixed bytes. Field 5 holding a message gives 5 * 8 + 2 = 42, or 2A. Generated
  // accessors are in lower case, so codeMsg is reached through mutable_codemsg.
  const Case cases[] = {
      {"empty request", [] { return ::usspb::TrashVolCleanRequest().SerializeAsString(); }, ""},
      {"all-zero response",
       [] {
         ::usspb::TrashVolListResponse m;
         // These scalar fields do not track presence, so a field set to zero or false looks the
         // same as one never set and is not written.
         m.set_num(0);
         m.set_end(false);
         return m.SerializeAsString();
       },
       ""},
      {"status as field 1",
       [] {
         ::usspb::TrashVolCleanResponse m;
         // Calling the mutable accessor is enough to make a message field present. Even empty it
         // is written, as its key 0A and a length of 0.
         m.mutable_codemsg();
         return m.SerializeAsString();
       },
       "0A 00"},
      {"ListSnapshotsResponse status as field 5",
       [] {
         ::usspb::ListSnapshotsResponse m;
         m.mutable_codemsg();
         return m.SerializeAsString();
       },
       "2A 00"},
      {"LookupSnapshotResponse status as field 2",
       [] {
         ::usspb::LookupSnapshotResponse m;
         m.mutable_codemsg();
         return m.SerializeAsString();
       },
       "12 00"},
      {"ListVolMapDataTaskListResponse status as field 2",
       [] {
         ::usspb::ListVolMapDataTaskListResponse m;
         m.mutable_codemsg();
         return m.SerializeAsString();
       },
       "12 00"},
      {"TrashQuerySnapResponse status as field 2",
       [] {
         ::usspb::TrashQuerySnapResponse m;
         m.mutable_codemsg();
         return m.SerializeAsString();
       },
       "12 00"},
      {"CreateConsistentGroupRequest fields 1 and 4",
       [] {
         ::usspb::CreateConsistentGroupRequest m;
         m.set_cg_name("a");
         m.set_description("b");
         return m.SerializeAsString();
       },
       "0A 01 61 22 01 62"},
      {"vols_id packed",
       [] {
         ::usspb::ConsistentGroupSnap m;
         // Packed elements share one key, 3A for field 7, and one length. 300 needs two varint
         // bytes: its low seven bits are 44, sent as AC with the continuation bit, then 02 for 2 *
         // 128. The payload is four bytes.
         for (uint32_t id : {1u, 2u, 300u}) m.add_vols_id(id);
         return m.SerializeAsString();
       },
       "3A 04 01 02 AC 02"},
      {"taskIdList packed",
       [] {
         ::usspb::ListVolMapDataTaskListResponse m;
         m.add_taskidlist(5);
         m.add_taskidlist(6);
         return m.SerializeAsString();
       },
       "0A 02 05 06"},
      {"TreeNode parent and children",
       [] {
         ::usspb::TreeNode m;
         // Keys from field 16 up take two bytes. CA 01 decodes to 74 + 128 = 202, which is 25 * 8
         // + 2, and DA 01 to 218, which is 27 * 8 + 2: fields 25 and 27.
         m.mutable_parent();
         m.add_children();
         return m.SerializeAsString();
       },
       "CA 01 00 DA 01 00"},
      {"TreeNode.type enum",
       [] {
         ::usspb::TreeNode m;
         // An enumeration travels as a plain varint, so these bytes equal those of the numeric
         // VolumeMetadata.type in the next case.
         m.set_type(::usspb::VOLUME_TYPE_SNAP);
         return m.SerializeAsString();
       },
       "28 02"},
      {"VolumeMetadata.type number",
       [] {
         ::usspb::VolumeMetadata m;
         m.set_type(2);
         return m.SerializeAsString();
       },
       "28 02"},
      {"Source_DEFAULT not written",
       [] {
         ::usspb::CreateSnapshotRequest m;
         // A field equal to its default is left out, even when set explicitly.
         m.set_snap_source_plate(::usspb::Source_DEFAULT);
         return m.SerializeAsString();
       },
       ""},
      {"VolumeMigrateTaskInfo.progress fixed32",
       [] {
         ::usspb::VolumeMigrateTaskInfo m;
         // 6D is 13 * 8 + 5, field 13 with four fixed bytes. The float 1.0 is 3F800000, sent
         // lowest byte first.
         m.set_progress(1.0f);
         return m.SerializeAsString();
       },
       "6D 00 00 80 3F"},
      {"progress_blockid -1 sign-extended",
       [] {
         ::usspb::VolumeExportDiffProgressRequest m;
         // Negative values are widened to 64 bits before encoding, and at seven bits a byte that
         // takes ten bytes: nine FF carry 63 bits and the final 01 carries the last one.
         m.set_progress_blockid(-1);
         return m.SerializeAsString();
       },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"TaskItem namespace is field 9",
       [] {
         ::usspb::TaskItem m;
         // The trailing underscore in the setter avoids the C++ keyword. The output follows field
         // numbers, not the order of the calls: 10 is field 2, 4A is field 9 and the second 78 is
         // the key of field 15, while the first 78 is the letter x.
         m.set_namespace_("x");
         m.set_last_blockid(1);
         m.set_first_blockid(1);
         return m.SerializeAsString();
       },
       "10 01 4A 01 78 78 01"},
      {"taskId and task_id alike",
       [] {
         ::usspb::VolumeCopyTaskResponse copy;
         copy.set_taskid(7);
         ::usspb::VolumeExportTaskResponse exp;
         exp.set_task_id(7);
         // If the two encodings differ, the case yields "?", which hex turns into 3F. That can
         // never equal the expected text, so the mismatch fails the case.
         return copy.SerializeAsString() == exp.SerializeAsString() ? copy.SerializeAsString() : std::string("?");
       },
       "10 07"},
      {"snapshot and volume delete lists alike",
       [] {
         ::usspb::TrashSnapDeleteRequest snap;
         ::usspb::TrashVolDeleteRequest vol;
         snap.add_volumes()->set_name("n");
         vol.add_volumes()->set_name("n");
         // The outer 0A 03 is field 1 with three bytes; inside, 12 01 6E is name, field 2, holding
         // the letter n.
         return snap.SerializeAsString() == vol.SerializeAsString() ? snap.SerializeAsString() : std::string("?");
       },
       "0A 03 12 01 6E"},
  };
  // Each message is built only here, when its encode function is called.
  for (const Case& c : cases) EXPECT_EQ(hex(c.encode()), c.want) << c.name;
}

TEST(UsspbWire, Decoding) {
  // Packed fields also accept one element per key.
  ::usspb::ConsistentGroupSnap snap;
  // 38 is field 7 as a varint and 3A the same field packed. The two forms are mixed in one input,
  // and the elements must be appended in the order they arrive.
  ASSERT_TRUE(snap.ParseFromString(unhex("38 01 38 02 3A 01 03")));
  EXPECT_EQ(std::vector<uint32_t>(snap.vols_id().begin(), snap.vols_id().end()), (std::vector<uint32_t>{1, 2, 3}));
  ::usspb::ListVolMapDataTaskListResponse list;
  ASSERT_TRUE(list.ParseFromString(unhex("08 05 08 06")));
  EXPECT_EQ(list.taskidlist_size(), 2);

  // An undeclared enumeration number is kept and printed as a number.
  ASSERT_TRUE(snap.ParseFromString(unhex("28 2A")));
  EXPECT_EQ(static_cast<int>(snap.status()), 42);
  // ParseFromString clears the message first, so the three vols_id elements read above are gone
  // and only the status is printed.
  EXPECT_EQ(agentpb::MessageText(snap), "status: 42");

  // The same number shows as an enumeration name in TreeNode only.
  ::usspb::TreeNode node;
  ASSERT_TRUE(node.ParseFromString(unhex("28 02")));
  EXPECT_EQ(agentpb::MessageText(node), "type: VOLUME_TYPE_SNAP");
  ::usspb::VolumeMetadata vol;
  ASSERT_TRUE(vol.ParseFromString(unhex("28 02")));
  EXPECT_EQ(agentpb::MessageText(vol), "type: 2");

  // Fields 12 and 21 of VolumeMigrateTaskInfo are undeclared: read without
  // error and written out again unchanged.
  ::usspb::VolumeMigrateTaskInfo info;
  // 60 is 12 * 8 and A8 01 is 168, or 21 * 8, both varints. Known fields are written before
  // unknown ones, and task_id already stands first here, so the output can match the input byte
  // for byte.
  ASSERT_TRUE(info.ParseFromString(unhex("08 01 60 05 A8 01 07")));
  EXPECT_EQ(info.task_id(), 1u);
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 2);
  EXPECT_EQ(hex(info.SerializeAsString()), "08 01 60 05 A8 01 07");

  // The status of ListSnapshotsResponse is read from field 5 wherever it stands.
  ::usspb::ListSnapshotsResponse page;
  // 2A 02 08 09 is the status with code 9, followed by three empty snapshots as 0A 00. The num
  // value comes from its own field, 10 03, and is not derived from the list; 18 01 sets end.
  ASSERT_TRUE(page.ParseFromString(unhex("2A 02 08 09 0A 00 0A 00 0A 00 10 03 18 01")));
  EXPECT_EQ(page.codemsg().code(), 9u);
  EXPECT_EQ(page.snapshots_size(), 3);
  EXPECT_EQ(page.num(), 3);
  EXPECT_TRUE(page.end());

  ::usspb::VolumeExportDiffProgressRequest progress;
  // Reverse of the encoding case in KeyBytes: the ten-byte varint must come back as -1.
  ASSERT_TRUE(progress.ParseFromString(unhex("10 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_EQ(progress.progress_blockid(), -1);
}

TEST(UsspbService, MethodTable) {
  const auto* service = pool()->FindServiceByName("usspb.Uss");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 84);

  struct Case {
    int number;  // from 1, as the method table counts
    std::string name, input, output;
  };
  // Samples spread from the first to the last method, so a method added, removed or moved within
  // the table shows up as a wrong name at a later sample.
  const Case cases[] = {
      {1, "CreateVolume", "usspb.CreateVolumeRequest", "usspb.CreateVolumeResponse"},
      {17, "TrashQueryVol", "usspb.TrashQueryVolRequest", "usspb.TrashQueryVolResponse"},
      {32, "DistributeDeleteVolumeTask", "usspb.VolumeTaskRequest", "usspb.VolumeTaskResponse"},
      {36, "ListDelTask", "usspb.ListTaskRequest", "usspb.ListTaskResponse"},
      {43, "ListConstantGroup", "usspb.ListConstantGroupRequest", "usspb.ListConstantGroupResponse"},
      {58, "GetVolByTreeSnapClone", "usspb.GetVolByTreeRequest", "usspb.GetVolByTreeResponse"},
      {84, "ListRelatedPool", "usspb.ListRelatedPoolRequest", "usspb.ListRelatedPoolResponse"},
  };
  for (const Case& c : cases) {
    // Case numbers start at 1 and descriptor indexes at 0, so method 84 is index 83.
    const auto* m = service->method(c.number - 1);
    EXPECT_EQ(m->name(), c.name) << c.number;
    EXPECT_EQ(m->input_type()->full_name(), c.input) << c.number;
    EXPECT_EQ(m->output_type()->full_name(), c.output) << c.number;
  }

  // Every method: unary, an options record present and empty, its own two
  // messages; the reply carries common.CodeMsg as codeMsg, the request not.
  const std::map<std::string, int> statusNumber = {{"usspb.ListSnapshotsResponse", 5},
                                                   {"usspb.LookupSnapshotResponse", 2},
                                                   {"usspb.ListVolMapDataTaskListResponse", 2},
                                                   {"usspb.TrashQuerySnapResponse", 2}};
  // Needed for has_options below: a method descriptor returns default options when none were
  // declared, so only the copied message tells an empty record from an absent one.
  FileDescriptorProto proto;
  file(kUssFile)->CopyTo(&proto);
  std::set<const Descriptor*> used;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    // The file has a single service, so service(0) is the one looked up above, and its methods
    // stand in the same order.
    const auto& mp = proto.service(0).method(i);
    EXPECT_TRUE(mp.has_options()) << m->name();
    EXPECT_EQ(mp.options().ByteSizeLong(), 0u) << m->name();
    // The insertion reports false for a descriptor already in the set, so this fails as soon as
    // two methods share a message or one uses the same type for request and reply.
    EXPECT_TRUE(used.insert(m->input_type()).second) << m->name();
    EXPECT_TRUE(used.insert(m->output_type()).second) << m->name();
    EXPECT_EQ(m->input_type()->FindFieldByName("codeMsg"), nullptr) << m->name();
    const FieldDescriptor* status = m->output_type()->FindFieldByName("codeMsg");
    ASSERT_NE(status, nullptr) << m->name();
    EXPECT_EQ(status->message_type(), common::CodeMsg::descriptor()) << m->name();
    auto it = statusNumber.find(m->output_type()->full_name());
    // Replies missing from statusNumber must carry the status as field 1. The four listed ones
    // match the keys in KeyBytes: 2A for field 5 and 12 for field 2.
    EXPECT_EQ(status->number(), it != statusNumber.end() ? it->second : 1) << m->name();
  }
  // 84 methods with two distinct messages each make 168.
  EXPECT_EQ(used.size(), 168u);  // 16 of the 184 messages serve no method

  int statusFields = 0;
  for (int i = 0; i < file(kUssFile)->message_type_count(); ++i) {
    const Descriptor* m = file(kUssFile)->message_type(i);
    // The message type is null for scalar and enumeration fields, so those simply add nothing.
    for (int j = 0; j < m->field_count(); ++j)
      statusFields += m->field(j)->message_type() == common::CodeMsg::descriptor();
  }
  // The loop over the methods already found a status in each of the 84 replies, so a total of 84
  // means that no other message has a CodeMsg field and no reply has two.
  EXPECT_EQ(statusFields, 84);
}

}  // namespace
}  // namespace tunvex::usspb
