#include "p2p/libp2p/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tesmir::libp2p {

namespace {

// A hand-back walks the allocator's free lists, a few milliseconds for a large heap: it is
// worth it for this much at most once a second. What is said to be let go is often freed a
// little later (the last holder of a buffer lets it go after the cache or the session does),
// so for a while after each release the free memory is handed back again now and then.
constexpr std::size_t kHandBackAfter = 32u << 20;
constexpr auto kHandBackPeriod = std::chrono::seconds(1);
constexpr auto kAfterReleasePeriod = std::chrono::seconds(5);
constexpr auto kAfterReleaseFor = std::chrono::seconds(30);

std::atomic<std::size_t> g_released{0};
std::atomic<std::int64_t> g_last_release_ns{0};
std::atomic<std::int64_t> g_last_ns{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr std::int64_t ns(std::chrono::seconds d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

void memory_released(std::size_t bytes) {
  g_released.fetch_add(bytes, std::memory_order_relaxed);
  g_last_release_ns.store(now_ns(), std::memory_order_relaxed);
  hand_back_memory();
}

void hand_back_memory() {
  const std::int64_t now = now_ns();
  std::int64_t last = g_last_ns.load(std::memory_order_relaxed);
  const std::int64_t since = now - last;
  if (since < ns(kHandBackPeriod)) return;
  const bool much = g_released.load(std::memory_order_relaxed) >= kHandBackAfter;
  const std::int64_t last_release = g_last_release_ns.load(std::memory_order_relaxed);
  const bool lately = last_release != 0 && now - last_release <= ns(kAfterReleaseFor) && since >= ns(kAfterReleasePeriod);
  if (!much && !lately) return;
  // One caller wins the turn; the others leave it to it.
  if (!g_last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  g_released.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

}  // namespace tesmir::libp2p
