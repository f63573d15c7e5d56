/*
 * Reconciles several staged copies of an account by adding up what each changed: merged = base +
 * (existing - base) + (staged - base). merge_staged_accounts drives the rest: it keeps a running
 * record per id and, from the second copy on, hands the stored record, the running one and the new
 * one to the field mergers. The savings lock has a merger of its own, which settles the storage
 * commitment without a base. The first refusal ends the whole fold, and no partial map is
 * returned. The store is read, never written.
 */
#include "state/engine/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/auth_policy.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/services.hpp"

namespace tesmir::engine {

namespace {
constexpr u128 kI128Max = static_cast<u128>(std::numeric_limits<i128>::max());

// Negating the lowest i128 would overflow, so one is added before the negation and again
// afterwards in unsigned: -5 goes to -4, 4, then 5, printed as -5.
std::string i128_text(i128 v) {
  if (v >= 0) return fmt::format("{}", static_cast<u128>(v));
  return fmt::format("-{}", static_cast<u128>(-(v + 1)) + 1);
}
// Digits come out lowest first, 120 as 0, 2, 1, and are reversed on return; zero would leave the
// loop with no digit, hence its own case.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

// The tag is the alternative's position in the variant plus one, so reordering the alternatives
// would change the tags.
std::uint8_t tier_tag(const records::StorageTier& t) { return static_cast<std::uint8_t>(t.index() + 1); }
Bytes32 tier_root(const records::StorageTier& t) {
  return std::visit(
      [](const auto& v) -> Bytes32 {
        if constexpr (requires { v.root.root; }) return v.root.root;
        else return v.root;
      },
      t);
}
}  // namespace

records::Account fresh_account(const AccountId& id) {
  records::Account a;
  a.account_id = id;
  return a;
}

// With base 100, branches of 70 and 60 give deltas -30 and -40 and merge to 30; branches of 30 and
// 20 would give -50 and are refused. The name only feeds the error texts.
Result<u128> merge_u128_field(std::string_view name, u128 base, u128 existing, u128 staged) {
  const auto err = [&] { return fail(overflow(fmt::format("staged account merge ({})", name))); };
  // With all three in range, the difference of any two fits i128, so the subtractions below cannot
  // overflow.
  if (base > kI128Max || existing > kI128Max || staged > kI128Max) return err();
  const i128 b = static_cast<i128>(base), d1 = static_cast<i128>(existing) - b, d2 = static_cast<i128>(staged) - b;
  i128 merged = 0;
  // The first sum gives existing back; the second can overflow, for instance with base 0 and both
  // branches at the maximum.
  if (__builtin_add_overflow(b, d1, &merged) || __builtin_add_overflow(merged, d2, &merged)) return err();
  if (merged < 0)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "staged account merge is unsatisfiable: {} reconstructs to {} velkins (base {}, branch deltas {} and {}). "
        "Two staged branches spent the same {}; flooring this to zero would create {} velkins out of nothing.",
        name, i128_text(merged), u128_text(base), i128_text(d1), i128_text(d2), name, i128_text(-merged)))));
  return static_cast<u128>(merged);
}

Result<std::uint32_t> merge_u32_field(std::string_view name, std::uint32_t base, std::uint32_t existing,
                                      std::uint32_t staged) {
  // 64 bits hold these sums of 32-bit values without wrapping, so the range is tested on the
  // result. Base 2 with branches 1 and 1 gives 0; base 1 with branches 0 and 0 gives -1 and is
  // refused.
  const std::int64_t b = base, d1 = std::int64_t{existing} - b, d2 = std::int64_t{staged} - b;
  const std::int64_t merged = b + d1 + d2;
  if (merged < 0)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "staged account merge is unsatisfiable: {} reconstructs to {} (base {}, branch deltas {} and {}). Two staged "
        "branches released the same lock; clamping this to zero would uncount {} lock(s) that the leaf still "
        "commits to.",
        name, merged, b, d1, d2, -merged))));
  if (merged > std::numeric_limits<std::uint32_t>::max())
    return fail(overflow(fmt::format("staged account merge ({})", name)));
  return static_cast<std::uint32_t>(merged);
}

namespace {

// No base is passed: a commitment present on one side is taken as it is, and two are compared
// directly. What is fixed at creation must match, while the re-bindable root and the challenge
// follow the later timestamp; equal times with different contents are refused.
Result<std::optional<records::StorageCommitment>> merge_commitment(
    const std::optional<records::StorageCommitment>& e, const std::optional<records::StorageCommitment>& s) {
  if (!e) return s;
  if (!s) return e;
  const auto other = [](std::string t) { return fail(TesmirError::Other(ErrorText(std::move(t)))); };
  if (tier_tag(e->tier) != tier_tag(s->tier))
    return other(fmt::format(
        "staged savings-lock merge: storage tier disagreement (tags 0x{:02x} and 0x{:02x}). A tier is chosen once, "
        "at creation; two branches cannot have chosen differently.",
        tier_tag(e->tier), tier_tag(s->tier)));
  if (e->opened_at != s->opened_at)
    return other(fmt::format("staged savings-lock merge: storage commitment open times disagree ({} and {})",
                             e->opened_at, s->opened_at));
  records::StorageCommitment out = *e;
  using Term = records::storage_tier::TermWithUpdateRight;
  if (const auto* et = std::get_if<Term>(&e->tier)) {
    const auto& st = std::get<Term>(s->tier);
    if (!(et->funding.base_velkins == st.funding.base_velkins && et->funding.floor_velkins == st.funding.floor_velkins &&
          et->funding.period_secs == st.funding.period_secs))
      return other("staged savings-lock merge: harmonic funding schedules disagree; the schedule is set at creation");
    // The whole tier is taken, root and bind time together, since the funding was just found
    // equal. Equal instants with equal roots keep the existing side.
    if (st.root.bound_at > et->root.bound_at) out.tier = s->tier;
    else if (st.root.bound_at == et->root.bound_at && st.root.root != et->root.root)
      return other(fmt::format(
          "staged savings-lock merge: two different content roots bound at the same instant {}. Simultaneous "
          "re-binds are a contradiction, not a race to be resolved.",
          et->root.bound_at));
  } else if (tier_root(e->tier) != tier_root(s->tier)) {
    return other(fmt::format(
        "staged savings-lock merge: fixed content root differs between branches ({} and {}). This tier has no "
        "re-bind verb, so the divergence did not come from the protocol.",
        crypto::hex_encode(tier_root(e->tier)), crypto::hex_encode(tier_root(s->tier))));
  }
  if (!e->challenge) out.challenge = s->challenge;
  else if (s->challenge) {
    if (s->challenge->fetched_at > e->challenge->fetched_at) out.challenge = s->challenge;
    else if (s->challenge->fetched_at == e->challenge->fetched_at &&
             (s->challenge->nonce != e->challenge->nonce || s->challenge->epoch != e->challenge->epoch))
      return other(fmt::format(
          "staged savings-lock merge: two different challenge nonces stamped at the same fetch instant {}",
          e->challenge->fetched_at));
  }
  out.last_valid_proof_at = std::max(e->last_valid_proof_at, s->last_valid_proof_at);
  // The carry follows the side with the later proof even when it is the smaller; on a tie the
  // larger is kept. Proofs at 50 with carry 9 and at 60 with carry 2 give 60 and 2.
  if (s->last_valid_proof_at > e->last_valid_proof_at) out.quote_carry = s->quote_carry;
  else if (s->last_valid_proof_at == e->last_valid_proof_at) out.quote_carry = std::max(e->quote_carry, s->quote_carry);
  return std::optional<records::StorageCommitment>(std::move(out));
}

}  // namespace

Result<std::optional<records::SavingsLock>> merge_savings_lock(const std::optional<records::SavingsLock>& base_in,
                                                               const std::optional<records::SavingsLock>& ex_in,
                                                               const std::optional<records::SavingsLock>& st_in) {
  const records::SavingsLock zero{};
  // An absent lock enters the sums with a default lock's amounts, so a branch that dropped it
  // still yields a delta against the base.
  const records::SavingsLock& b = base_in ? *base_in : zero;
  const records::SavingsLock& e = ex_in ? *ex_in : zero;
  const records::SavingsLock& s = st_in ? *st_in : zero;
  const auto err = [](std::string_view what) {
    return fail(overflow(fmt::format("staged savings-lock merge ({})", what)));
  };
  // Mint-authority leg.
  if (b.mint_authority_pledged_velkins > kI128Max) return err("base mint authority");
  if (e.mint_authority_pledged_velkins > kI128Max || s.mint_authority_pledged_velkins > kI128Max)
    return err("branch mint authority");
  const i128 mb = static_cast<i128>(b.mint_authority_pledged_velkins);
  const i128 d1 = static_cast<i128>(e.mint_authority_pledged_velkins) - mb;
  const i128 d2 = static_cast<i128>(s.mint_authority_pledged_velkins) - mb;
  i128 mint = 0;
  if (__builtin_add_overflow(mb, d1, &mint) || __builtin_add_overflow(mint, d2, &mint)) return err("mint authority net");
  if (mint < 0)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "staged savings-lock merge is unsatisfiable: mint-authority leg reconstructs to {} velkins (base {}, branch "
        "deltas {} and {}). Two staged branches spent the same savings custody; flooring this to zero would create "
        "{} velkins out of nothing.",
        i128_text(mint), u128_text(b.mint_authority_pledged_velkins), i128_text(d1), i128_text(d2),
        i128_text(-mint)))));
  // Shared yield.
  u128 yield = 0;
  // The amounts are unsigned, so the existing branch's change is applied to the staged value as
  // either a rise or a drop. With base 50, existing 20 and staged 40 the drop is 30 and 10 remain;
  // staged 25 would be an error.
  if (e.shared_yield_velkins >= b.shared_yield_velkins) {
    if (__builtin_add_overflow(s.shared_yield_velkins, e.shared_yield_velkins - b.shared_yield_velkins, &yield))
      return err("shared yield");
  } else {
    const u128 drop = b.shared_yield_velkins - e.shared_yield_velkins;
    if (s.shared_yield_velkins < drop) return err("shared yield");
    yield = s.shared_yield_velkins - drop;
  }
  // Proven shard bytes: a work weight, never spent, so the larger history wins plus new work.
  std::uint64_t proven = 0;
  // A staged value below base adds nothing instead of wrapping. Base 10, existing 15 and staged 13
  // give 15 + 3 = 18.
  const std::uint64_t grown = s.proven_shard_bytes >= b.proven_shard_bytes ? s.proven_shard_bytes - b.proven_shard_bytes : 0;
  if (__builtin_add_overflow(std::max(b.proven_shard_bytes, e.proven_shard_bytes), grown, &proven))
    return err("proven shard bytes");
  auto commitment = merge_commitment(e.storage_commitment, s.storage_commitment);
  if (!commitment) return fail(commitment.error());
  // With no amount, work or commitment left, the account carries no lock at all; the two flags do
  // not keep one alive.
  if (mint == 0 && yield == 0 && proven == 0 && !*commitment) return std::optional<records::SavingsLock>{};
  records::SavingsLock out;
  out.proven_shard_bytes = proven;
  out.mint_authority_pledged_velkins = static_cast<u128>(mint);
  // A flag holds only if both branches carry it, so either one can clear it and neither can set it
  // alone.
  out.invested = e.invested && s.invested;
  out.withdrawal_pending = e.withdrawal_pending && s.withdrawal_pending;
  if (*commitment) {
    auto bound = bind_storage_commitment(out, std::move(**commitment), [](const records::StorageCommitment& c) {
      return std::pair{static_cast<StorageTierTag>(tier_tag(c.tier)), tier_root(c.tier)};
    });
    if (!bound) return fail(bound.error());
  }
  out.shared_yield_velkins = yield;
  return std::optional<records::SavingsLock>(std::move(out));
}

Result<std::map<AccountId, records::Account>> merge_staged_accounts(const state::StateDb& db,
                                                                    std::span<const records::Account> staged) {
  std::map<AccountId, records::Account> out;
  for (const records::Account& s : staged) {
    auto it = out.find(s.account_id);
    if (it == out.end()) {
      // The first copy is taken whole without a store read; the base is fetched only when a
      // further copy turns up.
      out.emplace(s.account_id, s);
      continue;
    }
    auto stored = db.get_account(s.account_id);
    if (!stored) return fail(stored.error());
    // Each further copy is compared with the stored record, not the running one: base 100 with
    // copies 90, 80 and 95 goes 90, 70, 65.
    const records::Account base = *stored ? std::move(**stored) : fresh_account(s.account_id);
    records::Account& e = it->second;
    auto balance = merge_u128_field("balance", base.balance, e.balance, s.balance);
    if (!balance) return fail(balance.error());
    auto lock = merge_savings_lock(base.savings_lock, e.savings_lock, s.savings_lock);
    if (!lock) return fail(lock.error());
    auto in_count = merge_u32_field("incoming_locks_count", base.incoming_locks_count, e.incoming_locks_count,
                                    s.incoming_locks_count);
    if (!in_count) return fail(in_count.error());
    auto out_count = merge_u32_field("outgoing_locks_count", base.outgoing_locks_count, e.outgoing_locks_count,
                                     s.outgoing_locks_count);
    if (!out_count) return fail(out_count.error());
    auto in_total = merge_u128_field("total_locked_incoming_velkins", base.total_locked_incoming_velkins,
                                     e.total_locked_incoming_velkins, s.total_locked_incoming_velkins);
    if (!in_total) return fail(in_total.error());
    auto out_total = merge_u128_field("total_locked_outgoing_velkins", base.total_locked_outgoing_velkins,
                                      e.total_locked_outgoing_velkins, s.total_locked_outgoing_velkins);
    if (!out_total) return fail(out_total.error());
    e.balance = *balance;
    e.savings_lock = std::move(*lock);
    e.incoming_locks_count = *in_count;
    e.outgoing_locks_count = *out_count;
    e.total_locked_incoming_velkins = *in_total;
    e.total_locked_outgoing_velkins = *out_total;
    // From here the later copy's value replaces the running one, so the order of the staged span
    // matters: a change made only in an earlier copy is lost.
    e.auth_policy = s.auth_policy;
    e.nonce = s.nonce;
    e.post_recovery_restriction = s.post_recovery_restriction;
    e.display_name_hash = s.display_name_hash;
    e.preferred_fiat_currency = s.preferred_fiat_currency;
    e.lock_marker = s.lock_marker;
    e.tithe_splits = s.tithe_splits;
    e.receive_policy = s.receive_policy;
    // A later copy without a creation time leaves the earlier one's in place.
    if (s.created_at) e.created_at = s.created_at;
  }
  return out;
}

}  // namespace tesmir::engine
