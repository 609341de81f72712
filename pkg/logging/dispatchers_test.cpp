/*
 * Drives output trees of split, filter and custom receiver dispatchers and compares the exact
 * texts, errors and events that come out. Records enter at a root, pass through nested dispatchers
 * and end in memWriter outputs or a recordingReceiver, whose stored lists are then checked. Errors
 * met while dispatching are gathered through a callback, while those of construction and Close are
 * read from the returned value. Tests of order let several writers share one event list, so the
 * sequence across outputs is visible.
 */
#include "pkg/logging/dispatchers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/logging/outputs_test_support.h"

namespace tunvex::logging {
namespace {

using testing::memWriter;

// Drops the error of NewFormatter, so use it only with formats known to compile.
FormatterPtr format(std::string_view f) { return NewFormatter(f).value; }

// The callback captures this object by address, so a Collected must stay in place and outlive each
// Dispatch that uses its callback.
struct Collected {
  std::vector<std::string> errors;
  ErrorCallback callback() {
    return [this](const tunvex::Error& e) { errors.push_back(e.Text()); };
  }
};

TEST(Dispatcher, FansOutAndIsolatesAFailingWriter) {
  auto failing = std::make_shared<memWriter>("failing");
  // Only the first write fails, so the second record shows that a writer is still used after an
  // error.
  failing->failWrites = 1;
  auto plain = std::make_shared<memWriter>("plain");
  auto own = std::make_shared<memWriter>("own");
  auto nestedOut = std::make_shared<memWriter>("nested");
  auto nested = NewSplitDispatcher(format("N:%Msg"), {WriterPtr(nestedOut)}).value;
  auto root = NewSplitDispatcher(format("%Lev %Msg"), {WriterPtr(failing), WriterPtr(plain),
                                                       NewFormattedWriter(own, format("own:%Msg")).value, nested});
  ASSERT_TRUE(root.ok()) << root.err.Text();
  Collected c;
  root.value->Dispatch("first", LogLevel::Info, *testing::fixedContext(), c.callback());
  root.value->Dispatch("second", LogLevel::Error, *testing::fixedContext(), c.callback());
  // The error of the first record is reported once and the record is not tried again: "Inf first"
  // is missing from the failing writer's list, while the outputs after it receive both records.
  EXPECT_EQ(c.errors, std::vector<std::string>{"failing broke"});
  EXPECT_EQ(failing->Writes(), std::vector<std::string>{"Err second"});
  EXPECT_EQ(plain->Writes(), (std::vector<std::string>{"Inf first", "Err second"}));
  EXPECT_EQ(own->Writes(), (std::vector<std::string>{"own:first", "own:second"}));
  EXPECT_EQ(nestedOut->Writes(), (std::vector<std::string>{"N:first", "N:second"}));
}

TEST(Dispatcher, FilterPassesOnlyItsLevels) {
  auto out = std::make_shared<memWriter>("out");
  auto deeperOut = std::make_shared<memWriter>("deeper");
  auto deeper = NewSplitDispatcher(format("%Msg"), {WriterPtr(deeperOut)}).value;
  auto filter =
      NewFilterDispatcher(format("%Msg"), {WriterPtr(out), deeper}, {LogLevel::Info, LogLevel::Warn, LogLevel::Error});
  ASSERT_TRUE(filter.ok());
  Collected c;
  const LogLevel levels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info,
                             LogLevel::Warn,  LogLevel::Error, LogLevel::Critical};
  // The message is the level's own name, so the texts that arrive tell which levels got through.
  for (LogLevel l : levels) filter.value->Dispatch(LevelString(l), l, *testing::fixedContext(), c.callback());
  const std::vector<std::string> want = {"info", "warn", "error"};
  EXPECT_EQ(out->Writes(), want);
  EXPECT_EQ(deeperOut->Writes(), want);
  const uint32_t infoWarnError = LevelBit(LogLevel::Info) | LevelBit(LogLevel::Warn) | LevelBit(LogLevel::Error);
  EXPECT_EQ(filter.value->WritableLevels(), infoWarnError);

  // The tool's console configuration: a split over this filter.
  auto root = NewSplitDispatcher(DefaultFormatter(), {filter.value}).value;
  // The split would pass every record itself, yet it reports only the levels that the filter
  // beneath it can write.
  EXPECT_EQ(root->WritableLevels(), infoWarnError);
  // The outer list holds only Debug and the inner one Info, Warn and Error, so no level can pass
  // both.
  auto onlyDebug = NewFilterDispatcher(format("%Msg"), {filter.value}, {LogLevel::Debug}).value;
  EXPECT_EQ(onlyDebug->WritableLevels(), 0u);  // nested filters intersect
}

TEST(Dispatcher, Refusals) {
  auto w = std::make_shared<memWriter>();
  EXPECT_EQ(NewSplitDispatcher(nullptr, {WriterPtr(w)}).err.Text(), "formatter cannot be nil");
  EXPECT_EQ(NewFilterDispatcher(DefaultFormatter(), {}, {LogLevel::Info}).err.Text(),
            "receivers cannot be nil or empty");
  // An empty DispatcherPtr is refused even when a usable writer stands before it in the list.
  EXPECT_EQ(NewSplitDispatcher(DefaultFormatter(), {WriterPtr(w), DispatcherPtr()}).err.Text(),
            "method can receive either io.Writer or dispatcherInterface");
}

TEST(Dispatcher, FlushAndCloseOrder) {
  std::vector<std::string> events;
  auto w1 = std::make_shared<memWriter>("w1", &events);
  auto w2 = std::make_shared<memWriter>("w2", &events);
  auto n1 = std::make_shared<memWriter>("n1", &events);
  auto nested = NewSplitDispatcher(DefaultFormatter(), {WriterPtr(n1)}).value;
  // The nested dispatcher is listed between the two writers on purpose of order: the events below
  // put n1 before w1, so nested dispatchers come first wherever they stand in the list.
  auto root = NewSplitDispatcher(DefaultFormatter(), {WriterPtr(w1), nested, WriterPtr(w2)}).value;
  root->Flush();
  EXPECT_EQ(events, (std::vector<std::string>{"n1.flush", "w1.flush", "w2.flush"}));
  events.clear();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE(root->Close());
  // nested: flushed, then closed (which flushes its own writers once more)
  EXPECT_EQ(events, (std::vector<std::string>{"n1.flush", "n1.flush", "n1.close", "w1.flush", "w1.close", "w2.flush",
                                              "w2.close"}));

  // A failing close stops nothing: every output is still flushed and
  // closed, and the first error is returned.
  const std::vector<std::string> all = {"n1.flush", "n1.flush", "n1.close", "w1.flush",
                                        "w1.close", "w2.flush", "w2.close"};
  events.clear();
  w1->closeError = "w1 stuck";
  // The tree was closed once already; a further Close runs the whole sequence again, which lets
  // the same tree serve for the failing cases.
  EXPECT_EQ(root->Close().Text(), "w1 stuck");
  EXPECT_EQ(events, all);
  // w1 still fails too, but n1 is closed before it, so n1's error becomes the one returned.
  n1->closeError = "n1 stuck";
  events.clear();
  EXPECT_EQ(root->Close().Text(), "n1 stuck");
  EXPECT_EQ(events, all);
}

// A buffered writer after a failing output keeps nothing back on close.
TEST(Dispatcher, CloseFlushesWhatFollowsAFailingOutput) {
  auto failing = std::make_shared<memWriter>("failing");
  failing->closeError = "failing stuck";
  auto target = std::make_shared<memWriter>("target");
  auto buffered = NewBufferedWriter(target, 1024, 0).value;
  auto nested = NewSplitDispatcher(format("%Msg"), {WriterPtr(failing)}).value;
  auto root = NewSplitDispatcher(format("%Msg\n"), {nested, WriterPtr(buffered)}).value;
  Collected c;
  root->Dispatch("kept", LogLevel::Info, *testing::fixedContext(), c.callback());
  // The five bytes of "kept\n" are far below the buffer size of 1024, so nothing has reached the
  // target before Close.
  EXPECT_EQ(target->All(), "");
  // The nested dispatcher fails first, yet the buffered writer after it must still be flushed, or
  // the record would be lost.
  EXPECT_EQ(root->Close().Text(), "failing stuck");
  EXPECT_EQ(target->All(), "kept\n");
}

TEST(Dispatcher, Texts) {
  auto console = NewFormattedWriter(NewConsoleWriter(), format("[%Date %Time] %Msg%n")).value;
  auto filter = NewFilterDispatcher(DefaultFormatter(), {console}, {LogLevel::Info}).value;
  auto root = NewSplitDispatcher(DefaultFormatter(), {filter}).value;
  // The filter's text is inserted as it is: only its first line gets the deeper indent, and its
  // later lines start at the same columns as the root's. The last "Writers:none" belongs to the
  // root, whose nested dispatchers are printed before its writers.
  EXPECT_EQ(root->String(),
            "splitDispatcher ->\n"
            "formatter: %Ns [%Level] %Msg%n\n"
            "    ->Dispatchers:\n"
            "        ->filterDispatcher ->\n"
            "formatter: %Ns [%Level] %Msg%n\n"
            "    ->Dispatchers:none\n"
            "    ->Writers:\n"
            "        ->writer: Console writer, format: [%Date %Time] %Msg%n\n"
            "    ->Writers:none\n");
}

// A receiver that records what it is given.
class recordingReceiver final : public CustomReceiver {
 public:
  tunvex::Error AfterParse(const CustomReceiverInitArgs& args) override {
    // The attributes are stored before the check, so they are replaced even when the call fails.
    // Only the presence of the "fail" key counts, not its value.
    attrs = args.XmlCustomAttrs;
    return attrs.count("fail") != 0 ? NewError("bad init") : tunvex::Error();
  }
  tunvex::Error Close() override {
    events.push_back("close");
    return {};
  }
  void Flush() override { events.push_back("flush"); }
  // Compares the formatted text, not the raw message, so "throw" triggers the exception only under
  // a format such as "<%Msg>". Both trigger texts leave before push_back, so events holds accepted
  // messages only.
  tunvex::Error ReceiveMessage(std::string_view message, LogLevel, const LogContextInterface&) override {
    if (message == "<throw>") throw std::runtime_error("receiver exploded");
    if (message == "<refuse>") return NewError("refused");
    events.push_back(std::string(message));
    return {};
  }
  std::string String() const override { return "recorder"; }

  std::map<std::string, std::string> attrs;
  std::vector<std::string> events;
};

TEST(CustomReceivers, RegistryAndDispatch) {
  // The registry is process-wide: register once, even when tests repeat.
  static const bool registered = !RegisterReceiver("recorder", [] { return std::make_shared<recordingReceiver>(); }) &&
                                 !RegisterReceiver("nothing", [] { return CustomReceiverPtr(); });
  ASSERT_TRUE(registered);
  // The name alone decides: a second factory under a taken name is refused even if it makes the
  // same kind of receiver.
  EXPECT_EQ(RegisterReceiver("recorder", [] { return std::make_shared<recordingReceiver>(); }).Text(),
            "custom receiver name already registered: 'recorder'");

  EXPECT_EQ(customReceiverByName("nobody").err.Text(), "custom receiver name not registered: 'nobody'");
  EXPECT_EQ(NewCustomReceiverDispatcher(DefaultFormatter(), "nobody", {}).err.Text(),
            "custom receiver name not registered: 'nobody'");
  // The kind "nothing" is registered, but its factory returns a null pointer, which gives a
  // different error from an unknown name.
  EXPECT_EQ(NewCustomReceiverDispatcher(DefaultFormatter(), "nothing", {}).err.Text(),
            "cannot instantiate receiver with name='nothing'");
  EXPECT_EQ(NewCustomReceiverDispatcher(nullptr, "recorder", {}).err.Text(), "formatter cannot be nil");
  EXPECT_EQ(NewCustomReceiverDispatcher(DefaultFormatter(), "", {}).err.Text(), "custom receiver name cannot be empty");
  // The outer braces build the argument struct, the next its map and the innermost one key and
  // value.
  EXPECT_EQ(NewCustomReceiverDispatcher(DefaultFormatter(), "recorder", {{{"fail", "1"}}}).err.Text(), "bad init");

  auto d = NewCustomReceiverDispatcher(format("<%Msg>"), "recorder", {{{"b", "2"}, {"a", "1"}}});
  ASSERT_TRUE(d.ok()) << d.err.Text();
  // The raw pointer is borrowed from the dispatcher and stays valid while d holds it.
  auto* r = dynamic_cast<recordingReceiver*>(d.value->Receiver().get());
  EXPECT_EQ(r->attrs, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // The attributes were given as b, a but print as a, b because the map sorts its keys; each pair
  // is followed by a space, the last one too.
  EXPECT_EQ(d.value->String(), "Custom receiver recorder [fmt='<%Msg>'],[data='<a, 1> <b, 2> '],[inner='recorder']\n");

  Collected c;
  for (const char* m : {"one", "throw", "refuse", "two"}) {
    d.value->Dispatch(m, LogLevel::Info, *testing::fixedContext(), c.callback());
  }
  // A thrown exception is reported with the receiver's name in front, a returned error with its
  // text unchanged. Neither stops "two" from arriving.
  EXPECT_EQ(c.errors,
            (std::vector<std::string>{"panic in custom receiver 'recorder'.Dispatch: receiver exploded", "refused"}));
  EXPECT_FALSE(d.value->Close());
  EXPECT_EQ(r->events, (std::vector<std::string>{"<one>", "<two>", "flush", "close"}));
}

TEST(CustomReceivers, ByValue) {
  auto r = std::make_shared<recordingReceiver>();
  // The name "x" is not registered here: with a receiver supplied by the caller, it needs no
  // registry entry.
  EXPECT_EQ(NewCustomReceiverDispatcherByValue(nullptr, r, "x", {}).err.Text(), "formatter cannot be nil");
  EXPECT_EQ(NewCustomReceiverDispatcherByValue(DefaultFormatter(), nullptr, "x", {}).err.Text(),
            "customReceiver cannot be nil");
  // An empty value still fails, as the receiver looks only for the key. The next call can reuse r
  // because AfterParse replaces the whole attribute map, which removes "fail".
  EXPECT_EQ(NewCustomReceiverDispatcherByValue(DefaultFormatter(), r, "x", {{{"fail", ""}}}).err.Text(), "bad init");
  auto d = NewCustomReceiverDispatcherByValue(format("%Msg"), r, "x", {{{"k", "v"}}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(r->attrs.at("k"), "v");
  // customReceiverDispatcher does not override WritableLevels, so this is the answer inherited
  // from dispatcherInterface.
  EXPECT_EQ(d.value->WritableLevels(), kAllRecordLevels);
}

}  // namespace
}  // namespace tunvex::logging
