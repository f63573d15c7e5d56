#pragma once
// The time quarantine: transactions whose claimed time runs further ahead of the local clock
// than the allowed skew are kept here, not admitted, until the clock catches up. Bounded in
// count and in encoded bytes; when full, the transaction claiming the latest time goes first.
// One instance belongs to one ingress task and is used from it alone, so it has no lock.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "core/transaction.hpp"

namespace tesmir {
class Clock;
}

namespace tesmir::p2p {

inline constexpr std::size_t QUARANTINE_MAX_VERTICES = 1'024;
inline constexpr std::uint64_t QUARANTINE_MAX_BYTES = 8'388'608;

// Not ahead of the clock: the caller processes the transaction now.
struct Admit {
  Transaction transaction;
};
// Taken by the quarantine (or, when too large to keep, dropped by it).
struct Held {
  TxId tx_id;
  std::int64_t claimed_time = 0;
  std::uint64_t local_time = 0;
  std::uint32_t skew_threshold_secs = 0;
};
using QuarantineOutcome = std::variant<Admit, Held>;

class Quarantine {
 public:
  // `clock` must outlive the quarantine.
  Quarantine(std::uint32_t skew_threshold_secs, const Clock& clock);

  QuarantineOutcome hold(Transaction tx);
  // Asked before each "vertex held" line: a task whose transactions come from peers holds
  // those lines to its log budget (the same vertex can be sent again and again for nothing).
  void set_log_gate(std::function<bool()> gate) { log_gate_ = std::move(gate); }
  // Every held transaction whose time has come, earliest (timestamp, tx_id) first.
  std::vector<Transaction> release_due();

  std::size_t len() const { return held_.size(); }
  std::uint64_t held_bytes() const { return held_bytes_; }
  std::uint32_t skew_threshold_secs() const { return skew_; }

 private:
  using Key = std::pair<std::int64_t, Bytes32>;
  std::uint64_t now() const;
  void subtract(const Transaction& tx);

  std::map<Key, Transaction> held_;
  std::uint64_t held_bytes_ = 0;
  std::uint32_t skew_;
  const Clock& clock_;
  std::function<bool()> log_gate_;
};

}  // namespace tesmir::p2p
