// The two records that can also be kept whole in one json column read only
// JSON bytes: NULL, a text source and an empty or malformed text fail.
#include <gtest/gtest.h>

#include "pkg/db/json.h"
#include "pkg/model/agent.h"
#include "pkg/model/server.h"

namespace tunvex::model {
namespace {

template <class R>
void readsOnlyJsonBytes(R& rec, const std::string& kept) {
  struct Case {
    const char* what;
    db::Cell cell;
    const char* says;  // part of the error; nullptr: no error
    bool unchanged;
  };
  const Case cases[] = {
      {"NULL", db::Cell::Null(), "cannot scan NULL into ", true},
      {"text", db::Cell::Text(R"({"msg":"t","host_name":"t"})"), "cannot scan text into ", true},
      {"empty bytes", db::Cell::Bytes(""), "invalid JSON text", true},
      {"not JSON", db::Cell::Bytes("{"), "invalid JSON text", true},
      {"an object", db::Cell::Bytes(R"({"msg":"read","host_name":"read"})"), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R back = rec;
    Error err = db::ColumnCodec<R>::Read(back, c.cell);
    if (c.says == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.says), std::string::npos) << err.Text();
    }
    EXPECT_EQ(db::ToJson(back) == kept, c.unchanged) << db::ToJson(back);
  }
}

TEST(WholeRecordColumn, ReadsOnlyJsonBytes) {
  AgentTask task;
  task.Msg = "kept";
  readsOnlyJsonBytes(task, db::ToJson(task));
  ServerResourceManage srm;
  srm.HostName = "kept";
  readsOnlyJsonBytes(srm, db::ToJson(srm));
}

}  // namespace
}  // namespace tunvex::model
