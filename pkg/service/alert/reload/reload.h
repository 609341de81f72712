// Keeps the monitoring servers' configuration in step with the database.
// Requests for a reload are collected per kind in a SyncManipulator; after
// the trigger interval it hands its reload function an Evaluator over the
// collected keys, and the reload renders the files and pushes them through
// the node agent of each server's host.
//
//   reload::Pm->PutRule("region-1", "az-1");   // rule file of that pair, 5 s later
//   reload::Pm->PutScrape(instanceId);         // scrape discovery files of that server
//   reload::Pm->Stop();                         // at exit: ends and joins the timers
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/common/common.h"
#include "pkg/model/alert.h"
#include "pkg/model/deploy.h"
#include "pkg/service/alert/prometheus/prometheus.h"

namespace tunvex::reload {

struct Config2 {
  std::chrono::nanoseconds TriggerInterval{0};
};

// A snapshot of collected requests handed to a reload function. Next walks
// it in key order; after the last key (or after Stop) it returns the empty
// key and an empty value, and keeps doing so.
template <class T>
class Evaluator {
 public:
  explicit Evaluator(std::map<std::string, T> data) : data_(std::move(data)), it_(data_.begin()) {}
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  std::pair<std::string, T> Next() {
    std::lock_guard lock(mu_);
    if (stopped_ || it_ == data_.end()) {
      stopped_ = true;
      return {};
    }
    auto kv = *it_++;
    return kv;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, T> data_;
  typename std::map<std::string, T>::const_iterator it_;
  bool stopped_ = false;
};

// Collects requests of one kind. The first Load after a trigger arms a timer
// of conf.TriggerInterval; when it fires, the collected map (rewritten by
// PreTrigger when set) is handed to f and the manipulator starts empty again.
template <class T>
class SyncManipulator {
 public:
  using ReloadFunc = std::function<Error(Evaluator<T>&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  SyncManipulator(Config2 c, ReloadFunc resumeFunc)
      : conf(c), f(std::move(resumeFunc)), Now([] { return std::chrono::system_clock::now(); }) {
    Lastupdate = Now();
  }
  // Stops and joins the timer. A reload may destroy its own manipulator:
  // its thread cannot join itself, so it is let go and ends once the reload
  // returns, without touching this object again.
  ~SyncManipulator() {
    Stop();
    std::lock_guard lock(mu_);
    if (timerId_ == std::this_thread::get_id()) {
      *released_ = true;
      LastTimer.detach();
    }
  }
  SyncManipulator(const SyncManipulator&) = delete;
  SyncManipulator& operator=(const SyncManipulator&) = delete;

  // Adds or replaces the request of key; arms the timer when none is pending.
  void Load(const std::string& key, T value) { load(key, std::move(value), false); }
  // Adds the request and triggers at once on the timer's thread.
  void LoadForce(const std::string& key, T value) { load(key, std::move(value), true); }
  // Drops the request of key.
  void UnLoad(const std::string& key) {
    std::lock_guard lock(mu_);
    data.erase(key);
    updateLastTime();
  }
  // Drops every request.
  void Clean() {
    std::lock_guard lock(mu_);
    data.clear();
    updateLastTime();
  }
  // Hands the collected requests to f on the calling thread; no requests,
  // no call. Returns f's error.
  Error trigger() {
    std::map<std::string, T> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot.swap(data);
      pending_ = false;
      force_ = false;
    }
    if (PreTrigger) PreTrigger(snapshot);
    if (snapshot.empty() || !f) return {};
    // Called through a copy: a reload that destroys this manipulator keeps
    // its own captures until it returns.
    ReloadFunc reload = f;
    Evaluator<T> ev(std::move(snapshot));
    Error err;
    try {
      err = reload(ev);
    } catch (const std::exception& e) {
      err = NewError(e.what());
    }
    ev.Stop();
    return err;
  }
  // Ends the timer's thread and waits for it; pending requests stay. Safe
  // from several threads at once (one joins, the others wait for it) and
  // from the reload itself, also while other threads are in Stop: the
  // reload cannot wait for its own thread, so it returns at once and the
  // thread ends when the reload does.
  void Stop() {
    bool onTimer = false;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      onTimer = timerId_ == std::this_thread::get_id();
    }
    cv_.notify_all();
    // Not the join lock: a Stop of another thread may hold it while it
    // waits for this very thread.
    if (onTimer) return;
    std::lock_guard join(joinMu_);
    if (LastTimer.joinable()) {
      if (BeforeJoin) BeforeJoin();
      LastTimer.join();
    }
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return data.size();
  }

  Config2 conf;
  std::map<std::string, T> data;
  std::function<void(std::map<std::string, T>&)> PreTrigger;
  ReloadFunc f;
  std::thread LastTimer;
  std::chrono::system_clock::time_point Lastupdate;
  Clock Now;
  // Called by the Stop that joins the timer's thread, with the join lock
  // held, just before the join (a seam for tests).
  std::function<void()> BeforeJoin;

 private:
  void load(const std::string& key, T value, bool force) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      data[key] = std::move(value);
      updateLastTime();
      pending_ = true;
      force_ = force_ || force;
      if (!LastTimer.joinable()) {
        LastTimer = std::thread([this] { run(); });
        timerId_ = LastTimer.get_id();
      }
    }
    cv_.notify_all();
  }
  void updateLastTime() { Lastupdate = Now(); }
  void run() {
    bool released = false;  // set by the destructor when the reload destroyed this manipulator
    std::unique_lock lock(mu_);
    released_ = &released;
    while (!stop_) {
      cv_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) break;
      cv_.wait_for(lock, conf.TriggerInterval, [&] { return stop_ || force_; });
      if (stop_) break;
      lock.unlock();
      (void)trigger();  // the reload logs its own failures
      if (released) return;
      lock.lock();
    }
    timerId_ = {};  // an ended thread's id may be given to a new thread
  }

  std::mutex mu_;
  std::mutex joinMu_;  // one Stop joins LastTimer at a time
  std::condition_variable cv_;
  std::thread::id timerId_;   // LastTimer's thread, kept apart from it: a join changes LastTimer
  bool* released_ = nullptr;  // run()'s own flag; written only on the timer's thread
  bool pending_ = false;
  bool force_ = false;
  bool stop_ = false;
};

using Strings = std::vector<std::string>;

// Ends the waits of a long-running reload (the scrape reload's minute
// between attempts) when its manipulators stop.
class StopSignal {
 public:
  void Stop();
  bool Stopped();
  // Waits d or until stopped; true when stopped.
  bool Wait(std::chrono::seconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class PrometheusManipulator {
  std::shared_ptr<StopSignal> stop_;  // made before the manipulators that share it

 public:
  explicit PrometheusManipulator(Config2 c);
  // Stops first: a scrape reload waiting between attempts ends at once
  // instead of holding the destruction for its remaining attempts.
  ~PrometheusManipulator();
  PrometheusManipulator(const PrometheusManipulator&) = delete;
  PrometheusManipulator& operator=(const PrometheusManipulator&) = delete;

  void PutGlobal(const std::string& instanceId);
  void PutAlerting(const std::string& region, const std::string& az);
  void PutRule(const std::string& region, const std::string& az);
  void PutScrape(const std::string& instanceId);
  // The scrape files of every monitoring server of the pair.
  void PutScrapeByRegionAz(const std::string& region, const std::string& az);
  // Everything of the pair: alerting and rule files, and the main
  // configuration and scrape files of each of its monitoring servers.
  void PutArgs(const std::string& region, const std::string& az);
  // Ends the timers and a scrape reload's waits, and joins the timers.
  void Stop();

  SyncManipulator<std::string> Global;
  SyncManipulator<Strings> Alerting;
  SyncManipulator<Strings> Rule;
  SyncManipulator<std::string> Scrape;

 private:
  std::mutex mu_;
};

std::unique_ptr<PrometheusManipulator> NewPrometheusManipulator(Config2 c);

// The process's manipulators, trigger interval 5 seconds.
extern std::unique_ptr<PrometheusManipulator> Pm;

// The outside world of the reloaders: database reads, the transaction
// runner, sleeping and HTTP. Hooks() holds the production forms; tests
// replace members.
struct Deps {
  std::function<std::vector<model::Instance>(const std::vector<std::string>&)> InstancesByIds;
  std::function<std::vector<model::Instance>(const std::string&, const std::string&)> MonitorsByRegionAz;
  // The instance's "prometheus_port"; no row is an error.
  std::function<Result<int32_t>(const std::string&)> PrometheusPort;
  // The active rules of the pair; a failed read is the read's error.
  std::function<Result<std::vector<model::AlertRule>>(const std::string&, const std::string&)> ActiveRules;
  std::function<std::vector<model::AlertScrapeTargets>()> ScrapeTargets;
  std::function<Result<model::Instance>(const std::string& serverId, const std::string& clusterId)>
      InstanceByServerCluster;
  // Runs body as a transaction body with the runner's retries.
  std::function<Error(const std::function<Error()>&)> RunTx;
  // Waits between scrape attempts; ends early once stop is stopped.
  std::function<void(std::chrono::seconds, StopSignal& stop)> Sleep;
  // POSTs an empty JSON body; the HTTP status or the transport error.
  std::function<Result<long>(const std::string& url)> HttpPost;
};
// Never destroyed: a reload still running while the process exits calls
// into it until the manipulators' destructor has joined it.
Deps& Hooks();
Deps DefaultDeps();

// The main file, pushed to every monitoring server of the keys. A failure
// to generate or render it is logged ("parse prometheus prometheus failed:
// %s") and returned as the error, never raised. A failed push is logged and
// the other servers are still served; the first error is returned.
Error globalReload(Evaluator<std::string>& ev);
// The Alertmanager discovery file, pushed to every monitoring server of
// every pair of the keys; a failed push does not stop the others, and the
// first error is returned.
Error alertingReload(Evaluator<Strings>& ev);
Error ruleReload(Evaluator<Strings>& ev);
Error scrapeReload(Evaluator<std::string>& ev);
// The scrape reload that gives up once stop is stopped.
Error scrapeReloadUntil(Evaluator<std::string>& ev, StopSignal& stop);

// The Alertmanager discovery file; the error of an Alertmanager address
// that GetAlertManagerList or the server refuses, and then nothing is pushed.
Result<std::string> GetAlerting();
// The active rules of the pair as rule groups. A rule the server would
// refuse (prometheus::CheckRule) is left out with an error line naming it;
// a failed read returns the read's error.
Result<prometheus::RuleGroups> GetRuleFileByRegionAz(const std::string& region, const std::string& az);
Error RuleReloadForRegionAz(const std::string& region, const std::string& az);
Error RuleReloadForInternal();
Error retryScrapeReload(const std::vector<std::string>& instanceIds);
// The discovery files of the targets, one per key of
// BindScrapeByInstanceAndTargets and one for each file job of the main file
// (prometheus::GetSdConfigs) that has no target: "- targets: []", one group
// without a target, which makes the server drop the key's old targets.
Error pushScrapeFiles(const model::Instance& instance, const std::vector<model::AlertScrapeTargets>& targets);
Error pushRuleFile(const model::Instance& instance, const std::string& content);
// The discovery groups of the rows by discovery key. A row that fails its
// Validate (a host that is not an IP address, a path with a line break or
// another character a URL cannot hold or the server would escape, a module
// that no job reads) is left out with a warning naming it, so that its
// target "host:port<path>" (an IPv6 host bracketed) cannot cost the others
// their discovery file, nor go to a file that nothing reads.
std::map<std::string, std::vector<prometheus::DiscoveryOption>> BindScrapeByInstanceAndTargets(
    const model::Instance& instancePm, const std::vector<model::AlertScrapeTargets>& scrapeTargets);
std::vector<std::string> getManagerMetricsAddrs();
std::string GenScrapeFilename(const std::string& key);

// The manager-setting readers live in package common; these names keep
// the reloaders' callers working.
using common::GetAlertManagerList;
using common::GetManagerTargets;
using common::GetQuerierPort;
using common::GetWebPort;

}  // namespace tunvex::reload
