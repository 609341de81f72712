#include "pkg/utils/recover.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::utils {

// Named (not anonymous) so the capture's frames can be told apart from the
// caller's by their function names.
namespace stack_internal {

constexpr auto kReceivedPanic = "received from panic %v";
constexpr size_t kStackLimit = 10240;
constexpr size_t kFullStackLimit = 102400;

// Frames whose function names contain one of these belong to the capture
// or the recovery helpers and never appear in a stack text.
constexpr std::string_view kOwnFrames[] = {
    "tunvex::utils::stack_internal::",
    "tunvex::utils::PanicCoreStack",  // also PanicCoreStackFull
    "tunvex::utils::DeferRecover",
    "tunvex::utils::RunWithRecover<",
};

struct Frame {
  uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

// Missing debug information is not an error for us: such frames keep their
// addresses.
void ignoreError(void*, const char*, int) {}

backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return s;
}

// A symbol ("_Z..."), or with is_type a type name as type_info gives it.
std::string demangle(const char* name, bool is_type = false) {
  if (name == nullptr) return {};
  if (is_type || (name[0] == '_' && name[1] == 'Z')) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (d != nullptr) {
      std::string out = d;
      std::free(d);
      return out;
    }
  }
  return name;
}

int onFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  if (pc == 0 || pc == UINTPTR_MAX) return 0;
  auto* frames = static_cast<std::vector<Frame>*>(data);
  Frame f;
  f.pc = pc;
  f.function = demangle(function);
  if (file != nullptr) f.file = file;
  f.line = line;
  frames->push_back(std::move(f));
  return 0;
}

void onSymbol(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = demangle(name);
}

// Inlined helpers carry short names in the debug information, so their
// source files tell them apart too.
constexpr std::string_view kOwnFiles[] = {"pkg/utils/recover.h", "pkg/utils/recover.cpp"};

bool ownFrame(const Frame& f) {
  for (std::string_view marker : kOwnFrames) {
    if (f.function.find(marker) != std::string::npos) return true;
  }
  std::string_view file = f.file;
  for (std::string_view own : kOwnFiles) {
    if (file.size() >= own.size() && file.substr(file.size() - own.size()) == own) return true;
  }
  return false;
}

// The calling thread's frames, innermost first, without the capture's own.
__attribute__((noinline)) std::vector<Frame> captureFrames() {
  std::vector<Frame> frames;
  if (backtrace_state* s = state()) backtrace_full(s, 0, onFrame, ignoreError, &frames);
  size_t skip = 0;
  while (skip < frames.size() && ownFrame(frames[skip])) ++skip;
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(skip));
  // Debug information names functions of internal linkage (anonymous
  // namespaces, lambdas) without their scope. For the outermost function at
  // each address (inlined frames share it and come first) the symbol table
  // has the full name.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 < frames.size() && frames[i + 1].pc == frames[i].pc) continue;
    std::string symbol;
    if (state() != nullptr) backtrace_syminfo(state(), frames[i].pc, onSymbol, ignoreError, &symbol);
    if (!symbol.empty()) frames[i].function = std::move(symbol);
  }
  return frames;
}

void appendFrames(std::string& out, const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    out.append(f.function.empty() ? "??" : f.function);
    out.append("\n\t");
    if (!f.file.empty()) {
      fmt::AppendF(out, "%s:%d", f.file, f.line);
    } else {
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(f.pc), &info) != 0 && info.dli_fname != nullptr) {
        fmt::AppendF(out, "%s ", info.dli_fname);
      }
      fmt::AppendF(out, "pc=%#x", static_cast<uint64_t>(f.pc));
    }
    out.push_back('\n');
  }
}

std::string threadName(long tid) {
  std::ifstream in(fmt::Sprintf("/proc/self/task/%d/comm", static_cast<int64_t>(tid)));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<long> threadIds() {
  std::vector<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') ids.push_back(id);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Cut to at most limit bytes (never inside a UTF-8 character), then drop
// trailing line breaks.
std::string finish(std::string text, size_t limit) {
  if (text.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string faultValue(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    return f.error() ? f.error().Text() : std::string(f.what());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "fault of type " + (type != nullptr ? demangle(type->name(), true) : std::string("unknown"));
  }
}

}  // namespace stack_internal

std::string PanicCoreStack() {
  std::string out;
  stack_internal::appendFrames(out, stack_internal::captureFrames());
  return stack_internal::finish(std::move(out), stack_internal::kStackLimit);
}

std::string PanicCoreStackFull() {
  long self = ::gettid();
  std::string out;
  fmt::AppendF(out, "thread %d [%s]:\n", static_cast<int64_t>(self), stack_internal::threadName(self));
  stack_internal::appendFrames(out, stack_internal::captureFrames());
  for (long id : stack_internal::threadIds()) {
    if (id == self) continue;
    fmt::AppendF(out, "\nthread %d [%s]: stack not captured", static_cast<int64_t>(id), stack_internal::threadName(id));
  }
  return stack_internal::finish(std::move(out), stack_internal::kFullStackLimit);
}

void DeferRecover() {
  std::exception_ptr fault = std::current_exception();
  if (!fault) return;
  try {
    logging::Errorf(stack_internal::kReceivedPanic, stack_internal::faultValue(fault));
    logging::Errorf("%s", PanicCoreStack());
  } catch (...) {
    // Reporting must not raise a second fault from the thread's last act.
  }
}

}  // namespace tunvex::utils
