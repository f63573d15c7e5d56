// The exit of an accredited verifier. Only the exits the chain can prove by itself are taken:
// the verifier's own resignation, and the lapse of an accreditation past its own expiry. An
// accreditation is withdrawn once; the entry and its receipt are the permanent record, and
// the attestations already made stand (no exit may reach back into them).
#include <spdlog/spdlog.h>

#include <string>

#include "core/action.hpp"
#include "core/actions/accreditation.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"
#include "state/records/accreditation.hpp"
#include "state/stores/accreditation.hpp"

namespace tesmir::engine {

namespace {

using records::AccreditationRecord;

Result<void> apply_withdraw(const VerbCtx& c, const VerifierAccreditationWithdraw& a) {
  // The bracket is the frame's: every action runs inside the transaction's own.
  if (a.ext && !a.ext->empty()) return fail(TesmirError::VerifierAccreditationWithdrawOpaqueForbidden(a.ext->size()));
  auto authenticated = TESMIR_TRY(state::authenticated_accreditation(c.db, a.accreditation_id));
  if (!authenticated) return fail(refuse<Refusal::AccreditationExitUnauthenticated>());
  const AccreditationRecord& rec = authenticated->record;
  if (rec.withdrawal)
    return fail(TesmirError::AccreditationAlreadyWithdrawn(ErrorText(crypto::hex_encode(a.accreditation_id))));
  if (rec.bond_velkins || !std::holds_alternative<accreditation_bond_disposition::NoBond>(a.bond_disposition))
    return fail(refuse<Refusal::AccreditationExitBond>());
  if (!std::holds_alternative<accreditation_withdrawal_effect::Prospective>(a.effect))
    return fail(refuse<Refusal::AccreditationExitRetroactive>());
  const Timestamp n = c.site.chain_now;
  const Timestamp t = a.effective_at.value_or(n);
  if (n < rec.accredited_at || t < n) return fail(refuse<Refusal::AccreditationExitPredates>());
  const bool proven =
      (std::holds_alternative<accreditation_withdrawal_ground::Resigned>(a.ground) &&
       rec.verifier == c.sender.account_id.bytes) ||
      (std::holds_alternative<accreditation_withdrawal_ground::Lapsed>(a.ground) && rec.expires_at && *rec.expires_at <= n);
  if (!proven) return fail(refuse<Refusal::AccreditationExitGround>());
  const Bytes32 before = records::accreditation_record_digest(records::kBeforeWithdrawalTag, rec);
  AccreditationRecord next = rec;
  next.withdrawal = records::AccreditationWithdrawal{a.ground, accreditation_withdrawal_effect::Prospective{}, t,
                                                     a.evidence_hash};
  records::WithdrawalReceipt receipt;
  receipt.accreditation_id = a.accreditation_id;
  receipt.withdrawal_digest = records::withdrawal_digest(*next.withdrawal);
  receipt.signer = c.sender.account_id.bytes;
  receipt.transaction_id = c.site.tx_id.bytes;
  receipt.withdrawn_at = n;
  return c.staging.write_now([&](state::StateDb& db) -> Result<void> {
    TESMIR_TRY(db.require_atomic_bracket());
    // The checks held for the record read above; the write is of that record only.
    auto stored = TESMIR_TRY(state::get_accreditation(db, a.accreditation_id));
    if (!stored) return fail(refuse<Refusal::AccreditationExitGrantDisappeared>());
    if (records::accreditation_record_digest(records::kBeforeWithdrawalTag, *stored) != before)
      return fail(refuse<Refusal::AccreditationExitStateChanged>());
    if (TESMIR_TRY(db.get_meta(records::withdrawal_receipt_key(a.accreditation_id))))
      return fail(refuse<Refusal::AccreditationExitStateChanged>());
    TESMIR_TRY(state::put_accreditation(db, next));
    TESMIR_TRY(db.put_meta(records::withdrawal_receipt_key(a.accreditation_id), records::encode_record(receipt)));
    spdlog::info("{}accreditation: withdrawn id={} effective_at={}", kLogTarget, crypto::hex_encode(a.accreditation_id),
                 t);
    return {};
  });
}

}  // namespace

VerbRows accreditation_bindings() {
  static const VerbBinding rows[] = {bind<VerifierAccreditationWithdraw, nullptr, apply_withdraw>()};
  return rows;
}

}  // namespace tesmir::engine
