/*
 * Exercises the naming rule, a local registry, and both initialisers against the process-wide
 * registry. The two MetricTest cases share that registry and depend on order: the first expects it
 * to hold just the seven call families, so it has to run before the second adds eighteen more. The
 * second measures against a snapshot of the names, so it also works alone. Neither undoes what it
 * did, so each can run only once per process.
 */
#include "pkg/metric/metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/constant/constant.h"

namespace tunvex::metric {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> registeredNames() {
  std::vector<std::string> names;
  for (const Collector* c : DefaultRegistry().Collectors()) names.push_back(c->Describe().fqName);
  return names;
}

const Collector* registered(const std::string& name) {
  for (const Collector* c : DefaultRegistry().Collectors()) {
    if (c->Describe().fqName == name) return c;
  }
  return nullptr;
}

// The last row is the special case: with an empty name the whole result is empty, not kzm_upgrade.
TEST(BuildFQNameTest, LeavesOutEmptyParts) {
  struct Case {
    const char *ns, *sub, *name, *want;
  } cases[] = {
      {"kzm", "upgrade", "grpc_svc_req_cnt", "kzm_upgrade_grpc_svc_req_cnt"},
      {"kzm", "", "grpc_svc_req_cnt", "kzm_grpc_svc_req_cnt"},
      {"", "upgrade", "x", "upgrade_x"},
      {"", "", "x", "x"},
      {"kzm", "upgrade", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildFQName(c.ns, c.sub, c.name), c.want) << c.ns << "/" << c.sub;
}

TEST(RegistryTest, RefusesASecondCollectorOfTheSameNameAndChecksLabelCount) {
  Registry reg;
  CounterVec a({"x_total", "a", {"method"}, {}});
  GaugeVec b({"x_total", "b", {}, {}});
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the registration
  // was accepted.
  EXPECT_FALSE(reg.Register(&a));
  // The second vector differs in type, help and labels; the shared name x_total is enough to
  // refuse it.
  Error err = reg.Register(&b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");
  EXPECT_TRUE(reg.Register(&a));
  EXPECT_THROW(a.WithLabelValues({"m", "extra"}), Fault);
  // Equal label values give the same child, so separate calls add to one count.
  EXPECT_EQ(&a.WithLabelValues({"m"}), &a.WithLabelValues({"m"}));
}

// The call families: seven registered at once, in creation order except the
// server cost histogram, which comes last.
TEST(MetricTest, CallFamiliesRegisteredAtOnceWithTheirShapes) {
  InitGrpcServerMetrics("kzm", "upgrade");
  // ElementsAre checks order and completeness, so a family registered earlier by another test
  // would fail it as well.
  EXPECT_THAT(registeredNames(),
              ElementsAre("kzm_upgrade_grpc_svc_req_cnt", "kzm_upgrade_grpc_svc_req_failed_cnt",
                          "kzm_upgrade_grpc_svc_req_unexpect_failed_cnt", "kzm_upgrade_grpc_client_req_cnt",
                          "kzm_upgrade_grpc_client_req_failed_cnt", "kzm_upgrade_grpc_client_req_unexpect_failed_cnt",
                          "kzm_upgrade_grpc_svc_req_cost"));

  struct Want {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
    prometheus::MetricType type;
  } wants[] = {
      {"kzm_upgrade_grpc_svc_req_cnt",
       "The total number of grpc req",
       {"method", "code"},
       prometheus::MetricType::Counter},
      {"kzm_upgrade_grpc_svc_req_failed_cnt",
       "The total number of grpc failed req",
       {"method", "code"},
       prometheus::MetricType::Counter},
      {"kzm_upgrade_grpc_svc_req_unexpect_failed_cnt",
       "The total number of grpc unexpect failed req",
       {"method"},
       prometheus::MetricType::Counter},
      {"kzm_upgrade_grpc_client_req_cnt", "The total number of grpc req", {"method"}, prometheus::MetricType::Counter},
      {"kzm_upgrade_grpc_client_req_failed_cnt",
       "The total number of grpc failed req",
       {"method"},
       prometheus::MetricType::Counter},
      {"kzm_upgrade_grpc_client_req_unexpect_failed_cnt",
       "The total number of grpc unexpect failed req",
       {"method"},
       prometheus::MetricType::Counter},
      {"kzm_upgrade_grpc_svc_req_cost", "the cost of grpc svc", {"method", "code"}, prometheus::MetricType::Histogram},
  };
  for (const Want& w : wants) {
    const Collector* c = registered(w.name);
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->Describe().help, w.help) << w.name;
    EXPECT_EQ(c->Describe().labelNames, w.labels) << w.name;
    EXPECT_EQ(c->Type(), w.type) << w.name;
  }

  // The two unregistered histograms exist with their own shapes.
  ASSERT_NE(GrpcClientReqCost, nullptr);
  ASSERT_NE(GrpcServerLongReq, nullptr);
  EXPECT_EQ(GrpcClientReqCost->Describe().fqName, "kzm_upgrade_grpc_client_req_cost");
  EXPECT_EQ(GrpcClientReqCost->Describe().help, "the cost of grpc client");
  EXPECT_EQ(GrpcServerLongReq->Describe().fqName, "kzm_upgrade_grpc_svc_long_req");
  EXPECT_EQ(GrpcServerLongReq->Describe().help, "the long req of grpc svc");

  for (const HistogramVec* h : {GrpcServerReqCost, GrpcClientReqCost, GrpcServerLongReq}) {
    const auto& b = h->Describe().buckets;
    ASSERT_EQ(b.size(), 19u);
    EXPECT_EQ(b.front(), 500);
    EXPECT_EQ(b[1], 1000);
    EXPECT_EQ(b.back(), 131072000);
  }

  // A 600 ms call lands in the bucket bounded by 1000, read back through the registry.
  GrpcServerReqCost->WithLabelValues({"/agent.AgentInstance/StopInstance", "0"}).Observe(600);
  // Guards against an empty pass: the checks in the loop are skipped if the family is missing from
  // Collect().
  bool found = false;
  for (const auto& fam : DefaultRegistry().Collect()) {
    if (fam.name != "kzm_upgrade_grpc_svc_req_cost") continue;
    ASSERT_EQ(fam.metric.size(), 1u);
    const auto& m = fam.metric[0];
    // The labels come back in name order, code before method, although the descriptor lists method
    // first.
    EXPECT_THAT(m.label, ElementsAre(prometheus::ClientMetric::Label{"code", "0"},
                                     prometheus::ClientMetric::Label{"method", "/agent.AgentInstance/StopInstance"}));
    ASSERT_EQ(m.histogram.bucket.size(), 20u);  // the 19 bounds and +Inf
    EXPECT_EQ(m.histogram.bucket[0].upper_bound, 500);
    // Counts are cumulative: 600 is above 500, so this bucket holds 0, and 600 is at most 1000, so
    // the next one holds 1.
    EXPECT_EQ(m.histogram.bucket[0].cumulative_count, 0u);
    EXPECT_EQ(m.histogram.bucket[1].upper_bound, 1000);
    EXPECT_EQ(m.histogram.bucket[1].cumulative_count, 1u);
    found = true;
  }
  EXPECT_TRUE(found);

  // Kept last: the repeated call points GrpcServerReqCnt at a new, unregistered vector before the
  // duplicate name throws, so that variable no longer reaches the registered family.
  EXPECT_THROW(InitGrpcServerMetrics("kzm", "upgrade"), Fault);
}

TEST(MetricTest, ManagerFamiliesWaitForTheFlag) {
  // Stops at once if the flag is already true, since the wait tested below could not then be seen.
  ASSERT_FALSE(constant::MetricsInitOk.load());
  const auto before = registeredNames();
  InitManagerMetrics("kzm", "upgrade");
  ASSERT_NE(PoolCapacity, nullptr);
  // Updated before it is registered: the registry shows the value later.
  PoolCapacity->WithLabelValues({"a", "p", "1"}).Set(42);

  // 350 ms spans about three polls of 100 ms, so a thread that ignored the flag would have
  // registered by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(registeredNames(), before);

  constant::MetricsInitOk.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Families are registered one by one, so the loop waits for the full count, 7 + 18 = 25 after
  // the call-family test, rather than for the first new name. The ten-second limit keeps a thread
  // that never registers from hanging the test.
  while (registeredNames().size() < before.size() + 18 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto names = registeredNames();
  ASSERT_EQ(names.size(), before.size() + 18);
  // New collectors come after the old ones, so skipping the first before.size() names leaves just
  // the eighteen added, in registration order.
  std::vector<std::string> added(names.begin() + static_cast<long>(before.size()), names.end());
  const char* order[] = {"agent_task_abnormal",   "instance_status",        "deploy_task_abnormal",
                         "backup_failure",        "email_connect_error",    "schedule_snap_failed",
                         "pool_capacity",         "pool_use_capacity",      "pool_capacity_percent",
                         "pool_site_capacity",    "pool_site_use_capacity", "slow_disk_diagnosis",
                         "nic_prio_conf_failure", "server_status",          "share_dir_num",
                         "file_capacity",         "file_pool_status",       "osd_status"};
  std::vector<std::string> want;
  for (const char* n : order) want.push_back(std::string("kzm_upgrade_") + n);
  EXPECT_THAT(added, ElementsAreArray(want));

  // The trailing space here and in the next text is part of the comparison, so trimming it in
  // metric.cpp would fail the test.
  EXPECT_EQ(registered("kzm_upgrade_slow_disk_diagnosis")->Describe().help, "slow disk ");
  EXPECT_EQ(registered("kzm_upgrade_nic_prio_conf_failure")->Describe().help, "nic prio conf failure ");
  EXPECT_EQ(registered("kzm_upgrade_schedule_snap_failed")->Describe().help, "agent task execution exception");
  EXPECT_EQ(registered("kzm_upgrade_email_connect_error")->Type(), prometheus::MetricType::Counter);
  EXPECT_EQ(registered("kzm_upgrade_osd_status")->Describe().labelNames,
            (std::vector<std::string>{"cluster", "nid", "pool", "status"}));

  // The value -1 marks a family that was not found, which sets it apart in the failure output from
  // a gauge that reads 0.
  double pool = -1;
  for (const auto& fam : DefaultRegistry().Collect()) {
    if (fam.name == "kzm_upgrade_pool_capacity") pool = fam.metric.at(0).gauge.value;
  }
  EXPECT_EQ(pool, 42);
  EXPECT_THAT(DefaultRegistry().Collectors(), ::testing::Not(IsEmpty()));
}

}  // namespace
}  // namespace tunvex::metric
