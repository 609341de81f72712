#include "pkg/logging/context.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "pkg/base/fmt.h"
#include "pkg/logging/logging.h"

namespace tunvex::logging {

namespace {

// ---- dotted names ----

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isOpen(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool isClose(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

// At s[i] starts the keyword "operator" (as a whole word): the index after
// its symbol ("()", "[]", "<<=", " new", " int", ...), else i.
size_t skipOperator(std::string_view s, size_t i) {
  constexpr std::string_view kOp = "operator";
  if (s.substr(i, kOp.size()) != kOp) return i;
  if (i > 0 && isIdentChar(s[i - 1])) return i;
  size_t j = i + kOp.size();
  if (j < s.size() && isIdentChar(s[j])) return i;  // an identifier such as "operators"
  if (s.substr(j, 2) == "()" || s.substr(j, 2) == "[]") return j + 2;
  if (j < s.size() && s[j] == ' ') {
    // new, delete, new[], delete[] or a conversion: up to the parameters.
    int depth = 0;
    while (j < s.size()) {
      if (s[j] == '<') ++depth;
      if (s[j] == '>') --depth;
      if (depth == 0 && s[j] == '(') break;
      ++j;
    }
    return j;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
  return j;
}

// Index after the bracket group that starts at s[i].
size_t skipGroup(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    size_t op = skipOperator(s, i);
    if (op != i) {
      i = op - 1;
      continue;
    }
    if (isOpen(s[i])) ++depth;
    if (isClose(s[i]) && --depth == 0) return i + 1;
  }
  return s.size();
}

// Where the qualified name starts: after the return type and keywords
// that precede the first parameter list.
size_t nameStart(std::string_view s) {
  size_t lastSpace = std::string_view::npos, prevSpace = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t op = skipOperator(s, i);
    if (op != i) {
      i = op;
      continue;
    }
    char c = s[i];
    if (c == '(' && i > 0 && s[i - 1] != ':' && s[i - 1] != ' ') break;  // the parameters
    if (isOpen(c)) {
      i = skipGroup(s, i);
      continue;
    }
    if (c == ' ') {
      prevSpace = lastSpace;
      lastSpace = i;
    }
    ++i;
  }
  if (lastSpace == std::string_view::npos) return 0;
  // "operator new" and conversions carry a blank of their own.
  size_t from = prevSpace == std::string_view::npos ? 0 : prevSpace + 1;
  std::string_view before = s.substr(from, lastSpace - from);
  if (before.ends_with("operator") && (before.size() == 8 || !isIdentChar(before[before.size() - 9]))) {
    return prevSpace == std::string_view::npos ? 0 : prevSpace + 1;
  }
  return lastSpace + 1;
}

std::vector<std::string_view> nameComponents(std::string_view s) {
  std::vector<std::string_view> out;
  size_t cur = nameStart(s);
  while (cur < s.size()) {
    size_t j = skipOperator(s, cur);
    while (j < s.size()) {
      if (s.substr(j, 2) == "::") break;
      char c = s[j];
      if (c == ' ' || (c == '(' && j > cur)) break;
      j = isOpen(c) ? skipGroup(s, j) : j + 1;
    }
    out.push_back(s.substr(cur, j - cur));
    // Parameters and qualifiers (" const", " &&") up to a nested name.
    while (j < s.size() && s.substr(j, 2) != "::") j = isOpen(s[j]) ? skipGroup(s, j) : j + 1;
    if (j >= s.size()) break;
    cur = j + 2;
  }
  return out;
}

}  // namespace

namespace {

// The name without the template arguments written after it: g++ appends
// " [with T = int]", clang " [T = int]".
std::string_view withoutTemplateArgs(std::string_view name) {
  if (size_t with = name.find(" [with "); with != std::string_view::npos) return name.substr(0, with);
  if (!name.ends_with(']')) return name;
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ']') ++depth;
    if (name[i] == '[' && --depth == 0) {
      if (i > 0 && name[i - 1] == ' ' && name.substr(i).find(" = ") != std::string_view::npos) {
        return name.substr(0, i - 1);
      }
      break;
    }
  }
  return name;
}

}  // namespace

std::string dottedFuncName(std::string_view name) {
  name = withoutTemplateArgs(name);
  std::string out;
  bool afterLambda = false;
  const std::vector<std::string_view> comps = nameComponents(name);
  for (size_t i = 0; i < comps.size(); ++i) {
    std::string_view comp = comps[i];
    std::string_view part;
    bool lambda = false;
    if (comp == "{anonymous}" || comp == "(anonymous namespace)" || comp.empty()) continue;
    // clang names a lambda's class "(anonymous class)" (its call operator
    // follows) or "(lambda at FILE:LINE:COLUMN)".
    bool clangLambda = (comp == "(anonymous class)" && i + 1 < comps.size() && comps[i + 1] == "operator()") ||
                       comp.starts_with("(lambda at ");
    if (comp.starts_with("<lambda") || comp.starts_with("{lambda") || clangLambda) {
      part = "lambda";
      lambda = true;
    } else if (skipOperator(comp, 0) != 0) {
      if (afterLambda && comp == "operator()") continue;  // the call operator of a lambda
      part = comp;
    } else {
      part = comp.substr(0, comp.find_first_of("<["));  // template arguments, ABI tags
    }
    afterLambda = lambda;
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('.');
    out.append(part);
  }
  return out;
}

namespace {

// ---- caller records ----

std::string readWorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "/";
  std::string dir = buf;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// Paths equal, or one is the other with more leading directories.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a.size() < b.size()) std::swap(a, b);
  return a == b || (a.ends_with(b) && a[a.size() - b.size() - 1] == '/');
}

struct LocationKey {
  const char* file;
  const char* func;
  uint_least32_t line;
  uint_least32_t column;
  bool operator==(const LocationKey&) const = default;
};

struct LocationHash {
  size_t operator()(const LocationKey& k) const {
    size_t h = std::hash<const void*>()(k.file);
    h = h * 31 + std::hash<const void*>()(k.func);
    h = h * 31 + k.line;
    return h * 31 + k.column;
  }
};

using CallerPtr = std::shared_ptr<const callerRecord>;
using FramesPtr = std::shared_ptr<const std::vector<CallerPtr>>;

// The caller cache: call sites seen through std::source_location, and the
// logical frames (inlined calls expanded, innermost first) of every code
// address a stack walk has met. Entries are added once and live until exit.
struct CallerCache {
  std::shared_mutex stackCacheLock;
  std::unordered_map<LocationKey, CallerPtr, LocationHash> byLocation;
  std::unordered_map<uintptr_t, FramesPtr> stackCache;
};

CallerCache& callerCache() {
  static auto* cache = new CallerCache();
  return *cache;
}

// ---- stack walking ----

struct RawFrame {
  std::string file;
  int line = 0;
  std::string func;
};

// What the libbacktrace callbacks fill; one object serves as the data of
// both the result and the error callback of a call.
struct WalkData {
  std::vector<uintptr_t> pcs;
  std::vector<RawFrame> raw;
  std::string sym;
  std::string error;
};

void onBacktraceError(void* data, const char* msg, int errnum) {
  if (data == nullptr) return;
  auto* walk = static_cast<WalkData*>(data);
  if (!walk->error.empty()) return;
  walk->error = msg != nullptr ? msg : "unknown error";
  if (errnum > 0) walk->error += fmt::Sprintf(" (errno %d)", errnum);
}

backtrace_state* btState() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, onBacktraceError, nullptr);
  return state;
}

std::string demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out = d;
  std::free(d);
  return out;
}

int onPcInfo(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
  static_cast<WalkData*>(data)->raw.push_back(
      RawFrame{filename != nullptr ? filename : "", lineno, function != nullptr ? function : ""});
  return 0;
}

void onSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) static_cast<WalkData*>(data)->sym = symname;
}

// The logical frames at one code address, from the cache or resolved now.
FramesPtr framesAt(uintptr_t pc) {
  CallerCache& cache = callerCache();
  {
    std::shared_lock lock(cache.stackCacheLock);
    auto it = cache.stackCache.find(pc);
    if (it != cache.stackCache.end()) return it->second;
  }
  WalkData walk;
  backtrace_pcinfo(btState(), pc, onPcInfo, onBacktraceError, &walk);
  if (walk.raw.empty()) walk.raw.push_back(RawFrame{});
  // Debug information names an inlined function by its own name only; the
  // symbol table gives the outermost function its qualified name.
  RawFrame& outer = walk.raw.back();
  if (!outer.func.starts_with("_Z")) {
    backtrace_syminfo(btState(), pc, onSymInfo, onBacktraceError, &walk);
    if (!walk.sym.empty()) outer.func = walk.sym;
  }
  auto frames = std::make_shared<std::vector<CallerPtr>>();
  for (const RawFrame& f : walk.raw) {
    frames->push_back(std::make_shared<callerRecord>(makeCallerRecord(demangle(f.func), f.file, f.line)));
  }
  std::unique_lock lock(cache.stackCacheLock);
  return cache.stackCache.emplace(pc, std::move(frames)).first->second;
}

int onPc(void* data, uintptr_t pc) {
  auto& pcs = static_cast<WalkData*>(data)->pcs;
  pcs.push_back(pc);
  return pcs.size() >= 128 ? 1 : 0;
}

Result<CallerPtr> callerFromStack(int skip, const std::source_location& loc) {
  if (btState() == nullptr) return NewError("can not read the stack: no backtrace state");
  WalkData walk;
  backtrace_simple(btState(), 0, onPc, onBacktraceError, &walk);
  if (walk.pcs.empty()) return NewError("can not read the stack: " + (walk.error.empty() ? "no frames" : walk.error));
  std::vector<CallerPtr> frames;
  for (uintptr_t pc : walk.pcs) {
    FramesPtr at = framesAt(pc);
    frames.insert(frames.end(), at->begin(), at->end());
  }
  // The caller that loc describes is the innermost frame of its file,
  // preferably on its line (the frames inside the library come first).
  size_t found = frames.size();
  for (size_t i = 0; i < frames.size() && found == frames.size(); ++i) {
    if (samePath(frames[i]->fullPath, loc.file_name()) && frames[i]->line == static_cast<int>(loc.line())) found = i;
  }
  for (size_t i = 0; i < frames.size() && found == frames.size(); ++i) {
    if (samePath(frames[i]->fullPath, loc.file_name())) found = i;
  }
  if (found == frames.size()) {
    return fmt::Errorf("can not find the frame of %s:%d on the stack", loc.file_name(), loc.line());
  }
  size_t target = found + static_cast<size_t>(skip);
  if (target >= frames.size()) {
    return fmt::Errorf("the stack has no frame %d levels above %s:%d", skip, loc.file_name(), loc.line());
  }
  return frames[target];
}

}  // namespace

const std::string& workingDir() {
  static const std::string* dir = new std::string(readWorkingDir());  // read by records until exit
  return *dir;
}

callerRecord makeCallerRecord(std::string_view rawFunc, std::string_view fullPath, int line) {
  callerRecord r;
  r.funcName = dottedFuncName(rawFunc);
  const std::string& wd = workingDir();
  if (r.funcName.starts_with(wd)) r.funcName.erase(0, wd.size());
  r.line = line;
  r.fullPath = std::string(fullPath);
  r.shortPath = r.fullPath.starts_with(wd) ? r.fullPath.substr(wd.size()) : r.fullPath;
  r.codePath = r.fullPath;
  if (size_t at = r.codePath.find(std::string(BuildDir) + "/"); at != std::string::npos) {
    r.codePath.erase(at, BuildDir.size() + 1);
  }
  size_t slash = r.fullPath.rfind('/');
  r.fileName = slash == std::string::npos ? r.fullPath : r.fullPath.substr(slash + 1);
  return r;
}

namespace {

// The caller record of a call site seen through std::source_location, from
// the cache or made now.
const CallerPtr& callerAtLocation(const std::source_location& loc) {
  CallerCache& cache = callerCache();
  const LocationKey key{loc.file_name(), loc.function_name(), loc.line(), loc.column()};
  {
    std::shared_lock lock(cache.stackCacheLock);
    auto it = cache.byLocation.find(key);
    if (it != cache.byLocation.end()) return it->second;
  }
  auto record = std::make_shared<const callerRecord>(
      makeCallerRecord(loc.function_name(), loc.file_name(), static_cast<int>(loc.line())));
  std::unique_lock lock(cache.stackCacheLock);
  return cache.byLocation.emplace(key, std::move(record)).first->second;
}

// A per-thread look-aside of the call sites this thread logged from, so a
// record takes no lock for its caller. Entries point into the caller cache,
// which never drops or changes one, so they never go stale.
struct siteSlot {
  const char* file;
  const char* func;
  uint_least32_t line;
  uint_least32_t column;
  const callerRecord* record;
};
constexpr size_t kSiteSlots = 64;  // a power of two
thread_local siteSlot t_sites[kSiteSlots];

[[gnu::hot]] const callerRecord* cachedCallerAt(const std::source_location& loc) {
  size_t h = reinterpret_cast<uintptr_t>(loc.file_name()) >> 3;
  h = (h * 31 + loc.line()) * 31 + loc.column();
  siteSlot& slot = t_sites[(h ^ (h >> 7)) & (kSiteSlots - 1)];
  if (slot.record != nullptr && slot.file == loc.file_name() && slot.line == loc.line() &&
      slot.column == loc.column() && slot.func == loc.function_name()) {
    return slot.record;
  }
  const callerRecord* record = callerAtLocation(loc).get();
  slot = siteSlot{loc.file_name(), loc.function_name(), loc.line(), loc.column(), record};
  return record;
}

// The calling thread's trace id, copied once from GetTraceId (which never
// changes it for the thread).
struct threadTraceId {
  uint8_t len = 0;
  char text[40] = {};
};
thread_local threadTraceId t_traceId;

}  // namespace

Result<std::shared_ptr<const callerRecord>> extractCallerInfo(int skip, const std::source_location& loc) {
  if (skip < 0) return NewError("can not skip negative stack frames");
  if (skip > 0) return callerFromStack(skip, loc);
  return callerAtLocation(loc);
}

[[gnu::hot]] tunvex::Error fillContext(recordContext& out, int skip, const std::source_location& loc,
                                       const std::any& custom) {
  const TimePoint callTime = std::chrono::system_clock::now();
  const callerRecord* caller = nullptr;
  tunvex::Error err;
  if (skip < 0) {
    err = NewError("can not skip negative stack frames");
  } else if (skip == 0) {
    caller = cachedCallerAt(loc);
  } else {
    // Frames found by a stack walk live in the stack cache until exit.
    Result<CallerPtr> found = callerFromStack(skip, loc);
    if (found.ok()) caller = found.value.get();
    err = found.err;
  }
  if (caller == nullptr) {
    out.caller_ = nullptr;
    out.custom_.reset();
    out.callTime_ = callTime;
    out.shared_ = std::make_shared<errorContext>(callTime, err);
    return err;
  }
  if (t_traceId.len == 0) {
    std::string id = GetTraceId();
    t_traceId.len = static_cast<uint8_t>(std::min(id.size(), sizeof t_traceId.text));
    std::memcpy(t_traceId.text, id.data(), t_traceId.len);
  }
  out.caller_ = caller;
  out.shared_.reset();
  out.callTime_ = callTime;
  if (custom.has_value()) {
    out.custom_ = custom;
  } else {
    out.custom_.reset();  // the usual case: no copy to make
  }
  out.traceIdLen_ = t_traceId.len;
  std::memcpy(out.traceId_, t_traceId.text, t_traceId.len);
  return {};
}

const std::any& recordContext::CustomContext() const {
  static const std::any& none = *new std::any();  // never destroyed: read until exit
  if (caller_ != nullptr) return custom_;
  return shared_ ? shared_->CustomContext() : none;
}

errorContext::errorContext(TimePoint errorTime, tunvex::Error err) : errorTime_(errorTime), err_(std::move(err)) {
  const std::string text = err_.Text();
  auto describe = [&](std::string_view op) { return fmt::Sprintf("%s() error: %s", op, text); };
  func_ = describe("Func");
  shortPath_ = describe("ShortPath");
  codePath_ = describe("CodePath");
  fullPath_ = describe("FullPath");
  fileName_ = describe("FileName");
  traceId_ = describe("TraceId");
}

const std::any& errorContext::CustomContext() const {
  static const std::any& none = *new std::any();  // never destroyed: read until exit
  return none;
}

std::pair<ContextPtr, tunvex::Error> specifyContext(int skip, const std::source_location& loc, std::any custom) {
  const TimePoint callTime = std::chrono::system_clock::now();
  Result<std::shared_ptr<const callerRecord>> caller =
      skip < 0 ? Result<std::shared_ptr<const callerRecord>>(NewError("can not skip negative stack frames"))
               : extractCallerInfo(skip, loc);
  if (!caller.ok()) return {std::make_shared<errorContext>(callTime, caller.err), caller.err};
  return {std::make_shared<logContext>(std::move(caller.value), GetTraceId(), callTime, std::move(custom)),
          tunvex::Error()};
}

}  // namespace tunvex::logging
