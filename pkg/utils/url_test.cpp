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
  };
  for (const auto& [text, want] : cases) {
    Result<URL> u = ParseURLReference(text);
    ASSERT_TRUE(u.err) << text;
    EXPECT_EQ(u.err.Text(), want);
  }
}

}  // namespace
}  // namespace tunvex::utils
