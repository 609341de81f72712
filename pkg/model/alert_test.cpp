// Alerting and log-monitoring records without a database: the validation
// of alert rules and scrape targets, and the JSON forms whose keys differ
// from the columns or leave fields out.
#include "pkg/model/alert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/db/json.h"
#include "pkg/model/log_tail.h"

namespace tunvex::model {
namespace {

std::vector<std::string> problemTexts(const AlertRule& rule) {
  std::vector<std::string> out;
  for (const utils::WrappedError& w : rule.Validate().Datas()) {
    EXPECT_FALSE(w.data().has_value());  // errors without data
    out.push_back(w.Text());
  }
  return out;
}

TEST(AlertRuleValidate, CollectsEveryProblemInOrder) {
  struct Case {
    std::string alias, type, expr;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", "", {"alert_alias cannot be empty", "rule_type cannot be empty", "expr cannot be empty"}},
      {"", "threshold", "up ==", {"alert_alias cannot be empty", "invalid expr: up =="}},
      {"a", "", "rate(x[5m]", {"rule_type cannot be empty", "invalid expr: rate(x[5m]"}},
      {"a", "event", "rate(x)", {"invalid expr: rate(x)"}},  // parses, but fails the type rules
      {"a", "event", "up == 0", {}},
      {"a", "threshold", "node_load1 > 1 or absent(up{job=\"x\"})", {}},
      // The values of the named types are not judged here.
      {"a", "bogus", "up", {}},
  };
  for (const Case& c : cases) {
    AlertRule rule;
    rule.RuleAlias = c.alias;
    rule.RuleType = c.type;
    rule.Expr = c.expr;
    rule.ResourceType = "disk";
    rule.Severity = "fatal";
    EXPECT_EQ(problemTexts(rule), c.want) << c.alias << "|" << c.type << "|" << c.expr;
  }
  AlertRule sound;
  sound.RuleAlias = "a";
  sound.RuleType = "event";
  sound.Expr = "up";
  EXPECT_FALSE(sound.Validate().IsErr());
}

// The summaries and descriptions become annotations of the rule file:
// templates of the monitoring server, which refuses the whole file over one
// that does not parse.
TEST(AlertRuleValidate, SummariesAndDescriptionsMustParseAsTemplates) {
  AlertRule rule;
  rule.RuleAlias = "a";
  rule.RuleType = "event";
  rule.Expr = "up == 0";
  rule.Summary = "{{ $labels.server }} is down";
  rule.Describe = "value {{ $value | humanize }}";
  EXPECT_EQ(problemTexts(rule), std::vector<std::string>{});
  rule.Summary = "disk {{ $labels.device";
  rule.SummaryEn = "{{ .x }}";
  rule.Describe = "{{ $foo }}";
  rule.DescribeEn = "{{ if . }}";
  EXPECT_EQ(problemTexts(rule),
            (std::vector<std::string>{"invalid summary: template: line 1: unclosed action",
                                      "invalid describe: template: line 1: undefined variable \"$foo\"",
                                      "invalid describe_en: template: line 1: unexpected EOF"}));
}

// `for` and `evaluation` become durations of the rule file, which the
// server holds within 2^63-1 ns and never negative; a template of the rule
// cannot take the name the server gives the annotation itself.
TEST(AlertRuleValidate, DurationsAndTheAnnotationsOwnName) {
  AlertRule rule;
  rule.RuleAlias = "DiskFull";
  rule.RuleType = "event";
  rule.Expr = "up == 0";
  rule.For = 9223372036;  // 106751d23h47m16s, the longest
  rule.Evaluation = 9223372036;
  rule.Describe = "{{ define \"__alert_Other\" }}x{{ end }}";
  EXPECT_EQ(problemTexts(rule), std::vector<std::string>{});
  rule.For = -1;
  rule.Evaluation = 9223372037;
  rule.Summary = "{{ define \"__alert_DiskFull\" }}x{{ end }}";
  EXPECT_EQ(problemTexts(rule),
            (std::vector<std::string>{
                "invalid for: -1 (want 0 to 9223372036 seconds)",
                "invalid evaluation: 9223372037 (want 0 to 9223372036 seconds)",
                "invalid summary: template: line 1: template: multiple definition of template \"__alert_DiskFull\""}));
}

TEST(AlertScrapeTargetsValidate, HostMustBeAnAddressAndPathAReference) {
  struct Case {
    std::string host, path, want;
    ::agent::Module module = ::agent::PD;
  };
  const std::string bad = "invald ScrapeHost";
  const Case cases[] = {
      {"10.1.2.3", "/metrics", ""},
      {"10.1.2.3", "", ""},
      {"10.1.2.3", "/a/b", ""},
      {"::1", "/metrics", ""},
      {"fe80::1", "/metrics", ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "/metrics", ""},  // 45 characters
      {"node-1", "/metrics", bad},
      {"node-1", "/a%zz", bad},  // the host is checked first
      {"", "/metrics", bad},
      {"10.1.2", "/metrics", bad},
      {"010.1.2.3", "/metrics", bad},  // no leading zeros
      {"10.1.2.3 ", "/metrics", bad},
      {std::string("10.1.2.3\0x", 10), "/metrics", bad},
      {"fe80::1%eth0", "/metrics", bad},  // no zone
      {"[::1]", "/metrics", bad},
      {"10.1.2.3:9100", "/metrics", bad},
      {"10.1.2.3", "/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
      {"::1", "/m%4", R"(parse "/m%4": invalid URL escape "%4")"},
      {"10.1.2.3", "9100:metrics", R"(parse "9100:metrics": first path segment in URL cannot contain colon)"},
      // Glued to the port, or scraped at another path by the server.
      {"10.1.2.3", "metrics", R"(invalid MetricsPath "metrics": it must be empty or begin with "/")"},
      {"10.1.2.3", "?x", R"(invalid MetricsPath "?x": it must be empty or begin with "/")"},
      {"10.1.2.3", "/x?y=1",
       R"(invalid MetricsPath "/x?y=1": it cannot hold "?" (the server takes the path as it stands and escapes it))"},
      {"10.1.2.3", "/federate?match[]=up",
       R"(invalid MetricsPath "/federate?match[]=up": it cannot hold "?" (the server takes the path as it stands and escapes it))"},
      {"10.1.2.3", "/a#f",
       R"(invalid MetricsPath "/a#f": it cannot hold "#" (the server takes the path as it stands and escapes it))"},
      {"10.1.2.3", "/m%20x",
       R"(invalid MetricsPath "/m%20x": it cannot hold "%" (the server takes the path as it stands and escapes it))"},
      // Modules whose targets no job of the main file reads.
      {"10.1.2.3", "/metrics", "invalid Module UndefindModule: no scrape job reads its targets",
       ::agent::UndefindModule},
      {"10.1.2.3", "/metrics", "invalid Module MDS: no scrape job reads its targets", ::agent::MDS},
      {"10.1.2.3", "/metrics", "invalid Module USS: no scrape job reads its targets", ::agent::USS},
      {"10.1.2.3", "/metrics", "invalid Module 99: no scrape job reads its targets", static_cast<::agent::Module>(99)},
      {"10.1.2.3", "/metrics", "", ::agent::AGENT},
      {"10.1.2.3", "/metrics", "", ::agent::QMONITOR},
      {"node-1", "/metrics", bad, ::agent::MDS},  // the host first
  };
  for (const Case& c : cases) {
    AlertScrapeTargets t;
    t.ScrapeHost = c.host;
    t.MetricsPath = c.path;
    t.Module = c.module;
    Error err = t.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.host << " " << c.path << " " << c.module;
  }
}

std::vector<std::string> jsonKeys(const db::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(AlertJson, KeysFollowTheRecordsOverridesAndOmissions) {
  AlertNotifier notifier;
  notifier.UID = "u1";
  notifier.Groups = {"g1"};
  db::Json n = db::ToJsonValue(notifier);
  EXPECT_EQ(jsonKeys(n), (std::vector<std::string>{"id", "create_time", "update_time", "user_id", "name", "describe",
                                                   "email", "email_open", "wechat", "wechat_open", "language"}));
  EXPECT_EQ(n["user_id"], "u1");

  AlertNotifierGroup group;
  group.Notifiers = {"n1"};
  group.Rules = {"r1"};
  EXPECT_EQ(jsonKeys(db::ToJsonValue(group)),
            (std::vector<std::string>{"id", "create_time", "update_time", "group_name", "describe"}));

  AlertContactGroup contacts;
  contacts.Notifiers = {"n1"};
  EXPECT_EQ(jsonKeys(db::ToJsonValue(contacts)),
            (std::vector<std::string>{"id", "create_time", "update_time", "group_name", "show_order"}));

  AlertRule rule;
  rule.Groups = {"g1"};
  db::Json r = db::ToJsonValue(rule);
  EXPECT_EQ(r.size(), 32u);  // 6 base fields and 26 of its own; Groups left out
  EXPECT_FALSE(r.contains("groups"));
  EXPECT_TRUE(r.contains("for"));

  AlertHistory history;
  history.IsStore = "true";
  history.SubItem.resize(2);
  db::Json h = db::ToJsonValue(history);
  EXPECT_EQ(h.size(), 24u);
  EXPECT_FALSE(h.contains("sub_item"));
  EXPECT_EQ(h["is_store"], "true");  // a text flag

  AlertHistorySubItem item;
  item.Labels = LabelSet{{"alertname", "x"}};
  db::Json s = db::ToJsonValue(item);
  std::vector<std::string> keys = jsonKeys(s);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"starts_at", "endsAt", "generator_url"}));
  EXPECT_EQ(s["labels"], (db::Json{{"alertname", "x"}}));

  AlertShield shield;
  shield.SourceObj = "osd.1";
  db::Json sh = db::ToJsonValue(shield);
  EXPECT_EQ(sh["source_object"], "osd.1");
  EXPECT_FALSE(sh.contains("source_obj"));

  // Read back through the same keys.
  AlertShield back;
  ASSERT_FALSE(db::FromJsonValue(back, sh));
  EXPECT_EQ(back.SourceObj, "osd.1");
  AlertNotifier backNotifier;
  ASSERT_FALSE(db::FromJsonValue(backNotifier, n));
  EXPECT_EQ(backNotifier.UID, "u1");
  EXPECT_TRUE(backNotifier.Groups.empty());
}

// The alert manager gives a firing alert the end 0001-01-01T00:00:00Z, its
// zero time: that instant is no end time, whichever way it comes, so "no
// end" has one form.
TEST(AlertJson, TheAlertManagersZeroEndIsNoEndTime) {
  struct Case {
    const char* endsAt;  // as the payload gives it
    const char* shown;   // the JSON form after the read; "null": no end time
  };
  const Case cases[] = {
      {R"("0001-01-01T00:00:00Z")", "null"},
      {R"("0001-01-01T08:05:43+08:05:43")", "null"},  // the same instant
      {R"("0001-01-01T00:00:00.000000Z")", "null"},
      {"null", "null"},
      {R"("0001-01-01T00:00:00.000001Z")", R"("0001-01-01T00:00:00.000001Z")"},
      {R"("2024-05-01T13:00:00Z")", R"("2024-05-01T13:00:00Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endsAt);
    const std::string payload = std::string(R"({"status":"firing","endsAt":)") + c.endsAt + "}";
    AlertHistorySubItem decoded;
    decoded.EndsAt = db::Time(std::chrono::seconds(1));
    ASSERT_FALSE(db::FromJson(decoded, payload));
    AlertHistorySubItem copied;
    ASSERT_FALSE(db::Copy(copied, db::Json::parse(payload)));
    for (const AlertHistorySubItem* item : {&decoded, &copied}) {
      EXPECT_EQ(db::ToJsonValue(*item)["endsAt"].dump(), c.shown);
      EXPECT_EQ(item->EndsAt.has_value(), std::string_view(c.shown) != "null");
    }
  }

  // Set in code, it is written as no end time; read from a column, it is
  // none.
  AlertHistorySubItem item;
  item.EndsAt = AlertEndTime::kNoEnd;
  EXPECT_TRUE(db::ToJsonValue(item)["endsAt"].is_null());
  db::Param bound;
  db::ColumnCodec<AlertEndTime>::Write(item.EndsAt, bound);
  EXPECT_TRUE(bound.null);
  AlertEndTime read(db::Time(std::chrono::seconds(1)));
  ASSERT_FALSE(db::ColumnCodec<AlertEndTime>::Read(read, db::Cell::Text("0001-01-01 08:05:43+08:05:43")));
  EXPECT_EQ(read, std::nullopt);
  ASSERT_FALSE(db::ColumnCodec<AlertEndTime>::Read(read, db::Cell::Text("2024-05-01 21:00:00+08")));
  EXPECT_EQ(read, AlertEndTime(db::Time(std::chrono::seconds(1714568400))));
}

TEST(AlertJson, DashboardLeavesOutItsEmptyFields) {
  DashboardInfo empty;
  EXPECT_EQ(jsonKeys(db::ToJsonValue(empty)), (std::vector<std::string>{"id", "create_time", "update_time"}));
  DashboardInfo d;
  d.Uid = "u";
  d.Version = 3;
  d.Overwrite = true;
  EXPECT_EQ(jsonKeys(db::ToJsonValue(d)),
            (std::vector<std::string>{"id", "create_time", "update_time", "uid", "version", "overwrite"}));
}

}  // namespace
}  // namespace tunvex::model
