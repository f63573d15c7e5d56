#pragma once
// Running n independent pieces of work side by side: `ParallelFor(n, job)` calls job(i) once
// for every i < n, on whatever threads it has, and returns when all have returned. The
// caller's thread may run any or all of them itself, so a runner with no threads free is
// never waited on.
#include <cstddef>
#include <functional>

namespace tesmir {

using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)>;

// Every piece in turn on the caller's thread.
inline void serial_for(std::size_t n, const std::function<void(std::size_t)>& job) {
  for (std::size_t i = 0; i < n; ++i) job(i);
}

}  // namespace tesmir
