// exprcheck::CheckTemplate against the monitoring server's template parse:
// each template of the table carries the verdict of `promtool check rules`
// on an alert named kAlert whose annotation holds it; the checker must give
// the same, and (where promtool, Debian package prometheus, is installed)
// promtool must still give the recorded verdicts.
#include "pkg/exprcheck/template.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/exprcheck/runes.h"

namespace tunvex::exprcheck {
namespace {

// A row's position in the table matters as well: it becomes the number of the row's group in the
// rule file for promtool, and a refusal is traced back to the row by that number.
struct TemplateCase {
  std::string text;
  bool valid;
};

// The alert whose annotations the templates are.
constexpr char kAlert[] = "A";

// Text, variables, pipelines, control structures, definitions, comments,
// trim markers, literals of every kind and the functions the server knows.
const std::vector<TemplateCase>& cases() {
  // Built on the first call and deliberately not freed, so the reference stays good for the whole
  // run and no destructor runs at exit. Rows may be added anywhere, since both tests that walk the
  // table take the indexes afresh.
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
      // Names end at a rune that is neither "_" nor a letter or digit of
      // the server's Unicode tables (Unicode 13), and that rune is then a
      // bad character: a full-width space or comma, a no-break space, a
      // combining mark, a letter number, a superscript digit, a letter
      // first assigned in Unicode 14 (U+10570).
      {"{{ $labels.instance\u3000}}", false},
      {"{{ $labels.instance\u00A0}}", false},
      {"{{ $labels.instance\uFF0C}}", false},
      {"{{ $labels.instance\uFF0C $value }}", false},
      {"{{ $labels.e\u0301 }}", false},
      {"{{ .a\u2160 }}", false},
      {"{{ .a\u00B2 }}", false},
      {"{{ .a\U00010570 }}", false},
      {"{{ $x\u3000:= 1 }}", false},
      {"{{ humanize\u3000$value }}", false},
      {"{{ 1\u00E9 }}", false},
      {"{{ 1\u3000}}", false},
      {"{{ \u3000}}", false},
      {"{{ $labels.\u6E29\u5EA6 }}", true},
      {"{{ $labels.caf\u00E9 }}", true},
      {"{{ .\u0661 }}", true},
      {"{{ .a\U00020000 }}", true},
      {"{{ $labels.\u6E29\u5EA6\uFF0C$value }}", false},
      // Templates are known by their names' values.
      {"{{ define \"a\" }}x{{ end }}{{ define `a` }}y{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ define \"\\x61\" }}y{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ define \"\\u0061\" }}y{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ define \"\\141\" }}y{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ block `a` . }}y{{ end }}", false},
      {"{{ define `a\rb` }}x{{ end }}{{ define \"ab\" }}y{{ end }}", false},  // a raw string loses its CR
      {"{{ define \"a\" }}x{{ end }}{{ define \"\\x62\" }}y{{ end }}", true},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a \" }}y{{ end }}", true},
      // The value itself is the template "__alert_<alert>".
      {"{{ define \"__alert_A\" }}x{{ end }}", false},
      {"{{ define \"__alert_\\x41\" }}x{{ end }}", false},
      {"{{ block \"__alert_A\" . }}x{{ end }}", false},
      {"{{ define \"__alert_A\" }} {{ end }}", true},
      {"{{ define \"__alert_B\" }}x{{ end }}", true},
      {"{{ define \"__alert_\" }}x{{ end }}", true},
      // A body of Unicode white space only is empty: a second define of
      // the name is taken. A zero-width space, U+FEFF and U+180E are no
      // white space.
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u3000{{ end }}", true},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u00A0\u0085\v\f{{ end }}", true},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u1680\u2000\u200A\u2028\u2029\u202F\u205F{{ end }}", true},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u3000{{/* c */}}\u3000{{ end }}", true},
      {"{{ define \"a\" }}\u3000{{ end }}{{ define \"a\" }}x{{ end }}", true},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u200B{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\uFEFF{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u180E{{ end }}", false},
      {"{{ define \"a\" }}x{{ end }}{{ define \"a\" }}\u3000.{{ end }}", false},
      // Complex numbers split where the server's scanner splits them: after
      // the real part's float, exponent included.
      {"{{ 1+2e-3i }}", true},
      {"{{ 1e-3+2e+3i }}", true},
      {"{{ -1e-3-2e-3i }}", true},
      {"{{ 0x1p-2+0x1p-2i }}", true},
      {"{{ 1+0x1p3i }}", true},
      {"{{ 1_0+2_0i }}", true},
      {"{{ .5+.5i }}", true},
      {"{{ 1.+2.i }}", true},
      {"{{ 0b1+2i }}", false},
      {"{{ 1+0o7i }}", false},
      {"{{ 0x1e+2i }}", false},
      {"{{ 1+i }}", false},
      {"{{ 1i+2i }}", false},
      {"{{ 1+2e-3 }}", false},
  };
  return *c;
}

TEST(CheckTemplate, GivesTheServersVerdict) {
  for (const TemplateCase& c : cases()) {
    // The alert's name has to go in: the rows that define "__alert_A" with a body are refused just
    // because the alert is called A. Without the name the checker takes them, as
    // OwnNameOnlyWhenTheAlertIsKnown shows.
    Error err = CheckTemplate(c.text, kAlert);
    // An Error converts to true when it holds a problem, so !err means that the checker takes the
    // text.
    EXPECT_EQ(!err, c.valid) << c.text << "\n" << (err ? err.Text() : "");
  }
}

// Compares whole messages, so a change of wording in the checker shows up here as well as a wrong
// line number. An empty expected text means that the template is taken.
TEST(CheckTemplate, ProblemsNameTheirLine) {
  // This local array hides the function cases() inside the test. The rows put the problem on
  // different lines: a problem in a later action, a block still open at the end of the text, and a
  // pipeline that goes on over a line break, where the line of the unknown function counts and not
  // the line where the action opens. Invalid UTF-8 is reported without a line. The two rows of 300
  // parentheses differ only in the braces: outside an action they are plain text, inside one they
  // pass the limit of 256 levels.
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
    // Text() is asked for only when there is an error. The label is cut to 40 bytes because the
    // nesting rows are over 600 bytes long.
    EXPECT_EQ(err ? err.Text() : "", want) << text.substr(0, 40);
  }
}

// Without an alert name, a define of any name may stand once.
TEST(CheckTemplate, OwnNameOnlyWhenTheAlertIsKnown) {
  // A missing alert name must not be treated as an empty one: the template's own name would then
  // be "__alert_", and this define would clash with it.
  EXPECT_FALSE(CheckTemplate("{{ define \"__alert_\" }}x{{ end }}"));
  EXPECT_FALSE(CheckTemplate("{{ define \"__alert_A\" }}x{{ end }}"));
  // The same text as in the line before, now refused because the name A is given.
  EXPECT_EQ(CheckTemplate("{{ define \"__alert_A\" }}x{{ end }}", "A").Text(),
            "template: line 1: template: multiple definition of template \"__alert_A\"");
}

// Appends the UTF-8 form of r. Nothing is checked here, so the caller has to keep out surrogates
// and values above U+10FFFF; the loop in NameRunesArePromtools does both.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
    return;
  }
  // Indexed by the length of the sequence in bytes. The entries for 0 and 1 are fillers, as ASCII
  // has returned above.
  static constexpr char32_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  int n = r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
  // The lead byte takes the topmost bits and each following byte six more. For U+00E9, n is 2:
  // 0xE9 >> 6 is 3, which gives 0xC3, and the low six bits 0x29 give 0xA9.
  out += static_cast<char>(kLead[n] | (r >> (6 * (n - 1))));
  for (int k = n - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((r >> (6 * k)) & 0x3F));
}

// s as a YAML double-quoted scalar that holds only printable ASCII: the
// server's YAML reader would fold a raw line or paragraph separator.
std::string yamlQuoted(const std::string& s) {
  std::string out = "\"";
  // The loop steps by whole characters, not bytes, because the escapes below name code points.
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone and the bytes after it are not checked, so s must
    // be valid UTF-8. That is why the row with the byte 0xFF stands in ProblemsNameTheirLine and
    // not in the table that goes to promtool.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Masks off the length marker of the lead byte; the loop then adds six bits per following
    // byte. For E3 80 80 that is 3, then 0xC0, then 0x3000, the full-width space.
    uint32_t r = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    char buf[16];
    // These two would end the scalar or start an escape if they stood bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else {
      std::snprintf(buf, sizeof buf, r < 0x10000 ? "\\u%04X" : "\\U%08X", static_cast<unsigned>(r));
      out += buf;
    }
  }
  return out + "\"";
}

// A fixed path without blanks or quotes, so it can go into the shell command as it is.
constexpr char kPromtool[] = "/usr/bin/promtool";

// promtool's verdicts on the texts as annotations of kAlert, in one run:
// the indexes of the refused ones. The output must say SUCCESS or FAILED.
std::set<size_t> promtoolRefuses(const std::vector<std::string>& texts) {
  // mkdtemp writes the directory's real name over the X's in place, so this has to be a string
  // that can be changed.
  std::string dir = (std::filesystem::temp_directory_path() / "template-XXXXXX").string();
  // The ASSERT_ macros need a function that returns void, so this one, which returns a set, uses
  // EXPECT_.
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/rules.yml";
  {
    // The block closes the stream, and so flushes the file, before promtool reads it.
    std::ofstream out(file);
    out << "groups:\n";
    for (size_t i = 0; i < texts.size(); ++i) {
      // The alerts all have the same name, because the verdict on "__alert_A" depends on it, so
      // only the group name g<i> tells the texts apart. The expression is a plain valid one, which
      // leaves the annotation as the thing that can be refused.
      out << "- name: g" << i << "\n  rules:\n  - alert: " << kAlert
          << "\n    expr: up\n    annotations:\n      x: " << yamlQuoted(texts[i]) << "\n";
    }
  }
  std::string output;
  // Error output is merged in, so messages are found whichever stream they are written to. If the
  // command cannot be started, the output stays empty and the check for a verdict below fails.
  if (FILE* p = popen((std::string(kPromtool) + " check rules " + file + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  std::set<size_t> refused;
  // The searched text is 8 characters long, so at + 8 is the first digit of the number, and stoul
  // stops at the closing quote: group "g17" gives 17. A group named more than once is no matter,
  // since the set keeps one entry.
  for (size_t at = output.find("group \"g"); at != std::string::npos; at = output.find("group \"g", at + 1)) {
    refused.insert(std::stoul(output.substr(at + 8)));
  }
  // Without this, a run that broke down before checking anything would look like one in which
  // every text was accepted.
  EXPECT_NE(output.find(refused.empty() ? "SUCCESS" : "FAILED"), std::string::npos) << output.substr(0, 2000);
  return refused;
}

// promtool's verdicts on the whole table.
TEST(CheckTemplate, TableIsPromtools) {
  // Skipping loses no check of the checker itself: GivesTheServersVerdict compares it with the
  // recorded verdicts without promtool.
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  std::vector<std::string> texts;
  // Keeps the table's order, so that index i in the refused set is row i.
  for (const TemplateCase& c : cases()) texts.push_back(c.text);
  std::set<size_t> refused = promtoolRefuses(texts);
  for (size_t i = 0; i < cases().size(); ++i) {
    // This compares promtool with the table and does not call the checker. A failure here means
    // that the recorded verdict differs from the installed promtool's.
    EXPECT_EQ(!refused.contains(i), cases()[i].valid) << cases()[i].text;
  }
}

// The runes that may continue a name, against promtool at every edge of
// the checker's table: each rune where letter-or-digit changes to not, or
// back, and the rune before it (planes 0 to 3 and 14), and the ends of
// the planes that hold no letter.
TEST(CheckTemplate, NameRunesArePromtools) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  // Surrogates have no UTF-8 form, so they cannot stand in a template text.
  auto isSurrogate = [](char32_t r) { return r >= 0xD800 && r <= 0xDFFF; };
  std::vector<char32_t> runes;
  // Starts at 0x81 so that r - 1 is at least 0x80; edges within ASCII are not probed here.
  for (char32_t r = 0x81; r < 0x110000; ++r) {
    bool probed = r < 0x40000 || (r >= 0xE0000 && r < 0xF0000);
    // Both runes of a pair are added below, so both must be encodable. U+E000 is passed over as
    // well, because the rune before it is a surrogate.
    if (isSurrogate(r) || isSurrogate(r - 1)) continue;
    // In the planes that are not probed, the two lowest runes each add a pair: U+40000 adds
    // U+3FFFF and itself, U+40001 adds U+40000 and itself. That covers the end of one plane and
    // the start of the next.
    if ((probed && IsLetterOrDigit(r) != IsLetterOrDigit(r - 1)) || (!probed && (r & 0xFFFF) <= 1)) {
      // Taking both sides of an edge shows a table range that is one rune too long or too short. A
      // range of a single rune is added twice, which does no harm, since each entry has its own
      // text and index.
      runes.push_back(r - 1);
      runes.push_back(r);
    }
  }
  std::vector<std::string> texts;
  for (char32_t r : runes) {
    // The rune comes after a letter, so what is tested is whether it may continue a name. If it
    // may not, the name ends before it and the rune is a bad character in the action.
    std::string name = "a";
    appendUtf8(name, r);
    texts.push_back("{{ ." + name + " }}");
  }
  // One run for the thousands of texts; starting promtool for each rune would be far slower.
  std::set<size_t> refused = promtoolRefuses(texts);
  int differ = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    // No alert name is needed, as these texts define no template.
    bool takes = !CheckTemplate(texts[i]);
    // Equal values mean a disagreement: both true is a rune that the checker takes and promtool
    // refuses, both false the reverse. The count goes up only on a disagreement, since && stops
    // before it otherwise, and it goes on past 20 while the messages stop there.
    if (takes == refused.contains(i) && ++differ <= 20) {
      ADD_FAILURE() << fmt::Sprintf("U+%04X: the checker %s it, promtool does not", static_cast<int>(runes[i]),
                                    takes ? "takes" : "refuses");
    }
  }
  // Gives the full number of differences, including those left out of the messages.
  EXPECT_EQ(differ, 0);
  // Makes sure that the edges were really probed. If IsLetterOrDigit gave the same answer for
  // every rune, just the 12 planes that are not probed would add runes, 4 each, so 48 in all, and
  // the comparison would prove little.
  EXPECT_GT(runes.size(), 2000u);
}

}  // namespace
}  // namespace tunvex::exprcheck
