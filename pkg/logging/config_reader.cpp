/*
 * Turns a logging configuration document into a configForParsing. Control runs from
 * configFromReader through configFromReaderWithConfig, which parses the XML and checks the root's
 * name, to configFromXMLNodeWithConfig, which calls the section readers one after another and
 * returns the first error. Formats are read before outputs because the outputs look up their
 * formatid in the map that getFormats builds. The section readers check attributes and children
 * before using them, so their loops can rely on the shape of the tree. No state is kept between
 * calls apart from constant tables and fixed errors.
 */
#include "pkg/logging/config_reader.h"

#include <limits>
#include <utility>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/logging/receivers.h"

namespace tunvex::logging {
namespace {

constexpr std::string_view kRootName = "vexlog";
constexpr std::string_view kSpace = " \t\n\r\v\f";

// The result is a view into s and lives no longer than it. For " off\n" b is 1 and e is 3, which
// gives "off"; text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The pointer leads into node.children, so the tree must stay unchanged while it is used. Null
// means there is no such child.
const xmlNode* firstChild(const xmlNode& node, std::string_view name) {
  for (const xmlNode& c : node.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

tunvex::Error numberError(std::string_view text, std::string_view why) {
  return NewError("parsing \"" + std::string(text) + "\": " + std::string(why));
}

// Digits only, at most max.
Result<uint64_t> parseDigits(std::string_view text, std::string_view digits, uint64_t max) {
  if (digits.empty()) return numberError(text, "invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return numberError(text, "invalid syntax");
    auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, since the product itself could wrap. With the
    // uint32 maximum 4294967295 and v = 429496729, the digit 5 gives a limit of 429496729 and
    // passes, while 6 gives 429496728 and overflows.
    if (v > (max - d) / 10) overflow = true;
    // After an overflow the scan goes on without adding, so a later non-digit is still reported as
    // invalid syntax rather than as out of range.
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return numberError(text, "value out of range");
  return v;
}

// The level named by an attribute of the min/max form.
Result<LogLevel> levelAttribute(const xmlNode& node, std::string_view attr, LogLevel absent, std::string_view what) {
  const std::string* v = node.attribute(attr);
  if (v == nullptr) return absent;
  std::optional<LogLevel> l = LogLevelFromString(*v);
  if (!l) return NewError("declared " + std::string(what) + " not found: " + *v);
  return *l;
}

// A required number attribute of the root of a timed logger kind.
Result<uint32_t> kindParameter(const xmlNode& root, std::string_view attr) {
  // The root's name goes into the error, which therefore reads "Output 'vexlog' has no ..." for a
  // document's root.
  const std::string* v = root.attribute(attr);
  if (v == nullptr) return newMissingArgumentError(root.name, attr);
  return parseUint32(*v);
}

// Fails when an element lies deeper than kMaxElementDepth (the root being
// level 1). Walks the tree without recursion: the outputs are built by
// recursive code, which a tree made by a caller must not send too deep.
tunvex::Error checkNesting(const xmlNode& root) {
  std::vector<std::pair<const xmlNode*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    // Copied, not bound by reference: pop_back destroys the element, and the pushes below may move
    // the vector's storage.
    auto [node, depth] = pending.back();
    pending.pop_back();
    // Tested before the children are queued, so nothing below the first level past the limit is
    // visited. The visiting order is of no matter, as each node carries its own depth.
    if (depth > kMaxElementDepth) {
      return fmt::Errorf("configuration nesting too deep: more than %d levels of elements", kMaxElementDepth);
    }
    for (const xmlNode& child : node->children) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

}  // namespace

// ---- errors ----

tunvex::Error newUnexpectedAttributeError(std::string_view element, std::string_view attribute) {
  // The separate error class lets a caller recognise this kind by type instead of by its text.
  return tunvex::Error(std::make_shared<unexpectedAttributeError>(
      std::string(element) + " has unexpected attribute: " + std::string(attribute)));
}

tunvex::Error newMissingArgumentError(std::string_view element, std::string_view attribute) {
  return tunvex::Error(std::make_shared<missingArgumentError>("Output '" + std::string(element) + "' has no '" +
                                                              std::string(attribute) + "' attribute"));
}

tunvex::Error newUnexpectedChildElementError(std::string_view name) {
  return tunvex::Error(std::make_shared<unexpectedChildElementError>("Unexpected child element: " + std::string(name)));
}

const tunvex::Error& errNodeMustHaveChildren() {
  // Made once and never freed, so each call returns the same object, as comparing by identity
  // needs, and the reference stays valid while other statics are destroyed at exit.
  static const tunvex::Error* e = new tunvex::Error(NewError("node must have children"));
  return *e;
}

const tunvex::Error& errNodeCannotHaveChildren() {
  static const tunvex::Error* e = new tunvex::Error(NewError("node cannot have children"));
  return *e;
}

// ---- names ----

std::optional<LogLevel> LogLevelFromString(std::string_view name) {
  // Walks the numeric values from 0 to Off, so the levels must stay contiguous with Off as the
  // last one. Names come from LevelString, which leaves no second table to keep in step.
  for (int l = 0; l <= static_cast<int>(LogLevel::Off); ++l) {
    if (LevelString(static_cast<LogLevel>(l)) == name) return static_cast<LogLevel>(l);
  }
  return std::nullopt;
}

const std::map<loggerTypeFromString, std::string>& loggerTypeToStringRepresentations() {
  // Left allocated for the life of the process, so it can still be read during static destruction.
  static const auto* table = new std::map<loggerTypeFromString, std::string>{
      {loggerTypeFromString::sync, "sync"},
      {loggerTypeFromString::asyncloop, "asyncloop"},
      {loggerTypeFromString::asynctimer, "asynctimer"},
      {loggerTypeFromString::adaptive, "adaptive"},
  };
  return *table;
}

// ---- numbers ----

Result<uint32_t> parseUint32(std::string_view text) {
  // The text serves both as the digits and as the wording of the error. No sign is stripped, so
  // "+5" is invalid syntax, and the limit makes the narrowing below lossless.
  Result<uint64_t> v = parseDigits(text, text, std::numeric_limits<uint32_t>::max());
  if (!v.ok()) return v.err;
  return static_cast<uint32_t>(v.value);
}

Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // Only digits is shortened; text keeps the sign for error messages. A lone "+" or "-" leaves no
  // digits and fails as invalid syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted after "-" but out of
  // range without it.
  Result<uint64_t> v = parseDigits(text, digits, negative ? kMax + 1 : kMax);
  if (!v.ok()) return v.err;
  if (!negative) return static_cast<int64_t>(v.value);
  // That largest magnitude does not fit in int64_t, so it cannot be cast and negated like the
  // others and the minimum is returned directly.
  return v.value == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v.value);
}

// ---- shared checks ----

tunvex::Error checkUnexpectedAttribute(const xmlNode& node, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : node.attributes) {
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || a == name;
    // The first attribute that is not listed, in the node's own order, is the one reported. An
    // empty list refuses every attribute, which is how "exceptions" and "formats" use it.
    if (!ok) return newUnexpectedAttributeError(node.name, name);
  }
  return {};
}

tunvex::Error checkExpectedElements(const xmlNode& node, std::initializer_list<expectedElementInfo> rules) {
  // Counts are checked rule by rule before unknown names are looked for, so a missing mandatory
  // child is reported ahead of an unexpected one. An "exceptions" element holding only a "foo"
  // child fails for its missing "exception".
  for (const expectedElementInfo& rule : rules) {
    size_t count = 0;
    for (const xmlNode& c : node.children) count += c.name == rule.name ? 1 : 0;
    if (count == 0 && rule.mandatory) {
      return NewError(node.name + " does not have mandatory subnode - " + std::string(rule.name));
    }
    if (count > 1 && !rule.multiple) {
      return NewError(node.name + " has more then one subnode - " + std::string(rule.name));
    }
  }
  for (const xmlNode& c : node.children) {
    bool known = false;
    for (const expectedElementInfo& rule : rules) known = known || rule.name == c.name;
    if (!known) return NewError(node.name + " has unexpected child: " + c.name);
  }
  return {};
}

Result<FormatterPtr> getCurrentFormat(const xmlNode& node, const FormatterPtr& inherited, const formatsMap& formats) {
  const std::string* id = node.attribute("formatid");
  if (id == nullptr) return inherited;
  // The document's own formats are searched first, so one of them may take over the id of a
  // predefined format.
  if (auto it = formats.find(*id); it != formats.end()) return it->second;
  const auto& predefined = predefinedFormats();
  if (auto it = predefined.find(*id); it != predefined.end()) return it->second;
  return NewError("formatid = '" + *id + "' doesn't exist");
}

// ---- sections ----

Result<std::vector<LogLevel>> parseLevels(std::string_view text) {
  std::string compact;
  for (char c : text) {
    // Only the space character is dropped, wherever it stands; a tab or newline stays in the item
    // and is compared with the level names.
    if (c != ' ') compact.push_back(c);
  }
  std::vector<LogLevel> levels;
  std::string_view rest = compact;
  for (;;) {
    size_t comma = rest.find(',');
    // Without a comma the length is npos and the item is all that is left. "info,warn" gives
    // "info" with comma at 4, then "warn", and the loop ends. A trailing comma leaves an empty
    // item, which is looked up like the others.
    std::string_view item = rest.substr(0, comma);
    std::optional<LogLevel> l = LogLevelFromString(item);
    if (!l) return NewError("declared level not found: " + std::string(item));
    levels.push_back(*l);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return levels;
}

Result<ConstraintsPtr> getConstraints(const xmlNode& node) {
  const std::string* levels = node.attribute("levels");
  const std::string* minlevel = node.attribute("minlevel");
  const std::string* maxlevel = node.attribute("maxlevel");
  if (levels != nullptr && minlevel != nullptr && maxlevel != nullptr) {
    return NewError("for level declaration use 'levels'' OR 'minlevel', 'maxlevel'");
  }
  // The first rule that applies decides, so minlevel "off" without maxlevel
  // turns everything off even beside a levels list.
  if ((levels != nullptr && trim(*levels) == "off") ||
      (minlevel != nullptr && *minlevel == "off" && maxlevel == nullptr)) {
    // The list is trimmed before the comparison but minlevel is not, so " off " counts as off only
    // in levels. With a maxlevel present, minlevel "off" goes on to the rules below.
    return ConstraintsPtr(std::make_shared<offConstraints>());
  }
  if (levels != nullptr) {
    Result<std::vector<LogLevel>> list = parseLevels(*levels);
    if (!list.ok()) return list.err;
    auto c = NewListConstraints(std::move(list.value));
    if (!c.ok()) return c.err;
    return ConstraintsPtr(c.value);
  }
  // A bound left out takes the end of the full range: minlevel "info" alone means info to
  // critical, maxlevel "info" alone means trace to info.
  Result<LogLevel> min = levelAttribute(node, "minlevel", LogLevel::Trace, "minlevel");
  if (!min.ok()) return min.err;
  Result<LogLevel> max = levelAttribute(node, "maxlevel", LogLevel::Critical, "maxlevel");
  if (!max.ok()) return max.err;
  auto c = NewMinMaxConstraints(min.value, max.value);
  if (!c.ok()) return c.err;
  return ConstraintsPtr(c.value);
}

Result<std::vector<ExceptionPtr>> getExceptions(const xmlNode& root) {
  std::vector<ExceptionPtr> out;
  const xmlNode* node = firstChild(root, "exceptions");
  // A missing section is no error and gives an empty list, whereas a section that is present must
  // hold at least one exception.
  if (node == nullptr) return out;
  if (tunvex::Error err = checkUnexpectedAttribute(*node, {})) return err;
  if (tunvex::Error err = checkExpectedElements(*node, {{"exception", true, true}})) return err;
  for (const xmlNode& e : node->children) {
    if (tunvex::Error err =
            checkUnexpectedAttribute(e, {"minlevel", "maxlevel", "levels", "funcpattern", "filepattern"})) {
      return err;
    }
    // The level rules are those of the root, but nothing is inherited from it: an exception
    // without level attributes covers trace to critical.
    Result<ConstraintsPtr> c = getConstraints(e);
    if (!c.ok()) return NewError("incorrect exceptions node: " + c.err.Text());
    const std::string* func = e.attribute("funcpattern");
    const std::string* file = e.attribute("filepattern");
    // A pattern left out becomes "*". Two exceptions with neither pattern therefore count as
    // duplicates in checkDistinctExceptions, whatever their levels.
    Result<ExceptionPtr> ex =
        NewLogLevelException(func != nullptr ? *func : "*", file != nullptr ? *file : "*", c.value);
    if (!ex.ok()) return NewError("incorrect exception node: " + ex.err.Text());
    out.push_back(std::move(ex.value));
  }
  return out;
}

tunvex::Error checkDistinctExceptions(const std::vector<ExceptionPtr>& exceptions) {
  for (size_t i = 0; i < exceptions.size(); ++i) {
    // Starting at i + 1 compares each pair once and no exception with itself. Both patterns have
    // to agree; levels play no part.
    for (size_t j = i + 1; j < exceptions.size(); ++j) {
      if (exceptions[i]->FuncPattern() == exceptions[j]->FuncPattern() &&
          exceptions[i]->FilePattern() == exceptions[j]->FilePattern()) {
        return fmt::Errorf("there are two or more duplicate exceptions. Func: %v, file %v",
                           exceptions[i]->FuncPattern(), exceptions[i]->FilePattern());
      }
    }
  }
  return {};
}

Result<formatsMap> getFormats(const xmlNode& root) {
  formatsMap out;
  const xmlNode* node = firstChild(root, "formats");
  if (node == nullptr) return out;
  if (tunvex::Error err = checkUnexpectedAttribute(*node, {})) return err;
  if (tunvex::Error err = checkExpectedElements(*node, {{"format", true, true}})) return err;
  for (const xmlNode& f : node->children) {
    if (tunvex::Error err = checkUnexpectedAttribute(f, {"id", "format"})) return err;
    const std::string* id = f.attribute("id");
    if (id == nullptr) return NewError("format has no 'id' attribute");
    const std::string* format = f.attribute("format");
    if (format == nullptr) return NewError("format[" + *id + "] has no 'format' attribute");
    // Compiled at once, so a faulty format string fails the document even when no output refers to
    // it.
    Result<FormatterPtr> compiled = NewFormatter(*format);
    if (!compiled.ok()) return compiled.err;
    // A repeated id replaces the format stored before it.
    out[*id] = std::move(compiled.value);
  }
  return out;
}

Result<loggerKind> getloggerTypeFromStringData(const xmlNode& root) {
  loggerKind kind;
  const std::string* type = root.attribute("type");
  // Without a type the defaults of loggerKind stand, and parameters such as asyncinterval are not
  // read.
  if (type == nullptr) return kind;
  bool known = false;
  for (const auto& [t, name] : loggerTypeToStringRepresentations()) {
    if (name == *type) {
      kind.type = t;
      known = true;
    }
  }
  // The flag is needed because kind.type already holds a valid default, which would hide an
  // unknown name.
  if (!known) return fmt::Errorf("unknown logger type: %s", *type);
  // Only these two kinds carry parameters; for sync and asyncloop the data stays as it was
  // default-constructed.
  if (kind.type == loggerTypeFromString::asynctimer) {
    Result<uint32_t> interval = kindParameter(root, "asyncinterval");
    if (!interval.ok()) return interval.err;
    kind.data = asyncTimerLoggerData{interval.value};
  } else if (kind.type == loggerTypeFromString::adaptive) {
    Result<uint32_t> minInterval = kindParameter(root, "mininterval");
    if (!minInterval.ok()) return minInterval.err;
    Result<uint32_t> maxInterval = kindParameter(root, "maxinterval");
    if (!maxInterval.ok()) return maxInterval.err;
    Result<uint32_t> count = kindParameter(root, "critmsgcount");
    if (!count.ok()) return count.err;
    kind.data = adaptiveLoggerData{minInterval.value, maxInterval.value, count.value};
  }
  return kind;
}

Result<DispatcherPtr> getOutputsTree(const xmlNode& root, const formatsMap& formats,
                                     const std::shared_ptr<const CfgParseParams>& params) {
  const xmlNode* outputs = firstChild(root, "outputs");
  if (outputs == nullptr) {
    auto split = NewSplitDispatcher(DefaultFormatter(), {WriterPtr(NewConsoleWriter())});
    if (!split.ok()) return split.err;
    return DispatcherPtr(split.value);
  }
  if (tunvex::Error err = checkUnexpectedAttribute(*outputs, {"formatid"})) return err;
  // The format found here is what createSplitter receives as the inherited one; without a formatid
  // on "outputs" it is the default format.
  Result<FormatterPtr> format = getCurrentFormat(*outputs, DefaultFormatter(), formats);
  if (!format.ok()) return format.err;
  Result<dispatcherReceiver> split = createSplitter(*outputs, format.value, formats, params);
  if (!split.ok()) return split.err;
  // std::get throws std::bad_variant_access if the variant holds another alternative, so
  // createSplitter must return a dispatcher on success.
  return std::get<DispatcherPtr>(split.value);
}

// ---- the whole document ----

Result<configForParsing> configFromXMLNodeWithConfig(const xmlNode& root,
                                                     std::shared_ptr<const CfgParseParams> params) {
  // Has to come first, ahead of the recursive building of the outputs that it guards.
  if (tunvex::Error err = checkNesting(root)) return err;
  // The parameters of all logger kinds are allowed together, whatever the type, so asyncinterval
  // beside type "sync" passes.
  if (tunvex::Error err = checkUnexpectedAttribute(root, {"minlevel", "maxlevel", "levels", "type", "asyncinterval",
                                                          "mininterval", "maxinterval", "critmsgcount"})) {
    return err;
  }
  // No section is mandatory. A bare root element is a complete configuration: levels trace to
  // critical, no exceptions, console output and the asyncloop kind.
  if (tunvex::Error err = checkExpectedElements(
          root, {{"outputs", false, false}, {"formats", false, false}, {"exceptions", false, false}})) {
    return err;
  }
  Result<ConstraintsPtr> constraints = getConstraints(root);
  if (!constraints.ok()) return constraints.err;
  Result<std::vector<ExceptionPtr>> exceptions = getExceptions(root);
  if (!exceptions.ok()) return exceptions.err;
  if (tunvex::Error err = checkDistinctExceptions(exceptions.value)) return err;
  Result<formatsMap> formats = getFormats(root);
  if (!formats.ok()) return formats.err;
  Result<DispatcherPtr> outputs = getOutputsTree(root, formats.value, params);
  if (!outputs.ok()) return outputs.err;
  Result<loggerKind> kind = getloggerTypeFromStringData(root);
  // Dropping the built outputs also stops the flush thread of a buffered writer.
  if (!kind.ok()) return kind.err;
  configForParsing out;
  out.config = logConfig{std::move(constraints.value), std::move(exceptions.value), std::move(outputs.value)};
  out.LogType = kind.value.type;
  out.LoggerData = kind.value.data;
  // Moved only now, because getOutputsTree above still needed params.
  out.Params = std::move(params);
  return out;
}

Result<configForParsing> configFromReaderWithConfig(std::span<const uint8_t> data,
                                                    std::shared_ptr<const CfgParseParams> params) {
  Result<xmlNode> root = unmarshalConfig(data);
  if (!root.ok()) return root.err;
  // The name is checked only on this path; a caller that passes its own tree to
  // configFromXMLNodeWithConfig may name the root otherwise.
  if (root.value.name != kRootName) return NewError("root xml tag must be 'vexlog'");
  return configFromXMLNodeWithConfig(root.value, std::move(params));
}

Result<configForParsing> configFromReader(std::span<const uint8_t> data) {
  return configFromReaderWithConfig(data, nullptr);
}

}  // namespace tunvex::logging
