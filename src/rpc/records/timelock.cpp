#include "rpc/records/timelock.hpp"

#include <algorithm>
#include <variant>

#include "core/actions/timelocks.hpp"
#include "core/json/value.hpp"
#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "dag/vertex.hpp"
#include "rpc/records/amounts.hpp"
#include "rpc/records/anchor_exit.hpp"
#include "state/db.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::rpc {

namespace {
// A lock marker of 33 bytes beginning with one of these carries a 32-byte claim-secret hash.
constexpr std::uint8_t kEmailLockMarker = 0xC5;
constexpr std::uint8_t kSwapLockMarker = 0xC6;
constexpr std::string_view kSwapRulePrefix = "swap_rule:v2:";
constexpr std::string_view kClaimTxPrefix = "lock_claim_tx:v1:";

std::string unclaimed_action_text(const UnclaimedAction& a) {
  struct Visit {
    std::string operator()(const unclaimed_action::RevertToSender&) const { return "RevertToSender"; }
    std::string operator()(const unclaimed_action::Escheat&) const { return "Escheat"; }
    std::string operator()(const unclaimed_action::ForwardTo& f) const { return "ForwardTo(" + f.value.to_b58() + ")"; }
  };
  return std::visit(Visit{}, a);
}

TesmirError stored_error(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

std::string_view text_chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The anchor members, when the lock backs a bound anchor with an exit view: an index row or a
// record that is absent, not text or makes no exit view leaves them out. A store that cannot
// read them is its error: left out, a failing disk would show the lock as backing nothing.
Result<void> add_bound_anchor(const state::StateDb& db, const records::TimeLockContract& lock, RpcTimeLock& r) {
  const auto promise = TESMIR_TRY(db.get_meta(std::string("bound_anchor_by_lock:") + crypto::hex_encode(lock.id.bytes)));
  if (!promise || !utf8::is_valid(*promise)) return {};
  const std::string promise_id(text_chars(*promise));
  const auto record = TESMIR_TRY(db.get_meta("bound_anchor:" + promise_id));
  if (!record) return {};
  auto parsed = json::parse(text_chars(*record));
  if (!parsed) return {};
  auto exit = bound_anchor_exit_view(*parsed, &lock);
  if (!exit) return {};
  r.anchor_promise_id = promise_id;
  r.anchor_exit_rules = exit->kind;
  r.anchor_refund_at = exit->refund_at;
  r.anchor_refund_to = exit->refund_to;
  return {};
}

std::optional<Bytes> marker_bytes(const RpcTimeLock& lock) {
  if (!lock.lock_marker) return std::nullopt;
  return lock.lock_marker->bytes;
}
}  // namespace

std::string time_lock_status_name(const records::TimeLockContract& lock) {
  return std::visit([](const auto& s) { return std::string(std::remove_cvref_t<decltype(s)>::tesmir_name); },
                    lock.status);
}

RpcTimeLock time_lock_members(const records::TimeLockContract& lock) {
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

Result<RpcTimeLock> RpcTimeLock::from_contract(const state::StateDb& db, const records::TimeLockContract& lock) {
  RpcTimeLock r = time_lock_members(lock);
  TESMIR_TRY(add_bound_anchor(db, lock, r));
  return r;
}

bool is_hash_locked(const RpcTimeLock& lock) {
  auto m = marker_bytes(lock);
  return m && m->size() == 33 && (*m)[0] == kSwapLockMarker;
}

Result<void> annotate_swap_lock_versions(const state::StateDb& db, std::vector<RpcTimeLock>& locks) {
  for (RpcTimeLock& lock : locks) {
    if (!is_hash_locked(lock)) continue;
    const std::string key = std::string(kSwapRulePrefix) + crypto::hex_encode(lock.lock_id.bytes);
    auto row = TESMIR_TRY(db.get_meta(key));
    if (!row) {
      lock.swap_lock_version = 1;
    } else if (row->size() == 1 && (*row)[0] == 2) {
      lock.swap_lock_version = 2;
    } else {
      return fail(stored_error(key + ": an unreadable swap-lock version"));
    }
  }
  return {};
}

Result<void> annotate_claim_secrets(const state::StateDb& db, std::vector<RpcTimeLock>& locks) {
  for (RpcTimeLock& lock : locks) {
    if (lock.status != "Claimed" || !is_hash_locked(lock)) continue;
    const Bytes& marker = lock.lock_marker->bytes;
    const std::string id = crypto::hex_encode(lock.lock_id.bytes);
    auto row = TESMIR_TRY(db.get_meta(std::string(kClaimTxPrefix) + id));
    if (!row) {
      lock.claim_secret_status = "not_recorded";
      continue;
    }
    if (row->size() != 32)
      return fail(stored_error(std::string(kClaimTxPrefix) + id + ": " + std::to_string(row->size()) + " bytes, not 32"));
    TxId tx_id;
    std::copy(row->begin(), row->end(), tx_id.bytes.begin());
    const std::string tx_hex = crypto::hex_encode(tx_id.bytes);
    auto vertex = TESMIR_TRY(db.get_vertex(tx_id));
    if (!vertex) return fail(stored_error("lock " + id + ": its recorded claim " + tx_hex + " has no vertex"));
    const Action* revealing = nullptr;
    for (const Action& a : vertex->transaction.actions) {
      const auto* claim = a.get_if<TimeLockClaimWithSecret>();
      if (claim == nullptr) continue;
      auto preimage = crypto::hex_decode(claim->claim_secret);
      if (!preimage) continue;
      const auto digest = crypto::sha256(*preimage);
      if (std::equal(digest.begin(), digest.end(), marker.begin() + 1)) {
        revealing = &a;
        break;
      }
    }
    if (revealing == nullptr)
      return fail(stored_error("lock " + id + ": its recorded claim " + tx_hex + " reveals no preimage of its hash"));
    lock.claim_tx_id = json::Hex32{tx_id.bytes};
    lock.claim_secret = revealing->get_if<TimeLockClaimWithSecret>()->claim_secret;
    lock.claim_secret_status = "revealed";
  }
  return {};
}

Result<void> annotate_time_locks(const state::StateDb& db, std::vector<RpcTimeLock>& locks) {
  TESMIR_TRY(annotate_swap_lock_versions(db, locks));
  return annotate_claim_secrets(db, locks);
}

void sort_rpc_time_locks(std::vector<RpcTimeLock>& locks) {
  std::ranges::stable_sort(locks, {}, &RpcTimeLock::unlock_at);
}

void sort_rpc_time_locks_newest_first(std::vector<RpcTimeLock>& locks) {
  std::ranges::stable_sort(locks, std::greater<>{}, &RpcTimeLock::created_at);
}

}  // namespace tesmir::rpc

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcTimeLock)
