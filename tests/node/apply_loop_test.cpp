// The apply loop in process: holding a child until its parent is applied, charging and
// forgiving peers, the supply-halt latch, the difficulty estimate.
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "dag/vertex.hpp"
#include "node/supply_halt.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::node::test {
namespace {

TEST(ApplyLoop, AChildBeforeItsParentIsHeldThenAppliedAfterIt) {
  LoopWorld w;
  const Transaction parent = w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20);
  const Transaction child = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 21,
                                          std::vector<TxId>{parent.tx_id});
  LogCapture logs;
  ApplyLoop loop(w.context());
  loop.process(child, std::string("peer-a"), false, nullptr);
  EXPECT_EQ(loop.held().len(), 1u);
  EXPECT_EQ(loop.parked_total(), 1u);
  EXPECT_EQ(w.budget->rejections("peer-a"), 0u);  // a missing parent is nobody's fault
  EXPECT_FALSE(w.stored(child.tx_id));

  loop.process(parent, std::nullopt, false, nullptr);
  EXPECT_TRUE(w.stored(parent.tx_id));
  EXPECT_EQ(loop.held().len(), 0u);
  ASSERT_EQ(loop.ready_len(), 1u);
  EXPECT_TRUE(loop.step_ready());
  EXPECT_TRUE(w.stored(child.tx_id));
  EXPECT_EQ(loop.parked_total(), 1u);
  EXPECT_EQ(loop.dropped_by_bound(), 0u);

  const std::string out = logs.take();
  auto held = lines_with(out, "backfill: holding vertices whose parent has not arrived yet");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("held=1 held_bytes="), std::string::npos) << held[0];
  EXPECT_NE(held[0].find("parked_total=1 dropped_by_bound=0"), std::string::npos) << held[0];
  auto released = lines_with(out, "backfill: applied held vertices once their parents arrived");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].find("applied=1 still_held=0 pool_empty=true"), std::string::npos) << released[0];
  EXPECT_EQ(lines_with(out, "vertex applied — gossip NewVertex enqueued").size(), 2u);
  EXPECT_EQ(std::get<p2p::NewVertex>(*w.ch.gossip.receiver.try_receive()).payload, encode_transaction_wire(parent));
  EXPECT_EQ(std::get<p2p::NewVertex>(*w.ch.gossip.receiver.try_receive()).payload, encode_transaction_wire(child));
}

TEST(ApplyLoop, AMissingParentFromLocalIngressIsRejectedNotHeld) {
  LoopWorld w;
  TxId nowhere;
  nowhere.bytes.fill(0x5A);
  const Transaction orphan = w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20, std::vector<TxId>{nowhere});
  LogCapture logs;
  ApplyLoop loop(w.context());
  loop.process(orphan, std::nullopt, false, nullptr);
  EXPECT_EQ(loop.held().len(), 0u);
  auto rejected = lines_with(logs.take(), "transaction rejected (not stored, not re-gossiped)");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(rejected[0].find("verbs=[\"Transfer\"]"), std::string::npos) << rejected[0];
  EXPECT_NE(rejected[0].find("error=unknown parent vertex: " + nowhere.to_hex()), std::string::npos) << rejected[0];
}

TEST(ApplyLoop, SixtyFourChargedRejectionsAskForOneDisconnectAndExemptKindsChargeNothing) {
  LoopWorld w;
  ApplyLoopContext c = w.context();
  c.retry_first = std::chrono::milliseconds(0);  // what the store refused is tried again at once
  ApplyLoop loop(std::move(c));
  const Nonce n0 = w.world.nonce_of(w.key(0).id);
  const std::string peer = "12D3KooWpeer";
  auto sent = [&] {
    std::vector<p2p::PeerCommand> out;
    while (auto r = w.ch.commands.receiver.try_receive()) out.push_back(std::move(*r));
    return out;
  };

  auto tips = w.world.db->get_dag_tips();  // the genesis vertex alone, before anything is applied
  ASSERT_TRUE(tips && tips->size() == 1);
  auto genesis = w.world.db->get_vertex(tips->front());
  ASSERT_TRUE(genesis && *genesis && (*genesis)->transaction.parents.empty());

  // Refusals that are not the peer's fault: a bad nonce, a duplicate, a missing parent.
  const Transaction good = w.transfer_tx(0, n0, kGenesisTs + 20);
  loop.process(good, std::nullopt, false, nullptr);
  ASSERT_TRUE(w.stored(good.tx_id));
  loop.process(w.transfer_tx(1, w.world.nonce_of(w.key(1).id) + 5, kGenesisTs + 21), peer, false, nullptr);
  loop.process(good, peer, false, nullptr);
  TxId nowhere;
  nowhere.bytes.fill(0x77);
  loop.process(w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 22, std::vector<TxId>{nowhere}), peer, false,
               nullptr);
  EXPECT_EQ(w.budget->rejections(peer), 0u);

  // The genesis vertex, which peers re-announce while it is their only tip, is refused as
  // parentless before the duplicate check; a copy of it is still nobody's fault, however often.
  for (int i = 0; i < 70; ++i) loop.process((*genesis)->transaction, peer, false, nullptr);
  EXPECT_EQ(w.budget->rejections(peer), 0u);
  EXPECT_TRUE(sent().empty());
  // Carrying the genesis id is not enough: another parentless body is charged.
  Transaction not_genesis = (*genesis)->transaction;
  not_genesis.timestamp += 1;
  loop.process(not_genesis, peer, false, nullptr);
  EXPECT_EQ(w.budget->rejections(peer), 1u);
  w.budget->reset(peer);

  // A store that fails the first write of a bracket: Storage, not charged.
  int faults = 1;
  w.world.db->set_store_fault(state::StoreFault{
      [&](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        if (op == state::StoreFault::Op::Put && faults > 0) {
          --faults;
          return std::string("disk on fire");
        }
        return std::nullopt;
      }});
  const std::string relayer = "12D3KooWrelayer";
  loop.process(w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 23), relayer, false, nullptr);
  w.world.db->set_store_fault(state::StoreFault{});
  ASSERT_EQ(faults, 0);
  EXPECT_EQ(w.budget->rejections(relayer), 0u);
  // Kept, and applied once the store answers: the network hears who delivered it.
  EXPECT_EQ(loop.kept_len(), 1u);
  loop.retry_kept();
  EXPECT_EQ(loop.kept_len(), 0u);
  ASSERT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
  const auto delivered = sent();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].peer, relayer);

  // A vertex whose carried id does not match its body is the sender's fault.
  Transaction forged = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 24);
  forged.tx_id.bytes[0] ^= 1;
  for (int i = 1; i <= 63; ++i) loop.process(forged, peer, false, nullptr);
  EXPECT_EQ(w.budget->rejections(peer), 63u);
  EXPECT_TRUE(sent().empty());
  LogCapture logs;
  loop.process(forged, peer, false, nullptr);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].peer, peer);
  EXPECT_EQ(requests[0].reason, "rejected-vertex budget exhausted at apply");
  auto warn = lines_with(logs.take(), "peer exhausted its rejected-vertex budget at apply — disconnecting");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("peer=12D3KooWpeer rejections=64 budget=64 error=invalid signature"), std::string::npos)
      << warn[0];
  loop.process(forged, peer, false, nullptr);  // every further charged one asks again
  EXPECT_EQ(sent().size(), 1u);

  // An applied vertex clears the count.
  loop.process(w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 25), peer, false, nullptr);
  EXPECT_EQ(w.budget->rejections(peer), 0u);
  // And the network hears who delivered it (eviction sets such peers aside).
  auto credited = sent();
  ASSERT_EQ(credited.size(), 1u);
  EXPECT_EQ(credited[0].kind, p2p::PeerCommand::Kind::Delivered);
  EXPECT_EQ(credited[0].peer, peer);

  // Once the supply halt is latched every transaction is refused with it, and nobody is charged.
  ASSERT_TRUE(latch_supply_halt(engine_latches(*w.engine)));
  for (int i = 0; i < 70; ++i) loop.process(forged, peer, false, nullptr);
  const Transaction after = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 26);
  LogCapture halted;
  loop.process(after, peer, false, nullptr);
  EXPECT_FALSE(w.stored(after.tx_id));
  EXPECT_EQ(w.budget->rejections(peer), 0u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(lines_with(halted.take(), "error=admission halted").size(), 1u);
}

TEST(ApplyLoop, AFailedCommitLatchesTheNodeAndLaterRefusalsChargeNobody) {
  LoopWorld w;
  ApplyLoop loop(w.context());
  const std::string peer = "peer-commit";
  bool failed = false;
  w.world.db->set_store_fault(state::StoreFault{
      [&](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        if (op != state::StoreFault::Op::Flush || failed) return std::nullopt;
        failed = true;
        return std::string("device went away");
      }});
  LogCapture logs;
  loop.process(w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20), peer, false, nullptr);
  w.world.db->set_store_fault(state::StoreFault{});
  const bool latched = supply_halt_latched(engine_latches(*w.engine));
  Transaction forged = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 21);
  forged.tx_id.bytes[0] ^= 1;
  for (int i = 0; i < 70; ++i) loop.process(forged, peer, false, nullptr);
  const std::string out = logs.take();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(latched);
  // The one whose commit is uncertain was acknowledged: it is kept, not refused.
  const auto uncertain = lines_with(out, "error=storage error: durable commit acknowledgement uncertain; recovery required: ");
  ASSERT_EQ(uncertain.size(), 1u) << out;
  EXPECT_NE(uncertain.front().find("this node latched while applying it"), std::string::npos) << out;
  EXPECT_EQ(loop.kept_len(), 1u);
  EXPECT_EQ(lines_with(out, "error=admission halted").size(), 70u);
  EXPECT_EQ(lines_with(out, "transaction rejected").size(), 70u) << out;
  EXPECT_EQ(w.budget->rejections(peer), 0u);
  EXPECT_FALSE(w.ch.commands.receiver.try_receive());
}

// Committing in groups: the transactions are in the store as soon as they are applied, but
// nothing of them is acknowledged (no gossip, no applied line) before the group's sync, and
// then all of them in the order they were applied.
TEST(ApplyLoop, AGroupIsAcknowledgedInOrderOnlyOnceItIsSynced) {
  LoopWorld w;
  ApplyLoopContext ctx = w.context();
  ctx.group_commits = true;
  // The group ends at the explicit settle below, never by its age on a slow machine.
  ctx.group_max_age = std::chrono::hours(1);
  ApplyLoop loop(std::move(ctx));
  std::vector<Transaction> txs;
  std::vector<TxId> tips = w.world.tips();
  Nonce n0 = w.world.nonce_of(w.key(0).id);
  for (int i = 0; i < 3; ++i) {
    txs.push_back(w.transfer_tx(0, n0++, kGenesisTs + 20 + i, tips));
    tips = {txs.back().tx_id};
  }
  LogCapture logs;
  for (const auto& t : txs) loop.process(t, std::nullopt, false, nullptr);
  EXPECT_EQ(loop.pending_len(), 3u);
  for (const auto& t : txs) EXPECT_TRUE(w.stored(t.tx_id));
  EXPECT_FALSE(w.ch.gossip.receiver.try_receive());
  std::size_t syncs = 0;
  w.world.db->set_store_fault(state::StoreFault{
      [&](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        if (op == state::StoreFault::Op::Flush) ++syncs;
        return std::nullopt;
      }});
  loop.settle();
  w.world.db->set_store_fault(state::StoreFault{});
  EXPECT_EQ(syncs, 1u);
  EXPECT_EQ(loop.pending_len(), 0u);
  const std::string out = logs.take();
  auto applied = lines_with(out, "vertex applied — gossip NewVertex enqueued");
  ASSERT_EQ(applied.size(), 3u) << out;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    EXPECT_EQ(field_of(applied[i], "tx_id"), txs[i].tx_id.to_hex());
    EXPECT_EQ(std::get<p2p::NewVertex>(*w.ch.gossip.receiver.try_receive()).payload, encode_transaction_wire(txs[i]));
  }
}

// A group whose sync fails, the store saying no stop of its writes, may be partly on disk: the
// node latches, as after any uncertain commit, and acknowledges none of the group.
TEST(ApplyLoop, AFailedGroupSyncLatchesAndAcknowledgesNothing) {
  LoopWorld w;
  ApplyLoopContext ctx = w.context();
  ctx.group_commits = true;
  // The group ends at the explicit settle below, never by its age on a slow machine.
  ctx.group_max_age = std::chrono::hours(1);
  auto now = std::chrono::steady_clock::now();
  ctx.held_now = [&now] { return now; };
  ApplyLoop loop(std::move(ctx));
  const Transaction a = w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20);
  const Transaction b = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 21, std::vector<TxId>{a.tx_id});
  LogCapture logs;
  loop.process(a, std::string("peer-a"), false, nullptr);
  loop.process(b, std::nullopt, false, nullptr);
  w.world.db->set_store_fault(state::StoreFault{
      [&](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        if (op == state::StoreFault::Op::Flush) return std::string("device went away");
        return std::nullopt;
      }});
  // The refused group waits for the stop the store would say; one it never says is the sync's
  // own failure, met again when the group is tried again.
  loop.settle();
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
  EXPECT_EQ(loop.unsynced_len(), 2u);
  now += std::chrono::seconds(1);
  loop.tend_store();
  w.world.db->set_store_fault(state::StoreFault{});
  const bool latched = supply_halt_latched(engine_latches(*w.engine));
  const std::string out = logs.take();
  EXPECT_TRUE(latched);
  EXPECT_TRUE(lines_with(out, "vertex applied").empty()) << out;
  auto uncertain = lines_with(out, "error=storage error: durable commit acknowledgement uncertain; recovery required: ");
  ASSERT_EQ(uncertain.size(), 2u) << out;
  EXPECT_EQ(field_of(uncertain[0], "tx_id"), a.tx_id.to_hex());
  EXPECT_EQ(field_of(uncertain[1], "tx_id"), b.tx_id.to_hex());
  EXPECT_FALSE(w.ch.gossip.receiver.try_receive());
  EXPECT_EQ(w.budget->rejections("peer-a"), 0u);
  // Both were acknowledged to whoever sent them: they are kept, for the stop to write.
  EXPECT_EQ(lines_with(out, "this node latched while applying it").size(), 2u) << out;
  EXPECT_TRUE(lines_with(out, "transaction rejected").empty()) << out;
  EXPECT_EQ(loop.kept_len(), 2u);
  EXPECT_FALSE(loop.next_retry());
}

// A keep of the account tree that falls due between transactions is begun by the loop and
// handed to where the node writes it; the loop writes it itself only when that cannot take it.
TEST(ApplyLoop, AKeepDueIsBegunByTheLoopAndWrittenBesideIt) {
  for (const bool lane_takes_it : {true, false}) {
    SCOPED_TRACE(lane_takes_it ? "handed over" : "written on the loop");
    LoopWorld w;  // no keep stands in a new store: one is due as soon as the loop looks
    state::StateDb& db = *w.world.db;
    int handed = 0;
    ApplyLoopContext c = w.context();
    c.write_save_later = [&] {
      ++handed;
      return lane_takes_it;
    };
    ApplyLoop loop(std::move(c));
    loop.process(w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20), std::nullopt, false, nullptr);
    EXPECT_EQ(handed, 1);
    // Handed over, it waits for its writer; refused, the loop wrote it.
    EXPECT_EQ(db.write_account_tree_save().value(), lane_takes_it);
    loop.process(w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 21), std::nullopt, false, nullptr);
    EXPECT_EQ(handed, 1) << "one stands and few rows were marked since";
    EXPECT_EQ(db.account_rows_marked_since_save(), 2u);
  }
}

TEST(ApplyLoop, FailingKeepsAreCountedAndSaidOnceForEachRunOfThem) {
  LoopWorld w;
  state::StateDb& db = *w.world.db;
  ASSERT_TRUE(db.compute_state_root());
  LogCapture logs;
  db.set_store_fault(state::StoreFault{
      [](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView key) -> std::optional<std::string> {
        if (op == state::StoreFault::Op::Batch && !t &&
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) == "account_tree_kept")
          return std::string("disk full");
        return std::nullopt;
      }});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.begin_account_tree_save(false).value());
    write_saved_account_tree(db);
  }
  EXPECT_EQ(db.account_tree_save_failures().total, 3u);
  db.set_store_fault(state::StoreFault{});
  ASSERT_TRUE(db.begin_account_tree_save(false).value());
  write_saved_account_tree(db);
  EXPECT_EQ(db.account_tree_save_failures().in_a_row, 0u);
  const std::string out = logs.take();
  const auto failed = lines_with(out, "failed to keep the account state tree");
  ASSERT_EQ(failed.size(), 1u) << out;
  EXPECT_NE(failed[0].find("error=storage error: keeping the account tree: disk full"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("failures=1"), std::string::npos) << failed[0];
  const auto again = lines_with(out, "account state tree kept again");
  ASSERT_EQ(again.size(), 1u) << out;
  EXPECT_NE(again[0].find("failures=3"), std::string::npos) << again[0];
}

TEST(ApplyLoop, DifficultyEstimateClosesAWindowEveryHundredApplications) {
  PowDifficultyEstimate e;
  e.difficulty = 20;
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(e.record(kGenesisTs + 20 * i));
  EXPECT_EQ(e.record(kGenesisTs + 20 * 99), std::optional<std::uint8_t>(16));  // 20 × 10 s / 20 s = 10, clamped up
  EXPECT_TRUE(e.timestamps_ms.empty());

  // Identical timestamps: one more per window, up to 32.
  PowDifficultyEstimate same;
  same.difficulty = 30;
  for (int expect : {31, 32, 32}) {
    std::optional<std::uint8_t> got;
    for (int i = 0; i < 100; ++i) got = same.record(kGenesisTs);
    EXPECT_EQ(got, std::optional<std::uint8_t>(expect));
  }
  PowDifficultyEstimate slow;
  slow.difficulty = 20;
  for (int i = 0; i < 100; ++i) (void)slow.record(kGenesisTs + 5 * i);
  EXPECT_EQ(slow.difficulty, 32);  // 20 × 10 s / 5 s = 40, clamped down
}

}  // namespace
}  // namespace tesmir::node::test
