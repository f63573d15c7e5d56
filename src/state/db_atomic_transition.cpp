// The one operation through which a record's next state and the balances it moves are
// stored together. It runs on the single apply path inside the transaction's bracket, so
// reading, comparing and writing need no store transaction of their own: nothing else writes
// between the read and the write, and a crash rolls the whole bracket back. What it must
// guarantee itself is that a refusal writes nothing, so every check runs before the first
// write.
#include <fmt/format.h>

#include <map>

#include "crypto/encoding.hpp"
#include "state/db_impl.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/store_texts.hpp"

namespace tesmir::state {

namespace {

TesmirError undecodable_status_row(ByteView key) {
  return storage(fmt::format(
      "status row {} could not be DECODED, so its transition can never run and the value it holds can never be "
      "released. Reporting this rather than the `Ok(false)` a lost race produces",
      crypto::hex_encode(key)));
}

TesmirError overflow_error(std::string_view operation) {
  return TesmirError::ArithmeticOverflow(ErrorText(std::string(operation)));
}

// |v| of a negative signed amount, without overflow at the lowest value.
u128 magnitude(i128 v) { return static_cast<u128>(-(v + 1)) + 1; }

}  // namespace

Result<bool> StateDb::atomic_transition(Tree status_tree, ByteView status_key, const AtomicTransform& transform,
                                        std::span<const AtomicDelta> deltas, const AtomicRewriteHook& before_write) {
  // Readers of account positions must never see the record and its index entry disagree.
  std::optional<PositionGuard> writer;
  const bool positional = position_kind(tree_name(status_tree), status_key).has_value();
  if (positional) {
    auto guard = TESMIR_TRY(lock_position_writer());
    writer.emplace(std::move(guard));
  }
  if (!deltas.empty() && account_writes_sealed())
    return fail(storage("an atomic transition with balance changes ran while actions run; an action stages the "
                        "accounts it credits and the driver writes them"));

  auto stored = TESMIR_TRY(get(status_tree, status_key));
  if (!stored) return fail(storage("status key not found in atomic transition"));
  AtomicRewrite next = transform(*stored);
  if (next.kind == AtomicRewrite::Kind::Unreadable) return fail(undecodable_status_row(status_key));
  if (next.kind == AtomicRewrite::Kind::NoLongerApplicable) return false;

  // Later deltas of one account see the earlier ones, as consecutive writes would.
  std::map<AccountId, records::Account> changed;
  std::vector<AccountId> order;
  for (const AtomicDelta& d : deltas) {
    auto it = changed.find(d.account);
    if (it == changed.end()) {
      auto raw = TESMIR_TRY(get(Tree::accounts, d.account.bytes));
      if (!raw) return fail(storage("account not found in atomic transition"));
      auto decoded = records::decode_account(*raw);
      if (!decoded)
        return fail(
            TesmirError::Serialization(state::store_message<state::StoreText::AccountDeserializeAtomicTransition>()));
      it = changed.emplace(d.account, std::move(*decoded)).first;
      order.push_back(d.account);
    }
    records::Account& a = it->second;
    if (d.amount < 0) {
      const u128 m = magnitude(d.amount);
      if (a.balance < m) return fail(overflow_error("atomic debit"));
      a.balance -= m;
    } else {
      if (is_unreleasable_destination(a))
        return fail(TesmirError::Other(
            state::store_message<state::StoreText::AtomicCreditDestinationUnreleasable>(d.account.to_b58())));
      if (__builtin_add_overflow(a.balance, static_cast<u128>(d.amount), &a.balance))
        return fail(overflow_error("atomic credit"));
    }
  }

  const bool removed = next.kind == AtomicRewrite::Kind::Remove;
  if (before_write) TESMIR_TRY(before_write(*stored, next.bytes));
  if (removed) TESMIR_TRY(journaled_remove(status_tree, status_key));
  else TESMIR_TRY(journaled_put(status_tree, status_key, next.bytes));
  for (const AccountId& id : order) TESMIR_TRY(put_account(changed.at(id)));
  if (positional)
    TESMIR_TRY(update_position_index(tree_name(status_tree), status_key,
                                     removed ? std::nullopt : std::optional<Bytes>(next.bytes)));
  return true;
}

}  // namespace tesmir::state
