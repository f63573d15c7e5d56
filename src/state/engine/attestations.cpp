/*
 * Answers whether a subject is attested by walking its rows and letting each either satisfy the
 * question or adjust a running answer, so that a refusal says why the rows fell short. Rows come
 * from the index when it is asked for and built, else from a scan of the whole store; both paths
 * judge a row the same way.
 */
#include "state/engine/attestations.hpp"

#include "state/stores/verifiers/accreditation.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace tesmir::engine {

std::string_view authority_answer_name(AuthorityAnswerKind kind) {
  switch (kind) {
    case AuthorityAnswerKind::Satisfied: return "Satisfied";
    case AuthorityAnswerKind::NoAttestation: return "NoAttestation";
    case AuthorityAnswerKind::AttestationNotLive: return "AttestationNotLive";
    case AuthorityAnswerKind::AccreditationNotLive: return "AccreditationNotLive";
    case AuthorityAnswerKind::UntrustedChain: return "UntrustedChain";
  }
  // Reached only for a value outside the enumerators.
  return "NoAttestation";
}

namespace {

using K = AuthorityAnswerKind;

// One row of the subject and scope, in id order: the answer when it satisfies, else the running
// answer moved as the row says.
Result<bool> judge_row(const state::StateDb& db, const records::ScopedAttestationRecord& r, AccreditationScope scope,
                       Timestamp at, AuthorityAnswer& answer) {
  if (!TESMIR_TRY(state::scoped_row_committed(db, r))) {
    answer.kind = K::UntrustedChain;
    return false;
  }
  if (!records::scoped_attestation_live_at(r, at)) {
    // Replaces only the initial answer, so a row that is not live never hides a reason found
    // earlier. Rows that are in turn not live, untrusted and not live end as UntrustedChain.
    if (answer.kind == K::NoAttestation) answer.kind = K::AttestationNotLive;
    return false;
  }
  auto acc = TESMIR_TRY(state::get_accreditation(db, r.accreditation_id));
  if (!acc) {
    answer.kind = K::AccreditationNotLive;
    return false;
  }
  if (acc->accreditation_id != r.accreditation_id) return fail(state::scoped_attestation_error("grant key mismatch"));
  // Both bounds are inclusive: a grant that expires at 100 is already not live when at is 100.
  if ((acc->expires_at && *acc->expires_at <= at) || (acc->withdrawal && acc->withdrawal->effective_at <= at)) {
    answer.kind = K::AccreditationNotLive;
    return false;
  }
  bool trusted = acc->scope == scope;
  if (trusted) trusted = TESMIR_TRY(state::accreditation_live_for_scope(db, r.accreditation_id, scope, r.attested_at));
  // The grant must hold at two moments, when the attestation was made and at the time asked about.
  if (trusted) trusted = TESMIR_TRY(state::accreditation_live_for_scope(db, r.accreditation_id, scope, at));
  if (!trusted) {
    answer.kind = K::UntrustedChain;
    return false;
  }
  answer = AuthorityAnswer{K::Satisfied, r.attestation_id, r.accreditation_id, r.assurance};
  return true;
}

}  // namespace

Result<AuthorityAnswer> is_attested_for_scope(const state::StateDb& db, const AccountId& subject,
                                              AccreditationScope scope, Timestamp at, state::ScopedRead read) {
  AuthorityAnswer answer;
  if (scope == AccreditationScope::Personhood) return answer;
  bool indexed = read == state::ScopedRead::Indexed;
  if (indexed) indexed = TESMIR_TRY(state::scoped_attestation_indexes_built(db));
  if (indexed) {
    // The index read holds each row to the key it is filed under.
    for (const auto& r : TESMIR_TRY(state::scoped_rows_filed_for(db, subject.bytes, scope)))
      if (TESMIR_TRY(judge_row(db, r, scope, at, answer))) return answer;
    return answer;
  }
  for (const state::LoadedScopedRow& row : TESMIR_TRY(state::load_scoped_attestations(db))) {
    const auto& r = row.record;
    if (r.subject != subject.bytes || r.scope != scope) continue;
    // Reading the row again by its id and comparing whole records makes a disagreement between
    // scan and key an error rather than a refusal.
    auto again = TESMIR_TRY(state::get_scoped_attestation(db, r.attestation_id));
    if (!again || !(*again == r)) return fail(state::scoped_attestation_error("attestation index/key mismatch"));
    if (TESMIR_TRY(judge_row(db, r, scope, at, answer))) return answer;
  }
  return answer;
}

}  // namespace tesmir::engine
