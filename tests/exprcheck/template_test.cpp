// exprcheck::CheckTemplate against the monitoring server's template parse:
// each template of the table carries the verdict of `promtool check rules`
// on an alert whose annotation holds it; the checker must give the same,
// and (where promtool, Debian package prometheus, is installed) promtool
// must still give the recorded verdicts.
#include "pkg/exprcheck/template.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace tunvex::exprcheck {
namespace {

struct TemplateCase {
  std::string text;
  bool valid;
};

// Text, variables, pipelines, control structures, definitions, comments,
// trim markers, literals of every kind and the functions the server knows.
const std::vector<TemplateCase>& cases() {
  static const auto* c = new std::vector<TemplateCase>{
      {"{{ $value }}", true},
      {"{{ $labels.instance }} down", true},
      {"{{ x", false},
      {"{{ $foo }}", false},
      {"{{", false},
      {"{{}}", false},
      {"{{ . }}", true},
      {"{{ .Labels.x }}", true},
      {"{{$x = 1}}", true},
      {"{{$x := 1}}{{$x}}", true},
      {"{{$x=1}}", false},
      {"{{ if $value }}a{{ end }}", true},
      {"{{ if $value }}a{{ else }}b{{ end }}", true},
      {"{{ if $value }}a{{ else if .x }}b{{ else }}c{{ end }}", true},
      {"{{ range $i, $e := . }}{{$i}}{{ break }}{{ end }}", true},
      {"{{ break }}", false},
      {"{{ range . }}{{ else }}{{ break }}{{ end }}", false},
      {"{{ end }}", false},
      {"{{ else }}", false},
      {"{{ if . }}", false},
      {"{{ with $x := . }}{{$x}}{{end}}{{$x}}", false},
      {"{{ with $x := . }}{{$x}}{{end}}", true},
      {"{{ humanize $value }}", true},
      {"{{ $value | humanize }}", true},
      {"{{ $value | printf \"%.2f\" }}", true},
      {"{{ printf \"%s\" \"a\" | printf \"%s\" }}", true},
      {"{{ 1 | 2 }}", false},
      {"{{ . | \"a\" }}", false},
      {"{{ x | }}", false},
      {"{{ humanize | }}", true},
      {"{{ | humanize }}", false},
      {"{{ \"a\\q\" }}", false},
      {"{{ \"a\n\" }}", false},
      {"{{ 'a' }}", true},
      {"{{ 'ab' }}", false},
      {"{{ '\\'' }}", true},
      {"{{ `raw` }}", true},
      {"{{ `raw", false},
      {"{{ \"abc", false},
      {"{{ 1_000 }}", true},
      {"{{ 1__0 }}", false},
      {"{{ 08 }}", false},
      {"{{ 0x }}", false},
      {"{{ 0x1p3 }}", true},
      {"{{ 1e400 }}", false},
      {"{{ 99999999999999999999 }}", false},
      {"{{ 18446744073709551615 }}", true},
      {"{{ -9223372036854775808 }}", true},
      {"{{ 1.5i }}", true},
      {"{{ 1+2i }}", true},
      {"{{ .5 }}", true},
      {"{{ 1. }}", true},
      {"{{ - }}", false},
      {"{{-}}", false},
      {"{{- . -}}", true},
      {"{{- /* c */ -}}", true},
      {"{{/* c */}}", true},
      {"{{/* c */ }}", false},
      {"{{ /* c */}}", false},
      {"{{/* c", false},
      {"{{ nil }}", true},
      {"{{ nil | humanize }}", true},
      {"{{ .a.b.c }}", true},
      {"{{ \"a\".b }}", false},
      {"{{ $.x }}", true},
      {"{{ (1) }}", true},
      {"{{ ( ) }}", false},
      {"{{ (humanize 1).x }}", true},
      {"{{ ( 1 }}", false},
      {"{{ 1 ) }}", false},
      {"{{ template \"x\" }}", true},
      {"{{ template \"x\" . }}", true},
      {"{{ template x }}", false},
      {"{{ define \"x\" }}a{{ end }}{{ template \"x\" }}", true},
      {"{{ define \"x\" }}{{ $value }}{{ end }}", false},
      {"{{ define \"x\" }}a{{ end }}{{ define \"x\" }}b{{ end }}", false},
      {"{{ define \"x\" }} {{ end }}{{ define \"x\" }}b{{ end }}", true},
      {"{{ block \"y\" . }}a{{ end }}", true},
      {"{{ block \"y\" }}a{{ end }}", false},
      {"{{ if . }}{{ define \"x\" }}{{ end }}{{ end }}", false},
      {"{{ $labels.a-b }}", false},
      {"{{ $value }}}}", true},
      {"}} {{ $value }}", true},
      {"{{ .x", false},
      {" }}", true},
      {"{{ \"a\"", false},
      {"}}", true},
      {"{{ eq $value 1.0 }}", true},
      {"{{ and 1 2 }}", true},
      {"{{ call }}", true},
      {"{{ query \"up\" | first | value }}", true},
      {"{{ toTime 1 }}", true},
      {"{{ 1 2 3 }}", true},
      {"{{ range $i, $e, $f := . }}{{ end }}", false},
      {"{{ if $a, $b := . }}{{ end }}", false},
      {"{{ range $i, 1 }}{{ end }}", false},
      {"{{ $x := 1 | $x }}", true},
      {"{{ a.b }}", false},
      {"{{ @ }}", false},
      {"{{ ， }}", false},
      {"{{ $变量 := 1 }}{{ $变量 }}", true},
      {"{{ if . }}{{ continue }}{{ end }}", false},
      {"{{ range . }}{{ continue }}{{ end }}", true},
      {"{{ range . }}{{ if . }}{{ break }}{{ end }}{{ end }}", true},
      {"{{ with . }}{{ else if . }}{{ end }}", false},
      {"{{ if . }}{{ else }}{{ else }}{{ end }}", false},
      {"{{ end 1 }}", false},
      {"{{ else 1 }}", false},
      {"{{ if . }}{{ else 1 }}{{ end }}", false},
      {"{{ .x | .y }}", true},
      {"{{ $value | $value }}", true},
      {"{{ true }}", true},
      {"{{ true.x }}", false},
      {"{{ . .x }}", true},
      {"{{ ..x }}", false},
      {"{{ 'a }}", false},
      {"{{ \"\\u00e9\" }}", true},
      {"{{ \"\\ud800\" }}", false},
      {"{{ '\\x41' }}", true},
      {"{{ \"\\400\" }}", false},
      {"{{ \"\\377\" }}", true},
      {"{{ .x\n}}", true},
      {"a\n{{ .x\n| humanize }}\nb", true},
      {"{{ \"a\nb\" }}", false},
      {"{{ .x -}}", true},
      {"{{ .x-}}", false},
      {"{{ 3 -}}", true},
      {"{{ 3-}}", false},
      {"{{- 3}}", true},
      {"{{-3}}", true},
      {"{{ .x  -}}", true},
      {"{{ .x\\t-}}", false},
      {"{{ (.x) -}}", true},
      {"{{ $ }}", true},
      {"{{ $ := 1 }}", true},
      {"{{ $.Labels }}", true},
      {"{{ $x }}{{ $x := 1 }}", false},
      {"{{ if $x := . }}{{ $x }}{{ else }}{{ $x }}{{ end }}", true},
      {"{{ range $x := . }}{{ end }}{{ $x }}", false},
      {"{{ define \"a\" }}{{ define \"b\" }}{{ end }}{{ end }}", false},
      {"{{ template \"a\" | humanize }}", false},
      {"{{ template `a` }}", true},
      {"{{ template \"a\\q\" }}", false},
      {"{{ block \"a\" . }}{{ else }}{{ end }}", false},
      {"{{ define \"a\" }}{{ else }}{{ end }}", false},
      {"{{ .x.y | printf \"%v\" | len }}", true},
      {"{{ index $labels \"a\" }}", true},
      {"{{ 0b101 }}", true},
      {"{{ 0o17 }}", true},
      {"{{ 0B1_0 }}", true},
      {"{{ 0x_1F }}", true},
      {"{{ 1_ }}", false},
      {"{{ _1 }}", false},
      {"{{ 1e+5 }}", true},
      {"{{ 1e }}", false},
      {"{{ 0x1.8p1 }}", true},
      {"{{ 0x1.8 }}", false},
      {"{{ +5 }}", true},
      {"{{ 5i }}", true},
      {"{{ 0x5i }}", false},
      {"{{ 1-2i }}", true},
      {"{{ 1+2 }}", false},
      {"{{ .x|humanize }}", true},
      {"{{.x}}{{.y}}", true},
      {"{{ /**/ }}", false},
      {"{{/**/}}", true},
      {"{{- /**/}}", true},
      {"{{-/**/}}", false},
      {"{{ $value }} {{ if }}", false},
      {"{{ with }}", false},
      {"{{ range }}", false},
      {"{{ nil.x }}", false},
      {"{{ (nil) }}", true},
      {"{{ $labels.x.y }}", true},
      {"{{ '\\u00e9' }}", true},
      {"{{ '\\\"' }}", false},
      {"{{ \"\\'\" }}", false},
      {"{{ '' }}", false},
      {"{{ 'é' }}", true},
      {"{{ \"\\x4\" }}", false},
      {"{{ $x, $y := . }}", false},
      {"{{ range $x, $y := . }}{{ $y }}{{ end }}", true},
      {"{{ a }}{{", false},
      {"{{ stripPort \"a:1\" }}", true},
      {"{{ reReplaceAll \"a\" \"b\" \"c\" }}", true},
      {"{{ humanizeDuration 1 }}", true},
      {"{{ safeHtml \"a\" }}", true},
      {"{{ urlquery \"a\" }}", true},
      {"{{ js \"a\" }}", true},
      {"{{ html \"a\" }}", true},
      {"{{ slice \"abc\" 1 }}", true},
      {"{{ println }}", true},
      {"{{ graphLink \"up\" }}", true},
      {"{{ tableLink \"up\" }}", true},
      {"{{ sortByLabel \"a\" . }}", true},
      {"{{ pathPrefix }}", true},
      {"{{ externalURL }}", true},
      {"{{ parseDuration \"1m\" }}", true},
      {"{{ args 1 }}", true},
      {"{{ label \"a\" . }}", true},
      {"{{ strvalue . }}", true},
      {"{{ match \"a\" \"b\" }}", true},
      {"{{ title \"a\" }}", true},
      {"{{ humanizePercentage 1 }}", true},
      {"{{ humanizeTimestamp 1 }}", true},
      {"{{ humanize1024 1 }}", true},
  };
  return *c;
}

TEST(CheckTemplate, GivesTheServersVerdict) {
  for (const TemplateCase& c : cases()) {
    Error err = CheckTemplate(c.text);
    EXPECT_EQ(!err, c.valid) << c.text << "\n" << (err ? err.Text() : "");
  }
}

TEST(CheckTemplate, ProblemsNameTheirLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"{{ $value }}\n{{ $foo }}", "template: line 2: undefined variable \"$foo\""},
      {"a\nb\n{{ if . }}", "template: line 3: unexpected EOF"},
      {"{{ humanize $value\n| nope }}", "template: line 2: function \"nope\" not defined"},
      {"{{ \"\xff\" }}", "template: text is not valid UTF-8"},
      {std::string(300, '(') + "1" + std::string(300, ')'), ""},  // no action at all
      {"{{" + std::string(300, '(') + "1" + std::string(300, ')') + "}}",
       "template: line 1: nesting deeper than 256 levels"},
  };
  for (const auto& [text, want] : cases) {
    Error err = CheckTemplate(text);
    EXPECT_EQ(err ? err.Text() : "", want) << text.substr(0, 40);
  }
}

// promtool's verdicts on the whole table, in one run.
TEST(CheckTemplate, TableIsPromtools) {
  const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  std::string dir = (std::filesystem::temp_directory_path() / "template-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/rules.yml";
  {
    std::ofstream out(file);
    out << "groups:\n";
    for (size_t i = 0; i < cases().size(); ++i) {
      // A JSON string is a YAML double-quoted scalar.
      out << "- name: g" << i << "\n  rules:\n  - alert: a" << i
          << "\n    expr: up\n    annotations:\n      x: " << nlohmann::json(cases()[i].text).dump() << "\n";
    }
  }
  std::string output;
  if (FILE* p = popen((std::string(promtool) + " check rules " + file + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  std::set<size_t> refused;
  for (size_t at = output.find("group \"g"); at != std::string::npos; at = output.find("group \"g", at + 1)) {
    refused.insert(std::stoul(output.substr(at + 8)));
  }
  ASSERT_NE(output.find(refused.empty() ? "SUCCESS" : "FAILED"), std::string::npos) << output;
  for (size_t i = 0; i < cases().size(); ++i) {
    EXPECT_EQ(!refused.contains(i), cases()[i].valid) << cases()[i].text;
  }
}

}  // namespace
}  // namespace tunvex::exprcheck
