/*
 * Carries each record down the output tree: a node formats and writes to its own writers, then
 * passes the record on to its child dispatchers, while errors go to the callback instead of
 * stopping the walk. Split nodes pass everything, filter nodes drop levels outside their mask, and
 * custom nodes hand the formatted text to a receiver created by a factory registered under a name.
 * Split and filter nodes are built by factory functions that run init before the node is handed
 * out. The name registry is the only state shared between nodes, and it has its own lock.
 */
#include "pkg/logging/dispatchers.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/fmt.h"

namespace tunvex::logging {

// ---- dispatcher ----

tunvex::Error dispatcher::init(FormatterPtr formatter, std::vector<dispatcherReceiver> receivers) {
  // Sorts the receivers into writers_ and dispatchers_. A formatted writer keeps its own
  // formatter, while a plain writer is wrapped with this node's. A null pointer of any kind falls
  // through to the final error; the node is then partly filled, and the factories drop it.
  if (!formatter) return NewError("formatter cannot be nil");
  if (receivers.empty()) return NewError("receivers cannot be nil or empty");
  formatter_ = std::move(formatter);
  for (dispatcherReceiver& r : receivers) {
    if (auto* fw = std::get_if<FormattedWriterPtr>(&r); fw != nullptr && *fw) {
      writers_.push_back(std::move(*fw));
    } else if (auto* w = std::get_if<WriterPtr>(&r); w != nullptr && *w) {
      writers_.push_back(std::make_shared<formattedWriter>(std::move(*w), formatter_));
    } else if (auto* d = std::get_if<DispatcherPtr>(&r); d != nullptr && *d) {
      dispatchers_.push_back(std::move(*d));
    } else {
      return NewError("method can receive either io.Writer or dispatcherInterface");
    }
  }
  // Keeps flushers_ parallel to writers_: entry i is the flushing side of writer i, or null if it
  // has none. The pointers do not own anything, and casting once here spares a cast at each flush.
  for (const FormattedWriterPtr& w : writers_)
    flushers_.push_back(dynamic_cast<flusherInterface*>(w->GetWriter().get()));
  return {};
}

[[gnu::hot]] void dispatcher::Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                                       const ErrorCallback& errorFunc) {
  // A set error converts to true; it is reported and the loop goes on, so one failing writer does
  // not cost the others the record.
  for (const FormattedWriterPtr& w : writers_) {
    if (tunvex::Error err = w->Write(message, level, context)) errorFunc(err);
  }
  for (const DispatcherPtr& d : dispatchers_) d->Dispatch(message, level, context, errorFunc);
}

void dispatcher::Flush() {
  for (const DispatcherPtr& d : dispatchers_) d->Flush();
  for (flusherInterface* f : flushers_) {
    if (f != nullptr) f->Flush();
  }
}

tunvex::Error dispatcher::Close() {
  // One output that cannot close must not keep the others from writing out
  // what they hold.
  tunvex::Error first;
  // Children are flushed and closed before this node's own writers, so if both a child and a
  // writer fail, the child's error is the one returned.
  for (const DispatcherPtr& d : dispatchers_) {
    d->Flush();
    if (tunvex::Error err = d->Close(); err && !first) first = err;
  }
  // Goes by index because flushers_[i] belongs to writers_[i]; the flush has to come before the
  // close of the same writer.
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (flushers_[i] != nullptr) flushers_[i]->Flush();
    if (tunvex::Error err = writers_[i]->GetWriter()->Close(); err && !first) first = err;
  }
  return first;
}

// A direct writer takes every level, so one is enough to return the full mask. Otherwise the
// result is the union of the children: one filter passing Info and another passing Error give both
// bits.
uint32_t dispatcher::WritableLevels() const {
  if (!writers_.empty()) return kAllRecordLevels;
  uint32_t levels = 0;
  for (const DispatcherPtr& d : dispatchers_) levels |= d->WritableLevels();
  return levels;
}

std::string dispatcher::String() const {
  std::string out = "formatter: " + formatter_->String() + "\n";
  out += "    ->Dispatchers:";
  if (dispatchers_.empty()) {
    out += "none\n";
  } else {
    out += "\n";
    // No newline is added here, since the texts of the known dispatcher kinds end with their own;
    // the writers below need one.
    for (const DispatcherPtr& d : dispatchers_) out += "        ->" + dispatcherText(*d);
  }
  out += "    ->Writers:";
  if (writers_.empty()) {
    out += "none\n";
  } else {
    out += "\n";
    for (const FormattedWriterPtr& w : writers_) out += "        ->" + w->String() + "\n";
  }
  return out;
}

std::string splitDispatcher::String() const { return "splitDispatcher ->\n" + dispatcher::String(); }

void filterDispatcher::Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                                const ErrorCallback& errorFunc) {
  // Tested before any formatting, so a filtered record costs only this check.
  if ((allowBits_ & LevelBit(level)) == 0) return;
  dispatcher::Dispatch(message, level, context, errorFunc);
}

// A level must pass both this filter and something below it: allowing Info and Error above a child
// that writes Debug and Info leaves Info.
uint32_t filterDispatcher::WritableLevels() const { return allowBits_ & dispatcher::WritableLevels(); }

std::string filterDispatcher::String() const { return "filterDispatcher ->\n" + dispatcher::String(); }

Result<std::shared_ptr<splitDispatcher>> NewSplitDispatcher(FormatterPtr formatter,
                                                            std::vector<dispatcherReceiver> receivers) {
  std::shared_ptr<splitDispatcher> d(new splitDispatcher());
  if (tunvex::Error err = d->init(std::move(formatter), std::move(receivers))) return err;
  return d;
}

Result<std::shared_ptr<filterDispatcher>> NewFilterDispatcher(FormatterPtr formatter,
                                                              std::vector<dispatcherReceiver> receivers,
                                                              std::vector<LogLevel> allowList) {
  std::shared_ptr<filterDispatcher> d(new filterDispatcher());
  if (tunvex::Error err = d->init(std::move(formatter), std::move(receivers))) return err;
  for (LogLevel l : allowList) {
    d->allowList.insert(l);
    // Off is not a record level and gets no bit, though it stays in allowList. A duplicate level
    // just sets the same bit again.
    if (l < LogLevel::Off) d->allowBits_ |= LevelBit(l);
  }
  return d;
}

// ---- custom receivers ----

namespace {

struct receiverRegistry {
  std::shared_mutex mu;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, CustomReceiverFactory, std::less<>> registeredReceivers;
};

receiverRegistry& registry() {
  static receiverRegistry* r = new receiverRegistry();  // lives until exit
  return *r;
}

// An exception_ptr cannot be inspected directly, so the fault is rethrown and sorted by type;
// something like a thrown int becomes "unknown fault". The pointer must not be null.
std::string faultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

tunvex::Error RegisterReceiver(std::string name, CustomReceiverFactory factory) {
  if (name.empty()) return NewError("custom receiver name cannot be empty");
  if (!factory) return NewError("custom receiver factory cannot be nil");
  receiverRegistry& r = registry();
  // Held exclusively over both the check and the insertion, so of two threads registering the same
  // name one succeeds and the other gets the error. The first factory stays in place.
  std::unique_lock lock(r.mu);
  if (r.registeredReceivers.count(name) != 0) {
    return fmt::Errorf("custom receiver name already registered: '%s'", name);
  }
  r.registeredReceivers.emplace(std::move(name), std::move(factory));
  return {};
}

Result<CustomReceiverPtr> customReceiverByName(std::string_view name) {
  CustomReceiverFactory factory;
  {
    receiverRegistry& r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.registeredReceivers.find(name);
    if (it == r.registeredReceivers.end()) return fmt::Errorf("custom receiver name not registered: '%s'", name);
    // Copied so that the factory runs after the lock is released. A factory that registers or
    // looks up a receiver itself would otherwise wait on a lock its own thread holds.
    factory = it->second;
  }
  CustomReceiverPtr receiver = factory();
  if (!receiver) return fmt::Errorf("cannot instantiate receiver with name='%s'", name);
  return receiver;
}

void customReceiverDispatcher::Dispatch(std::string_view message, LogLevel level, const LogContextInterface& context,
                                        const ErrorCallback& errorFunc) {
  // Covers the formatter and the receiver, turning whatever they throw into an error for
  // errorFunc. A fault thrown by errorFunc inside the block is caught as well and leads to a
  // second call of it.
  try {
    std::string text = formatter_->Format(message, level, context);
    if (tunvex::Error err = innerReceiver->ReceiveMessage(text, level, context)) errorFunc(err);
  } catch (...) {
    errorFunc(fmt::Errorf("panic in custom receiver '%s'.Dispatch: %s", customReceiverName,
                          faultText(std::current_exception())));
  }
}

void customReceiverDispatcher::Flush() { innerReceiver->Flush(); }

tunvex::Error customReceiverDispatcher::Close() {
  innerReceiver->Flush();
  return innerReceiver->Close();
}

std::string customReceiverDispatcher::String() const {
  std::string data;
  // Each attribute adds a pair with a trailing space: a=1 and b=2 give "<a, 1> <b, 2> ".
  for (const auto& [k, v] : usedArgs.XmlCustomAttrs) data += fmt::Sprintf("<%s, %s> ", k, v);
  return fmt::Sprintf("Custom receiver %s [fmt='%s'],[data='%s'],[inner='%s']\n", customReceiverName,
                      formatter_->String(), data, innerReceiver->String());
}

Result<std::shared_ptr<customReceiverDispatcher>> NewCustomReceiverDispatcher(FormatterPtr formatter,
                                                                              std::string customReceiverName,
                                                                              CustomReceiverInitArgs cArgs) {
  if (!formatter) return NewError("formatter cannot be nil");
  if (customReceiverName.empty()) return NewError("custom receiver name cannot be empty");
  Result<CustomReceiverPtr> receiver = customReceiverByName(customReceiverName);
  if (!receiver.ok()) return receiver.err;
  // AfterParse has to see cArgs before the next statement moves them into the dispatcher.
  if (tunvex::Error err = receiver.value->AfterParse(cArgs)) return err;
  return std::make_shared<customReceiverDispatcher>(std::move(formatter), std::move(receiver.value),
                                                    std::move(customReceiverName), std::move(cArgs));
}

Result<std::shared_ptr<customReceiverDispatcher>> NewCustomReceiverDispatcherByValue(FormatterPtr formatter,
                                                                                     CustomReceiverPtr customReceiver,
                                                                                     std::string name,
                                                                                     CustomReceiverInitArgs cArgs) {
  if (!formatter) return NewError("formatter cannot be nil");
  if (!customReceiver) return NewError("customReceiver cannot be nil");
  // The receiver and cArgs are copied, not moved, because AfterParse still needs both; if it
  // fails, the new dispatcher is discarded. An empty name is accepted here, unlike in the variant
  // that looks the receiver up.
  auto d = std::make_shared<customReceiverDispatcher>(std::move(formatter), customReceiver, std::move(name), cArgs);
  if (tunvex::Error err = customReceiver->AfterParse(cArgs)) return err;
  return d;
}

// dispatcherInterface has no String of its own, so the concrete kind is found by casts; any other
// kind yields an empty text.
std::string dispatcherText(const dispatcherInterface& d) {
  if (const auto* s = dynamic_cast<const splitDispatcher*>(&d)) return s->String();
  if (const auto* f = dynamic_cast<const filterDispatcher*>(&d)) return f->String();
  if (const auto* c = dynamic_cast<const customReceiverDispatcher*>(&d)) return c->String();
  return {};
}

}  // namespace tunvex::logging
