#pragma once
// A mutex that stays broken once a holder is unwound by a fault in the middle of its update:
// every later locker sees `poisoned` and refuses with its own text. Shared by the state
// database's own locks and the store's settlement barrier.
#include <exception>
#include <mutex>

namespace tesmir::state {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mu_), unwinding_(std::uncaught_exceptions()) {}
    // Takes the mutex only when it is free at once; owns() says whether it did.
    Guard(PoisonMutex& m, std::try_to_lock_t)
        : m_(m), lock_(m.mu_, std::try_to_lock), unwinding_(std::uncaught_exceptions()) {}
    bool owns() const { return lock_.owns_lock(); }
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return m_.poisoned_; }

   private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };
  // For tests of the refusal paths.
  void poison() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
};

}  // namespace tesmir::state
