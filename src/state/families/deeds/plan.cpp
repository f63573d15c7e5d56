// What a deed pays and how a command's plan becomes effects. The fee reserve never goes below
// zero and never wraps: a plan whose reserve debit exceeds the balance fails as a whole. The
// record charge always ends in the node-rewards pool. A plan is carried out in one fixed
// order inside the transaction's bracket, so it is applied entirely or not at all.
#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::engine::deeds {

namespace {

constexpr std::string_view kDepositLabel = "a fee-reserve deposit";
constexpr std::string_view kPermanenceLabel = "M4 record permanence to the node-rewards pool";
constexpr std::string_view kPoolMemo = "M4 deed fee to node-rewards pool";

// std::ranges::all_of is true for an empty range, so the emptiness test keeps an account without
// key bytes from matching. Accounts under another kind of policy do not match either.
bool single_key_all_zero(const records::Account& a) {
  const auto* single = std::get_if<auth_policy::SingleSig>(&a.auth_policy);
  return single && !single->public_key.empty() &&
         std::ranges::all_of(single->public_key, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Sixteen bytes, lowest first: 258 becomes 02 01 followed by fourteen zero bytes. read_fee_reserve
// must stay its exact inverse.
Bytes encode_fee_reserve(u128 v) {
  Bytes out(16);
  for (std::size_t i = 0; i < 16; ++i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

// A missing row gives an empty optional, which the callers here take as zero. A row of the wrong
// length is a storage error and is not read as a balance.
Result<std::optional<u128>> read_fee_reserve(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed) {
  const std::string key = state::fee_reserve_key_v2(chain, deed);
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<u128>{};
  if (raw->size() != 16)
    return fail(TesmirError::Storage(refusal_message<DeedsText::V2StateReserveLength>(key)));
  u128 v = 0;
  // Runs from the last byte to the first, since the highest byte is stored last.
  for (std::size_t i = 16; i-- > 0;) v = (v << 8) | (*raw)[i];
  return std::optional<u128>(v);
}

// Computes the fee without reading the database. The time must not be negative: the cast to
// unsigned would turn it into an enormous day number, which is why signal_fee_quote refuses it
// beforehand.
FeeQuote quote_fee(const state::SignalFeeSlots& schedule, const state::SignalFeeState& fees,
                   std::uint64_t activation_day, Timestamp now, std::uint64_t source_count) {
  const std::uint64_t today = static_cast<std::uint64_t>(now) / 86'400;
  // Before the activation day the count stays at 0 instead of wrapping.
  const std::uint64_t days = today > activation_day ? today - activation_day : 0;
  std::uint64_t period = 0;
  // Zero halving years count as one, so the division below has a divisor. A product too large for
  // 64 bits becomes the longest period, not a short wrapped one.
  if (__builtin_mul_overflow(std::max<std::uint64_t>(schedule.halving_years, 1), std::uint64_t{365}, &period))
    period = std::numeric_limits<std::uint64_t>::max();
  // Whole periods only: with two halving years the period is 730 days, and 1,500 days give 2.
  const std::uint64_t k_time64 = days / period;
  const std::uint32_t k_time = static_cast<std::uint32_t>(std::min<std::uint64_t>(k_time64, 0xFFFFFFFFu));
  const std::uint64_t units = fees.paid_receipts / std::max<std::uint64_t>(schedule.receipts_base, 1);
  // The rounded-down base-2 logarithm of units + 1: 0 gives 0, 1 and 2 give 1, 3 gives 2, 7 gives
  // 3. At the largest value the addition would wrap to 0, so the answer 64 is given directly.
  const std::uint32_t k_usage =
      units == std::numeric_limits<std::uint64_t>::max() ? 64u : static_cast<std::uint32_t>(std::bit_width(units + 1) - 1);

  FeeQuote q;
  // The furthest advanced of the three counts decides, so slow usage cannot hold back the decay
  // that time has reached, nor the reverse.
  q.k = std::max({fees.effective_k, k_time, k_usage});
  const u128 fee = schedule.foreign_velkins;
  // This half is never reduced by k. An odd unit falls to the other part, so nothing of the fee is
  // lost in the split.
  q.half = fee / 2;
  const u128 rest = fee - q.half;
  // Shifting a 128-bit value by 128 or more is undefined, so a k above 127 yields 0 without a
  // shift.
  q.decaying = (q.k >= schedule.halvings_to_zero || q.k > 127) ? 0 : rest >> q.k;
  const std::uint64_t n = std::max<std::uint64_t>(source_count, 1);
  q.per_source = q.half / n;
  // What equal shares leave over. A fee of 1,001 with k 1 and three sources gives half 500, shares
  // of 166, dust 2, decaying 501 >> 1 = 250 and a total of 750.
  q.dust = q.half - q.per_source * n;
  q.total = q.half + q.decaying;
  return q;
}

Result<FeeQuote> signal_fee_quote(const state::StateDb& db, const state::SignalFeeSlots& schedule,
                                  std::uint64_t activation_day, Timestamp now, std::uint64_t source_count) {
  const state::SignalFeeState fees = TESMIR_TRY(state::read_signal_fee_schedule(db));
  if (now < 0) return fail(refuse<DeedsText::M4NegativeChainTime>());
  return quote_fee(schedule, fees, activation_day, now, source_count);
}

// One payer bears the whole price, the reserve first and the sender otherwise. It is never split:
// a price of 100 fails with 60 in each.
Result<RecordCharge> price_persisted_bytes(const state::StateDb& db, u128 sender_balance,
                                           std::span<const TaggedSignature> signatures, std::uint64_t command_bytes,
                                           const Bytes32& chain, const Bytes32& deed) {
  const u128 price = TESMIR_TRY(intent_record_fee(db, command_bytes, signatures));
  const u128 reserve = TESMIR_TRY(read_fee_reserve(db, chain, deed)).value_or(0);
  if (reserve >= price) return RecordCharge{price, true};
  if (sender_balance >= price) return RecordCharge{price, false};
  return fail(TesmirError::InsufficientBalance(price, sender_balance));
}

// Builds the plan for a command whose only cost is its record: the given rows, the deed row, the
// approval mark if any, and one charge.
Result<M4OperationPlan> charged_record_plan(const state::StateDb& db, std::vector<state::MetaWrite> writes,
                                            const Bytes32& chain, const Bytes32& deed, const DeedStateM4& state,
                                            const std::optional<state::MetaWrite>& single_use_mark,
                                            u128 sender_balance, const Transaction& tx, std::uint64_t command_bytes) {
  auto deed_value = TESMIR_TRY(records::encode_deed_state_m4(state));
  writes.push_back(
      state::MetaWrite{state::m4_deed_key(state::kM4Prefix, chain, deed), std::move(deed_value)});
  if (single_use_mark) writes.push_back(*single_use_mark);
  const RecordCharge charge =
      TESMIR_TRY(price_persisted_bytes(db, sender_balance, tx.signatures, command_bytes, chain, deed));
  M4OperationPlan plan;
  plan.writes = std::move(writes);
  (charge.from_reserve ? plan.reserve_debit : plan.debit) = charge.price;
  // The pool receives exactly what was taken from the reserve or the sender, so the plan neither
  // creates nor loses value.
  plan.pool_credit = charge.price;
  return plan;
}

// Takes the sender's debit, settles the reserve, pays the credits and the pool, then writes the
// rows. A failure midway returns at once and does not undo earlier steps here; that is left to the
// surrounding transaction.
Result<void> apply_m4_plan(const VerbCtx& c, const Bytes32& chain, const Bytes32& deed, const M4OperationPlan& plan) {
  records::Account& sender = c.sender;
  const Timestamp now = c.site.chain_now;
  // The plan is const, and the reserve row and the shell latch still have to be added, so the rows
  // are copied.
  std::vector<state::MetaWrite> writes = plan.writes;

  if (plan.debit != 0) {
    // A deposit moves value out of the sender's hands at once; a record charge is a tariff.
    const state::DebitRoute route = plan.reserve_credit != 0
                                        ? state::DebitRoute(state::debit_route::ToParty{kDepositLabel, now})
                                        : state::DebitRoute(state::debit_route::Tariff{kPermanenceLabel});
    const bool routed = TESMIR_TRY(c.staging.debit_with_funding_policy(sender, plan.debit, route));
    // A debit that the funding policy routed elsewhere is not an immediate payment, and the
    // credits below count on one.
    if (routed) return fail(refuse<DeedsText::NativeFundingM4ProtectedRouting>("an M4 debit"));
  }

  if (plan.reserve_debit != 0 || plan.reserve_credit != 0) {
    const u128 balance = TESMIR_TRY(c.view.read<&read_fee_reserve>(chain, deed)).value_or(0);
    u128 next = 0;
    // The debit must be covered by the balance alone: balance 50, debit 70 and credit 100 fails,
    // though the net would be positive. Testing this first also keeps the subtraction from
    // wrapping.
    if (balance < plan.reserve_debit || __builtin_add_overflow(balance - plan.reserve_debit, plan.reserve_credit, &next))
      return fail(refuse<DeedsText::M4ReserveCannotCover>());
    writes.push_back(state::MetaWrite{state::fee_reserve_key_v2(chain, deed), encode_fee_reserve(next)});
  }

  for (const Credit& credit : plan.credits) {
    // A zero share is skipped before any lookup, so it cannot fail on the state of its account.
    if (credit.amount == 0) continue;
    TESMIR_TRY(c.view.read<&check_account_creation_minimum>(credit.account, credit.amount));
    // When the sender is itself a publisher, the credit must land on the object already debited
    // above; a separately loaded copy would not be the same balance.
    const bool to_sender = credit.account == sender.account_id;
    std::optional<records::Account> stored;
    if (!to_sender) {
      stored = TESMIR_TRY(c.view.stored_account(credit.account));
      if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(credit.account.to_b58())));
    }
    records::Account& target = to_sender ? sender : *stored;
    // Value sent to an all-zero single key could not be released by a signature, so it is refused.
    // Protocol pool accounts are exempt.
    if (single_key_all_zero(target) && !is_protocol_pool_account(credit.account))
      return fail(refuse<DeedsText::M4PublisherUnreleasable>(credit.account.to_b58()));
    u128 balance = 0;
    if (__builtin_add_overflow(target.balance, credit.amount, &balance))
      return fail(TesmirError::ArithmeticOverflow(refusal_message<DeedsText::V2FillPublisherShare>()));
    target.balance = balance;
    if (!to_sender) c.staging.stage_account_at_end(std::move(*stored));
  }

  TESMIR_TRY(c.staging.credit_node_rewards_pool(sender, plan.pool_credit, kPoolMemo));

  // The latch, when one is returned, joins the same batch, so the shell's opening is recorded
  // along with the command's own rows.
  if (auto latch = TESMIR_TRY(c.view.read<&state::deed_shell_activated>(now))) writes.push_back(std::move(*latch));
  for (const state::MetaWrite& w : writes) TESMIR_TRY(c.staging.put_meta_bytes_now(w.key, w.value));
  return {};
}

}  // namespace tesmir::engine::deeds
