// The receiver elements of a logging configuration ("outputs" and what
// nests in it) and the writer or dispatcher each one builds:
//
//   splitter, filter           split / filter dispatcher over the children
//   custom                     custom receiver dispatcher
//   console, file, rollingfile, buffered, smtp, conn
//                              the writer paired with the element's format
//
//   Result<dispatcherReceiver> r = createInnerReceivers(outputsNode, format, formats, params);
//
// Every element accepts "formatid" (its format, inherited by its
// children). A builder checks its element in a fixed order and returns the
// first failure; it opens no file or connection (writers open them at
// their first write).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/config_reader.h"
#include "pkg/logging/dispatchers.h"
#include "pkg/logging/xml_node.h"

namespace tunvex::logging {

// Builds one element: (element, inherited formatter, the document's
// formats, parse parameters or null).
using elementBuilder = Result<dispatcherReceiver> (*)(const xmlNode& node, const FormatterPtr& inherited,
                                                      const formatsMap& formats,
                                                      const std::shared_ptr<const CfgParseParams>& params);

struct elementMapEntry {
  elementBuilder constructor;
};

// The nine receiver elements by name.
const std::map<std::string, elementMapEntry, std::less<>>& elementMap();

// The receivers of node's children in document order. Fails with "unnknown
// tag '<name>' in outputs section" for a child that is no receiver
// element, or with the child builder's error.
Result<std::vector<dispatcherReceiver>> createInnerReceivers(const xmlNode& node, const FormatterPtr& formatter,
                                                             const formatsMap& formats,
                                                             const std::shared_ptr<const CfgParseParams>& params);

Result<dispatcherReceiver> createSplitter(const xmlNode& node, const FormatterPtr& inherited, const formatsMap& formats,
                                          const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createFilter(const xmlNode& node, const FormatterPtr& inherited, const formatsMap& formats,
                                        const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createCustomReceiver(const xmlNode& node, const FormatterPtr& inherited,
                                                const formatsMap& formats,
                                                const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createConsoleWriter(const xmlNode& node, const FormatterPtr& inherited,
                                               const formatsMap& formats,
                                               const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createfileWriter(const xmlNode& node, const FormatterPtr& inherited,
                                            const formatsMap& formats,
                                            const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createRollingFileWriter(const xmlNode& node, const FormatterPtr& inherited,
                                                   const formatsMap& formats,
                                                   const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createbufferedWriter(const xmlNode& node, const FormatterPtr& inherited,
                                                const formatsMap& formats,
                                                const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createSMTPWriter(const xmlNode& node, const FormatterPtr& inherited,
                                            const formatsMap& formats,
                                            const std::shared_ptr<const CfgParseParams>& params);
Result<dispatcherReceiver> createconnWriter(const xmlNode& node, const FormatterPtr& inherited,
                                            const formatsMap& formats,
                                            const std::shared_ptr<const CfgParseParams>& params);

}  // namespace tunvex::logging
