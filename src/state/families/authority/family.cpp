// The authority family's table: the verb rows of its sources, the sweep rows it fills, and the
// signature-scheme registry check the engine asks of an account's key scheme.
#include "state/engine/family_table.hpp"
#include "state/families/authority/authority.hpp"
#include "state/families/authority/family.hpp"

namespace tesmir::engine {

namespace {
constexpr FamilyAnswers kAuthorityAnswers{.sig_scheme_registered = &require_registered_sig_scheme};
}  // namespace

FamilyTable authority_family() {
  static const VerbRows verbs[] = {authority_bindings()};
  static const SweepRows sweeps[] = {authority_sweeps()};
  return {.verbs = verbs, .sweeps = sweeps, .answers = &kAuthorityAnswers};
}

}  // namespace tesmir::engine
