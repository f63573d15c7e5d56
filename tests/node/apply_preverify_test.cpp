// Signature verdicts worked out ahead of admission give exactly the outcomes and the state of
// admission verifying by itself.
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "dag/vertex.hpp"
#include "node/preverify.hpp"
#include "node/runtime.hpp"
#include "state/engine/driver.hpp"
#include "support/checked.hpp"

namespace tesmir::node::test {
namespace {

// Accepted and refused transactions mixed, built once against `w` (every world starts from
// the same genesis, so all of them see the same bytes).
std::vector<Transaction> mixed_sequence(LoopWorld& w) {
  std::vector<Transaction> out;
  Nonce n0 = w.world.nonce_of(w.key(0).id), n1 = w.world.nonce_of(w.key(1).id);
  Timestamp ts = kGenesisTs + 20;
  std::vector<TxId> tips = w.world.tips();
  auto next = [&](std::size_t from, Nonce& n) {
    Transaction t = w.transfer_tx(from, n, ts++, tips);
    return t;
  };
  auto accept = [&](Transaction t, Nonce& n) {
    ++n;
    tips = {t.tx_id};
    out.push_back(std::move(t));
  };
  accept(next(0, n0), n0);
  accept(next(1, n1), n1);
  // A signature with one byte flipped.
  Transaction bad = next(0, n0);
  bad.signatures[0].signature[100] ^= 0x40;
  out.push_back(bad);
  // Signed by another key than the sender's.
  Transaction other = next(0, n0);
  other.signatures = w.transfer_tx(1, n1, other.timestamp, tips).signatures;
  out.push_back(other);
  // A signature over another chain's domain.
  Transaction foreign = next(1, n1);
  {
    const Bytes msg = foreign.sighash(Bytes32{});
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(w.key(1).secret_key, msg), "signing");
    foreign.signatures[0].signature.assign(sig.begin(), sig.end());
  }
  out.push_back(foreign);
  // No signature at all, and a truncated one.
  Transaction none = next(1, n1);
  none.signatures.clear();
  out.push_back(none);
  Transaction shortsig = next(1, n1);
  shortsig.signatures[0].signature.resize(100);
  out.push_back(shortsig);
  accept(next(0, n0), n0);
  accept(next(1, n1), n1);
  return out;
}

struct Outcomes {
  std::vector<std::string> results;
  Bytes32 root{};
};

Outcomes run_outcomes(LoopWorld& w, const std::vector<Transaction>& txs, bool ahead, const Bytes32& domain) {
  Outcomes o;
  for (const Transaction& tx : txs) {
    std::optional<SignatureVerdicts> v;
    if (ahead) v = precompute_signature_verdicts(tx, domain);
    auto r = engine::apply_transaction(state_engine(*w.engine), tx, v ? &*v : nullptr);
    o.results.push_back(r ? "applied" : r.error().message());
  }
  w.world.db->invalidate_account_tree();
  auto root = w.world.db->compute_state_root();
  EXPECT_TRUE(root);
  if (root) o.root = *root;
  return o;
}

TEST(PreVerification, SameOutcomesAndStateRootsWithAndWithoutVerdictsAhead) {
  LoopWorld plain, ahead, wrong_domain;
  const std::vector<Transaction> txs = mixed_sequence(plain);
  const Bytes32 domain = state_engine(*plain.engine).genesis_params_root_or_zero();
  const Outcomes a = run_outcomes(plain, txs, false, domain);
  const Outcomes b = run_outcomes(ahead, txs, true, domain);
  // Verdicts made for another domain are not used: admission verifies itself.
  const Outcomes c = run_outcomes(wrong_domain, txs, true, Bytes32{});
  EXPECT_EQ(a.results, b.results);
  EXPECT_EQ(a.results, c.results);
  EXPECT_EQ(a.root, b.root);
  EXPECT_EQ(a.root, c.root);
  EXPECT_EQ(std::count(a.results.begin(), a.results.end(), "applied"), 4);
  EXPECT_EQ(std::count(a.results.begin(), a.results.end(), "invalid signature"), 5);
}

// The node's way of applying: the state root's halves side by side on the runtime's workers
// and commits left for a group sync. Every vertex carries the root of the plain way.
TEST(PreVerification, ParallelStateRootsAndDeferredCommitsGiveTheSameVertices) {
  LoopWorld plain, fast;
  const std::vector<Transaction> txs = mixed_sequence(plain);
  const Bytes32 domain = state_engine(*plain.engine).genesis_params_root_or_zero();
  auto rt = Runtime::build(4);
  ASSERT_TRUE(rt);
  fast.world.db->set_parallel((*rt)->parallel_for());
  state_engine(*fast.engine).defer_commit_sync = true;
  const Outcomes a = run_outcomes(plain, txs, false, domain);
  const Outcomes b = run_outcomes(fast, txs, true, domain);
  ASSERT_TRUE(fast.world.db->sync_commits());
  fast.world.db->set_parallel({});
  EXPECT_EQ(a.results, b.results);
  EXPECT_EQ(a.root, b.root);
  for (const Transaction& tx : txs) {
    auto va = plain.world.db->get_vertex(tx.tx_id);
    auto vb = fast.world.db->get_vertex(tx.tx_id);
    ASSERT_TRUE(va && vb);
    ASSERT_EQ(va->has_value(), vb->has_value());
    if (*va) {
      EXPECT_EQ((*va)->state_root_after, (*vb)->state_root_after);
    }
  }
  (*rt)->shutdown();
}

TEST(PreVerification, VerdictsOfAnotherTransactionAreIgnored) {
  LoopWorld w;
  const Bytes32 domain = state_engine(*w.engine).genesis_params_root_or_zero();
  Transaction good = w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20);
  Transaction bad = good;
  bad.signatures[0].signature[7] ^= 1;
  // The good transaction's verdicts, relabelled for another transaction, do not vouch for
  // the bad one's signature.
  SignatureVerdicts forged = precompute_signature_verdicts(good, domain);
  forged.tx_id.bytes[0] ^= 1;
  auto r = engine::apply_transaction(state_engine(*w.engine), bad, &forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid signature");

  // A verdict made for this transaction and domain stands in for the verification: the proof
  // that admission consults it rather than verifying again.
  SignatureVerdicts refuse = precompute_signature_verdicts(good, domain);
  refuse.by_signature[0] = 0;
  auto refused = engine::apply_transaction(state_engine(*w.engine), good, &refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid signature");

  // Worked out on a worker, or claimed by the loop before a worker starts: the same verdicts.
  auto rt = Runtime::build(1);
  ASSERT_TRUE(rt);
  InboundTransaction on_worker = preverified_inbound(**rt, good, domain);
  InboundTransaction claimed(std::make_shared<const Transaction>(good),
                             std::make_shared<VerdictSlot>(std::make_shared<const Transaction>(good), domain));
  EXPECT_EQ(on_worker.verdicts->verdicts().by_signature, std::vector<std::int8_t>{1});
  EXPECT_EQ(claimed.verdicts->verdicts().by_signature, std::vector<std::int8_t>{1});
  (*rt)->shutdown();
}

}  // namespace
}  // namespace tesmir::node::test
