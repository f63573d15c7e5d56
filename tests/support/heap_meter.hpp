#pragma once
// The most heap one thread held at once while a meter was running on it, above what it held
// when the meter started: what one piece of work costs in memory at its peak, whatever it
// freed before it ended. Blocks are counted at their usable size on the thread that allocates
// them and on the thread that frees them; work on other threads is not seen.
//
// The replacement allocation functions live in exactly one file of a program:
// TESMIR_DEFINE_HEAP_METER() expands to them.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tesmir::test {

struct HeapMeterState {
  bool on = false;
  std::int64_t live = 0;
  std::int64_t peak = 0;
};

inline thread_local HeapMeterState g_heap_meter;

inline void* metered_allocate(std::size_t n, std::size_t align) noexcept {
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (n + align - 1) / align * align;
    if (rounded >= n) p = std::aligned_alloc(align, rounded);
  }
  HeapMeterState& m = g_heap_meter;
  if (p != nullptr && m.on) {
    m.live += static_cast<std::int64_t>(::malloc_usable_size(p));
    if (m.live > m.peak) m.peak = m.live;
  }
  return p;
}

inline void metered_free(void* p) noexcept {
  if (p == nullptr) return;
  HeapMeterState& m = g_heap_meter;
  if (m.on) m.live -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}

class HeapMeter {
 public:
  HeapMeter() { g_heap_meter = HeapMeterState{true, 0, 0}; }
  ~HeapMeter() { g_heap_meter.on = false; }
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;
  // Bytes above the starting point at the highest point so far.
  std::size_t peak() const { return static_cast<std::size_t>(g_heap_meter.peak); }
};

}  // namespace tesmir::test

// Every replaceable form of operator new and delete, so that whatever form a library uses,
// its blocks are counted and freed by the allocator that gave them.
#define TESMIR_DEFINE_HEAP_METER()                                                                   \
  _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")                                   \
  void* operator new(std::size_t n) {                                                                \
    if (void* p = ::tesmir::test::metered_allocate(n, alignof(std::max_align_t))) return p;          \
    throw std::bad_alloc();                                                                          \
  }                                                                                                  \
  void* operator new[](std::size_t n) { return ::operator new(n); }                                  \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                                \
    return ::tesmir::test::metered_allocate(n, alignof(std::max_align_t));                           \
  }                                                                                                  \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                              \
    return ::tesmir::test::metered_allocate(n, alignof(std::max_align_t));                           \
  }                                                                                                  \
  void* operator new(std::size_t n, std::align_val_t a) {                                            \
    if (void* p = ::tesmir::test::metered_allocate(n, static_cast<std::size_t>(a))) return p;        \
    throw std::bad_alloc();                                                                          \
  }                                                                                                  \
  void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }           \
  void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {            \
    return ::tesmir::test::metered_allocate(n, static_cast<std::size_t>(a));                         \
  }                                                                                                  \
  void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {          \
    return ::tesmir::test::metered_allocate(n, static_cast<std::size_t>(a));                         \
  }                                                                                                  \
  void operator delete(void* p) noexcept { ::tesmir::test::metered_free(p); }                        \
  void operator delete[](void* p) noexcept { ::tesmir::test::metered_free(p); }                      \
  void operator delete(void* p, std::size_t) noexcept { ::tesmir::test::metered_free(p); }           \
  void operator delete[](void* p, std::size_t) noexcept { ::tesmir::test::metered_free(p); }         \
  void operator delete(void* p, const std::nothrow_t&) noexcept { ::tesmir::test::metered_free(p); } \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { ::tesmir::test::metered_free(p); } \
  void operator delete(void* p, std::align_val_t) noexcept { ::tesmir::test::metered_free(p); }      \
  void operator delete[](void* p, std::align_val_t) noexcept { ::tesmir::test::metered_free(p); }    \
  void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::tesmir::test::metered_free(p); } \
  void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {                          \
    ::tesmir::test::metered_free(p);                                                                 \
  }                                                                                                  \
  void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {                  \
    ::tesmir::test::metered_free(p);                                                                 \
  }                                                                                                  \
  void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {                \
    ::tesmir::test::metered_free(p);                                                                 \
  }
