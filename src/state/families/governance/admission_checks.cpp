// Admission's part of governance: no vertex dated inside a recorded halt is admitted but the
// one kind that lifts it, a first heartbeat opens an account only with the birth witness the
// governed count asks for, and a hybrid account signs, once the hybrid authority is active,
// with its composite key.
#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "core/action.hpp"
#include "core/actions/governance.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/log.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/governance/governance.hpp"

namespace tesmir::engine {

namespace {

// A transaction made only of ResumeCheckpoint actions may be admitted while a halt is in
// force: the halt could never be lifted otherwise.
bool resumes_only(std::span<const Action> actions) {
  return !actions.empty() &&
         std::all_of(actions.begin(), actions.end(), [](const Action& a) { return a.holds<ResumeCheckpoint>(); });
}

Result<void> refuse_inside_a_halt(const AdmissionArgs& a) {
  const Transaction& tx = a.tx;
  // A transaction of ResumeCheckpoint actions alone is what lifts a halt: it is never
  // refused by one, not even by a halt record that cannot be read.
  if (resumes_only(tx.actions)) return {};
  auto halt = TESMIR_TRY(halt_interval_at(a.db, tx.timestamp));
  if (!halt) return {};
  logger::warn("{}vertex refused: dated inside a recorded halt interval tx_id={} timestamp={} halt_ts={} "
               "resume_ts={} ordered_by={}",
               kLogTarget, crypto::hex_encode(tx.tx_id.bytes), tx.timestamp, halt->halt_ts,
               halt->resume_ts ? std::to_string(*halt->resume_ts) : "none", halt->ordered_by);
  return fail(TesmirError::VertexInsideHaltInterval(tx.timestamp, halt->halt_ts, halt->resume_ts));
}

// While "account_birth_evals" asks for any, a new account's first heartbeat carries a scheme-2
// witness of at least that many evaluations (never more than the witness may hold).
Result<void> require_birth_witness(const AdmissionArgs& a) {
  auto evals = TESMIR_TRY(reserved::account_birth_evals.read_value(a.db));
  if (!evals || *evals == 0) return {};
  const std::uint64_t min = std::min<std::uint64_t>(*evals, BIRTH_WITNESS_MAX_EVALS);
  const PowWitness& w = a.tx.pow_witness;
  const bool shaped = scheme2_witness_shape(w.witness.size());
  const std::uint64_t n = shaped ? (w.witness.size() - 8) / 32 : 0;
  if (w.scheme != 2 || !shaped || n < min || n > BIRTH_WITNESS_MAX_EVALS)
    return fail(birth_witness_refusal(min, w.scheme, shaped, n));
  return {};
}

// A hybrid account's signatures are judged by the hybrid authority's rule; every other policy
// by the ordinary one.
std::optional<Result<void>> hybrid_account_signatures(const SignatureArgs& a) {
  if (!std::holds_alternative<auth_policy::HybridSig>(a.policy)) return std::nullopt;
  return check_hybrid_account_authority(a.db, a.tx, a.policy, a.chain_domain, a.verdicts);
}

}  // namespace

AdmissionChecks governance_admission_checks() {
  static const AdmissionCheck rows[] = {
      {AdmissionStage::Dated, &refuse_inside_a_halt},
      {AdmissionStage::NewAccount, &require_birth_witness},
  };
  return rows;
}

SignatureRules governance_signature_rules() {
  static const SignatureRule rows[] = {{&hybrid_account_signatures}};
  return rows;
}

}  // namespace tesmir::engine
