/*
 * Checks how static and file-discovery scrape jobs turn settings, names and targets into config
 * entries, and the exact error text when they refuse. A test loads settings, makes jobs with
 * CreateStaticScrape or CreateFileScrape, and builds them through NewConfig, NewScrape or
 * GenPrometheusConf. The loaded settings are shared state that is read while a job is built, so
 * they must be in place before that call. Relabel rules are compared as one-line texts, in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/service/alert/prometheus/prometheus.h"
#include "pkg/service/alert/prometheus/test_support.h"

namespace tunvex::prometheus {
namespace {

using testing::LoadSettings;

// A rule in one line: source labels, regex, target label, replacement and
// action, "|"-separated, empty fields kept.
std::string line(const promconfig::RelabelConfig& r) {
  // A keep rule for pd_.* gives __name__|pd_.*|||keep, where the bars hold the places of the empty
  // target label and replacement. Bars inside a regex are not escaped, so the text is fit for
  // comparing, not for splitting.
  std::string labels;
  for (const std::string& l : r.SourceLabels) labels += (labels.empty() ? "" : ",") + l;
  return labels + "|" + r.Regex + "|" + r.TargetLabel + "|" + r.Replacement + "|" + r.Action;
}

// Keeps the order of the rules, so two swapped rules fail a comparison.
std::vector<std::string> lines(const std::vector<promconfig::RelabelConfig>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(line(r));
  return out;
}

// The last two fields are empty because these rules leave replacement and action to the server's
// defaults.
const std::vector<std::string> kTargetRules = {
    "__address__|[^/]+(/.*)|__metrics_path__||",
    "__address__|([^/]+)/.*|__address__||",
    "__address__|(.*):.*|server||",
};

// The values all differ, so a job that read another job's key would show the wrong text in its
// rule.
const char kAllKeys[] = R"(prometheus:
  pd_regex: pd_.*
  tikv_regex: tikv_.*
  krd_regex: krd_.*
  agent_regex: agent_.*
  qagent_regex: qagent_.*
  node_exporter_regex: node_.*
  manager_regex: kzm_.*
  osd_replacement: abc
  index_replacement: idx
  index_regex: idx_.*
)";

// want holds the metric rules only, and an empty list means none. The target rules are the same in
// each case and are compared with kTargetRules.
struct MetricCase {
  const char* settings;
  bool file;  // a file-discovery job, else a static one
  std::string job;
  std::vector<std::string> want;
};

// Some names are tried as both kinds of job: __manager__ gets its keep rule only as a static job,
// PD only as a file job. FSMGT stands for a name without metric rules.
TEST(ScrapeJobs, MetricRulesByJob) {
  const MetricCase cases[] = {
      {kAllKeys, true, "PD", {"__name__|pd_.*|||keep"}},
      {kAllKeys, true, "TIKV", {"__name__|tikv_.*|||keep"}},
      {kAllKeys, true, "KRD", {"__name__|krd_.*|||keep"}},
      {kAllKeys, true, "AGENT", {"__name__|agent_.*|||keep"}},
      {kAllKeys, true, "QAGENT", {"__name__|qagent_.*|||keep"}},
      {kAllKeys, true, "NODE_EXPORTER", {"__name__|node_.*|||keep"}},
      {kAllKeys, true, "OSD", {"__name__||__name__|abc_$1|replace"}},
      {kAllKeys, true, "ECIndex", {"__name__||__name__|idx_$1|replace", "__name__|idx_.*|||keep"}},
      {kAllKeys, true, "FSMGT", {}},
      {kAllKeys, true, "__manager__", {}},
      {kAllKeys, false, "__manager__", {"__name__|kzm_.*|||keep"}},
      {kAllKeys, false, "PD", {}},
      // Missing keys: no keep rule, the default prefix.
      {"{}\n", true, "AGENT", {}},
      {"{}\n", false, "__manager__", {}},
      {"{}\n", true, "OSD", {"__name__||__name__|velmorix_quorlan_$1|replace"}},
      {"{}\n", true, "ECIndex", {"__name__||__name__|velmorix_quorlan_$1|replace"}},
      // Present but empty keys: the empty text.
      {"prometheus:\n  agent_regex: ''\n  osd_replacement:\n", true, "AGENT", {}},
      {"prometheus:\n  agent_regex: ''\n  osd_replacement:\n", true, "OSD", {"__name__||__name__|_$1|replace"}},
  };
  for (const MetricCase& c : cases) {
    SCOPED_TRACE(c.job + (c.file ? " (file)" : " (static)") + " with " + c.settings);
    // Must replace the settings of the case before, not add to them: the cases with missing keys
    // run after those with all keys set.
    LoadSettings(c.settings);
    std::shared_ptr<const ScrapeJob> job;
    if (c.file) {
      job = CreateFileScrape(c.job, "/metrics", DefaultRefreshInterval);
    } else {
      job = CreateStaticScrape(c.job, "/metrics", {"10.0.0.2:9090"});
    }
    auto cfg = job->NewConfig();
    // Ends the whole test on a failure, since there would be no entry to compare.
    ASSERT_TRUE(cfg.ok()) << cfg.err.Text();
    EXPECT_EQ(lines(cfg.value.Entry.MetricRelabelConfigs), c.want);
    // Holds for both kinds of job because no case here is the federation job, which has no target
    // rules.
    EXPECT_EQ(lines(cfg.value.Entry.RelabelConfigs), kTargetRules);
  }
}

// Each bad setting is tried through the job alone and through NewScrape, and both must give the
// same text: NewScrape adds nothing to a job's error.
TEST(ScrapeJobs, InvalidPatternNamesTheKey) {
  struct Case {
    std::string settings;
    // Made while the table is built, before the case's settings are loaded, so this works only as
    // long as the settings are read in NewConfig and not at creation.
    std::shared_ptr<const ScrapeJob> job;
    std::string err;
  };
  auto file = [](const char* name) { return CreateFileScrape(name, "/metrics", DefaultRefreshInterval); };
  // 999 groups are refused here and 998 are taken in the next test, which pins the limit to a
  // single level.
  const std::string nested = std::string(999, '(') + "a" + std::string(999, ')');
  // The first error ends in [)$ although the pattern is a[, because the parser sees the anchored
  // form with its closing bracket and $. The quoted pattern is still the text of the setting.
  const Case cases[] = {
      {"prometheus:\n  pd_regex: 'a['\n", file("PD"),
       "prometheus.pd_regex: invalid regular expression \"a[\": error parsing regexp: missing ]: [)$"},
      {"prometheus:\n  index_regex: '*'\n", file("ECIndex"),
       "prometheus.index_regex: invalid regular expression \"*\": error parsing regexp: no argument for repetition "
       "operator: *"},
      {"prometheus:\n  manager_regex: 'x{2,1}'\n", CreateStaticScrape("__manager__", "/metrics", {}),
       "prometheus.manager_regex: invalid regular expression \"x{2,1}\": error parsing regexp: invalid repetition "
       "size: {2,1}"},
      // RE2 takes these; the server does not.
      {"prometheus:\n  agent_regex: 'a\\C'\n", file("AGENT"),
       "prometheus.agent_regex: invalid regular expression \"a\\\\C\": error parsing regexp: invalid escape "
       "sequence: `\\C`"},
      {"prometheus:\n  krd_regex: '\\p{Vithkuqi}'\n", file("KRD"),
       "prometheus.krd_regex: invalid regular expression \"\\\\p{Vithkuqi}\": error parsing regexp: invalid "
       "character class range: `\\p{Vithkuqi}`"},
      {"prometheus:\n  tikv_regex: '\\p{Toto}'\n", file("TIKV"),
       "prometheus.tikv_regex: invalid regular expression \"\\\\p{Toto}\": error parsing regexp: invalid character "
       "class range: `\\p{Toto}`"},
      {"prometheus:\n  qagent_regex: '(?P<\xc3\xbc>a)'\n", file("QAGENT"),
       "prometheus.qagent_regex: invalid regular expression \"(?P<\xc3\xbc>a)\": error parsing regexp: invalid named "
       "capture: `(?P<\xc3\xbc>`"},
      {"prometheus:\n  node_exporter_regex: '" + nested + "'\n", file("NODE_EXPORTER"),
       "prometheus.node_exporter_regex: invalid regular expression \"" + nested +
           "\": error parsing regexp: expression nests too deeply"},
      // Prefixes that are not the start of a metric name.
      {"prometheus:\n  osd_replacement: a-b\n", file("OSD"),
       "prometheus.osd_replacement: invalid metric name prefix \"a-b\": want empty or [a-zA-Z_:][a-zA-Z0-9_:]*"},
      {"prometheus:\n  index_replacement: 9x\n", file("ECIndex"),
       "prometheus.index_replacement: invalid metric name prefix \"9x\": want empty or [a-zA-Z_:][a-zA-Z0-9_:]*"},
  };
  for (const Case& c : cases) {
    // The nested pattern alone has 1999 characters, so the trace is cut; a shorter text stays
    // whole.
    SCOPED_TRACE(c.settings.substr(0, 80));
    LoadSettings(c.settings);
    auto cfg = c.job->NewConfig();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.err.Text(), c.err);
    // FSMGT has no metric rules and builds under any of these settings, so the error can only come
    // from the second job.
    auto all = NewScrape({CreateFileScrape("FSMGT", "/metrics", DefaultRefreshInterval), c.job});
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.err.Text(), c.err);
  }
}

// Patterns and prefixes the server takes although RE2's default budget or
// a stand-alone parse would refuse them.
TEST(ScrapeJobs, PatternsAndPrefixesTheServerTakes) {
  const std::string nested = std::string(998, '(') + "a" + std::string(998, ')');
  // a)|(b is unbalanced alone, but inside the anchoring group its brackets pair up and it parses.
  for (const std::string& pattern : {std::string("\\pL{1000}"), std::string("a)|(b"), nested}) {
    SCOPED_TRACE(pattern);
    // Single quotes keep the backslash of \pL as it is in YAML, so the setting and the expected
    // rule can share one text.
    LoadSettings("prometheus:\n  index_regex: '" + pattern + "'\n  index_replacement: 'a:b_9'\n");
    auto cfg = CreateFileScrape("ECIndex", "/metrics", DefaultRefreshInterval)->NewConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.err.Text();
    // The rule carries the pattern as written, without the anchors used for the check. The prefix
    // a:b_9 shows that a colon is taken, and a digit after the first character.
    EXPECT_EQ(lines(cfg.value.Entry.MetricRelabelConfigs),
              (std::vector<std::string>{"__name__||__name__|a:b_9_$1|replace", "__name__|" + pattern + "|||keep"}));
  }
}

// The server refuses a main file with an empty or repeated job name.
TEST(ScrapeJobs, JobNamesMustBeGivenAndDistinct) {
  LoadSettings("{}\n");
  // The good job in front shows that positions count from 1: the empty name has index 1 and is
  // reported as job 2.
  auto empty = NewScrape({CreateFileScrape("NFS", "/m", DefaultRefreshInterval), CreateStaticScrape("", "/x", {})});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err.Text(), "scrape job 2: job_name is empty");
  // One extra job is enough for a repeat, because GenPrometheusConf adds a __manager__ job of its
  // own even when its other arguments are empty.
  auto twice = GenPrometheusConf({}, {}, {CreateStaticScrape("__manager__", "/x", {})});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.err.Text(), "parse ScrapeConfigs failed:scrape job \"__manager__\" is repeated");
}

// The server refuses a main file with a static target that leaves no
// address after the job's target rules (PromtoolTest.TargetsAreRefused...).
TEST(ScrapeJobs, StaticTargetsNeedAnAddress) {
  LoadSettings("{}\n");
  const std::string withRules =
      " leaves no address to the target rules: want host:port, then a path without line breaks";
  const std::string noRules = " is not an address: want host:port without a path";
  // The line break cases turn on where the break stands. After the slash the dot takes \r but not
  // \n; before the slash [^/]+ takes even \n. The federation job has no rule to cut a path, so a
  // target that would pass elsewhere is refused there.
  struct Case {
    std::string job;
    std::string target;
    std::string err;  // after "scrape job ...: target 2: "; empty when taken
  } cases[] = {
      {"s", "", "no address"},
      {"s", "10.0.0.8:9090/metrics\n", "\"10.0.0.8:9090/metrics\\n\"" + withRules},
      {"s", "10.0.0.8:9090/metrics\r\n", "\"10.0.0.8:9090/metrics\\r\\n\"" + withRules},
      {"s", "/metrics", "\"/metrics\"" + withRules},
      {"s", "/", "\"/\"" + withRules},
      {"s", "//x", "\"//x\"" + withRules},
      {"s", "10.0.0.8:9090/metrics\r", ""},
      {"s", "10.0.0.8:9090\n/metrics", ""},
      {"s", "h/a/b", ""},
      {"federation", "10.0.0.8:9090/federate", "\"10.0.0.8:9090/federate\"" + noRules},
      {"federation", "", "no address"},
      {"federation", "[fd00::8]:9090", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + " " + c.target);
    // A good target comes first, so the message has to give the position of the bad one.
    auto cfg = CreateStaticScrape(c.job, "/x", {"10.0.0.8:9090", c.target})->NewConfig();
    // A taken target expects the empty text, which an empty error gives.
    EXPECT_EQ(cfg.err.Text(), c.err.empty() ? "" : "scrape job \"" + c.job + "\": target 2: " + c.err);
  }
  // The empty address ends up as target 1 of the __manager__ job, and the error passes through
  // with the prefix of GenPrometheusConf.
  auto cfg = GenPrometheusConf({}, {""}, {});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.err.Text(), "parse ScrapeConfigs failed:scrape job \"__manager__\": target 1: no address");
  // A static job without targets is taken, as there is no address to refuse.
  EXPECT_TRUE(CreateStaticScrape("s", "/x", {})->NewConfig().ok());
}

// A file job's name is the folder of its discovery files, the root starts
// every file pattern (PromtoolTest.FileJobNamesAndTheRootAreFolders).
TEST(ScrapeJobs, FileJobNamesAndRootsAreFolders) {
  LoadSettings("{}\n");
  const std::string badName = ": the name of a file job is a folder: want none of * ? [ \\ /, and not \".\" or \"..\"";
  // Each pair is the name and its form inside the quoted message, where only the backslash
  // changes, by being doubled.
  const std::pair<const char*, const char*> bad[] = {{"a*b", "a*b"}, {"a?b", "a?b"}, {"a[b", "a[b"}, {"a\\b", "a\\\\b"},
                                                     {"a/b", "a/b"}, {".", "."},     {"..", ".."}};
  for (const auto& [name, quoted] : bad) {
    EXPECT_EQ(CreateFileScrape(name, "/m", DefaultRefreshInterval)->NewConfig().err.Text(),
              std::string("scrape job \"") + quoted + "\"" + badName);
  }
  // Near misses that must pass: dots that are not the whole name "." or "..", a space, and a ]
  // with no [ before it.
  for (const char* name : {"KRD", "...", ".a", "a b", "a]b"}) {
    EXPECT_TRUE(CreateFileScrape(name, "/m", DefaultRefreshInterval)->NewConfig().ok()) << name;
  }
  // The job name is good, so only the root can cause the error.
  EXPECT_EQ(CreateFileScrape("KRD", "/m", DefaultRefreshInterval, "/srv/p[1]")->NewConfig().err.Text(),
            "scrape job \"KRD\": root folder \"/srv/p[1]\" starts the server's file patterns: want none of * ? [ \\");
  // Slashes, ".." and a space are fine in a root.
  EXPECT_TRUE(CreateFileScrape("KRD", "/m", DefaultRefreshInterval, "/srv/../p 1")->NewConfig().ok());
}

TEST(ScrapeJobs, StaticEntry) {
  LoadSettings("{}\n");
  // The federation job is used because it gets no target rules, so the entry's RelabelConfigs must
  // stay empty.
  auto job = CreateStaticScrape("federation", "/federate", {"10.0.0.8:9090", "10.0.0.9:9090"});
  // Set on the job before NewConfig, which copies Params into the entry.
  job->Params = {{"match[]", {"{job=\"AGENT\"}", "up"}}};
  job->ScrapeInterval = "1m";
  job->ScrapeTimeout = "50s";
  auto cfg = job->NewConfig();
  ASSERT_TRUE(cfg.ok());
  const promconfig::ScrapeConfig& e = cfg.value.Entry;
  EXPECT_EQ(e.JobName, "federation");
  EXPECT_EQ(e.MetricsPath, "/federate");
  EXPECT_TRUE(e.HonorLabels);
  EXPECT_TRUE(e.HonorTimestamps);
  EXPECT_TRUE(e.RelabelConfigs.empty());
  EXPECT_EQ(e.Params, job->Params);
  ASSERT_EQ(e.ServiceDiscoveryConfigs.StaticConfigs.size(), 1u);
  const auto& g = e.ServiceDiscoveryConfigs.StaticConfigs[0];
  ASSERT_EQ(g.Targets.size(), 2u);
  // A target is a label set that holds just its address; the group adds no labels of its own.
  EXPECT_EQ(g.Targets[0], (promconfig::LabelSet{{"__address__", "10.0.0.8:9090"}}));
  EXPECT_TRUE(g.Labels.empty());

  // The job's own interval and timeout are not written; params come before
  // the metrics path.
  promconfig::Config c;
  // The config holds only this job, so the comparison below covers the whole text.
  c.ScrapeConfigs = {e};
  auto text = promconfig::Marshal(c);
  ASSERT_TRUE(text.ok());
  // Pins key order and quoting too. The first match[] value needs quotes because a leading { would
  // open a YAML mapping, while up needs none. The empty rule lists leave no keys behind.
  EXPECT_EQ(text.value, R"yaml(scrape_configs:
  - job_name: federation
    honor_labels: true
    honor_timestamps: true
    params:
      match[]:
        - "{job=\"AGENT\"}"
        - up
    metrics_path: /federate
    follow_redirects: false
    enable_http2: false
    static_configs:
      - targets:
          - 10.0.0.8:9090
          - 10.0.0.9:9090
)yaml");
}

TEST(ScrapeJobs, NewScrapeKeepsOrder) {
  LoadSettings("{}\n");
  // An empty job list is not an error and gives an empty result.
  auto none = NewScrape({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.Configs.empty());

  // The given order NFS, s, KRD differs from the sorted one, KRD, NFS, s, so a result taken from
  // the sorted set of seen names would fail.
  auto sc = NewScrape({CreateFileScrape("NFS", "/m", DefaultRefreshInterval), CreateStaticScrape("s", "/x", {}),
                       CreateFileScrape("KRD", "/metrics", DefaultRefreshInterval)});
  ASSERT_TRUE(sc.ok());
  std::vector<std::string> names;
  // RawConfig returns a new vector, which the loop keeps alive until it ends.
  for (const auto& e : sc.value.RawConfig()) names.push_back(e.JobName);
  EXPECT_EQ(names, (std::vector<std::string>{"NFS", "s", "KRD"}));
}

}  // namespace
}  // namespace tunvex::prometheus
