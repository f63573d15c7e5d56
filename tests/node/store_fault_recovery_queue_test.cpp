// The apply loop keeps what this node's failing store refused: a transaction whose apply met a
// failure of the store stays, with every one after it in order, and is applied once the store
// answers; the bound and a stop let go of what they must, and the status reads say so.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/encoding.hpp"
#include "node/apply_fixture.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "state/store_health.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

// Every read of the accounts tree fails, as a disk whose table file went bad does.
state::StoreFault failing_accounts() {
  return state::StoreFault{{}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
                             if (t != state::Tree::accounts) return std::nullopt;
                             return std::string("IO error: While pread offset 0 len 9: /srv/data/000042.sst: Input/output error");
                           }};
}

struct KeptWorld {
  LoopWorld w;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<ApplyLoop> loop;
  state::StoreHealth& health() { return w.world.db->store_health(); }

  explicit KeptWorld(std::size_t kept_max = 1'024) {
    ApplyLoopContext c = w.context();
    c.held_now = [this] { return now; };
    c.kept_max = kept_max;
    loop = std::make_unique<ApplyLoop>(std::move(c));
  }
};

TEST(StoreFaultRecoveryKept, WhatTheStoreRefusedIsKeptWithWhatCameAfterAndAppliedInOrderOnceItAnswers) {
  KeptWorld k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  w.world.db->set_store_fault(failing_accounts());
  k.loop->process(first, std::nullopt, false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(w.stored(first.tx_id));
  EXPECT_TRUE(k.health().failing());
  // The same wallet's next one, relayed by a peer, waits behind it untried (tried first, its
  // nonce would be refused as early and it would be lost).
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  k.loop->process(second, std::string("12D3KooWpeer"), false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 2u);
  EXPECT_EQ(k.health().figures().refused, 1u);

  // Tried again only after its wait, which doubles while the store keeps failing.
  const auto retries = [&] { return k.health().figures().retries; };
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 0u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 1u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 1u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 2u);
  EXPECT_EQ(k.loop->kept_len(), 2u);
  ASSERT_TRUE(k.loop->next_retry());
  EXPECT_EQ(*k.loop->next_retry(), k.now + 800ms);

  // The store answers: both apply, in order, at the next try.
  w.world.db->set_store_fault({});
  k.now += 800ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_FALSE(k.loop->next_retry());
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_TRUE(w.stored(second.tx_id));
  EXPECT_FALSE(k.health().failing());
  EXPECT_EQ(k.health().given_up(), 0u);
}

TEST(StoreFaultRecoveryKept, WhatTheBoundPushesOutOrAStopLeavesIsAnsweredAsRefusedForTheStore) {
  KeptWorld k(1);
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  const Transaction never = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 22);
  w.world.db->set_store_fault(failing_accounts());
  k.loop->process(first, std::nullopt, false, nullptr);
  k.loop->process(second, std::nullopt, false, nullptr);
  w.world.db->set_store_fault({});
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(k.health().gave_up_on(first.tx_id.bytes));
  EXPECT_TRUE(k.health().gave_up_on(second.tx_id.bytes));

  const state::StateDb& db = *w.world.db;
  const auto refused = rpc::get_transaction(db, second.tx_id.to_hex());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc::code::kAdmission);
  EXPECT_EQ(refused.error().message, rpc::kRefusedForStoreFaultText);
  const auto unknown = rpc::get_transaction(db, never.tx_id.to_hex());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A stop lets go of what is still kept.
  k.loop->give_up_kept();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(k.health().gave_up_on(first.tx_id.bytes));
  const auto status = rpc::get_transaction_status(db, first.tx_id.to_hex());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "refused_store_fault");
  EXPECT_EQ(rpc::get_transaction_status(db, never.tx_id.to_hex())->status, "unknown");
  EXPECT_EQ(k.health().given_up(), 2u);
}

// A store whose writes keep failing (a full disk) refuses the first write of the bracket, its
// undo entry: nothing was written, so the rollback has nothing to put back and writes nothing.
// The node stays unlatched and keeps the transaction, which applies once the store takes writes
// again. A bracket that did write before the store stopped taking writes cannot be put back:
// that node latches, since it can no longer vouch for its state.
TEST(StoreFaultRecoveryKept, AStoreWhoseWritesKeepFailingKeepsTheTransactionUnlatched) {
  KeptWorld k;
  LoopWorld& w = k.w;
  LogCapture logs;
  const Transaction first = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 20);
  w.world.db->set_store_fault(state::StoreFault{
      [](state::StoreFault::Op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        return std::string("IO error: No space left on device: While appending to file: /srv/data/000051.log");
      }});
  k.loop->process(first, std::nullopt, false, nullptr);
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_TRUE(k.health().failing());
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));

  w.world.db->set_store_fault({});
  k.now += 400ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_FALSE(k.health().failing());
  const std::string out = logs.take();
  EXPECT_TRUE(lines_with(out, "transaction rejected").empty()) << out;
  EXPECT_TRUE(lines_with(out, "rollback failed").empty()) << out;
}

TEST(StoreFaultRecoveryKept, ABracketThatWroteBeforeTheWritesFailedLatchesWhenItCannotBePutBack) {
  KeptWorld k;
  LoopWorld& w = k.w;
  LogCapture logs;
  const Transaction first = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 20);
  // The bracket's first entry and its write go through; from there on the store takes no write.
  bool wrote = false;
  w.world.db->set_store_fault(state::StoreFault{
      [&wrote](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView) -> std::optional<std::string> {
        if (wrote) return std::string("IO error: No space left on device: While appending to file: /srv/data/000051.log");
        if (op == state::StoreFault::Op::Put && t != state::Tree::undo_durable) wrote = true;
        return std::nullopt;
      }});
  k.loop->process(first, std::nullopt, false, nullptr);
  w.world.db->set_store_fault({});
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(supply_halt_latched(engine_latches(*w.engine)));
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_FALSE(w.stored(first.tx_id));
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "FATAL: rollback failed after a failed apply").size(), 1u) << out;
}

}  // namespace
}  // namespace tesmir::node::test
