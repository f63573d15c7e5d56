#include "rpc/records/anchor_exit.hpp"

#include "core/json/value.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::rpc {

namespace {
constexpr std::uint8_t kEscortMarker = 0xE5;
constexpr u128 kEscortVelkins = 1;

std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_u64()) return std::nullopt;
  return m->as_u64();
}

bool escorted(const records::TimeLockContract& lock) {
  return lock.lock_marker && lock.lock_marker->size() == 33 && lock.lock_marker->front() == kEscortMarker;
}
}  // namespace

std::optional<AnchorExitView> bound_anchor_exit_view(const json::Value& record, const records::TimeLockContract* lock) {
  const json::Value* rules = record.find("exit_rules");
  if (rules == nullptr || !rules->is_string() || rules->as_string() != "refund_v1") return std::nullopt;
  const auto refund_at = unsigned_member(record, "refund_at");
  const auto grace = unsigned_member(record, "refund_grace_secs");
  if (!refund_at || !grace) return std::nullopt;
  AnchorExitView v;
  v.kind = "refund_v1";
  v.refund_at = *refund_at;
  v.refund_grace_secs = *grace;
  if (lock != nullptr) {
    v.escort_velkins = escorted(*lock) ? kEscortVelkins : 0;
    if (lock->amount < v.escort_velkins) return std::nullopt;
    v.refund_velkins = lock->amount - v.escort_velkins;
  }
  if (const json::Value* at = record.find("refunded_at"); at != nullptr) {
    v.refunded = true;
    if (at->is_i64()) v.refunded_at = at->as_i64();
    else if (at->is_u64() && at->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
      v.refunded_at = static_cast<std::int64_t>(at->as_u64());
  }
  const json::Value* recipient = record.find("refund_recipient");
  if (v.refunded && recipient != nullptr && recipient->is_string()) v.refund_to = recipient->as_string();
  else if (lock != nullptr) v.refund_to = lock->sender.to_b58();
  return v;
}

}  // namespace tesmir::rpc
