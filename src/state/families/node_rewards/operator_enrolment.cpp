// Operators enrol for node rewards with a bond, which is both their stake and their weight in
// each day's payout, and leave with the bond refunded in full. Both verbs change only the
// sender's working copy and their own records. The genesis seat's release locks feed the
// node-rewards pool: each is claimed into the pool by the first transaction at or after its
// unlock time, never paid to the seat.
#include <fmt/core.h>

#include "core/actions/authority.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/node_rewards/family.hpp"
#include "state/families/node_rewards/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/node_rewards/operator_enrolment.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/timelocks/lock_due.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

namespace st = records::timelock_status;

std::string bond_key(const AccountId& a) { return "enrollment_bond:" + a.to_b58(); }
std::string commitment_key(const AccountId& a) { return "enrollment_node_commitment:" + a.to_b58(); }

std::string le128(u128 v) {
  std::string out(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

u128 read_le128(const Bytes& b) {
  u128 v = 0;
  for (std::size_t i = 0; i < 16; ++i) v |= u128{b[i]} << (8 * i);
  return v;
}

VerbResult apply_enroll(const VerbCtx& c, const EnrollOperator& a) {
  const AccountId& who = c.sender.account_id;
  if (!TESMIR_TRY(c.view.stored_account(who))) return fail(TesmirError::UnknownAccount(ErrorText(who)));
  const u128 floor =
      TESMIR_TRY(c.view.read<&meta_u128_or>("node_reward_enrollment_bond_velkins", kDefaultEnrollmentBondFloor));
  if (a.bond_velkins < floor) return fail(refuse<NodeRewardsText::EnrollmentBondBelowFloor>(to_decimal(a.bond_velkins), to_decimal(floor)));
  // Through the one debit routine, so that a spend-locked account cannot bond value out. The
  // bond stays the operator's own (refunded whole on withdrawal), so Protected Send never
  // delays it.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.bond_velkins, state::debit_route::OwnValue{"an operator enrolment bond"}));
  TESMIR_TRY(c.staging.put_meta_now(bond_key(who), le128(a.bond_velkins)));
  TESMIR_TRY(c.staging.write_now<&state::enroll_node_rewards>(who, as_record_time(c.site.chain_now)));
  if (a.node_commitment != Bytes32{})
    TESMIR_TRY(c.staging.put_meta_now(commitment_key(who),
                                      std::string_view(reinterpret_cast<const char*>(a.node_commitment.data()), 32)));
  logger::info("{}Operator enrolled via transaction (bond debited) operator={} bond={}", kLogTarget, who.to_b58(),
               to_decimal(a.bond_velkins));
  return {};
}

VerbResult apply_withdraw(const VerbCtx& c, const WithdrawOperatorEnrollment&) {
  const AccountId& who = c.sender.account_id;
  TESMIR_TRY(c.staging.write_now<&state::remove_node_rewards_enrollment>(who));
  TESMIR_TRY(c.staging.remove_meta_now(commitment_key(who)));
  auto bond = TESMIR_TRY(c.view.meta(bond_key(who)));
  if (!bond) {
    logger::info("{}Operator enrollment withdrawn (no bond on record) operator={}", kLogTarget, who.to_b58());
    return {};
  }
  // A record of another width is not one this verb wrote: it is left alone, not guessed at.
  if (bond->size() != 16) return {};
  const u128 amount = read_le128(*bond);
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, amount, "enrollment bond refund"));
  TESMIR_TRY(c.staging.remove_meta_now(bond_key(who)));
  logger::info("{}Operator enrollment withdrawn (bond refunded) operator={} bond={}", kLogTarget, who.to_b58(),
               to_decimal(amount));
  return {};
}

// The pool as it is opened when missing: a key of zeros that can sign nothing.
records::Account pool_account(const AccountId& id) {
  records::Account a;
  a.account_id = id;
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  return a;
}

VerbResult sweep_seats_row(const SweepArgs& a) {
  return sweep_matured_node_rewards_locks(a.sweep, a.chain_now);
}

}  // namespace

Result<void> sweep_matured_node_rewards_locks(const SweepHandle& s, Timestamp now) {
  const state::StateDb& db = s.view();
  auto seat_raw = TESMIR_TRY(db.get_meta(state::kNodeRewardsSeatKey));
  if (!seat_raw || seat_raw->size() != 32) return {};
  AccountId seat{};
  std::copy(seat_raw->begin(), seat_raw->end(), seat.bytes.begin());
  const AccountId& pool = state::node_rewards_pool_account();
  std::vector<Bytes32> due;
  if (s.full_walks()) {
    // The reference: every readable lock, in key order.
    for (const records::TimeLockContract& l : TESMIR_TRY(state::iter_readable_timelocks(db)))
      if (std::holds_alternative<st::Pending>(l.status) && l.recipient_account_id == seat && now >= l.unlock_at)
        due.push_back(l.id.bytes);
  } else {
    // Only the seat's locks that can have matured by now are looked at, whatever their other
    // terms: each is filed under its unlock time.
    due = TESMIR_TRY(seat_locks_due_by(s, seat, as_record_time(now)));
  }
  std::size_t processed = 0, skipped = 0;
  for (const Bytes32& id : due) {
    auto lock = TESMIR_TRY(state::get_timelock(db, id));
    if (!lock || !std::holds_alternative<st::Pending>(lock->status) || lock->recipient_account_id != seat ||
        now < lock->unlock_at)
      continue;
    if (!TESMIR_TRY(db.get_account(pool))) TESMIR_TRY(s.put_account_now(pool_account(pool)));
    const std::string hex_id = crypto::hex_encode(id);
    const bool done = TESMIR_TRY(claim_pending_lock_into(s, id, pool, lock->amount, now));
    if (done) {
      ++processed;
    } else {
      ++skipped;
      logger::warn("{}node_rewards_lock CAS race: skipped (already claimed) lock_id={}", kLogTarget, hex_id);
    }
  }
  if (skipped)
    logger::warn("{}[RC#2-B YELLOW] node_rewards_lock sweep: {} items skipped (CAS race) skipped={} processed={}",
                 kLogTarget, skipped, skipped, processed);
  return {};
}

VerbRows operator_enrolment_bindings() {
  static const VerbBinding rows[] = {
      bind<EnrollOperator, apply_enroll>(),
      bind<WithdrawOperatorEnrollment, apply_withdraw>(),
  };
  return rows;
}

SweepRows operator_enrolment_sweeps() {
  static const SweepFill rows[] = {{"sweep_node_reward_seats", &sweep_seats_row}};
  return rows;
}

}  // namespace tesmir::engine
