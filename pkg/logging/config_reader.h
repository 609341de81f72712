// The reader of logging configuration documents: XML with the root element
// "vexlog", turned into the constraints, exceptions, output tree and logger
// kind that a logger is built from.
//
//   <vexlog minlevel="info" type="asynctimer" asyncinterval="1000000">
//     <exceptions><exception funcpattern="tunvex.db.*" levels="debug,error"/></exceptions>
//     <outputs formatid="main"><console/><file path="logs/app.log"/></outputs>
//     <formats><format id="main" format="%Date %Time [%LEV] %Msg%n"/></formats>
//   </vexlog>
//
//   Result<configForParsing> cfg = configFromReader(bytes);
//   if (!cfg.ok()) return cfg.err;
//   Result<LoggerPtr> logger = createLoggerFromFullConfig(std::move(cfg.value));
//
// A document is checked whole and in a fixed order (nesting depth, root
// attributes, root children, level constraint, exceptions, formats, outputs,
// logger kind); the first failure stops the reading and its error is
// returned. Nothing is opened, connected or written while a document is
// read; only a "buffered" output with a flush period starts its flush
// thread. The receiver elements inside "outputs" are built by receivers.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/constraints.h"
#include "pkg/logging/core.h"
#include "pkg/logging/dispatchers.h"
#include "pkg/logging/formatter.h"
#include "pkg/logging/writers.h"
#include "pkg/logging/xml_node.h"

namespace tunvex::logging {

// Makes the receiver of a "custom" element from its init arguments.
using CustomReceiverProducer = std::function<Result<CustomReceiverPtr>(CustomReceiverInitArgs)>;

// What a caller may hand to the reader besides the document.
struct CfgParseParams {
  // Receivers for "custom" elements by name, consulted before the registry.
  std::map<std::string, CustomReceiverProducer, std::less<>> CustomReceiverProducers;
};

// ---- error kinds of the reader ----

// "<element> has unexpected attribute: <attribute>"
class unexpectedAttributeError final : public baseError {
 public:
  using baseError::baseError;
};
// "Output '<element>' has no '<attribute>' attribute"
class missingArgumentError final : public baseError {
 public:
  using baseError::baseError;
};
// "Unexpected child element: <name>"
class unexpectedChildElementError final : public baseError {
 public:
  using baseError::baseError;
};

tunvex::Error newUnexpectedAttributeError(std::string_view element, std::string_view attribute);
tunvex::Error newMissingArgumentError(std::string_view element, std::string_view attribute);
tunvex::Error newUnexpectedChildElementError(std::string_view name);

// Fixed errors, compared by identity: "node must have children", "node
// cannot have children".
const tunvex::Error& errNodeMustHaveChildren();
const tunvex::Error& errNodeCannotHaveChildren();

// ---- names ----

// The level of an exact lower-case name, "off" included; nothing for any
// other text.
std::optional<LogLevel> LogLevelFromString(std::string_view name);

// Logger kinds by name: "sync", "asyncloop", "asynctimer", "adaptive".
const std::map<loggerTypeFromString, std::string>& loggerTypeToStringRepresentations();

// ---- reading a document ----

Result<configForParsing> configFromReader(std::span<const uint8_t> data);
// params may be null. Fails with the errors of unmarshalConfig, "root xml
// tag must be 'vexlog'", then those of configFromXMLNodeWithConfig.
Result<configForParsing> configFromReaderWithConfig(std::span<const uint8_t> data,
                                                    std::shared_ptr<const CfgParseParams> params);
// Fails first with "configuration nesting too deep: more than 256 levels of
// elements" for a tree deeper than kMaxElementDepth.
Result<configForParsing> configFromXMLNodeWithConfig(const xmlNode& root, std::shared_ptr<const CfgParseParams> params);

// ---- section readers ----

// The level attributes (levels, minlevel, maxlevel) of the root or of one
// exception; none of them: every level from trace to critical.
Result<ConstraintsPtr> getConstraints(const xmlNode& node);
// "info, warn,error" -> {info, warn, error}: blanks removed, split at ",",
// each item an exact level name ("off" included), order and duplicates
// kept. Fails with "declared level not found: <item>".
Result<std::vector<LogLevel>> parseLevels(std::string_view text);
Result<std::vector<ExceptionPtr>> getExceptions(const xmlNode& root);
// Fails with "there are two or more duplicate exceptions. Func: %v, file
// %v" when two exceptions have equal normal forms of both patterns.
tunvex::Error checkDistinctExceptions(const std::vector<ExceptionPtr>& exceptions);

using formatsMap = std::map<std::string, FormatterPtr, std::less<>>;
Result<formatsMap> getFormats(const xmlNode& root);

struct loggerKind {
  loggerTypeFromString type = loggerTypeFromString::asyncloop;
  loggerData data;
};
Result<loggerKind> getloggerTypeFromStringData(const xmlNode& root);

// The root dispatcher: the "outputs" element as a splitter, or, without
// one, a splitter writing everything to the console in the default format.
Result<DispatcherPtr> getOutputsTree(const xmlNode& root, const formatsMap& formats,
                                     const std::shared_ptr<const CfgParseParams>& params);

// ---- shared with the receiver builders ----

// The unexpected-attribute error for an attribute of node not in allowed.
tunvex::Error checkUnexpectedAttribute(const xmlNode& node, std::initializer_list<std::string_view> allowed);

struct expectedElementInfo {
  std::string_view name;
  bool mandatory;
  bool multiple;
};
// "<node> does not have mandatory subnode - <name>", "<node> has more then
// one subnode - <name>", "<node> has unexpected child: <child>".
tunvex::Error checkExpectedElements(const xmlNode& node, std::initializer_list<expectedElementInfo> rules);

// The format the node's formatid names (the document's formats first, then
// the predefined ones), or inherited without formatid. Fails with
// "formatid = '<id>' doesn't exist".
Result<FormatterPtr> getCurrentFormat(const xmlNode& node, const FormatterPtr& inherited, const formatsMap& formats);

// Decimal numbers as the attributes take them. Errors name the text:
// "parsing \"<text>\": invalid syntax" or "... value out of range".
Result<uint32_t> parseUint32(std::string_view text);  // digits only
Result<int64_t> parseInt64(std::string_view text);    // optional sign, then digits

}  // namespace tunvex::logging
