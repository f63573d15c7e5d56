#include "rpc/records/timelock.hpp"

#include <variant>

#include "rpc/records/amounts.hpp"
#include "state/records/timelock.hpp"

namespace tesmir::rpc {

namespace {
// A lock marker of 33 bytes beginning with one of these carries a 32-byte claim-secret hash.
constexpr std::uint8_t kEmailLockMarker = 0xC5;
constexpr std::uint8_t kSwapLockMarker = 0xC6;

std::string unclaimed_action_text(const UnclaimedAction& a) {
  struct Visit {
    std::string operator()(const unclaimed_action::RevertToSender&) const { return "RevertToSender"; }
    std::string operator()(const unclaimed_action::Escheat&) const { return "Escheat"; }
    std::string operator()(const unclaimed_action::ForwardTo& f) const { return "ForwardTo(" + f.value.to_b58() + ")"; }
  };
  return std::visit(Visit{}, a);
}
}  // namespace

std::string time_lock_status_name(const records::TimeLockContract& lock) {
  return std::visit([](const auto& s) { return std::string(std::remove_cvref_t<decltype(s)>::tesmir_name); },
                    lock.status);
}

RpcTimeLock RpcTimeLock::from_contract(const records::TimeLockContract& lock) {
  RpcTimeLock r;
  r.lock_id.bytes = lock.id.bytes;
  r.sender = lock.sender;
  r.recipient_account_id = lock.recipient_account_id;
  r.amount_velkins = lock.amount;
  r.amount_qv = whole_qv(lock.amount);
  r.unlock_at = lock.unlock_at;
  r.created_at = lock.created_at;
  r.status = time_lock_status_name(lock);
  r.memo = lock.memo;
  r.tags = lock.tags;
  r.private_ = lock.private_;
  r.lock_version = lock.lock_version;
  if (lock.lock_marker) {
    const Bytes& m = *lock.lock_marker;
    r.lock_marker = json::HexBytes{m};
    if (m.size() == 33 && (m[0] == kEmailLockMarker || m[0] == kSwapLockMarker)) {
      json::Hex32 h;
      std::copy(m.begin() + 1, m.end(), h.bytes.begin());
      r.claim_secret_hash = h;
    }
  }
  r.cancellation_window_secs = lock.cancellation_window_secs;
  if (lock.email_recipient_hash) r.email_recipient_hash = json::Hex32{*lock.email_recipient_hash};
  r.claim_window_secs = lock.claim_window_secs;
  if (lock.unclaimed_action) r.unclaimed_action = unclaimed_action_text(*lock.unclaimed_action);
  r.lock_type = lock.lock_type;
  r.lock_metadata = lock.lock_metadata;
  return r;
}

}  // namespace tesmir::rpc

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcTimeLock)
