// The verifier set. VerifierAccredit records an accreditation (only a record: it confers
// nothing until an admission receipt binds it, and nothing on this node writes one).
// ScopedAttest records an accredited verifier's claim of one scope about an account, within
// the accreditation's issuance limit, optionally renewing its own earlier claim of the same
// subject and scope. VerifierAccreditationWithdraw is the exit of an accredited verifier. Only
// the exits the chain can prove by itself are taken: the verifier's own resignation, and the
// lapse of an accreditation past its own expiry. An accreditation is withdrawn once; the entry
// and its receipt are the permanent record, and the attestations already made stand (no exit
// may reach back into them).

#include <limits>
#include <string>

#include "core/action.hpp"
#include "core/actions/verifiers.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/verifiers/family.hpp"
#include "state/families/verifiers/texts.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"
#include "state/records/verifiers/accreditation.hpp"
#include "state/stores/verifiers/accreditation.hpp"
#include "state/stores/verifiers/personhood.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace tesmir::engine {

namespace {

using records::AccreditationRecord;
using records::ScopedAttestationRecord;

// The caller picks the error by passing its factory; the id is always given to it as hex text, so
// errors that carry only an id are built the same way.
TesmirError hex_error(TesmirError (*make)(ErrorText), const Bytes32& id) { return make(ErrorText(hex(id))); }

// Every check comes before the single write, so a refused accreditation leaves nothing stored. No
// withdrawal is set on the new record, and apply_withdraw later takes a set one to mean that the
// exit has already happened.
Result<void> apply_accredit(const VerbCtx& c, const VerifierAccredit& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::VerifierAccreditOpaqueForbidden(a.ext->size()));
  // An id is used once. Without this check the write below would replace an earlier record, and
  // with it any withdrawal entered there.
  if (TESMIR_TRY(c.view.read<&state::get_accreditation>(a.accreditation_id)))
    return fail(hex_error(TesmirError::AccreditationAlreadyExists, a.accreditation_id));
  const Timestamp n = c.site.chain_now;
  // The expiry itself no longer counts as live: with the clock at 1000, an expiry of 1000 is
  // refused and 1001 is accepted. An accreditation without an expiry passes.
  if (a.expires_at && *a.expires_at <= n) return fail(TesmirError::AccreditationNotLive(ErrorText(hex(a.accreditation_id)), n));
  AccreditationRecord r;
  r.accreditation_id = a.accreditation_id;
  r.verifier = a.verifier.bytes;
  r.scope = a.scope;
  r.authority = a.authority;
  r.bond_velkins = a.bond_velkins;
  r.attestation_limit = a.attestation_limit;
  r.limit_period_seconds = a.limit_period_seconds;
  r.expires_at = a.expires_at;
  r.accredited_at = n;
  TESMIR_TRY(c.staging.write_now<&state::put_accreditation>(r));
  logger::info("{}accreditation: recorded id={} scope={}", kLogTarget, hex(r.accreditation_id),
               wire::enum_name(r.scope));
  return {};
}

// The accreditation a scoped attestation is made under, read by its own id.
Result<AccreditationRecord> accreditation_under_key(const state::StateDb& db, const Bytes32& id,
                                                    std::string_view absent, std::string_view mismatch) {
  auto acc = TESMIR_TRY(state::get_accreditation(db, id));
  if (!acc) {
    // An empty absent text selects the error that names the id. Any other text is reported as a
    // scoped attestation error, which suits an id taken from a stored row and not from the action.
    if (absent.empty()) return fail(hex_error(TesmirError::AccreditationNotFound, id));
    return fail(state::scoped_attestation_error(absent));
  }
  // The record must carry the id it was looked up by, so that a caller never judges the verifier
  // or scope of some other accreditation.
  if (acc->accreditation_id != id) return fail(state::scoped_attestation_error(mismatch));
  return std::move(*acc);
}

// Counts what was issued under the accreditation in a window of one period ending now. With a
// limit of 3, a period of 100 and the clock at 1000, the window starts at 900: two earlier claims
// let this one through as the third, and three refuse it. The caller runs this before it stores
// the new claim, so that claim is not in the count.
Result<void> check_issuance_limit(const VerbCtx& c, const AccreditationRecord& acc, Timestamp n) {
  // No limit means no counting at all, even when the record names a period. The reverse, a limit
  // without a period, is refused because there is no window to count in.
  if (!acc.attestation_limit) return {};
  if (!acc.limit_period_seconds) return fail(state::scoped_attestation_error("issuance limit lacks a period"));
  const std::uint64_t period = *acc.limit_period_seconds;
  // Compared before the cast to Timestamp below, since a larger period would not survive the cast
  // as the same number.
  if (period > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()))
    return fail(state::scoped_attestation_error("issuance period exceeds clock range"));
  // A zero here is reported as a bad record. Left to the count, a limit of 0 would look like an
  // exhausted period, and a period of 0 would shrink the window to the present moment.
  if (*acc.attestation_limit == 0 || period == 0) return fail(state::scoped_attestation_error("zero issuance limit or period"));
  Timestamp start = 0;
  // The builtin stores n minus the period in start and returns true only when the result does not
  // fit a Timestamp.
  if (__builtin_sub_overflow(n, static_cast<Timestamp>(period), &start))
    return fail(state::scoped_attestation_error("issuance period underflow"));
  // Without figures, or with the flag off, the count goes through the index. The literal mode
  // walks the rows instead and so needs no index.
  const bool literal = c.figures && c.figures->sweep_full_walks;
  // The indexed count below depends on this build, so it must come first. It is a write, which the
  // literal mode leaves out.
  if (!literal) TESMIR_TRY(c.staging.write_now<&state::ensure_scoped_attestation_indexes>());
  const auto issued = TESMIR_TRY(c.view.read<&state::count_scoped_issuance>(
      acc.accreditation_id, start, n, literal ? state::ScopedRead::Literal : state::ScopedRead::Indexed));
  // The count is of claims already made, so reaching the limit is enough to refuse; a test for
  // exceeding it would let one extra claim through.
  if (issued >= *acc.attestation_limit) return fail(refuse<VerifiersText::ScopedAttestPeriodExhausted>());
  return {};
}

// The attestation a renewal retires: the sender's own, of the same subject and scope, made
// under an accreditation that was live for that scope when it was made, and not yet renewed.
Result<ScopedAttestationRecord> renewed_prior(const VerbCtx& c, const ScopedAttest& a, const Bytes32& prior_id) {
  // An absent predecessor and one that fails the final comparison give the same error, naming only
  // the id that was asked for.
  const auto mismatch = [&] { return hex_error(TesmirError::AttestationSupersedesMismatch, prior_id); };
  auto prior = TESMIR_TRY(c.view.read<&state::get_scoped_attestation>(prior_id));
  if (!prior) return fail(mismatch());
  if (prior->attestation_id != prior_id) return fail(state::scoped_attestation_error("predecessor key mismatch"));
  // The row has to pass its commitment check before its accreditation, scope and time are used to
  // judge the renewal.
  if (!TESMIR_TRY(c.view.read<&state::scoped_row_committed>(*prior)))
    return fail(refuse<VerifiersText::ScopedAttestLegacyPredecessor>());
  // This is the accreditation the old claim was made under, which need not be the one the new
  // claim names. A verifier can therefore renew under a newer accreditation of its own.
  const AccreditationRecord issuer = TESMIR_TRY(c.view.read<&accreditation_under_key>(
      prior->accreditation_id, "predecessor issuer absent", "predecessor grant key mismatch"));
  // Liveness is asked as of the time of the old claim, not of now, so an accreditation that has
  // expired since does not by itself block the renewal.
  if (!TESMIR_TRY(
          c.view.read<&state::accreditation_live_for_scope>(issuer.accreditation_id, prior->scope, prior->attested_at)))
    return fail(refuse<VerifiersText::ScopedAttestPredecessorHistory>());
  // The old claim's author is found through its accreditation's verifier. Refusing a row that
  // already has a successor keeps renewals in a single line: once B renews A, a later C can renew
  // B but not A.
  if (prior->subject != a.subject.bytes || prior->scope != a.scope || issuer.verifier != c.sender.account_id.bytes ||
      prior->attested_at > c.site.chain_now || prior->superseded_by)
    return fail(mismatch());
  return std::move(*prior);
}

// The order is a fresh id, the sender's own accreditation, its scope and liveness, the issuance
// limit, then the predecessor. Until all of these hold, the only write that can happen is the
// index build inside the limit check.
Result<void> apply_scoped_attest(const VerbCtx& c, const ScopedAttest& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::ScopedAttestOpaqueForbidden(a.ext->size()));
  if (a.scope == AccreditationScope::Personhood) return fail(TesmirError::ScopedAttestPersonhoodForbidden());
  // An id counts as taken if it has a commitment entry, a scoped row or a personhood attestation,
  // so the two kinds of attestation share one space of ids. Each lookup runs only if the one
  // before found nothing.
  bool exists = TESMIR_TRY(c.view.meta(records::scoped_row_commitment_key(a.attestation_id))).has_value();
  if (!exists) exists = TESMIR_TRY(c.view.read<&state::get_scoped_attestation>(a.attestation_id)).has_value();
  if (!exists) exists = TESMIR_TRY(c.view.read<&state::get_personhood>(a.attestation_id)).has_value();
  if (exists) return fail(hex_error(TesmirError::AttestationAlreadyExists, a.attestation_id));
  const AccreditationRecord acc =
      TESMIR_TRY(c.view.read<&accreditation_under_key>(a.accreditation_id, "", "grant key mismatch"));
  if (acc.verifier != c.sender.account_id.bytes)
    return fail(hex_error(TesmirError::AttestationNotByAccreditedVerifier, a.accreditation_id));
  if (acc.scope != a.scope)
    return fail(TesmirError::AttestationScopeExceedsAccreditation(
        ErrorText(hex(a.accreditation_id)), ErrorText(wire::enum_name(acc.scope)), ErrorText(wire::enum_name(a.scope))));
  const Timestamp n = c.site.chain_now;
  if (!TESMIR_TRY(c.view.read<&state::accreditation_live_for_scope>(a.accreditation_id, a.scope, n)))
    return fail(refuse<VerifiersText::ScopedAttestNoLiveAccreditation>());
  // A claim cannot be recorded already expired. The id in this error is the attestation's,
  // although the error speaks of an accreditation.
  if (a.expires_at && *a.expires_at <= n) return fail(TesmirError::AccreditationNotLive(ErrorText(hex(a.attestation_id)), n));
  // Renewals are counted like first claims: a verifier with no room left in the window cannot
  // renew either.
  TESMIR_TRY(check_issuance_limit(c, acc, n));
  std::optional<ScopedAttestationRecord> prior;
  if (a.supersedes) prior = TESMIR_TRY(renewed_prior(c, a, *a.supersedes));
  ScopedAttestationRecord r;
  r.attestation_id = a.attestation_id;
  r.subject = a.subject.bytes;
  r.accreditation_id = a.accreditation_id;
  r.scope = a.scope;
  r.assurance = a.assurance;
  r.expires_at = a.expires_at;
  r.attested_at = n;
  r.supersedes = a.supersedes;
  if (prior) {
    // The two rows point at each other: the old one gains its successor here, and the new one
    // names its predecessor in supersedes. The old row's own expiry and time stay as they were.
    prior->superseded_by = r.attestation_id;
    TESMIR_TRY(c.staging.write_now<&state::put_scoped_attestation_row>(*prior));
  }
  TESMIR_TRY(c.staging.write_now<&state::put_scoped_attestation_row>(r));
  logger::info("{}scoped attestation: recorded id={} scope={} accreditation={}", kLogTarget, hex(r.attestation_id),
               wire::enum_name(r.scope), hex(r.accreditation_id));
  return {};
}

Result<void> apply_withdraw(const VerbCtx& c, const VerifierAccreditationWithdraw& a) {
  // The bracket is the frame's: every action runs inside the transaction's own.
  if (a.ext && !a.ext->empty()) return fail(TesmirError::VerifierAccreditationWithdrawOpaqueForbidden(a.ext->size()));
  // The later checks use this authenticated record, while the plain read further down serves only
  // to confirm that the stored one still matches it.
  auto authenticated = TESMIR_TRY(c.view.read<&state::authenticated_accreditation>(a.accreditation_id));
  if (!authenticated) return fail(refuse<VerifiersText::AccreditationExitUnauthenticated>());
  const AccreditationRecord& rec = authenticated->record;
  if (rec.withdrawal)
    return fail(TesmirError::AccreditationAlreadyWithdrawn(ErrorText(crypto::hex_encode(a.accreditation_id))));
  // No bond is moved by this exit, so both sides must agree that there is none: the record must
  // hold no bond and the action must ask for no disposition.
  if (rec.bond_velkins || !std::holds_alternative<accreditation_bond_disposition::NoBond>(a.bond_disposition))
    return fail(refuse<VerifiersText::AccreditationExitBond>());
  if (!std::holds_alternative<accreditation_withdrawal_effect::Prospective>(a.effect))
    return fail(refuse<VerifiersText::AccreditationExitRetroactive>());
  const Timestamp n = c.site.chain_now;
  // Without a stated time the withdrawal takes effect now. With the clock at 1000, an effective
  // time of 1000 or 1500 is accepted and 999 is refused, so an exit is never backdated.
  const Timestamp t = a.effective_at.value_or(n);
  if (n < rec.accredited_at || t < n) return fail(refuse<VerifiersText::AccreditationExitPredates>());
  // A resignation counts only when the sender is the accredited verifier. A lapse can be sent by
  // any account, since the record's own expiry proves it; a record without an expiry can never
  // lapse.
  const bool proven =
      (std::holds_alternative<accreditation_withdrawal_ground::Resigned>(a.ground) &&
       rec.verifier == c.sender.account_id.bytes) ||
      (std::holds_alternative<accreditation_withdrawal_ground::Lapsed>(a.ground) && rec.expires_at && *rec.expires_at <= n);
  if (!proven) return fail(refuse<VerifiersText::AccreditationExitGround>());
  // Taken before the withdrawal is added, so that it can be compared with the digest of the stored
  // record just before the write.
  const Bytes32 before = records::accreditation_record_digest(records::kBeforeWithdrawalTag, rec);
  AccreditationRecord next = rec;
  next.withdrawal = records::AccreditationWithdrawal{a.ground, accreditation_withdrawal_effect::Prospective{}, t,
                                                     a.evidence_hash};
  records::WithdrawalReceipt receipt;
  receipt.accreditation_id = a.accreditation_id;
  receipt.withdrawal_digest = records::withdrawal_digest(*next.withdrawal);
  // Under the lapse ground the signer may be someone other than the verifier, so the receipt names
  // the sender.
  receipt.signer = c.sender.account_id.bytes;
  receipt.transaction_id = c.site.tx_id.bytes;
  receipt.withdrawn_at = n;
  // The record and its receipt are two separate writes. Both must fall within the transaction's
  // bracket, or one could remain without the other.
  TESMIR_TRY(c.staging.require_bracket());
  // The checks held for the record read above; the write is of that record only.
  auto stored = TESMIR_TRY(c.view.read<&state::get_accreditation>(a.accreditation_id));
  if (!stored) return fail(refuse<VerifiersText::AccreditationExitGrantDisappeared>());
  if (records::accreditation_record_digest(records::kBeforeWithdrawalTag, *stored) != before)
    return fail(refuse<VerifiersText::AccreditationExitStateChanged>());
  // A receipt already under this id is refused even when the record shows no withdrawal, because
  // the write below would replace it.
  if (TESMIR_TRY(c.view.meta(records::withdrawal_receipt_key(a.accreditation_id))))
    return fail(refuse<VerifiersText::AccreditationExitStateChanged>());
  TESMIR_TRY(c.staging.write_now<&state::put_accreditation>(next));
  TESMIR_TRY(c.staging.put_meta_bytes_now(records::withdrawal_receipt_key(a.accreditation_id),
                                          records::encode_record(receipt)));
  logger::info("{}accreditation: withdrawn id={} effective_at={}", kLogTarget, crypto::hex_encode(a.accreditation_id),
               t);
  return {};
}

}  // namespace

VerbRows accreditation_bindings() {
  // The table is static so that the rows handed back stay valid after the function returns.
  static const VerbBinding rows[] = {
      bind<VerifierAccredit, apply_accredit>(),
      bind<VerifierAccreditationWithdraw, apply_withdraw>(),
      bind<ScopedAttest, apply_scoped_attest>(),
  };
  return rows;
}

}  // namespace tesmir::engine
