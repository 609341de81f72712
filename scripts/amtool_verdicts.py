#!/usr/bin/env python3
"""Asks the alert manager's checker (amtool, Debian package
prometheus-alertmanager) for its verdicts on the inputs of the tables in
pkg/service/alert/alertmanager/{labels/matcher,config/config}_test.cpp and
prints the table rows to paste there.

  scripts/amtool_verdicts.py matchers   # rows {text, the peer's parse or nullptr}
  scripts/amtool_verdicts.py config     # rows {kind, yaml, the peer refuses}

The inputs are the lists below; nothing else is read.
"""
import os
import subprocess
import sys
import tempfile

AMTOOL = "/usr/bin/amtool"

MATCHER_TEXTS = [
    '{foo="bar",baz=~"qu+x"}', 'a="b,c"', "a = b", ' a!~ "x\\"y" , b!=c ', 'a="x\\y"', 'a="line\\nnext"',
    "a=x\\", "", "{}", "a=b,", "a=b,,c=d", 'a="x"y"', 'a="open', "1a=b", "a", "a=~(",
    # white space at the end of a list
    "a=b\u00a0", "a=b\u0085", "a=b\u2028", "a=b\u3000", "\u00a0", "a=b\u1680", "a=b\u2000", "a=b\u200a",
    "a=b\u2029", "a=b\u202f", "a=b\u205f", "a=b\u200b", "a=b\ufeff", "a=b\u180e", "\u00a0a=b", "a=\"b\"\u00a0",
    "a=b\u00a0,c=d", "a=b,\u3000c=d\u3000", "a=b\u000b", "{a=b}\u00a0", "\u00a0\u3000",
    # patterns the peer's syntax refuses
    "a=~\\C", "a=~x\\C+", "a=~(?P<\u00fc>x)", "a=~x{1001}", "a=~\\pL", "a=~[[:word:]]", "a=~(?i)x",
]

# kind, YAML of one receiver or one child route (flow style).
CONFIG_INPUTS = [
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", send_resolved: false}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", send_resolved: yes}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", send_resolved: Off}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", send_resolved: maybe}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", send_resolved: 1}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", send_resolved: "true"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", max_alerts: 3}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", max_alerts: -1}]}'),
    ("receiver", '{name: r, webhook_configs: [{send_resolved: true}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: ~}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", urll: "http://h:2/"}]}'),
    ("receiver", '{name: r, webhook_config: [{url: "http://h:1/"}]}'),
    ("receiver", '{name: r, email_configs: [{to: "a@b"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url_file: /etc/hook-url}]}'),
    ("receiver", '{webhook_configs: [{url: "http://h:1/"}]}'),
    ("receiver", '{name: r}'),
    ("receiver", '{name: r, webhook_configs: [{url: "ftp://h/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http:///x"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:abc/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:-1/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h/%zz"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h/#%zz"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h/?%zz"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://%41/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://%c3%bc/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://%25/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://[fe80::1%25en0]:9/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://[fe80::1%en0]/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://[::1/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://[::1]x/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://u:p w@h/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://u:p%41@h/"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "https://u:p@h:8443/a/b?x=1#f"}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username: u, password: p}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username: u, password: p, password_file: /f}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username_file: /f}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {username: u, pasword: p}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: {}, bearer_token: t}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {basic_auth: ~, bearer_token: t}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {bearer_token: t}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {bearer_token: t, bearer_token_file: /f}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {bearer_token: "", bearer_token_file: /f}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {type: " basic", credentials: c}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c, credentials_file: /f}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c}, bearer_token_file: /f}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {authorization: {credentials: c}, basic_auth: {username: u}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/", scopes: [a], endpoint_params: {a: b}, tls_config: {insecure_skip_verify: true}, proxy_url: "http://p/"}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, client_secret_file: /f, token_url: "http://t/"}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/"}, bearer_token: t}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/"}, authorization: {credentials: c}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_secret: s, token_url: "http://t/"}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, token_url: "http://t/"}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret_file: /f, token_url: "http://t/", tls_config: {min_version: TLS9}}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/", proxy_url: "http://p:x/"}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {oauth2: {client_id: i, client_secret: s, token_url: "http://t/", scopes: a}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {ca_file: /a, cert_file: /b, key_file: /c, server_name: s, insecure_skip_verify: true, min_version: TLS12, max_version: TLS13}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {insecure_skip_verify: maybe}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {min_version: TLS14}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {min_version: tls12}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {tls_config: {ca: x}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://u:s@p:3128/", proxy_connect_header: {Proxy-Authorization: [secret]}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://p:abc/"}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://[::1/"}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "p"}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_connect_header: {a: [b]}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {proxy_url: "http://p/", proxy_connect_header: {a: b}}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {follow_redirects: false, enable_http2: false}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {follow_redirects: maybe}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {enable_http2: 1}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {no_proxy: x}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: {unknown: 1}}]}'),
    ("receiver", '{name: r, webhook_configs: [{url: "http://h:1/", http_config: []}]}'),
    ("route", '{receiver: r, matchers: ["a=b"]}'),
    ("route", '{receiver: r, matcher: ["a=b"]}'),
    ("route", '{receiver: r, match: {a: b}}'),
    ("route", '{receiver: r, match_re: {a: b.*}}'),
    ("route", '{receiver: r, continue: true}'),
    ("route", '{receiver: r, continue: maybe}'),
    ("route", '{receiver: r, continue: 0}'),
    ("route", '{receiver: r, group_by: [a, b_2, "..."]}'),
    ("route", '{receiver: r, group_by: ["..."]}'),
    ("route", '{receiver: r, group_by: [a, b_2]}'),
    ("route", '{receiver: r, group_by: [a-b]}'),
    ("route", '{receiver: r, group_by: ["5"]}'),
    ("route", '{receiver: r, group_by: [a, a]}'),
    ("route", '{receiver: r, group_by: ["...", "..."]}'),
    ("route", '{receiver: r, group_interval: 0s}'),
    ("route", '{receiver: r, repeat_interval: 0}'),
    ("route", '{receiver: r, group_wait: 0s}'),
    ("route", '{receiver: r, group_wait: 292y24w}'),
    ("route", '{receiver: r, group_wait: 292y25w}'),
    ("route", '{receiver: r, repeat_interval: 300y}'),
    ("route", '{receiver: r, group_interval: 1y1y}'),
    ("route", '{receiver: r, routes: [{matchers: ["b=~c.*"], continue: true, group_wait: 90s}]}'),
    ("route", '{receiver: r, routes: [{matcher: ["a=b"]}]}'),
]


def cpp(text):
    """A C++ string literal holding text's UTF-8 bytes."""
    out = '"'
    for ch in text:
        o = ord(ch)
        if ch == '"':
            out += '\\"'
        elif ch == "\\":
            out += "\\\\"
        elif ch == "\n":
            out += "\\n"
        elif o < 0x20 or o == 0x7F:
            out += "\\%03o" % o
        elif o < 0x80:
            out += ch
        elif o <= 0xFFFF:
            out += "\\u%04X" % o
        else:
            out += "\\U%08X" % o
    return out + '"'


def yaml_quote(text):
    """text as a double-quoted YAML scalar."""
    out = '"'
    for ch in text:
        o = ord(ch)
        if ch in '"\\':
            out += "\\" + ch
        elif o < 0x20 or 0x7F <= o <= 0x9F or o in (0x2028, 0x2029, 0xFEFF):
            out += "\\u%04X" % o
        else:
            out += ch
    return out + '"'


def check(files):
    """The checker's verdict on each file: (ok, reason)."""
    run = subprocess.run([AMTOOL, "check-config"] + files, capture_output=True, text=True)
    verdicts = {}
    for line in (run.stdout + run.stderr).splitlines():
        for f in files:
            prefix = "Checking '%s'" % f
            if line.startswith(prefix):
                rest = line[len(prefix):].strip()
                verdicts[f] = (rest.startswith("SUCCESS"), rest)
    return [verdicts[f] for f in files]


def matchers(tmp):
    files = []
    for i, t in enumerate(MATCHER_TEXTS):
        f = os.path.join(tmp, "m%d.yml" % i)
        with open(f, "w") as fh:
            fh.write("route:\n  receiver: r\n  routes:\n    - matchers: [%s]\nreceivers:\n  - name: r\n" % yaml_quote(t))
        files.append(f)
    for t, f, (ok, _) in zip(MATCHER_TEXTS, files, check(files)):
        parsed = None
        if ok:
            run = subprocess.run([AMTOOL, "config", "routes", "--config.file=" + f], capture_output=True, text=True)
            line = [l for l in run.stdout.splitlines() if "receiver: r" in l][-1]
            parsed = line.split("\u2500\u2500 ", 1)[1].rsplit("  receiver: r", 1)[0]
            if parsed == "default-route":
                parsed = "{}"
        print("      {%s, %s}," % (cpp(t), cpp(parsed) if parsed is not None else "nullptr"))


def config(tmp):
    files = []
    for i, (kind, y) in enumerate(CONFIG_INPUTS):
        f = os.path.join(tmp, "c%d.yml" % i)
        with open(f, "w") as fh:
            if kind == "receiver":
                fh.write("route: {receiver: r}\nreceivers: [%s]\n" % y)
            else:
                fh.write("route: {receiver: r, routes: [%s]}\nreceivers: [{name: r}]\n" % y)
        files.append(f)
    for (kind, y), (ok, why) in zip(CONFIG_INPUTS, check(files)):
        print("      {%s, %s, %s},  // %s" % (cpp(kind), "R\"(" + y + ")\"", "false" if ok else "true", why[:60]))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        {"matchers": matchers, "config": config}[sys.argv[1]](tmp)
