// The element tree of a logging configuration document, read with expat.
//
//   Result<xmlNode> root = unmarshalConfig(bytes);
//   if (!root.ok()) return root.err;
//   root.value.name;                 // "vexlog"
//   root.value.attribute("levels");  // nullptr when absent
//
// Only local names are kept (a prefix "x:" is dropped). Comments,
// processing instructions (the XML declaration among them) and document
// type declarations are skipped. Text inside an element is kept, trimmed,
// in `value`, but nothing of the configuration reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tunvex::logging {

// The deepest nesting of elements a configuration may have, the root being
// level 1. Real documents nest a handful of levels (root, outputs, a few
// splitters or filters, a writer); the bound keeps a hostile or broken
// document from exhausting the stack of the code that walks the tree
// recursively (building the outputs, writing through them, freeing them).
inline constexpr size_t kMaxElementDepth = 256;

struct xmlNode {
  std::string name;                                            // local name
  std::map<std::string, std::string, std::less<>> attributes;  // local name -> value
  std::vector<xmlNode> children;                               // document order
  std::string value;  // the character data directly inside, each run trimmed, concatenated

  bool hasChildren() const { return !children.empty(); }
  // The value of an attribute, or nullptr when the element has none of that name.
  const std::string* attribute(std::string_view attrName) const;
};

// Reads the one root element of a document.
// - No element at all: "xml has no content".
// - Two attributes of one element with the same local name: "tag '<element>'
//   has duplicated attribute: '<attribute>'".
// - A second element after the root: "xml contains more than one root
//   element". Anything else after the root (text, comments, even markup that
//   is not well formed) is ignored.
// - An element nested deeper than kMaxElementDepth: "XML nesting too deep
//   on line <n>: more than 256 levels of elements".
// - A document that is not well formed: "XML syntax error on line <n>:
//   <what> at \"<text>\"" (the text is an excerpt from where the reader
//   stopped; left out at the end of the input).
Result<xmlNode> unmarshalConfig(std::span<const uint8_t> data);

}  // namespace tunvex::logging
