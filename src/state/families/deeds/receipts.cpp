// Accounting receipts: the second phase of a trade. Every fact about an operation is recorded
// once under its event digest, and every piece of leg evidence moves value once on the whole
// chain under its evidence mark, so neither a resent fact nor evidence copied into another
// deed's receipt books anything twice. An operation leaves Unresolved once and never changes
// its outcome again; booking a leg never takes a side of the position below zero.
#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"

namespace tesmir::engine::deeds {

using records::IntentStatus;
using records::LegOutcome;

namespace {

// The two tags keep the digests apart: an event digest and a leg evidence digest hash under
// different prefixes, so bytes hashed for one purpose cannot stand for the other.
constexpr std::string_view kEventTag = "tesmir-m4-event-v1";
constexpr std::string_view kLegEvidenceTag = "tesmir-m4-leg-evidence-v1";
constexpr std::size_t kMaxFacts = 4;
constexpr std::size_t kMaxEvents = 16;
// Bytes one encoded fact may take. event_digest compares the computed size with it before it
// allocates the buffer.
constexpr std::size_t kFactBudget = 262'144;

bool holds(std::span<const AccountId> list, const AccountId& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}
// Saturates instead of wrapping: 4294967295 stays 4294967295, so an outcome counter never falls
// back to zero.
std::uint32_t count_up(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::string_view kind_text(records::IntentKind k) {
  return k == records::IntentKind::Intent ? "Fill" : "MaturityClose";
}

// One side of the reference position: what the deed holds there and what it booked as fees,
// delivered and still receivable.
struct Side {
  // These four point into the DeedStateM4 given to out_side, so a Side is usable only while that
  // state object lives and stays in place.
  u128* holding;
  u128* fees;
  u128* delivered;
  u128* receivable;
};
// A buy pays out of cash and takes in reference quantity; a sell does the reverse. in_side gets
// its answer by asking for the outgoing side of the opposite direction, so the two can never name
// the same fields.
Side out_side(DeedStateM4& s, records::Direction d) {
  if (d == records::Direction::Buy)
    return {&s.reference_cash, &s.reference_fees_denom, &s.reference_delivered_denom, &s.reference_receivable_denom};
  return {&s.reference_qty, &s.reference_fees_qty, &s.reference_delivered_qty, &s.reference_receivable_qty};
}
Side in_side(DeedStateM4& s, records::Direction d) {
  return out_side(s, d == records::Direction::Buy ? records::Direction::Sell : records::Direction::Buy);
}

// The comparison comes before the subtraction because u128 is unsigned: taking 5 from 3 would wrap
// to a huge holding. On a refusal the source is untouched.
Result<void> take(u128& from, u128 amount) {
  if (from < amount) return fail(refuse<DeedsText::M4ReceiptOverdraws>());
  from -= amount;
  return {};
}
// On overflow the builtin has already stored the wrapped sum in the target, so a refusal here
// leaves a wrong value behind. The state must then be discarded, never reused.
Result<void> add(u128& to, u128 amount) {
  if (__builtin_add_overflow(to, amount, &to)) return fail(refuse<DeedsText::M4PositionOverflows>());
  return {};
}

// A leg into the deed's position, in the order the operations are listed; the caller drops the
// whole state on a refusal, so a partial booking never survives.
Result<void> book_leg(DeedStateM4& state, records::Direction direction, const records::LegReceipt& leg) {
  u128 gross_fee = 0;
  // Computed for every outcome, including those that do not use the sum, so a leg whose gross and
  // fee together exceed 128 bits is refused whatever it reports.
  if (__builtin_add_overflow(leg.gross, leg.fee, &gross_fee)) return fail(refuse<DeedsText::M4FactOverflows>());
  const Side out = out_side(state, direction);
  const Side in = in_side(state, direction);
  switch (leg.outcome) {
    // The fee comes on top of the gross: gross 1000 with fee 3 lowers the holding by 1003 and
    // raises the booked fees by 3.
    case LegOutcome::Paid:
      TESMIR_TRY(take(*out.holding, gross_fee));
      return add(*out.fees, leg.fee);
    // Only the fee leaves the holding, since the principal came back. The caller has already
    // required a gross of zero.
    case LegOutcome::Returned:
      TESMIR_TRY(take(*out.holding, leg.fee));
      return add(*out.fees, leg.fee);
    // Costs the holding the same as Paid, but the gross is also counted as delivered.
    case LegOutcome::Recovered:
      TESMIR_TRY(take(*out.holding, gross_fee));
      TESMIR_TRY(add(*out.delivered, leg.gross));
      return add(*out.fees, leg.fee);
    // The gross splits three ways: gross 1000, fee 5 and receivable 200 add 795 to the holding,
    // 200 to the receivable and 5 to the fees.
    case LegOutcome::Received:
      // The variant's rule made gross cover fee + receivable.
      TESMIR_TRY(add(*in.holding, leg.gross - leg.fee - leg.receivable));
      TESMIR_TRY(add(*in.receivable, leg.receivable));
      return add(*in.fees, leg.fee);
    // Turns receivable into holding: collecting gross 200 with fee 2 lowers the receivable by 200
    // and adds 198 to the holding and 2 to the fees.
    case LegOutcome::Collected:
      TESMIR_TRY(take(*in.receivable, leg.gross));
      TESMIR_TRY(add(*in.holding, leg.gross - leg.fee));  // fee <= gross was checked
      return add(*in.fees, leg.fee);
    case LegOutcome::Failed:
      return {};
  }
  return {};
}

}  // namespace

// Hashes tag, zero byte, deed, slot, kind and the encoded fact. Everything before the fact has a
// fixed length and the fact comes last, so two different inputs cannot run together into the same
// bytes. The transaction is left out on purpose of identity: the same fact sent again in another
// transaction yields the same digest.
Result<Bytes32> event_digest(const Bytes32& deed, std::uint64_t slot, records::IntentKind kind,
                             const records::LegEvidence& fact) {
  const std::size_t n = wire::encoded_size(fact);
  if (n > kFactBudget) return fail(refuse<DeedsText::M4FactEncoding>(records::kSizeLimitText));
  Bytes bytes;
  wire::Writer w = wire::Writer::sized(bytes, n);
  wire::encode_into(w, fact);
  w.finish();
  std::uint8_t slot_le[8];
  // Writes the slot lowest byte first whatever the host's byte order, so slot 258 becomes 2, 1 and
  // six zeros on every node.
  for (std::size_t i = 0; i < 8; ++i) slot_le[i] = static_cast<std::uint8_t>(slot >> (8 * i));
  const std::uint8_t terminator[1] = {0};
  const std::uint8_t kind_byte[1] = {static_cast<std::uint8_t>(kind)};
  crypto::Blake3Hasher h;
  h.update(kEventTag).update(terminator).update(deed).update(slot_le).update(kind_byte).update(bytes);
  return h.finalize();
}

// The deed is not hashed, which is what makes one piece of evidence collide across deeds. The side
// is hashed, so the same evidence can back one outgoing leg and one incoming leg, but not two on
// the same side.
Bytes32 leg_evidence_digest(std::uint8_t side, const Bytes32& evidence) {
  const std::uint8_t terminator[1] = {0};
  const std::uint8_t side_byte[1] = {side};
  crypto::Blake3Hasher h;
  h.update(kLegEvidenceTag).update(terminator).update(side_byte).update(evidence);
  return h.finalize();
}

// An absent record is an empty optional, not an error; the caller decides what that means.
Result<std::optional<records::IntentRecord>> load_intent_record(const state::StateDb& db, const Bytes32& chain,
                                                               const Bytes32& deed, std::uint64_t slot,
                                                               records::IntentKind kind) {
  auto raw = TESMIR_TRY(
      db.get_meta(state::m4_intent_key(state::kM4Prefix, chain, deed, slot, static_cast<std::uint32_t>(kind))));
  if (!raw) return std::optional<records::IntentRecord>{};
  auto r = TESMIR_TRY(records::decode_m4_record<records::IntentRecord>(*raw, records::M4Kind::IntentRecord));
  // The record repeats the slot and kind of its key. A mismatch means the stored state is
  // inconsistent, so it is reported as a state error, not as a refusal of the command.
  if (r.slot != slot || r.kind != kind) return fail(records::m4_state_error("", "intent record identity mismatch"));
  return std::optional<records::IntentRecord>(std::move(r));
}

// Works on its own copy of the deed state and of the operation record, and returns the writes as a
// plan. Any refusal on the way out drops both copies, so facts accepted earlier in the same
// receipt leave no trace either.
Result<M4OperationPlan> apply_m4_receipt(const state::StateDb& db, u128 sender_balance, const Transaction& tx,
                                         Timestamp now, std::uint64_t command_bytes, const Bytes32& chain,
                                         const Bytes32& deed, DeedStateM4 state, const StrategyCommandV2& command) {
  const auto* op = std::get_if<ov::Receipt>(&command.operation);
  if (!op) return fail(refuse<DeedsText::M4NotAReceipt>());
  if (op->facts.empty() || op->facts.size() > kMaxFacts)
    return fail(refuse<DeedsText::M4ReceiptFactCount>(std::to_string(kMaxFacts)));
  auto loaded = TESMIR_TRY(load_intent_record(db, chain, deed, op->slot, op->kind));
  if (!loaded) return fail(refuse<DeedsText::M4NoOperation>(kind_text(op->kind), std::to_string(op->slot)));
  records::IntentRecord rec = std::move(*loaded);
  // The limit covers the operation's whole life: with 13 events recorded, a receipt of 3 facts
  // fits and one of 4 is refused before any is looked at.
  if (rec.events.size() + op->facts.size() > kMaxEvents)
    return fail(refuse<DeedsText::M4OperationFactLimit>(std::to_string(kMaxEvents)));

  const records::ExecutionTerms& terms = state.terms;
  // Whoever may sign at all. Which of these signatures a given fact needs is decided later, fact
  // by fact.
  std::vector<AccountId> eligible = {terms.executor, terms.watcher};
  eligible.insert(eligible.end(), terms.attestors.begin(), terms.attestors.end());
  const ApprovalCheck approval = TESMIR_TRY(check_m4_deed_approval(db, tx, chain, command, eligible));
  const std::vector<AccountId> custodians = records::custodian_signers(approval.signers, terms.executor, terms.watcher);
  // Attestors alone cannot carry a receipt; at least one custodian signer is required even for
  // facts that need no attestor threshold.
  if (custodians.empty()) return fail(refuse<DeedsText::M4ReceiptNeedsCustodian>());
  const bool both = holds(approval.signers, terms.executor) && holds(approval.signers, terms.watcher);
  const Timestamp maturity = state.mandate.maturity;
  // Has to run before the facts, because the suspension check and every booking below work on the
  // state it leaves. From maturity on it is skipped.
  if (now < maturity) TESMIR_TRY(m4_catch_up(db, chain, deed, now, state));

  const bool buy = rec.direction == records::Direction::Buy;
  // What the operation pays out and the least it must take in. A buy pays amount_denom and expects
  // amount_asset; a sell swaps the two.
  const u128 amount_out = buy ? rec.amount_denom : rec.amount_asset;
  const u128 least_in = buy ? rec.amount_asset : rec.amount_denom;
  std::optional<std::vector<AccountId>> attestors;  // computed at the first Expired or Leg fact
  // The threshold check runs at most once per receipt; later facts reuse the cached list.
  const auto count_attestors = [&]() -> Result<void> {
    if (!attestors) attestors = TESMIR_TRY(check_attestor_threshold(terms, approval.signers));
    return {};
  };
  // Searches the live event list, which grows with each accepted fact. A leg may therefore name as
  // its cause a fact placed before it in the same receipt.
  const auto recorded = [&](const Bytes32& digest) {
    return std::any_of(rec.events.begin(), rec.events.end(), [&](const records::EventEntry& e) { return e.digest == digest; });
  };

  std::vector<state::MetaWrite> marks;
  // Facts apply in the order given, each seeing the changes of those before it. A release followed
  // by its Paid leg can share one receipt; in the opposite order the payment is refused.
  for (const records::LegEvidence& fact : op->facts) {
    const Bytes32 digest = TESMIR_TRY(event_digest(deed, op->slot, op->kind, fact));
    bool tail_from_transition = true;
    if (const auto* rel = std::get_if<records::leg_evidence::AuthorityReleased>(&fact)) {
      if (rec.status != IntentStatus::Unresolved) return fail(refuse<DeedsText::M4ReleaseResolved>());
      if (now >= maturity) return fail(refuse<DeedsText::M4ReleaseMatured>());
      // The deadline itself still counts for a release, while expiry needs a later time. With a
      // deadline of 1000, release is possible up to 1000 and expiry from 1001, so the two never
      // overlap.
      if (now > rec.swap_deadline) return fail(refuse<DeedsText::M4ReleaseDeadline>());
      if (rec.authority_released_at) return fail(refuse<DeedsText::M4ReleaseAgain>());
      if (detail::zero32(rel->recovery_descriptor)) return fail(refuse<DeedsText::M4ReleaseNoDescriptor>());
      if (state.corpus.suspended != 0) return fail(refuse<DeedsText::M4ReleaseSuspended>());
      rec.authority_released_at = now;
      rec.recovery_descriptor = rel->recovery_descriptor;
    } else if (const auto* seen = std::get_if<records::leg_evidence::BroadcastObserved>(&fact)) {
      // Status is not consulted here, so a broadcast can still be recorded after the operation has
      // resolved. One nonzero transaction id of the two is enough.
      if (!rec.authority_released_at) return fail(refuse<DeedsText::M4BroadcastBeforeRelease>());
      if (rec.broadcast_observed_at) return fail(refuse<DeedsText::M4BroadcastAgain>());
      if (detail::zero32(seen->ltc_txid) && detail::zero32(seen->arbitrum_txid))
        return fail(refuse<DeedsText::M4BroadcastNoTx>());
      rec.broadcast_observed_at = now;
    } else if (const auto* exp = std::get_if<records::leg_evidence::Expired>(&fact)) {
      // A lapse claims that nothing happened, so any leg already recorded rules it out, even a
      // Failed one.
      if (rec.status != IntentStatus::Unresolved || rec.out_leg || rec.in_leg)
        return fail(refuse<DeedsText::M4ExpiryNotOpen>());
      if (now <= rec.swap_deadline) return fail(refuse<DeedsText::M4ExpiryEarly>());
      // Before a release the operation may lapse without evidence. Once authority was released,
      // the claim that nothing moved has to be backed by a nonzero evidence value.
      if (rec.authority_released_at && detail::zero32(exp->evidence))
        return fail(refuse<DeedsText::M4ExpiryNeedsEvidence>());
      if (!both) return fail(refuse<DeedsText::M4ExpiryNeedsBoth>());
      TESMIR_TRY(count_attestors());
      rec.status = IntentStatus::Lapsed;
      state.lapsed_count = count_up(state.lapsed_count);
      // This branch has set the final status and its counter itself, so the derivation from the
      // legs is skipped.
      tail_from_transition = false;
    } else {
      const records::LegReceipt& leg = std::get<records::LegReceipt>(fact);
      // Lapsed is the one status that shuts out every leg. After Settled, for example, a Collected
      // leg must still be able to book the outstanding receivable.
      if (rec.status == IntentStatus::Lapsed) return fail(refuse<DeedsText::M4LegAfterLapse>());
      if (detail::zero32(leg.evidence) || (detail::zero32(leg.ltc_txid) && detail::zero32(leg.arbitrum_txid)))
        return fail(refuse<DeedsText::M4LegNoEvidence>());
      if (leg.cause && !recorded(*leg.cause)) return fail(refuse<DeedsText::M4FactCause>());
      TESMIR_TRY(count_attestors());
      switch (leg.outcome) {
        case LegOutcome::Paid:
          if (rec.out_leg) return fail(refuse<DeedsText::M4OutLegResolved>());
          if (!rec.authority_released_at) return fail(refuse<DeedsText::M4PaidBeforeRelease>());
          // The outgoing payment must match exactly, neither more nor less; the fee is stated
          // separately and is not part of the gross.
          if (leg.gross != amount_out || leg.receivable != 0)
            return fail(refuse<DeedsText::M4PaidAmount>(to_decimal(amount_out), to_decimal(leg.gross)));
          rec.out_leg = LegOutcome::Paid;
          // Only bought fills enter the list; sells and maturity closes do not. The entry carries
          // the operation's admission time, not the time of this receipt.
          if (buy && rec.kind == records::IntentKind::Intent)
            state.fills_30d.push_back(records::FillEntry{rec.slot, rec.admitted_at, rec.moved_bps});
          break;
        case LegOutcome::Returned:
          if (rec.out_leg) return fail(refuse<DeedsText::M4OutLegResolved>());
          // The gross must be zero, but a fee is allowed, which is why the fee check after the
          // switch exempts this outcome.
          if (leg.gross != 0 || leg.receivable != 0) return fail(refuse<DeedsText::M4ReturnedMoves>());
          rec.out_leg = LegOutcome::Returned;
          break;
        case LegOutcome::Recovered:
          if (rec.out_leg) return fail(refuse<DeedsText::M4OutLegResolved>());
          if (now < maturity) return fail(refuse<DeedsText::M4RecoveryBeforeMaturity>());
          if (leg.gross == 0 || leg.gross > amount_out || leg.receivable != 0)
            return fail(refuse<DeedsText::M4RecoveryRange>());
          rec.out_leg = LegOutcome::Recovered;
          break;
        case LegOutcome::Received: {
          if (rec.in_leg) return fail(refuse<DeedsText::M4InLegResolved>());
          u128 owed = 0;
          // The sum is tested for overflow first, then against the gross. Gross 100 with fee 2
          // allows a receivable of up to 98, so the subtraction in book_leg cannot go below zero.
          if (leg.gross == 0 || __builtin_add_overflow(leg.fee, leg.receivable, &owed) || leg.gross < owed)
            return fail(refuse<DeedsText::M4ReceivedCover>());
          // Compares the gross, before fee and receivable. With 1000 expected, 990 passes only
          // when executor and watcher both signed, and it makes the later outcome a realized loss.
          if (leg.gross < least_in) {
            if (!both) return fail(refuse<DeedsText::M4Underpaid>(to_decimal(leg.gross), to_decimal(least_in)));
            rec.loss_reported = true;
          }
          rec.in_leg = LegOutcome::Received;
          // Tracks what this operation is still owed, apart from the deed's total receivable, so a
          // collection cannot draw on another operation's share.
          rec.receivable_outstanding = leg.receivable;
          break;
        }
        case LegOutcome::Collected:
          if (rec.in_leg != LegOutcome::Received || rec.receivable_outstanding == 0)
            return fail(refuse<DeedsText::M4CollectionNotDue>());
          // Collections may be partial and repeated: 200 outstanding less 150 leaves 50, and at
          // zero the next one is refused as not due.
          if (leg.gross == 0 || leg.gross > rec.receivable_outstanding || leg.receivable != 0)
            return fail(refuse<DeedsText::M4CollectionRange>());
          rec.receivable_outstanding -= leg.gross;
          break;
        case LegOutcome::Failed:
          if (rec.in_leg) return fail(refuse<DeedsText::M4InLegResolved>());
          if (leg.gross != 0 || leg.fee != 0 || leg.receivable != 0) return fail(refuse<DeedsText::M4FailedMoves>());
          // Writing off the incoming side takes both custodians, and it is final: with in_leg set,
          // a later Received leg is refused.
          if (!both) return fail(refuse<DeedsText::M4FailedNeedsBoth>());
          rec.in_leg = LegOutcome::Failed;
          break;
      }
      // Must precede book_leg, whose Collected case subtracts the fee from the gross without
      // checking.
      if (leg.fee > leg.gross && leg.outcome != LegOutcome::Returned)
        return fail(refuse<DeedsText::M4LegFeeAboveGross>());
      // Evidence moves value once chain-wide: on the state, and among this receipt's own marks.
      const std::uint8_t side = records::leg_outcome_is_outgoing(leg.outcome) ? 0 : 1;
      const std::string key = state::m4_evidence_key(state::kM4Prefix, chain, leg_evidence_digest(side, leg.evidence));
      // Marks from this receipt are not in the store yet, so the lookup below would miss the same
      // evidence used twice within one receipt.
      const bool marked_here =
          std::any_of(marks.begin(), marks.end(), [&](const state::MetaWrite& w) { return w.key == key; });
      if (marked_here) return fail(refuse<DeedsText::M4LegEvidenceReplay>());
      if (TESMIR_TRY(db.get_meta(key))) return fail(refuse<DeedsText::M4LegEvidenceReplay>());
      marks.push_back(state::MetaWrite{key, records::encode_evidence_mark(digest)});
      TESMIR_TRY(book_leg(state, rec.direction, leg));
    }

    // Returned and Recovered decide the operation alone, while Paid waits for the incoming leg, in
    // whichever order the two arrive. The Unresolved test makes each counter rise once: a
    // collection after settlement changes no status.
    if (tail_from_transition && rec.status == IntentStatus::Unresolved) {
      if (rec.out_leg == LegOutcome::Recovered) {
        rec.status = IntentStatus::RecoveryTransfer;
        state.swept_count = count_up(state.swept_count);
      } else if (rec.out_leg == LegOutcome::Returned) {
        rec.status = IntentStatus::Returned;
        state.refunded_count = count_up(state.refunded_count);
      } else if (rec.out_leg == LegOutcome::Paid && rec.in_leg == LegOutcome::Received) {
        rec.status = rec.loss_reported ? IntentStatus::RealizedLoss : IntentStatus::Settled;
        if (rec.loss_reported) {
          state.loss_count = count_up(state.loss_count);
        } else {
          state.settled_count = count_up(state.settled_count);
        }
      } else if (rec.out_leg == LegOutcome::Paid && rec.in_leg == LegOutcome::Failed) {
        rec.status = IntentStatus::RealizedLoss;
        state.loss_count = count_up(state.loss_count);
      }
    }
    // Clears the deed's open slot only when it names this very operation. A late fact on a
    // resolved operation must not release a different one that has since been opened.
    if (rec.status != IntentStatus::Unresolved && state.open_intent && state.open_intent->kind == rec.kind &&
        state.open_intent->slot == rec.slot)
      state.open_intent.reset();
    // Tested last, so a resent fact often meets a more specific refusal first, such as the
    // outgoing leg being resolved already. Nothing has been written by then, so the late test
    // costs no consistency.
    if (recorded(digest)) return fail(refuse<DeedsText::M4FactRecorded>());
    // The cash and quantity stored are those after this fact was booked. Attestors stay empty for
    // facts handled before the threshold was first checked.
    rec.events.push_back(records::EventEntry{digest, tx.tx_id.bytes, now, fact, custodians,
                                             attestors.value_or(std::vector<AccountId>{}), state.reference_cash,
                                             state.reference_qty});
  }

  // Evidence marks, the operation record and the deed state travel in one plan, so that value is
  // not booked without the mark that blocks its reuse.
  std::vector<state::MetaWrite> writes = std::move(marks);
  auto intent_value = TESMIR_TRY(records::encode_intent_record(rec));
  writes.push_back(state::MetaWrite{
      state::m4_intent_key(state::kM4Prefix, chain, deed, op->slot, static_cast<std::uint32_t>(op->kind)),
      std::move(intent_value)});
  return charged_record_plan(db, std::move(writes), chain, deed, state, approval.single_use_mark, sender_balance, tx,
                             command_bytes);
}

}  // namespace tesmir::engine::deeds
