// What both intents share: the swap terms a custodian may open a swap under, the executability
// of its two legs, and the charges its admission makes. A swap's refund branches never reach
// past the receiver's grace after maturity, its counterparty is never one of the deed's own
// parties, and its deadline stays inside the life of the sample it trades on. Nothing here
// writes; the intent handlers turn what it returns into their plan.
#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/services.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::engine::deeds {

namespace {

constexpr Timestamp kGraceSecs = state::kDeedGraceSecs;
constexpr std::size_t kMaxProfileBytes = 64;

bool printable_profile(const std::string& p) {
  return !p.empty() && p.size() <= kMaxProfileBytes &&
         std::all_of(p.begin(), p.end(), [](char c) {
           const auto b = static_cast<std::uint8_t>(c);
           return b >= 0x21 && b <= 0x7E;
         });
}

}  // namespace

Result<void> check_htlc_terms(const AccountId& counterparty, const Bytes32& hashlock, Timestamp swap_deadline,
                              const records::ExecutionTerms& terms, Timestamp now,
                              std::span<const signals::SignalEntry> entries, const records::MandateV2& mandate,
                              std::uint64_t slot, bool close, const records::HtlcTerms& htlc) {
  if (detail::zero32(htlc.plan_id) || !printable_profile(htlc.htlc_profile))
    return fail(refuse<DeedsText::M4HtlcPlanProfile>());
  if (!detail::compressed_point(htlc.counterparty_ltc_pubkey)) return fail(refuse<DeedsText::M4HtlcLtcKey>());
  if (std::all_of(htlc.counterparty_evm.begin(), htlc.counterparty_evm.end(), [](std::uint8_t b) { return b == 0; }))
    return fail(refuse<DeedsText::M4HtlcEvm>());
  Timestamp grace_end = 0;
  if (__builtin_add_overflow(mandate.maturity, kGraceSecs, &grace_end))
    return fail(refuse<DeedsText::M4GraceOverflows>());
  for (const Timestamp t : {htlc.ltc_timelock, htlc.usdc_timelock})
    if (!(now < t && t <= grace_end)) return fail(refuse<DeedsText::M4HtlcTimelock>());
  // The swap's other side is a stranger to the deed: never one of the accounts that sign for
  // it or receive from it.
  const bool party = detail::zero32(counterparty.bytes) || counterparty == terms.executor ||
                     counterparty == terms.watcher ||
                     std::find(terms.attestors.begin(), terms.attestors.end(), counterparty) != terms.attestors.end() ||
                     counterparty == mandate.beneficiary;
  if (party) return fail(refuse<DeedsText::M4Counterparty>());
  if (detail::zero32(hashlock)) return fail(refuse<DeedsText::M4Hashlock>());

  const signals::SignalEntry& strategy = entries[mandate.strategy_source];
  if (slot == std::numeric_limits<std::uint64_t>::max()) return fail(refuse<DeedsText::M4LifetimeOverflows>());
  const std::uint64_t slot_len = signals::slot_len_secs(strategy);
  std::uint64_t slot_end = 0;
  std::uint64_t lifetime = 0;
  Timestamp lifetime_end = 0;
  if (__builtin_mul_overflow(slot + 1, slot_len, &slot_end) ||
      __builtin_mul_overflow(std::uint64_t{strategy.consumption_lifetime_slots}, slot_len, &lifetime) ||
      slot_end > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ||
      lifetime > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ||
      __builtin_add_overflow(static_cast<Timestamp>(slot_end), static_cast<Timestamp>(lifetime), &lifetime_end))
    return fail(refuse<DeedsText::M4LifetimeOverflows>());

  Timestamp limit = mandate.maturity;
  std::string_view label = "maturity";
  if (close) {
    // The window is carried unsigned; above the signed range it is the negative span refused here.
    if (terms.close_window_secs > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ||
        __builtin_add_overflow(mandate.maturity, static_cast<Timestamp>(terms.close_window_secs), &limit))
      return fail(refuse<DeedsText::M4CloseWindowOverflows>());
    label = "maturity + the close window";
  }
  if (!(now < swap_deadline && swap_deadline <= std::min(limit, lifetime_end)))
    return fail(refuse<DeedsText::M4SwapDeadline>(std::to_string(lifetime_end), label, std::to_string(limit)));
  return {};
}

Result<void> check_legs_executable(u128 denom_leg, u128 asset_leg, const records::ExecutionTerms& terms) {
  if (denom_leg == 0 || asset_leg == 0) return fail(refuse<DeedsText::M4LegRoundsToNothing>());
  if (denom_leg < terms.min_trade_denom)
    return fail(refuse<DeedsText::M4DenomLegBelowMinimum>(to_decimal(denom_leg), to_decimal(terms.min_trade_denom)));
  if (asset_leg < terms.min_trade_asset)
    return fail(refuse<DeedsText::M4AssetLegBelowMinimum>(to_decimal(asset_leg), to_decimal(terms.min_trade_asset)));
  return {};
}

Result<u128> intent_record_fee(const state::StateDb& db, std::uint64_t command_bytes,
                               std::span<const TaggedSignature> signatures) {
  std::uint64_t bytes = command_bytes;
  for (const TaggedSignature& s : signatures)
    if (__builtin_add_overflow(bytes, static_cast<std::uint64_t>(s.signature.size()), &bytes))
      bytes = std::numeric_limits<std::uint64_t>::max();
  const u128 per_byte = TESMIR_TRY(meta_u128_or(db, "comms_fee_velkins_per_byte", 1));
  const u128 floor = TESMIR_TRY(meta_u128_or(db, "comms_fee_floor_velkins", 1000));
  u128 fee = 0;
  if (__builtin_mul_overflow(static_cast<u128>(bytes), per_byte, &fee))
    return fail(TesmirError::ArithmeticOverflow(refusal_message<DeedsText::PersistedBytePriceOverflow>()));
  return std::max(fee, floor);
}

PublisherCredits aggregate_publisher_credits(std::span<const records::MandateSource> sources, const FeeQuote& quote) {
  PublisherCredits out;
  // decaying is at most the fee's odd half and dust below its even half: the sum is the fee's.
  out.pool = quote.decaying + quote.dust;
  if (quote.per_source == 0) return out;
  for (const records::MandateSource& s : sources) {
    auto it = std::find_if(out.credits.begin(), out.credits.end(), [&](const Credit& c) { return c.account == s.publisher; });
    // A publisher named by several sources earns once per source; the shares are parts of one
    // fee, so their sum cannot wrap.
    if (it != out.credits.end()) {
      it->amount += quote.per_source;
    } else {
      out.credits.push_back(Credit{s.publisher, quote.per_source});
    }
  }
  return out;
}

Result<void> record_signal_fee_counters(const state::StateDb& db, std::vector<state::MetaWrite>& writes,
                                        std::uint32_t k, u128 total, const state::SignalFeeSlots& schedule) {
  const state::SignalFeeState stored = TESMIR_TRY(state::read_signal_fee_schedule(db));
  if (stored.effective_k < k) writes.push_back(state::MetaWrite{"signal_effective_k", le64(k)});
  if (total != 0) {
    if (stored.paid_receipts == std::numeric_limits<std::uint64_t>::max())
      return fail(refuse<DeedsText::M4PaidReceiptsOverflow>());
    writes.push_back(state::MetaWrite{"signal_paid_receipts", le64(stored.paid_receipts + 1)});
  }
  if (!stored.floor || !(*stored.floor == schedule))
    writes.push_back(state::MetaWrite{std::string(state::kSignalFeeFloorKey), state::encode_signal_fee_floor(schedule)});
  return {};
}

}  // namespace tesmir::engine::deeds
