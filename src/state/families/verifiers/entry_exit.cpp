/*
 * Finds the entrance's row in ENTRY_EXIT_REQUIREMENTS and walks its exits, testing each against
 * the stub list before asking the store about its breaker.
 */
#include "state/families/verifiers/entry_exit.hpp"

#include <algorithm>
#include <string>

#include "core/kind_registry.hpp"
#include "state/engine/gates.hpp"

namespace tesmir::engine {

Result<void> check_entry_exit_requirements(const state::StateDb& db, std::string_view entrance) {
  const auto* req = std::ranges::find(ENTRY_EXIT_REQUIREMENTS, entrance, &EntryExitRequirement::entry);
  if (req == ENTRY_EXIT_REQUIREMENTS.end()) return {};
  for (std::string_view exit : req->exits) {
    // An empty slot names no verb, so it is passed over.
    if (exit.empty()) continue;
    const bool stub = std::ranges::find(STUB_HANDLER_VERBS, exit) != STUB_HANDLER_VERBS.end();
    bool unreachable = stub;
    // A stub exit is refused without a store read.
    if (!unreachable) unreachable = TESMIR_TRY(is_verb_disabled(db, exit));
    if (unreachable) return fail(TesmirError::VerifierBondEntranceExitUnreachable(ErrorText(std::string(exit))));
  }
  return {};
}

}  // namespace tesmir::engine
