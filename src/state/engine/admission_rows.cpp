/*
 * Flattens the rows that the families' tables contribute into one list per admission stage and one
 * list of signature rules, then runs them. Both public functions read the same gathered set, which
 * is built on first use and kept for the process.
 */
#include "state/engine/admission_rows.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/gates.hpp"

namespace tesmir::engine {

namespace {

// Must equal the number of AdmissionStage enumerators, since a stage's numeric value is its index:
// Actions 0, Dated 1, NewAccount 2.
inline constexpr std::size_t kStages = 3;

struct GatheredRows {
  std::array<std::vector<const AdmissionCheck*>, kStages> checks;
  std::vector<const SignatureRule*> signatures;
};

[[noreturn]] void admission_rows_fault(const std::string& what) {
  std::fprintf(stderr, "FATAL: admission rows: %s\n", what.c_str());
  std::abort();
}

GatheredRows gather_rows() {
  GatheredRows out;
  for (const FamilyEntry& family : verb_families()) {
    const FamilyTable table = family.table();
    for (const AdmissionChecks& rows : table.admission)
      for (const AdmissionCheck& row : rows) {
        const auto stage = static_cast<std::size_t>(row.stage);
        if (stage >= kStages || !row.check)
          admission_rows_fault(fmt::format("a check of `{}` without a stage or a function", family.name));
        // The pointer reaches past the local table to the family's own row array, which therefore
        // has to live as long as the process.
        out.checks[stage].push_back(&row);
      }
    for (const SignatureRules& rows : table.signatures)
      for (const SignatureRule& row : rows) {
        if (!row.verdict) admission_rows_fault(fmt::format("a signature rule of `{}` without a verdict", family.name));
        out.signatures.push_back(&row);
      }
  }
  return out;
}

const GatheredRows& rows() {
  static const GatheredRows gathered = gather_rows();
  return gathered;
}

}  // namespace

Result<void> run_admission_checks(AdmissionStage stage, const AdmissionArgs& args) {
  for (const AdmissionCheck* row : rows().checks[static_cast<std::size_t>(stage)]) TESMIR_TRY(row->check(args));
  return {};
}

Result<void> check_sender_signatures(const SignatureArgs& a) {
  for (const SignatureRule* rule : rows().signatures)
    if (auto verdict = rule->verdict(a)) return std::move(*verdict);
  return validate_signatures(a.tx, a.policy, a.chain_domain, group_resolver(a.db), a.verdicts);
}

}  // namespace tesmir::engine
