#pragma once
// Watches the largest single allocation, and the sum of all allocations, made while a probe
// is alive, so that a test can show that hostile lengths and counts reserve nothing ahead of
// the input and that decoded values cost memory in step with their encoding. The replacement
// allocation functions live in exactly one file of a test program:
// TESMIR_DEFINE_ALLOCATION_PROBE() expands to them.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tesmir::test {

inline std::atomic<bool> g_probe_active{false};
inline std::atomic<std::size_t> g_probe_largest{0};
inline std::atomic<std::size_t> g_probe_total{0};

inline void note_allocation(std::size_t n) {
  if (!g_probe_active.load(std::memory_order_relaxed)) return;
  g_probe_total.fetch_add(n, std::memory_order_relaxed);
  std::size_t prev = g_probe_largest.load(std::memory_order_relaxed);
  while (n > prev && !g_probe_largest.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
  }
}

class AllocationProbe {
 public:
  AllocationProbe() {
    g_probe_largest = 0;
    g_probe_total = 0;
    g_probe_active = true;
  }
  ~AllocationProbe() { g_probe_active = false; }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  std::size_t largest() const { return g_probe_largest.load(); }
  // Every byte allocated, whether or not it has been freed since.
  std::size_t total() const { return g_probe_total.load(); }
};

}  // namespace tesmir::test

#define TESMIR_DEFINE_ALLOCATION_PROBE()                                            \
  _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")                  \
  void* operator new(std::size_t n) {                                               \
    ::tesmir::test::note_allocation(n);                                             \
    if (void* p = std::malloc(n ? n : 1)) return p;                                 \
    throw std::bad_alloc();                                                         \
  }                                                                                 \
  void* operator new[](std::size_t n) { return ::operator new(n); }                 \
  void operator delete(void* p) noexcept { std::free(p); }                          \
  void operator delete[](void* p) noexcept { std::free(p); }                        \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }             \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
