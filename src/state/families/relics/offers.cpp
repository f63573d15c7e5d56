// Relic transfer offers and issuer approval: the holder offers a relic to a recipient, which
// takes it at once or settles the offer by accepting or declining it; the minter of a relic
// whose transfers need approval approves one offer at a time. A relic has at most one
// Pending offer, and while it has one no other verb moves it, so an acceptance hands over
// exactly the relic the offer named from exactly the holder who made it. Before every
// transaction's actions, the Pending offers whose window has closed lapse.

#include "core/actions/relics.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/offers/offers.hpp"
#include "state/families/relics/common.hpp"
#include "state/families/relics/family.hpp"
#include "state/families/relics/mint.hpp"
#include "state/families/relics/texts.hpp"
#include "state/records/account.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine {

namespace {

using records::RelicOfferRecord;
using records::RelicOfferStatus;

Result<RelicOfferRecord> stored_offer(const state::StateDb& db, const Bytes32& id) {
  auto o = TESMIR_TRY(state::get_relic_offer(db, id));
  if (!o) return fail(TesmirError::RelicOfferNotFound(ErrorText(hex(id))));
  return std::move(*o);
}

// The offer is Pending and, when `expiry_checked`, still inside its window.
Result<RelicOfferRecord> pending_offer(const VerbCtx& c, const Bytes32& id, bool expiry_checked) {
  RelicOfferRecord o = TESMIR_TRY(c.view.read<&stored_offer>(id));
  if (o.status != RelicOfferStatus::Pending) return fail(TesmirError::RelicOfferNotPending());
  if (expiry_checked && static_cast<i128>(c.site.chain_time) >= static_cast<i128>(o.expires_at))
    return fail(refuse<RelicsText::RelicOfferExpired>());
  return o;
}

Result<void> apply_relic_transfer_offer(const VerbCtx& c, const RelicTransferOffer& a) {
  TESMIR_TRY(relic_signer_gate(c));
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(a.relic_id));
  TESMIR_TRY(c.view.read<&check_relic_unencumbered>(relic));
  if (relic.holder != sender_text(c)) return fail(TesmirError::RelicTransferNotHolder());
  if (relic.transfer_policy == RelicTransferPolicy::Locked) return fail(TesmirError::RelicTransferLocked());
  if (TESMIR_TRY(relic_offer_pending(c, a.relic_id))) return fail(TesmirError::RelicTransferAlreadyPending());
  const std::uint64_t window = a.offer_window_secs.value_or(kDefaultOfferWindowSecs);
  if (window < kMinOfferWindowSecs || window > kMaxOfferWindowSecs)
    return fail(TesmirError::OfferWindowOutOfRange(window, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(a.recipient, 0));
  std::optional<records::Account> recipient = TESMIR_TRY(c.view.stored_account(a.recipient));

  std::optional<Bytes32> parked_reference;
  bool offer = false;
  switch (recipient ? recipient->receive_policy : 1) {
    case 3: return fail(TesmirError::RelicReceivePolicyInvoiceOnly());
    case 0:
    case 1: break;
    case 4: {
      const ReferenceMatch match =
          TESMIR_TRY(c.view.read<&check_require_match>(&*recipient, a.payment_reference, sender_public_key(c)));
      if (!c.staging.first_use<MatchedPaymentReferences>(match.reference))
        return fail(TesmirError::RequireMatchReferenceExhausted());
      if (match.park) {
        offer = true;
        parked_reference = match.reference;
      }
      break;
    }
    default: offer = true; break;
  }

  if (offer) {
    RelicOfferRecord o;
    o.offer_id = relic_transfer_offer_id(c.site.tx_id, a.relic_id);
    o.relic_id = a.relic_id;
    o.offerer = sender_text(c);
    o.recipient = a.recipient.to_b58();
    o.created_at = as_record_time(c.site.chain_time);
    o.expires_at = o.created_at + window;  // a year at most past a signed time: no wrap
    o.status = RelicOfferStatus::Pending;
    o.payment_reference = parked_reference;
    TESMIR_TRY(c.staging.write_now<&state::put_relic_offer>(o));
  } else {
    TESMIR_TRY(move_relic_custody(c, relic, a.recipient));
    if (!recipient) {
      c.staging.stage_account_at_end(account_opened_by_receipt(a.recipient));
    } else if (recipient->receive_policy == 4) {
      if (recipient->expected_reference) recipient->reference_exhausted = true;
      c.staging.stage_account_at_end(std::move(*recipient));
    }
  }
  log_relic_event("RelicTransferOffer processed", "relic_id", a.relic_id);
  return {};
}

Result<void> apply_accept_relic_transfer(const VerbCtx& c, const AcceptRelicTransfer& a) {
  TESMIR_TRY(relic_signer_gate(c));
  RelicOfferRecord o = TESMIR_TRY(pending_offer(c, a.relic_offer_id, true));
  if (o.recipient != sender_text(c)) return fail(TesmirError::RelicOfferNotRecipient());
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(o.relic_id));
  TESMIR_TRY(c.view.read<&check_relic_unencumbered>(relic));
  // An offer the issuer made itself needs no approval; any other needs one that is recent.
  if (relic.transfer_policy == RelicTransferPolicy::IssuerApproval && o.offerer != relic.minter) {
    auto raw = TESMIR_TRY(c.view.meta(records::relic_approval_key(o.offer_id)));
    const std::optional<std::uint64_t> approved = raw ? records::decode_le64(*raw) : std::nullopt;
    const std::uint64_t today = TESMIR_TRY(c.view.read<&relic_epoch_day>(c.site.chain_time));
    const std::uint64_t day = approved.value_or(0);
    if (!approved.has_value() || (day < today && today - day > records::kRelicApprovalValidEpochs))
      return fail(TesmirError::RelicApprovalRequired());
  }
  TESMIR_TRY(move_relic_custody(c, relic, c.sender.account_id));
  if (o.payment_reference && c.sender.expected_reference == o.payment_reference) {
    c.sender.expected_reference.reset();
    c.sender.reference_exhausted = true;
  }
  o.status = RelicOfferStatus::Accepted;
  TESMIR_TRY(c.staging.write_now<&state::put_relic_offer>(o));
  log_relic_event("AcceptRelicTransfer processed", "relic_offer_id", o.offer_id);
  return {};
}

// No window test: a Pending record past its expiry still declines (the lapse before each
// transaction's actions is what ends such an offer).
Result<void> apply_decline_relic_transfer(const VerbCtx& c, const DeclineRelicTransfer& a) {
  TESMIR_TRY(relic_signer_gate(c));
  RelicOfferRecord o = TESMIR_TRY(pending_offer(c, a.relic_offer_id, false));
  if (o.recipient != sender_text(c)) return fail(TesmirError::RelicOfferNotRecipient());
  o.status = RelicOfferStatus::Declined;
  TESMIR_TRY(c.staging.write_now<&state::put_relic_offer>(o));
  log_relic_event("DeclineRelicTransfer processed", "relic_offer_id", o.offer_id);
  return {};
}

// Keyed by the offer, so one approval never carries over to a later offer of the same relic.
Result<void> apply_relic_approve_transfer(const VerbCtx& c, const RelicApproveTransfer& a) {
  TESMIR_TRY(relic_signer_gate(c));
  const RelicOfferRecord o = TESMIR_TRY(pending_offer(c, a.relic_offer_id, true));
  const records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(o.relic_id));
  if (relic.minter != sender_text(c)) return fail(TesmirError::RelicApproveNotIssuer());
  const std::uint64_t day = TESMIR_TRY(c.view.read<&relic_epoch_day>(c.site.chain_time));
  TESMIR_TRY(c.staging.put_meta_bytes_now(records::relic_approval_key(o.offer_id), records::encode_le64(day)));
  logger::info("{}RelicApproveTransfer processed relic_offer_id={} approved_epoch={}", kLogTarget, hex(o.offer_id), day);
  return {};
}

// ---------------------------------------------------------------------------------------
// Lapse, before each transaction's actions

Result<void> lapse_relic_offer(const SweepHandle& s, RelicOfferRecord o, std::uint64_t now) {
  if (o.status != RelicOfferStatus::Pending || o.expires_at > now) return {};
  o.status = RelicOfferStatus::Lapsed;
  return s.write_now<&state::put_relic_offer>(o);
}

// The offers due at or before the chain clock, read from the due index; the literal walk of
// every Pending offer when the engine runs the sweeps as written.
Result<void> lapse_relic_offers(const SweepArgs& a) {
  if (a.chain_now < 0) return {};
  const state::StateDb& db = a.sweep.view();
  const auto now = static_cast<std::uint64_t>(a.chain_now);
  if (a.sweep.full_walks()) {
    for (auto& o : TESMIR_TRY(state::walk_pending_relic_offers(db))) TESMIR_TRY(lapse_relic_offer(a.sweep, std::move(o), now));
    return {};
  }
  auto filed = TESMIR_TRY(a.sweep.write_now<&state::relic_offers_due>(now));
  for (const DueIds& due : due_by_id(std::move(filed))) {
    auto row = TESMIR_TRY(state::read_relic_offer_row(db, due.id));
    if (row.undecodable) note_undecodable_row(a, "relic offer", due.id);
    if (row.record) TESMIR_TRY(lapse_relic_offer(a.sweep, *row.record, now));
    // What is still filed under a time at or before now is stale: the offer is gone, no
    // longer Pending, or filed again under its present time.
    for (std::uint64_t at : due.filed_at) TESMIR_TRY(a.sweep.write_now<&state::unfile_relic_offer>(at, due.id));
  }
  return {};
}

}  // namespace

VerbRows relic_offer_bindings() {
  static const VerbBinding rows[] = {
      bind<RelicTransferOffer, apply_relic_transfer_offer>(),
      bind<AcceptRelicTransfer, apply_accept_relic_transfer>(),
      bind<DeclineRelicTransfer, apply_decline_relic_transfer>(),
      bind<RelicApproveTransfer, apply_relic_approve_transfer>(),
  };
  return rows;
}

SweepRows relic_offer_lapse_sweeps() {
  static const SweepFill rows[] = {{"relic_offer_lapse", &lapse_relic_offers}};
  return rows;
}

}  // namespace tesmir::engine
