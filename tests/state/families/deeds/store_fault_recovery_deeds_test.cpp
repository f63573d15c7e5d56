// The read-fault differential (state/engine/store_fault_differential.hpp) over the deed verbs
// the interleaved corpus leaves out: an anchor portfolio's book opened, the exit path of the
// same book (its command not served on this node), and a plain native QV cash deed funded and
// redeemed by its beneficiary at maturity.
#include <gtest/gtest.h>

#include <iostream>

#include "native_qv_cash/cash.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "state/stores/deeds/portfolio_books.hpp"
#include "support/checked.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace deeds_corpus_cases {
namespace {

const Bytes32 kBook = id_of(0xB0, 0xB0);

Bytes32 chain_of(const Chain& c) { return tesmir::test::checked(state::committed_chain_identity(*c.answering.db), "chain"); }

PortfolioRequest request(const Chain& c, PortfolioCommand command, std::uint64_t revision = 0, Bytes32 digest = {}) {
  PortfolioRequest r;
  r.version = 1;
  r.identity = PortfolioId{chain_of(c), kBook};
  r.expected_revision = revision;
  r.expected_digest = digest;
  r.command = std::move(command);
  return r;
}

Corpus corpus() {
  CorpusBuilder b;
  b.add("deeds", "a settlement book opened", 0, [](Chain& c) {
    return one(Action(AnchorPortfolioExecute{request(c, portfolio_command::OpenBook{})}));
  });
  b.add("deeds", "a withdrawal's cancellation on the book's exit path", 0, [](Chain& c) {
    auto book = state::load_committed_portfolio(*c.answering.db, PortfolioId{chain_of(c), kBook});
    EXPECT_TRUE(book);
    const PortfolioCommand cancel = portfolio_command::Accounting{accounting_command::CancelUnsignedWithdrawal{}};
    return one(Action(AnchorPortfolioExit{request(c, cancel, book ? book->revision : 0, book ? book->digest : Bytes32{})}));
  }).applies = false;
  b.add("deeds", "a cash deed funded", 0, [](Chain& c) {
    return one(Action(NativeQvDeedFund{NativeQvDeedFunding{c.key(1).id, 1'000'000, c.now + 200, id_of(0x5C, 0x5C)}}));
  });
  b.add("deeds", "the cash deed redeemed at maturity", 1, [](Chain& c) {
    const Bytes32 deed = c.tx_of("a cash deed funded").bytes;
    auto stored = state::load_committed_native_deed(*c.answering.db, native_qv_cash::Identity{chain_of(c), deed});
    EXPECT_TRUE(stored && *stored);
    const Bytes32 digest = stored && *stored ? (*stored)->snapshot_digest : Bytes32{};
    return one(Action(NativeQvDeedRedeem{NativeQvDeedRedemption{deed, 1, digest}}));
  }, 200);
  return std::move(b.steps);
}

}  // namespace
}  // namespace deeds_corpus_cases

Corpus deeds_corpus() { return deeds_corpus_cases::corpus(); }

namespace deeds_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheDeedVerbs) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 2u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("deeds") << "\n";
}

}  // namespace
}  // namespace deeds_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
