// Corpus receipts: what the custodians saw of the DENOM paid to the deed's custody. A Litecoin
// output counts once across every deed (its outpoint claim says which deed holds it and
// whether a reorganisation took it back), the first receipt pins the custody descriptor every
// later one must name, and the corpus arithmetic refuses rather than wraps: the attached,
// suspended and excess values always add up to what the claims say.
#include <algorithm>

#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/deed_math.hpp"
#include "state/families/deeds/texts.hpp"

namespace tesmir::engine::deeds {

using records::CorpusStage;

namespace {

constexpr std::uint16_t kCorpusReceiptVersion = 1;
constexpr std::size_t kMaxOutputs = 8;
constexpr std::uint32_t kMaxCorpusReceipts = 32;

// Decides three things in the receipt handler: whether a sighting is accepted, whether qualified
// value may be attached or goes to the excess, and whether a reorganised output is taken out of
// the attached value or added to the suspended one.
bool window_open(CorpusStatus s) { return s == CorpusStatus::Awaiting || s == CorpusStatus::Confirming; }

// Neither the chain nor the deed goes into this key, so deeds claiming the same output meet at one
// entry. The amount is left out as well: the outpoint alone identifies the output.
std::string outpoint_key(records::LtcNetwork network, const records::CorpusOutput& o) {
  return state::m4_outpoint_key(state::kM4Prefix, state::ltc_network_tag(network == records::LtcNetwork::Testnet),
                                o.txid, o.vout);
}

}  // namespace

Result<std::optional<records::OutpointClaim>> load_outpoint_claim(const state::StateDb& db, records::LtcNetwork network,
                                                                  const Bytes32& txid, std::uint32_t vout) {
  // The 0 only fills the amount, which the key ignores. An outpoint never claimed comes back as an
  // empty optional, while a failed read or decode comes back as an error, so callers can treat
  // absence as a normal answer.
  auto raw = TESMIR_TRY(db.get_meta(outpoint_key(network, records::CorpusOutput{txid, vout, 0})));
  if (!raw) return std::optional<records::OutpointClaim>{};
  auto claim = TESMIR_TRY(records::decode_m4_record<records::OutpointClaim>(*raw, records::M4Kind::OutpointClaim));
  return std::optional<records::OutpointClaim>(std::move(claim));
}

// Works on its own copy of the deed state and a const database: every change is made to that copy
// or queued as a write, and leaves only through the returned plan. A refusal at any step therefore
// drops all of it, even after fields were changed.
Result<M4OperationPlan> apply_m4_corpus_receipt(const state::StateDb& db, u128 sender_balance, const Transaction& tx,
                                                Timestamp now, std::uint64_t command_bytes, const Bytes32& chain,
                                                const Bytes32& deed, DeedStateM4 state,
                                                const StrategyCommandV2& command) {
  const auto* op = std::get_if<ov::Corpus>(&command.operation);
  if (!op) return fail(refuse<DeedsText::M4NotACorpus>());
  const records::CorpusReceipt& receipt = op->receipt;
  if (receipt.version != kCorpusReceiptVersion)
    return fail(refuse<DeedsText::M4CorpusVersion>(std::to_string(kCorpusReceiptVersion)));
  if (receipt.outputs.empty() || receipt.outputs.size() > kMaxOutputs)
    return fail(refuse<DeedsText::M4CorpusOutputCount>(std::to_string(kMaxOutputs)));
  // Repeats must be caught here, because the claim lookups below read the database and not the
  // writes queued by this receipt: an output named twice would pass both lookups and be summed
  // twice. Two entries with one outpoint but different amounts are still a repeat.
  for (std::size_t i = 0; i < receipt.outputs.size(); ++i) {
    const records::CorpusOutput& o = receipt.outputs[i];
    if (o.amount == 0 || detail::zero32(o.txid)) return fail(refuse<DeedsText::M4CorpusOutput>());
    for (std::size_t j = 0; j < i; ++j)
      if (receipt.outputs[j].txid == o.txid && receipt.outputs[j].vout == o.vout)
        return fail(refuse<DeedsText::M4CorpusOutputTwice>());
  }
  if (detail::zero32(receipt.custody_descriptor) || detail::zero32(receipt.evidence))
    return fail(refuse<DeedsText::M4CorpusNames>());
  const records::ExecutionTerms& terms = state.terms;
  records::CorpusState& corpus = state.corpus;
  if (receipt.network != terms.ltc_network) return fail(refuse<DeedsText::M4CorpusNetwork>());
  if (receipt.evidence_profile != terms.evidence_profile) return fail(refuse<DeedsText::M4CorpusProfile>());
  // Empty until a first receipt is accepted; a mere sighting pins it too.
  if (corpus.custody_descriptor && *corpus.custody_descriptor != receipt.custody_descriptor)
    return fail(refuse<DeedsText::M4CorpusDescriptor>());
  if (corpus.receipts >= kMaxCorpusReceipts)
    return fail(refuse<DeedsText::M4CorpusReceiptLimit>(std::to_string(kMaxCorpusReceipts)));

  // This list limits who may approve. The sender is counted among the signers without an approval,
  // so the checks below look for the named roles: an executor who sends the transaction needs only
  // the watcher's approval for the custodian part.
  std::vector<AccountId> eligible = {terms.executor, terms.watcher};
  eligible.insert(eligible.end(), terms.attestors.begin(), terms.attestors.end());
  const ApprovalCheck approval = TESMIR_TRY(check_m4_deed_approval(db, tx, chain, command, eligible));
  std::vector<AccountId> attestors;
  if (receipt.stage == CorpusStage::Seen) {
    if (!detail::signed_by(approval.signers, terms.executor) && !detail::signed_by(approval.signers, terms.watcher))
      return fail(refuse<DeedsText::M4CorpusSightingNeedsOne>());
  } else {
    // Reorganisations come through here as well as qualifications, so taking value back needs the
    // same consent as adding it. The attestor list stays empty for a sighting.
    if (!detail::signed_by(approval.signers, terms.executor) || !detail::signed_by(approval.signers, terms.watcher))
      return fail(refuse<DeedsText::M4CorpusQualifyNeedsBoth>());
    attestors = TESMIR_TRY(check_attestor_threshold(terms, approval.signers));
  }

  // A window whose deadline has passed is settled before the receipt is judged against it.
  if (now < state.mandate.maturity) {
    TESMIR_TRY(m4_catch_up(db, chain, deed, now, state));
  } else {
    // A receipt at exactly the maturity already takes this branch. The status left by either
    // branch is the one the stages below judge.
    state::deeds::settle_corpus_window(state, now);
  }
  u128 sum = 0;
  for (const records::CorpusOutput& o : receipt.outputs) sum += o.amount;  // at most 8 u64 values

  M4OperationPlan plan;
  // Queues a write and no more, replacing whatever claim the outpoint had with one for this deed.
  const auto claim = [&](const records::CorpusOutput& o, bool reorged) {
    plan.writes.push_back(state::MetaWrite{outpoint_key(receipt.network, o), records::encode_outpoint_claim(deed, reorged)});
  };
  records::CorpusEffect effect;
  switch (receipt.stage) {
    case CorpusStage::Seen:
      if (!window_open(corpus.status))
        return fail(refuse<DeedsText::M4CorpusSeenClosed>(wire::enum_name(corpus.status)));
      // A sighting moves only the status: it claims no outpoint and adds no value, so the same
      // output must still be qualified later.
      corpus.status = CorpusStatus::Confirming;
      effect = records::corpus_effect::Seen{};
      break;
    case CorpusStage::Qualified:
      // Holds for a first qualification and for a requalification; exactly the minimum is enough.
      if (receipt.confirmations < terms.corpus_min_confirmations)
        return fail(refuse<DeedsText::M4CorpusConfirmations>(std::to_string(terms.corpus_min_confirmations),
                                                             std::to_string(receipt.confirmations)));
      // Suspended value has to be restored first: while any is left, only this deed's reorganised
      // outputs qualify and a fresh one is refused.
      if (corpus.suspended == 0) {
        for (const records::CorpusOutput& o : receipt.outputs) {
          auto held = TESMIR_TRY(load_outpoint_claim(db, receipt.network, o.txid, o.vout));
          // A claim marked as reorganised does not block, whichever deed it names; the new claim
          // then takes its place.
          if (held && !held->reorged) return fail(refuse<DeedsText::M4OutpointAttached>());
          claim(o, false);
        }
        // The deadline itself still counts as inside the window. Later outputs are claimed all the
        // same, but their value goes to the excess.
        if (window_open(corpus.status) && now <= corpus.deadline) {
          if (__builtin_add_overflow(corpus.attached, sum, &corpus.attached))
            return fail(refuse<DeedsText::M4AttachedOverflows>());
          const u128 reference = terms.reference_corpus;
          // With a reference of 100, 80 attached and a receipt of 50, attached becomes 130,
          // investable 100, and 30 is added to the excess. The attached figure is not cut back to
          // the reference.
          if (corpus.attached >= reference) {
            // The window closes early, settled as it would be at its deadline.
            const u128 over = corpus.attached - reference;
            corpus.investable = reference;
            corpus.excess = corpus.excess > ~u128{0} - over ? ~u128{0} : corpus.excess + over;
            corpus.status = CorpusStatus::Funded;
            state.reference_cash = corpus.investable;
            state.reference_peak_value = corpus.investable;
            state.reference_value.reset();
          } else {
            corpus.status = CorpusStatus::Confirming;
          }
          // Carries the receipt's full sum, including any part above the reference: 50 in a case
          // where 30 of it became excess.
          effect = records::corpus_effect::Attached{sum};
        } else {
          if (__builtin_add_overflow(corpus.excess, sum, &corpus.excess))
            return fail(refuse<DeedsText::M4ExcessOverflows>());
          effect = records::corpus_effect::Excess{sum};
        }
      } else {
        for (const records::CorpusOutput& o : receipt.outputs) {
          auto held = TESMIR_TRY(load_outpoint_claim(db, receipt.network, o.txid, o.vout));
          // Only an output this deed held and lost can come back; attached value, excess and
          // status stay as they are.
          if (!held || held->deed_id != deed || !held->reorged)
            return fail(refuse<DeedsText::M4RequalifyOnlyReorged>());
          claim(o, false);
        }
        // The claim is written without an amount, so this bound is what keeps the subtraction from
        // wrapping. A part may return at a time: 50 suspended less 20 leaves 30.
        if (corpus.suspended < sum) return fail(refuse<DeedsText::M4RequalifyTooMuch>());
        corpus.suspended -= sum;
        effect = records::corpus_effect::Requalified{sum};
      }
      break;
    case CorpusStage::Reorged:
      for (const records::CorpusOutput& o : receipt.outputs) {
        auto held = TESMIR_TRY(load_outpoint_claim(db, receipt.network, o.txid, o.vout));
        if (!held || held->deed_id != deed || held->reorged) return fail(refuse<DeedsText::M4ReorgNotAttached>());
        claim(o, true);
      }
      // While the window is open the value simply leaves the attached sum: 80 less 30 stays
      // Confirming with 50, and 80 less 80 returns to Awaiting. Once it is closed, the settled
      // figures are left alone and the loss is kept as suspended.
      if (window_open(corpus.status)) {
        if (corpus.attached < sum) return fail(refuse<DeedsText::M4ReorgTooMuch>());
        corpus.attached -= sum;
        corpus.status = corpus.attached == 0 ? CorpusStatus::Awaiting : CorpusStatus::Confirming;
      } else if (__builtin_add_overflow(corpus.suspended, sum, &corpus.suspended)) {
        return fail(refuse<DeedsText::M4SuspendedOverflows>());
      }
      effect = records::corpus_effect::Reorged{sum};
      break;
  }
  // Pinned only after the stage's checks have passed, so a refused first receipt fixes nothing.
  if (!corpus.custody_descriptor) corpus.custody_descriptor = receipt.custody_descriptor;
  corpus.receipts += 1;  // below 32 before

  // The raised count serves as the record's number, so numbering starts at 1 without gaps, which
  // the listing relies on.
  records::CorpusRecord record{corpus.receipts,
                               receipt,
                               effect,
                               tx.tx_id.bytes,
                               now,
                               records::custodian_signers(approval.signers, terms.executor, terms.watcher),
                               attestors};
  auto corpus_value = TESMIR_TRY(records::encode_corpus_record(record));
  plan.writes.push_back(state::MetaWrite{state::m4_corpus_key(state::kM4Prefix, chain, deed, record.seq),
                                         std::move(corpus_value)});
  // The mark is absent when the receipt carried no approvals; otherwise it must go with the other
  // writes, or the same approved command could be applied again.
  return charged_record_plan(db, std::move(plan.writes), chain, deed, state, approval.single_use_mark, sender_balance,
                             tx, command_bytes);
}

}  // namespace tesmir::engine::deeds
