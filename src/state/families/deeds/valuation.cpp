// A deed is judged slot by slot on its strategy source's clock, and only when a command asks:
// each catch-up judges at most 48 slots, so one transaction's work is bounded by what is due,
// never by how far behind the deed is. Cursors and the next slot only move forward, and the
// caller stores the judged copy only when its whole command succeeds.
#include <algorithm>
#include <array>
#include <limits>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::engine::deeds {

namespace {

// Together with the target slot this fixes the last slot of a call in evaluate_through.
constexpr std::uint64_t kSlotsPerCall = state::kDeedMaxCatchupSlots;
// Sizes the fixed arrays in evaluate_through, which refuses a deed with more sources before it
// indexes them.
constexpr std::size_t kMaxSources = 4;

// The health log of one source as the slots walk it: the next event not yet consumed, read
// once and kept until a later slot's deadline reaches it (nothing writes the log while a
// command runs, so an absent event stays absent for the rest of the call).
struct LogCursor {
  // False means next must be read again. True with an empty next means the log has nothing
  // further, so later slots do not query it again.
  bool probed = false;
  std::optional<sig::HealthRecord> next;
};

}  // namespace

// The two samples of a valuation pair agree when their spread is within the tolerance of the
// lower one, every product taken without wrapping.
bool valuation_pair_agrees(i128 a, i128 b, std::uint32_t tolerance_bps) {
  // Equal samples agree whatever their sign, so two zeros pass here; unequal ones need a positive
  // lower value. With a tolerance of 100 bps, 1000 and 1010 agree (10 * 10'000 <= 1000 * 100),
  // while 1000 and 1011 do not. An overflow counts as disagreement, not as an error.
  if (a == b) return true;
  const i128 lo = std::min(a, b);
  const i128 hi = std::max(a, b);
  if (lo <= 0) return false;
  i128 spread = 0;
  i128 lhs = 0;
  i128 rhs = 0;
  if (__builtin_sub_overflow(hi, lo, &spread)) return false;
  if (__builtin_mul_overflow(lo, static_cast<i128>(tolerance_bps), &rhs)) return false;
  if (__builtin_mul_overflow(spread, static_cast<i128>(10'000), &lhs)) return false;
  return lhs <= rhs;
}

// A slot is final one second after its deadline, which lies deadline_secs_after_slot past its end.
// With 3600-second slots and 600 seconds of delay, slot 0 has its deadline at 4200: at 4200 x is
// 3599 and the call refuses, at 4201 x is 3600 and the result is 0.
Result<std::uint64_t> latest_final_slot(const sig::SignalEntry& strategy, Timestamp now) {
  if (strategy.slots_per_day > 86'400) return fail(refuse<DeedsText::M4NoSlotClosed>());
  const Timestamp slot_len = sig::slot_len_secs(strategy);
  Timestamp x = 0;
  if (__builtin_sub_overflow(now, static_cast<Timestamp>(strategy.deadline_secs_after_slot), &x) ||
      __builtin_sub_overflow(x, Timestamp{1}, &x) || x < slot_len)
    return fail(refuse<DeedsText::M4NoSlotClosed>());
  return static_cast<std::uint64_t>(x / slot_len - 1);
}

Result<std::vector<sig::SignalEntry>> load_elected_entries(const state::StateDb& db,
                                                          std::span<const records::MandateSource> sources) {
  // The result keeps the order of sources, so the mandate's strategy_source and valuation_pair
  // index both lists alike.
  std::vector<sig::SignalEntry> out;
  out.reserve(sources.size());
  for (const records::MandateSource& s : sources) {
    auto e = TESMIR_TRY(sig::load_signal_entry(db, s.entry));
    if (!e) return fail(detail::m4_state("an elected entry is missing"));
    out.push_back(std::move(*e));
  }
  return out;
}

// Changes state in place, and a failure can leave it partly advanced, so callers pass their own
// copy and encode it only after success.
Result<CatchUp> m4_catch_up(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed, Timestamp now,
                            DeedStateM4& state) {
  CatchUp out;
  out.now = now;
  out.entries = TESMIR_TRY(load_elected_entries(db, state.mandate.sources));
  out.latest_final_slot = TESMIR_TRY(latest_final_slot(out.entries.at(state.mandate.strategy_source), now));
  // The schedule's two reads, in its own order; the fee state it is floored by is the one the
  // quote is priced over (nothing writes it while a command is judged).
  const state::SignalFeeSlots slots = TESMIR_TRY(state::read_signal_fee_slots(db));
  const state::SignalFeeState fees = TESMIR_TRY(state::read_signal_fee_schedule(db));
  out.schedule = state::floored_signal_fee_schedule(slots, fees);
  if (!fees.activation_day) return fail(detail::m4_state("a funded deed without a fee activation day"));
  if (now < 0) return fail(refuse<DeedsText::M4NegativeChainTime>());
  out.quote = quote_fee(out.schedule, fees, *fees.activation_day, now, state.mandate.sources.size());
  // A deed with no stored reserve counts as holding zero.
  out.reserve = TESMIR_TRY(read_fee_reserve(db, chain, deed)).value_or(0);
  // Runs before the slots are judged; the result is kept because a closed window is a change worth
  // storing even when no slot was due.
  out.window_closed = nr::settle_corpus_window(state, now);
  // Decided once from the stored reserve, so every slot judged in this call shares the same
  // answer.
  const bool covered = out.reserve >= out.quote.total;
  out.evaluated_slots = TESMIR_TRY(evaluate_through(db, state, out.entries, out.latest_final_slot, covered));
  return out;
}

// Judges next_slot up to target, capped per call, and returns how many slots it judged. With
// next_slot 100 and target 200, a cap of 48 ends the call at 147 and leaves next_slot at 148; with
// target 110 it judges 11 slots.
Result<std::uint64_t> evaluate_through(const state::StateDb& db, DeedStateM4& state,
                                       std::span<const sig::SignalEntry> entries, std::uint64_t target, bool covered) {
  if (state.next_slot > target) return std::uint64_t{0};
  const records::MandateV2& m = state.mandate;
  const std::size_t n = m.sources.size();
  if (n > kMaxSources || entries.size() != n || state.source_health.size() != n)
    return fail(detail::m4_state("a deed's sources, entries and health cursors differ in number"));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(state.next_slot, kSlotsPerCall - 1, &end)) end = std::numeric_limits<std::uint64_t>::max();
  end = std::min(end, target);

  const sig::SignalEntry& clock = entries[m.strategy_source];
  const std::uint64_t slot_len = sig::slot_len_secs(clock);
  // Lives outside the slot loop, so an event read for one slot but dated after its deadline is
  // still at hand for the next.
  std::array<LogCursor, kMaxSources> logs{};
  std::uint64_t judged = 0;
  for (std::uint64_t s = state.next_slot;; ++s) {
    nr::shell_timer_step(state, s);
    std::uint64_t slot_end = 0;
    Timestamp deadline = 0;
    // The largest slot number is tested first, because s + 1 would wrap to zero and pass the
    // multiplication check.
    if (s == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(s + 1, slot_len, &slot_end) ||
        slot_end > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ||
        __builtin_add_overflow(static_cast<Timestamp>(slot_end), static_cast<Timestamp>(clock.deadline_secs_after_slot),
                               &deadline))
      return fail(refuse<DeedsText::M4SlotDeadlineOverflows>());
    // The sample lookup below takes deadline + 1, which must still fit.
    if (deadline == std::numeric_limits<Timestamp>::max())
      return fail(refuse<DeedsText::M4SlotFinalizationOverflows>());

    // An uncovered fee makes the slot invalid from the start, yet the walk goes on so that health
    // cursors and timers still advance.
    bool valid = covered;
    std::array<std::optional<i128>, kMaxSources> samples{};
    for (std::size_t k = 0; k < n; ++k) {
      const records::MandateSource& src = m.sources[k];
      const sig::SignalEntry& e = entries[k];
      records::SourceHealth& cursor = state.source_health[k];
      if (cursor.health_seq == std::numeric_limits<std::uint64_t>::max())
        return fail(detail::m4_state("halt-log cursor exhausted"));
      // A halt carried in from earlier slots taints this one even if the source resumes before the
      // deadline; the resume clears cursor.flag, so the next slot starts clean. A halt and resume
      // within one slot taint it too.
      bool halted_in_slot = cursor.flag;
      LogCursor& log = logs[k];
      for (;;) {
        if (!log.probed) {
          log.next = TESMIR_TRY(sig::load_health_record(db, src.entry, src.publisher, cursor.health_seq + 1));
          log.probed = true;
        }
        // An event past the deadline belongs to a later slot, so it stays unconsumed and the
        // cursor does not move.
        if (!log.next || log.next->at > static_cast<std::uint64_t>(deadline)) break;
        if (cursor.health_seq + 1 == std::numeric_limits<std::uint64_t>::max())
          return fail(detail::m4_state("halt-log cursor exhausted"));
        cursor.health_seq += 1;
        if (log.next->halted) halted_in_slot = true;
        cursor.flag = log.next->halted;
        log.probed = false;
      }
      // Only revisions newer than the one the mandate names count. Deadlines grow with the slot,
      // so once such a revision is in force every later slot is invalid as well.
      const bool revised = std::ranges::any_of(e.schema_history, [&](const sig::SchemaHistoryItem& r) {
        return r.rev > src.schema_rev && r.at <= static_cast<std::uint64_t>(deadline);
      });
      // Loaded even when the slot is already invalid, since the reference value below depends on
      // the samples and not on valid.
      auto sample = TESMIR_TRY(nr::load_original_sample(db, src, e, s, deadline + 1));
      if (sample) samples[k] = sample->value;
      valid = valid && !revised && sample.has_value() && !halted_in_slot;
    }

    const auto& a = samples[m.valuation_pair.first];
    const auto& b = samples[m.valuation_pair.second];
    if (!a || !b || !valuation_pair_agrees(*a, *b, m.obs_tolerance_bps)) {
      valid = false;
    } else if (state.corpus.status == records::CorpusStatus::Funded) {
      // The lower of the two agreeing samples is marked, also in a slot that a halt or an
      // uncovered fee has made invalid.
      TESMIR_TRY(nr::mark_reference_value(state, s, std::min(*a, *b), entries[m.valuation_pair.first].scale));
    }
    nr::advance_shell(state, s, valid);
    ++judged;
    // Leaving here, after the work, makes the range inclusive of end.
    if (s == end) break;
  }
  if (end == std::numeric_limits<std::uint64_t>::max()) return fail(detail::m4_state("slot cursor exhausted"));
  state.next_slot = end + 1;
  return judged;
}

// The command must name the latest final slot, but a deed far behind still advances only by the
// cap. With slots 0 to 99 due, three commands citing slot 99 judge 0-47, 48-95 and 96-99.
Result<M4OperationPlan> apply_m4_valuation(const state::StateDb& db, Timestamp now, const Bytes32& chain,
                                           const Bytes32& deed, DeedStateM4 state,
                                           const records::operation_v2::Valuation& v) {
  const records::MandateV2& m = state.mandate;
  if (now >= m.maturity) return fail(refuse<DeedsText::M4ValuationMatured>());
  // Matches identity and slot only, in the pair's order; the samples judged are the ones
  // evaluate_through loads itself.
  const auto names = [&](const records::CitedSample& c, std::uint8_t index) {
    const records::MandateSource& src = m.sources.at(index);
    return c.entry == src.entry && c.publisher == src.publisher && c.slot == v.slot;
  };
  if (!names(v.cited[0], m.valuation_pair.first) || !names(v.cited[1], m.valuation_pair.second))
    return fail(refuse<DeedsText::M4CitedNotThePair>());
  const CatchUp caught = TESMIR_TRY(m4_catch_up(db, chain, deed, now, state));
  if (v.slot != caught.latest_final_slot)
    return fail(
        refuse<DeedsText::M4ValuationNotLatest>(std::to_string(caught.latest_final_slot), std::to_string(v.slot)));
  // Refused only when the catch-up changed nothing worth storing: no slot judged and no window
  // closed.
  if (caught.evaluated_slots == 0 && !caught.window_closed)
    return fail(refuse<DeedsText::M4AlreadyEvaluated>(std::to_string(v.slot)));
  M4OperationPlan plan;
  auto deed_value = TESMIR_TRY(records::encode_deed_state_m4(state));
  plan.writes.push_back(
      state::MetaWrite{state::m4_deed_key(state::kM4Prefix, chain, deed), std::move(deed_value)});
  return plan;
}

Result<M4OperationPlan> apply_m4_reserve_deposit(const state::StateDb& db, std::uint64_t type_k_delay_secs,
                                                 bool type_k_enabled, const Transaction& tx, Timestamp now,
                                                 const Bytes32& chain, const Bytes32& deed, DeedStateM4 state,
                                                 u128 amount) {
  if (now >= state.mandate.maturity) return fail(refuse<DeedsText::M4DepositMatured>());
  if (tx.from != state.mandate.grantor) return fail(refuse<DeedsText::M4DepositNotGrantor>());
  if (amount == 0) return fail(refuse<DeedsText::M4DepositZero>());
  TESMIR_TRY(deed_funding_protected_send_check(type_k_enabled, type_k_delay_secs, "a fee-reserve deposit"));
  // Due slots are judged against the reserve as stored, before this deposit, so the new amount
  // cannot cover them after the fact.
  const CatchUp caught = TESMIR_TRY(m4_catch_up(db, chain, deed, now, state));
  // The deposit needs a full catch-up. With 60 slots due, 48 are judged on the copy, the command
  // is refused and that progress is dropped; valuation commands have to bring the deed forward
  // first.
  if (state.next_slot <= caught.latest_final_slot) return fail(refuse<DeedsText::M4NeedsCatchup>());
  M4OperationPlan plan;
  plan.debit = amount;
  plan.reserve_credit = amount;
  auto deed_value = TESMIR_TRY(records::encode_deed_state_m4(state));
  plan.writes.push_back(
      state::MetaWrite{state::m4_deed_key(state::kM4Prefix, chain, deed), std::move(deed_value)});
  return plan;
}

}  // namespace tesmir::engine::deeds
