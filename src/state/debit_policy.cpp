/*
 * Debits an account held in memory through a fixed order of checks: lock, then balance, then
 * route. The balance changes only in the last step of a path that succeeds, which is how a refusal
 * leaves the account untouched. The route variant selects the branch, and whatever neither branch
 * catches falls through to the plain debit.
 */
#include "state/debit_policy.hpp"

#include <fmt/format.h>

#include "core/auth_policy.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"

namespace tesmir::state {

Bytes32 type_k_record_id(const TxId& tx_id, std::uint32_t action_index) {
  crypto::Blake3Hasher h;
  // The bytes are split out by hand so that the id is the same on any host: index 258 is hashed as
  // 02 01 00 00.
  const std::uint8_t idx[4] = {static_cast<std::uint8_t>(action_index), static_cast<std::uint8_t>(action_index >> 8),
                               static_cast<std::uint8_t>(action_index >> 16),
                               static_cast<std::uint8_t>(action_index >> 24)};
  h.update(tx_id.bytes).update("type_k").update(idx);
  return h.finalize();
}

Result<std::optional<records::TypeKRecord>> debit_with_funding_policy(const StateDb& db, records::Account& account,
                                                                      Balance amount, const DebitRoute& route) {
  auto locked = TESMIR_TRY(is_spend_locked(account.lock_marker));
  if (locked) return fail(TesmirError::AccountLocked());
  if (account.balance < amount) return fail(TesmirError::InsufficientBalance(amount, account.balance));
  // A delay of zero counts as off even with the flag set, so a Type-K route then pays at once.
  const bool protected_send = account.type_k_enabled && account.type_k_delay_secs != 0;

  if (const auto* tk = std::get_if<debit_route::TypeK>(&route); tk && protected_send) {
    records::TypeKRecord rec;
    rec.record_id = type_k_record_id(tk->tx_id, tk->action_index);
    rec.sender = account.account_id;
    rec.recipient = tk->recipient;
    rec.amount_velkins = amount;
    rec.created_at = tk->now;
    // Saturating: a delay that ran past the end of time must not wrap into one already over.
    rec.settle_at = tk->now > UINT64_MAX - account.type_k_delay_secs ? UINT64_MAX : tk->now + account.type_k_delay_secs;
    rec.status = records::TypeKStatus::Pending;
    rec.completion = tk->completion;
    account.balance -= amount;
    return std::optional<records::TypeKRecord>(std::move(rec));
  }
  if (const auto* tp = std::get_if<debit_route::ToParty>(&route); tp && protected_send) {
    auto slot = TESMIR_TRY(reserved::debit_funding_policy.read(db));
    // The sign test must precede the cast, as a negative time would become a huge one and pass any
    // threshold. With 500 in the slot, time 499 goes through and 500 is refused; a slot without a
    // value refuses nothing.
    if (slot.state == ReservedSlotRead::State::Value && tp->now >= 0 &&
        static_cast<std::uint64_t>(tp->now) >= slot.value)
      return fail(TesmirError::Other(ErrorText(fmt::format(
          "Protected Send is on for this account: {} would move value to another party at once, around the "
          "account's {}-second protected delay. Refused. Turn Protected Send off (a delayed change) or use a route "
          "that honours the delay.",
          tp->label, account.type_k_delay_secs))));
  }
  account.balance -= amount;
  return std::optional<records::TypeKRecord>();
}

}  // namespace tesmir::state
