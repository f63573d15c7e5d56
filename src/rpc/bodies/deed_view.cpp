// The two views of one native reference deed: the whole deed (its stored state, the state the
// deed engine would reach at the chain time, the open operation, the fills of the last 400
// slots, its receiving keys and recovery descriptor) and the operations of a slot range.
//
// The projection is the deed engine's own catch-up run on a private copy of the committed
// state (the corpus window, at most 48 slots, the fee quote) followed by its disruption check:
// what the ledger would store if a command caught the deed up now, with nothing written. Only
// the overdue check of the open operation is the view's own.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"
#include "state/engine/refusals.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/sealed_authority.hpp"
#include "state/signals/records.hpp"

namespace tesmir::rpc {

namespace nr = state::deeds;
namespace sig = state::signals;

namespace {

// One day in seconds. It is reported beside the maturity in the recovery descriptor and is not
// added to it here, so a reader of the view combines the two.
constexpr std::int64_t kRecoveryGraceSeconds = 86'400;
// Ceiling for the saturating arithmetic in allowance_bps and invested_bps: u128 wraps silently, so
// both compare against it before they multiply or add.
constexpr u128 kU128Max = ~u128{0};

using body_helpers::hex32;
using body_helpers::evm_text;

// A committed clock past the signed range is a time no deed reaches.
Timestamp as_time(std::uint64_t clock) {
  // The comparison is made on unsigned values before the cast. Casting first could turn a very
  // large clock into a negative time, and the deed would then look neither matured nor overdue.
  return clock > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()) ? std::numeric_limits<Timestamp>::max()
                                                                                     : static_cast<Timestamp>(clock);
}

// A stored mandate always indexes its own sources (it is refused when recorded otherwise);
// one that does not is a damaged store, never read past its list.
Result<void> check_source_indexes(const records::MandateV2& m) {
  // An empty source list is refused too, because any index is >= 0. With three sources, indexes 0
  // to 2 pass and 3 is refused.
  const std::size_t n = m.sources.size();
  if (m.strategy_source >= n || m.valuation_pair.first >= n || m.valuation_pair.second >= n)
    return fail(records::m4_state_error("", "strategy_source and valuation_pair must index the sources"));
  // Callers run this before they subscript the sources or hand the state to the catch-up; neither
  // load_elected_scale nor evaluate_reference_deed tests the indexes again.
  return {};
}

// The elected source's entry scale; a missing entry fails the view.
Result<std::uint8_t> load_elected_scale(const state::StateDb& db, const records::DeedStateM4& s) {
  // Must come first: the next line subscripts the list with strategy_source.
  TESMIR_TRY(check_source_indexes(s.mandate));
  auto e = TESMIR_TRY(sig::load_signal_entry(db, s.mandate.sources[s.mandate.strategy_source].entry));
  // Reported as a storage error, since invested shares cannot be computed without this scale. The
  // other sources are treated more gently: get_reference_deed_v2 shows a missing entry of theirs
  // as an empty scale.
  if (!e) return fail(TesmirError::Storage(engine::refusal_message<engine::Refusal::ElectedEntryMissing>()));
  return e->scale;
}

// Turns a disruption into the sentence shown as pending_disruption. A disruption is a finding of
// the projection and does not make the evaluation fail.
std::string disruption_text(const engine::deeds::Disruption& d) {
  switch (d.kind) {
    case engine::deeds::Disruption::Kind::Halted:
      return fmt::format("source {} is halted", d.source);
    case engine::deeds::Disruption::Kind::NewSchemaRevision:
      return fmt::format("source {}'s entry has a new schema revision", d.source);
    case engine::deeds::Disruption::Kind::HaltedAfterSlot:
      return fmt::format("source {} halted after the slot closed", d.source);
  }
  // Reached just for a value outside the listed kinds. The switch has no default label, so a
  // compiler that checks enum switches can point out a kind added later.
  return {};
}

// allowance × 10,000 ÷ the reference corpus, saturating, capped at u32::MAX; 0 without a corpus.
std::uint32_t allowance_bps(u128 allowance, u128 reference_corpus) {
  // Guards the division below. A zero corpus therefore reads the same as a zero allowance.
  if (reference_corpus == 0) return 0;
  // The limit is tested by division because the product itself could wrap. An allowance of 250 on
  // a corpus of 1,000 gives 2,500,000 / 1,000 = 2,500 bps.
  const u128 scaled = allowance > kU128Max / 10'000 ? kU128Max : allowance * 10'000;
  const u128 q = scaled / reference_corpus;
  return q > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(q);
}

// Readers must accept two JSON forms for one field. 18446744073709551615 still fits 64 bits and
// goes out as a number; one more goes out as decimal text, so no digits are lost.
json::Value amount_value(u128 v) {
  if (v >> 64 == 0) return json::Value(static_cast<std::uint64_t>(v));
  return json::Value(to_decimal(v));
}

RpcCitedEntry citation(const records::CitedSample& c) { return RpcCitedEntry{hex32(c.entry), c.publisher, c.slot}; }

// Fills the fields common to all events, then those that the recorded fact carries. Fields that
// belong to another kind of fact keep their defaults, so kind tells a reader which ones to expect.
RpcOperationEvent event_view(const records::EventEntry& e) {
  RpcOperationEvent v;
  v.id = hex32(e.digest);
  v.kind = std::string(records::leg_evidence_label(e.fact));
  v.tx_id = hex32(e.tx_id);
  v.recorded_at = e.recorded_at;
  if (const auto* a = std::get_if<records::leg_evidence::AuthorityReleased>(&e.fact)) {
    v.evidence = hex32(a->recovery_descriptor);
  } else if (const auto* b = std::get_if<records::leg_evidence::BroadcastObserved>(&e.fact)) {
    v.ltc_txid = hex32(b->ltc_txid);
    v.arbitrum_txid = hex32(b->arbitrum_txid);
  } else if (const auto* x = std::get_if<records::leg_evidence::Expired>(&e.fact)) {
    v.evidence = hex32(x->evidence);
  } else {
    // What is left is taken to be a leg receipt. std::get throws std::bad_variant_access on any
    // other alternative, so a new kind of evidence needs its own branch above.
    const auto& r = std::get<records::LegReceipt>(e.fact);
    v.leg = records::leg_outcome_is_outgoing(r.outcome) ? "out" : "in";
    v.ltc_txid = hex32(r.ltc_txid);
    v.ltc_vout = r.ltc_vout;
    v.arbitrum_txid = hex32(r.arbitrum_txid);
    v.evidence = hex32(r.evidence);
    v.gross = r.gross;
    v.fee = r.fee;
    v.receivable = r.receivable;
    v.external_fees = r.external_fees;
    // The cause is optional on a receipt and stays unset in the view when none was recorded.
    if (r.cause) v.cause = hex32(*r.cause);
  }
  v.signers = e.signers;
  v.attestors = e.attestors;
  v.reference_cash_after = e.reference_cash_after;
  v.reference_qty_after = e.reference_qty_after;
  return v;
}

// Subtraction that stops at zero, since an unsigned difference would wrap: 5 less 7 gives 0, not a
// huge amount.
u128 sub_floor(u128 a, u128 b) { return a > b ? a - b : 0; }

RpcFillMark fill_mark(const records::FillEntry& f) { return RpcFillMark{f.slot, f.chain_time, f.moved_bps}; }

RpcDeedCorpus corpus_view(const records::CorpusState& c) {
  RpcDeedCorpus v;
  v.status = std::string(corpus_status_name(c.status));
  v.deadline = c.deadline;
  if (c.custody_descriptor) v.custody_descriptor = hex32(*c.custody_descriptor);
  v.attached = c.attached;
  v.investable = c.investable;
  v.excess = c.excess;
  v.suspended = c.suspended;
  // Both conditions must hold: a funded corpus with even one unit suspended is shown as not
  // tradable, and so is an Awaiting, Confirming or Unfunded one with nothing suspended.
  v.tradable =
      (c.status == records::CorpusStatus::Funded || c.status == records::CorpusStatus::PartiallyFunded) && c.suspended == 0;
  v.receipts = c.receipts;
  return v;
}

// Renders the state it is given without advancing it. get_reference_deed_v2 passes the committed
// state here, while projection_view shows the caught-up copy, so the two can be compared field by
// field.
RpcReferenceDeedState state_view(const records::DeedStateM4& s, std::uint8_t elected_scale) {
  RpcReferenceDeedState v;
  v.shell = std::string(shell_name(s.shell));
  v.shelters = s.shelters;
  v.cur_shelter_min = s.cur_shelter_min;
  v.state_since_slot = s.state_since_slot;
  v.observing_count = s.observing_count;
  v.observing_last = s.observing_last;
  v.origin_slot = s.origin_slot;
  // next_slot is the first slot not yet evaluated, so the last evaluated one is just before it.
  // The zero test keeps the subtraction from wrapping; next_slot 0 and next_slot 1 both show 0
  // here.
  v.last_slot = s.next_slot == 0 ? 0 : s.next_slot - 1;
  v.last_fill_slot = s.last_fill_slot;
  v.last_valuation_slot = s.reference_value_slot;
  v.ratchet_tier = s.ratchet_tier;
  v.fills_30d.reserve(s.fills_30d.size());
  for (const auto& f : s.fills_30d) v.fills_30d.push_back(fill_mark(f));
  // Before the first valuation there is no price to value the held quantity at, and the share
  // keeps its default.
  if (s.reference_valuation_price)
    v.reference_invested_bps = invested_bps(s.reference_cash, s.reference_qty, *s.reference_valuation_price,
                                            elected_scale, s.terms.denom_decimals, s.terms.asset_decimals);
  // Computed once for the current shell and shown twice, as an amount and as a share of the
  // reference corpus.
  const u128 allowance = nr::buy_allowance(s, s.shell);
  v.reference_allowance_bps = allowance_bps(allowance, s.terms.reference_corpus);
  v.reference_allowance_denom = allowance;
  v.reference_cash = s.reference_cash;
  v.reference_qty = s.reference_qty;
  v.reference_peak_value = s.reference_peak_value;
  v.reference_value = s.reference_value;
  v.reference_value_slot = s.reference_value_slot;
  v.reference_valuation_price = s.reference_valuation_price;
  v.reference_drawdown_bps = s.reference_drawdown_bps;
  v.reference_receivable_denom = s.reference_receivable_denom;
  v.reference_receivable_qty = s.reference_receivable_qty;
  v.reference_fees_denom = s.reference_fees_denom;
  v.reference_fees_qty = s.reference_fees_qty;
  v.reference_delivered_denom = s.reference_delivered_denom;
  v.reference_delivered_qty = s.reference_delivered_qty;
  v.attempts_30d.reserve(s.attempts_30d.size());
  for (const auto& f : s.attempts_30d) v.attempts_30d.push_back(fill_mark(f));
  v.settled_count = s.settled_count;
  v.refunded_count = s.refunded_count;
  v.loss_count = s.loss_count;
  v.lapsed_count = s.lapsed_count;
  v.swept_count = s.swept_count;
  // This cap is a share of the investable corpus, whereas the allowance above is measured against
  // the reference corpus of the terms. The two bases can differ, so the figures should not be
  // compared as shares.
  v.reference_exposure_cap_denom = nr::bps_share(s.mandate.fill_ceiling_bps, s.corpus.investable);
  v.reference_close_cap_denom = nr::close_cap(s);
  v.close_attempted = s.close_attempted;
  v.deliveries = s.deliveries;
  v.corpus = corpus_view(s.corpus);
  return v;
}

// The state fields come from the copy that the catch-up moved forward, and the slot counts, quote
// and disruption from the run itself. The allowance is therefore that of the projected shell,
// which may not be the stored one.
RpcReferenceProjection projection_view(const ReferenceProjection& p) {
  const records::DeedStateM4& s = p.state;
  RpcReferenceProjection v;
  v.latest_final_slot = p.latest_final_slot;
  v.caught_up = p.caught_up;
  v.evaluated_slots = p.evaluated_slots;
  v.shell = std::string(shell_name(s.shell));
  v.observing_count = s.observing_count;
  v.shelters = s.shelters;
  v.cur_shelter_min = s.cur_shelter_min;
  v.state_since_slot = s.state_since_slot;
  v.ratchet_tier = s.ratchet_tier;
  v.reference_allowance_bps = allowance_bps(nr::buy_allowance(s, s.shell), s.terms.reference_corpus);
  v.reference_value = s.reference_value;
  v.reference_drawdown_bps = s.reference_drawdown_bps;
  v.pending_disruption = p.pending_disruption;
  v.outcome_unknown = p.outcome_unknown;
  v.corpus_status = std::string(corpus_status_name(s.corpus.status));
  v.k = p.k;
  v.fee_gross_velkins = p.fee_gross_velkins;
  return v;
}

}  // namespace

// ---- names

std::string_view shell_name(records::ShellState s) {
  // Indexed by the numeric value of the enumerator, without a range check. The order here must
  // stay that of the enum, and a new state needs its name added in the same place.
  static constexpr std::array<std::string_view, 6> kNames = {"Operating", "Sheltered", "Observing",
                                                             "ReEntering", "Silent",    "Unevaluated"};
  return kNames[static_cast<std::size_t>(s)];
}

std::string_view corpus_status_name(records::CorpusStatus s) {
  // Follows the enum's numeric order in the same way as the shell names above; reordering either
  // side alone would mislabel the status in both the stored and the projected view.
  static constexpr std::array<std::string_view, 5> kNames = {"Awaiting", "Confirming", "Funded", "PartiallyFunded",
                                                             "Unfunded"};
  return kNames[static_cast<std::size_t>(s)];
}

// ---- the evaluation

Result<bool> open_intent_overdue(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed,
                                 const std::optional<records::OpenIntent>& open, Timestamp now) {
  // No open operation means nothing can be overdue, and the store is not read.
  if (!open) return false;
  auto r = TESMIR_TRY(engine::deeds::load_intent_record(db, chain, deed, open->slot, open->kind));
  // The state names an operation by slot and kind, so its record has to exist. Answering false
  // here would hide the contradiction.
  if (!r) return fail(records::m4_state_error("", "the open operation's record is missing"));
  // Strict, so the deadline second itself is still in time: with a deadline of 1,000, a now of
  // 1,000 gives false and 1,001 gives true. render_operation draws the same line between open and
  // unresolved.
  return now > r->swap_deadline;
}

// Loads its own copy of the state and lets the catch-up change that copy. The order matters:
// source indexes are checked before the catch-up uses them, and the disruption, overdue and
// caught-up results are all taken from the state after it.
Result<std::optional<ReferenceProjection>> evaluate_reference_deed(const state::StateDb& db, const Bytes32& chain,
                                                                   const Bytes32& deed, Timestamp now) {
  auto loaded = TESMIR_TRY(load_deed_state_m4(db, chain, deed));
  // An unknown deed is a successful empty result, distinct from an error; the caller has to test
  // both levels.
  if (!loaded) return std::optional<ReferenceProjection>{};
  ReferenceProjection p;
  p.state = std::move(*loaded);
  TESMIR_TRY(check_source_indexes(p.state.mandate));
  const engine::deeds::CatchUp caught = TESMIR_TRY(engine::deeds::m4_catch_up(db, chain, deed, now, p.state));
  p.latest_final_slot = caught.latest_final_slot;
  p.evaluated_slots = caught.evaluated_slots;
  p.k = caught.quote.k;
  p.fee_gross_velkins = caught.quote.total;
  // Uses the entries the catch-up already returned, together with the advanced state, so it must
  // run after it.
  if (auto d = TESMIR_TRY(engine::deeds::check_source_disruption(db, p.state, caught.entries)))
    p.pending_disruption = disruption_text(*d);
  p.outcome_unknown = TESMIR_TRY(open_intent_overdue(db, chain, deed, p.state.open_intent, now));
  // The newest final slot must itself be evaluated. If it is 120, next_slot 121 is caught up and
  // 120 is not. A deed starting at slot 50 reaches next_slot 98 at most under the 48-slot limit,
  // and shows false.
  p.caught_up = p.state.next_slot > p.latest_final_slot;
  return std::optional<ReferenceProjection>(std::move(p));
}

// Sorts an evaluation error in two. A storage error is kept whole so that the caller can fail the
// call with it; any other kind keeps just its text, to be shown as the reason there is no
// projection.
ViewRefusal map_view_error(const TesmirError& e) {
  if (e.is(ErrorKind::Storage)) return ViewRefusal{e, e.message()};
  return ViewRefusal{std::nullopt, e.message()};
}

// ---- the views

std::uint32_t invested_bps(u128 cash, u128 qty, i128 price, std::uint8_t scale, std::uint8_t denom_decimals,
                           std::uint8_t asset_decimals) {
  // A quantity that cannot be valued counts as zero, so the share falls to 0 instead of failing
  // the view.
  const u128 value = nr::reference_value(qty, price, scale, denom_decimals, asset_decimals).value_or(0);
  // The total saturates and is never below the value, which keeps the share at 10,000 or less.
  // Cash of 750 and a value of 250 give 2,500,000 / 1,000 = 2,500 bps.
  const u128 total = cash > kU128Max - value ? kU128Max : cash + value;
  // A deed with neither cash nor value has no share to speak of, and the division below would be
  // by zero.
  if (total == 0) return 0;
  const u128 scaled = value > kU128Max / 10'000 ? kU128Max : value * 10'000;
  const u128 q = scaled / total;
  return q > std::numeric_limits<std::uint32_t>::max() ? 10'000 : static_cast<std::uint32_t>(q);
}

std::vector<RpcCitedEntry> render_citations(const std::vector<records::CitedSample>& cited) {
  std::vector<RpcCitedEntry> out;
  out.reserve(cited.size());
  for (const auto& c : cited) out.push_back(citation(c));
  return out;
}

// Renders one stored record; now serves the status alone, so the same record can read differently
// as the chain time advances while the other fields stay put.
RpcReferenceOperation render_operation(const Bytes32& deed, const records::IntentRecord& r, Timestamp now) {
  RpcReferenceOperation v;
  v.deed_id = hex32(deed);
  v.operation_id = hex32(r.tx_id);
  v.kind = std::string(records::intent_kind_label(r.kind));
  v.slot = r.slot;
  v.direction = r.direction == records::Direction::Buy ? "Buy" : "Sell";
  v.counterparty = r.counterparty;
  v.amount_denom = amount_value(r.amount_denom);
  v.amount_asset = amount_value(r.amount_asset);
  v.hashlock = hex32(r.hashlock);
  v.swap_deadline = r.swap_deadline;
  v.moved_bps = r.moved_bps;
  v.rsi_bps = r.rsi_bps;
  v.price = r.price;
  // A stored Unresolved status is split by the clock: open up to and including the deadline,
  // unresolved after it. Any other status is shown by its own label whatever the time.
  v.status = r.status == records::IntentStatus::Unresolved ? (now > r.swap_deadline ? "unresolved" : "open")
                                                            : std::string(records::intent_status_label(r.status));
  v.authority_released_at = r.authority_released_at;
  if (r.recovery_descriptor) v.recovery_descriptor = hex32(*r.recovery_descriptor);
  v.broadcast_observed_at = r.broadcast_observed_at;
  if (r.out_leg) v.out_leg = std::string(records::leg_outcome_label(*r.out_leg));
  if (r.in_leg) v.in_leg = std::string(records::leg_outcome_label(*r.in_leg));
  v.price_bound = r.price_bound;
  v.price_ref = citation(r.price_ref);
  v.price_scale = r.price_scale;
  v.price_schema_rev = r.price_schema_rev;
  v.events.reserve(r.events.size());
  for (const auto& e : r.events) v.events.push_back(event_view(e));
  // This is the id of the swap plan, not the transaction id that operation_id and tx_id carry.
  v.htlc.intent_id = hex32(r.htlc.plan_id);
  // The counterparty's side of the swap.
  v.htlc.direction = r.direction == records::Direction::Sell ? "buy" : "sell";
  v.htlc.htlc_profile = r.htlc.htlc_profile;
  v.htlc.counterparty_ltc_pubkey.bytes = r.htlc.counterparty_ltc_pubkey;
  v.htlc.counterparty_evm = evm_text(r.htlc.counterparty_evm);
  // The denomination amount is the Litecoin side and the asset amount the USDC side for buys and
  // sells alike; the direction alone is turned round for the counterparty.
  v.htlc.ltc_amount = r.amount_denom;
  v.htlc.usdc_amount = r.amount_asset;
  v.htlc.ltc_timelock = r.htlc.ltc_timelock;
  v.htlc.usdc_timelock = r.htlc.usdc_timelock;
  v.htlc.deadline = r.swap_deadline;
  v.receivable_outstanding = r.receivable_outstanding;
  v.close = r.kind == records::IntentKind::CloseIntent;
  v.tx_id = hex32(r.tx_id);
  v.admitted_at = r.admitted_at;
  v.valuation_price = r.valuation_price;
  v.cited = render_citations(r.cited);
  v.signers = r.signers;
  v.k = r.fee.k;
  v.fee_gross_velkins = r.fee.fee_gross_velkins;
  v.fee_publishers_velkins = r.fee.fee_publishers_velkins;
  v.fee_pool_velkins = r.fee.fee_pool_velkins;
  v.fee_permanence_velkins = r.fee.fee_permanence_velkins;
  return v;
}

// Reduces a settled operation to one fill by pairing its paid and received receipts. It returns
// nothing for a record that is not settled or lacks either receipt, so callers treat an empty
// result as a skip, not an error.
std::optional<RpcFillEvent> render_fill_event(const records::IntentRecord& r, std::uint8_t denom_decimals,
                                              std::uint8_t asset_decimals, std::uint8_t scale) {
  if (r.status != records::IntentStatus::Settled || r.events.empty()) return std::nullopt;
  const records::EventEntry* paid_event = nullptr;
  const records::EventEntry* received_event = nullptr;
  for (const auto& e : r.events) {
    const auto* leg = std::get_if<records::LegReceipt>(&e.fact);
    if (!leg) continue;
    // The first receipt of each outcome wins; later ones of the same outcome do not replace it.
    // The pointers refer into r.events, which stays unchanged while they are in use.
    if (!paid_event && leg->outcome == records::LegOutcome::Paid) paid_event = &e;
    if (!received_event && leg->outcome == records::LegOutcome::Received) received_event = &e;
  }
  if (!paid_event || !received_event) return std::nullopt;
  const auto& paid = std::get<records::LegReceipt>(paid_event->fact);
  const auto& received = std::get<records::LegReceipt>(received_event->fact);

  RpcFillEvent v;
  v.slot = r.slot;
  // The fill is dated by the received leg, and its transaction, signers, attestors and balances
  // come from that same event, so they describe one moment.
  v.chain_time = received_event->recorded_at;
  v.tx_id = hex32(received_event->tx_id);
  v.intent_tx_id = hex32(r.tx_id);
  v.kind = std::string(records::intent_kind_label(r.kind));
  v.direction = r.direction == records::Direction::Buy ? "Buy" : "Sell";
  v.rsi_bps = r.rsi_bps;
  v.price = r.price;
  v.moved_bps = r.moved_bps;
  // Values the balances left after the receipt at the price stored with the operation, not at a
  // current one, so later price moves do not alter a past fill's share.
  v.invested_after_bps = invested_bps(received_event->reference_cash_after, received_event->reference_qty_after,
                                      r.valuation_price, scale, denom_decimals, asset_decimals);
  v.cited = render_citations(r.cited);
  v.k = r.fee.k;
  v.fee_gross_velkins = r.fee.fee_gross_velkins;
  v.fee_publishers_velkins = r.fee.fee_publishers_velkins;
  v.fee_pool_velkins = r.fee.fee_pool_velkins;
  v.amount_denom = r.amount_denom;
  v.amount_asset = r.amount_asset;
  v.amount_out = paid.gross;
  v.amount_in = received.gross;
  v.fee_out = paid.fee;
  v.fee_in = received.fee;
  v.receivable = received.receivable;
  // What actually arrived: a gross of 1,000 with a fee of 30 and a receivable of 50 gives 920.
  // Flooring each step yields 0 when the deductions exceed the gross.
  v.net_in = sub_floor(sub_floor(received.gross, received.fee), received.receivable);
  v.price_bound = r.price_bound;
  // The Litecoin leg names the Litecoin transaction; the other leg names the EVM one.
  if (paid.ltc_txid != Bytes32{}) {
    // The output index must come from the same receipt as the Litecoin id, since it means nothing
    // with another transaction.
    v.ltc_txid = hex32(paid.ltc_txid);
    v.ltc_vout = paid.ltc_vout;
    v.arbitrum_txid = hex32(received.arbitrum_txid);
  } else {
    v.ltc_txid = hex32(received.ltc_txid);
    v.ltc_vout = received.ltc_vout;
    v.arbitrum_txid = hex32(paid.arbitrum_txid);
  }
  v.signers = received_event->signers;
  v.attestors = received_event->attestors;
  v.reference_cash_after = received_event->reference_cash_after;
  v.reference_qty_after = received_event->reference_qty_after;
  return v;
}

// keys may be null when the receiving record was not found. The receiver's Litecoin key and EVM
// address then stay unset, and the rest of the descriptor is still filled from the terms and
// state.
RpcDeedRecovery render_recovery(const Bytes32& deed, const records::DeedStateM4& s,
                                const sig::ReceivingKeysRecord* keys) {
  const records::ExecutionTerms& t = s.terms;
  const records::CustodyIdentities& c = t.custody;
  RpcDeedRecovery v;
  v.deed_id = hex32(deed);
  v.network = t.ltc_network == records::LtcNetwork::Testnet ? "ltc-testnet" : "ltc-mainnet";
  v.vault_profile = c.vault_profile;
  v.executor_ltc_pubkey.bytes = c.executor_ltc_pubkey;
  v.watcher_ltc_pubkey.bytes = c.watcher_ltc_pubkey;
  if (keys) v.receiver_ltc_pubkey = json::HexBytes{keys->keys.ltc_pubkey.bytes};
  v.receiving_record = hex32(s.receiving_record);
  v.maturity = s.mandate.maturity;
  v.grace_seconds = kRecoveryGraceSeconds;
  v.evm_chain_id = t.evm_chain_id;
  v.executor_evm = evm_text(c.executor_evm);
  v.watcher_evm = evm_text(c.watcher_evm);
  v.desk_evm = evm_text(c.desk_evm);
  if (keys) v.receiver_evm = evm_text(keys->keys.evm_address);
  v.usdc = evm_text(c.usdc);
  v.claim = evm_text(c.claim);
  v.deed_vault_factory = evm_text(c.deed_vault_factory);
  // The same term appears in the deed view as Denom or Held; the spelling here belongs to the
  // recovery descriptor, so the two are not interchangeable for a parser.
  v.pay_as = t.pay_as == records::DeedPayAs::Denom ? "LTC" : "HELD";
  v.close_window = t.close_window_secs;
  return v;
}

// Walks the slots in ascending order, offering the Intent record of a slot before its CloseIntent,
// and hands each record over to visit. A false from visit ends the walk as a success, so a caller
// that stops early must remember why in a flag of its own.
Result<void> collect_reference_fills(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed,
                                     std::uint64_t from, std::uint64_t to,
                                     const std::function<bool(records::IntentRecord&&)>& visit) {
  // Needed because the loop tests for its end by equality: starting above to, it would run on
  // until the slot counter wrapped.
  if (from > to) return {};
  for (std::uint64_t slot = from;; ++slot) {
    for (records::IntentKind kind : {records::IntentKind::Intent, records::IntentKind::CloseIntent}) {
      auto r = TESMIR_TRY(engine::deeds::load_intent_record(db, chain, deed, slot, kind));
      // A slot with no record of this kind is passed over, so gaps in the range cost a lookup and
      // add nothing to the answer.
      if (r && !visit(std::move(*r))) return {};
    }
    // Ends at `to` without computing `to` + 1: a range ending at the last slot there is ends.
    if (slot == to) return {};
  }
}

// ---- the two methods

ReadResult<std::optional<RpcReferenceDeedV2>> get_reference_deed_v2(const state::StateDb& db, std::string_view deed_id,
                                                                    std::size_t answer_limit) {
  const Bytes32 deed = TESMIR_TRY(parse_deed_id(deed_id));
  // Read before the deed: a schedule that refuses refuses the projection, not the view. A
  // failure of this node's store is no refusal of the schedule, and its text names the store's
  // files: the refusal says the store could not be read.
  const state::StoreFaultMark schedule_mark;
  // The fault mark is created before this read so that moved() can tell a store failure during it
  // from a refusal by the schedule itself.
  const Result<state::SignalFeeSlots> schedule = state::signal_fee_schedule(db);
  const std::string schedule_refusal =
      schedule ? std::string()
               : "the governed fee schedule refuses: " +
                     (schedule_mark.moved() ? std::string(state::kStoreUnreadableText) : schedule.error().message());

  // One budget covers the open operation and the fills together. Each is charged before it joins
  // the answer, so an oversized answer stops the reading early.
  AnswerBudget budget(answer_limit);
  // The lambda below returns an empty optional both for an unknown deed and for an answer over the
  // limit. This flag is what tells them apart.
  bool too_big = false;
  auto read = [&]() -> Result<std::optional<RpcReferenceDeedV2>> {
    const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
    auto loaded = TESMIR_TRY(load_deed_state_m4(db, chain, deed));
    if (!loaded) return std::optional<RpcReferenceDeedV2>{};
    const records::DeedStateM4& s = *loaded;
    const records::MandateV2& m = s.mandate;
    // The committed chain time serves as now, not the machine's clock, so maturity, overdue and
    // projection are all judged at one and the same time.
    const auto high_water = TESMIR_TRY(read_chain_time_high_water(db));
    const Timestamp now = as_time(high_water);
    // A deed without a recorded reserve is shown with 0.
    const u128 reserve = TESMIR_TRY(engine::deeds::read_fee_reserve(db, chain, deed)).value_or(0);

    RpcReferenceDeedV2 v;
    v.label = std::string(kReferenceLabel);
    v.deed_id = hex32(deed);
    v.chain_domain = hex32(chain);
    v.chain_time = now;
    v.maturity = m.maturity;
    // The maturity second itself already counts as matured.
    v.matured = now >= m.maturity;
    v.bound_at = static_cast<std::int64_t>(s.bound_at);
    v.intent_id = hex32(s.intent_id);
    v.grantor = m.grantor;
    v.beneficiary = m.beneficiary;
    v.source_scales.reserve(m.sources.size());
    for (const records::MandateSource& src : m.sources) {
      auto e = TESMIR_TRY(sig::load_signal_entry(db, src.entry));
      // A missing entry still takes its place as an empty value, which keeps this list aligned
      // with the mandate's sources by index.
      v.source_scales.push_back(e ? std::optional<std::uint8_t>(e->scale) : std::nullopt);
    }
    const std::uint8_t scale = TESMIR_TRY(load_elected_scale(db, s));
    v.fee_reserve_velkins = reserve;

    // With a refused schedule the evaluation is not run at all; the stored state, fills and
    // recovery are still answered.
    if (!schedule) {
      v.projected_refusal = schedule_refusal;
    } else if (const state::StoreFaultMark mark; auto p = evaluate_reference_deed(db, chain, deed, now)) {
      if (!*p) v.projected_refusal = "the deed vanished inside the committed view";
      else v.projected = projection_view(**p);
    } else {
      // An evaluation that met a failure of this node's store fails the call, whatever kind of
      // error it made of it: its refusal would be this node's alone.
      ViewRefusal refusal = map_view_error(p.error());
      if (refusal.storage) return fail(std::move(*refusal.storage));
      if (mark.moved()) return fail(std::move(p.error()));
      // What remains is a refusal by the evaluation. It becomes text in place of the projection,
      // and the rest of the view goes on.
      v.projected_refusal = std::move(refusal.text);
    }

    if (s.open_intent) {
      auto op = TESMIR_TRY(engine::deeds::load_intent_record(db, chain, deed, s.open_intent->slot, s.open_intent->kind));
      if (op) {
        v.intent = render_operation(deed, *op, now);
        if (!budget.charge(*v.intent)) {
          too_big = true;
          return std::optional<RpcReferenceDeedV2>{};
        }
      }
    }
    if (s.last_fill_slot) {
      const std::uint64_t last = *s.last_fill_slot;
      // The window ends at the last fill, not at the current slot. With 400 slots, a last fill at
      // 1,000 gives 601 to 1,000, both included; one at 100 starts at 0, where the subtraction
      // would otherwise wrap.
      const std::uint64_t first = last < kFillWindowSlots - 1 ? 0 : last - (kFillWindowSlots - 1);
      v.fill_events_from_slot = first;
      v.fill_events_to_slot = last;
      TESMIR_TRY(collect_reference_fills(db, chain, deed, first, last, [&](records::IntentRecord&& r) {
        auto fill = render_fill_event(r, s.terms.denom_decimals, s.terms.asset_decimals, scale);
        if (!fill) return true;
        // The assignment sets the flag and its negation returns false, which stops the walk; the
        // check after the call then discards the partial view.
        if (!budget.charge(*fill)) return !(too_big = true);
        v.fill_events.push_back(std::move(*fill));
        return true;
      }));
      if (too_big) return std::optional<RpcReferenceDeedV2>{};
    }
    // Looks up the record by the sequence number held in the deed's state, so the keys shown are
    // those the deed refers to, not simply the beneficiary's newest.
    auto keys = TESMIR_TRY(
        sig::load_receiving_keys_record(db, sig::signal_receiving_keys_log_key(m.beneficiary, s.receiving_keys_seq)));
    if (keys) v.receiver_keys = render_receiving_key(*keys);
    v.mandate = TESMIR_TRY(mandate_v2_json(m));
    const auto digest = TESMIR_TRY(m.digest());
    v.mandate_hash = hex32(digest);
    v.terms = TESMIR_TRY(execution_terms_json(s.terms));
    v.pay_as = s.terms.pay_as == records::DeedPayAs::Denom ? "Denom" : "Held";
    // s is still the committed state here, because the evaluation above worked on a copy it loaded
    // itself.
    v.state = state_view(s, scale);
    v.deliveries = s.deliveries;
    v.reference_note = std::string(kReferenceNote);
    v.recovery = render_recovery(deed, s, keys ? &*keys : nullptr);
    return std::optional<RpcReferenceDeedV2>(std::move(v));
  };
  auto r = read();
  if (!r) return std::unexpected(read_internal(r.error()));
  // Has to precede the return below, or an answer over the limit would look like a deed that does
  // not exist.
  if (too_big) return std::unexpected(budget.refusal());
  return std::move(*r);
}

ReadResult<Bytes32> parse_reference_fills_params(std::string_view deed_id, std::uint64_t from_slot,
                                                std::uint64_t to_slot) {
  const Bytes32 deed = TESMIR_TRY(parse_deed_id(deed_id));
  // Must come before the width check: the unsigned difference of a reversed range would wrap.
  if (to_slot < from_slot) return std::unexpected(read_invalid_params("from_slot is after to_slot"));
  // Both ends are included, so the difference is one less than the number of slots. With a window
  // of 400, 601 to 1,000 passes (399) and 600 to 1,000 is refused (400). Comparing the difference
  // also avoids adding 1 to to_slot, which could overflow.
  if (to_slot - from_slot > kFillWindowSlots - 1)
    return std::unexpected(read_invalid_params(fmt::format("at most {} slots per call", kFillWindowSlots)));
  return deed;
}

ReadResult<RpcReferenceDeedFills> get_reference_deed_v2_fills(const state::StateDb& db, std::string_view deed_id,
                                                              std::uint64_t from_slot, std::uint64_t to_slot,
                                                              std::size_t answer_limit) {
  const Bytes32 deed = TESMIR_TRY(parse_reference_fills_params(deed_id, from_slot, to_slot));

  RpcReferenceDeedFills out;
  out.label = std::string(kReferenceLabel);
  out.deed_id = hex32(deed);
  out.from_slot = from_slot;
  out.to_slot = to_slot;
  AnswerBudget budget(answer_limit);
  bool too_big = false;
  auto read = [&]() -> Result<void> {
    const Bytes32 chain = TESMIR_TRY(state::committed_chain_identity(db));
    auto s = TESMIR_TRY(load_deed_state_m4(db, chain, deed));
    // An unknown deed is answered with the requested range and empty lists, unlike
    // get_reference_deed_v2, which returns no deed.
    if (!s) return {};
    const auto high_water = TESMIR_TRY(read_chain_time_high_water(db));
    const Timestamp now = as_time(high_water);
    const std::uint8_t scale = TESMIR_TRY(load_elected_scale(db, *s));
    // Each record found gives an operation, and a settled one with both receipts also gives a
    // fill. Both are charged to the same budget, so a settled record counts twice.
    return collect_reference_fills(db, chain, deed, from_slot, to_slot, [&](records::IntentRecord&& r) {
      if (auto fill = render_fill_event(r, s->terms.denom_decimals, s->terms.asset_decimals, scale)) {
        if (!budget.charge(*fill)) return !(too_big = true);
        out.fill_events.push_back(std::move(*fill));
      }
      RpcReferenceOperation op = render_operation(deed, r, now);
      if (!budget.charge(op)) return !(too_big = true);
      out.intent_events.push_back(std::move(op));
      return true;
    });
  };
  if (auto r = read(); !r) return std::unexpected(read_internal(r.error()));
  // Entries gathered before the limit was hit are dropped with out: the caller gets the refusal,
  // never a silently shortened list.
  if (too_big) return std::unexpected(budget.refusal());
  return out;
}

}  // namespace tesmir::rpc
