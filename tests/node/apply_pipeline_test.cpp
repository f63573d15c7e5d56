// Local ingress, the loop's end on SIGTERM, and the whole pipeline of a started node.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "node/apply_fixture.hpp"
#include "core/clock.hpp"
#include "core/pow.hpp"
#include "crypto/encoding.hpp"
#include "node/cli.hpp"
#include "node/local_ingress.hpp"
#include "node/runtime.hpp"
#include "node/shutdown.hpp"
#include "node/startup.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

TEST(LocalIngress, AFutureDatedTransactionWaitsInTheQuarantineUntilTheClockPassesIt) {
  LoopWorld w;
  FixedClock clock(kGenesisTs);
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt);
  auto pipe = make_channel<Transaction>(NODE_TX_PIPELINE_CAPACITY);
  const Bytes32 domain = state_engine(*w.engine).genesis_params_root_or_zero();
  LogCapture logs;
  spawn_local_ingress(**rt, LocalIngress{std::move(pipe.receiver), w.ch.inbound.sender, 300, domain, &clock});

  const Nonce n0 = w.world.nonce_of(w.key(0).id), n1 = w.world.nonce_of(w.key(1).id);
  const Transaction p = w.transfer_tx(0, n0, kGenesisTs + 200);
  const Transaction q = w.transfer_tx(0, n0 + 1, kGenesisTs + 400, std::vector<TxId>{p.tx_id});  // 400 s ahead
  const Transaction r = w.transfer_tx(1, n1, kGenesisTs + 201, std::vector<TxId>{p.tx_id});
  const Transaction s = w.transfer_tx(1, n1 + 1, kGenesisTs + 202, std::vector<TxId>{r.tx_id});
  for (Transaction t : {p, q, r}) ASSERT_EQ(pipe.sender.try_send(t), SendOutcome::Sent);

  std::vector<InboundTransaction> got;
  for (int i = 0; i < 2; ++i) {
    auto item = w.ch.inbound.receiver.receive_within(60s);
    ASSERT_TRUE(item);
    got.push_back(std::move(*item));
  }
  // r came through while q, submitted before it, stayed behind.
  EXPECT_EQ(got[0].tx->tx_id, p.tx_id);
  EXPECT_EQ(got[1].tx->tx_id, r.tx_id);

  // Once the clock is within the skew of q's time, the next arrival releases it first.
  clock.set(kGenesisTs + 100);
  Transaction s_copy = s;
  ASSERT_EQ(pipe.sender.try_send(s_copy), SendOutcome::Sent);
  for (int i = 0; i < 2; ++i) {
    auto item = w.ch.inbound.receiver.receive_within(60s);
    ASSERT_TRUE(item);
    got.push_back(std::move(*item));
  }
  EXPECT_EQ(got[2].tx->tx_id, q.tx_id);
  EXPECT_EQ(got[3].tx->tx_id, s.tx_id);

  ApplyLoop loop(w.context());
  for (auto& item : got) loop.process(*item.tx, std::nullopt, false, &item.verdicts->verdicts());
  for (const auto& t : {p, q, r, s}) EXPECT_TRUE(w.stored(t.tx_id));
  (*rt)->shutdown();

  const std::string out = logs.take();
  auto held = lines_with(out, "local ingress: vertex held by the quarantine until the clock catches up");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(field_of(held[0], "tx_id"), q.tx_id.to_hex());
  EXPECT_EQ(field_of(held[0], "claimed_time"), std::to_string(kGenesisTs + 400));
  EXPECT_EQ(field_of(held[0], "local_time"), std::to_string(kGenesisTs));
  EXPECT_EQ(lines_with(out, "quarantine: releasing vertex — clock caught up").size(), 1u);
}

// `group`: the node's way of committing, in groups (small here, so that a signal always comes
// before the last transaction), each group synced before any of it is logged.
void sigterm_while_queued(bool group) {
  LoopWorld w;
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(install_signal_handlers(**rt, w.termination));

  // A chain of 60 transfers, each on the one before.
  std::vector<Transaction> txs;
  Nonce n[2] = {w.world.nonce_of(w.key(0).id), w.world.nonce_of(w.key(1).id)};
  std::vector<TxId> tips = w.world.tips();
  for (int i = 0; i < 60; ++i) {
    const std::size_t from = i % 2;
    txs.push_back(w.transfer_tx(from, n[from]++, kGenesisTs + 20 + i, tips));
    tips = {txs.back().tx_id};
  }
  for (const auto& t : txs) {
    InboundTransaction item = plain_inbound(t);
    ASSERT_EQ(w.ch.inbound.sender.try_send(item), SendOutcome::Sent);
  }

  // A gossip queue of one place, drained by the test: the signal is sent once the first
  // transaction's gossip is taken, usually while the second waits to enqueue its own, so it
  // arrives mid-transaction.
  auto gossip = make_channel<p2p::P2pMessage>(1);
  ApplyLoopContext ctx = w.context();
  ctx.gossip = std::move(gossip.sender);
  ctx.group_commits = group;
  ctx.group_max = 4;
  std::atomic<bool> done{false};
  LogCapture logs;
  std::thread signaller([&] {
    ASSERT_TRUE(gossip.receiver.receive_within(120s));
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 60'000 && !w.termination->fired(); ++i) std::this_thread::sleep_for(1ms);
    while (!done) (void)gossip.receiver.receive_within(20ms);
  });
  ApplyLoop loop(std::move(ctx));
  const auto signal = loop.run();
  done = true;
  signaller.join();
  ASSERT_TRUE(graceful_shutdown(*w.world.db));
  const std::string out = logs.take();
  EXPECT_EQ(signal, std::optional<std::string>("SIGTERM"));

  std::set<std::string> logged;
  for (const auto& line : lines_with(out, "vertex applied — gossip NewVertex enqueued")) logged.insert(field_of(line, "tx_id"));
  // At least the first; on a loaded machine the signal may be seen before the second starts.
  EXPECT_GE(logged.size(), 1u);
  EXPECT_LT(logged.size(), txs.size());
  const std::size_t signalled = out.find("shutdown: signal received — beginning graceful shutdown signal=SIGTERM");
  const std::size_t flushing = out.find("shutdown: flushing state database");
  const std::size_t flushed = out.find("shutdown: state database flushed");
  const std::size_t complete = out.find("shutdown: complete — exiting cleanly");
  ASSERT_NE(signalled, std::string::npos);
  EXPECT_LT(out.rfind("vertex applied — gossip NewVertex enqueued"), signalled);
  EXPECT_LT(signalled, flushing);
  EXPECT_LT(flushing, flushed);
  EXPECT_LT(flushed, complete);
  EXPECT_NE(complete, std::string::npos);
  (*rt)->shutdown();

  // The reopened store holds exactly the transactions logged as applied.
  w.engine.reset();
  w.world.close();
  auto reopened = state::StateDb::open(w.world.dir.path);
  ASSERT_TRUE(reopened);
  std::size_t stored = 0;
  for (const auto& t : txs) {
    auto has = (*reopened)->vertex_exists(t.tx_id);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, logged.contains(t.tx_id.to_hex())) << t.tx_id.to_hex();
    stored += *has;
  }
  EXPECT_EQ(stored, logged.size());
}

TEST(ApplyLoopShutdown, SigtermWhileTransactionsAreQueuedFinishesTheCurrentOneAndStoresExactlyWhatWasLogged) {
  sigterm_while_queued(false);
}

TEST(ApplyLoopShutdown, SigtermWhileGroupsAreCommittedStoresExactlyWhatWasLogged) { sigterm_while_queued(true); }

TEST(NodePipeline, TransactionsThroughLocalIngressAreAppliedInOrderAndSurviveAReopen) {
  genesis::testing::ScratchDir dir;
  Args args;
  args.data_dir = dir.path / "data";
  args.genesis_params = std::filesystem::path(TESMIR_SOURCE_DIR) / "src/genesis/dev-manifest.json";
  args.offline = true;
  const EnvLookup env = [](const char*) -> const char* { return nullptr; };
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt);
  LogCapture logs;

  std::vector<TxId> tips_after;
  Bytes32 root_after{};
  std::vector<Transaction> txs;
  {
    auto ledger = start_ledger(args, env);
    ASSERT_TRUE(ledger) << ledger.error().message;
    NodePipeline pipeline = start_pipeline(**rt, *ledger);
    engine::StateEngine& eng = state_engine(*ledger->engine);
    auto keys = engine::testing::dev_keys(*ledger->db, 100'000'000);
    ASSERT_GE(keys.size(), 2u);
    auto tips = ledger->db->get_dag_tips();
    ASSERT_TRUE(tips);
    std::vector<TxId> parents = *tips;
    for (int i = 0; i < 3; ++i) {
      const auto& from = keys[i % 2];
      Transaction t;
      t.parents = parents;
      t.timestamp = kGenesisTs + 100 + 20 * i;
      t.nonce = (*ledger->db->get_account(from.id))->nonce + (i >= 2 ? 1 : 0);
      t.from = from.id;
      t.actions = {transfer(keys[(i + 1) % 2].id, 1'000)};
      const std::uint8_t d = eng.required_pow_difficulty(t.parents).value();
      t.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(t.body_bytes(), d));
      t.tx_id = t.compute_tx_id();
      auto sig = crypto::mldsa44::sign(from.secret_key, t.sighash(ledger->genesis_params_root));
      ASSERT_TRUE(sig);
      t.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
      parents = {t.tx_id};
      txs.push_back(t);
    }
    {
      TrySubmit submit = make_try_submit(std::move(pipeline.node_tx));
      for (const auto& t : txs) ASSERT_TRUE(submit(t));
    }
    // With every producer gone the loop ends once it has applied all it was sent.
    pipeline.inbound = Sender<InboundTransaction>();
    {
      ApplyLoop loop(apply_loop_context(**rt, *ledger, pipeline, args, nullptr));
      EXPECT_EQ(loop.run(), std::nullopt);
    }
    ASSERT_TRUE(graceful_shutdown(*ledger->db));
    auto t = ledger->db->get_dag_tips();
    auto r = ledger->db->compute_state_root();
    ASSERT_TRUE(t && r);
    tips_after = *t;
    root_after = *r;
  }
  const std::string out = logs.take();
  auto applied = lines_with(out, "vertex applied — gossip NewVertex enqueued");
  ASSERT_EQ(applied.size(), 3u) << out;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(field_of(applied[i], "tx_id"), txs[i].tx_id.to_hex());
  EXPECT_NE(out.find("shutdown: inbound transaction channel closed"), std::string::npos);
  EXPECT_EQ(tips_after, std::vector<TxId>{txs.back().tx_id});

  // A keep the loop handed to the runtime's keep lane holds the store open until it has run:
  // the lane runs one job at a time, so once a later job has run the store is closed.
  {
    std::promise<void> drained;
    auto done = drained.get_future();
    ASSERT_TRUE((*rt)->post_save([&drained] { drained.set_value(); }));
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  }

  // A new start on the same directory finds the same tips and state root.
  auto again = start_ledger(args, env);
  ASSERT_TRUE(again) << again.error().message;
  auto t = again->db->get_dag_tips();
  auto r = again->db->compute_state_root();
  ASSERT_TRUE(t && r);
  EXPECT_EQ(*t, tips_after);
  EXPECT_EQ(*r, root_after);
  (*rt)->shutdown();
}

}  // namespace
}  // namespace tesmir::node::test
