#include "pkg/service/alert/alertmanager/config/config.h"

#include <gtest/gtest.h>

#include "pkg/service/alert/alertmanager/timeinterval/timeinterval.h"

namespace tunvex::alertmanager::config {
namespace {

std::string emit(const YAML::Node& n) {
  YAML::Emitter e;
  e << n;
  return e.c_str();
}

TEST(URL, ParseErrors) {
  struct {
    std::string text, err;
  } cases[] = {
      {"ftp://host/x", "unsupported scheme \"ftp\" for URL"},
      {"http://", "missing host for URL"},
      {"http:///path", "missing host for URL"},
      {"://x", "parse URL: missing protocol scheme"},
      {"http://a\nb", "parse URL: invalid control character in URL"},
      {"/relative", "unsupported scheme \"\" for URL"},
      {"https://user:secret@hook.example:8443/a/b?x=1#f", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.text);
    EXPECT_EQ(u.err.Text(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(u.value.String(), c.text);
    }
  }
  // Errors never repeat the URL, which may carry a password.
  EXPECT_EQ(parseURL("ftp://user:secret@h").err.Text().find("secret"), std::string::npos);
}

TEST(Receiver, YAMLRoundTrip) {
  auto r = ReceiverFromYAML(YAML::Load(R"(
name: hook
webhook_configs:
  - url: http://127.0.0.1:9094/alerts
    send_resolved: true
    max_alerts: 3
  - url: https://x.example/
)"));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  ASSERT_EQ(r.value.WebhookConfigs.size(), 2u);
  EXPECT_EQ(emit(ToYAML(r.value)),
            "name: hook\nwebhook_configs:\n  - send_resolved: true\n    url: http://127.0.0.1:9094/alerts\n"
            "    max_alerts: 3\n  - send_resolved: false\n    url: https://x.example/");
  EXPECT_EQ(ToJSON(r.value).dump(),
            R"({"name":"hook","webhook_configs":[{"send_resolved":true,"url":"http://127.0.0.1:9094/alerts",)"
            R"("url_file":"","max_alerts":3},{"send_resolved":false,"url":"https://x.example/","url_file":"",)"
            R"("max_alerts":0}]})");
  EXPECT_EQ(ReceiverFromYAML(YAML::Load("webhook_configs: []")).err.Text(), "missing name in receiver");
  EXPECT_EQ(ReceiverFromYAML(YAML::Load("name: x\nwebhook_configs:\n  - url: ftp://h/")).err.Text(),
            "unsupported scheme \"ftp\" for URL");
}

TEST(Matchers, ListsOfTexts) {
  auto m = MatchersFromYAML(YAML::Load(R"(["b=1", "{a=~\"x\", a=\"y\"}"])"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(emit(MatchersToYAML(m.value)), "- a=~\"x\"\n- a=\"y\"\n- b=\"1\"");
  EXPECT_EQ(MatchersToJSON(m.value).dump(), R"(["a=~\"x\"","a=\"y\"","b=\"1\""])");
  EXPECT_EQ(MatchersToJSON({}).dump(), "[]");
  EXPECT_EQ(URLToJSON(std::nullopt).dump(), "null");
  EXPECT_TRUE(URLToYAML(std::nullopt).IsNull());
  auto j = MatchersFromJSON(nlohmann::json::parse(R"(["c!=\"\""])"));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j.value.front().String(), R"(c!="")");
  EXPECT_FALSE(MatchersFromJSON(nlohmann::json::parse(R"(["bad"])")).ok());
}

TEST(Route, YAMLAndJSONLeaveOutEmptyFields) {
  auto r = RouteFromYAML(YAML::Load(R"(
receiver: default
group_by: [alertname, "..."]
group_wait: 30s
repeat_interval: 4h
routes:
  - receiver: child
    matchers: ['severity="critical"']
    continue: true
    group_interval: 90m
)"));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(r.value.GroupByAll);
  EXPECT_EQ(r.value.GroupBy, std::vector<std::string>{"alertname"});
  EXPECT_EQ(emit(ToYAML(r.value)),
            "receiver: default\ngroup_by:\n  - alertname\n  - ...\nroutes:\n  - receiver: child\n"
            "    matchers:\n      - severity=\"critical\"\n    continue: true\n    group_interval: 1h30m\n"
            "group_wait: 30s\nrepeat_interval: 4h");
  auto again = RouteFromYAML(YAML::Load(emit(ToYAML(r.value))));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.GroupByStr, r.value.GroupByStr);
  EXPECT_EQ(ToJSON(again.value).dump(), ToJSON(r.value).dump());
  EXPECT_EQ(ToJSON(Route{}).dump(), "{}");
  EXPECT_FALSE(RouteFromYAML(YAML::Load("group_wait: 5 minutes")).ok());
}

TEST(Duration, TextForms) {
  struct {
    std::string in, out;
  } cases[] = {{"0", "0s"}, {"90s", "1m30s"}, {"1d", "1d"}, {"14d", "2w"}, {"15d", "15d"}, {"1500ms", "1s500ms"}, {"365d", "1y"}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in;
    EXPECT_EQ(DurationString(d.value), c.out);
  }
  EXPECT_FALSE(ParseDuration("").ok());
  EXPECT_FALSE(ParseDuration("1x").ok());
}

TEST(TimeInterval, TimesOfDay) {
  timeinterval::Init();
  for (const char* ok : {"00:00", "09:30", "23:59", "24:00"}) EXPECT_TRUE(timeinterval::ValidTime(ok)) << ok;
  for (const char* bad : {"24:01", "9:30", "12:60", "", "12:30x"}) EXPECT_FALSE(timeinterval::ValidTime(bad)) << bad;
}

}  // namespace
}  // namespace tunvex::alertmanager::config
