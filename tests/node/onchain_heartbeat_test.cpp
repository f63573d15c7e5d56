// The on-chain heartbeat emitter: the stamp's bound and clamp, which epoch a pass writes for
// and when it writes nothing, the record and its transaction byte for byte, the birth-witness
// refusal, the supply-halt stop, and a heartbeat applied by the apply loop's fixture.
#include <gtest/gtest.h>

#include "core/actions/child_chains.hpp"
#include "crypto/blake3.hpp"
#include "node/apply_fixture.hpp"
#include "node/fleet_fixture.hpp"
#include "node/onchain_heartbeat.hpp"
#include "node/submit_lane.hpp"
#include "state/engine/engine.hpp"
#include "state/stores/child_chains/child_chain.hpp"

namespace tesmir::node::test {
namespace {
namespace onchain_heartbeat_cases {

using namespace std::chrono_literals;

constexpr std::int64_t kWall = 1'789'040'636;

Bytes be8(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

std::shared_ptr<const ::tesmir::KeyPair> operator_key() {
  std::array<std::uint8_t, 32> s{};
  s.fill(0x5C);
  auto out = std::make_shared<::tesmir::KeyPair>();
  out->keys = *crypto::mldsa44::keygen(s);
  return out;
}

// The emitter over a scripted state; its lane's queue is the record of what it sent, and what
// it sent is applied at the lane's first poll.
struct Emitter {
  TaskRuntime rt;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(kWall);
  std::shared_ptr<ScriptedState> state = std::make_shared<ScriptedState>();
  Channel<Transaction> queue = make_channel<Transaction>(16);
  std::shared_ptr<const ::tesmir::KeyPair> key = operator_key();
  std::shared_ptr<std::atomic<std::uint64_t>> peers = std::make_shared<std::atomic<std::uint64_t>>(3);
  std::shared_ptr<engine::EngineLatches> latches = std::make_shared<engine::EngineLatches>();
  std::shared_ptr<SubmitLane> lane;
  std::vector<Transaction> sent;
  std::unique_ptr<HeartbeatEmitter> emitter;
  Emitter() {
    SubmitLane::Config c;
    c.account = key->account_id();
    c.state = state;
    c.pipeline = queue.sender;
    c.clock = clock;
    c.blocking = rt.blocking();
    c.latches = latches;
    lane = std::make_shared<SubmitLane>(std::move(c));
    clock->on_sleep = [this] {
      while (auto tx = queue.receiver.try_receive()) {
        sent.push_back(*tx);
        state->apply(*tx);
      }
    };
    emitter = std::make_unique<HeartbeatEmitter>(inputs(lane));
    state->account_view = AccountView{};
    state->metas["chain_time_high_water"] = be8(kWall);
  }
  OnchainHeartbeat inputs(std::shared_ptr<SubmitLane> lane) {
    OnchainHeartbeat h;
    h.key = key;
    h.state = state;
    h.lane = std::move(lane);
    h.peer_count = peers;
    h.peer_id = "12D3KooWPeer";
    h.version = "9.5.0";
    h.binary_sha256 = std::string(64, 'a');
    h.started = clock->start();
    h.pow_difficulty = 0;
    h.clock = clock;
    return h;
  }
  std::string pass() {
    LogCapture logs;
    EXPECT_TRUE(rt.run(emitter->pass()));
    return logs.take();
  }
};

TEST(NodeServicesOnchainHeartbeat, TheStampStaysWithinItsBoundOfTheNewestParent) {
  struct Clamp {
    Timestamp wall, newest;
    std::int64_t bound;
    Timestamp stamp;
  };
  for (const Clamp& c : {Clamp{20'000, 10'000, 300, 10'270}, Clamp{10'100, 10'000, 300, 10'100},
                         Clamp{9'000, 10'000, 300, 10'000}, Clamp{30'000, 10'000, 14'400, 24'100}})
    EXPECT_EQ(clamp_heartbeat_stamp(c.wall, c.newest, c.bound), c.stamp) << c.wall << " " << c.bound;
  EXPECT_EQ(heartbeat_stamp_margin(300), 30);
  EXPECT_EQ(heartbeat_stamp_margin(14'400), 300);

  struct Bound {
    std::optional<std::uint64_t> slot;
    bool unreadable;
    std::int64_t high_water, bound;
  };
  for (const Bound& b : {Bound{1'000, false, 999, 14'400}, Bound{1'000, false, 1'000, 300}, Bound{1'000, true, 5'000, 300},
                         Bound{std::nullopt, false, 5'000, 14'400}, Bound{1'000, false, -1, 14'400}}) {
    ScriptedState s;
    s.slot = b.slot;
    if (b.unreadable) s.failing = {"slot"};
    EXPECT_EQ(heartbeat_stamp_bound(s, b.high_water), b.bound) << b.high_water;
  }

  // Through a pass: the parent is dated 10,000 and the wall clock reads 20,000.
  Emitter e;
  e.clock->set_wall(20'000);
  e.state->metas["chain_time_high_water"] = be8(19'990);
  e.state->slot = 1'000;  // the rail is active: bound 300
  e.state->stored.begin()->second = 10'000;
  const std::string out = e.pass();
  ASSERT_EQ(e.sent.size(), 1u) << out;
  EXPECT_EQ(e.sent[0].timestamp, 10'270);
  const auto done = lines_with(out, "on-chain heartbeat submitted");
  ASSERT_EQ(done.size(), 1u) << out;
  EXPECT_EQ(field_of(done[0], "stamp_ts"), "10270");
  EXPECT_EQ(field_of(done[0], "clamped"), "true");
  EXPECT_EQ(field_of(done[0], "enrolled"), "false");
}

TEST(NodeServicesOnchainHeartbeat, WhichEpochAPassWritesFor) {
  {
    // Enrolled and in step, no rotated epoch yet: nothing, not even a line.
    Emitter e;
    e.state->enrolled = true;
    EXPECT_EQ(e.pass(), "");
    EXPECT_TRUE(e.sent.empty());
  }
  {
    // Enrolled and in step: the rotated epoch, once.
    Emitter e;
    e.state->enrolled = true;
    e.state->metas["last_rotated_epoch"] = be8(0xFFFF'FFFF'0000'0007);  // its low 32 bits
    const std::string out = e.pass();
    ASSERT_EQ(e.sent.size(), 1u) << out;
    EXPECT_TRUE(lines_with(out, "sustain").empty()) << out;
    EXPECT_EQ(field_of(lines_with(out, "on-chain heartbeat submitted")[0], "epoch"), "7");
    EXPECT_EQ(e.emitter->last_sent_epoch(), 7u);
    EXPECT_EQ(e.pass(), "");  // the same epoch at the next tick
    EXPECT_EQ(e.sent.size(), 1u);
  }
  struct Mode {
    std::string name;
    bool enrolled;
    std::int64_t behind;
    std::string warning;
  };
  for (const Mode& m : {Mode{"lagging", true, 151, "on-chain heartbeat: lagging sustain slot"},
                        Mode{"unenrolled", false, 0, "on-chain heartbeat: unenrolled clock sustain (allowed until enroll funded)"}}) {
    SCOPED_TRACE(m.name);
    Emitter e;
    e.state->enrolled = m.enrolled;
    e.state->metas["chain_time_high_water"] = be8(static_cast<std::uint64_t>(kWall - m.behind));
    e.state->metas["last_rotated_epoch"] = be8(7);
    const std::string out = e.pass();
    const auto warned = lines_with(out, m.warning);
    ASSERT_EQ(warned.size(), 1u) << out;
    EXPECT_NE(warned[0].find(" WARN tesmir_node::fleet_comms::onchain_heartbeat: "), std::string::npos);
    EXPECT_EQ(field_of(warned[0], "epoch"), std::to_string(kWall / 60));
    EXPECT_EQ(field_of(warned[0], "lag_secs"), std::to_string(m.behind));
    EXPECT_EQ(field_of(warned[0], "high_water"), std::to_string(kWall - m.behind));
    EXPECT_EQ(field_of(warned[0], "wall_now"), std::to_string(kWall));
    ASSERT_EQ(e.sent.size(), 1u);
    // Two passes in one minute after a success: the second does nothing.
    EXPECT_EQ(e.pass(), "");
    EXPECT_EQ(e.sent.size(), 1u);
  }
}

TEST(NodeServicesOnchainHeartbeat, TheRecordAndItsTransaction) {
  Emitter e;
  e.clock->set_wall(kWall + 5);
  const std::string out = e.pass();
  ASSERT_EQ(e.sent.size(), 1u) << out;
  const Transaction& tx = e.sent[0];
  EXPECT_EQ(tx.timestamp, kWall + 5);
  ASSERT_EQ(tx.actions.size(), 1u);
  const auto* r = tx.actions[0].get_if<ChildChainRecord>();
  ASSERT_NE(r, nullptr);
  const AccountId op = e.key->account_id();
  const std::uint64_t epoch = (kWall + 5) / 60;
  EXPECT_EQ(r->namespace_, "heartbeat");
  EXPECT_EQ(r->record_id, "heartbeat:hb:" + std::to_string(epoch) + ":" + op.to_b58());
  std::string wallet;
  for (std::uint8_t b : op.bytes) wallet += (wallet.empty() ? "" : ",") + std::to_string(b);
  EXPECT_EQ(r->payload, "{\"operator_wallet\":[" + wallet + "],\"peer_id\":\"12D3KooWPeer\",\"epoch\":" + std::to_string(epoch) +
                            ",\"vertex_count\":1,\"peer_count\":3,\"uptime_seconds\":0,\"binary_sha256\":\"" +
                            std::string(64, 'a') + "\",\"invariant_holds\":true,\"version\":\"9.5.0\",\"ts\":" +
                            std::to_string(kWall + 5) + "}");
  EXPECT_EQ(r->payload_hash, crypto::blake3(bytes_of(r->payload)));
  EXPECT_FALSE(r->previous_record_id);
  EXPECT_EQ(noble_verify(e.key->keys.public_key, bytes_of(r->payload), r->owner_signature), "true");
  const auto done = lines_with(out, "INFO tesmir_node::fleet_comms::onchain_heartbeat: on-chain heartbeat submitted");
  ASSERT_EQ(done.size(), 1u) << out;
  EXPECT_EQ(field_of(done[0], "clamped"), "false");
}

TEST(NodeServicesOnchainHeartbeat, ABrandNewKeyWithoutABirthWitnessSendsNothing) {
  {
    Emitter e;
    e.state->evals = 3;
    e.state->account_view.reset();
    const std::string out = e.pass();
    EXPECT_TRUE(e.sent.empty());
    const auto failed = lines_with(out, "on-chain heartbeat failed (will retry next tick)");
    ASSERT_EQ(failed.size(), 1u) << out;
    EXPECT_NE(failed[0].find(" ERROR "), std::string::npos);
    EXPECT_NE(failed[0].find("error=" + std::string(kBirthWitnessUnavailable)), std::string::npos) << failed[0];
    EXPECT_TRUE(lines_with(out, "mined its birth witness").empty());
    EXPECT_EQ(e.emitter->last_sent_epoch(), 0u);
  }
  for (const bool exists : {true, false}) {
    // Once the account exists, or with no evaluations, the ordinary proof of work.
    Emitter e;
    e.state->evals = exists ? 3 : 0;
    if (!exists) e.state->account_view.reset();
    e.pass();
    ASSERT_EQ(e.sent.size(), 1u) << exists;
    EXPECT_EQ(e.sent[0].pow_witness.scheme, 1);
    EXPECT_EQ(e.sent[0].pow_witness.witness.size(), 8u);
  }
}

TEST(NodeServicesOnchainHeartbeat, AHaltStopsTheTaskOnce) {
  Emitter e;
  e.clock->set_horizon(3600s);
  e.latches->apply_latched.store(true);
  LogCapture logs;
  auto lane_inputs = e.inputs(e.lane);
  e.rt.run(run_onchain_heartbeat(std::move(lane_inputs)));
  const std::string out = logs.take();
  const auto stopped = lines_with(out, "on-chain heartbeat: STOPPED — this node latched a supply halt.");
  ASSERT_EQ(stopped.size(), 1u) << out;
  EXPECT_NE(stopped[0].find(" ERROR tesmir_node::fleet_comms::onchain_heartbeat: "), std::string::npos);
  EXPECT_LT(e.clock->elapsed(), 60);  // at the first tick, not at the horizon
}

TEST(NodeServicesOnchainHeartbeat, AHeartbeatIsAppliedAndStored) {
  LoopWorld w;
  ApplyLoop loop(w.context());
  TaskRuntime rt;
  auto clock = std::make_shared<VirtualClock>(kGenesisTs + 120);
  std::vector<Transaction> applied;
  clock->on_sleep = [&] {
    while (auto tx = w.ch.node_tx.receiver.try_receive()) {
      loop.process(*tx, std::nullopt, false, nullptr);
      if (w.stored(tx->tx_id)) applied.push_back(*tx);
    }
  };
  const DevKey& op = w.key(0);
  auto key = std::make_shared<::tesmir::KeyPair>();
  std::copy(op.public_key.begin(), op.public_key.end(), key->keys.public_key.begin());
  key->keys.secret_key = op.secret_key;
  auto state = fleet_state_of(w.world.db);
  SubmitLane::Config c;
  c.account = op.id;
  c.state = state;
  c.pipeline = w.ch.node_tx.sender;
  c.clock = clock;
  c.blocking = rt.blocking();
  OnchainHeartbeat h;
  h.key = key;
  h.state = state;
  h.lane = std::make_shared<SubmitLane>(std::move(c));
  h.peer_id = "12D3KooWPeer";
  h.version = "9.5.0";
  h.binary_sha256 = std::string(64, 'b');
  h.started = clock->start();
  h.pow_difficulty = 0;
  h.clock = clock;
  HeartbeatEmitter emitter(std::move(h));
  LogCapture logs;
  EXPECT_TRUE(rt.run(emitter.pass()));
  const std::string out = logs.take();
  ASSERT_EQ(applied.size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "on-chain heartbeat submitted").size(), 1u) << out;
  const auto* r = applied[0].actions[0].get_if<ChildChainRecord>();
  ASSERT_NE(r, nullptr);
  auto stored = state::get_child_record(*w.world.db, "heartbeat", r->record_id);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->payload, r->payload);
}

}  // namespace onchain_heartbeat_cases
}  // namespace
}  // namespace tesmir::node::test
