// The read-fault differential (state/engine/store_fault_differential.hpp) over the verbs that
// refuse every instance, each at its own handler: the oracle and agent verbs, the unclaimed-
// property and spend-capability verbs, the puzzle claim, the binding-offer rejection and the
// faucet donation (past the genesis-core allowlist, which stops both before their handlers on
// this chain), and the sixteen reserved ordinals. A faulted try refuses them as the answering
// copy does, and leaves no row changed.
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/store_fault_differential.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace refusals_corpus_cases {
namespace {

constexpr std::uint32_t kRefusing[] = {15,  19,  20,  21,  108, 112, 113, 194, 195, 196, 197, 210, 211, 212,
                                       213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 225, 226};

Corpus corpus() {
  CorpusBuilder b;
  for (std::uint32_t ordinal : kRefusing) {
    Step& s = b.add("refusals", std::string(ACTION_VERB_NAMES[ordinal]) + " refused", 0, [ordinal](Chain&) {
      Action a;
      a.reset_to(ordinal);
      return one(std::move(a));
    });
    s.applies = false;
  }
  b.steps.front().before = [](World& w) { w.engine->skip_core_allowlist = true; };
  return std::move(b.steps);
}

}  // namespace
}  // namespace refusals_corpus_cases

Corpus refusals_corpus() { return refusals_corpus_cases::corpus(); }

namespace refusals_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheVerbsThatAlwaysRefuse) {
  Chain c;
  c.settle_genesis();
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("verbs that always refuse") << "\n";
}

}  // namespace
}  // namespace refusals_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
