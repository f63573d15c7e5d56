// After maturity the deed's holdings go to its receiver. Only the receiver may send them
// anywhere; a custodian delivers to the receiver's own line. A delivery may reserve no more than
// the deed holds apart from what its open operation and its pending deliveries already hold
// back, its outcome is recorded once, and the evidence of a delivered outcome moves value once
// on the whole chain.
#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::deeds {

using records::DeliveryAsset;

namespace {

// The code here works on a copy of the deed's state, in two steps that meet in a numbered delivery
// record. apply_m4_delivery checks signer, route and free amount, then writes a record with no
// outcome; nothing is deducted for it yet, and the open record itself holds the amount back from
// later deliveries. apply_m4_delivery_receipt loads that record, checks the approvals, and either
// closes it as expired or takes the delivered amount and its fee from the balances. Both hand
// their writes back as a plan, so a refusal at any step drops the changed copy.
constexpr std::string_view kDeliveryEvidenceTag = "tesmir-m4-delivery-evidence-v1";
constexpr std::uint32_t kMaxDeliveries = 16;
constexpr std::size_t kMaxInputs = 16;
constexpr std::size_t kMaxScriptBytes = 42;
constexpr Timestamp kMaxExpirySecs = 604'800;

// A sum past the u128 range stops at the maximum instead of wrapping to a small number: max + 1
// gives max, not 0.
u128 add_sat_u128(u128 a, u128 b) { return a > ~u128{0} - b ? ~u128{0} : a + b; }
u128 sub_floor(u128 a, u128 b) { return a > b ? a - b : 0; }
// The attached DENOM is the deed's only until the window settles: after it, only the cash and
// the excess are.
bool corpus_settled(CorpusStatus s) { return s == CorpusStatus::Funded || s == CorpusStatus::PartiallyFunded; }

// Ties the route to the asset: a LitecoinScript takes only DENOM, an Evm address only the
// holdable, and a receiver line either, since it enters neither branch. The input rules further
// down depend on the asset alone, so DENOM bound for a receiver line must name its inputs too.
Result<void> check_route(const records::DeliveryOperation& op) {
  const bool denom = op.asset == DeliveryAsset::Denom;
  if (const auto* script = std::get_if<records::delivery_route::LitecoinScript>(&op.destination)) {
    if (!denom) return fail(refuse<DeedsText::M4DeliveryChain>());
    if (script->script.empty() || script->script.size() > kMaxScriptBytes)
      return fail(refuse<DeedsText::M4DeliveryScript>(std::to_string(kMaxScriptBytes)));
  } else if (const auto* evm = std::get_if<records::delivery_route::Evm>(&op.destination)) {
    if (denom) return fail(refuse<DeedsText::M4DeliveryChain>());
    if (std::all_of(evm->address.begin(), evm->address.end(), [](std::uint8_t b) { return b == 0; }))
      return fail(refuse<DeedsText::M4DeliveryZeroEvm>());
  }
  if (denom) {
    if (op.inputs.empty() || op.inputs.size() > kMaxInputs)
      return fail(refuse<DeedsText::M4DeliveryInputCount>(std::to_string(kMaxInputs)));
    // Each input is compared with those before it, at most 120 pairs for sixteen inputs. Both txid
    // and vout must match to count as a repeat, so two outputs of one transaction may be listed
    // together.
    for (std::size_t i = 0; i < op.inputs.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (op.inputs[j].txid == op.inputs[i].txid && op.inputs[j].vout == op.inputs[i].vout)
          return fail(refuse<DeedsText::M4DeliveryInputTwice>());
  } else if (!op.inputs.empty()) {
    return fail(refuse<DeedsText::M4DeliveryHoldableInputs>());
  }
  return {};
}

}  // namespace

// A missing record is an empty optional, not an error, because the callers read it differently: a
// gap below the deed's own count is broken state, while a receipt naming an unknown number is an
// ordinary refusal. A record whose stored deed or number differs from its key is a state error.
Result<std::optional<records::DeliveryRecord>> load_delivery_record(const state::StateDb& db, const Bytes32& chain,
                                                                   const Bytes32& deed, std::uint32_t seq) {
  auto raw = TESMIR_TRY(db.get_meta(state::m4_delivery_key(state::kM4Prefix, chain, deed, seq)));
  if (!raw) return std::optional<records::DeliveryRecord>{};
  auto r = TESMIR_TRY(records::decode_m4_record<records::DeliveryRecord>(*raw, records::M4Kind::DeliveryRecord));
  if (r.deed_id != deed || r.seq != seq) return fail(detail::m4_state("delivery record identity mismatch"));
  return std::optional<records::DeliveryRecord>(std::move(r));
}

// What the open operation still holds back of the given asset: a sell holds holdable, a buy holds
// DENOM, and the other asset gets zero. Without an open operation nothing is held.
Result<u128> open_operation_escrow(const state::StateDb& db, const Bytes32& chain, const Bytes32& deed,
                                   const std::optional<records::OpenIntent>& open, DeliveryAsset asset) {
  if (!open) return u128{0};
  auto rec = TESMIR_TRY(load_intent_record(db, chain, deed, open->slot, open->kind));
  if (!rec) return fail(detail::m4_state("the open operation's record is missing"));
  // Once the record carries its out leg, the amount is no longer counted as held back.
  if (rec->out_leg) return u128{0};
  if (rec->direction == records::Direction::Sell) return asset == DeliveryAsset::Holdable ? rec->amount_asset : u128{0};
  return asset == DeliveryAsset::Denom ? rec->amount_denom : u128{0};
}

// Admits a delivery and reserves its amount. The state is taken by value, so settling the window
// and raising the count touch only this copy until the plan is applied.
Result<M4OperationPlan> apply_m4_delivery(const state::StateDb& db, const records::Account& sender,
                                          const Transaction& tx, Timestamp now, std::uint64_t command_bytes,
                                          const Bytes32& chain, const Bytes32& deed, DeedStateM4 state,
                                          const records::DeliveryOperation& op) {
  const records::MandateV2& m = state.mandate;
  const records::ExecutionTerms& terms = state.terms;
  if (now < m.maturity) return fail(refuse<DeedsText::M4DeliveryBeforeMaturity>(std::to_string(m.maturity)));
  const AccountId& from = tx.from;
  const bool receiver = from == m.beneficiary;
  const bool to_receiver_line = std::holds_alternative<records::delivery_route::ReceiverLine>(op.destination);
  if (from != sender.account_id) return fail(refuse<DeedsText::M4DeliverySigner>());
  // The executor and the watcher may send only to the receiver's line, while the beneficiary may
  // use any route. An executor who is also the beneficiary keeps the beneficiary's freedom; anyone
  // who is none of the three is refused.
  if (from == terms.executor) {
    if (!to_receiver_line && !receiver) return fail(refuse<DeedsText::M4DeliveryCustodianRoute>());
  } else if (!receiver) {
    if (from != terms.watcher) return fail(refuse<DeedsText::M4DeliverySigner>());
    if (!to_receiver_line) return fail(refuse<DeedsText::M4DeliveryCustodianRoute>());
  }
  TESMIR_TRY(check_route(op));
  if (op.amount == 0 || op.fee_ceiling > op.amount) return fail(refuse<DeedsText::M4DeliveryAmount>());
  if (detail::zero32(op.descriptor)) return fail(refuse<DeedsText::M4DeliveryDescriptorZero>());
  if (op.ltc_network != terms.ltc_network || op.evm_chain_id != terms.evm_chain_id)
    return fail(refuse<DeedsText::M4DeliveryNetwork>());
  // The descriptor must equal the one pinned in the deed when it was funded, so a delivery cannot
  // bring a different receiving record.
  if (op.descriptor != state.receiving_record) return fail(refuse<DeedsText::M4DeliveryDescriptorPinned>());
  Timestamp latest_expiry = 0;
  // The expiry must lie after now and at most 604,800 seconds (seven days) ahead: at now =
  // 1,000,000 the accepted range is 1,000,001 to 1,604,800. If the addition overflows, the upper
  // limit becomes the largest timestamp.
  if (__builtin_add_overflow(now, kMaxExpirySecs, &latest_expiry)) latest_expiry = std::numeric_limits<Timestamp>::max();
  if (!(now < op.expiry && op.expiry <= latest_expiry)) return fail(refuse<DeedsText::M4DeliveryExpiry>());
  if (state.deliveries >= kMaxDeliveries)
    return fail(refuse<DeedsText::M4DeliveryLimit>(std::to_string(kMaxDeliveries)));

  // At most sixteen records, each read once: the nonce is the deed's, and what an unexpired
  // pending delivery of the same asset may still take is not available twice.
  u128 pending = 0;
  // Numbers run from 1 to the count without gaps, so a missing one is a state error. The nonce is
  // compared with every earlier record, whether closed, expired or of the other asset.
  for (std::uint32_t seq = 1; seq <= state.deliveries; ++seq) {
    auto rec = TESMIR_TRY(load_delivery_record(db, chain, deed, seq));
    if (!rec) return fail(detail::m4_state("a delivery record is missing"));
    if (rec->operation.nonce == op.nonce) return fail(refuse<DeedsText::M4DeliveryNonce>());
    // A delivery still counts as pending in the very second of its expiry; one second later it
    // stops holding value back, even before an Expired outcome is recorded.
    if (rec->operation.asset == op.asset && !rec->outcome && now <= rec->operation.expiry)
      pending = add_sat_u128(pending, add_sat_u128(rec->operation.amount, rec->operation.fee_ceiling));
  }
  // Settling must come before the status is read below, because it decides whether the attached
  // DENOM still belongs to the deed.
  state::deeds::settle_corpus_window(state, now);
  const records::CorpusState& corpus = state.corpus;
  u128 available = state.reference_qty;
  if (op.asset == DeliveryAsset::Denom) {
    // With cash 500, excess 50, attached 200 and suspended 100, the deed has 650 available before
    // the window settles and 450 after it.
    available = add_sat_u128(state.reference_cash, corpus.excess);
    if (!corpus_settled(corpus.status)) available = add_sat_u128(available, corpus.attached);
    available = sub_floor(available, corpus.suspended);
  }
  const u128 escrow = TESMIR_TRY(open_operation_escrow(db, chain, deed, state.open_intent, op.asset));
  // With 1,000 available, 200 in escrow and 310 pending, the room is 490: an amount of 480 with a
  // fee ceiling of 10 just fits, and 481 is refused. Each subtraction stops at zero, so claims
  // above the holdings leave no room.
  const u128 room = sub_floor(sub_floor(available, escrow), pending);
  if (room < add_sat_u128(op.amount, op.fee_ceiling)) return fail(refuse<DeedsText::M4DeliveryRoom>(to_decimal(room)));

  // The raised count is also the new record's number, which keeps the numbering gapless for the
  // loop above.
  state.deliveries += 1;
  records::DeliveryRecord record{deed, state.deliveries, op, from, receiver, tx.tx_id.bytes, now, std::nullopt};
  std::vector<state::MetaWrite> writes;
  auto delivery_value = TESMIR_TRY(records::encode_delivery_record(record));
  writes.push_back(state::MetaWrite{state::m4_delivery_key(state::kM4Prefix, chain, deed, record.seq),
                                    std::move(delivery_value)});
  return charged_record_plan(db, std::move(writes), chain, deed, state, std::nullopt, sender.balance, tx, command_bytes);
}

// The tag and a zero byte come first, then fields of fixed width, so two different triples never
// give the same hash input. The vout goes in low byte first: 258 becomes 02 01 00 00.
Bytes32 delivery_evidence_digest(const Bytes32& txid, std::uint32_t vout, const Bytes32& evidence) {
  const std::uint8_t terminator[1] = {0};
  std::uint8_t vout_le[4];
  for (std::size_t i = 0; i < 4; ++i) vout_le[i] = static_cast<std::uint8_t>(vout >> (8 * i));
  crypto::Blake3Hasher h;
  h.update(kDeliveryEvidenceTag).update(terminator).update(txid).update(vout_le).update(evidence);
  return h.finalize();
}

// Records the outcome of one delivery. Approval may come from the executor, the watcher and the
// attestors, but attestors alone are not enough: the executor or the watcher must be among the
// signers, and the attestor threshold is checked separately.
Result<M4OperationPlan> apply_m4_delivery_receipt(const state::StateDb& db, u128 sender_balance,
                                                  const Transaction& tx, Timestamp now, std::uint64_t command_bytes,
                                                  const Bytes32& chain, const Bytes32& deed, DeedStateM4 state,
                                                  const StrategyCommandV2& command) {
  const auto* op = std::get_if<ov::DeliveryReceipt>(&command.operation);
  if (!op) return fail(refuse<DeedsText::M4NotADeliveryReceipt>());
  auto loaded = TESMIR_TRY(load_delivery_record(db, chain, deed, op->seq));
  if (!loaded) return fail(refuse<DeedsText::M4NoDelivery>(std::to_string(op->seq)));
  records::DeliveryRecord record = std::move(*loaded);
  if (record.outcome) return fail(refuse<DeedsText::M4DeliveryOutcomeOnce>());
  const records::ExecutionTerms& terms = state.terms;
  std::vector<AccountId> eligible = {terms.executor, terms.watcher};
  eligible.insert(eligible.end(), terms.attestors.begin(), terms.attestors.end());
  const ApprovalCheck approval = TESMIR_TRY(check_m4_deed_approval(db, tx, chain, command, eligible));
  if (!detail::signed_by(approval.signers, terms.executor) && !detail::signed_by(approval.signers, terms.watcher))
    return fail(refuse<DeedsText::M4DeliveryReportedBy>());
  std::vector<AccountId> attestors = TESMIR_TRY(check_attestor_threshold(terms, approval.signers));
  state::deeds::settle_corpus_window(state, now);

  std::vector<state::MetaWrite> writes;
  const records::DeliveryOperation& d = record.operation;
  // An expired outcome moves no value; it only closes the record, and not before the expiry has
  // passed.
  if (std::holds_alternative<records::delivery_outcome::Expired>(op->outcome)) {
    if (now <= d.expiry) return fail(refuse<DeedsText::M4DeliveryExpiresLater>());
  } else {
    const auto& done = std::get<records::delivery_outcome::Delivered>(op->outcome);
    // Amount and fee are held to their own limits, so an unused part of the fee ceiling cannot be
    // delivered as amount.
    if (done.amount == 0 || done.amount > d.amount || done.fee > d.fee_ceiling || detail::zero32(done.evidence) ||
        detail::zero32(done.txid))
      return fail(refuse<DeedsText::M4DeliveredRange>());
    // The key is made from the chain and the evidence, without the deed, so the same evidence is
    // refused for any other deed as well. The mark is written in the same plan as the deduction.
    const std::string key =
        state::m4_evidence_key(state::kM4Prefix, chain, delivery_evidence_digest(done.txid, done.vout, done.evidence));
    if (TESMIR_TRY(db.get_meta(key))) return fail(refuse<DeedsText::M4DeliveryEvidenceReplay>());
    writes.push_back(state::MetaWrite{key, records::encode_evidence_mark(deed)});
    u128 total = 0;
    if (__builtin_add_overflow(done.amount, done.fee, &total)) return fail(refuse<DeedsText::M4DeliveryOverflows>());
    if (d.asset == DeliveryAsset::Holdable) {
      if (state.reference_qty < total) return fail(refuse<DeedsText::M4DeliveryHoldableShort>());
      state.reference_qty -= total;
      state.reference_delivered_qty = add_sat_u128(state.reference_delivered_qty, done.amount);
      state.reference_fees_qty = add_sat_u128(state.reference_fees_qty, done.fee);
    } else {
      // The cash first, then the excess, then (before the window settles) the attached DENOM.
      records::CorpusState& corpus = state.corpus;
      // Each draw takes what its source can give and leaves the remainder in rest. For a total of
      // 100 with cash 60, excess 30 and attached 50, the draws are 60, 30 and 10. After settlement
      // the last draw is skipped, 10 stay open and the receipt is refused; the partial draws
      // vanish with the copy.
      u128 rest = total;
      const auto draw = [&rest](u128& from) {
        const u128 t = std::min(from, rest);
        from -= t;
        rest -= t;
      };
      draw(state.reference_cash);
      draw(corpus.excess);
      if (!corpus_settled(corpus.status)) draw(corpus.attached);
      if (rest != 0) return fail(refuse<DeedsText::M4DeliveryDenomShort>());
      state.reference_delivered_denom = add_sat_u128(state.reference_delivered_denom, done.amount);
      state.reference_fees_denom = add_sat_u128(state.reference_fees_denom, done.fee);
    }
  }
  // Filling in the outcome makes any later receipt for this number fail the check at the top.
  record.outcome = records::DeliveryOutcomeRecord{
      op->outcome, tx.tx_id.bytes, now, records::custodian_signers(approval.signers, terms.executor, terms.watcher),
      std::move(attestors)};
  auto delivery_value = TESMIR_TRY(records::encode_delivery_record(record));
  writes.push_back(state::MetaWrite{state::m4_delivery_key(state::kM4Prefix, chain, deed, record.seq),
                                    std::move(delivery_value)});
  return charged_record_plan(db, std::move(writes), chain, deed, state, approval.single_use_mark, sender_balance, tx,
                             command_bytes);
}

}  // namespace tesmir::engine::deeds
