/*
 * Builds the output tree of a logger from the XML elements of its configuration.
 * createInnerReceivers looks up each child's tag in elementMap and calls the constructor found
 * there; elements that hold other outputs call createInnerReceivers again, so the tree is built by
 * recursion. A formatter travels down with the calls: an element settles its own through
 * getCurrentFormat, starting from the inherited one, and hands the result to its children. The
 * outcome is either a writer paired with a formatter or a dispatcher over further receivers.
 * Errors are returned as values, and the first one ends the whole build.
 */
#include "pkg/logging/receivers.h"

#include <optional>

#include "pkg/base/fmt.h"
#include "pkg/logging/conn_writer.h"
#include "pkg/logging/rolling_writer.h"
#include "pkg/logging/smtp_writer.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging {
namespace {

constexpr std::string_view kDefaultMailSubject = "Diagnostic message from server: ";

using paramsPtr = std::shared_ptr<const CfgParseParams>;

// A "true"/"false" attribute; absent gives the default.
Result<bool> flagAttribute(const xmlNode& node, std::string_view attr, bool absent) {
  const std::string* v = node.attribute(attr);
  if (v == nullptr) return absent;
  // Just these two spellings pass; "True", "1" or an empty value is an error, unlike in
  // parseExploded.
  if (*v == "true") return true;
  if (*v == "false") return false;
  return NewError("node '" + node.name + "' has incorrect '" + std::string(attr) + "' attribute value");
}

// A receiver that pairs writer with the element's formatter.
Result<dispatcherReceiver> formatted(WriterPtr writer, const FormatterPtr& format) {
  Result<FormattedWriterPtr> w = NewFormattedWriter(std::move(writer), format);
  if (!w.ok()) return w.err;
  return dispatcherReceiver(std::move(w.value));
}

// The key of a name in one of the rolling writer's name tables.
template <class K>
std::optional<K> keyOf(const std::map<K, std::string>& table, std::string_view name) {
  // The tables are keyed by enum value, so a name takes a linear scan. The match is
  // case-sensitive, and an unknown name gives nullopt, which lets the caller word the error.
  for (const auto& [k, n] : table) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// Accepts more spellings than flagAttribute, but still a fixed list: "T" and "True" pass, "tRUE"
// does not. nullopt keeps an unreadable value apart from a plain false.
std::optional<bool> parseExploded(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A number attribute that may be absent.
Result<int64_t> optionalNumber(const xmlNode& node, std::string_view attr, int64_t absent) {
  const std::string* v = node.attribute(attr);
  if (v == nullptr) return absent;
  // A value that is present but malformed is an error; it does not fall back to the default.
  return parseInt64(*v);
}

}  // namespace

// Maps a tag to the function that builds its receiver; a new output element needs an entry here.
// The table is created on the first call and deliberately never freed, so it stays usable while
// static objects are being destroyed. std::less<> permits lookups by string_view without building
// a string.
const std::map<std::string, elementMapEntry, std::less<>>& elementMap() {
  static const auto* table = new std::map<std::string, elementMapEntry, std::less<>>{
      {"file", {createfileWriter}},         {"splitter", {createSplitter}},
      {"custom", {createCustomReceiver}},   {"filter", {createFilter}},
      {"console", {createConsoleWriter}},   {"rollingfile", {createRollingFileWriter}},
      {"buffered", {createbufferedWriter}}, {"smtp", {createSMTPWriter}},
      {"conn", {createconnWriter}},
  };
  return *table;
}

// Returns one receiver per child, in document order. The formatter passed in must already be the
// parent's settled one, because the children inherit it. On a failure the receivers built so far
// are dropped along with the vector. A node without children gives an empty vector, so callers
// test hasChildren() first.
Result<std::vector<dispatcherReceiver>> createInnerReceivers(const xmlNode& node, const FormatterPtr& formatter,
                                                             const formatsMap& formats, const paramsPtr& params) {
  std::vector<dispatcherReceiver> out;
  const auto& table = elementMap();
  for (const xmlNode& child : node.children) {
    auto it = table.find(child.name);
    if (it == table.end()) return NewError("unnknown tag '" + child.name + "' in outputs section");
    Result<dispatcherReceiver> r = it->second.constructor(child, formatter, formats, params);
    if (!r.ok()) return r.err;
    out.push_back(std::move(r.value));
  }
  return out;
}

Result<dispatcherReceiver> createSplitter(const xmlNode& node, const FormatterPtr& inherited, const formatsMap& formats,
                                          const paramsPtr& params) {
  if (tunvex::Error err = checkUnexpectedAttribute(node, {"formatid"})) return err;
  if (!node.hasChildren()) return errNodeMustHaveChildren();
  // Settled before the children are built, since they inherit this formatter and not the one
  // passed in.
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  Result<std::vector<dispatcherReceiver>> receivers = createInnerReceivers(node, format.value, formats, params);
  if (!receivers.ok()) return receivers.err;
  auto d = NewSplitDispatcher(format.value, std::move(receivers.value));
  if (!d.ok()) return d.err;
  return dispatcherReceiver(DispatcherPtr(d.value));
}

Result<dispatcherReceiver> createFilter(const xmlNode& node, const FormatterPtr& inherited, const formatsMap& formats,
                                        const paramsPtr& params) {
  if (tunvex::Error err = checkUnexpectedAttribute(node, {"formatid", "levels"})) return err;
  if (!node.hasChildren()) return errNodeMustHaveChildren();
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  const std::string* levelsText = node.attribute("levels");
  // A filter has no default set of levels; leaving the attribute out is an error.
  if (levelsText == nullptr) return newMissingArgumentError(node.name, "levels");
  // Parsed before the children, so a bad level list fails before any writer below the filter is
  // constructed.
  Result<std::vector<LogLevel>> levels = parseLevels(*levelsText);
  if (!levels.ok()) return levels.err;
  Result<std::vector<dispatcherReceiver>> receivers = createInnerReceivers(node, format.value, formats, params);
  if (!receivers.ok()) return receivers.err;
  auto d = NewFilterDispatcher(format.value, std::move(receivers.value), std::move(levels.value));
  if (!d.ok()) return d.err;
  return dispatcherReceiver(DispatcherPtr(d.value));
}

Result<dispatcherReceiver> createCustomReceiver(const xmlNode& node, const FormatterPtr& inherited,
                                                const formatsMap& formats, const paramsPtr& params) {
  constexpr std::string_view kDataPrefix = "data-";
  CustomReceiverInitArgs args;
  // There is no fixed attribute list here: anything starting with "data-" is meant for the
  // receiver and is passed on without the prefix, so data-key="v" becomes XmlCustomAttrs["key"] =
  // "v". Other unknown attributes are refused.
  for (const auto& [name, value] : node.attributes) {
    // These two belong to the element itself and are read below.
    if (name == "formatid" || name == "name") continue;
    if (!name.starts_with(kDataPrefix)) return newUnexpectedAttributeError(node.name, name);
    args.XmlCustomAttrs[name.substr(kDataPrefix.size())] = value;
  }
  if (node.hasChildren()) return errNodeCannotHaveChildren();
  const std::string* name = node.attribute("name");
  if (name == nullptr) return newMissingArgumentError(node.name, "name");
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  if (params != nullptr) {
    // A producer supplied with the parse parameters takes precedence over creation by name.
    // Without parameters, or without an entry for this name, control falls through to the code
    // after this block.
    if (auto it = params->CustomReceiverProducers.find(*name); it != params->CustomReceiverProducers.end()) {
      Result<CustomReceiverPtr> receiver = it->second ? it->second(args) : Result<CustomReceiverPtr>();
      if (!receiver.ok()) return receiver.err;
      // args is moved only here, after the producer has had its look at it.
      auto d = NewCustomReceiverDispatcherByValue(format.value, std::move(receiver.value), *name, std::move(args));
      if (!d.ok()) return d.err;
      return dispatcherReceiver(DispatcherPtr(d.value));
    }
  }
  auto d = NewCustomReceiverDispatcher(format.value, *name, std::move(args));
  if (!d.ok()) return d.err;
  return dispatcherReceiver(DispatcherPtr(d.value));
}

Result<dispatcherReceiver> createConsoleWriter(const xmlNode& node, const FormatterPtr& inherited,
                                               const formatsMap& formats, const paramsPtr&) {
  if (tunvex::Error err = checkUnexpectedAttribute(node, {"formatid"})) return err;
  if (node.hasChildren()) return errNodeCannotHaveChildren();
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  return formatted(NewConsoleWriter(), format.value);
}

Result<dispatcherReceiver> createfileWriter(const xmlNode& node, const FormatterPtr& inherited,
                                            const formatsMap& formats, const paramsPtr&) {
  if (tunvex::Error err = checkUnexpectedAttribute(node, {"formatid", "path"})) return err;
  if (node.hasChildren()) return errNodeCannotHaveChildren();
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  const std::string* path = node.attribute("path");
  if (path == nullptr) return newMissingArgumentError(node.name, "path");
  return formatted(NewFileWriter(*path), format.value);
}

Result<dispatcherReceiver> createRollingFileWriter(const xmlNode& node, const FormatterPtr& inherited,
                                                   const formatsMap& formats, const paramsPtr&) {
  // Unexpected attributes are not checked yet, because the permitted set depends on the rolling
  // type; each branch below checks its own.
  if (node.hasChildren()) return errNodeCannotHaveChildren();

  const std::string* typeText = node.attribute("type");
  if (typeText == nullptr) return newMissingArgumentError(node.name, "type");
  std::optional<rollingType> type = keyOf(rollingTypesStringRepresentation(), *typeText);
  if (!type) return NewError("unknown rolling file type: " + *typeText);

  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;

  const std::string* fileName = node.attribute("filename");
  if (fileName == nullptr) return newMissingArgumentError(node.name, "filename");

  // With no archive type, archiveexploded and archivepath are still accepted but not read.
  rollingArchiveType archiveType = rollingArchiveType::none;
  std::string archivePath;
  bool exploded = false;
  if (const std::string* a = node.attribute("archivetype")) {
    std::optional<rollingArchiveType> t = keyOf(rollingArchiveTypesStringRepresentation(), *a);
    if (!t) return NewError("unknown rolling archive type: " + *a);
    archiveType = *t;
  }
  if (archiveType != rollingArchiveType::none) {
    // Read before the path, because the default path depends on it.
    if (const std::string* e = node.attribute("archiveexploded")) {
      std::optional<bool> v = parseExploded(*e);
      if (!v) return fmt::Errorf("archive exploded should be true or false, but was %v", *e);
      exploded = *v;
    }
    // An explicit path wins, then the default name for exploded archives, then the default of the
    // archive type. For example, archiveexploded="T" without archivepath gives
    // rollingArchiveDefaultExplodedName.
    if (const std::string* p = node.attribute("archivepath")) {
      // An empty value is refused and not treated as absent, so it never selects a default.
      if (p->empty()) return NewError("empty archive path is not supported");
      archivePath = *p;
    } else if (exploded) {
      archivePath = rollingArchiveDefaultExplodedName;
    } else {
      Result<std::string> name = rollingArchiveTypeDefaultName(archiveType, false);
      if (!name.ok()) return name.err;
      archivePath = std::move(name.value);
    }
  }

  rollingNameMode nameMode = rollingNameMode::postfix;
  if (const std::string* m = node.attribute("namemode")) {
    std::optional<rollingNameMode> v = keyOf(rollingNameModesStringRepresentation(), *m);
    if (!v) return NewError("unknown rolling filename mode: " + *m);
    nameMode = *v;
  }

  // Filled by either branch, so the pairing with the formatter happens once at the end.
  std::shared_ptr<rollingFileWriter> writer;
  // Any type other than size takes the else branch, so a type added to the name table would be
  // handled as a time-based one until it gets a branch of its own.
  if (*type == rollingType::size) {
    // datepattern and fullname are refused here, as maxsize is in the other branch: an attribute
    // of the wrong rolling type is an error and is not silently ignored.
    if (tunvex::Error err =
            checkUnexpectedAttribute(node, {"formatid", "type", "filename", "maxsize", "maxrolls", "archivetype",
                                            "archivepath", "archiveexploded", "namemode"})) {
      return err;
    }
    const std::string* maxSizeText = node.attribute("maxsize");
    if (maxSizeText == nullptr) return newMissingArgumentError(node.name, "maxsize");
    Result<int64_t> maxSize = parseInt64(*maxSizeText);
    if (!maxSize.ok()) return maxSize.err;
    Result<int64_t> maxRolls = optionalNumber(node, "maxrolls", 0);
    if (!maxRolls.ok()) return maxRolls.err;
    auto w = NewRollingFileWriterSize(*fileName, archiveType, archivePath, maxSize.value, maxRolls.value, nameMode,
                                      exploded);
    if (!w.ok()) return w.err;
    writer = std::move(w.value);
  } else {
    if (tunvex::Error err =
            checkUnexpectedAttribute(node, {"formatid", "type", "filename", "datepattern", "archivetype", "maxrolls",
                                            "archivepath", "archiveexploded", "namemode", "fullname"})) {
      return err;
    }
    Result<int64_t> maxRolls = optionalNumber(node, "maxrolls", 0);
    if (!maxRolls.ok()) return maxRolls.err;
    Result<bool> fullName = flagAttribute(node, "fullname", false);
    if (!fullName.ok()) return fullName.err;
    const std::string* datePattern = node.attribute("datepattern");
    if (datePattern == nullptr) return newMissingArgumentError(node.name, "datepattern");
    auto w = NewRollingFileWriterTime(*fileName, archiveType, archivePath, maxRolls.value, *datePattern, nameMode,
                                      exploded, fullName.value);
    if (!w.ok()) return w.err;
    writer = std::move(w.value);
  }
  return formatted(std::move(writer), format.value);
}

Result<dispatcherReceiver> createbufferedWriter(const xmlNode& node, const FormatterPtr& inherited,
                                                const formatsMap& formats, const paramsPtr& params) {
  if (tunvex::Error err = checkUnexpectedAttribute(node, {"formatid", "size", "flushperiod"})) return err;
  // Also what makes front() valid below: createInnerReceivers returns one receiver for each child.
  if (!node.hasChildren()) return errNodeMustHaveChildren();
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  const std::string* sizeText = node.attribute("size");
  if (sizeText == nullptr) return newMissingArgumentError(node.name, "size");
  Result<int64_t> size = parseInt64(*sizeText);
  if (!size.ok()) return size.err;
  Result<int64_t> flushPeriod = optionalNumber(node, "flushperiod", 0);
  if (!flushPeriod.ok()) return flushPeriod.err;

  Result<std::vector<dispatcherReceiver>> receivers = createInnerReceivers(node, format.value, formats, params);
  if (!receivers.ok()) return receivers.err;
  // Null when the child is a dispatcher, such as a splitter or filter: the buffer needs a single
  // writer to pass its bytes to.
  const auto* target = std::get_if<FormattedWriterPtr>(&receivers.value.front());
  if (target == nullptr || *target == nullptr) return NewError("buffered writer's child is not writer");
  // Records are formatted once, by this element; the target gets the bytes as they are.
  if ((*target)->GetFormatter() != format.value) return NewError("inner writer cannot have his own format");

  // Takes just the writer out of the child; its pairing with a formatter is left behind with the
  // receivers vector.
  auto w = NewBufferedWriter((*target)->GetWriter(), size.value, flushPeriod.value);
  if (!w.ok()) return w.err;
  return formatted(std::move(w.value), format.value);
}

Result<dispatcherReceiver> createSMTPWriter(const xmlNode& node, const FormatterPtr& inherited,
                                            const formatsMap& formats, const paramsPtr&) {
  if (tunvex::Error err = checkUnexpectedAttribute(node, {"formatid", "senderaddress", "sendername", "hostname",
                                                          "hostport", "username", "password", "subject"})) {
    return err;
  }
  // The children here are settings, not outputs: recipients, certificate directories and headers.
  // They are read in the loop below and never go through createInnerReceivers.
  if (!node.hasChildren()) return errNodeMustHaveChildren();
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;

  // The required attributes of an element, in order.
  auto required = [](const xmlNode& n, std::initializer_list<std::string_view> names,
                     std::vector<std::string>& out) -> tunvex::Error {
    // Values are appended in the order of the names, so callers can index the result: sender[0] is
    // the address and sender[1] the name. It stops at the first missing attribute; an empty value
    // counts as present.
    for (std::string_view a : names) {
      const std::string* v = n.attribute(a);
      if (v == nullptr) return newMissingArgumentError(n.name, a);
      out.push_back(*v);
    }
    return {};
  };

  std::vector<std::string> sender;
  if (tunvex::Error err = required(node, {"senderaddress", "sendername"}, sender)) return err;

  std::vector<std::string> recipients;
  std::vector<std::string> headers;
  std::vector<std::string> caDirs;
  for (const xmlNode& child : node.children) {
    // Fresh for each child, because required() appends and v[0] must be this child's value.
    std::vector<std::string> v;
    if (child.name == "recipient") {
      if (tunvex::Error err = required(child, {"address"}, v)) return err;
      recipients.push_back(v[0]);
    } else if (child.name == "cacertdirpath") {
      if (tunvex::Error err = required(child, {"path"}, v)) return err;
      caDirs.push_back(v[0]);
    } else if (child.name == "header") {
      if (tunvex::Error err = required(child, {"name", "value"}, v)) return err;
      // Name and value become one header line: "X-Env" and "prod" give "X-Env: prod".
      headers.push_back(fmt::Sprintf("%s: %s", v[0], v[1]));
    } else {
      return newUnexpectedChildElementError(child.name);
    }
  }

  std::vector<std::string> server;
  if (tunvex::Error err = required(node, {"hostname", "hostport"}, server)) return err;
  // The port is parsed just to confirm that it is a number; the writer receives the original text.
  if (!parseInt64(server[1]).ok()) return NewError("invalid host port number");
  std::vector<std::string> login;
  if (tunvex::Error err = required(node, {"username", "password"}, login)) return err;
  // The default subject applies only when the attribute is absent; an empty one is kept as it is.
  const std::string* subject = node.attribute("subject");

  // With no cacertdirpath child the writer gets nullopt and not an empty list, which keeps "none
  // configured" distinct.
  std::optional<std::vector<std::string>> caCertDirPaths;
  if (!caDirs.empty()) caCertDirPaths = std::move(caDirs);
  auto w = NewSMTPWriter(sender[0], sender[1], std::move(recipients), server[0], server[1], login[0], login[1],
                         std::move(caCertDirPaths), subject != nullptr ? *subject : std::string(kDefaultMailSubject),
                         std::move(headers));
  return formatted(std::move(w), format.value);
}

Result<dispatcherReceiver> createconnWriter(const xmlNode& node, const FormatterPtr& inherited,
                                            const formatsMap& formats, const paramsPtr&) {
  if (node.hasChildren()) return errNodeCannotHaveChildren();
  if (tunvex::Error err =
          checkUnexpectedAttribute(node, {"formatid", "addr", "net", "reconnectonmsg", "tls", "insecureskipverify"})) {
    return err;
  }
  Result<FormatterPtr> format = getCurrentFormat(node, inherited, formats);
  if (!format.ok()) return format.err;
  const std::string* addr = node.attribute("addr");
  if (addr == nullptr) return newMissingArgumentError(node.name, "addr");
  const std::string* net = node.attribute("net");
  if (net == nullptr) return newMissingArgumentError(node.name, "net");
  Result<bool> reconnect = flagAttribute(node, "reconnectonmsg", false);
  if (!reconnect.ok()) return reconnect.err;
  Result<bool> useTLS = flagAttribute(node, "tls", false);
  if (!useTLS.ok()) return useTLS.err;
  // Returns before insecureskipverify is read, so a malformed value there is reported only when
  // tls is "true".
  if (!useTLS.value) return formatted(NewConnWriter(*net, *addr, reconnect.value), format.value);
  // Read for its syntax only: the server's certificate is verified whatever it says.
  Result<bool> skipVerify = flagAttribute(node, "insecureskipverify", false);
  if (!skipVerify.ok()) return skipVerify.err;
  return formatted(newTLSWriter(*net, *addr, reconnect.value, tlsConfig{}), format.value);
}

}  // namespace tunvex::logging
