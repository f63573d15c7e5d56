// A deed trades in two phases, and this is the first: an intent opens the deed's one operation
// at a slot whose samples the strategy admits, within the deed's allowances, ceilings and price
// bound, and pays the slot's data fee and its record's bytes from the fee reserve. It moves no
// value of the position: only the accounting receipts do. A slot is fillable once, whatever
// became of its operation, and a deed closes once in its life.
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/families/deeds/texts.hpp"

namespace tesmir::engine::deeds {

namespace {

// Thirty days in seconds, 30 * 86,400; both rolling lists of a deed are cut to this span.
constexpr Timestamp kThirtyDays = 2'592'000;
// Fourteen price changes need fifteen samples, so the window of slot s runs from s - 14 to s, both
// included.
constexpr std::uint64_t kRsiWindow = 15;

bool contains(std::span<const AccountId> list, const AccountId& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// A citation matches only when entry, publisher and slot all agree; the same entry from another
// publisher does not count.
bool names(const records::CitedSample& c, const records::MandateSource& src, std::uint64_t slot) {
  return c.entry == src.entry && c.publisher == src.publisher && c.slot == slot;
}

std::string open_slot_text(const records::OpenIntent& open) { return std::to_string(open.slot); }

// Keeps what is younger than thirty days, in order.
void prune_30d(std::vector<records::FillEntry>& entries, Timestamp now) {
  const Timestamp floor = now - kThirtyDays;  // now is a chain time, far from the signed minimum
  // An entry exactly thirty days old is dropped: with now at 3,000,000 the floor is 408,000, so an
  // entry at 408,000 goes and one at 408,001 stays.
  std::erase_if(entries, [&](const records::FillEntry& e) { return e.chain_time <= floor; });
}

// Serves only the refusal text. std::get throws when the variant holds another alternative, so a
// further strategy kind needs a branch here and at the RSI step of the fill intent.
std::string strategy_debug(const records::MandateStrategy& s) {
  const auto& rsi = std::get<records::mandate_strategy::Rsi14Simple>(s);
  return fmt::format("Rsi14Simple {{ buy_at: {}, sell_at: {} }}", rsi.buy_at, rsi.sell_at);
}

// What both intents charge and write once their own rules passed.
struct Admission {
  // Arrives complete except for its fee split, which admit fills in from the quote.
  records::IntentRecord record;
  // The price of storing the record, charged on top of the data fee and passed whole to the
  // node-rewards pool.
  u128 permanence = 0;
};

// Turns an accepted intent into a plan and writes nothing itself. It encodes the deed as it stands
// on entry plus the open operation, so a caller must finish its own changes to the state first; a
// change made afterwards would not reach the stored row.
Result<M4OperationPlan> admit(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed, DeedStateM4& state,
                              const CatchUp& caught, Admission a, const ApprovalCheck& approval) {
  records::IntentRecord& r = a.record;
  const FeeQuote& q = caught.quote;
  // The dust moves from the publishers' half to the decaying part, so the two shares still add up
  // to the total. With half 500, dust 2 and decaying 250, they are 498 and 252, together the total
  // of 750.
  r.fee = records::deeds::FeeSplit{q.k, q.total, q.half - q.dust, q.decaying + q.dust, a.permanence};
  const PublisherCredits credits = aggregate_publisher_credits(state.mandate.sources, q);
  M4OperationPlan plan;
  // This sum cannot wrap, because both callers have already added the same two numbers with an
  // overflow check.
  plan.reserve_debit = q.total + a.permanence;  // checked against the reserve by the caller
  plan.pool_credit = credits.pool + a.permanence;
  plan.credits = credits.credits;
  // Has to be set before the deed is encoded below: this field in the stored row is what makes the
  // next intent refuse while the operation is unresolved.
  state.open_intent = records::OpenIntent{r.kind, r.slot};
  auto intent_value = TESMIR_TRY(records::encode_intent_record(r));
  // The key holds the kind as well as the slot, so a fill and a close at the same slot get
  // separate rows.
  plan.writes.push_back(state::MetaWrite{
      state::m4_intent_key(state::kM4Prefix, chain, deed, r.slot, static_cast<std::uint32_t>(r.kind)),
      std::move(intent_value)});
  auto deed_value = TESMIR_TRY(records::encode_deed_state_m4(state));
  plan.writes.push_back(
      state::MetaWrite{state::m4_deed_key(state::kM4Prefix, chain, deed), std::move(deed_value)});
  TESMIR_TRY(record_signal_fee_counters(db, plan.writes, q.k, q.total, caught.schedule));
  // The mark travels in the same plan as the intent, so a refused intent does not use up the
  // approval.
  if (approval.single_use_mark) plan.writes.push_back(*approval.single_use_mark);
  return plan;
}

// The fields both intents copy from the command.
template <class Op>
records::IntentRecord opened_record(const Op& op, const Transaction& tx, Timestamp now) {
  // A template serves both commands because they share these field names. Kind, direction, price,
  // bound and signers stay unset here, and each caller fills them in before admit encodes the
  // record.
  records::IntentRecord r;
  r.slot = op.slot;
  r.tx_id = tx.tx_id.bytes;
  r.admitted_at = now;
  r.counterparty = op.counterparty;
  r.amount_denom = op.amount_denom;
  r.amount_asset = op.amount_asset;
  r.hashlock = op.hashlock;
  r.swap_deadline = op.swap_deadline;
  r.htlc = op.htlc;
  r.cited = op.cited;
  // A new record starts unresolved, matching the open intent that admit puts on the deed.
  r.status = records::IntentStatus::Unresolved;
  return r;
}

}  // namespace

// Reports the first disruption in mandate order, with the index of its source. A failed Result
// means the stored state contradicts itself, while a disruption is a normal answer that the caller
// turns into a refusal.
Result<std::optional<Disruption>> check_source_disruption(const state::StateDb& db, const DeedStateM4& state,
                                                          std::span<const sig::SignalEntry> entries) {
  const records::MandateV2& m = state.mandate;
  // The loop uses one index for all three lists without further bounds checks, so their lengths
  // must agree before it starts.
  if (entries.size() != m.sources.size() || state.source_health.size() != m.sources.size())
    return fail(detail::m4_state("a deed's sources, entries and health cursors differ in number"));
  for (std::size_t k = 0; k < m.sources.size(); ++k) {
    const records::MandateSource& src = m.sources[k];
    auto binding = TESMIR_TRY(sig::decode_signal_binding(db, src.entry, src.publisher));
    if (!binding) return fail(detail::m4_state("an elected binding is missing"));
    // A halt in force now is tested before the schema and the log, so it is the reason given when
    // several apply to one source.
    if (binding->halted) return std::optional<Disruption>(Disruption{Disruption::Kind::Halted, k});
    // The mandate pins a schema revision for each source; samples under another revision are not
    // what the parties agreed to read.
    if (entries[k].schema_rev != src.schema_rev)
      return std::optional<Disruption>(Disruption{Disruption::Kind::NewSchemaRevision, k});
    const std::uint64_t cursor = state.source_health[k].health_seq;
    // The walk starts at cursor + 1, which would wrap to 0 from the largest number.
    if (cursor == std::numeric_limits<std::uint64_t>::max()) return fail(detail::m4_state("halt-log cursor exhausted"));
    // One ordered walk from the cursor to the first absent event or the first halt: the same
    // events, in the same order, as reading cursor + 1, cursor + 2, ... one by one, and nothing
    // behind the halt that already decides.
    const std::vector<sig::HealthRecord> log = TESMIR_TRY(nr::load_signal_health_after(
        db, src.entry, src.publisher, cursor, [](const sig::HealthRecord& e) { return e.halted; }));
    // The predicate ends the walk at the first halt, so a halt can only be the last event loaded
    // and the earlier ones need no look.
    if (!log.empty() && log.back().halted)
      return std::optional<Disruption>(Disruption{Disruption::Kind::HaltedAfterSlot, k});
    // The walk stops at the last number there is; reading on past it would leave the u64 range.
    if (!log.empty() && log.size() == std::numeric_limits<std::uint64_t>::max() - cursor)
      return fail(detail::m4_state("halt-log cursor exhausted"));
  }
  // Success with an empty optional: no source is halted, revised or halted since its cursor.
  return std::optional<Disruption>{};
}

// Checks run from the command alone, to the approval, to the caught-up deed, to the samples and
// amounts, and last to the fee. The state is taken by value, so a refusal at any point leaves the
// caller's deed as it was; an accepted change leaves only through the returned plan.
Result<M4OperationPlan> apply_m4_intent(const state::StateDb& db, const Transaction& tx, Timestamp now,
                                        std::uint64_t command_bytes, const Bytes32& chain, const Bytes32& deed,
                                        DeedStateM4 state, const StrategyCommandV2& command) {
  const auto* op = std::get_if<ov::Intent>(&command.operation);
  if (!op) return fail(refuse<DeedsText::M4NotAnIntent>());
  const records::MandateV2& m = state.mandate;
  const records::ExecutionTerms& terms = state.terms;
  // Maturity itself is already too late: an intent at exactly that time is refused.
  if (now >= m.maturity) return fail(refuse<DeedsText::M4IntentMatured>());
  if (!TESMIR_TRY(deed_shell_slot_reached(db, now))) return fail(refuse<DeedsText::M4FillsPaused>());
  // Keeps the unsigned subtraction of 14 below from wrapping. Slot 14 is the first that works,
  // with a window of slots 0 to 14.
  if (op->slot < kRsiWindow - 1) return fail(refuse<DeedsText::V2SlotTooEarly>());

  // The decision cites the strategy source's window, then each other source at the slot.
  const records::MandateSource& strategy_src = m.sources.at(m.strategy_source);
  // Three sources need 15 + 2 = 17 citations. Every index used below rests on this count, and both
  // loops stop at once when it is wrong.
  bool cited_ok = op->cited.size() == kRsiWindow + m.sources.size() - 1;
  // The window is cited oldest first: for slot 100, position 0 must name slot 86 and position 14
  // slot 100.
  for (std::size_t i = 0; cited_ok && i < kRsiWindow; ++i)
    cited_ok = names(op->cited[i], strategy_src, op->slot - (kRsiWindow - 1) + i);
  // The position advances only for sources that are not the strategy's. With three sources and
  // strategy source 1, citation 15 belongs to source 0 and citation 16 to source 2.
  for (std::size_t k = 0, at = kRsiWindow; cited_ok && k < m.sources.size(); ++k) {
    if (k == m.strategy_source) continue;
    cited_ok = names(op->cited[at++], m.sources[k], op->slot);
  }
  if (!cited_ok) return fail(refuse<DeedsText::M4IntentCited>());

  const AccountId eligible[] = {terms.executor, terms.watcher};
  const ApprovalCheck approval = TESMIR_TRY(check_m4_deed_approval(db, tx, chain, command, eligible));
  const bool by_executor = contains(approval.signers, terms.executor);
  const bool by_watcher = contains(approval.signers, terms.watcher);
  const bool buy = op->direction == records::Direction::Buy;
  // A buy needs both custodians among the signers, while a sell, which reduces the position, needs
  // just one.
  if (buy && !(by_executor && by_watcher)) return fail(refuse<DeedsText::M4BuyNeedsBoth>());
  if (!buy && !(by_executor || by_watcher)) return fail(refuse<DeedsText::M4SellNeedsOne>());
  // The final 0 stands for the fill kind and must equal the number of IntentKind::Intent, under
  // which admit writes the row; otherwise this lookup would miss earlier fills.
  const std::string intent_key = state::m4_intent_key(state::kM4Prefix, chain, deed, op->slot, 0);
  // The row's mere presence refuses the slot. It is not decoded, so its status plays no part.
  if (TESMIR_TRY(db.get_meta(intent_key)))
    return fail(refuse<DeedsText::M4SlotAlreadyFilled>(std::to_string(op->slot)));

  // One catch-up supplies the quote, reserve, entries and latest final slot, so the checks and the
  // plan rest on the same figures.
  const CatchUp caught = TESMIR_TRY(m4_catch_up(db, chain, deed, now, state));
  const records::CorpusState& corpus = state.corpus;
  // Even a funded deed cannot trade while any amount is suspended, however small.
  if ((corpus.status != records::CorpusStatus::Funded && corpus.status != records::CorpusStatus::PartiallyFunded) ||
      corpus.suspended != 0)
    return fail(refuse<DeedsText::M4CorpusNotTradable>(wire::enum_name(corpus.status), to_decimal(corpus.suspended)));
  // This comes before the sizing rules, since the amounts of an unresolved operation are not yet
  // settled in the position.
  if (state.open_intent) return fail(refuse<DeedsText::M4OperationUnresolved>(open_slot_text(*state.open_intent)));
  // next_slot is the first slot the deed has not processed. With latest final slot 40, a next_slot
  // of 41 passes; 40 is refused and reported as 39 against 40, and a next_slot of 0 is reported as
  // 0 rather than wrapping.
  if (state.next_slot <= caught.latest_final_slot)
    return fail(refuse<DeedsText::M4IntentNeedsCatchup>(std::to_string(state.next_slot == 0 ? 0 : state.next_slot - 1),
                                                        std::to_string(caught.latest_final_slot)));
  // Only the newest final slot can be traded, so neither an older favourable sample nor a slot
  // that is not yet final can be picked.
  if (op->slot != caught.latest_final_slot)
    return fail(
        refuse<DeedsText::M4IntentNotLatest>(std::to_string(caught.latest_final_slot), std::to_string(op->slot)));
  if (state.shell != records::ShellState::Operating && state.shell != records::ShellState::ReEntering)
    return fail(refuse<DeedsText::M4ShellCannotFill>(wire::enum_name(state.shell)));
  if (auto d = TESMIR_TRY(check_source_disruption(db, state, caught.entries))) {
    const std::string k = std::to_string(d->source);
    switch (d->kind) {
      case Disruption::Kind::Halted:
        return fail(refuse<DeedsText::M4SourceHaltedNow>(k));
      case Disruption::Kind::NewSchemaRevision:
        return fail(refuse<DeedsText::M4SourceNewSchema>(k));
      case Disruption::Kind::HaltedAfterSlot:
        return fail(refuse<DeedsText::M4SourceHaltedAfter>(k));
    }
  }
  // The valuation must belong to this very slot. The check also guards the optional price, which
  // is dereferenced further down without another test.
  if (state.reference_value_slot != op->slot || !state.reference_valuation_price)
    return fail(refuse<DeedsText::M4NoValuationForSlot>());

  const sig::SignalEntry& entry = caught.entries.at(m.strategy_source);
  std::vector<i128> window;
  window.reserve(kRsiWindow);
  // Loads oldest to newest, the order the RSI is computed in, and a single gap refuses the intent
  // instead of shortening the window.
  for (std::uint64_t s = op->slot - (kRsiWindow - 1); s <= op->slot; ++s) {
    auto sample = TESMIR_TRY(nr::load_original_sample(db, strategy_src, entry, s, now));
    if (!sample) return fail(refuse<DeedsText::M4StrategyNoOriginal>(std::to_string(s)));
    window.push_back(sample->value);
  }
  // The strategy source's sample at the fill's own slot; it prices the sell value and the bound of
  // either direction.
  const i128 p = window.back();
  // Only the presence of a sample at the slot is required here. The values of the other sources do
  // not enter the price.
  for (std::size_t k = 0; k < m.sources.size(); ++k) {
    auto sample = TESMIR_TRY(nr::load_original_sample(db, m.sources[k], caught.entries.at(k), op->slot, now));
    if (!sample)
      return fail(refuse<DeedsText::M4MandatorySourceNoOriginal>(std::to_string(k), std::to_string(op->slot)));
  }
  const auto& rsi = std::get<records::mandate_strategy::Rsi14Simple>(m.strategy);
  const nr::RsiSignal signal = TESMIR_TRY(nr::rsi14_signal(window, op->direction, rsi.buy_at, rsi.sell_at));
  // The RSI is held in hundredths: 2,907 is shown as 29 and 07, and the zero padding keeps it from
  // reading as 29.7.
  if (!signal.admitted)
    return fail(refuse<DeedsText::M4RsiNotAdmitted>(std::to_string(signal.rsi_bps / 100),
                                                    fmt::format("{:02}", signal.rsi_bps % 100),
                                                    wire::enum_name(op->direction), strategy_debug(m.strategy)));

  // Both lists are cut before they are counted and summed below, or expired entries would still
  // use up the limits. The shortened lists are stored with the deed, on a sell too.
  prune_30d(state.fills_30d, now);
  prune_30d(state.attempts_30d, now);

  // The most a single fill may move, as a share of the investable corpus; it binds sells by value
  // and buys by the amount paid.
  const u128 ceiling = nr::bps_share(m.fill_ceiling_bps, corpus.investable);
  u128 bound = 0;
  std::uint32_t moved = 0;
  // A sell is held to the position, the ceiling and the price bound. The attempt, fill and
  // turnover limits apply to buys alone, so they cannot block a reduction of the position.
  if (!buy) {
    if (state.reference_qty == 0) return fail(refuse<DeedsText::M4SellNoPosition>());
    if (op->amount_asset == 0 || op->amount_asset > state.reference_qty) return fail(refuse<DeedsText::M4SellRange>());
    // Valued at the strategy price of this slot, not at the valuation price that the buy branch
    // uses for its holding.
    const u128 value =
        TESMIR_TRY(nr::reference_value(op->amount_asset, p, entry.scale, terms.denom_decimals, terms.asset_decimals));
    if (value > ceiling) return fail(refuse<DeedsText::M4SellCeiling>(to_decimal(ceiling)));
    // For a sell the bound is the least denomination amount to accept for the asset given up.
    bound = TESMIR_TRY(nr::price_bound(true, op->amount_asset, p, entry.scale, terms));
    TESMIR_TRY(check_legs_executable(bound, op->amount_asset, terms));
    if (op->amount_denom < bound)
      return fail(refuse<DeedsText::M4SellBelowBound>(to_decimal(op->amount_denom), to_decimal(bound)));
    moved = nr::moved_bps(value, corpus.investable);
  } else {
    if (op->amount_denom == 0) return fail(refuse<DeedsText::M4BuyZero>());
    if (state.reference_cash < op->amount_denom) return fail(refuse<DeedsText::M4BuyAboveCash>());
    u128 held = 0;
    // Asset still owed to the deed counts as held, so it uses up the buy allowance as well. An
    // overflowing sum becomes the largest value instead of wrapping to a small holding that would
    // open room.
    if (__builtin_add_overflow(state.reference_qty, state.reference_receivable_qty, &held)) held = ~u128{0};
    const u128 held_value = TESMIR_TRY(nr::reference_value(held, *state.reference_valuation_price, entry.scale,
                                                           terms.denom_decimals, terms.asset_decimals));
    const u128 allowance = nr::buy_allowance(state, state.shell);
    // A holding above its allowance leaves no room: allowance 1,000 against 1,200 held gives 0,
    // where a plain unsigned subtraction would wrap to a huge limit.
    const u128 room = allowance > held_value ? allowance - held_value : 0;
    const u128 limit = std::min(room, ceiling);
    if (op->amount_denom > limit) return fail(refuse<DeedsText::M4BuyLimit>(to_decimal(limit)));
    // Attempts are recorded at admission, so an intent counts here whatever becomes of it. With a
    // limit of three, three entries in the window refuse the fourth.
    if (state.attempts_30d.size() >= terms.max_buy_attempts_per_30d) return fail(refuse<DeedsText::M4BuyAttempts>());
    if (state.fills_30d.size() >= m.max_fills_per_30d) return fail(refuse<DeedsText::M4MaxFills>());
    moved = nr::moved_bps(op->amount_denom, corpus.investable);
    // The sum starts with this buy's own share: 400 now with 300 and 500 in the window gives 1,200
    // against the cap. It is kept in 64 bits so that the 32-bit terms cannot wrap it.
    std::uint64_t turnover = moved;
    for (const records::FillEntry& f : state.fills_30d) turnover += f.moved_bps;  // at most 257 terms of 32 bits
    if (turnover > m.turnover_cap_bps_per_30d) return fail(refuse<DeedsText::M4TurnoverCap>());
    // For a buy the bound turns round: it is the least asset amount to accept for the denomination
    // amount paid.
    bound = TESMIR_TRY(nr::price_bound(false, op->amount_denom, p, entry.scale, terms));
    TESMIR_TRY(check_legs_executable(op->amount_denom, bound, terms));
    if (op->amount_asset < bound)
      return fail(refuse<DeedsText::M4BuyBelowBound>(to_decimal(op->amount_asset), to_decimal(bound)));
    // Added only after the attempt limit was tested, so a buy does not count against itself.
    state.attempts_30d.push_back(records::FillEntry{op->slot, now, moved});
  }

  // The false here and the true in the close intent are what tell the shared swap check which of
  // the two operations it is judging.
  TESMIR_TRY(check_htlc_terms(op->counterparty, op->hashlock, op->swap_deadline, terms, now, caught.entries, m, op->slot,
                              false, op->htlc));
  const u128 permanence = TESMIR_TRY(intent_record_fee(db, command_bytes, tx.signatures));
  u128 charge = 0;
  // The checked sum is what lets admit add the same two amounts plainly. The reserve must cover
  // data fee and record together, not each on its own.
  if (__builtin_add_overflow(caught.quote.total, permanence, &charge)) return fail(refuse<DeedsText::M4FeeOverflows>());
  if (charge > caught.reserve) return fail(refuse<DeedsText::M4ReserveCannotCoverFill>());

  Admission a{opened_record(*op, tx, now), permanence};
  records::IntentRecord& r = a.record;
  r.kind = records::IntentKind::Intent;
  r.direction = op->direction;
  r.price = p;
  r.price_ref = records::CitedSample{strategy_src.entry, strategy_src.publisher, op->slot};
  r.price_scale = entry.scale;
  r.price_schema_rev = strategy_src.schema_rev;
  // Its unit depends on the direction: denomination units for a sell, asset units for a buy.
  r.price_bound = bound;
  r.valuation_price = *state.reference_valuation_price;
  r.rsi_bps = signal.rsi_bps;
  r.moved_bps = moved;
  r.signers = approval.signers;
  // Set before admit, because admit encodes the state into the deed row.
  state.last_fill_slot = op->slot;
  return admit(db, chain, deed, state, caught, std::move(a), approval);
}

// Sells the whole position at one computed slot shortly before maturity. It follows the fill
// intent's pattern, with the state by value and the plan as sole result, but applies no RSI rule,
// no fill ceiling and no rolling limits.
Result<M4OperationPlan> apply_m4_close_intent(const state::StateDb& db, const Transaction& tx, Timestamp now,
                                              std::uint64_t command_bytes, const Bytes32& chain, const Bytes32& deed,
                                              DeedStateM4 state, const StrategyCommandV2& command) {
  const auto* op = std::get_if<ov::CloseIntent>(&command.operation);
  if (!op) return fail(refuse<DeedsText::M4NotACloseIntent>());
  const records::MandateV2& m = state.mandate;
  const records::ExecutionTerms& terms = state.terms;
  // A deed that pays out what it holds has no use for a closing sale, so it is refused before
  // anything is read.
  if (terms.pay_as == records::DeedPayAs::Held) return fail(refuse<DeedsText::M4PayAsHeld>());
  if (now >= m.maturity) return fail(refuse<DeedsText::M4IntentMatured>());
  if (state.close_attempted) return fail(refuse<DeedsText::M4CloseAlreadyAdmitted>());

  // The strategy source and the valuation pair at the slot, each source once, in mandate order.
  std::vector<std::size_t> roles;
  // Walking the mandate once removes duplicates and fixes the order: strategy source 2 with the
  // pair 0 and 2 gives roles 0 and 2, hence two citations.
  for (std::size_t k = 0; k < m.sources.size(); ++k)
    if (k == m.strategy_source || k == m.valuation_pair.first || k == m.valuation_pair.second) roles.push_back(k);
  bool cited_ok = op->cited.size() == roles.size();
  for (std::size_t i = 0; cited_ok && i < roles.size(); ++i) cited_ok = names(op->cited[i], m.sources[roles[i]], op->slot);
  if (!cited_ok) return fail(refuse<DeedsText::M4CloseCited>());

  const AccountId eligible[] = {terms.executor, terms.watcher};
  const ApprovalCheck approval = TESMIR_TRY(check_m4_deed_approval(db, tx, chain, command, eligible));
  // One custodian is enough, as for an ordinary sell.
  if (!contains(approval.signers, terms.executor) && !contains(approval.signers, terms.watcher))
    return fail(refuse<DeedsText::M4CloseNeedsCustodian>());

  const CatchUp caught = TESMIR_TRY(m4_catch_up(db, chain, deed, now, state));
  const records::CorpusState& corpus = state.corpus;
  if ((corpus.status != records::CorpusStatus::Funded && corpus.status != records::CorpusStatus::PartiallyFunded) ||
      corpus.suspended != 0)
    return fail(refuse<DeedsText::M4CloseNoCorpus>());
  if (state.open_intent) return fail(refuse<DeedsText::M4CloseOperationUnresolved>(open_slot_text(*state.open_intent)));

  // The latest slot whose deadline still leaves the close budget before maturity.
  const sig::SignalEntry& entry = caught.entries.at(m.strategy_source);
  // The largest time a signed Timestamp can hold; the close budget is compared with it before it
  // is cast.
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max());
  const Timestamp slot_len = sig::slot_len_secs(entry);
  Timestamp x = 0;
  Timestamp before_deadline = 0;
  // The order matters: the budget's range is tested before its cast, and each subtraction feeds
  // the next. The last test ensures at least one whole slot length, so the quotient below is at
  // least 1 and taking 1 from it cannot go negative.
  if (terms.close_budget_secs > kSignedMax ||
      __builtin_sub_overflow(m.maturity, static_cast<Timestamp>(terms.close_budget_secs), &x) ||
      entry.slots_per_day > 86'400 ||
      __builtin_sub_overflow(x, static_cast<Timestamp>(entry.deadline_secs_after_slot), &before_deadline) ||
      __builtin_sub_overflow(before_deadline, Timestamp{1}, &before_deadline) || before_deadline < slot_len)
    return fail(refuse<DeedsText::M4CloseNoSlot>());
  // With maturity 1,000,000, budget 100,000, a deadline 3,600 after the slot and daily slots, x is
  // 900,000 and before_deadline 896,399, which gives 10 - 1 = slot 9. That slot ends at 864,000
  // and its deadline is 867,600; slot 10 would end only at 950,400. The extra second taken off
  // rules out a deadline exactly at x.
  const auto close_slot = static_cast<std::uint64_t>(before_deadline / slot_len - 1);
  auto latest = latest_final_slot(entry, now);
  // The computed slot must also be the latest final one, and now may equal x but not pass it. This
  // leaves a single slot in the deed's life at which a close can be admitted.
  if (op->slot != close_slot || now > x || !latest || *latest != op->slot)
    return fail(refuse<DeedsText::M4CloseSlot>(std::to_string(close_slot), std::to_string(terms.close_budget_secs),
                                               std::to_string(x), std::to_string(op->slot),
                                               latest ? "Some(" + std::to_string(*latest) + ")" : std::string("None")));

  const std::size_t first = m.valuation_pair.first;
  const std::size_t second = m.valuation_pair.second;
  auto a = TESMIR_TRY(nr::load_original_sample(db, m.sources.at(first), caught.entries.at(first), op->slot, now));
  auto b = TESMIR_TRY(nr::load_original_sample(db, m.sources.at(second), caught.entries.at(second), op->slot, now));
  // The optionals are tested first, so the values are read only when both samples exist. A pair
  // outside the tolerance gives no price to close on.
  if (!a || !b || !valuation_pair_agrees(a->value, b->value, m.obs_tolerance_bps))
    return fail(refuse<DeedsText::M4ClosePairUnhealthy>());
  const records::MandateSource& strategy_src = m.sources.at(m.strategy_source);
  auto strategy_sample = TESMIR_TRY(nr::load_original_sample(db, strategy_src, entry, op->slot, now));
  if (!strategy_sample) return fail(refuse<DeedsText::M4CloseNoStrategyOriginal>());
  const i128 p = strategy_sample->value;
  if (state.reference_qty == 0) return fail(refuse<DeedsText::M4CloseNothing>());
  // A partial close is refused, since close_attempted would then bar selling the rest by a second
  // close.
  if (op->amount_asset != state.reference_qty) return fail(refuse<DeedsText::M4CloseWhole>());
  const u128 value =
      TESMIR_TRY(nr::reference_value(state.reference_qty, p, entry.scale, terms.denom_decimals, terms.asset_decimals));
  // The close has its own cap, taken from the state, in place of the fill ceiling that limits an
  // ordinary sell.
  const u128 cap = nr::close_cap(state);
  if (value > cap) return fail(refuse<DeedsText::M4CloseCeiling>(to_decimal(value), to_decimal(cap)));
  const u128 bound = TESMIR_TRY(nr::price_bound(true, state.reference_qty, p, entry.scale, terms));
  // The error is unwrapped by hand rather than passed on, so the refusal names the close and
  // carries the reason as its text.
  if (auto legs = check_legs_executable(bound, state.reference_qty, terms); !legs)
    return fail(refuse<DeedsText::M4CloseNotExecutable>(legs.error().message()));
  if (op->amount_denom < bound)
    return fail(refuse<DeedsText::M4CloseBelowBound>(to_decimal(op->amount_denom), to_decimal(bound)));
  TESMIR_TRY(check_htlc_terms(op->counterparty, op->hashlock, op->swap_deadline, terms, now, caught.entries, m, op->slot,
                              true, op->htlc));
  const u128 permanence = TESMIR_TRY(intent_record_fee(db, command_bytes, tx.signatures));
  u128 charge = 0;
  if (__builtin_add_overflow(caught.quote.total, permanence, &charge)) return fail(refuse<DeedsText::M4FeeOverflows>());
  if (charge > caught.reserve) return fail(refuse<DeedsText::M4ReserveCannotCoverClose>());

  Admission adm{opened_record(*op, tx, now), permanence};
  records::IntentRecord& r = adm.record;
  r.kind = records::IntentKind::CloseIntent;
  r.direction = records::Direction::Sell;
  r.price = p;
  r.price_ref = records::CitedSample{strategy_src.entry, strategy_src.publisher, op->slot};
  r.price_scale = entry.scale;
  r.price_schema_rev = strategy_src.schema_rev;
  r.price_bound = bound;
  // The lower of the two agreeing values is recorded, the cautious side for a position being sold.
  r.valuation_price = std::min(a->value, b->value);
  // No RSI is computed for a close; zero fills the field and is not a reading.
  r.rsi_bps = 0;
  r.moved_bps = nr::moved_bps(value, corpus.investable);
  r.signers = approval.signers;
  // Set before admit so that it is stored with the intent. Nothing in this function clears it, so
  // a failed close operation does not open the way to another.
  state.close_attempted = true;
  return admit(db, chain, deed, state, caught, std::move(adm), approval);
}

}  // namespace tesmir::engine::deeds
