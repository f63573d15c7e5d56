#pragma once
// The settlement host barrier: one lock of each store that keeps the readers of its committed
// settlement state (the native QV deed and portfolio reads) from interleaving with the
// application of a vertex, which holds it from before its admission until its bracket is
// committed or rolled back. It guards no data of its own. Each store has its own, so two
// stores open in one process (as tests open them) never wait for, nor poison, each other.
//
// It is the outer lock: a taker acquires it first and only then the state database's
// undo-log mutex (the quiescence check, a bracket), never the other way round; nothing takes
// it while holding that mutex or a committed-read guard. A holder that unwinds through an
// exception poisons it for as long as the store is open, and every later taker is refused,
// so settlement reads and vertex application stop until the node is restarted.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "state/poison_mutex.hpp"

namespace tesmir {
class TesmirError;
}

namespace tesmir::state {

class StateDb;

// The error of the settlement hosts.
class SettlementHostError {
 public:
  enum class Kind : std::uint8_t {
    BookMissing,
    AlreadyExists,
    BookTooLarge,
    UnsupportedFormat,
    WrongChainOrBook,
    NotCanonical,
    StateChanged,
    Codec,
    Accounting,  // the accounting error's own text, wrapped in nothing
    Storage,
    RollbackFailed,
    CommitUncertain,
  };
  // The variants without a payload.
  explicit SettlementHostError(Kind kind) : kind_(kind) {}
  static SettlementHostError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
  static SettlementHostError accounting(std::string text) { return {Kind::Accounting, std::move(text)}; }
  static SettlementHostError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static SettlementHostError rollback_failed(std::string cause, std::string rollback) {
    SettlementHostError e(Kind::RollbackFailed, std::move(cause));
    e.rollback_ = std::move(rollback);
    return e;
  }
  static SettlementHostError commit_uncertain(std::string text) { return {Kind::CommitUncertain, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // the payload: a cause, a codec or accounting text
  std::string display() const;
  // How callers outside the settlement hosts report it: a Storage error with the display text.
  TesmirError to_storage() const;

 private:
  SettlementHostError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string rollback_;
};

inline constexpr std::string_view kSettlementBarrierPoisoned = "settlement host barrier poisoned; recovery required";

// Holds the barrier until it is destroyed.
class SettlementBarrierGuard {
 public:
  SettlementBarrierGuard(SettlementBarrierGuard&&) noexcept = default;
  SettlementBarrierGuard& operator=(SettlementBarrierGuard&&) noexcept = default;
  ~SettlementBarrierGuard() = default;

 private:
  friend std::expected<SettlementBarrierGuard, SettlementHostError> settlement_host_barrier_lock(StateDb& db);
  explicit SettlementBarrierGuard(std::unique_ptr<PoisonMutex::Guard> held) : held_(std::move(held)) {}
  std::unique_ptr<PoisonMutex::Guard> held_;
};

// Waits for the barrier. A poisoned barrier is released again at once and refused with the
// Storage variant carrying kSettlementBarrierPoisoned. The store's owner's: a guard kept past
// its step would stop the apply path.
std::expected<SettlementBarrierGuard, SettlementHostError> settlement_host_barrier_lock(StateDb& db);
// `read()` under the barrier, waited for and refused as settlement_host_barrier_lock does, and
// released when `read` returns: a reader through the store's const face holds the barrier for
// its one read and never past it.
std::expected<void, SettlementHostError> settlement_host_barrier_read(const StateDb& db,
                                                                     const std::function<void()>& read);

}  // namespace tesmir::state
