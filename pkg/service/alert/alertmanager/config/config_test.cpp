#include "pkg/service/alert/alertmanager/config/config.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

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
            "    max_alerts: 3\n  - send_resolved: true\n    url: https://x.example/");
  EXPECT_EQ(ToJSON(r.value).dump(),
            R"({"name":"hook","webhook_configs":[{"send_resolved":true,"url":"http://127.0.0.1:9094/alerts",)"
            R"("url_file":"","max_alerts":3},{"send_resolved":true,"url":"https://x.example/","url_file":"",)"
            R"("max_alerts":0}]})");
  EXPECT_EQ(ReceiverFromYAML(YAML::Load("webhook_configs: []")).err.Text(), "missing name in receiver");
  EXPECT_EQ(ReceiverFromYAML(YAML::Load("name: x\nwebhook_configs:\n  - url: ftp://h/")).err.Text(),
            "unsupported scheme \"ftp\" for URL");
}

// The secrets of the HTTP client settings: masked in the JSON form, kept in
// the YAML written for the peer; the other settings shown as they are.
TEST(Receiver, HTTPSecretsMaskedInJSONKeptInYAML) {
  const char* const settings[] = {
      "{basic_auth: {username: u, password: s3cr3t}}",
      "{bearer_token: s3cr3t}",
      "{authorization: {type: Token, credentials: s3cr3t}}",
      "{oauth2: {client_id: i, client_secret: s3cr3t, token_url: 'http://t/'}}",
      "{proxy_url: 'http://p/', proxy_connect_header: {X-Key: [s3cr3t, s3cr3t]}}",
  };
  for (const char* http : settings) {
    SCOPED_TRACE(http);
    auto r = ReceiverFromYAML(
        YAML::Load(std::string("{name: r, webhook_configs: [{url: 'http://h/', http_config: ") + http + "}]}"));
    ASSERT_TRUE(r.ok()) << r.err.Text();
    const std::string json = ToJSON(r.value).dump();
    EXPECT_EQ(json.find("s3cr3t"), std::string::npos) << json;
    EXPECT_NE(json.find("\"<secret>\""), std::string::npos) << json;
    EXPECT_NE(emit(ToYAML(r.value)).find("s3cr3t"), std::string::npos);
  }
  auto r = ReceiverFromYAML(
      YAML::Load("{name: r, webhook_configs: [{url: 'http://h/', http_config: {basic_auth: {username: u, password: p},"
                 " tls_config: {server_name: s, min_version: TLS12}, follow_redirects: false}}]}"));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(ToJSON(r.value)["webhook_configs"][0]["http_config"].dump(),
            R"({"basic_auth":{"username":"u","password":"<secret>"},"tls_config":{"server_name":"s",)"
            R"("insecure_skip_verify":false,"min_version":"TLS12"},"follow_redirects":false,"enable_http2":true})");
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
group_by: ["..."]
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
  EXPECT_TRUE(r.value.GroupBy.empty());
  EXPECT_EQ(emit(ToYAML(r.value)),
            "receiver: default\ngroup_by:\n  - ...\nroutes:\n  - receiver: child\n"
            "    matchers:\n      - severity=\"critical\"\n    continue: true\n    group_interval: 1h30m\n"
            "group_wait: 30s\nrepeat_interval: 4h");
  auto again = RouteFromYAML(YAML::Load(emit(ToYAML(r.value))));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.GroupByStr, r.value.GroupByStr);
  EXPECT_EQ(ToJSON(again.value).dump(), ToJSON(r.value).dump());
  EXPECT_EQ(ToJSON(Route{}).dump(), "{}");
  EXPECT_FALSE(RouteFromYAML(YAML::Load("group_wait: 5 minutes")).ok());
}

// One receiver or child route as YAML, the peer's verdict on it (amtool
// check-config of Debian's prometheus-alertmanager 0.25, recorded by
// scripts/amtool_verdicts.py) and ours. `differs` marks where we keep our
// own form: `url_file` (unknown to this peer) and the peer's `match` and
// `match_re`, which the records do not hold and which are refused rather
// than dropped (a route without them would match every alert).
struct PeerCase {
  const char* kind;  // "receiver" or "route"
  const char* yaml;
  bool peerRefuses;
  bool differs;
  const char* err;  // our error, "" when we take it
};

const PeerCase kPeerCases[] = {
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", send_resolved: false}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", send_resolved: yes}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", send_resolved: Off}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", send_resolved: maybe}]})", true, false,
     "yaml: send_resolved must be a boolean"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", send_resolved: 1}]})", true, false,
     "yaml: send_resolved must be a boolean"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", send_resolved: "true"}]})", true, false,
     "yaml: send_resolved must be a boolean"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", max_alerts: 3}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", max_alerts: -1}]})", true, false,
     "yaml: max_alerts must be an unsigned integer"},
    {"receiver", R"({name: r, webhook_configs: [{send_resolved: true}]})", true, false,
     "missing URL in webhook config"},
    {"receiver", R"({name: r, webhook_configs: [{url: ~}]})", true, false, "missing URL in webhook config"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", urll: "http://h:2/"}]})", true, false,
     "yaml: unknown field \"urll\" in webhook config"},
    {"receiver", R"({name: r, webhook_config: [{url: "http://h:1/"}]})", true, false,
     "yaml: unknown field \"webhook_config\" in receiver"},
    {"receiver", R"({name: r, email_configs: [{to: "a@b"}]})", true, false,
     "yaml: unknown field \"email_configs\" in receiver"},
    {"receiver", R"({name: r, webhook_configs: [{url_file: /etc/hook-url}]})", true, true, ""},
    {"receiver", R"({webhook_configs: [{url: "http://h:1/"}]})", true, false, "missing name in receiver"},
    {"receiver", R"({name: r})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "ftp://h/"}]})", true, false,
     "unsupported scheme \"ftp\" for URL"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http:///x"}]})", true, false, "missing host for URL"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:abc/"}]})", true, false,
     "parse URL: invalid port \":abc\" after host"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:-1/"}]})", true, false,
     "parse URL: invalid port \":-1\" after host"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h/%zz"}]})", true, false,
     "parse URL: invalid URL escape \"%zz\""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h/#%zz"}]})", true, false,
     "parse URL: invalid URL escape \"%zz\""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h/?%zz"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://%41/"}]})", true, false,
     "parse URL: invalid URL escape \"%41\""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://%c3%bc/"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://%25/"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://[fe80::1%25en0]:9/"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://[fe80::1%en0]/"}]})", true, false,
     "parse URL: invalid URL escape \"%en\""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://[::1/"}]})", true, false,
     "parse URL: missing ']' in host"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://[::1]x/"}]})", true, false,
     "parse URL: invalid port \"x\" after host"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://u:p w@h/"}]})", true, false,
     "parse URL: invalid userinfo"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://u:p%41@h/"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "https://u:p@h:8443/a/b?x=1#f"}]})", false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {}}]})", false, false, ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username: u, password: p}}}]})",
     false, false, ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username: u, password: p, password_file: /f}}}]})",
     true, false, "at most one of basic_auth password & password_file must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username_file: /f}}}]})", true,
     false, "yaml: unknown field \"username_file\" in basic_auth"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username: u, pasword: p}}}]})",
     true, false, "yaml: unknown field \"pasword\" in basic_auth"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {}, bearer_token: t}}]})", true,
     false, "at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: ~, bearer_token: t}}]})",
     false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {bearer_token: t}}]})", false, false,
     ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {bearer_token: t, bearer_token_file: /f}}]})",
     true, false, "at most one of bearer_token & bearer_token_file must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {bearer_token: "", bearer_token_file: /f}}]})",
     false, false, ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c}}}]})", false,
     false, ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {type: " basic", credentials: c}}}]})",
     true, false, "authorization type cannot be set to \"basic\", use \"basic_auth\" instead"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c, credentials_file: /f}}}]})",
     true, false, "at most one of authorization credentials & credentials_file must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c}, bearer_token_file: /f}}]})",
     true, false, "authorization is not compatible with bearer_token & bearer_token_file"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c}, basic_auth: {username: u}}}]})",
     true, false, "at most one of basic_auth, oauth2 & authorization must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/", scopes: [a], endpoint_params: {a: b}, tls_config: {insecure_skip_verify: true}, proxy_url: "http://p/"}}}]})",
     false, false, ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, client_secret_file: /f, token_url: "http://t/"}}}]})",
     true, false, "at most one of oauth2 client_secret & client_secret_file must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/"}, bearer_token: t}}]})",
     true, false, "at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/"}, authorization: {credentials: c}}}]})",
     true, false, "at most one of basic_auth, oauth2 & authorization must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_secret: s, token_url: "http://t/"}}}]})",
     true, false, "oauth2 client_id must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, token_url: "http://t/"}}}]})",
     true, false, "either oauth2 client_secret or client_secret_file must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s}}}]})",
     true, false, "oauth2 token_url must be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret_file: /f, token_url: "http://t/", tls_config: {min_version: TLS9}}}}]})",
     true, false, "unknown TLS version: TLS9"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/", proxy_url: "http://p:x/"}}}]})",
     true, false, "proxy_url: parse URL: invalid port \":x\" after host"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/", scopes: a}}}]})",
     true, false, "yaml: scopes must be a list of strings"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {ca_file: /a, cert_file: /b, key_file: /c, server_name: s, insecure_skip_verify: true, min_version: TLS12, max_version: TLS13}}}]})",
     false, false, ""},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {insecure_skip_verify: maybe}}}]})",
     true, false, "yaml: insecure_skip_verify must be a boolean"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {min_version: TLS14}}}]})", true,
     false, "unknown TLS version: TLS14"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {min_version: tls12}}}]})", true,
     false, "unknown TLS version: tls12"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {ca: x}}}]})", true,
     false, "yaml: unknown field \"ca\" in tls_config"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://u:s@p:3128/", proxy_connect_header: {Proxy-Authorization: [secret]}}}]})",
     false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://p:abc/"}}]})",
     true, false, "proxy_url: parse URL: invalid port \":abc\" after host"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://[::1/"}}]})",
     true, false, "proxy_url: parse URL: missing ']' in host"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "p"}}]})", false, false,
     ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_connect_header: {a: [b]}}}]})",
     true, false, "if proxy_connect_header is configured proxy_url must also be configured"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://p/", proxy_connect_header: {a: b}}}]})",
     true, false, "yaml: proxy_connect_header must map names to lists of strings"},
    {"receiver",
     R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {follow_redirects: false, enable_http2: false}}]})",
     false, false, ""},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {follow_redirects: maybe}}]})", true,
     false, "yaml: follow_redirects must be a boolean"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {enable_http2: 1}}]})", true, false,
     "yaml: enable_http2 must be a boolean"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {no_proxy: x}}]})", true, false,
     "yaml: unknown field \"no_proxy\" in http_config"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: {unknown: 1}}]})", true, false,
     "yaml: unknown field \"unknown\" in http_config"},
    {"receiver", R"({name: r, webhook_configs: [{url: "http://h:1/", http_config: []}]})", true, false,
     "yaml: http_config must be a map"},
    {"route", R"({receiver: r, matchers: ["a=b"]})", false, false, ""},
    {"route", R"({receiver: r, matcher: ["a=b"]})", true, false, "yaml: unknown field \"matcher\" in route"},
    {"route", R"({receiver: r, match: {a: b}})", false, true, "yaml: unknown field \"match\" in route"},
    {"route", R"({receiver: r, match_re: {a: b.*}})", false, true, "yaml: unknown field \"match_re\" in route"},
    {"route", R"({receiver: r, continue: true})", false, false, ""},
    {"route", R"({receiver: r, continue: maybe})", true, false, "yaml: continue must be a boolean"},
    {"route", R"({receiver: r, continue: 0})", true, false, "yaml: continue must be a boolean"},
    {"route", R"({receiver: r, group_by: [a, b_2, "..."]})", true, false,
     "cannot have wildcard group_by (`...`) and other labels at the same time"},
    {"route", R"({receiver: r, group_by: ["..."]})", false, false, ""},
    {"route", R"({receiver: r, group_by: [a, b_2]})", false, false, ""},
    {"route", R"({receiver: r, group_by: [a-b]})", true, false, "invalid label name \"a-b\" in group_by list"},
    {"route", R"({receiver: r, group_by: ["5"]})", true, false, "invalid label name \"5\" in group_by list"},
    {"route", R"({receiver: r, group_by: [a, a]})", true, false, "duplicated label \"a\" in group_by"},
    {"route", R"({receiver: r, group_by: ["...", "..."]})", false, false, ""},
    {"route", R"({receiver: r, group_interval: 0s})", true, false, "group_interval cannot be zero"},
    {"route", R"({receiver: r, repeat_interval: 0})", true, false, "repeat_interval cannot be zero"},
    {"route", R"({receiver: r, group_wait: 0s})", false, false, ""},
    {"route", R"({receiver: r, group_wait: 292y24w})", false, false, ""},
    {"route", R"({receiver: r, group_wait: 292y25w})", true, false, "duration out of range"},
    {"route", R"({receiver: r, repeat_interval: 300y})", true, false, "duration out of range"},
    {"route", R"({receiver: r, group_interval: 1y1y})", true, false, "not a valid duration string: \"1y1y\""},
    {"route", R"({receiver: r, routes: [{matchers: ["b=~c.*"], continue: true, group_wait: 90s}]})", false, false, ""},
    {"route", R"({receiver: r, routes: [{matcher: ["a=b"]}]})", true, false,
     "yaml: unknown field \"matcher\" in route"},
};

// Our reading of a case, written back as the configuration file the peer
// reads: the receiver under a root route, or the route under a root route
// with the one receiver "r".
Result<std::string> ourFile(const PeerCase& c) {
  YAML::Node root(YAML::NodeType::Map), receivers(YAML::NodeType::Sequence);
  YAML::Node top(YAML::NodeType::Map);
  top["receiver"] = "r";
  if (std::string(c.kind) == "receiver") {
    auto r = ReceiverFromYAML(YAML::Load(c.yaml));
    if (!r.ok()) return r.err;
    receivers.push_back(ToYAML(r.value));
  } else {
    auto r = RouteFromYAML(YAML::Load(c.yaml));
    if (!r.ok()) return r.err;
    YAML::Node routes(YAML::NodeType::Sequence);
    routes.push_back(ToYAML(r.value));
    top["routes"] = routes;
    YAML::Node only(YAML::NodeType::Map);
    only["name"] = "r";
    receivers.push_back(only);
  }
  root["route"] = top;
  root["receivers"] = receivers;
  return emit(root) + "\n";
}

// The input as written, in the same frame.
std::string peerFile(const PeerCase& c) {
  if (std::string(c.kind) == "receiver") return std::string("route: {receiver: r}\nreceivers: [") + c.yaml + "]\n";
  return std::string("route: {receiver: r, routes: [") + c.yaml + "]}\nreceivers: [{name: r}]\n";
}

TEST(PeerVerdicts, WeRefuseWhatThePeerRefuses) {
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.yaml);
    auto file = ourFile(c);
    EXPECT_EQ(file.err.Text(), c.err);
    if (file.ok()) {  // what we write reads back the same
      YAML::Node back = YAML::Load(file.value);
      if (std::string(c.kind) == "receiver") {
        auto again = ReceiverFromYAML(back["receivers"][0]);
        ASSERT_TRUE(again.ok()) << again.err.Text();
        EXPECT_EQ(ToJSON(again.value), ToJSON(ReceiverFromYAML(YAML::Load(c.yaml)).value));
      } else {
        auto again = RouteFromYAML(back["route"]["routes"][0]);
        ASSERT_TRUE(again.ok()) << again.err.Text();
        EXPECT_EQ(ToJSON(again.value), ToJSON(RouteFromYAML(YAML::Load(c.yaml)).value));
      }
    }
    if (!c.differs) {
      EXPECT_EQ(!file.ok(), c.peerRefuses);
    }
  }
}

constexpr char kAmtool[] = "/usr/bin/amtool";

// amtool check-config on many files at once: whether each passed.
std::map<std::string, bool> amtoolCheck(const std::vector<std::string>& files) {
  std::string cmd = std::string(kAmtool) + " check-config";
  for (const std::string& f : files) cmd += " '" + f + "'";  // paths from mkdtemp: nothing the shell reads
  cmd += " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  std::map<std::string, bool> passed;
  for (const std::string& f : files) {
    size_t at = out.find("Checking '" + f + "'");
    if (at != std::string::npos) passed[f] = out.compare(at + 11 + f.size(), 9, "  SUCCESS") == 0;
  }
  return passed;
}

// The peer reads every file our types write from the table, and its
// verdicts on the inputs are still the ones recorded. Skipped where amtool
// is not installed.
TEST(PeerVerdicts, ThePeerReadsWhatWeWrite) {
  if (access(kAmtool, X_OK) != 0) GTEST_SKIP() << "amtool is not installed";
  std::string tmpl = (std::filesystem::temp_directory_path() / "amconf-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::vector<std::string> files;
  std::vector<std::pair<const PeerCase*, bool>> of;  // the case, and whether the file is ours
  for (const PeerCase& c : kPeerCases) {
    const std::string n = std::to_string(files.size());
    files.push_back((dir / ("in" + n + ".yml")).string());
    std::ofstream(files.back()) << peerFile(c);
    of.emplace_back(&c, false);
    if (auto ours = ourFile(c); ours.ok() && !c.differs) {
      files.push_back((dir / ("out" + n + ".yml")).string());
      std::ofstream(files.back()) << ours.value;
      of.emplace_back(&c, true);
    }
  }
  std::map<std::string, bool> passed = amtoolCheck(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(std::string(of[i].second ? "ours of " : "") + of[i].first->yaml);
    ASSERT_EQ(passed.count(files[i]), 1u) << "no verdict for " << files[i];
    EXPECT_EQ(passed[files[i]], of[i].second || !of[i].first->peerRefuses);
  }
  std::filesystem::remove_all(dir);
}

TEST(Duration, TextForms) {
  struct {
    std::string in, out;
  } cases[] = {{"0", "0s"},    {"90s", "1m30s"},      {"1d", "1d"},  {"14d", "2w"},
               {"15d", "15d"}, {"1500ms", "1s500ms"}, {"365d", "1y"}};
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
