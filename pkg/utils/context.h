// The per-thread context of a request: region, availability zone, operator
// and departments, which the data model's insert hooks read for the thread
// that writes a record.
//
//   utils::SetThreadContext({.Region = "r1", .Az = "az1"});   // request layer
//   auto [region, az] = utils::GetRegionAz();                 // insert hook
//
// Values are keyed by the thread's number (ThreadNumber). A thread's entries
// are removed by ClearThreadContext and, at the latest, when the thread
// ends, so the maps hold at most one entry per live thread. This tool itself
// records no context: its threads read an empty region and zone and no
// departments.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tunvex::utils {

// The calling thread's number: fixed at its first use, from a process-wide
// counter, never reused by a later thread.
int64_t ThreadNumber();

// The maps behind the context, guarded by `mutex`. Write them only through
// SetThreadContext / ClearThreadContext, which also arrange the removal at
// thread end.
extern std::mutex& mutex;
extern std::map<int64_t, std::string>& RegionMap;
extern std::map<int64_t, std::string>& AzMap;
extern std::map<int64_t, std::string>& OperatorMap;  // read by nothing in this tool
extern std::map<int64_t, std::vector<std::string>>& DepartmentsMap;

struct ThreadContext {
  std::string Region;
  std::string Az;
  std::string Operator;
  std::optional<std::vector<std::string>> Departments;  // none: no department list
};

// Records ctx for the calling thread, replacing what it had.
void SetThreadContext(ThreadContext ctx);
// Removes the calling thread's entries.
void ClearThreadContext();

// The calling thread's region and zone; "" for a missing entry.
std::pair<std::string, std::string> GetRegionAz();
// The calling thread's departments; none when it has no entry.
std::optional<std::vector<std::string>> GetDepartments();

}  // namespace tunvex::utils
