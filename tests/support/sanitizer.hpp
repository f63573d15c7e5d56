#pragma once
// Whether this program runs under AddressSanitizer (the sanitizer tree) or ThreadSanitizer (the
// thread-sanitizer tree), and what that does to the bounds a test holds the plain build to. A
// bound is written for the plain build and passed through these, so that it holds in every tree
// without loosening the plain one.
#include <cstddef>

namespace tesmir::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Resident memory: under AddressSanitizer every block carries redzones, every page of heap its
// shadow, and a freed block waits in the quarantine (256 MiB by default) before its memory is
// used again, so a program that churns through buffers stays that much larger after it has let
// them go. The quarantine is counted once; the rest grows with what the program holds. Under
// ThreadSanitizer each byte the program touches has four of shadow beside it, and each block
// a header of its own.
inline constexpr std::size_t kSanitizerResidentFactor = kAddressSanitized ? 2 : kThreadSanitized ? 5 : 1;
inline constexpr std::size_t kSanitizerQuarantine = kAddressSanitized ? std::size_t{256} << 20 : 0;

constexpr std::size_t resident_bound(std::size_t plain) {
  return plain * kSanitizerResidentFactor + kSanitizerQuarantine;
}

// Whether resident memory comes back once the program lets go of a peak. Under either
// sanitizer it does not, in any bound a test could hold: its allocator keeps the pages of freed
// blocks mapped for their next use and the shadow of the peak stays. What a test holds there is
// the heap in use, the bytes of the blocks still live.
inline constexpr bool kResidentComesBack = !kAddressSanitized && !kThreadSanitized;

// Waiting for a program to do something at its own pace (a node's start, a block it makes):
// the instrumented code runs several times slower, and ThreadSanitizer's slower still (each
// memory access checked against the others' history).
inline constexpr int kSanitizerSlowdown = kAddressSanitized ? 4 : kThreadSanitized ? 8 : 1;

template <class Duration>
constexpr Duration patient(Duration plain) {
  return plain * kSanitizerSlowdown;
}

}  // namespace tesmir::test
