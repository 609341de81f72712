#include "pkg/utils/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tunvex::utils {
namespace {

TEST(ParseURLReferenceTest, AcceptedReferencesAndTheirParts) {
  // text, then the parts: scheme, opaque, user, host, path, query, fragment.
  struct Case {
    std::string text, scheme, opaque, user, host, path, query, fragment;
  };
  const Case cases[] = {
      {"/metrics", "", "", "", "", "/metrics", "", ""},
      {"", "", "", "", "", "", "", ""},
      {"metrics", "", "", "", "", "metrics", "", ""},
      {"./a:b", "", "", "", "", "./a:b", "", ""},  // the colon is past the first segment
      {"/a%20b%2Fc", "", "", "", "", "/a b/c", "", ""},
      {"/federate?m[]={a=%22x%22}&y=%zz", "", "", "", "", "/federate", "m[]={a=%22x%22}&y=%zz", ""},  // kept raw
      {"/m#frag%41", "", "", "", "", "/m", "", "fragA"},
      {"/with space/\xc3\xbc", "", "", "", "", "/with space/\xc3\xbc", "", ""},
      {"HTTP://u:p%40@host:9090/x?q", "http", "", "u:p%40", "host:9090", "/x", "q", ""},
      {"https://[fe80::1]:443/", "https", "", "", "[fe80::1]:443", "/", "", ""},
      {"//host/p", "", "", "", "host", "/p", "", ""},
      {"mailto:a@b", "mailto", "a@b", "", "", "", "", ""},
      {"http://h:", "http", "", "", "h:", "", "", ""},  // an empty port
      // a host escapes what it cannot write: non-ASCII bytes and "%"; a zone anything
      {"http://%c3%bc/", "http", "", "", "%c3%bc", "/", "", ""},
      {"http://%25/", "http", "", "", "%25", "/", "", ""},
      {"http://[fe80::1%25en0]:9/", "http", "", "", "[fe80::1%25en0]:9", "/", "", ""},
      {"http://[fe80::1%25%41]/", "http", "", "", "[fe80::1%25%41]", "/", "", ""},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURLReference(c.text);
    ASSERT_FALSE(u.err) << c.text << ": " << u.err.Text();
    EXPECT_EQ(u.value.Scheme, c.scheme) << c.text;
    EXPECT_EQ(u.value.Opaque, c.opaque) << c.text;
    EXPECT_EQ(u.value.User, c.user) << c.text;
    EXPECT_EQ(u.value.Host, c.host) << c.text;
    EXPECT_EQ(u.value.Path, c.path) << c.text;
    EXPECT_EQ(u.value.RawQuery, c.query) << c.text;
    EXPECT_EQ(u.value.Fragment, c.fragment) << c.text;
  }
}

TEST(ParseURLReferenceTest, RefusalsNameTheTextAndTheProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
      {"/a%4", R"(parse "/a%4": invalid URL escape "%4")"},
      {"/a%", R"(parse "/a%": invalid URL escape "%")"},
      {"/m#%g1", R"(parse "/m#%g1": invalid URL escape "%g1")"},
      {"/a\nb", R"(parse "/a\nb": invalid control character in URL)"},
      {"/a\x7f", R"(parse "/a\x7f": invalid control character in URL)"},
      {":80/x", R"(parse ":80/x": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://h%zz/", R"(parse "http://h%zz/": invalid URL escape "%zz")"},
      {"http://a b@h/", R"(parse "http://a b@h/": invalid userinfo)"},
      {"http://a%z@h/", R"(parse "http://a%z@h/": invalid userinfo)"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://h%2e/", R"(parse "http://h%2e/": invalid URL escape "%2e")"},
      {"http://[fe80::1%41]/", R"(parse "http://[fe80::1%41]/": invalid URL escape "%41")"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
  };
  for (const auto& [text, want] : cases) {
    Result<URL> u = ParseURLReference(text);
    ASSERT_TRUE(u.err) << text;
    EXPECT_EQ(u.err.Text(), want);
  }
}

// For URLs that may carry credentials: the same refusals, without the URL.
TEST(ParseURLReferenceTest, RedactedRefusalsLeaveTheURLOut) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:secret@h:8x/", R"(parse URL: invalid port ":8x" after host)"},
      {"http://u:se cret@h/", "parse URL: invalid userinfo"},
      {"http://u:secret@h/%zz", R"(parse URL: invalid URL escape "%zz")"},
      {"http://u:secret@h/\n", "parse URL: invalid control character in URL"},
  };
  for (const auto& [text, want] : cases) {
    Result<URL> u = ParseURLReferenceRedacted(text);
    EXPECT_EQ(u.err.Text(), want) << text;
  }
  EXPECT_FALSE(ParseURLReferenceRedacted("https://u:secret@h:8443/a?x#f").err);
}

}  // namespace
}  // namespace tunvex::utils
