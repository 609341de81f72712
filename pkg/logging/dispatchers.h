// The output tree of a logger: dispatchers fan each record out to their
// formatted writers and nested dispatchers; a filter passes only chosen
// levels; a custom receiver dispatcher hands the formatted text to a
// receiver kind registered by name.
//
//   auto console = NewFormattedWriter(NewConsoleWriter(), format.value);
//   auto filter = NewFilterDispatcher(format.value, {console.value},
//                                     {LogLevel::Info, LogLevel::Warn, LogLevel::Error});
//   auto root = NewSplitDispatcher(DefaultFormatter(), {filter.value});
//
// A writer's error never stops the others: it goes to the error callback
// and the record still reaches the remaining writers and dispatchers. One
// logger drives its tree from one thread at a time (core.h), so nothing
// here locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/logging/core.h"
#include "pkg/logging/formatter.h"
#include "pkg/logging/writers.h"

namespace tunvex::logging {

// What a split or filter dispatcher can hold: a writer already paired with
// its formatter (kept as it is), a bare writer (paired with the
// dispatcher's formatter) or a nested dispatcher.
using dispatcherReceiver = std::variant<FormattedWriterPtr, WriterPtr, DispatcherPtr>;

// The part split and filter dispatchers share.
class dispatcher : public dispatcherInterface {
 public:
  // Writers in order, then nested dispatchers in order.
  void Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                const ErrorCallback& errorFunc) override;
  // Nested dispatchers first, then the writers that offer Flush.
  void Flush() override;
  // Each nested dispatcher flushed then closed, then each writer flushed and
  // closed (where it offers them), all of them even when one fails; the
  // first error is returned.
  tunvex::Error Close() override;
  uint32_t WritableLevels() const override;

  std::string String() const;
  const FormatterPtr& Formatter() const { return formatter_; }
  const std::vector<FormattedWriterPtr>& Writers() const { return writers_; }
  const std::vector<DispatcherPtr>& Dispatchers() const { return dispatchers_; }

 protected:
  dispatcher() = default;
  // createDispatcher: fails with "formatter cannot be nil", "receivers
  // cannot be nil or empty" or "method can receive either io.Writer or
  // dispatcherInterface" (an empty receiver).
  tunvex::Error init(FormatterPtr formatter, std::vector<dispatcherReceiver> receivers);

 private:
  FormatterPtr formatter_;
  std::vector<FormattedWriterPtr> writers_;
  std::vector<flusherInterface*> flushers_;  // per writer, nullptr when it has no Flush
  std::vector<DispatcherPtr> dispatchers_;
};

// Passes every record.
class splitDispatcher final : public dispatcher {
 public:
  // "splitDispatcher ->\n" + the dispatcher's text
  std::string String() const;

 private:
  friend Result<std::shared_ptr<splitDispatcher>> NewSplitDispatcher(FormatterPtr formatter,
                                                                     std::vector<dispatcherReceiver> receivers);
};

// Passes the records whose level is in its allow list.
class filterDispatcher final : public dispatcher {
 public:
  void Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                const ErrorCallback& errorFunc) override;
  uint32_t WritableLevels() const override;
  // "filterDispatcher ->\n" + the dispatcher's text
  std::string String() const;
  const std::set<LogLevel>& AllowList() const { return allowList; }

 private:
  friend Result<std::shared_ptr<filterDispatcher>> NewFilterDispatcher(FormatterPtr formatter,
                                                                       std::vector<dispatcherReceiver> receivers,
                                                                       std::vector<LogLevel> allowList);
  std::set<LogLevel> allowList;
  uint32_t allowBits_ = 0;
};

Result<std::shared_ptr<splitDispatcher>> NewSplitDispatcher(FormatterPtr formatter,
                                                            std::vector<dispatcherReceiver> receivers);
Result<std::shared_ptr<filterDispatcher>> NewFilterDispatcher(FormatterPtr formatter,
                                                              std::vector<dispatcherReceiver> receivers,
                                                              std::vector<LogLevel> allowList);

// ---- custom receivers ----

// The "data-" attributes of a custom element, without that prefix.
struct CustomReceiverInitArgs {
  std::map<std::string, std::string> XmlCustomAttrs;
};

// A receiver written by a user of the library.
class CustomReceiver {
 public:
  virtual ~CustomReceiver() = default;
  // Called once, before any record, with the element's init arguments.
  virtual tunvex::Error AfterParse(const CustomReceiverInitArgs& initArgs) = 0;
  virtual tunvex::Error Close() = 0;
  virtual void Flush() = 0;
  // One formatted record.
  virtual tunvex::Error ReceiveMessage(std::string_view message, LogLevel level,
                                       const LogContextInterface& context) = 0;
  // For diagnostics only.
  virtual std::string String() const { return {}; }
};

using CustomReceiverPtr = std::shared_ptr<CustomReceiver>;
// Makes a fresh receiver of one kind (nullptr when it cannot).
using CustomReceiverFactory = std::function<CustomReceiverPtr()>;

// Registers a receiver kind under a name for the "custom" element. Fails
// with "custom receiver name cannot be empty", "custom receiver factory
// cannot be nil" or "custom receiver name already registered: '%s'".
tunvex::Error RegisterReceiver(std::string name, CustomReceiverFactory factory);

// A fresh receiver of the kind registered under name. Fails with "custom
// receiver name not registered: '%s'" or "cannot instantiate receiver with
// name='%s'" (the kind made none).
Result<CustomReceiverPtr> customReceiverByName(std::string_view name);

// Formats each record and hands it to the receiver. A fault inside the
// receiver is caught and reported through the error callback as "panic in
// custom receiver '%s'.Dispatch: %s".
class customReceiverDispatcher final : public dispatcherInterface {
 public:
  customReceiverDispatcher(FormatterPtr formatter, CustomReceiverPtr innerReceiver, std::string customReceiverName,
                           CustomReceiverInitArgs usedArgs)
      : formatter_(std::move(formatter)),
        innerReceiver(std::move(innerReceiver)),
        customReceiverName(std::move(customReceiverName)),
        usedArgs(std::move(usedArgs)) {}

  void Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                const ErrorCallback& errorFunc) override;
  void Flush() override;
  // The receiver's Flush, then its Close.
  tunvex::Error Close() override;
  // "Custom receiver %s [fmt='%s'],[data='%s'],[inner='%s']\n"
  std::string String() const;
  const CustomReceiverPtr& Receiver() const { return innerReceiver; }

 private:
  FormatterPtr formatter_;
  CustomReceiverPtr innerReceiver;
  std::string customReceiverName;
  CustomReceiverInitArgs usedArgs;
};

// Fails with "formatter cannot be nil", "custom receiver name cannot be
// empty", the errors of customReceiverByName, then the error of the new
// receiver's AfterParse.
Result<std::shared_ptr<customReceiverDispatcher>> NewCustomReceiverDispatcher(FormatterPtr formatter,
                                                                              std::string customReceiverName,
                                                                              CustomReceiverInitArgs cArgs);

// The same over a receiver the caller made: fails with "formatter cannot be
// nil", "customReceiver cannot be nil", then the error of its AfterParse.
Result<std::shared_ptr<customReceiverDispatcher>> NewCustomReceiverDispatcherByValue(FormatterPtr formatter,
                                                                                     CustomReceiverPtr customReceiver,
                                                                                     std::string name,
                                                                                     CustomReceiverInitArgs cArgs);

// The diagnostic text of any dispatcher of this file ("" for others).
std::string dispatcherText(const dispatcherInterface& d);

}  // namespace tunvex::logging
