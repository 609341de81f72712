// Keeping a fault in a background thread from ending the process, and
// stacks as text for the log.
//
//   std::thread([] { utils::RunWithRecover([] { monitor(); }); }).detach();
//
//   try { ... } catch (...) { utils::DeferRecover(); }   // same, by hand
//
//   logging::Errorf("%s", utils::PanicCoreStackFull());
//
// A stack text is the calling thread's stack, symbolised from the
// program's debug information (function, then "\t" file:line per frame).
// C++ has no way to walk another thread's stack from outside, so the text of
// "all threads" gives the calling thread's stack followed by one line per
// other thread of the process (its id and name). The frames of the capture
// and of the recovery helpers themselves are never part of a stack text.
// A fault caught after it unwound the stack cannot show the frames that
// raised it: the stack is the one of the place that caught it.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tunvex::utils {

// Inside a catch handler: stops the fault being handled, logs at error
// level "received from panic %v" with the fault's value, then the text of
// PanicCoreStack. Outside a handler (the thread ends normally), and for a
// thread's cancellation (which the handler must rethrow), it does nothing.
// Never throws.
void DeferRecover();

// Runs body; a fault escaping it is handled by DeferRecover and the call
// returns normally. Thread cancellation is passed on, never swallowed.
template <class F>
void RunWithRecover(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    // Thread cancellation unwinds as a foreign exception, which has no
    // exception_ptr: it must go on, or the process would terminate.
    if (!std::current_exception()) throw;
    DeferRecover();
  }
}

// The calling thread's stack, at most 10240 bytes, without trailing line
// breaks.
std::string PanicCoreStack();

// The calling thread's stack under a "thread <id> [<name>]:" header, then
// one line per other thread of the process; at most 102400 bytes, without
// trailing line breaks.
std::string PanicCoreStackFull();

}  // namespace tunvex::utils
