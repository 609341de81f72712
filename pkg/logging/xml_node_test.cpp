/*
 * Checks unmarshalConfig from document text through to the finished tree or the exact error text.
 * One test walks the tree built from a document that mixes prefixes, entities, CDATA and a
 * processing instruction. The other runs a table of documents, with nesting at and past
 * kMaxElementDepth generated as strings. Both tests parse through the same small adapter.
 */
#include "pkg/logging/xml_node.h"

#include <gtest/gtest.h>

#include <string>

namespace tunvex::logging {
namespace {

// Views the bytes of doc without copying them; the nodes hold their own strings, so the tree may
// outlive doc.
Result<xmlNode> read(std::string_view doc) {
  return unmarshalConfig(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
}

TEST(XmlNodeTest, BuildsTheElementTree) {
  Result<xmlNode> r = read(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE vexlog>\n"
      "<!-- before -->\n"
      "<v:root xmlns:v=\"urn:x\" a=\"1 &amp; 2\" v:b='&#65;'>\n"
      "  head <first/> middle <![CDATA[<raw>]]>\n"
      "  <second x=\"y\"><inner/></second>\n"
      "  <?pi data?> tail\n"
      "</v:root>\n"
      "trailing text <!-- after -->");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  const xmlNode& root = r.value;
  EXPECT_EQ(root.name, "root");
  // The reader does no namespace processing, so xmlns:v is kept as an ordinary attribute under its
  // local name "v".
  EXPECT_EQ(root.attributes,
            (std::map<std::string, std::string, std::less<>>{{"v", "urn:x"}, {"a", "1 & 2"}, {"b", "A"}}));
  // Tags, CDATA boundaries and the processing instruction each end a run of text. Runs are trimmed
  // and then joined with nothing between them, hence "headmiddle".
  EXPECT_EQ(root.value, "headmiddle<raw>tail");
  // ASSERT rather than EXPECT, because the lines below index into children.
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].name, "first");
  EXPECT_FALSE(root.children[0].hasChildren());
  EXPECT_EQ(root.children[1].name, "second");
  ASSERT_NE(root.children[1].attribute("x"), nullptr);
  EXPECT_EQ(*root.children[1].attribute("x"), "y");
  EXPECT_EQ(root.children[1].attribute("z"), nullptr);
  ASSERT_EQ(root.children[1].children.size(), 1u);
  EXPECT_EQ(root.children[1].children[0].name, "inner");
}

// unit n times, built by doubling.
std::string repeated(std::string_view unit, size_t n) {
  // n must be at least 1, since out starts with one unit already in it.
  std::string out(unit);
  const size_t size = unit.size() * n;
  out.reserve(size);
  while (out.size() * 2 <= size) out.append(out);
  // out holds whole units here, so its prefix supplies the rest. For "<a>" five times, size is 15:
  // out grows 3, 6, 12, then takes 3 more characters.
  out.append(out, 0, size - out.size());
  return out;
}

// n elements nested in each other.
std::string nested(size_t n) { return repeated("<a>", n) + repeated("</a>", n); }

TEST(XmlNodeTest, Errors) {
  const std::string atTheLimit = nested(kMaxElementDepth), million = nested(1000000);
  const std::string overTheLimit = "<a>\n" + atTheLimit + "</a>";
  struct Case {
    std::string_view doc;
    std::string_view err;  // empty: accepted
  };
  // The views point into the strings above, which must outlive the table. A repeated qualified
  // name is rejected by expat itself, while names that differ only by prefix are caught in
  // onStart; both must give the same message. Syntax error wording such as "mismatched tag" comes
  // from expat.
  const Case cases[] = {
      {"", "xml has no content"},
      {"  \n ", "xml has no content"},
      {"<!-- only a comment -->", "xml has no content"},
      {"<?xml version=\"1.0\"?>", "xml has no content"},
      {"<a/><b/>", "xml contains more than one root element"},
      {"<a/>\n text <!-- c --> <b><c/></b>", "xml contains more than one root element"},
      {"<a/> text after the root", ""},
      {"<a/><!-- comment after the root -->", ""},
      {"<a/><?pi after?>", ""},
      {"<a/></a>", ""},  // markup after the root is not read
      {"<a/><b>", ""},   // nor an element that never ends
      {"<a x=\"1\" y=\"2\" x=\"3\"/>", "tag 'a' has duplicated attribute: 'x'"},
      {"<a>\n <p:b q:x='1'\n r:x='2'/></a>", "tag 'b' has duplicated attribute: 'x'"},
      // a repeated local name on an empty-element tag: the reader stops
      // without the element, and expat still reports the tag's end
      {"<vexlog minlevel=\"info\" x:minlevel=\"info\"/>", "tag 'vexlog' has duplicated attribute: 'minlevel'"},
      {"<a :x=''\nx=''/>", "tag 'a' has duplicated attribute: 'x'"},
      {"<a><b/><c x='' p:x=''/><d/></a>", "tag 'c' has duplicated attribute: 'x'"},
      {"<a>\n<b></a>", "XML syntax error on line 2: mismatched tag at \"</a>\""},
      {"<a>\n<b>", "XML syntax error on line 2: unexpected end of input"},
      {"<a x=1/>", "XML syntax error on line 1: not well-formed (invalid token) at \"<a x=1/>\""},
      // nesting that would exhaust the stack of the code walking the tree
      {atTheLimit, ""},
      {overTheLimit, "XML nesting too deep on line 2: more than 256 levels of elements"},
      {million, "XML nesting too deep on line 1: more than 256 levels of elements"},
  };
  for (const Case& c : cases) {
    Result<xmlNode> r = read(c.doc);
    EXPECT_EQ(r.err.Text(), c.err) << c.doc;
  }
}

}  // namespace
}  // namespace tunvex::logging
