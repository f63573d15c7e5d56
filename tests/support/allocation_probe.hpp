#pragma once
// Watches the largest single allocation, and the sum of all allocations, made while a probe
// is alive, so that a test can show that hostile lengths and counts reserve nothing ahead of
// the input and that decoded values cost memory in step with their encoding; and, on one
// thread, the most heap it held at once while a peak probe was alive (what one piece of work
// costs at its height, whatever it freed before it ended). The replacement allocation
// functions live in exactly one file of a test program: TESMIR_DEFINE_ALLOCATION_PROBE()
// expands to them.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// The blocks a thread holds while its peak probe runs, at their usable size, counted where
// they are allocated and where they are freed.
struct PeakState {
  bool on = false;
  std::int64_t live = 0;
  std::int64_t peak = 0;
};
inline thread_local PeakState t_peak;

// A block of at least `n` bytes (one byte for zero) aligned to `align`, counted by a live
// probe; null when the C allocator has none.
inline void* probed_allocate(std::size_t n, std::size_t align) noexcept {
  note_allocation(n);
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (n + align - 1) / align * align;
    if (rounded < n) return nullptr;
    p = std::aligned_alloc(align, rounded);
  }
  PeakState& m = t_peak;
  if (p != nullptr && m.on) {
    m.live += static_cast<std::int64_t>(::malloc_usable_size(p));
    if (m.live > m.peak) m.peak = m.live;
  }
  return p;
}

inline void probed_free(void* p) noexcept {
  if (p == nullptr) return;
  PeakState& m = t_peak;
  if (m.on) m.live -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}

// The most heap this thread held at once since the probe began, above what it held then.
class PeakProbe {
 public:
  PeakProbe() { t_peak = PeakState{true, 0, 0}; }
  ~PeakProbe() { t_peak.on = false; }
  PeakProbe(const PeakProbe&) = delete;
  PeakProbe& operator=(const PeakProbe&) = delete;
  std::size_t peak() const { return static_cast<std::size_t>(t_peak.peak); }
};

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

// Every replaceable form of operator new and delete is replaced, so that whatever form the
// library or the standard library uses (std::stable_sort's buffer comes from the nothrow
// form, over-aligned types from the aligned ones), memory is always freed by the allocator
// that gave it. Plain and aligned blocks both come from the C allocator, so any delete frees
// any block with free().
#define TESMIR_DEFINE_ALLOCATION_PROBE()                                                             \
  _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")                                   \
  void* operator new(std::size_t n) {                                                                \
    if (void* p = ::tesmir::test::probed_allocate(n, alignof(std::max_align_t))) return p;           \
    throw std::bad_alloc();                                                                          \
  }                                                                                                  \
  void* operator new[](std::size_t n) { return ::operator new(n); }                                  \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                                \
    return ::tesmir::test::probed_allocate(n, alignof(std::max_align_t));                            \
  }                                                                                                  \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                              \
    return ::tesmir::test::probed_allocate(n, alignof(std::max_align_t));                            \
  }                                                                                                  \
  void* operator new(std::size_t n, std::align_val_t a) {                                            \
    if (void* p = ::tesmir::test::probed_allocate(n, static_cast<std::size_t>(a))) return p;         \
    throw std::bad_alloc();                                                                          \
  }                                                                                                  \
  void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }           \
  void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {            \
    return ::tesmir::test::probed_allocate(n, static_cast<std::size_t>(a));                          \
  }                                                                                                  \
  void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {          \
    return ::tesmir::test::probed_allocate(n, static_cast<std::size_t>(a));                          \
  }                                                                                                  \
  void operator delete(void* p) noexcept { ::tesmir::test::probed_free(p); }                                           \
  void operator delete[](void* p) noexcept { ::tesmir::test::probed_free(p); }                                         \
  void operator delete(void* p, std::size_t) noexcept { ::tesmir::test::probed_free(p); }                              \
  void operator delete[](void* p, std::size_t) noexcept { ::tesmir::test::probed_free(p); }                            \
  void operator delete(void* p, const std::nothrow_t&) noexcept { ::tesmir::test::probed_free(p); }                    \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { ::tesmir::test::probed_free(p); }                  \
  void operator delete(void* p, std::align_val_t) noexcept { ::tesmir::test::probed_free(p); }                         \
  void operator delete[](void* p, std::align_val_t) noexcept { ::tesmir::test::probed_free(p); }                       \
  void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::tesmir::test::probed_free(p); }            \
  void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::tesmir::test::probed_free(p); }          \
  void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { ::tesmir::test::probed_free(p); }  \
  void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { ::tesmir::test::probed_free(p); }
