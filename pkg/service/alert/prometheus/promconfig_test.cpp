/*
 * Checks the YAML rendering by running small records through the public Marshal functions, since
 * the writer itself is private to its source file. Two tests load the output with yaml-cpp and
 * compare the scalars with the input, which covers quoting and the placeholder replacement. The
 * others compare error texts, or a complete rendered file byte for byte. A change to key order,
 * omission of empty settings or quoting therefore shows up in the last test even when the YAML
 * still means the same.
 */
#include "pkg/service/alert/prometheus/promconfig.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace tunvex::prometheus::promconfig {
namespace {

// Texts that YAML readers would take for null, a boolean or a number are
// quoted; every text reads back as the same text.
TEST(Writer, TextsReadBackAsTexts) {
  // `quoted` is the expected style of the scalar in the output, whether the quotes come from the
  // emitter, the plain-scalar pattern or the escaping path.
  struct Case {
    std::string text;
    bool quoted;
  };
  // "1.2.3" stays plain because the number pattern must match the whole text and stops after
  // "1.2". The DEL literal is split in two, as "\x7fb" would be read as one longer hex escape. In
  // the last entry U+2028 alone forces the escaping path (its CR is followed by LF), which then
  // has to escape the other characters too.
  const Case cases[] = {
      {"AGENT", false},
      {"10.0.0.5:9100", false},
      {"/metrics", false},
      {"7", true},
      {"-1.5e3", true},
      {"0x1F", true},
      {"0o17", true},
      {"017", true},
      {"1_000", true},
      {"1:30", true},
      {".5", true},
      {"-.inf", true},
      {".NaN", true},
      {"true", true},
      {"Off", true},
      {"y", true},
      {"NULL", true},
      {"~", true},
      {"", true},
      {"1.2.3", false},
      {"a: b", true},
      {"{x}", true},
      {"line\nnext", true},
      {"é", false},
      {"[fd00::1]:80", true},
      {"up", false},
      // Written raw by the emitter but refused by the server's reader:
      // escaped in double quotes.
      {"a\u2028b", true},
      {"a\u2029b", true},
      {"a\u0085b", true},
      {"a\rb", true},
      {"a\x7f"
       "b",
       true},
      {"a\uFFFEb", true},
      {"a\uFFFFb", true},
      // Noncharacters, which the emitter turns into U+FFFD in a text it
      // quotes: escaped too, their neighbours not.
      {"a\uFDD0: b", true},
      {"{\uFDEF}", true},
      {"\tx\U0001FFFE", true},
      {"- \U0001FFFF", true},
      {"a\U0008FFFE #b", true},
      {"a\U0010FFFEb", true},
      {"[\U0010FFFF]", true},
      {"a\uFDCFb", false},
      {"a\uFDF0b", false},
      {"a\U0001FFFDb", false},
      {"a\U00020000b", false},
      {"\"q\"\\ \u2028\t\r\n\x01\uFEFF\u0080\u00e9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TargetGroup g;
    // A label value goes through Writer::text, the path that quotes; an alert name or expression
    // would not be quoted for looking like a number.
    g.Labels = {{"k", c.text}};
    auto text = MarshalTargetGroups({g});
    ASSERT_TRUE(text.ok()) << text.err.Text();
    YAML::Node back = YAML::Load(text.value);
    EXPECT_EQ(back[0]["labels"]["k"].Scalar(), c.text);
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so this tells the styles apart where
    // the scalar text alone cannot.
    EXPECT_EQ(back[0]["labels"]["k"].Tag(), c.quoted ? "!" : "?");
  }
}

// Many escaped texts in one file: each placeholder (index 1 and index 10
// share a start) is put back in its own place.
TEST(Writer, EveryEscapedTextReadsBackInItsPlace) {
  RuleGroup g{.Name = "g"};
  for (int i = 0; i < 25; ++i) {
    std::string n = std::to_string(i);
    // Each rule adds three escaped texts: alert, label x and annotation b, in that order. Rule i
    // thus takes indexes 3i to 3i+2, and 25 rules reach index 74. Annotation a needs no
    // placeholder and must pass through untouched.
    g.Rules.push_back({.Alert = "A" + n + "\u2028",
                       .Expr = "up",
                       .Labels = {{"x", n + "\uFDD0" + n}},
                       .Annotations = {{"a", "plain " + n}, {"b", "\U0001FFFF" + n}}});
  }
  auto text = MarshalRuleGroups({g});
  ASSERT_TRUE(text.ok()) << text.err.Text();
  YAML::Node rules = YAML::Load(text.value)["groups"][0]["rules"];
  ASSERT_EQ(rules.size(), 25u);
  for (int i = 0; i < 25; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(rules[i]["alert"].Scalar(), "A" + n + "\u2028");
    EXPECT_EQ(rules[i]["labels"]["x"].Scalar(), n + "\uFDD0" + n);
    EXPECT_EQ(rules[i]["annotations"]["a"].Scalar(), "plain " + n);
    EXPECT_EQ(rules[i]["annotations"]["b"].Scalar(), "\U0001FFFF" + n);
  }
}

TEST(Writer, RenderingFailures) {
  Config badText;
  // \xc3 opens a two-byte sequence, but "(" is not a continuation byte.
  badText.RuleFiles = {"/rules/\xc3(.yml"};
  auto r1 = Marshal(badText);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.err.Text(), "yaml: text is not valid UTF-8: \"/rules/\\xc3(.yml\"");

  Config badParamName;
  // Parameter names are checked as well as values, because textKey writes them through text.
  badParamName.ScrapeConfigs = {{.JobName = "j", .Params = {{"k\xff", {"v"}}}}};
  EXPECT_EQ(Marshal(badParamName).err.Text(), "yaml: text is not valid UTF-8: \"k\\xff\"");

  Config badDuration;
  badDuration.GlobalConfig.ScrapeInterval = Duration(-1000);
  EXPECT_EQ(Marshal(badDuration).err.Text(), "yaml: duration out of range: -1000ms");

  // These three bytes encode the surrogate U+D800, which UTF-8 does not allow.
  RuleGroup g{.Name = "g", .Rules = {{.Alert = "a", .Expr = "up", .Labels = {{"\xed\xa0\x80", "surrogate"}}}}};
  EXPECT_FALSE(MarshalRuleGroups({g}).ok());
}

TEST(Writer, AlertingSectionAndRemoteRead) {
  Config c;
  // TargetLabel and Replacement stay empty, so their keys must be absent from the output.
  c.AlertingConfig.AlertRelabelConfigs = {{.SourceLabels = {"a", "b"}, .Regex = "x", .Action = "drop"}};
  c.AlertingConfig.AlertmanagerConfigs.push_back(
      {.HTTPClientConfig = {.FollowRedirects = true, .EnableHTTP2 = true},
       .APIVersion = "v2",
       .ServiceDiscoveryConfigs = {.StaticConfigs = {{.Targets = {{{kAddressLabel, "am:9093"}}}}}}});
  // 90 seconds must come out as 1m30s, and the password "true" must be quoted to remain a text.
  c.RemoteReadConfigs.push_back(
      {.URL = "http://r/read",
       .Name = "r",
       .RequiredMatchers = {{"job", "x"}},
       .RemoteTimeout = std::chrono::seconds(90),
       .ReadRecent = true,
       .HTTPClientConfig = {.BasicAuth = BasicAuth{.Username = "u", .Password = "true"},
                            .TLSConfig = TLSConfig{.ServerName = "s", .MinVersion = "TLS12"}}});
  auto text = Marshal(c);
  ASSERT_TRUE(text.ok()) << text.err.Text();
  EXPECT_EQ(text.value, R"yaml(alerting:
  alert_relabel_configs:
    - source_labels: [a, b]
      regex: x
      action: drop
  alertmanagers:
    - follow_redirects: true
      enable_http2: true
      api_version: v2
      static_configs:
        - targets:
            - am:9093
remote_read:
  - url: http://r/read
    name: r
    required_matchers:
      job: x
    remote_timeout: 1m30s
    read_recent: true
    follow_redirects: false
    enable_http2: false
    basic_auth:
      username: u
      password: "true"
    tls_config:
      server_name: s
      insecure_skip_verify: false
      min_version: TLS12
)yaml");
}

}  // namespace
}  // namespace tunvex::prometheus::promconfig
