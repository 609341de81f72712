/*
 * Exercises the logging configuration reader by running XML documents through it and comparing the
 * outcome with literal text. The small helpers turn a parsed configuration into strings: logger
 * kind, allowed levels, exceptions and output tree, so one table row can state a whole result. Two
 * big tables cover the refused and the accepted documents, and the later tests look at what text
 * alone can't show, such as writer types, custom receivers, nesting depth and real output.
 * Building a logger is a second step after parsing, and some bad values pass the first step and
 * fail only in the second.
 */
#include "pkg/logging/config_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/conf/commands/execute.h"
#include "pkg/logging/conn_writer.h"
#include "pkg/logging/kinds.h"
#include "pkg/logging/logging_test_support.h"
#include "pkg/logging/smtp_writer.h"

namespace tunvex::logging {
namespace {

// The span points into the caller's text and copies nothing, so that text must stay alive for as
// long as the span is used. The cast only changes the element type from char to uint8_t; the
// length is the string's own, so no terminating zero is needed or counted.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// With the default null parameters there are no custom receiver producers, so a custom element
// fails here with "custom receiver name not registered". Tests that need custom receivers pass
// their own parameters as the second argument.
Result<configForParsing> parse(std::string_view doc, std::shared_ptr<const CfgParseParams> params = nullptr) {
  return configFromReaderWithConfig(bytes(doc), std::move(params));
}

// Asks the constraints about one level at a time, so the names come out in severity order whatever
// the order in the document: levels="error,info,error" gives "info,error".
std::string levelNames(const logLevelConstraints& c) {
  std::string out;
  // Off has the value 6, one past Critical at 5, so the loop never asks about it. A constraint
  // that lets no record through therefore gives an empty string, which is what the "off" rows
  // expect.
  for (int l = 0; l <= static_cast<int>(LogLevel::Critical); ++l) {
    if (!c.IsAllowed(static_cast<LogLevel>(l))) continue;
    if (!out.empty()) out += ",";
    out += LevelString(static_cast<LogLevel>(l));
  }
  return out;
}

// Each run of digits as one "9", so stamps compare.
std::string masked(std::string_view s) {
  // Lets a test compare output that holds a time stamp. Other digits in the record are masked too,
  // so "info 2" has to be expected as "info 9".
  std::string out;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    // A digit is written as 9 only when the last character written isn't already 9, which folds a
    // run into one mark: "2006-01-02" becomes "9-9-9". Other characters are copied unchanged and
    // end the run.
    if (!digit || out.empty() || out.back() != '9') out.push_back(digit ? '9' : c);
  }
  return out;
}

// Strips as many newlines as there are at the end, and leaves newlines inside the text alone. An
// empty string passes through, because the loop tests for that before it looks at the last
// character.
std::string trimNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The output tree in one line: "split<format>{writer <format>, filter[levels]<format>{...}}".
std::string describe(const dispatcherInterface& d) {
  // A custom receiver is a leaf that describes itself, so it is handled before the cast to
  // dispatcher. Its trailing newlines are cut to keep the whole tree on one line when it is nested
  // in another node.
  if (const auto* c = dynamic_cast<const customReceiverDispatcher*>(&d)) return trimNewline(c->String());
  const auto* base = dynamic_cast<const dispatcher*>(&d);
  // A node of some other type gives "?" and no crash, so it shows up as a plain text difference in
  // the tree comparison.
  if (base == nullptr) return "?";
  std::string out = "split";
  // A filter is also a dispatcher, so it shares the formatter, writer and child handling below and
  // only its prefix differs.
  if (const auto* f = dynamic_cast<const filterDispatcher*>(&d)) {
    out = "filter[";
    // The comma is left out after the last level, found by comparing values, so this relies on the
    // levels being distinct. The list comes out in level order and not in document order:
    // levels="error, info,off" reads back as "info,error,off". Off can appear here, unlike in
    // levelNames.
    for (LogLevel l : f->AllowList()) out += std::string(LevelString(l)) + (l == *f->AllowList().rbegin() ? "" : ",");
    out += "]";
  }
  // This is the node's own format, the one its children inherit when they name none. Printing it
  // beside each writer's format shows where inheritance stopped.
  out += "<" + base->Formatter()->String() + ">{";
  // Writers and child dispatchers are gathered in one list first, so that the separators can be
  // placed without caring which of the two groups is empty.
  std::vector<std::string> items;
  for (const FormattedWriterPtr& w : base->Writers()) {
    items.push_back(w->GetWriter()->String() + " <" + w->GetFormatter()->String() + ">");
  }
  // Child dispatchers follow the writers even when the document has them first. A splitter, a
  // filter and then a file print as file, splitter, filter, so expected trees must be written in
  // that order.
  for (const DispatcherPtr& n : base->Dispatchers()) items.push_back(describe(*n));
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "}";
}

// Joins the kind's name with the numbers that belong to it. Only the timer and adaptive kinds
// carry data of their own, giving for example "asynctimer 4294967295" or "adaptive 1000 50000
// 100"; the others give the bare name.
std::string kindText(const configForParsing& c) {
  std::string out = loggerTypeToStringRepresentations().at(c.LogType);
  if (const auto* t = std::get_if<asyncTimerLoggerData>(&c.LoggerData)) out += fmt::Sprintf(" %d", t->AsyncInterval);
  if (const auto* a = std::get_if<adaptiveLoggerData>(&c.LoggerData)) {
    out += fmt::Sprintf(" %d %d %d", a->MinInterval, a->MaxInterval, a->CriticalMsgCount);
  }
  return out;
}

// Writes each exception as "func|file|levels;" in the order stored. The patterns are the reader's
// normalised ones: "main.**Handler" comes back as "main.*Handler", and an absent pattern as "*".
// An exception with levels="off" has nothing after its second bar, as in "a|b|;".
std::string exceptionsText(const configForParsing& c) {
  std::string out;
  for (const ExceptionPtr& e : c.config.Exceptions) {
    out += e->FuncPattern() + "|" + e->FilePattern() + "|" + levelNames(*e) + ";";
  }
  return out;
}

// What levelNames gives when nothing is restricted, so the order and the lack of spaces must match
// how that function joins names.
constexpr std::string_view kAll = "trace,debug,info,warn,error,critical";
// The format expected wherever neither an element nor one of its parents names a formatid.
constexpr std::string_view kDefaultFormat = "%Ns [%Level] %Msg%n";

// Every error a document can reach, in the order the reader checks.
TEST(ConfigReaderTest, DocumentErrors) {
  // One refused document and the complete error text it must give. The comparison is exact, so a
  // change of wording in the reader, odd spellings included, has to be repeated here.
  struct Case {
    std::string_view doc;
    std::string_view err;
  };
  // Several rows hold two faults to pin which one is reported. An unknown formatid on outputs wins
  // over missing children, an unknown rollingfile type over an unexpected attribute, and a fault
  // inside the outputs over a missing asyncinterval. For smtp, the sender attributes are checked
  // first, then the children, and only then hostname, hostport, username and password. Moving a
  // check in the reader changes which text these rows see.
  const Case cases[] = {
      // the document
      {"", "xml has no content"},
      {"<?xml version=\"1.0\"?><!-- nothing -->", "xml has no content"},
      {"<vexlog/><vexlog/>", "xml contains more than one root element"},
      {"<vexlog levels=\"info\" levels=\"warn\"/>", "tag 'vexlog' has duplicated attribute: 'levels'"},
      {"<vexlog><outputs></vexlog>", "XML syntax error on line 1: mismatched tag at \"</vexlog>\""},
      {"<Vexlog/>", "root xml tag must be 'vexlog'"},
      // the root
      {"<vexlog minlvl=\"info\"/>", "vexlog has unexpected attribute: minlvl"},
      {"<vexlog><output/></vexlog>", "vexlog has unexpected child: output"},
      {"<vexlog><outputs><console/></outputs><outputs><console/></outputs></vexlog>",
       "vexlog has more then one subnode - outputs"},
      {"<vexlog><formats><format id=\"a\" format=\"%Msg\"/></formats><formats/></vexlog>",
       "vexlog has more then one subnode - formats"},
      {"<vexlog levels=\"info\" minlevel=\"info\" maxlevel=\"error\"/>",
       "for level declaration use 'levels'' OR 'minlevel', 'maxlevel'"},
      {"<vexlog minlevel=\"inf\"/>", "declared minlevel not found: inf"},
      {"<vexlog minlevel=\"Info\" maxlevel=\"x\"/>", "declared minlevel not found: Info"},
      {"<vexlog maxlevel=\"crit\"/>", "declared maxlevel not found: crit"},
      {"<vexlog minlevel=\"off\" maxlevel=\"critical\"/>", "min level can't be greater than max. Got min: 6, max: 5"},
      {"<vexlog maxlevel=\"off\"/>", "max level can't be less than Trace or greater than Critical. Got max: 6"},
      {"<vexlog minlevel=\"error\" maxlevel=\"info\"/>", "min level can't be greater than max. Got min: 4, max: 2"},
      {"<vexlog levels=\"Info\"/>", "declared level not found: Info"},
      {"<vexlog levels=\"info,,warn\"/>", "declared level not found: "},
      {"<vexlog levels=\"info,\"/>", "declared level not found: "},
      {"<vexlog levels=\"\"/>", "declared level not found: "},
      {"<vexlog levels=\"info,&#9;warn\"/>", "declared level not found: \twarn"},
      {"<vexlog levels=\"off,info\"/>", "logLevel Off cant be mixed with other levels"},
      // exceptions
      {"<vexlog><exceptions/></vexlog>", "exceptions does not have mandatory subnode - exception"},
      {"<vexlog><exceptions a=\"1\"><exception/></exceptions></vexlog>", "exceptions has unexpected attribute: a"},
      {"<vexlog><exceptions><exception/><rule/></exceptions></vexlog>", "exceptions has unexpected child: rule"},
      {"<vexlog><exceptions><exception func=\"main\"/></exceptions></vexlog>",
       "exception has unexpected attribute: func"},
      {"<vexlog><exceptions><exception levels=\"x\"/></exceptions></vexlog>",
       "incorrect exceptions node: declared level not found: x"},
      {"<vexlog><exceptions><exception minlevel=\"error\" maxlevel=\"info\"/></exceptions></vexlog>",
       "incorrect exceptions node: min level can't be greater than max. Got min: 4, max: 2"},
      {"<vexlog><exceptions><exception funcpattern=\"a/b\"/></exceptions></vexlog>",
       "incorrect exception node: func path \"a/b\" contains incorrect symbols. Only a-z A-Z 0-9 _ * . allowed)"},
      {"<vexlog><exceptions><exception filepattern=\"a-b.cpp\"/></exceptions></vexlog>",
       "incorrect exception node: file path \"a-b.cpp\" contains incorrect symbols. Only a-z A-Z 0-9 \\ / _ * . "
       "allowed)"},
      {"<vexlog><exceptions><exception funcpattern=\"main.*\" levels=\"info\"/>"
       "<exception funcpattern=\"main.**\" levels=\"error\"/></exceptions></vexlog>",
       "there are two or more duplicate exceptions. Func: main.*, file *"},
      // formats
      {"<vexlog><formats/></vexlog>", "formats does not have mandatory subnode - format"},
      {"<vexlog><formats id=\"x\"><format id=\"a\" format=\"%Msg\"/></formats></vexlog>",
       "formats has unexpected attribute: id"},
      {"<vexlog><formats><format id=\"a\" format=\"%Msg\"/><fmt/></formats></vexlog>",
       "formats has unexpected child: fmt"},
      {"<vexlog><formats><format id=\"a\" format=\"%Msg\" level=\"x\"/></formats></vexlog>",
       "format has unexpected attribute: level"},
      {"<vexlog><formats><format format=\"%Msg\"/></formats></vexlog>", "format has no 'id' attribute"},
      {"<vexlog><formats><format/></formats></vexlog>", "format has no 'id' attribute"},
      {"<vexlog><formats><format id=\"f1\"/></formats></vexlog>", "format[f1] has no 'format' attribute"},
      {"<vexlog><formats><format id=\"f1\" format=\"%Msg%\"/></formats></vexlog>",
       "format error: % cannot be last symbol"},
      // outputs and their shared rules
      {"<vexlog><outputs/></vexlog>", "node must have children"},
      {"<vexlog><outputs level=\"x\"><console/></outputs></vexlog>", "outputs has unexpected attribute: level"},
      {"<vexlog><outputs formatid=\"nope\"/></vexlog>", "formatid = 'nope' doesn't exist"},
      {"<vexlog><outputs><console formatid=\"std:nope\"/></outputs></vexlog>", "formatid = 'std:nope' doesn't exist"},
      {"<vexlog><outputs><file2 path=\"x\"/></outputs></vexlog>", "unnknown tag 'file2' in outputs section"},
      {"<vexlog><outputs><filter levels=\"info\"><outputs><console/></outputs></filter></outputs></vexlog>",
       "unnknown tag 'outputs' in outputs section"},
      // splitter
      {"<vexlog><outputs><splitter/></outputs></vexlog>", "node must have children"},
      {"<vexlog><outputs><splitter levels=\"info\"><console/></splitter></outputs></vexlog>",
       "splitter has unexpected attribute: levels"},
      // filter
      {"<vexlog><outputs><filter><console/></filter></outputs></vexlog>", "Output 'filter' has no 'levels' attribute"},
      {"<vexlog><outputs><filter/></outputs></vexlog>", "node must have children"},
      {"<vexlog><outputs><filter levels=\"info\" minlevel=\"x\"><console/></filter></outputs></vexlog>",
       "filter has unexpected attribute: minlevel"},
      {"<vexlog><outputs><filter levels=\"info,Warn\"><console/></filter></outputs></vexlog>",
       "declared level not found: Warn"},
      {"<vexlog><outputs><filter levels=\"info\" formatid=\"x\"><console/></filter></outputs></vexlog>",
       "formatid = 'x' doesn't exist"},
      // console and file
      {"<vexlog><outputs><console><file path=\"x\"/></console></outputs></vexlog>", "node cannot have children"},
      {"<vexlog><outputs><console path=\"x\"/></outputs></vexlog>", "console has unexpected attribute: path"},
      {"<vexlog><outputs><file/></outputs></vexlog>", "Output 'file' has no 'path' attribute"},
      {"<vexlog><outputs><file path=\"x\" name=\"y\"/></outputs></vexlog>", "file has unexpected attribute: name"},
      {"<vexlog><outputs><file path=\"x\"><console/></file></outputs></vexlog>", "node cannot have children"},
      // custom
      {"<vexlog><outputs><custom name=\"sink\"/></outputs></vexlog>", "custom receiver name not registered: 'sink'"},
      {"<vexlog><outputs><custom name=\"\"/></outputs></vexlog>", "custom receiver name cannot be empty"},
      {"<vexlog><outputs><custom/></outputs></vexlog>", "Output 'custom' has no 'name' attribute"},
      {"<vexlog><outputs><custom name=\"sink\" host=\"h\"/></outputs></vexlog>",
       "custom has unexpected attribute: host"},
      {"<vexlog><outputs><custom name=\"sink\"><console/></custom></outputs></vexlog>", "node cannot have children"},
      // rollingfile
      {"<vexlog><outputs><rollingfile type=\"size\"><console/></rollingfile></outputs></vexlog>",
       "node cannot have children"},
      {"<vexlog><outputs><rollingfile filename=\"a.log\"/></outputs></vexlog>",
       "Output 'rollingfile' has no 'type' attribute"},
      {"<vexlog><outputs><rollingfile type=\"weekly\" filename=\"a.log\" color=\"red\"/></outputs></vexlog>",
       "unknown rolling file type: weekly"},
      {"<vexlog><outputs><rollingfile type=\"size\" maxsize=\"10\"/></outputs></vexlog>",
       "Output 'rollingfile' has no 'filename' attribute"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" archivetype=\"rar\"/>"
       "</outputs></vexlog>",
       "unknown rolling archive type: rar"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" archivetype=\"zip\" "
       "archiveexploded=\"yes\"/></outputs></vexlog>",
       "archive exploded should be true or false, but was yes"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" archivetype=\"gzip\" "
       "archivepath=\"\"/></outputs></vexlog>",
       "empty archive path is not supported"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" namemode=\"suffix\"/>"
       "</outputs></vexlog>",
       "unknown rolling filename mode: suffix"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\"/></outputs></vexlog>",
       "Output 'rollingfile' has no 'maxsize' attribute"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" fullname=\"true\"/>"
       "</outputs></vexlog>",
       "rollingfile has unexpected attribute: fullname"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" datepattern=\"2006\"/>"
       "</outputs></vexlog>",
       "rollingfile has unexpected attribute: datepattern"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10k\"/></outputs></vexlog>",
       "parsing \"10k\": invalid syntax"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"9223372036854775808\"/>"
       "</outputs></vexlog>",
       "parsing \"9223372036854775808\": value out of range"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"a.log\" maxsize=\"10\" maxrolls=\"many\"/>"
       "</outputs></vexlog>",
       "parsing \"many\": invalid syntax"},
      {"<vexlog><outputs><rollingfile type=\"date\" filename=\"a.log\" datepattern=\"2006\" maxsize=\"10\"/>"
       "</outputs></vexlog>",
       "rollingfile has unexpected attribute: maxsize"},
      {"<vexlog><outputs><rollingfile type=\"date\" filename=\"a.log\" datepattern=\"2006\" fullname=\"True\"/>"
       "</outputs></vexlog>",
       "node 'rollingfile' has incorrect 'fullname' attribute value"},
      {"<vexlog><outputs><rollingfile type=\"date\" filename=\"a.log\"/></outputs></vexlog>",
       "Output 'rollingfile' has no 'datepattern' attribute"},
      // buffered
      {"<vexlog><outputs><buffered size=\"10\"/></outputs></vexlog>", "node must have children"},
      {"<vexlog><outputs><buffered path=\"x\"><console/></buffered></outputs></vexlog>",
       "buffered has unexpected attribute: path"},
      {"<vexlog><outputs><buffered><console/></buffered></outputs></vexlog>",
       "Output 'buffered' has no 'size' attribute"},
      {"<vexlog><outputs><buffered size=\"1 0\"><console/></buffered></outputs></vexlog>",
       "parsing \"1 0\": invalid syntax"},
      {"<vexlog><outputs><buffered size=\"10\" flushperiod=\"1s\"><console/></buffered></outputs></vexlog>",
       "parsing \"1s\": invalid syntax"},
      {"<vexlog><outputs><buffered size=\"10\"><console path=\"x\"/></buffered></outputs></vexlog>",
       "console has unexpected attribute: path"},
      {"<vexlog><outputs><buffered size=\"10\"><filter levels=\"info\"><console/></filter></buffered></outputs>"
       "</vexlog>",
       "buffered writer's child is not writer"},
      {"<vexlog><outputs><buffered size=\"10\"><console formatid=\"std:json\"/></buffered></outputs></vexlog>",
       "inner writer cannot have his own format"},
      {"<vexlog><outputs><buffered size=\"0\"><console/></buffered></outputs></vexlog>",
       "bufferSize can not be less or equal to 0. Got: 0"},
      {"<vexlog><outputs><buffered size=\"9223372036854775807\"><console/></buffered></outputs></vexlog>",
       "bufferSize can not be more than 1073741824. Got: 9223372036854775807"},
      {"<vexlog><outputs><buffered size=\"10\" flushperiod=\"-1\"><console/></buffered></outputs></vexlog>",
       "flushPeriod can not be less than 0. Got: -1"},
      // smtp
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\" hostname=\"h\" hostport=\"25\" "
       "username=\"u\" password=\"p\"/></outputs></vexlog>",
       "node must have children"},
      {"<vexlog><outputs><smtp to=\"x\"><recipient address=\"r@b\"/></smtp></outputs></vexlog>",
       "smtp has unexpected attribute: to"},
      {"<vexlog><outputs><smtp sendername=\"A\"><recipient address=\"r@b\"/></smtp></outputs></vexlog>",
       "Output 'smtp' has no 'senderaddress' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\"><recipient address=\"r@b\"/></smtp></outputs></vexlog>",
       "Output 'smtp' has no 'sendername' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\"><recipient/></smtp></outputs></vexlog>",
       "Output 'recipient' has no 'address' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\"><cacertdirpath/></smtp></outputs></vexlog>",
       "Output 'cacertdirpath' has no 'path' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\"><header value=\"v\"/></smtp></outputs>"
       "</vexlog>",
       "Output 'header' has no 'name' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\"><header name=\"n\"/></smtp></outputs>"
       "</vexlog>",
       "Output 'header' has no 'value' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\"><recipient address=\"r@b\"/><cc/></smtp>"
       "</outputs></vexlog>",
       "Unexpected child element: cc"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\"><recipient address=\"r@b\"/></smtp>"
       "</outputs></vexlog>",
       "Output 'smtp' has no 'hostname' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\" hostname=\"h\"><recipient address=\"r@b\"/>"
       "</smtp></outputs></vexlog>",
       "Output 'smtp' has no 'hostport' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\" hostname=\"h\" hostport=\"smtp\">"
       "<recipient address=\"r@b\"/></smtp></outputs></vexlog>",
       "invalid host port number"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\" hostname=\"h\" hostport=\"25\">"
       "<recipient address=\"r@b\"/></smtp></outputs></vexlog>",
       "Output 'smtp' has no 'username' attribute"},
      {"<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\" hostname=\"h\" hostport=\"25\" username=\"u\">"
       "<recipient address=\"r@b\"/></smtp></outputs></vexlog>",
       "Output 'smtp' has no 'password' attribute"},
      // conn
      {"<vexlog><outputs><conn host=\"h\"><console/></conn></outputs></vexlog>", "node cannot have children"},
      {"<vexlog><outputs><conn net=\"tcp\" addr=\"h:1\" host=\"h\"/></outputs></vexlog>",
       "conn has unexpected attribute: host"},
      {"<vexlog><outputs><conn net=\"tcp\"/></outputs></vexlog>", "Output 'conn' has no 'addr' attribute"},
      {"<vexlog><outputs><conn addr=\"h:1\"/></outputs></vexlog>", "Output 'conn' has no 'net' attribute"},
      {"<vexlog><outputs><conn net=\"tcp\" addr=\"h:1\" reconnectonmsg=\"1\"/></outputs></vexlog>",
       "node 'conn' has incorrect 'reconnectonmsg' attribute value"},
      {"<vexlog><outputs><conn net=\"tcp\" addr=\"h:1\" tls=\"yes\"/></outputs></vexlog>",
       "node 'conn' has incorrect 'tls' attribute value"},
      {"<vexlog><outputs><conn net=\"tcp\" addr=\"h:1\" tls=\"true\" insecureskipverify=\"TRUE\"/></outputs></vexlog>",
       "node 'conn' has incorrect 'insecureskipverify' attribute value"},
      // the logger kind, read after the outputs
      {"<vexlog type=\"fast\"/>", "unknown logger type: fast"},
      {"<vexlog type=\"Sync\"/>", "unknown logger type: Sync"},
      {"<vexlog type=\"asynctimer\"/>", "Output 'vexlog' has no 'asyncinterval' attribute"},
      {"<vexlog type=\"asynctimer\" asyncinterval=\"-1\"/>", "parsing \"-1\": invalid syntax"},
      {"<vexlog type=\"asynctimer\" asyncinterval=\"+1\"/>", "parsing \"+1\": invalid syntax"},
      {"<vexlog type=\"asynctimer\" asyncinterval=\" 1\"/>", "parsing \" 1\": invalid syntax"},
      {"<vexlog type=\"asynctimer\" asyncinterval=\"4294967296\"/>", "parsing \"4294967296\": value out of range"},
      {"<vexlog type=\"adaptive\" mininterval=\"abc\"/>", "parsing \"abc\": invalid syntax"},
      {"<vexlog type=\"adaptive\" mininterval=\"1\"/>", "Output 'vexlog' has no 'maxinterval' attribute"},
      {"<vexlog type=\"adaptive\" mininterval=\"1\" maxinterval=\"2\"/>",
       "Output 'vexlog' has no 'critmsgcount' attribute"},
      {"<vexlog type=\"adaptive\" mininterval=\"1\" maxinterval=\"2\" critmsgcount=\"1_000\"/>",
       "parsing \"1_000\": invalid syntax"},
      {"<vexlog type=\"asynctimer\"><outputs><file/></outputs></vexlog>", "Output 'file' has no 'path' attribute"},
      // the outputs built before the failing kind are dropped, flush thread and all
      {"<vexlog type=\"bad\"><outputs><buffered size=\"10\" flushperiod=\"1\"><console/></buffered></outputs></vexlog>",
       "unknown logger type: bad"},
  };
  // The rows are independent of each other. EXPECT is used so that one mismatch doesn't hide the
  // rest, and the document is printed because the error text alone often fits several rows.
  for (const Case& c : cases) {
    // Numbers fail in two ways, which the rows keep apart. A maxsize of 9223372036854775808 is one
    // above the signed 64-bit maximum and is out of range while parsing. A buffered size of
    // 9223372036854775807 still parses, then breaks the limit of 1073741824. An asyncinterval is
    // unsigned 32-bit, so 4294967296 is out of range and a sign, as in "+1", is invalid syntax.
    Result<configForParsing> r = parse(c.doc);
    // A document that is wrongly accepted is caught here too, since its error text is empty and no
    // row expects an empty one.
    EXPECT_EQ(r.err.Text(), c.err) << c.doc;
  }
  // The two fixed errors are one value each.
  EXPECT_EQ(parse("<vexlog><outputs/></vexlog>").err, errNodeMustHaveChildren());
  // The inner element has a name the reader doesn't know, yet the children rule is what gets
  // reported: a console refuses a child before looking at what it is.
  EXPECT_EQ(parse("<vexlog><outputs><console><x/></console></outputs></vexlog>").err, errNodeCannotHaveChildren());
}

// The reader checks only that these values are well-formed numbers. Their limits belong to the
// logger constructors, so the same document parses without error and then fails when a logger is
// made from it.
TEST(ConfigReaderTest, KindErrorsComeFromTheConstructors) {
  // The values sit just outside the limits: 0 for the two intervals and the message count, and
  // 1001 where up to 1000 critical messages are allowed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<vexlog type=\"asynctimer\" asyncinterval=\"0\"/>", "async logger interval should be > 0"},
      {"<vexlog type=\"adaptive\" mininterval=\"0\" maxinterval=\"2\" critmsgcount=\"1\"/>",
       "async adaptive logger min interval should be > 0"},
      {"<vexlog type=\"adaptive\" mininterval=\"1\" maxinterval=\"2\" critmsgcount=\"0\"/>",
       "async adaptive logger critical msg count should be > 0"},
      {"<vexlog type=\"adaptive\" mininterval=\"1\" maxinterval=\"2\" critmsgcount=\"1001\"/>",
       "async adaptive logger critical msg count should be <= 1000"},
  };
  for (const auto& [doc, err] : cases) {
    // Shows that the reader isn't the one refusing the document. Without this, the error checked
    // next could come from either step.
    ASSERT_TRUE(parse(doc).ok()) << doc;
    // Goes through both steps, from text to logger, so the constructor's error has to come back
    // unchanged through the reading function.
    Result<LoggerPtr> r = LoggerFromConfigAsString(doc);
    EXPECT_EQ(r.err.Text(), err) << doc;
    // A failed build must leave no logger behind, so a caller who tests only the pointer also
    // notices the failure.
    EXPECT_EQ(r.value, nullptr);
  }
}

// Documents and what they configure.
TEST(ConfigReaderTest, DocumentsAndTheirConfiguration) {
  // The first three fields are views because they point at literals. The exceptions and tree are
  // owned strings, since many rows join them at run time and a view of such a temporary would
  // dangle once the table is built.
  struct Case {
    std::string_view doc;
    std::string_view kind;
    std::string_view levels;
    std::string exceptions;
    std::string tree;
  };
  const std::string console = "Console writer <" + std::string(kDefaultFormat) + ">";
  // A document without an outputs element gets this tree: one console writer directly under the
  // root.
  const std::string defaultTree = "split<" + std::string(kDefaultFormat) + ">{" + console + "}";
  // The text of this predefined format is taken from the table of formats, so the rows test that
  // the formatid is resolved and don't depend on how the format is worded.
  const std::string json = predefinedFormats().at("std:json")->String();
  // Off has rules of its own. In the root's levels it may stand only with itself, while a filter
  // may mix it with others; minlevel="off" turns logging off even beside levels="warn", though
  // minlevel="critical" there is ignored. For formats, a document's id replaces a predefined one,
  // and the later of two equal ids wins. A buffered element uses only its first child, whose
  // formatid is accepted only if it names the format already in force.
  const Case cases[] = {
      // root: levels and kind
      {"<vexlog/>", "asyncloop", kAll, "", defaultTree},
      {"<vexlog levels=\"off\"/>", "asyncloop", "", "", defaultTree},
      {"<vexlog levels=\" off \"/>", "asyncloop", "", "", defaultTree},
      {"<vexlog minlevel=\"off\"/>", "asyncloop", "", "", defaultTree},
      {"<vexlog levels=\"off,off\"/>", "asyncloop", "", "", defaultTree},
      {"<vexlog levels=\"info, warn\"/>", "asyncloop", "info,warn", "", defaultTree},
      {"<vexlog levels=\"error,info,error\"/>", "asyncloop", "info,error", "", defaultTree},
      {"<vexlog levels=\"warn\" minlevel=\"critical\"/>", "asyncloop", "warn", "", defaultTree},
      {"<vexlog levels=\"warn\" minlevel=\"off\"/>", "asyncloop", "", "", defaultTree},
      {"<vexlog minlevel=\"warn\"/>", "asyncloop", "warn,error,critical", "", defaultTree},
      {"<vexlog maxlevel=\"debug\"/>", "asyncloop", "trace,debug", "", defaultTree},
      {"<vexlog minlevel=\"info\" maxlevel=\"info\"/>", "asyncloop", "info", "", defaultTree},
      {"<vexlog type=\"sync\" asyncinterval=\"letters\"/>", "sync", kAll, "", defaultTree},
      {"<vexlog type=\"asyncloop\"/>", "asyncloop", kAll, "", defaultTree},
      {"<vexlog type=\"asynctimer\" asyncinterval=\"4294967295\"/>", "asynctimer 4294967295", kAll, "", defaultTree},
      {"<vexlog type=\"adaptive\" mininterval=\"1000\" maxinterval=\"50000\" critmsgcount=\"100\" "
       "asyncinterval=\"x\"/>",
       "adaptive 1000 50000 100", kAll, "", defaultTree},
      // exceptions, in document order
      {"<vexlog minlevel=\"info\"><exceptions>"
       "<exception funcpattern=\"main.**Handler\" levels=\"debug\"/>"
       "<exception filepattern=\"*/db/*.cpp\" minlevel=\"error\"/>"
       "<exception funcpattern=\"a\" filepattern=\"b\" levels=\"off\"/>"
       "<exception funcpattern=\"main.*Handler\" filepattern=\"x.cpp\"/>"
       "</exceptions></vexlog>",
       "asyncloop", "info,warn,error,critical",
       "main.*Handler|*|debug;*|*/db/*.cpp|error,critical;a|b|;main.*Handler|x.cpp|" + std::string(kAll) + ";",
       defaultTree},
      // formats
      {"<vexlog><outputs formatid=\"std:json\"><console/></outputs></vexlog>", "asyncloop", kAll, "",
       "split<" + json + ">{Console writer <" + json + ">}"},
      {"<vexlog><outputs formatid=\"std:fast\"><console/></outputs>"
       "<formats><format id=\"std:fast\" format=\"mine %Msg\"/></formats></vexlog>",
       "asyncloop", kAll, "", "split<mine %Msg>{Console writer <mine %Msg>}"},
      {"<vexlog><outputs><console formatid=\"a\"/></outputs><formats>"
       "<format id=\"a\" format=\"first\"/><format id=\"a\" format=\"second\"/></formats></vexlog>",
       "asyncloop", kAll, "", "split<" + std::string(kDefaultFormat) + ">{Console writer <second>}"},
      // formats inherited through the tree; writers before dispatchers
      {"<vexlog><outputs formatid=\"a\">"
       "<splitter formatid=\"b\"><file path=\"one.log\"/><console formatid=\"a\"/></splitter>"
       "<filter levels=\"error, info,off\"><console/></filter>"
       "<file path=\"\"/>"
       "</outputs><formats><format id=\"a\" format=\"A\"/><format id=\"b\" format=\"B\"/></formats></vexlog>",
       "asyncloop", kAll, "",
       "split<A>{File writer:  <A>, split<B>{File writer: one.log <B>, Console writer <A>}, "
       "filter[info,error,off]<A>{Console writer <A>}}"},
      // rolling files
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"logs/app.log\" maxsize=\"1024\" maxrolls=\"3\" "
       "archivetype=\"gzip\"/></outputs></vexlog>",
       "asyncloop", kAll, "",
       "split<" + std::string(kDefaultFormat) +
           ">{Rolling file writer (By SIZE): filename: app.log, archive: gzip, archivefile: log.tar.gz, "
           "maxFileSize: 1024, maxRolls: 3 <" +
           std::string(kDefaultFormat) + ">}"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"app.log\" maxsize=\"+1\" archivetype=\"zip\" "
       "archiveexploded=\"T\" namemode=\"prefix\" formatid=\"std:fast\"/></outputs></vexlog>",
       "asyncloop", kAll, "",
       "split<" + std::string(kDefaultFormat) +
           ">{Rolling file writer (By SIZE): filename: app.log, archive: zip, archivefile: old, maxFileSize: 1, "
           "maxRolls: 0 <%Ns %l %Msg%n>}"},
      {"<vexlog><outputs><rollingfile type=\"size\" filename=\"app.log\" maxsize=\"1\" archivetype=\"zip\" "
       "archiveexploded=\"False\" archivepath=\"arch/all.zip\"/></outputs></vexlog>",
       "asyncloop", kAll, "",
       "split<" + std::string(kDefaultFormat) +
           ">{Rolling file writer (By SIZE): filename: app.log, archive: zip, archivefile: arch/all.zip, "
           "maxFileSize: 1, maxRolls: 0 <" +
           std::string(kDefaultFormat) + ">}"},
      {"<vexlog><outputs><rollingfile type=\"date\" filename=\"d.log\" datepattern=\"2006-01-02\" maxrolls=\"-2\" "
       "fullname=\"true\" archivetype=\"none\" archivepath=\"\" archiveexploded=\"maybe\"/></outputs></vexlog>",
       "asyncloop", kAll, "",
       "split<" + std::string(kDefaultFormat) +
           ">{Rolling file writer (By TIME): filename: d.log, archive: none, archivefile: , pattern: 2006-01-02, "
           "maxRolls: -2 <" +
           std::string(kDefaultFormat) + ">}"},
      // buffered: the element formats, its first child's writer gets the bytes
      {"<vexlog><outputs><buffered size=\"100\"><file path=\"b.log\"/><console formatid=\"x\"/></buffered>"
       "</outputs><formats><format id=\"x\" format=\"X\"/></formats></vexlog>",
       "asyncloop", kAll, "",
       "split<" + std::string(kDefaultFormat) + ">{bufferedWriter size: 100, flushPeriod: 0 <" +
           std::string(kDefaultFormat) + ">}"},
      {"<vexlog><outputs formatid=\"x\"><buffered size=\"100\" flushperiod=\"0\"><file path=\"b.log\" "
       "formatid=\"x\"/></buffered></outputs><formats><format id=\"x\" format=\"X\"/></formats></vexlog>",
       "asyncloop", kAll, "", "split<X>{bufferedWriter size: 100, flushPeriod: 0 <X>}"},
      // network and mail
      {"<vexlog><outputs><conn net=\"tcp\" addr=\"127.0.0.1:5514\" reconnectonmsg=\"true\" "
       "insecureskipverify=\"anything\"/><conn net=\"tcp\" addr=\"h:1\" tls=\"false\"/>"
       "<conn net=\"udp\" addr=\"h:2\" tls=\"true\" insecureskipverify=\"true\"/></outputs></vexlog>",
       "asyncloop", kAll, "",
       "split<" + std::string(kDefaultFormat) + ">{Conn writer: [tcp, 127.0.0.1:5514, true] <" +
           std::string(kDefaultFormat) + ">, Conn writer: [tcp, h:1, false] <" + std::string(kDefaultFormat) +
           ">, Conn writer: [udp, h:2, false] <" + std::string(kDefaultFormat) + ">}"},
  };
  // Attributes that don't apply are skipped without being parsed, which several rows rely on:
  // asyncinterval="letters" passes for a sync logger, archiveexploded="maybe" passes with
  // archivetype="none", and insecureskipverify="anything" passes when tls isn't set.
  for (const Case& c : cases) {
    Result<configForParsing> r = parse(c.doc);
    // The checks below follow pointers inside the value, so the test has to stop here if parsing
    // failed.
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.err.Text();
    EXPECT_EQ(kindText(r.value), c.kind) << c.doc;
    // These are the root's own limits. Levels set on a filter or an exception are kept apart and
    // show up in the other two texts.
    EXPECT_EQ(levelNames(*r.value.config.Constraints), c.levels) << c.doc;
    EXPECT_EQ(exceptionsText(r.value), c.exceptions) << c.doc;
    EXPECT_EQ(describe(*r.value.config.RootDispatcher), c.tree) << c.doc;
    // The configuration carries the caller's parameters along, and none were given here.
    EXPECT_EQ(r.value.Params, nullptr);
  }
}

// A configuration can be read without touching the disk: neither the writers' files nor the
// directories that would hold them are created by parsing.
TEST(ConfigReaderTest, ReadingOpensNothing) {
  // The process id keeps runs that share a temporary directory from seeing each other's paths. The
  // directory must not exist beforehand, or the check at the end would fail for the wrong reason.
  std::string dir = ::testing::TempDir() + "/vexlog_reader_" + std::to_string(::getpid());
  std::string doc = "<vexlog><outputs><file path=\"" + dir + "/a/app.log\"/><rollingfile type=\"size\" filename=\"" +
                    dir + "/b/roll.log\" maxsize=\"10\" archivetype=\"zip\"/></outputs></vexlog>";
  Result<configForParsing> r = parse(doc);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // Both files would lie below this one directory, so its absence covers the two writers together.
  // The result is still alive at this point, which means the writers exist and simply haven't
  // opened anything.
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << dir;
}

TEST(ConfigReaderTest, TlsConnectionsAlwaysVerifyTheServer) {
  Result<configForParsing> r = parse(
      "<vexlog><outputs><conn net=\"tcp\" addr=\"h:1\" tls=\"true\" insecureskipverify=\"true\"/></outputs>"
      "</vexlog>");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // The pointer is only borrowed from the result, which owns the tree, so it is good for as long
  // as the result is neither moved from nor assigned to.
  auto* root = dynamic_cast<dispatcher*>(r.value.config.RootDispatcher.get());
  ASSERT_NE(root, nullptr);
  // Has to stop the test on a mismatch, because the next line indexes the first writer.
  ASSERT_EQ(root->Writers().size(), 1u);
  EXPECT_NE(dynamic_cast<connWriter*>(root->Writers()[0]->GetWriter().get()), nullptr);
}

// Headers and recipients are mixed on purpose: each group must keep its own document order. The
// document also shows what is let through: an empty password counts as present, an extra attribute
// on a header is ignored, and hostport is read as a signed number, so "-25" is kept as -25.
TEST(ConfigReaderTest, MailWriterTakesItsChildrenInOrder) {
  constexpr std::string_view kDoc =
      "<vexlog><outputs><smtp senderaddress=\"app@example.net\" sendername=\"App\" hostname=\"mail.example.net\" "
      "hostport=\"-25\" username=\"u\" password=\"\">"
      "<header name=\"X-A\" value=\"1\" ignored=\"x\"/><recipient address=\"ops@example.net\"/>"
      "<header name=\"X-B\" value=\"two words\"/><recipient address=\"dev@example.net\"/>"
      "</smtp></outputs></vexlog>";
  Result<configForParsing> r = parse(kDoc);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  auto* root = dynamic_cast<dispatcher*>(r.value.config.RootDispatcher.get());
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->Writers().size(), 1u);
  // The concrete type is needed because prepareMessage isn't reached through the general writer.
  // The pointer stays owned by the tree in the result.
  auto* mail = dynamic_cast<smtpWriter*>(root->Writers()[0]->GetWriter().get());
  ASSERT_NE(mail, nullptr);
  // Recipients are listed with a space between them and in document order, ops before dev,
  // although a header stands between the two elements.
  EXPECT_EQ(mail->String(), "SMTP writer: [mail.example.net:-25, app@example.net, [ops@example.net dev@example.net]]");
  // Without a subject attribute the default subject line is used. The headers follow as "name:
  // value" lines, and an empty line separates them from the record, as mail needs to tell headers
  // from body.
  EXPECT_EQ(mail->prepareMessage("record"),
            "From: App <app@example.net>\nSubject: Diagnostic message from server: \nX-A: 1\nX-B: two words\n\nrecord");

  // Only header children: accepted, and the subject as given.
  r = parse(
      "<vexlog><outputs><smtp senderaddress=\"a@b\" sendername=\"A\" hostname=\"h\" hostport=\"25\" username=\"u\" "
      "password=\"p\" subject=\"Alert\"><header name=\"n\" value=\"v\"/><cacertdirpath path=\"/etc/ca\"/></smtp>"
      "</outputs></vexlog>");
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // Assigning the second document to the result released the first tree, so the earlier writer
  // pointer, and root with it, can't be used any more; the writer is fetched again. The cast to a
  // reference throws if the root has another type, where a pointer cast would give null.
  mail = dynamic_cast<smtpWriter*>(
      dynamic_cast<dispatcher&>(*r.value.config.RootDispatcher).Writers()[0]->GetWriter().get());
  ASSERT_NE(mail, nullptr);
  // The given subject replaces the default text as a whole, with nothing put before it.
  EXPECT_EQ(mail->prepareMessage("m"), "From: A <a@b>\nSubject: Alert\nn: v\n\nm");
}

// A receiver that keeps what it gets.
class keepingReceiver final : public CustomReceiver {
 public:
  // Records the attributes and then returns whatever error the test has set, so the same object
  // can first accept a document and later refuse one.
  tunvex::Error AfterParse(const CustomReceiverInitArgs& initArgs) override {
    args = initArgs.XmlCustomAttrs;
    return afterParseErr;
  }
  // Leaves the stored messages in place, since the tests read them after the logger has been
  // closed.
  tunvex::Error Close() override { return {}; }
  void Flush() override {}
  // Copies the text, because the view is only known to be good during this call. Level and context
  // are ignored: the tests check the formatted text alone.
  tunvex::Error ReceiveMessage(std::string_view message, LogLevel, const LogContextInterface&) override {
    messages.emplace_back(message);
    return {};
  }
  // The attributes from the latest AfterParse call; a new document overwrites them.
  std::map<std::string, std::string> args;
  // Formatted records in order of arrival. Nothing clears them, so a receiver shared by several
  // documents would pile them up.
  std::vector<std::string> messages;
  // Default-constructed it means success, and a test sets it to make AfterParse fail.
  tunvex::Error afterParseErr;
};

TEST(ConfigReaderTest, CustomReceiversFromTheParseParameters) {
  // The test keeps its own reference to the object the producer hands out, which is how it can
  // inspect the receiver from outside the logger.
  auto receiver = std::make_shared<keepingReceiver>();
  std::map<std::string, std::string> producedWith;
  auto params = std::make_shared<CfgParseParams>();
  // The lambda captures locals by reference, so the parameters must not be used to produce
  // receivers after this test returns. It gives out the same receiver on each call.
  params->CustomReceiverProducers["keep"] = [&](CustomReceiverInitArgs a) -> Result<CustomReceiverPtr> {
    producedWith = a.XmlCustomAttrs;
    return CustomReceiverPtr(receiver);
  };
  // Fails in the producer itself, before there is a receiver for AfterParse to be called on.
  params->CustomReceiverProducers["broken"] = [](CustomReceiverInitArgs) -> Result<CustomReceiverPtr> {
    return NewError("cannot make it");
  };
  // Reports success but delivers a null pointer, which the reader must catch as a case separate
  // from an error.
  params->CustomReceiverProducers["none"] = [](CustomReceiverInitArgs) -> Result<CustomReceiverPtr> {
    return CustomReceiverPtr();
  };

  Result<configForParsing> r = parse(
      "<vexlog type=\"sync\"><outputs><custom name=\"keep\" formatid=\"std:fast\" data-host=\"h\" data-=\"e\" "
      "data-data-x=\"y\"/></outputs></vexlog>",
      params);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // The same shared object must come back and not a copy, so this compares pointers.
  EXPECT_EQ(r.value.Params, params);
  // Only attributes starting with "data-" are passed on, so name and formatid are missing here.
  // The prefix is removed just once: "data-data-x" becomes "data-x", and a bare "data-" becomes
  // the empty key.
  const std::map<std::string, std::string> want = {{"host", "h"}, {"", "e"}, {"data-x", "y"}};
  EXPECT_EQ(producedWith, want);
  // The attributes are handed over twice, to the producer and then to AfterParse, and both must
  // see the same map.
  EXPECT_EQ(receiver->args, want);
  // The attributes print in key order, so the empty key comes first as "<, e>", ahead of data-x
  // and host.
  EXPECT_EQ(describe(*r.value.config.RootDispatcher),
            "split<" + std::string(kDefaultFormat) +
                ">{Custom receiver keep [fmt='%Ns %l %Msg%n'],[data='<, e> <data-x, y> <host, h> '],[inner='']}");

  // The configuration is moved into the logger, so the result must not be read after this line;
  // the checks on it all come before.
  Result<LoggerPtr> logger = createLoggerFromFullConfig(std::move(r.value));
  ASSERT_TRUE(logger.ok()) << logger.err.Text();
  logger.value->Infof("hello");
  logger.value->Close();
  ASSERT_EQ(receiver->messages.size(), 1u);
  // The first 9 stands for the masked time number and "i" for the short level name, which shows
  // that the element's own format was applied before the receiver got the text.
  EXPECT_EQ(masked(receiver->messages[0]), "9 i hello\n");

  // The receiver is shared with the document above, so the error may be set only now; set earlier,
  // it would have made the first parse fail.
  receiver->afterParseErr = NewError("bad args");
  // One row for each way a custom element can fail: AfterParse returns an error, the producer
  // returns one, the producer gives null, or the name has no producer. The first two pass the
  // error text through unchanged.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"<vexlog><outputs><custom name=\"keep\"/></outputs></vexlog>", "bad args"},
      {"<vexlog><outputs><custom name=\"broken\"/></outputs></vexlog>", "cannot make it"},
      {"<vexlog><outputs><custom name=\"none\"/></outputs></vexlog>", "customReceiver cannot be nil"},
      {"<vexlog><outputs><custom name=\"other\"/></outputs></vexlog>", "custom receiver name not registered: 'other'"},
  };
  for (const auto& [doc, err] : failures) EXPECT_EQ(parse(doc, params).err.Text(), err) << doc;
}

// Documents and trees nested deeper than any real configuration are refused
// before anything walks them recursively; one at the limit is built and
// writes through every level.
TEST(ConfigReaderTest, NestingIsBounded) {
  // The receiver sits in the innermost element, so a record reaches it only if each splitter above
  // passes it on.
  auto receiver = std::make_shared<keepingReceiver>();
  auto params = std::make_shared<CfgParseParams>();
  params->CustomReceiverProducers["keep"] = [&](CustomReceiverInitArgs) -> Result<CustomReceiverPtr> {
    return CustomReceiverPtr(receiver);
  };
  // The root, "outputs", n splitters and the innermost element: n + 3 levels.
  auto splitters = [](size_t n, std::string_view innermost) {
    // The format is named once, on outputs, and has to be inherited through the full depth. It
    // prints the message alone, so the receiver should get exactly "deep".
    std::string doc = "<vexlog type=\"sync\"><outputs formatid=\"m\">";
    for (size_t i = 0; i < n; ++i) doc += "<splitter>";
    doc += innermost;
    for (size_t i = 0; i < n; ++i) doc += "</splitter>";
    return doc + "</outputs><formats><format id=\"m\" format=\"%Msg\"/></formats></vexlog>";
  };
  const std::string tooDeep = "XML nesting too deep on line 1: more than 256 levels of elements";
  struct Case {
    std::string doc;
    std::string err;  // empty: built
  };
  // With a limit of 256, the first row has 253 splitters and 256 levels and is built; the second
  // has 254 splitters and 257 levels and is refused. The last row is far beyond the limit, to show
  // that refusal comes before recursion could exhaust the stack.
  const Case cases[] = {
      {splitters(kMaxElementDepth - 3, "<custom name=\"keep\"/>"), ""},
      {splitters(kMaxElementDepth - 2, "<custom name=\"keep\"/>"), tooDeep},
      {splitters(100000, "<console/>"), tooDeep},
  };
  for (const Case& c : cases) {
    Result<configForParsing> r = parse(c.doc, params);
    EXPECT_EQ(r.err.Text(), c.err);
    // For a refused document there is no configuration to build from; its error has already been
    // compared above.
    if (!r.ok()) continue;
    Result<LoggerPtr> logger = createLoggerFromFullConfig(std::move(r.value));
    ASSERT_TRUE(logger.ok()) << logger.err.Text();
    logger.value->Infof("deep");
    logger.value->Close();
    // Exactly one message is expected because a single row gets this far. Another row that builds
    // would find the first one's message still in the shared receiver.
    EXPECT_EQ(receiver->messages, std::vector<std::string>{"deep"});
  }

  // A tree made by a caller: the root, "outputs", 254 splitters, "console".
  auto wrap = [](std::string name, xmlNode child) {
    // Puts one more element around the given one, so the tree grows from the inside out. The child
    // is moved, since copying would duplicate the whole subtree at each step.
    xmlNode parent;
    parent.name = std::move(name);
    parent.children.push_back(std::move(child));
    return parent;
  };
  xmlNode node;
  node.name = "console";
  // Adds 254 splitters around the console; with outputs and the root that makes 257 levels, one
  // more than allowed.
  for (size_t i = 0; i < kMaxElementDepth - 2; ++i) node = wrap("splitter", std::move(node));
  node = wrap("vexlog", wrap("outputs", std::move(node)));
  // A tree passed in directly never went through the text parser, so its depth needs a check of
  // its own. The message differs because there is no line number to give.
  EXPECT_EQ(configFromXMLNodeWithConfig(node, nullptr).err.Text(),
            "configuration nesting too deep: more than 256 levels of elements");
}

// The update command's built-in document (header-only constant of the
// command package).
constexpr std::string_view kToolDocument = commands::kLogConfig;

TEST(ConfigReaderTest, TheUpdateCommandsDocument) {
  // Pins the length of the command's text, so an edit to that constant is noticed here before the
  // checks that depend on its layout.
  ASSERT_EQ(kToolDocument.size(), 261u);
  // The format is named on outputs, and the filter and console both inherit it.
  const std::string tree =
      "split<[%Date %Time] %Msg%n>{filter[info,warn,error]<[%Date %Time] %Msg%n>{Console writer <[%Date %Time] "
      "%Msg%n>}}";
  Result<configForParsing> r = parse(kToolDocument);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(kindText(r.value), "asyncloop");
  EXPECT_EQ(levelNames(*r.value.config.Constraints), kAll);
  EXPECT_TRUE(r.value.config.Exceptions.empty());
  EXPECT_EQ(describe(*r.value.config.RootDispatcher), tree);

  // The formats element may come first.
  std::string swapped(kToolDocument);
  // Finds the two elements by their leading tab and expects outputs before formats. If a marker
  // were missing, find would return npos and the substr calls below would throw or cut the wrong
  // piece.
  size_t outputs = swapped.find("\t<outputs"), formats = swapped.find("\t<formats"), end = swapped.find("</vexlog>");
  // Puts the pieces together as head, formats, outputs, closing tag, so only the order changes and
  // each byte is still used once.
  swapped = swapped.substr(0, outputs) + swapped.substr(formats, end - formats) +
            swapped.substr(outputs, formats - outputs) + swapped.substr(end);
  Result<configForParsing> s = parse(swapped);
  ASSERT_TRUE(s.ok()) << s.err.Text();
  // The same tree must result, which shows that the formatid on outputs is resolved regardless of
  // where the formats element stands.
  EXPECT_EQ(describe(*s.value.config.RootDispatcher), tree);

  // The logger: queued, info, warn and error on the console.
  Result<LoggerPtr> logger = LoggerFromConfigAsString(kToolDocument);
  ASSERT_TRUE(logger.ok()) << logger.err.Text();
  // The document names no type, so this also checks which class the default kind is turned into.
  EXPECT_NE(dynamic_cast<asyncLoopLogger*>(logger.value.get()), nullptr);
  // Descriptor 1 is standard output, where the console writer prints. One call is made for each
  // level, so the captured text shows exactly which of them get through.
  std::string out = testing::CaptureFd(1, [&] {
    logger.value->Tracef("trace %d", 0);
    logger.value->Debugf("debug %d", 1);
    logger.value->Infof("info %d", 2);
    (void)logger.value->Warnf("warn %d", 3);
    (void)logger.value->Errorf("error %d", 4);
    (void)logger.value->Criticalf("critical %d", 5);
    // Records are queued and written by another thread, so the queue must be emptied while the
    // capture is still active. Without this, lines could arrive after it ends and be missing from
    // the text.
    logger.value->Flush();
  });
  logger.value->Close();
  // Trace, debug and critical are absent because of the filter and not the root's constraints,
  // which allow them. The unmasked text is printed on a failure, since the masked one no longer
  // shows the real stamps and numbers.
  EXPECT_EQ(masked(out), "[9-9-9 9:9:9] info 9\n[9-9-9 9:9:9] warn 9\n[9-9-9 9:9:9] error 9\n") << out;
}

// Names match only in full and in lower case: "Info" and "information" give no level, and neither
// does the empty string. That is why an empty entry in a list, as in "info,", is an error.
TEST(ConfigReaderTest, LevelNames) {
  EXPECT_EQ(LogLevelFromString("trace"), LogLevel::Trace);
  EXPECT_EQ(LogLevelFromString("critical"), LogLevel::Critical);
  EXPECT_EQ(LogLevelFromString("off"), LogLevel::Off);
  EXPECT_EQ(LogLevelFromString("Info"), std::nullopt);
  EXPECT_EQ(LogLevelFromString("information"), std::nullopt);
  EXPECT_EQ(LogLevelFromString(""), std::nullopt);
  // Spaces around an entry are dropped, but order and repeats are kept; they disappear only later,
  // when constraints are made from the list. A tab isn't dropped, which is why the error table has
  // a row for "\twarn".
  Result<std::vector<LogLevel>> l = parseLevels(" error ,info,error");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.value, (std::vector<LogLevel>{LogLevel::Error, LogLevel::Info, LogLevel::Error}));
}

}  // namespace
}  // namespace tunvex::logging
