/*
 * Keeps request context in process-wide maps keyed by a per-thread number, with one mutex guarding
 * them all. Setting a context also arms a thread-local object whose destructor clears the entries
 * at thread end. Getters return copies, so results stay valid after the lock is released.
 */
#include "pkg/utils/context.h"

#include <atomic>

namespace tunvex::utils {

// Never destroyed: a thread that ends while the process exits still removes
// its entries safely.
std::mutex& mutex = *new std::mutex();
std::map<int64_t, std::string>& RegionMap = *new std::map<int64_t, std::string>();
std::map<int64_t, std::string>& AzMap = *new std::map<int64_t, std::string>();
std::map<int64_t, std::string>& OperatorMap = *new std::map<int64_t, std::string>();
std::map<int64_t, std::vector<std::string>>& DepartmentsMap = *new std::map<int64_t, std::vector<std::string>>();

namespace {

std::atomic<int64_t> g_thread_counter{0};

// Removes the thread's entries when the thread ends, once it recorded any.
struct ThreadEndCleanup {
  bool armed = false;
  ~ThreadEndCleanup() {
    if (armed) ClearThreadContext();
  }
};

thread_local ThreadEndCleanup t_cleanup;

}  // namespace

int64_t ThreadNumber() {
  // fetch_add returns the old value, so the first caller gets 1.
  thread_local int64_t number = g_thread_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return number;
}

void SetThreadContext(ThreadContext ctx) {
  int64_t id = ThreadNumber();
  // Armed before the maps change, so entries are still removed if a later insertion throws.
  t_cleanup.armed = true;
  std::lock_guard lock(mutex);
  RegionMap[id] = std::move(ctx.Region);
  AzMap[id] = std::move(ctx.Az);
  OperatorMap[id] = std::move(ctx.Operator);
  if (ctx.Departments) {
    DepartmentsMap[id] = std::move(*ctx.Departments);
  } else {
    // Without this, GetDepartments would return the previous context's list; an empty list is
    // stored and stays distinct from none.
    DepartmentsMap.erase(id);
  }
}

void ClearThreadContext() {
  int64_t id = ThreadNumber();
  std::lock_guard lock(mutex);
  RegionMap.erase(id);
  AzMap.erase(id);
  OperatorMap.erase(id);
  DepartmentsMap.erase(id);
}

std::pair<std::string, std::string> GetRegionAz() {
  int64_t id = ThreadNumber();
  std::lock_guard lock(mutex);
  std::pair<std::string, std::string> out;
  // find, unlike operator[], adds no entry for a thread whose cleanup was never armed.
  if (auto it = RegionMap.find(id); it != RegionMap.end()) out.first = it->second;
  if (auto it = AzMap.find(id); it != AzMap.end()) out.second = it->second;
  return out;
}

std::optional<std::vector<std::string>> GetDepartments() {
  int64_t id = ThreadNumber();
  std::lock_guard lock(mutex);
  auto it = DepartmentsMap.find(id);
  if (it == DepartmentsMap.end()) return std::nullopt;
  return it->second;
}

}  // namespace tunvex::utils
