/*
 * Renders the configuration files of monitoring servers from database rows and settings and sends
 * them to the node agents of their hosts. A Put method records a key in one of four manipulators,
 * whose timer later runs the matching reload over the collected keys. The main, alerting, rule and
 * scrape reloads differ in what they render, but their files go out through pushFiles, which adds
 * a command that makes the server read them. The rule reload also posts to the manager hosts, and
 * the scrape reload repeats its whole pass until it succeeds, is stopped or runs out of attempts.
 */
#include "pkg/service/alert/reload/reload.h"

#include <curl/curl.h>

#include <thread>

#include "pkg/common/common.h"
#include "pkg/common/oem/oem.h"
#include "pkg/dao/alert/alert.h"
#include "pkg/dao/cluster/cluster.h"
#include "pkg/db/db.h"
#include "pkg/db/tx.h"
#include "pkg/logging/logging.h"
#include "pkg/proto/agent/agent.h"
#include "pkg/service/alert/reload/grpc.h"
#include "pkg/utils/grpc_error.h"
#include "pkg/utils/grpc_util/address.h"
#include "pkg/utils/grpc_util/call.h"

namespace tunvex::reload {

namespace {

constexpr char kGlobalFile[] = "prometheus.yml";
constexpr char kAlertingFile[] = "/sd/__alerting/alerting.yml";
constexpr char kRuleFile[] = "/rules/rules.yml";
// Each failed attempt is followed by one wait, so a reload that never succeeds spends 60 x 60 s,
// an hour, in waits alone. It holds the scrape timer's thread for that time, and requests loaded
// meanwhile are handled after it.
constexpr int kScrapeAttempts = 60;
constexpr std::chrono::seconds kScrapeWait{60};
constexpr long kHttpConnectTimeoutSec = 5;
constexpr long kHttpTimeoutSec = 30;

// libcurl takes any count other than size * n as a write error and aborts the transfer; with no
// callback set it would print the body to stdout.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// The error stands for a transfer that failed. An HTTP status such as 404 or 500 comes back as an
// ordinary value, so callers must check its range themselves.
Result<long> curlPost(const std::string& url) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return NewError("curl init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  // The explicit size of 0 makes the body empty. Without the two POSTFIELDS options libcurl would
  // ask its read callback for a body, which reads stdin by default.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads, and reloads run on timer threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kHttpConnectTimeoutSec);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kHttpTimeoutSec);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl keeps a pointer to the header list instead of a copy, so the list has to live until
  // the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return NewError(fmt::Sprintf("Post %q: %s", url, std::string(curl_easy_strerror(rc))));
  return status;
}

// One push of files to the node agent of a monitoring server's host, with
// the reload of the server as the command. A failed call and an agent that
// answers with a non-zero code are failures; *agentAddr is then the agent's
// address. A push that cannot be made (no management address, no
// "prometheus_port" row) is logged here, naming what is missing, and leaves
// *agentAddr empty: the caller has no call to report.
Error pushFiles(const model::Instance& inst, const std::vector<std::string>& paths,
                const std::vector<std::string>& contents, std::string* agentAddr = nullptr,
                grpc::Status* callStatus = nullptr) {
  if (inst.ManagerIp.empty()) {
    return logging::Errorf("monitoring server [%s] has no management address", inst.InstanceId);
  }
  const std::string& ip = inst.ManagerIp.front();
  auto port = Hooks().PrometheusPort(inst.InstanceId);
  if (!port.ok()) {
    return logging::Errorf("monitoring server [%s] has no prometheus_port: %v", inst.InstanceId, port.err);
  }
  ::agent::InternalReloadConfRequest in;
  in.set_op(::agent::BatchConfReloadCmd);
  in.set_module(inst.Module);
  in.set_instanceid(inst.InstanceId);
  // The lists run in parallel, contents[i] being the text of paths[i], so contents must be at
  // least as long as paths.
  for (size_t i = 0; i < paths.size(); ++i) {
    in.add_confpath(paths[i]);
    in.add_confcontent(contents[i]);
  }
  // The arguments are added in command-line order. For host h and port 9090 the agent is given
  // curl -X POST with h:9090/-/reload, the endpoint at which Prometheus rereads its configuration.
  in.set_reloadcmd("curl");
  in.add_args("-X");
  in.add_args("POST");
  in.add_args(fmt::Sprintf("http://%s/-/reload", grpc_util::JoinHostPort(ip, std::to_string(port.value))));
  std::string addr = grpc_util::JoinHostPort(ip, std::to_string(oem::AgentPort));
  if (agentAddr != nullptr) *agentAddr = addr;
  auto reply = GrpcInternalReloadConf(addr, in);
  if (!reply.ok()) {
    // Only a StatusError carries a status. With any other error *callStatus keeps the value the
    // caller gave it, and pushRuleFile counts on that to tell the cases apart.
    if (callStatus != nullptr) {
      if (const auto* st = reply.err.As<grpc_util::StatusError>()) *callStatus = st->Status();
    }
    return reply.err;
  }
  // A reply without a codeMsg counts as success, as does code 0.
  if (reply.value.has_codemsg() && reply.value.codemsg().code() != 0) {
    return utils::GetGrpcError(grpc::Status::OK, &reply.value);
  }
  return {};
}

bool managerSet() { return common::Manager != nullptr; }

// A row's target: the path travels in it, and the target rules move it to
// the metrics path. An IPv6 host is bracketed, or the server finds no port.
std::string scrapeTarget(const model::AlertScrapeTargets& t) {
  // Host h, port 9100 and path /metrics give h:9100/metrics.
  return grpc_util::JoinHostPort(t.ScrapeHost, t.ScrapePort) + t.MetricsPath;
}

// The discovery keys that the file jobs of the main file read: a key
// whose rows are all gone still gets its file, with no target.
std::vector<std::string> discoveryKeys() {
  std::vector<std::string> keys;
  for (const auto& job : prometheus::GetSdConfigs()) {
    // The cast is empty for jobs that find their targets by other means than a file; those need no
    // discovery file.
    if (auto file = std::dynamic_pointer_cast<const prometheus::ScrapeSdFile>(job)) keys.push_back(file->JobName);
  }
  return keys;
}

// One failed push does not keep the other servers from their files: each
// is served, and the first error is returned.
template <class F>
Error pushToEach(const std::vector<model::Instance>& instances, F push) {
  Error first;
  for (const model::Instance& inst : instances) {
    Error err = push(inst);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

void StopSignal::Stop() {
  {
    // The flag changes under the lock so that a Wait which has just found it false cannot go to
    // sleep after the notification and miss it.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}
bool StopSignal::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}
bool StopSignal::Wait(std::chrono::seconds d) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a Stop that came earlier ends the wait at once,
  // and a spurious wakeup does not end it.
  return cv_.wait_for(lock, d, [&] { return stopped_; });
}

// Built during static initialization, which starts no thread: a manipulator creates its timer
// thread at the first Load.
std::unique_ptr<PrometheusManipulator> Pm = NewPrometheusManipulator(Config2{std::chrono::seconds(5)});

Deps DefaultDeps() {
  Deps d;
  d.InstancesByIds = [](const std::vector<std::string>& ids) {
    std::vector<model::Instance> rows;
    (void)db::DB.DB.Where("instance_id = ANY(?)", ids).Find(rows);
    return rows;
  };
  d.MonitorsByRegionAz = [](const std::string& region, const std::string& az) {
    return dao::cluster::QueryInstanceByRegionAzModule(region, az, ::agent::PROMETHEUS);
  };
  d.PrometheusPort = [](const std::string& instanceId) -> Result<int32_t> {
    model::InstancePort row;
    if (Error err = db::DB.DB.Where("instance_id = ? and port_name = ?", instanceId, "prometheus_port").First(row)) {
      return err;
    }
    return row.Port;
  };
  // The read's own error, not logged here: the rule reload returns it.
  d.ActiveRules = [](const std::string& region, const std::string& az) -> Result<std::vector<model::AlertRule>> {
    std::vector<model::AlertRule> rules;
    if (Error err = db::DB.DB.Where("region = ? and az = ? and active = true", region, az).Find(rules)) return err;
    return rules;
  };
  d.ScrapeTargets = [] { return dao::alert::GetScrapeTargets().value; };
  d.InstanceByServerCluster = [](const std::string& serverId, const std::string& clusterId) -> Result<model::Instance> {
    model::Instance row;
    if (Error err = db::DB.DB.Where("server_id = ? and cluster_id = ?", serverId, clusterId).First(row)) return err;
    return row;
  };
  // The transaction's handle is not passed on, so reads made by body, such as the port lookup in
  // pushFiles, go through the hooks and not through this transaction.
  d.RunTx = [](const std::function<Error()>& body) { return db::StartTx([&](const db::Orm&) { return body(); }); };
  d.Sleep = [](std::chrono::seconds s, StopSignal& stop) { stop.Wait(s); };
  d.HttpPost = curlPost;
  return d;
}

Deps& Hooks() {
  // The first caller builds the table; timer threads that arrive together wait for that one
  // construction.
  static Deps* deps = new Deps(DefaultDeps());
  return *deps;
}

std::vector<std::string> getManagerMetricsAddrs() {
  std::vector<std::string> out;
  if (!managerSet()) return out;
  for (const auto& host : common::Manager->Targets)
    out.push_back(grpc_util::JoinHostPort(host, common::Manager->MetricsPort));
  return out;
}

// The key names both the folder and the file: QAGENT gives /sd/QAGENT/QAGENT.yml.
std::string GenScrapeFilename(const std::string& key) { return fmt::Sprintf("/sd/%s/%s.yml", key, key); }

// Gathers the keys first, so one database read finds the servers and one rendering serves them
// all; the text is the same for each server.
Error globalReload(Evaluator<std::string>& ev) {
  std::vector<std::string> ids;
  for (auto kv = ev.Next(); !kv.first.empty(); kv = ev.Next()) ids.push_back(kv.first);
  logging::Infof("global reload");
  if (!managerSet()) return logging::Errorf("global reload: manager settings are not set");
  auto rows = Hooks().InstancesByIds(ids);
  if (rows.empty()) return {};
  // The Alertmanager reaches the server through the alerting file, not this
  // file: an address refused (and logged) by GetAlertManagerList does not
  // hold it up.
  auto conf =
      prometheus::GenPrometheusConf(GetAlertManagerList().value, getManagerMetricsAddrs(), prometheus::GetSdConfigs());
  if (!conf.ok()) return logging::Errorf("parse prometheus prometheus failed: %s", conf.err);
  auto text = conf.value->Marshal();
  if (!text.ok()) return logging::Errorf("parse prometheus prometheus failed: %s", text.err);
  return pushToEach(rows, [&](const model::Instance& inst) -> Error {
    std::string addr;
    if (Error err = pushFiles(inst, {kGlobalFile}, {text.value}, &addr)) {
      if (addr.empty()) return err;  // no call was made; pushFiles said why
      return logging::Errorf("grpc conn[%s] failed:%s", addr, err);
    }
    return {};
  });
}

Result<std::string> GetAlerting() {
  auto addrs = GetAlertManagerList();
  if (!addrs.ok()) return addrs.err;
  prometheus::DiscoveryOption opt;
  opt.Targets = std::move(addrs.value);
  // Scrape targets need the target rules to split off the path they carry; the Alertmanager
  // addresses are written without those rules.
  return prometheus::NewDiscoveryFile({opt}, prometheus::TargetRules::None);
}

Error alertingReload(Evaluator<Strings>& ev) {
  if (!managerSet()) return logging::Errorf("alerting reload: manager settings are not set");
  auto file = GetAlerting();
  if (!file.ok()) return {};
  Error first;
  for (auto kv = ev.Next(); !kv.first.empty(); kv = ev.Next()) {
    // PutAlerting stores region and az as two elements; a shorter value loaded directly would be
    // indexed past its end below.
    if (kv.second.size() < 2) continue;
    Error pairErr =
        pushToEach(Hooks().MonitorsByRegionAz(kv.second[0], kv.second[1]), [&](const model::Instance& inst) {
          logging::Infof("start req agent reload pm");
          std::string addr;
          if (Error err = pushFiles(inst, {kAlertingFile}, {file.value}, &addr)) {
            if (addr.empty()) return err;  // no call was made; pushFiles said why
            return logging::Errorf("grpc conn[%s] failed:%s", addr, err);
          }
          return Error();
        });
    // pushToEach keeps the first error among one pair's servers, and this keeps the first among
    // the pairs, so a failure in one pair does not stop the next.
    if (pairErr && !first) first = pairErr;
  }
  return first;
}

Result<prometheus::RuleGroups> GetRuleFileByRegionAz(const std::string& region, const std::string& az) {
  prometheus::RuleGroups groups = prometheus::NewRules();
  if (region.empty() || az.empty()) return NewError("region no rule");
  auto rules = Hooks().ActiveRules(region, az);
  if (!rules.ok()) return rules.err;
  for (const model::AlertRule& r : rules.value) {
    prometheus::RuleNode node;
    node.Alert = r.RuleAlias;
    node.Expr = r.Expr;
    node.For = r.For;
    node.Labels["rule_id"] = r.ID;
    node.Labels["severity"] = r.Severity.str();
    node.Labels["rule_type"] = r.RuleType.str();
    // Prometheus treats a label with an empty value as absent, so an unset region or az is not
    // written.
    if (!r.Region.empty()) node.Labels["region"] = r.Region;
    if (!r.Az.empty()) node.Labels["az"] = r.Az;
    // Prometheus fills in this template when it evaluates the rule. It is an annotation because
    // labels identify an alert: as a label, each new value would make a different alert.
    node.Annotations["value"] = "{{ $value }}";
    node.Annotations["summary"] = r.Summary;
    node.Annotations["summary_en"] = r.SummaryEn;
    node.Annotations["describe"] = r.Describe;
    node.Annotations["describe_en"] = r.DescribeEn;
    // A rule the server would refuse would take the region's others down.
    if (Error err = groups.AddRule(region, r.Evaluation, 0, node)) {
      logging::Errorf("alert rule [%s] left out of the rule file of region [%s] az [%s]: %v", r.ID, region, az, err);
    }
  }
  return groups;
}

// A call that failed with a gRPC status is reported through that status. Otherwise st is still OK,
// and the error of pushFiles is returned as it is: a missing address or port, no connection, or
// the agent's own code.
Error pushRuleFile(const model::Instance& instance, const std::string& content) {
  std::string addr;
  grpc::Status st = grpc::Status::OK;
  Error err = pushFiles(instance, {kRuleFile}, {content}, &addr, &st);
  if (!err) return {};
  if (!st.ok()) return utils::GetGrpcError(st, nullptr);
  return err;
}

// The file is rendered before the first push, so a failed read or rendering leaves the servers'
// present rule files alone. Servers are then served in turn up to the first failure: with A, B and
// C and a failure at B, the call returns without reaching C.
Error RuleReloadForRegionAz(const std::string& region, const std::string& az) {
  auto groups = GetRuleFileByRegionAz(region, az);
  if (!groups.ok()) return groups.err;
  auto instances = Hooks().MonitorsByRegionAz(region, az);
  auto text = groups.value.String();
  if (!text.ok()) return text.err;
  for (const model::Instance& inst : instances) {
    // The runner may run the body again. A push sends the complete file, so repeating it ends in
    // the same state.
    if (Error err = Hooks().RunTx([&] { return pushRuleFile(inst, text.value); })) return err;
  }
  return {};
}

// Asks each manager host to reload its rules through its web port and then its querier to reread
// them. The order matters, since the querier should find the new rules in place. Failures are
// logged per host and the result is an empty Error.
Error RuleReloadForInternal() {
  for (const std::string& host : GetManagerTargets()) {
    std::string url = fmt::Sprintf("http://%s/public/alert/v3/rule-reload",
                                   grpc_util::JoinHostPort(host, std::to_string(GetWebPort())));
    logging::Infof("start req %s", url);
    auto res = Hooks().HttpPost(url);
    if (!res.ok()) {
      logging::Errorf("post prometheus file-reload %s", res.err);
      // With no answer at all the hot reload of this host is skipped; after an answer such as 500,
      // which is only logged, it still follows.
      continue;
    }
    if (res.value < 200 || res.value > 299) {
      logging::Errorf("post prometheus file-reload %s answered with status %d", url, res.value);
    }
    std::string reloadUrl =
        fmt::Sprintf("http://%s/-/reload", grpc_util::JoinHostPort(host, std::to_string(GetQuerierPort())));
    auto hot = Hooks().HttpPost(reloadUrl);
    if (!hot.ok()) {
      logging::Errorf("post prometheus hot-reload %s", hot.err);
    } else if (hot.value < 200 || hot.value > 299) {
      logging::Errorf("post prometheus hot-reload %s answered with status %d", reloadUrl, hot.value);
    }
  }
  return {};
}

// Serves the collected pairs first and then the manager hosts, once per trigger however many pairs
// there were. A pair's error does not stop the pairs after it.
Error ruleReload(Evaluator<Strings>& ev) {
  for (auto kv = ev.Next(); !kv.first.empty(); kv = ev.Next()) {
    if (kv.second.size() < 2) continue;
    (void)RuleReloadForRegionAz(kv.second[0], kv.second[1]);
  }
  return RuleReloadForInternal();
}

// Works in two passes: valid rows are grouped by server, job and cluster, then each group becomes
// one discovery group with shared labels. Three rows with server s1, job j and cluster c1 meet
// under s1:j:c1 and give one group of three targets.
std::map<std::string, std::vector<prometheus::DiscoveryOption>> BindScrapeByInstanceAndTargets(
    const model::Instance& /*instancePm*/, const std::vector<model::AlertScrapeTargets>& scrapeTargets) {
  // Holds pointers into scrapeTargets, which stays unchanged for the whole call.
  std::map<std::string, std::vector<const model::AlertScrapeTargets*>> groups;
  for (const auto& t : scrapeTargets) {
    // One bad row would cost its key's whole discovery file. An IP address
    // and a path without control characters leave the target rules an
    // address (prometheus::CheckTarget); a module without a job would put
    // the row in a file that nothing reads.
    if (Error bad = t.Validate()) {
      logging::Warnf("scrape target [%s] %q of job [%s] left out of the discovery files: %v", t.ID, scrapeTarget(t),
                     t.Job, bad);
      continue;
    }
    groups[fmt::Sprintf("%s:%s:%s", t.ServerId, t.Job, t.ClusterId)].push_back(&t);
  }
  std::map<std::string, std::vector<prometheus::DiscoveryOption>> out;
  for (const auto& [_, rows] : groups) {
    prometheus::DiscoveryOption opt;
    for (const auto* r : rows) opt.Targets.push_back(scrapeTarget(*r));
    // The rows of a group share server, job and cluster, so the first can speak for them; the
    // module too is read from this row.
    const model::AlertScrapeTargets& first = *rows.front();
    // Validate lets through only the modules that a file job reads.
    std::string key = agentpb::String(first.Module);
    opt.Labels = {{"job", first.Job}, {"module", key}, {"cluster", first.ClusterId}};
    if (first.Module == ::agent::AGENT) {
      opt.Labels["server_id"] = first.ServerId;
      // These two jobs have discovery files of their own, apart from the other agent rows. Only
      // the key changes: the module label was set above and keeps the module's name.
      if (first.Job == "QAGENT" || first.Job == "NODE_EXPORTER") key = first.Job;
    } else if (first.Module == ::agent::KRD) {
      auto inst = Hooks().InstanceByServerCluster(first.ServerId, first.ClusterId);
      if (!inst.ok()) {
        logging::Errorf("get instacne by cluster id [%v] and serverId [%v] failed %v", first.ClusterId, first.ServerId,
                        inst.err);
        // The group cannot get its name label, so it is dropped while the other groups go on. If
        // that leaves a file job's key empty, pushScrapeFiles writes the file without targets.
        continue;
      }
      opt.Labels["name"] = inst.value.InstanceId;
    }
    // Groups can share a key, so they are appended: two clusters of one module become two groups
    // in the same file.
    out[key].push_back(std::move(opt));
  }
  return out;
}

Error pushScrapeFiles(const model::Instance& instance, const std::vector<model::AlertScrapeTargets>& targets) {
  auto groups = BindScrapeByInstanceAndTargets(instance, targets);
  // try_emplace adds only the keys that are absent and leaves the groups bound above as they are.
  for (const std::string& key : discoveryKeys()) groups.try_emplace(key);
  std::vector<std::string> paths, contents;
  for (const auto& [key, opts] : groups) {
    // A key without rows: one group with no target, which the server
    // reloads as "none" (an empty list would leave it the old targets).
    auto text = prometheus::NewDiscoveryFile(opts.empty() ? std::vector<prometheus::DiscoveryOption>(1) : opts);
    // Returning here, before anything is sent, keeps one bad file from leaving the server with a
    // mix of old and new ones.
    if (!text.ok()) return text.err;
    paths.push_back(GenScrapeFilename(key));
    contents.push_back(text.value);
  }
  std::string addr;
  // All files travel in one request, so the server gets one reload command and not one per key.
  if (Error err = pushFiles(instance, paths, contents, &addr)) {
    if (!addr.empty()) logging::Errorf("grpc conn[%s] failed:%s", addr, err);  // else pushFiles said why
    return err;
  }
  return {};
}

// The first failure ends the pass. The next attempt starts again from the first server, so servers
// already served receive their files once more.
Error retryScrapeReload(const std::vector<std::string>& instanceIds) {
  for (const model::Instance& inst : Hooks().InstancesByIds(instanceIds)) {
    // Read anew for each server and attempt, so a retry an hour later sends the rows as they are
    // then.
    auto targets = Hooks().ScrapeTargets();
    if (Error err = Hooks().RunTx([&] { return pushScrapeFiles(inst, targets); })) {
      logging::Errorf("get err %v", err);
      return err;
    }
  }
  return {};
}

Error scrapeReload(Evaluator<std::string>& ev) {
  // Nobody can stop this local signal, so only success or the attempt limit ends the loop.
  StopSignal never;
  return scrapeReloadUntil(ev, never);
}

// Success, a stop and giving up all return an empty Error; the log line tells which it was.
Error scrapeReloadUntil(Evaluator<std::string>& ev, StopSignal& stop) {
  std::vector<std::string> ids;
  // The evaluator can be walked only once, so the ids are copied out for the later attempts.
  for (auto kv = ev.Next(); !kv.first.empty(); kv = ev.Next()) ids.push_back(kv.first);
  logging::Infof("scrapeReload,instanceIds:%v", ids);
  for (int i = 0; i < kScrapeAttempts; ++i) {
    Error err = retryScrapeReload(ids);
    if (!err) {
      logging::Infof("scrapy reload ok");
      return {};
    }
    logging::Errorf("scrapy reload get err %v wait retry", err);
    Hooks().Sleep(kScrapeWait, stop);
    // Sleep does not say why it returned, so the signal is asked. A stop that arrives during a
    // push is also noticed here, because the wait then ends at once.
    if (stop.Stopped()) {
      logging::Errorf("scrapy reload stopped after %d attempts, instanceIds:%v", i + 1, ids);
      return {};
    }
  }
  logging::Errorf("scrapy reload gave up after %d attempts, instanceIds:%v", kScrapeAttempts, ids);
  return {};
}

// The scrape function holds its own share of the signal, so the signal outlives this object if a
// running reload destroys it.
PrometheusManipulator::PrometheusManipulator(Config2 c)
    : stop_(std::make_shared<StopSignal>()),
      Global(c, globalReload),
      Alerting(c, alertingReload),
      Rule(c, ruleReload),
      Scrape(c, [stop = stop_](Evaluator<std::string>& ev) { return scrapeReloadUntil(ev, *stop); }) {}

PrometheusManipulator::~PrometheusManipulator() { Stop(); }

std::unique_ptr<PrometheusManipulator> NewPrometheusManipulator(Config2 c) {
  return std::make_unique<PrometheusManipulator>(c);
}

void PrometheusManipulator::PutGlobal(const std::string& instanceId) {
  // An empty key marks the end of an Evaluator and sorts before all others, so one empty id would
  // hide the rest of the batch.
  if (!instanceId.empty()) Global.Load(instanceId, instanceId);
}
void PrometheusManipulator::PutAlerting(const std::string& region, const std::string& az) {
  // The key only merges repeated requests for a pair; the reload takes region and az from the
  // value and does not split the key. The slash keeps the key non-empty even when both parts are
  // empty.
  Alerting.Load(region + "/" + az, {region, az});
}
void PrometheusManipulator::PutRule(const std::string& region, const std::string& az) {
  Rule.Load(region + "/" + az, {region, az});
}
void PrometheusManipulator::PutScrape(const std::string& instanceId) {
  if (!instanceId.empty()) Scrape.Load(instanceId, instanceId);
}
void PrometheusManipulator::PutScrapeByRegionAz(const std::string& region, const std::string& az) {
  // mu_ is not recursive. PutScrape does not take it and may be called here, but PutArgs must not
  // call this method while it holds the lock.
  std::lock_guard lock(mu_);
  for (const auto& inst : Hooks().MonitorsByRegionAz(region, az)) PutScrape(inst.InstanceId);
}
void PrometheusManipulator::PutArgs(const std::string& region, const std::string& az) {
  std::lock_guard lock(mu_);
  PutAlerting(region, az);
  PutRule(region, az);
  for (const auto& inst : Hooks().MonitorsByRegionAz(region, az)) {
    PutGlobal(inst.InstanceId);
    PutScrape(inst.InstanceId);
  }
}
void PrometheusManipulator::Stop() {
  // Must precede Scrape.Stop, which joins a thread that may be in its one-minute wait. A repeated
  // Stop finds no thread left to join, and requests loaded after it are ignored.
  stop_->Stop();
  Global.Stop();
  Alerting.Stop();
  Rule.Stop();
  Scrape.Stop();
}

}  // namespace tunvex::reload
