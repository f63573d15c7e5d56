#pragma once
// The node's own background sweeps write records the apply loop may also be changing, and
// the store refuses a journaled write from any thread but the one that opened the bracket.
// The apply loop holds this exclusion from before its bracket opens until after it has
// committed or rolled back; each sweep write holds it across the re-read of the record it
// scanned and the write. A sweep write therefore lands between two transactions, outside
// every bracket: never undone by a rollback, and never over a record that changed since
// the scan. Each engine holds its own (`StateEngine::ledger_writes`): two engines in one
// process, as tests and benches build them, never wait for each other.
#include <atomic>
#include <cstddef>
#include <mutex>

namespace tesmir::engine {

class LedgerWriteExclusion {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    waiting_.fetch_add(1);
    mu_.lock();
    waiting_.fetch_sub(1);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  // How many lockers are blocked on it right now (tests use it to line a sweep up against
  // an open bracket).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::atomic<std::size_t> waiting_{0};
};

}  // namespace tesmir::engine
