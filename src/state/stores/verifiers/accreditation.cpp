/*
 * Decides whether an accreditation can be relied on by checking its record against receipts kept
 * separately in the meta tree. authenticated_accreditation joins the record with its admission
 * receipt and any withdrawal receipt, and refuses a pair that disagrees.
 * accreditation_live_for_scope builds on it, following predecessor links until it reaches a
 * founder or governance admission. Throughout, an absent record or admission receipt is an
 * ordinary negative answer, while contradictory evidence is a Storage error.
 */
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/verifiers/accreditation.hpp"

#include <set>
#include <string>

namespace tesmir::state {

namespace {
using stores::view;

using records::AccreditationRecord;
using records::AdmissionReceipt;
using records::WithdrawalReceipt;
namespace cap = records::admission_capability;
namespace auth = accreditation_authority;

TesmirError provenance(std::string reason) {
  return TesmirError::Storage(state::store_message<state::StoreText::AccreditationProvenance>(reason));
}


// The record only claims an authority; the receipt's capability has to be of the same kind. A
// predecessor must also be the same accreditation id, and a self-attestation must be signed by the
// verifier itself.
bool capability_fits(const AccreditationRecord& r, const AdmissionReceipt& receipt) {
  if (std::holds_alternative<auth::Founder>(r.authority)) return std::holds_alternative<cap::Founder>(receipt.capability);
  if (std::holds_alternative<auth::Governance>(r.authority))
    return std::holds_alternative<cap::Governance>(receipt.capability);
  if (const auto* p = std::get_if<auth::Predecessor>(&r.authority)) {
    const auto* c = std::get_if<cap::Predecessor>(&receipt.capability);
    return c && c->accreditation_id == p->accreditation_id;
  }
  if (std::holds_alternative<auth::SelfAttested>(r.authority))
    return std::holds_alternative<cap::SelfAttested>(receipt.capability) && receipt.signer == r.verifier;
  // A quorum, a membership set or an outside body has no receipt that could prove it.
  return false;
}

// Dereferences r.withdrawal unchecked, so the caller must have seen that it is set.
bool withdrawal_bound(const AccreditationRecord& r, const AdmissionReceipt& admission, const WithdrawalReceipt& w,
                      const Bytes32& id) {
  const auto& wd = *r.withdrawal;
  // Resignation needs the verifier's own signature; a lapse needs an expiry already reached. With
  // expires_at 100, a withdrawal at 100 passes and one at 99 does not.
  const bool ground_ok =
      (std::holds_alternative<accreditation_withdrawal_ground::Resigned>(wd.ground) && w.signer == r.verifier) ||
      (std::holds_alternative<accreditation_withdrawal_ground::Lapsed>(wd.ground) && r.expires_at &&
       *r.expires_at <= w.withdrawn_at);
  // Times must run admitted_at <= withdrawn_at <= effective_at, equality allowed: 10, 20, 20
  // passes, while 10, 20, 15 fails. The digest ties the receipt to this exact withdrawal, so
  // editing the record afterwards breaks the match.
  return ground_ok && w.version == 1 && w.accreditation_id == id && w.withdrawn_at >= admission.admitted_at &&
         wd.effective_at >= w.withdrawn_at &&
         std::holds_alternative<accreditation_withdrawal_effect::Prospective>(wd.effect) &&
         w.withdrawal_digest == records::withdrawal_digest(wd);
}

// The next link of a chain: the admitting verifier's own accreditation, which must be the
// signer's and in force when it admitted the next one, at `admitted_at`.
Result<bool> link_holds(const StateDb& db, const Bytes32& predecessor, const AdmissionReceipt& receipt,
                        Timestamp admitted_at) {
  // Reads the bare record without its receipts; the chain walk authenticates the same predecessor
  // before moving on to it.
  auto p = TESMIR_TRY(get_accreditation(db, predecessor));
  if (!p) return false;
  return p->verifier == receipt.signer && records::accreditation_live_at(*p, admitted_at);
}

}  // namespace

Result<std::optional<AccreditationRecord>> get_accreditation(const StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(db.get(Tree::accreditations, view(id)));
  if (!raw) return std::optional<AccreditationRecord>{};
  auto rec = records::decode_record<AccreditationRecord>(*raw);
  if (!rec) return fail(TesmirError::Serialization(ErrorText(std::move(rec.error().detail))));
  return std::optional<AccreditationRecord>(std::move(*rec));
}

// Stores the row alone, with no receipt checked or written. Until an admission receipt exists
// under the same id, authenticated_accreditation answers none for it.
Result<void> put_accreditation(StateDb& db, const AccreditationRecord& record) {
  const Bytes value = records::encode_accreditation_record(record);
  return db.journaled_put(Tree::accreditations, view(record.accreditation_id), value);
}

// Undecodable receipt bytes surface as a provenance error, whereas an undecodable record in
// get_accreditation is a Serialization error.
Result<std::optional<WithdrawalReceipt>> get_withdrawal_receipt(const StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(db.get_meta(records::withdrawal_receipt_key(id)));
  if (!raw) return std::optional<WithdrawalReceipt>{};
  auto r = records::decode_record<WithdrawalReceipt>(*raw);
  if (!r) return fail(provenance("bad withdrawal receipt: " + r.error().detail));
  return std::optional<WithdrawalReceipt>(std::move(*r));
}

Result<std::optional<AdmissionReceipt>> get_admission_receipt(const StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(db.get_meta(records::admission_receipt_key(id)));
  if (!raw) return std::optional<AdmissionReceipt>{};
  auto r = records::decode_record<AdmissionReceipt>(*raw);
  if (!r) return fail(provenance("bad admission receipt: " + r.error().detail));
  return std::optional<AdmissionReceipt>(std::move(*r));
}

Result<std::optional<AuthenticatedAccreditation>> authenticated_accreditation(const StateDb& db, const Bytes32& id) {
  using Out = std::optional<AuthenticatedAccreditation>;
  auto rec = TESMIR_TRY(get_accreditation(db, id));
  if (!rec) return Out{};
  auto receipt = TESMIR_TRY(get_admission_receipt(db, id));
  if (!receipt) return Out{};
  // The id is compared inside both values because each was found only by its key. The grant digest
  // is recomputed from the stored record, so a record altered in what the digest covers no longer
  // matches its receipt.
  if (rec->accreditation_id != id || receipt->version != 1 || receipt->accreditation_id != id ||
      receipt->admitted_at != rec->accredited_at || receipt->grant_digest != records::admitted_grant_digest(*rec))
    return fail(provenance("grant and admission receipt do not match"));
  if (!capability_fits(*rec, *receipt)) return fail(provenance("admission capability does not match the claimed authority"));
  auto withdrawn = TESMIR_TRY(get_withdrawal_receipt(db, id));
  // The record's withdrawal and the withdrawal receipt must be both present or both absent; either
  // one alone is refused.
  if (!rec->withdrawal) {
    if (withdrawn) return fail(provenance("orphan withdrawal receipt"));
  } else if (!withdrawn) {
    return fail(provenance("withdrawal has no authenticated receipt"));
  } else if (!withdrawal_bound(*rec, *receipt, *withdrawn, id)) {
    return fail(provenance("withdrawal and authenticated receipt do not match"));
  }
  return Out(AuthenticatedAccreditation{std::move(*rec), std::move(*receipt)});
}

Result<bool> accreditation_live_for_scope(const StateDb& db, const Bytes32& id, AccreditationScope scope,
                                          Timestamp at) {
  // Seeded with the starting id, so a chain that leads back to its own start is caught as well as
  // a later loop.
  std::set<Bytes32> visited{id};
  auto first = TESMIR_TRY(authenticated_accreditation(db, id));
  // The requested scope is asked of the first accreditation only; those further up must carry the
  // Accreditation scope instead.
  if (!first || first->record.scope != scope || !records::accreditation_live_at(first->record, at)) return false;
  AuthenticatedAccreditation current = std::move(*first);
  for (int hop = 0;; ++hop) {
    const auto& capability = current.receipt.capability;
    if (std::holds_alternative<cap::Founder>(capability) || std::holds_alternative<cap::Governance>(capability))
      return true;
    const auto* pred = std::get_if<cap::Predecessor>(&capability);
    // A self-attested admission ends here: it can be authentic, yet it leads to no root and is not
    // live for any scope.
    if (!pred) return false;
    // Each predecessor is tested at two moments: here at the time it admitted the current one, and
    // below at `at`. Passing only one of them breaks the chain.
    if (!TESMIR_TRY(link_holds(db, pred->accreditation_id, current.receipt, current.record.accredited_at))) return false;
    // Checked after the root test, so a chain may use the full limit. If the limit were 2, hops 0
    // and 1 would move on, and a third link would be refused at hop 2.
    if (hop == kMaxAccreditationPredecessors) return false;
    if (!visited.insert(pred->accreditation_id).second) return false;
    auto next = TESMIR_TRY(authenticated_accreditation(db, pred->accreditation_id));
    if (!next || next->record.scope != AccreditationScope::Accreditation ||
        !records::accreditation_live_at(next->record, at))
      return false;
    current = std::move(*next);
  }
}

}  // namespace tesmir::state
