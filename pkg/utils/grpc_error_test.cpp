/*
 * Checks how GetGrpcError maps statuses and replies to coded errors, and the exact log lines it
 * writes. The suite builds its message types from a text schema and loads texts and a config from
 * a temporary directory once; each test then gets its own message factory and log capture. Tests
 * build replies from protobuf text, call GetGrpcError and take the captured lines, which must be
 * emptied between checks because the matchers expect the complete list.
 */
#include "pkg/utils/grpc_error.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/common/err_code/err_code.h"
#include "pkg/config/config.h"
#include "pkg/logging/line_capture.h"
#include "pkg/logging/logging.h"

namespace tunvex::utils {
namespace {

namespace pb = google::protobuf;
using ::testing::ElementsAre;

// Reply types of the two status shapes the system meets (the node agent's
// code + msg, and the volume service's with a params map), built at run
// time so this test does not depend on any generated schema.
constexpr const char* kSchema = R"pb(
  name: "grpc_error_test.proto"
  package: "t"
  syntax: "proto3"
  message_type {
    name: "CodeMsg"
    field { name: "code" number: 1 type: TYPE_UINT32 label: LABEL_OPTIONAL }
    field { name: "msg" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
  message_type {
    name: "CommonResponse"
    field { name: "codeMsg" number: 1 type: TYPE_MESSAGE type_name: ".t.CodeMsg" label: LABEL_OPTIONAL }
  }
  message_type {
    name: "ParamCodeMsg"
    field { name: "code" number: 1 type: TYPE_UINT64 label: LABEL_OPTIONAL }
    field { name: "msg" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "params" number: 4 type: TYPE_MESSAGE type_name: ".t.ParamCodeMsg.ParamsEntry" label: LABEL_REPEATED }
    nested_type {
      name: "ParamsEntry"
      field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "value" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
      options { map_entry: true }
    }
  }
  message_type {
    name: "ParamResponse"
    field { name: "codeMsg" number: 1 type: TYPE_MESSAGE type_name: ".t.ParamCodeMsg" label: LABEL_OPTIONAL }
  }
  message_type {
    name: "Other"
    field { name: "x" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
)pb";

using CaptureLogger = logging::testing::LineCapture;

// The descriptor pool and the directory are static because the suite set-up fills them once for
// all tests. The factory and the capture belong to one test. Messages made by the factory must be
// destroyed before it, which holds for the local variables of a test body.
class GrpcErrorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kSchema, &file));
    // BuildFile returns null when the schema is invalid, so a mistake in the text stops the suite
    // here and not at a later type lookup.
    ASSERT_NE(pool_.BuildFile(file), nullptr);

    std::string tmpl = (std::filesystem::temp_directory_path() / "grpc_error_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and tmpl cannot be
    // const.
    dir_ = ::mkdtemp(tmpl.data());
    // The keys are category followed by code: "065" is category "06" with code "5". "00001001" is
    // the text used when no key matches, and it shows the id and the data through info.
    std::ofstream(dir_ / "en.json") << R"({"06005069": "timed out", "06005010": "server error",
        "00005009": "unknown", "065": "agent failed: {{.info}}", "00001001": "other <{{.info}}>"})";
    ASSERT_FALSE(err_code::LoadI18nFiles(dir_.string()));
    // The language of the texts, so that rendering them logs nothing.
    std::ofstream(dir_ / "config.yml") << "i18n: en_US\n";
    std::filesystem::permissions(dir_ / "config.yml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Loaded only after the file has been written and its permissions narrowed to the owner.
    ASSERT_FALSE(config::LoadConfigWithPath((dir_ / "config.yml").string()));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Installed before each test body, so lines logged by the suite set-up are not in the capture.
  void SetUp() override { ASSERT_FALSE(logging::ReplaceLogger(log_)); }
  // Puts the default logger back so that later code does not keep writing into this test's
  // capture.
  void TearDown() override { logging::ReplaceLogger(logging::Default()); }

  // A new message of the named type, filled from its text form.
  std::unique_ptr<pb::Message> reply(const char* type, const char* text) {
    // The schema declares package "t", so callers pass the bare type name. A name that is not in
    // the schema would give a null descriptor, which GetPrototype cannot take.
    const pb::Descriptor* d = pool_.FindMessageTypeByName(std::string("t.") + type);
    std::unique_ptr<pb::Message> m(factory_.GetPrototype(d)->New());
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << text;
    return m;
  }

  static inline pb::DescriptorPool pool_;
  static inline std::filesystem::path dir_;
  // Takes the suite's pool, which must outlive it; as a static member the pool does.
  pb::DynamicMessageFactory factory_{&pool_};
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
};

TEST_F(GrpcErrorTest, FailedCallsAreJudgedByTheirStatusCode) {
  // Passed in some failed cases to show that a usable reply status does not change the result of a
  // failed call.
  auto withStatus = reply("CommonResponse", "codeMsg { code: 5 msg: 'm' }");
  struct Case {
    grpc::Status status;
    const pb::Message* reply;
    // Points at the expected shared error, so the comparison and the expected log text come from
    // the same object.
    const Error* want;
    const char* line;
  };
  const Case cases[] = {
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"), nullptr, &err_code::KRDTimeOut(),
       "error call grpc error: rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, ""), withStatus.get(), &err_code::KRDTimeOut(),
       "error call grpc error: rpc error: code = DeadlineExceeded desc = "},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"), nullptr, &err_code::GrpcServerError(),
       "error call grpc error: rpc error: code = Unavailable desc = connection refused"},
      // Only the code counts: a peer's text naming the deadline does not.
      {grpc::Status(grpc::StatusCode::INTERNAL, "DeadlineExceeded"), withStatus.get(), &err_code::GrpcServerError(),
       "error call grpc error: rpc error: code = Internal desc = DeadlineExceeded"},
  };
  for (const Case& c : cases) {
    Error err = GetGrpcError(c.status, c.reply);
    EXPECT_EQ(err, *c.want) << c.line;
    // Two lines per failed call, in this order: first the raw status, then the chosen error.
    // Taking them in each round leaves the capture empty for the next case.
    EXPECT_THAT(log_->take(), ElementsAre(c.line, "error grpc call failed [err:" + c.want->Text() + "]"));
  }
}

TEST_F(GrpcErrorTest, ReplyStatusBecomesANewCodedError) {
  auto r = reply("CommonResponse", "codeMsg { code: 5 msg: 'm' }");
  Error err = GetGrpcError(grpc::Status::OK, r.get());
  const auto* m = err.As<err_code::CodeMsg>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CodeCategory, "06");
  EXPECT_EQ(m->Code, "5");
  ASSERT_TRUE(m->TemplateData.has_value());
  // Only info is present: this status type has no params field, so nothing else may enter the
  // data.
  EXPECT_EQ(m->TemplateData->size(), 1u);
  EXPECT_EQ(fmt::Sprintf("%v", m->TemplateData->at("info")), "m");
  EXPECT_FALSE(m->PluralCount.has_value());
  EXPECT_EQ(m->ErrorWithLanguage("en"), "agent failed: m");
  // The error is logged by its rendered text, here "agent failed: {{.info}}" with info replaced by
  // "m".
  EXPECT_THAT(log_->take(), ElementsAre("error grpc call failed [err:agent failed: m]"));
  // New for each call.
  EXPECT_NE(GetGrpcError(grpc::Status::OK, r.get()), err);

  // Code 17: no message 0617 nor 17, so the fallback with the id and the data.
  auto r17 = reply("CommonResponse", "codeMsg { code: 17 msg: 'm' }");
  EXPECT_EQ(GetGrpcError(grpc::Status::OK, r17.get()).As<err_code::CodeMsg>()->ErrorWithLanguage("en"),
            "other <0617:[info:m]>");
}

TEST_F(GrpcErrorTest, StatusParamsJoinTheDataAndInfoWins) {
  // The code is the largest unsigned 64-bit value, which would print as -1 if it passed through a
  // signed type. The param "info" with value "x" collides with the msg on purpose: "m" must
  // remain, and "a" must be kept.
  auto r = reply("ParamResponse",
                 "codeMsg { code: 18446744073709551615 msg: 'm' "
                 "params { key: 'a' value: '1' } params { key: 'info' value: 'x' } }");
  Error err = GetGrpcError(grpc::Status::OK, r.get());
  const auto* m = err.As<err_code::CodeMsg>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code, "18446744073709551615");
  EXPECT_EQ(fmt::Sprintf("%v", *m->TemplateData), "map[a:1 info:m]");
}

TEST_F(GrpcErrorTest, NoStatusIsNoErrorAndNothingIsUnknown) {
  // Two ways to have no status: CommonResponse declares codeMsg but leaves it unset, and Other has
  // no such field at all.
  for (const char* type : {"CommonResponse", "Other"}) {
    auto r = reply(type, "");
    EXPECT_FALSE(GetGrpcError(grpc::Status::OK, r.get())) << type;
    // An empty Error formatted with %s prints this way, so the line is written even though there
    // is no error.
    EXPECT_THAT(log_->take(), ElementsAre("error grpc call failed [err:%!s(<nil>)]"));
  }
  // A present but empty status is a status (code 0).
  auto empty = reply("CommonResponse", "codeMsg {}");
  Error zero = GetGrpcError(grpc::Status::OK, empty.get());
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero.As<err_code::CodeMsg>()->Code, "0");
  // Drops the line of the call above so that the last check sees only its own.
  log_->take();

  EXPECT_EQ(GetGrpcError(grpc::Status::OK, nullptr), err_code::UnknownError());
  EXPECT_THAT(log_->take(), ElementsAre("error grpc call failed [err:unknown]"));
}

}  // namespace
}  // namespace tunvex::utils
