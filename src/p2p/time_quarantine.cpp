#include "p2p/time_quarantine.hpp"

#include <spdlog/spdlog.h>

#include "core/clock.hpp"

namespace tesmir::p2p {

Quarantine::Quarantine(std::uint32_t skew_threshold_secs, const Clock& clock)
    : skew_(skew_threshold_secs), clock_(clock) {}

std::uint64_t Quarantine::now() const {
  // A clock that reads before 1970 counts as 0: everything dated past the skew waits for it.
  auto s = clock_.unix_seconds();
  return s && *s > 0 ? static_cast<std::uint64_t>(*s) : 0;
}

void Quarantine::subtract(const Transaction& tx) {
  const std::uint64_t len = tx.wire_len();
  held_bytes_ = len > held_bytes_ ? 0 : held_bytes_ - len;
}

QuarantineOutcome Quarantine::hold(Transaction tx) {
  const std::uint64_t now_s = now();
  // Signed comparison: a negative or long-past timestamp is never ahead of the clock.
  if (static_cast<__int128>(tx.timestamp) <= static_cast<__int128>(now_s) + skew_) return Admit{std::move(tx)};
  const std::uint64_t size = tx.wire_len();
  const std::string id = tx.tx_id.to_hex();
  if (!log_gate_ || log_gate_())
    spdlog::info(
      "[tesmir_p2p::quarantine] quarantine: vertex held — device clock says {}, chain claims {} (PoW scheme {}) "
      "tx_id={} device_clock={} chain_claims={} skew_threshold_secs={} pow_scheme={}",
      now_s, tx.timestamp, tx.pow_witness.scheme, id, now_s, tx.timestamp, skew_, tx.pow_witness.scheme);
  Held out{tx.tx_id, tx.timestamp, now_s, skew_};
  // A transaction that could never fit is refused on its own: emptying the quarantine for
  // it would throw away every held transaction and keep nothing.
  if (size > QUARANTINE_MAX_BYTES) return out;
  const Key key{tx.timestamp, tx.tx_id.bytes};
  if (auto it = held_.find(key); it != held_.end()) {
    subtract(it->second);
    held_.erase(it);
  }
  while (held_.size() >= QUARANTINE_MAX_VERTICES) {
    auto last = std::prev(held_.end());
    subtract(last->second);
    held_.erase(last);
  }
  while (!held_.empty() && held_bytes_ + size > QUARANTINE_MAX_BYTES) {
    auto last = std::prev(held_.end());
    subtract(last->second);
    held_.erase(last);
  }
  held_bytes_ += size;
  held_.emplace(key, std::move(tx));
  return out;
}

std::vector<Transaction> Quarantine::release_due() {
  std::vector<Transaction> out;
  if (held_.empty()) return out;
  const std::uint64_t now_s = now();
  const __int128 limit = static_cast<__int128>(now_s) + skew_;
  while (!held_.empty() && static_cast<__int128>(held_.begin()->first.first) <= limit) {
    auto node = held_.extract(held_.begin());
    subtract(node.mapped());
    spdlog::info("[tesmir_p2p::quarantine] quarantine: releasing vertex — clock caught up tx_id={} claimed_time={} now={}",
                 node.mapped().tx_id.to_hex(), node.mapped().timestamp, now_s);
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

}  // namespace tesmir::p2p
