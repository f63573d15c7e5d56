// A 229 that names a posting funds the posted deed in one transaction: the strategy posting
// wins over a plain one under the same commitment; the 229 must repeat the posting; every
// elected source must be usable for the deed's whole life; the fee reserve must cover one
// fill. Steps before the cash deed core change nothing, so a refusal there leaves the
// principal untouched; the writes after it are made in one fixed order.
#include <fmt/core.h>

#include <limits>

#include "core/actions/deeds.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/funding_rules.hpp"
#include "state/families/deeds/funding_support.hpp"
#include "state/families/deeds/cash_deed.hpp"
#include "state/families/deeds/verbs.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/state_values.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

// Funding starts with classify_native_qv_funding, whose route and loaded posting tell the caller
// which funding path fits. The plain path compares the posting with the 229 and runs the cash deed
// core; the strategy path also checks parties, sources, timing and fees, and has elect_sources
// build the first deed state. In both, the core runs only after those checks, and the metadata
// writes follow it. The posting is then stored again with the id of its deed, which is what stops
// a second funding.
constexpr std::string_view kDeedFundingLabel = "deed funding";
constexpr std::string_view kReserveLabel = "the initial fee reserve";
constexpr std::string_view kActivationDayKey = "signal_fee_activation_day";

// Writes in list order and stops at the first failure; earlier entries have been handed to staging
// by then.
Result<void> put_all(const VerbCtx& c, const std::vector<state::MetaWrite>& writes) {
  for (const state::MetaWrite& w : writes) TESMIR_TRY(c.staging.put_meta_bytes_now(w.key, w.value));
  return {};
}

}  // namespace

// Looks up the commitment first among strategy postings, then among plain ones. Finding neither is
// a normal answer, NotPosted, whereas a record whose id or chain disagrees with its key is a state
// error.
std::expected<ClassifiedFunding, TesmirError> classify_native_qv_funding(const VerbCtx& c, const NativeQvDeedFunding& f) {
  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  ClassifiedFunding out;
  // A strategy posting wins over a plain posting under the same commitment.
  if (auto raw = TESMIR_TRY(c.view.meta(state::m4_posted_key(state::kM4Prefix, chain, f.policy_commitment)))) {
    auto posted = TESMIR_TRY(records::decode_m4_record<records::PostedIntent>(*raw, records::M4Kind::PostedIntent));
    if (posted.id != f.policy_commitment || posted.intent.mandate.chain_domain != chain)
      return fail(deeds::detail::m4_state("posted intent identity mismatch"));
    out.route = FundingRoute::Posted;
    out.posted = std::make_shared<records::PostedIntent>(std::move(posted));
    return out;
  }
  if (auto raw = TESMIR_TRY(c.view.meta(state::m4_posted_plain_key(state::kM4Prefix, chain, f.policy_commitment)))) {
    auto posted = TESMIR_TRY(records::decode_m4_record<records::PostedPlain>(*raw, records::M4Kind::PostedPlain));
    if (posted.id != f.policy_commitment || posted.intent.chain_domain != chain)
      return fail(deeds::detail::m4_state("posted plain intent identity mismatch"));
    out.route = FundingRoute::PostedPlain;
    out.plain = std::make_shared<records::PostedPlain>(std::move(posted));
    return out;
  }
  out.route = FundingRoute::NotPosted;
  return out;
}

// Funds a plain posting. The grantor must be both the loaded sender and the signer, and
// beneficiary, maturity and principal must equal the posting exactly; a larger amount is refused
// just like a smaller one.
VerbResult fund_from_posted_plain(const VerbCtx& c, const NativeQvDeedFunding& f, const records::PostedPlain& stored) {
  TESMIR_TRY(c.staging.require_bracket());
  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  const Timestamp now = c.site.chain_now;
  if (stored.funded_deed) return fail(refuse<DeedsText::M4MandateAlreadyFunded>());
  if (now < stored.posted_at) return fail(deeds::detail::m4_state("a posting later than its funding"));
  const records::PlainIntent& i = stored.intent;
  if (i.chain_domain != chain || i.grantor != c.sender.account_id || c.tx.from != c.sender.account_id ||
      i.beneficiary != f.beneficiary || i.maturity != f.maturity || i.principal_velkins != f.amount_velkins)
    return fail(refuse<DeedsText::M4PlainFundingMismatch>());
  // Everything that can be compared has been compared by now; from here on value moves.
  TESMIR_TRY(apply_native_qv_deed(c));
  records::PostedPlain funded = stored;
  // The transaction id serves as the deed's id. Once it is stored, the funded_deed test above
  // refuses the same posting.
  funded.funded_deed = c.tx.tx_id.bytes;
  std::vector<state::MetaWrite> writes;
  auto plain_value = TESMIR_TRY(records::encode_posted_plain(funded));
  writes.push_back(state::MetaWrite{state::m4_posted_plain_key(state::kM4Prefix, chain, stored.id),
                                    std::move(plain_value)});
  if (auto latch = TESMIR_TRY(c.view.read<&state::deed_shell_activated>(now))) writes.push_back(std::move(*latch));
  return put_all(c, writes);
}

// Funds a strategy posting. All checks and the whole first deed state are completed before the
// core is called; then the fee reserve is debited and the records are written.
VerbResult fund_strategy_deed(const VerbCtx& c, const NativeQvDeedFunding& f, const records::PostedIntent& stored) {
  TESMIR_TRY(c.staging.require_bracket());
  const Bytes32 chain = TESMIR_TRY(c.view.read<&state::committed_chain_identity>());
  const Timestamp now = c.site.chain_now;
  records::Account& sender = c.sender;
  const Bytes32& deed = c.tx.tx_id.bytes;
  if (!TESMIR_TRY(c.view.read<&deeds::deed_shell_slot_reached>(now))) return fail(refuse<DeedsText::M4DeedsPaused>());
  if (stored.funded_deed) return fail(refuse<DeedsText::M4MandateAlreadyFunded>());
  if (stored.posted_at > now) return fail(deeds::detail::m4_state("a posting later than its funding"));
  const records::FundingIntent& intent = stored.intent;
  // The stored intent is validated again at funding time, before its mandate and terms are used.
  TESMIR_TRY(nr::validate_funding_intent(intent));
  const records::MandateV2& m = intent.mandate;
  const records::ExecutionTerms& terms = intent.terms;
  if (sender.account_id != m.grantor || c.tx.from != sender.account_id || m.beneficiary != f.beneficiary ||
      m.maturity != f.maturity || intent.principal_velkins != f.amount_velkins)
    return fail(refuse<DeedsText::M4FundingMismatch>());
  TESMIR_TRY(deeds::deed_funding_protected_send_check(sender.type_k_enabled, sender.type_k_delay_secs, kDeedFundingLabel));

  // Subtraction with an overflow check, then a test for a positive result, which makes the
  // unsigned cast below harmless. A maturity of 1,000,000 at now = 400,000 leaves 600,000 seconds
  // to compare with the horizon; exactly the horizon is still accepted.
  Timestamp remaining = 0;
  if (__builtin_sub_overflow(m.maturity, now, &remaining) || remaining <= 0)
    return fail(refuse<DeedsText::M4AlreadyMature>());
  const std::uint64_t horizon = TESMIR_TRY(c.view.read<&state::deed_max_horizon_secs>());
  if (static_cast<std::uint64_t>(remaining) > horizon)
    return fail(refuse<DeedsText::M4HorizonExceeded>(std::to_string(remaining), std::to_string(horizon)));

  // The executor, the watcher and each attestor must pass the same authority check, and one
  // failure refuses the whole funding.
  TESMIR_TRY(c.view.read<&deeds::check_deed_party_authority>(terms.executor));
  TESMIR_TRY(c.view.read<&deeds::check_deed_party_authority>(terms.watcher));
  for (const AccountId& a : terms.attestors) TESMIR_TRY(c.view.read<&deeds::check_deed_party_authority>(a));

  // The staging area is passed along so that the search for a source's collateral lock can consult
  // it as well as the store.
  records::DeedStateM4 state =
      TESMIR_TRY(c.view.read<&deeds::elect_sources>(chain, deed, now, stored.id, intent, horizon, &c.staging));
  const deeds::PinnedDescriptor pinned = TESMIR_TRY(c.view.read<&deeds::check_pinned_receiving_descriptor>(m, terms, false));
  // These two values pin the receiver's descriptor in the deed; a later delivery must name this
  // same id.
  state.receiving_record = pinned.id;
  state.receiving_keys_seq = pinned.seq;
  TESMIR_TRY(c.view.read<&deeds::check_beneficiary_tag>(m, terms));

  // Both spans are carried unsigned; above the signed range they are the negative values
  // the timing rules refuse.
  constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max());
  if (terms.corpus_window_secs > kSignedMax) return fail(refuse<DeedsText::M4WindowOverflows>());
  if (terms.close_budget_secs > kSignedMax) return fail(refuse<DeedsText::M4BudgetOverflows>());
  Timestamp deadline = 0;
  // Window and close budget must both end before maturity. At now = 1,000 with a window of 500 and
  // a budget of 300, the deadline is 1,500 and the end 1,800: a maturity of 1,800 is refused and
  // 1,801 passes.
  if (__builtin_add_overflow(now, static_cast<Timestamp>(terms.corpus_window_secs), &deadline))
    return fail(refuse<DeedsText::M4CorpusDeadlineOverflows>());
  state.corpus.deadline = deadline;
  Timestamp end = 0;
  // On overflow the end becomes the largest timestamp, which no maturity can exceed, so the next
  // test refuses it.
  if (__builtin_add_overflow(deadline, static_cast<Timestamp>(terms.close_budget_secs), &end))
    end = std::numeric_limits<Timestamp>::max();
  if (end >= m.maturity) return fail(refuse<DeedsText::M4CorpusAfterMaturity>());

  const state::SignalFeeSlots schedule = TESMIR_TRY(c.view.read<&state::signal_fee_schedule>());
  auto shell_at = TESMIR_TRY(reserved::deed_shell_activation.read_value(c.view));
  if (!shell_at) return fail(refuse<DeedsText::M4ShellGateUnclaimed>());
  const state::SignalFeeState fees = TESMIR_TRY(c.view.read<&state::read_signal_fee_schedule>());
  // The recorded activation day wins. Without one, the day is the shell's activation time divided
  // by 86,400 and rounded down, so 172,900 gives day 2; that value is stored further down and
  // later fundings read it back.
  const std::uint64_t activation_day = fees.activation_day.value_or(*shell_at / 86'400);
  const deeds::FeeQuote quote =
      TESMIR_TRY(c.view.read<&deeds::signal_fee_quote>(schedule, activation_day, now, m.sources.size()));
  // The reserve may equal the quote but not fall below it. The quote is taken for the number of
  // sources in the mandate.
  if (intent.initial_fee_reserve_velkins < quote.total)
    return fail(refuse<DeedsText::M4ReserveBelowOneFill>(to_decimal(intent.initial_fee_reserve_velkins),
                                                       to_decimal(quote.total)));
  // Principal and reserve leave the account in two separate debits, so their sum is tested against
  // the balance first. With a balance of 100, a principal of 95 and a reserve of 10, the principal
  // alone would fit, but the funding is refused before anything moves.
  u128 total = 0;
  if (__builtin_add_overflow(intent.principal_velkins, intent.initial_fee_reserve_velkins, &total))
    return fail(refuse<DeedsText::M4FundingTotalOverflows>());
  if (sender.balance < total) return fail(TesmirError::InsufficientBalance(total, sender.balance));

  TESMIR_TRY(apply_native_qv_deed_m4(c));
  // The amount debited here is the same one stored below as the deed's fee reserve; changing only
  // one of them would create or lose value.
  TESMIR_TRY(nr::debit_nonzero_without_routing(c.staging, sender, intent.initial_fee_reserve_velkins,
                                               state::debit_route::ToParty{kReserveLabel, now}, kReserveLabel));
  records::PostedIntent funded = stored;
  funded.funded_deed = deed;

  std::vector<state::MetaWrite> writes;
  auto deed_value = TESMIR_TRY(records::encode_deed_state_m4(state));
  writes.push_back(state::MetaWrite{state::m4_deed_key(state::kM4Prefix, chain, deed),
                                    std::move(deed_value)});
  auto posted_value = TESMIR_TRY(records::encode_posted_intent(funded));
  writes.push_back(state::MetaWrite{state::m4_posted_key(state::kM4Prefix, chain, stored.id),
                                    std::move(posted_value)});
  writes.push_back(state::MetaWrite{state::fee_reserve_key_v2(chain, deed),
                                    deeds::encode_fee_reserve(intent.initial_fee_reserve_velkins)});
  // Written only when no day was recorded, so an existing activation day is not replaced.
  if (!fees.activation_day) writes.push_back(state::MetaWrite{std::string(kActivationDayKey), le64(activation_day)});
  // The schedule is stored when there is no floor yet or when at least one of its four values
  // differs; an identical schedule causes no write.
  if (!fees.floor || fees.floor->halving_years != schedule.halving_years ||
      fees.floor->receipts_base != schedule.receipts_base || fees.floor->halvings_to_zero != schedule.halvings_to_zero ||
      fees.floor->foreign_velkins != schedule.foreign_velkins)
    writes.push_back(state::MetaWrite{std::string(state::kSignalFeeFloorKey), state::encode_signal_fee_floor(schedule)});
  const auto floor = TESMIR_TRY(c.view.read<&state::read_m4_horizon_floor>());
  // The horizon floor only rises: with 100 stored, a horizon of 80 leaves it alone and 120
  // replaces it.
  if (!floor || *floor < horizon)
    writes.push_back(state::MetaWrite{std::string(state::kM4HorizonFloorKey), state::encode_tagged_u64(horizon)});
  // The latch comes last and is written only when the read returns one.
  if (auto latch = TESMIR_TRY(c.view.read<&state::deed_shell_activated>(now))) writes.push_back(std::move(*latch));
  return put_all(c, writes);
}

namespace deeds {

// Refuses only when the protection is enabled and its delay is not zero; an account with the
// protection on and a delay of zero may fund. The label names the blocked action in the message.
Result<void> deed_funding_protected_send_check(bool type_k_enabled, std::uint64_t type_k_delay_secs,
                                               std::string_view label) {
  if (type_k_enabled && type_k_delay_secs != 0) return fail(refuse<DeedsText::M4ProtectedCannotFund>(label));
  return {};
}

// Checks every source of the mandate and builds the deed's first state. It only reads, so the
// caller may drop the result at no cost. Each source is held to the clock, quantity, scale and
// value type of the strategy source, because the deed follows a single schedule and compares their
// values directly.
Result<DeedStateM4> elect_sources(const state::StateDb& db, const Bytes32& /*chain*/, const Bytes32& /*deed*/,
                                  Timestamp now, const Bytes32& posting_id, const records::FundingIntent& intent,
                                  std::uint64_t max_horizon_secs, const Staging* staging) {
  const records::MandateV2& m = intent.mandate;
  const records::ExecutionTerms& terms = intent.terms;
  // A negative apply time is before any activation, whatever the slot holds.
  auto registry_at = TESMIR_TRY(reserved::signal_registry_activation.read_value(db));
  if (!registry_at || now < 0 || static_cast<std::uint64_t>(now) < *registry_at)
    return fail(refuse<DeedsText::M4RegistryInactive>());
  const u128 deposit = TESMIR_TRY(signal_publisher_deposit(db));
  const std::vector<sig::SignalEntry> entries = TESMIR_TRY(load_elected_entries(db, m.sources));
  // The entries stand in the same order as the mandate's sources and are read by the same index.
  // The at() call throws on an index out of range instead of reading past the end.
  const sig::SignalEntry& s = entries.at(m.strategy_source);

  std::shared_ptr<const nr::NamespaceBonds> bonds;  // read once, at the first source that needs it
  std::vector<records::SourceHealth> health;
  health.reserve(m.sources.size());
  for (std::size_t i = 0; i < m.sources.size(); ++i) {
    const records::MandateSource& src = m.sources[i];
    const sig::SignalEntry& e = entries[i];
    const std::string idx = std::to_string(i);
    // The mandate fixes the schema revision it was written for; if the entry has moved to another,
    // the source is refused.
    if (e.schema_rev != src.schema_rev)
      return fail(refuse<DeedsText::M4SourceSchemaRev>(idx, std::to_string(src.schema_rev), std::to_string(e.schema_rev)));
    if (e.slots_per_day != s.slots_per_day || e.deadline_secs_after_slot != s.deadline_secs_after_slot)
      return fail(refuse<DeedsText::M4SourceClock>());
    if (e.quantity != s.quantity || e.scale != s.scale || e.value_type != s.value_type)
      return fail(refuse<DeedsText::M4SourceQuantity>());
    // The smallest valid value must be at least 1, which rules out zero and negative prices.
    if (e.valid_min < 1) return fail(refuse<DeedsText::M4SourceNotAPrice>());
    auto orientation = TESMIR_TRY(sig::load_signal_orientation(db, src.entry));
    if (!orientation) return fail(refuse<DeedsText::M4SourceNoOrientation>(idx));
    // Base and quote must both match the terms in that order, so a source quoting the inverse pair
    // is refused.
    if (orientation->base.text != terms.orientation.base || orientation->quote.text != terms.orientation.quote)
      return fail(refuse<DeedsText::M4SourceOrientation>(idx, orientation->base.text, orientation->quote.text,
                                                        terms.orientation.base, terms.orientation.quote));
    const std::uint64_t slot_len = sig::slot_len_secs(e);
    const std::uint64_t lifetime = slot_len * e.consumption_lifetime_slots;
    // Slots must divide the day evenly: 96 gives slots of 900 seconds, 7 leaves a remainder. The
    // lifetime must also exceed fifteen slots plus the publishing deadline. With 900-second slots
    // and a deadline of 60 that limit is 13,560 seconds, so a lifetime of 15 slots (13,500) fails
    // and 16 slots (14,400) passes.
    if (e.slots_per_day == 0 || 86'400 % e.slots_per_day != 0 ||
        lifetime <= 15 * slot_len + e.deadline_secs_after_slot)
      return fail(refuse<DeedsText::M4SourceLifetime>());
    auto binding = TESMIR_TRY(sig::decode_signal_binding(db, src.entry, src.publisher));
    if (!binding) return fail(nr::source_publisher_unbound(i));
    if (binding->halted) return fail(refuse<DeedsText::M4SourceHalted>(idx));
    // The collateral is checked against maturity plus one consumption lifetime, since a value
    // published near maturity can still be used for that long.
    Timestamp horizon = 0;
    if (lifetime > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ||
        __builtin_add_overflow(m.maturity, static_cast<Timestamp>(lifetime), &horizon))
      return fail(nr::collateral_horizon_overflow());
    auto lock = TESMIR_TRY(backing_lock(db, staging, binding->deposit_lock_id));
    if (!lock) return fail(refuse<DeedsText::M4CollateralLockMissing>());
    TESMIR_TRY(check_publisher_deposit_lock(*lock, binding->deposit_lock_id, src.publisher, deposit, horizon, now));
    // The lock must have a reservation, and it must name this very entry and publisher. A mismatch
    // is reported as broken state, not as a user's mistake.
    auto use = TESMIR_TRY(sig::load_deposit_use(db, binding->deposit_lock_id));
    if (!use) return fail(deeds::detail::m4_state("a source's collateral has no reservation"));
    if (use->entry != src.entry || use->publisher != src.publisher)
      return fail(deeds::detail::m4_state("a source's collateral is reserved for another binding"));
    if (!bonds) bonds = TESMIR_TRY(nr::namespace_bonds(db));
    // A lock that already backs a namespace cannot also serve as a source's collateral.
    if (TESMIR_TRY(bonds->backs(binding->deposit_lock_id))) return fail(refuse<DeedsText::M4CollateralBacksNamespace>());
    const std::uint64_t counter =
        TESMIR_TRY(sig::read_counter_u64(db, sig::signal_health_seq_key(src.entry, src.publisher)));
    // Keeps the counter's value at funding as the starting point for this source; the entries of
    // health follow the order of the mandate's sources.
    health.push_back(records::SourceHealth{counter, false});
  }
  // One slot is enough for all sources, because the loop has shown that they share the strategy
  // source's clock.
  const std::uint64_t last_closed = TESMIR_TRY(latest_final_slot(s, now));

  DeedStateM4 out;
  out.mandate = m;
  out.terms = terms;
  out.intent_id = posting_id;
  out.source_health = std::move(health);
  // All three slot fields start at the latest final slot, so the deed's history begins at funding
  // and not at an earlier slot.
  out.state_since_slot = last_closed;
  out.origin_slot = last_closed;
  out.next_slot = last_closed;
  out.cur_shelter_min = m.shelter_min_slots;
  out.shell = records::ShellState::Unevaluated;
  out.bound_at = static_cast<std::uint64_t>(now);
  out.max_horizon_secs = max_horizon_secs;
  // A provisional deadline: fund_strategy_deed replaces it with now plus the corpus window before
  // the state is encoded.
  out.corpus.deadline = now;
  out.corpus.status = records::CorpusStatus::Awaiting;
  return out;
}

}  // namespace deeds

}  // namespace tesmir::engine
