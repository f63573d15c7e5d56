#pragma once
// One verb family's table: the verb rows of its sources, the sweep rows it fills, the ordinals
// it owns but does not serve yet, the child-chain record kinds it handles, the admission checks
// and signature rules it owns and the engine's questions it answers. families.inc names each
// family once; its folder state/families/<name>/ defines `FamilyTable <name>_family()` in its
// family.cpp. Only the family tables and the engine's tables built from them (verbs, sweeps,
// child-chain routes, admission rows, answers) include this header.
#include <span>
#include <string_view>

#include "state/engine/admission_rows.hpp"
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/family_answers.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

struct FamilyTable {
  std::span<const VerbRows> verbs{};
  std::span<const SweepRows> sweeps{};
  // Ordinal ranges ("77-78") the family owns whose verbs answer "not available on this node
  // yet" until the family builds them.
  std::string_view unbuilt{};
  // The child-chain record kinds the family handles (child_chain_routes.hpp).
  std::span<const ChildChainRoutes> routes{};
  // The admission checks and signature rules the family owns (admission_rows.hpp).
  std::span<const AdmissionChecks> admission{};
  std::span<const SignatureRules> signatures{};
  // The engine's questions the family answers (family_answers.hpp), or null.
  const FamilyAnswers* answers = nullptr;
};

struct FamilyEntry {
  std::string_view name;  // the family's folder, its row in families.inc and its tests' folder
  FamilyTable (*table)();
};

// Every family, in the order of families.inc.
std::span<const FamilyEntry> verb_families();

// Each family's table, defined in its folder's family.cpp.
#define TESMIR_FAMILY(name) FamilyTable name##_family();
#include "state/engine/families.inc"
#undef TESMIR_FAMILY

}  // namespace tesmir::engine
