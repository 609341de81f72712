#include "pkg/logging/xml_node.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "pkg/base/fmt.h"

namespace tunvex::logging {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";
constexpr size_t kChunk = 1 << 20;  // expat takes int lengths

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// "x:name" -> "name".
std::string_view localName(std::string_view qualified) {
  size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool isNameChar(char c) {
  return !(c == '=' || c == '/' || c == '>' || c == '<' || kSpace.find(c) != std::string_view::npos);
}

// Feeds data to a parser in chunks expat can take.
XML_Status feed(XML_Parser p, std::string_view data, bool final) {
  do {
    size_t n = std::min(data.size(), kChunk);
    bool last = final && n == data.size();
    XML_Status st = XML_Parse(p, data.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    if (st != XML_STATUS_OK) return st;
    data.remove_prefix(n);
  } while (!data.empty());
  return XML_STATUS_OK;
}

struct treeBuilder {
  XML_Parser parser = nullptr;
  std::vector<xmlNode> open;  // elements begun and not yet ended, innermost last
  std::optional<xmlNode> root;
  std::string text;   // character data since the last other token
  tunvex::Error err;  // a failure of ours; the parser is stopped

  // One text token ends: trimmed onto the innermost open element.
  void flushText() {
    if (!open.empty()) open.back().value.append(trim(text));
    text.clear();
  }

  static void onStart(void* u, const XML_Char* name, const XML_Char** attrs) {
    auto* b = static_cast<treeBuilder*>(u);
    b->flushText();
    if (b->open.size() >= kMaxElementDepth) {
      b->err = fmt::Errorf("XML nesting too deep on line %d: more than %d levels of elements",
                           static_cast<uint64_t>(XML_GetCurrentLineNumber(b->parser)), kMaxElementDepth);
      XML_StopParser(b->parser, XML_FALSE);
      return;
    }
    xmlNode node;
    node.name = localName(name);
    for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
      auto [it, fresh] = node.attributes.emplace(localName(a[0]), a[1]);
      if (!fresh) {
        b->err = NewError("tag '" + node.name + "' has duplicated attribute: '" + it->first + "'");
        XML_StopParser(b->parser, XML_FALSE);
        return;
      }
    }
    b->open.push_back(std::move(node));
  }

  static void onEnd(void* u, const XML_Char*) {
    auto* b = static_cast<treeBuilder*>(u);
    // Stopped in a start tag whose element was never pushed: expat still
    // reports the end of an empty-element tag, which must not pop another
    // element (or an empty stack).
    if (b->err) return;
    b->flushText();
    xmlNode node = std::move(b->open.back());
    b->open.pop_back();
    if (b->open.empty()) {
      b->root = std::move(node);
    } else {
      b->open.back().children.push_back(std::move(node));
    }
  }

  static void onText(void* u, const XML_Char* s, int len) {
    static_cast<treeBuilder*>(u)->text.append(s, static_cast<size_t>(len));
  }
  static void onComment(void* u, const XML_Char*) { static_cast<treeBuilder*>(u)->flushText(); }
  static void onPI(void* u, const XML_Char*, const XML_Char*) { static_cast<treeBuilder*>(u)->flushText(); }
  static void onCdata(void* u) { static_cast<treeBuilder*>(u)->flushText(); }
};

// True when rest (what follows the root) begins, after text, comments and
// the like, with one complete element.
bool startsAnotherElement(std::string_view rest) {
  struct probe {
    XML_Parser parser;
    int depth = 0;
    bool found = false;
  } pr{XML_ParserCreate(nullptr)};
  XML_SetUserData(pr.parser, &pr);
  XML_SetElementHandler(
      pr.parser, [](void* u, const XML_Char*, const XML_Char**) { ++static_cast<probe*>(u)->depth; },
      [](void* u, const XML_Char*) {
        auto* p = static_cast<probe*>(u);
        if (--p->depth == 1) {
          p->found = true;
          XML_StopParser(p->parser, XML_FALSE);
        }
      });
  // A wrapper element lets text stand before the element, as it may after a root.
  if (feed(pr.parser, "<w>", false) == XML_STATUS_OK) (void)feed(pr.parser, rest, false);
  XML_ParserFree(pr.parser);
  return pr.found;
}

// A short excerpt of the document where the reader stopped, from the
// beginning of the tag it stopped in, for error messages.
std::string excerpt(std::string_view doc, XML_Index offset) {
  if (offset < 0 || static_cast<size_t>(offset) >= doc.size()) return {};
  auto at = static_cast<size_t>(offset);
  size_t open = doc.rfind('<', at);
  if (open != std::string_view::npos && doc.find_first_of(">\n", open) >= at) at = open;
  std::string_view s = doc.substr(at, 32);
  return std::string(s.substr(0, s.find('\n')));
}

// The element and attribute names of the start tag whose attribute begins
// at offset (expat reports a repeated qualified name there).
tunvex::Error duplicatedAttribute(std::string_view doc, XML_Index offset) {
  if (offset < 0 || static_cast<size_t>(offset) >= doc.size()) return NewError("duplicated attribute");
  auto at = static_cast<size_t>(offset);
  size_t attrEnd = at;
  while (attrEnd < doc.size() && isNameChar(doc[attrEnd])) ++attrEnd;
  size_t tag = doc.rfind('<', at);  // '<' cannot stand inside a start tag
  size_t nameEnd = tag + 1;
  while (nameEnd < at && isNameChar(doc[nameEnd])) ++nameEnd;
  std::string_view element = localName(doc.substr(tag + 1, nameEnd - tag - 1));
  std::string_view attr = localName(doc.substr(at, attrEnd - at));
  return NewError("tag '" + std::string(element) + "' has duplicated attribute: '" + std::string(attr) + "'");
}

}  // namespace

const std::string* xmlNode::attribute(std::string_view attrName) const {
  auto it = attributes.find(attrName);
  return it == attributes.end() ? nullptr : &it->second;
}

Result<xmlNode> unmarshalConfig(std::span<const uint8_t> data) {
  std::string_view doc(reinterpret_cast<const char*>(data.data()), data.size());
  treeBuilder b;
  b.parser = XML_ParserCreate(nullptr);
  if (b.parser == nullptr) return NewError("cannot create the XML reader");
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, treeBuilder::onStart, treeBuilder::onEnd);
  XML_SetCharacterDataHandler(b.parser, treeBuilder::onText);
  XML_SetCommentHandler(b.parser, treeBuilder::onComment);
  XML_SetProcessingInstructionHandler(b.parser, treeBuilder::onPI);
  XML_SetCdataSectionHandler(b.parser, treeBuilder::onCdata, treeBuilder::onCdata);

  XML_Status st = feed(b.parser, doc, true);
  XML_Error code = XML_GetErrorCode(b.parser);
  XML_Index offset = XML_GetCurrentByteIndex(b.parser);
  XML_Size line = XML_GetCurrentLineNumber(b.parser);
  XML_ParserFree(b.parser);

  if (b.err) return b.err;
  if (b.root) {
    // After the root only a second element counts.
    if (st != XML_STATUS_OK && code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && offset >= 0 &&
        startsAnotherElement(doc.substr(static_cast<size_t>(offset)))) {
      return NewError("xml contains more than one root element");
    }
    return std::move(*b.root);
  }
  if (code == XML_ERROR_NO_ELEMENTS && b.open.empty()) return NewError("xml has no content");
  if (code == XML_ERROR_DUPLICATE_ATTRIBUTE) return duplicatedAttribute(doc, offset);
  if (code == XML_ERROR_NO_ELEMENTS) {
    return fmt::Errorf("XML syntax error on line %d: unexpected end of input", static_cast<uint64_t>(line));
  }
  std::string near = excerpt(doc, offset);
  std::string what = XML_ErrorString(code) != nullptr ? XML_ErrorString(code) : "unknown error";
  if (near.empty()) return fmt::Errorf("XML syntax error on line %d: %s", static_cast<uint64_t>(line), what);
  return fmt::Errorf("XML syntax error on line %d: %s at %q", static_cast<uint64_t>(line), what, near);
}

}  // namespace tunvex::logging
