// Replaces the global operator new of the benchmark binary to count heap
// allocations. In a file of its own so that no caller inlines the pairing of
// these operators with free(). Every other allocation form (arrays, nothrow)
// ends in these.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocs{0};
thread_local uint64_t t_allocs = 0;

namespace {

void count() {
  if (g_counting.load(std::memory_order_relaxed)) {
    ++t_allocs;
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void* operator new(std::size_t n) {
  count();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

void* operator new(std::size_t n, std::align_val_t a) {
  count();
  auto al = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
