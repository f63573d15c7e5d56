#pragma once
// The admission checks whose rules a family owns, as rows of data. A row names the stage of
// admission it belongs to and its check; a family fills its rows through the admission rows of
// its table (family_table.hpp). Admission runs the rows of a stage at that stage's one place in
// its order (admission.cpp), in the order of families.inc and then of each family's rows, and
// the first refusal is the transaction's. A check reads the committed state, writes nothing,
// and sees only the transaction and what admission knows at its stage.
//
// The sender's signatures are judged once, by the first signature rule that claims the
// sender's authority policy, else by the ordinary rule (validate_signatures): a family whose
// rule changes what a policy must present fills a signature row.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/actions/authority.hpp"  // AuthPolicy
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
struct SignatureVerdicts;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

enum class AdmissionStage : std::uint8_t {
  // After the sole-action rules and before the signing domain is chosen: what the actions
  // themselves must be, against the committed state.
  Actions,
  // Once the chain time is known, before the descent and novelty checks: what the vertex's
  // own date allows.
  Dated,
  // The first transaction of an account not yet stored, once its sender key is the one its id
  // names and before the account is formed from it.
  NewAccount,
};

struct AdmissionArgs {
  const state::StateDb& db;  // the committed state
  const Transaction& tx;
  // The effective chain time, from the Dated stage on (0 before it is known).
  Timestamp chain_now = 0;
};

struct AdmissionCheck {
  AdmissionStage stage;
  Result<void> (*check)(const AdmissionArgs&) = nullptr;
};

struct SignatureArgs {
  const state::StateDb& db;
  const Transaction& tx;
  const AuthPolicy& policy;
  const Bytes32& chain_domain;
  // Verdicts worked out ahead of admission (or null): they spare verifications and never
  // change an outcome.
  const SignatureVerdicts* verdicts = nullptr;
};

struct SignatureRule {
  // The verdict on the sender's signatures under a policy the rule governs; nothing for a
  // policy it leaves to the next rule.
  std::optional<Result<void>> (*verdict)(const SignatureArgs&) = nullptr;
};

// A family's rows of one kind.
template <class Row>
struct FamilyRows {
  const Row* rows = nullptr;
  std::size_t size = 0;
  template <std::size_t N>
  FamilyRows(const Row (&a)[N]) : rows(a), size(N) {}  // NOLINT(google-explicit-constructor)
  const Row* begin() const { return rows; }
  const Row* end() const { return rows + size; }
};
using AdmissionChecks = FamilyRows<AdmissionCheck>;
using SignatureRules = FamilyRows<SignatureRule>;

// Runs the families' checks of `stage` in their order; the first refusal is returned. The
// rows are gathered once from every family's table; a row without a check stops the process
// at that first use.
Result<void> run_admission_checks(AdmissionStage stage, const AdmissionArgs& args);

// The sender's signatures: the verdict of the first family rule that claims the policy, else
// validate_signatures over the groups the store holds.
Result<void> check_sender_signatures(const SignatureArgs& args);

}  // namespace tesmir::engine
