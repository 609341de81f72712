// The named value types: which texts each set accepts, the text form of
// the String types, and how the types behave as text in columns and rules.
#include "pkg/model/enums.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "pkg/common/rules.h"
#include "pkg/common/validator.h"
#include "pkg/db/column.h"

namespace tunvex::model::enums {
namespace {

// Named types are text columns and, where they know their set, values of
// the "enum" rule; the others are neither Enum nor comparable across types.
static_assert(db::TextLike<AzLevel> && db::SqlCodec<AzLevel> && db::TextLike<Status> && db::TextLike<RunStatus>);
// Having the set as a list or a String method does not make an EnumType: the next line turns away
// RunStatus, whose String is tested below, and FuncType, whose Values are.
static_assert(common::EnumType<AzLevel> && common::EnumType<TransportType>);
static_assert(!common::EnumType<RunStatus> && !common::EnumType<UssGroupStatus> && !common::EnumType<FuncType>);
// These three are plain aliases of int64_t, so the compiler mixes them freely with other integers.
// NetWorkType here is a number, while NetworkType, spelt with a small w, is a text type with its
// own set.
static_assert(std::is_same_v<StopType, int64_t> && std::is_same_v<Type, int64_t> &&
              std::is_same_v<NetWorkType, int64_t>);
// True when a == b compiles for the two types; nothing is evaluated. Because the test sits in a
// concept, a missing or ambiguous operator gives false instead of a build error, which lets the
// refusals below be asserted.
template <class A, class B>
concept Comparable = requires(const A& a, const B& b) {
  a == b;
};
static_assert(Comparable<AzLevel, AzLevel> && Comparable<AzLevel, std::string> && Comparable<AzLevel, const char*>);
// Both sides read as text, yet the comparison must not compile, so a value of one type cannot be
// checked against another type's value by mistake.
static_assert(!Comparable<AzLevel, CreateBy> && !Comparable<Status, AgentStatus>);

// Each instantiation has the same plain signature, whatever T is, so its address fits the function
// pointer in the case tables.
template <class T>
bool isValid(std::string_view v) {
  return T(v).IsValid();
}
template <class T>
std::string stringOf(std::string_view v) {
  return T(v).String();
}

// The text with its letter case turned round, or empty when it has no letters.
std::string otherCase(std::string_view v) {
  std::string s(v);
  bool changed = false;
  for (char& c : s) {
    // The cast comes first because the cctype functions are undefined for negative values, which a
    // plain char can hold for bytes above 127.
    if (std::islower(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      changed = true;
    } else if (std::isupper(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      changed = true;
    }
  }
  // Digits and signs stay as they are: "NVMe" becomes "nvmE" and "0x001" becomes "0X001", so the x
  // alone makes a pool type testable for case.
  return changed ? s : std::string();
}

// One type's accepted texts with the check to run on them. The views point at string literals,
// which live as long as the program.
struct SetCase {
  const char* type;
  bool (*valid)(std::string_view);
  std::vector<std::string_view> values;
  // The empty text is declared here and never listed in values, because the loop over values cuts
  // off a last character and expects the result to be refused.
  bool emptyValid = false;
};

// Built once, on the first call, and kept for the whole run, so the returned reference stays valid
// for each caller.
const std::vector<SetCase>& setCases() {
  static const std::vector<SetCase> cases = {
      {"AzLevel", isValid<AzLevel>, {"primary", "secondary", "arbiter"}},
      {"CreateBy", isValid<CreateBy>, {"kzm", "k8s", "schedule"}},
      {"CronStrategy", isValid<CronStrategy>, {"day", "week", "month"}},
      {"DiskLocateStatus", isValid<DiskLocateStatus>, {"on", "off", "unknown"}},
      {"DiskMediaType", isValid<DiskMediaType>, {"HDD", "SSD", "unknown"}},
      {"DiskProtocolType", isValid<DiskProtocolType>, {"SAS", "SATA", "NVMe", "unknown"}},
      {"DiskStatus", isValid<DiskStatus>, {"online", "offline"}},
      {"DiskType", isValid<DiskType>, {"disk", "lvm", "partition", "virtual"}},
      {"IntervalType", isValid<IntervalType>, {"hour", "minute"}},
      {"NetworkType", isValid<NetworkType>, {"tcp", "rdma"}},
      {"NodeType", isValid<NodeType>, {"ip", "iqn", "nqn"}},
      {"PerformanceMode",
       isValid<PerformanceMode>,
       {"default", "normal", "standard", "easy", "high", "super", "spdk", "virtual"},
       true},
      {"PlatformType", isValid<PlatformType>, {"KZM2", "AWS"}},
      {"PoolNetworkType", isValid<PoolNetworkType>, {"tcp", "rdma"}},
      {"PoolType", isValid<PoolType>, {"0x001", "0x010", "0x101", "0x110"}},
      {"ProtocolType", isValid<ProtocolType>, {"iscsi", "nvmf", "vhost"}},
      {"RedundancyPloy", isValid<RedundancyPloy>, {"replica", "ec"}, true},
      {"RelevanceType", isValid<RelevanceType>, {"volume", "data_copy", "consistent_group"}},
      {"ResourceType",
       isValid<ResourceType>,
       {"server", "container", "volume", "osd", "sys", "uss", "meta", "quorlan"}},
      {"RetentionStrategy", isValid<RetentionStrategy>, {"quantity"}},
      {"RuleType", isValid<RuleType>, {"event", "threshold"}},
      {"SafeLevel", isValid<SafeLevel>, {"disk", "rack", "server"}},
      {"ServerArch", isValid<ServerArch>, {"arm", "x86_64"}},
      {"ServerType", isValid<ServerType>, {"STORE", "NOT_STORE"}},
      {"Severity", isValid<Severity>, {"critical", "warning", "normal", "info"}},
      {"StoreType", isValid<StoreType>, {"cstore", "qstore"}, true},
      {"TimeType", isValid<TimeType>, {"point", "period"}},
      {"TransportType", isValid<TransportType>, {"tcp", "rdma", "fc"}},
      {"VhostType", isValid<VhostType>, {"blk", "scsi"}},
  };
  return cases;
}

TEST(Enums, IsValidAcceptsExactlyTheListedValues) {
  // Catches a row lost from the table; adding a type means adding its row and raising this number.
  ASSERT_EQ(setCases().size(), 29u);
  for (const SetCase& c : setCases()) {
    // The checks below share their lines among all types, so a failure needs the type name to be
    // traceable.
    SCOPED_TRACE(c.type);
    for (std::string_view v : c.values) {
      EXPECT_TRUE(c.valid(v)) << v;
      // A value without letters has no other case. Without this guard its empty result would be
      // tested as a text and fail for a type that accepts the empty one.
      if (std::string o = otherCase(v); !o.empty()) {
        EXPECT_FALSE(c.valid(o)) << o;
      }
      EXPECT_FALSE(c.valid(std::string(v) + " ")) << v;
      // Matching must be on the whole text: for "tcp" both "tcp " and "tc" are refused. This holds
      // while no set has a value that is another value less its last letter.
      EXPECT_FALSE(c.valid(v.substr(0, v.size() - 1))) << v;
    }
    // The empty text belongs to PerformanceMode, RedundancyPloy and StoreType only.
    EXPECT_EQ(c.valid(""), c.emptyValid);
    EXPECT_FALSE(c.valid("bogus"));
  }

  // A default value is the empty text, judged like it.
  EXPECT_FALSE(AzLevel().IsValid());
  EXPECT_TRUE(StoreType().IsValid());

  // Of the eight words 0x000-0x111 only four are pool types.
  const std::map<std::string, bool> poolTypes = {{"0x000", false}, {"0x001", true}, {"0x010", true}, {"0x011", false},
                                                 {"0x100", false}, {"0x101", true}, {"0x110", true}, {"0x111", false}};
  for (const auto& [word, valid] : poolTypes) EXPECT_EQ(PoolType(word).IsValid(), valid) << word;

  EXPECT_FALSE(DiskMediaType("hdd").IsValid());
  // The resource type of several built-in alert rules, outside the set.
  EXPECT_FALSE(ResourceType("disk").IsValid());
}

// Outside the set String gives the empty text, not the stored text and not an error, so a caller
// cannot tell an unknown value from an empty one by it.
TEST(Enums, StringGivesTheValueWhenItIsOneOfTheSet) {
  struct Case {
    const char* type;
    std::string (*str)(std::string_view);
    std::vector<std::string_view> values;
  };
  const Case cases[] = {
      {"NetworkType", stringOf<NetworkType>, {"tcp", "rdma"}},
      {"ProtocolType", stringOf<ProtocolType>, {"iscsi", "nvmf", "vhost"}},
      {"RelevanceType", stringOf<RelevanceType>, {"volume", "data_copy", "consistent_group"}},
      {"TransportType", stringOf<TransportType>, {"tcp", "rdma", "fc"}},
      {"RunStatus", stringOf<RunStatus>, {"created", "running", "completed", "failed"}},
      {"UssGroupStatus", stringOf<UssGroupStatus>, {"health", "abnormal", "unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    for (std::string_view v : c.values) {
      EXPECT_EQ(c.str(v), v);
      // Each value listed here has letters, so the turned text is never empty and really tests
      // case: "data_copy" is tried as "DATA_COPY".
      EXPECT_EQ(c.str(otherCase(v)), "") << v;
      EXPECT_EQ(c.str(std::string(v) + "x"), "") << v;
    }
    EXPECT_EQ(c.str(""), "");
    EXPECT_EQ(c.str("bogus"), "");
  }
  EXPECT_EQ(TransportType("rdma").String(), "rdma");
  EXPECT_EQ(NetworkType("fc").String(), "");  // a transport, not a network type
}

TEST(Enums, NamedTypesAreText) {
  AzLevel a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a, "");
  // Assignment takes the text as it is; membership is judged when IsValid or the "enum" rule is
  // asked.
  a = "primary";
  const std::string primary = "primary";
  EXPECT_TRUE(a == "primary" && "primary" == a && a == primary && primary == a && a == std::string_view("primary"));
  EXPECT_NE(a, "Primary");
  EXPECT_EQ(AzLevel(primary), AzLevel(std::string_view(primary)));
  // Order is that of the text, not of the set: "arbiter" sorts before "primary" although the set
  // lists it last. Sorting by level would need its own ranking.
  EXPECT_LT(AzLevel("arbiter"), a);
  EXPECT_LT(a, "secondary");
  std::string_view view = a;
  EXPECT_EQ(view, "primary");
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "primary");

  // Any text is kept, in or out of the set.
  for (const char* v : {"primary", "PRIMARY", "", "no such level"}) {
    db::Param p;
    db::ColumnCodec<AzLevel>::Write(AzLevel(v), p);
    AzLevel back;
    // Read reports an error as true, so false means success; the assertion stops the test before
    // back is compared.
    ASSERT_FALSE(db::ColumnCodec<AzLevel>::Read(back, db::Cell::Text(v)));
    EXPECT_EQ(back, v);
    db::Json j;
    db::ColumnCodec<AzLevel>::ToJson(AzLevel(v), j);
    EXPECT_EQ(j, db::Json(v));
  }
}

// The rule must give the same verdict as each type's own set, including the empty text for
// PerformanceMode and the exact case for CreateBy.
TEST(Enums, EnumRuleJudgesByTheSet) {
  common::Validator v;
  ASSERT_FALSE(common::RegisterRules(v));
  struct Case {
    common::FieldValue field;
    bool passes;
  };
  const PerformanceMode noMode, fast("fast"), spdk("spdk");
  const CreateBy upper("K8S"), k8s("k8s");
  const Case cases[] = {
      {common::FieldValue::Of(noMode), true}, {common::FieldValue::Of(fast), false},
      {common::FieldValue::Of(spdk), true},   {common::FieldValue::Of(upper), false},
      {common::FieldValue::Of(k8s), true},
  };
  for (const Case& c : cases) {
    // Var yields an error when the rule fails, so its negation means passed: "fast" and "K8S" give
    // errors, "spdk", "k8s" and the empty mode do not.
    EXPECT_EQ(!v.Var("Field", c.field, "enum"), c.passes) << c.field.Text();
  }
  // "required,enum": the empty performance mode is valid but not given.
  EXPECT_TRUE(v.Var("PerfMode", common::FieldValue::Of(noMode), "required,enum"));
}

TEST(Enums, PlainTypesListTheValuesTheSystemUses) {
  // The container is a by-value parameter and is gone when the lambda returns, so its elements
  // must refer to text that lives longer, as literals do.
  auto list = [](auto values) { return std::vector<std::string_view>(values.begin(), values.end()); };
  using L = std::vector<std::string_view>;
  // Vectors compare element by element, so the order of Values counts too. The brackets round
  // L{...} keep the preprocessor from splitting the macro arguments at the commas.
  EXPECT_EQ(list(FuncType::Values()), (L{"UPGRADE", "ROLLBACK"}));
  EXPECT_EQ(list(DeployInstanceStatus::Values()), (L{"success"}));
  EXPECT_EQ(list(LabelType::Values()), (L{"SYS"}));
  EXPECT_EQ(list(Specs::Values()), (L{"server", "cluster", "maintenance", "alert", "gateway", "block", "protocol"}));
  EXPECT_EQ(list(SpecsModule::Values()), (L{"volume", "pool", "gateway"}));
  EXPECT_EQ(list(AgreeStatus::Values()), (L{"Yes", "No"}));
  EXPECT_EQ(list(SpeedType::Values()), (L{"LOW", "MIDDLE", "HIGH"}));
  // Status is a text type with no listed values, so its Values are there but empty.
  EXPECT_TRUE(Status::Values().empty());
}

}  // namespace
}  // namespace tunvex::model::enums
