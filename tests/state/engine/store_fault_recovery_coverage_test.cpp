// What the read-fault differential's corpora reach (store_fault_differential.hpp): run once
// each on a store that answers, every step goes as written, and together they reach every verb
// family and every verb this node builds, each at its handler (a refusal of the frame, which
// stops a verb before it, is no reach of it).
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/family_table.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/store_fault_differential.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace store_fault_recovery_coverage_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheCorporaReachEveryFamilyAndEveryBuiltVerb) {
  struct Named {
    const char* name;
    Corpus (*corpus)();
  };
  const Named corpora[] = {
      {"every family interleaved", &mixed_corpus},
      {"time locks", &timelocks_corpus},
      {"loans", &loans_corpus},
      {"instruments", &instruments_corpus},
      {"groups", &groups_corpus},
      {"governance", &governance_corpus},
      {"verifiers", &verifiers_corpus},
      {"relics", &relics_corpus},
      {"account settings, offers and estates", &settings_corpus},
      {"child chains, node rewards and bound anchors", &child_chains_corpus},
      {"signal registry", &signals_corpus},
      {"verbs that always refuse", &refusals_corpus},
      {"deeds", &deeds_corpus},
  };
  std::set<std::string> families;
  std::set<std::size_t> applied, refused;
  std::uint64_t transactions = 0;
  for (const Named& n : corpora) {
    SCOPED_TRACE(n.name);
    Chain c(false);
    if (n.corpus != &mixed_corpus) c.settle_genesis();
    for (const Step& s : n.corpus()) c.run(s);
    families.insert(c.families.begin(), c.families.end());
    applied.insert(c.verbs_applied.begin(), c.verbs_applied.end());
    refused.insert(c.verbs_refused.begin(), c.verbs_refused.end());
    transactions += c.transactions;
    // A refusal of the frame's gates never reached the verb's handler.
    for (const auto& r : c.refusals) {
      EXPECT_EQ(r.error.find("not in genesis-core allowlist"), std::string::npos) << r.step << ": " << r.error;
      for (std::size_t verb : r.verbs) {
        const std::string_view name = verb_table()[verb].name;
        for (const TesmirError& frame :
             {verb_not_available(name), verb_disabled_by_governance(name), retired_loan_family(name)})
          EXPECT_NE(r.error, frame.message()) << r.step;
      }
    }
  }
  for (const FamilyEntry& f : verb_families()) EXPECT_TRUE(families.contains(std::string(f.name))) << f.name;
  std::size_t built = 0;
  std::string missing;
  for (std::size_t ordinal = 0; ordinal < ACTION_COUNT; ++ordinal) {
    if (!verb_table()[ordinal].handler) continue;
    ++built;
    if (!applied.contains(ordinal) && !refused.contains(ordinal))
      missing += " " + std::to_string(ordinal) + " " + std::string(verb_table()[ordinal].name) + ",";
  }
  EXPECT_TRUE(missing.empty()) << "built verbs no corpus reaches:" << missing;
  std::set<std::size_t> only_refused;
  for (std::size_t o : refused)
    if (!applied.contains(o)) only_refused.insert(o);
  std::cout << "[ coverage ] " << transactions << " transactions of " << families.size() << " families; " << built
            << " verbs built, " << applied.size() << " applied, " << only_refused.size()
            << " reached only in a refused transaction\n";
}

}  // namespace
}  // namespace store_fault_recovery_coverage_cases
}  // namespace tesmir::engine::testing::store_fault_differential
