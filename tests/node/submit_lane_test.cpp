// The operator submit lane: a transfer built, proved, signed and applied through the apply
// loop's fixture; the supply-halt refusals before the lock and after signing; the three
// attempts of a transaction that never applies; a nonce moved by another transaction of the
// account is not this transaction applied, and this transaction applied late ends the
// submission; no signature over a chain identity that is not 32 bytes; callers one at a time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "node/apply_fixture.hpp"
#include "core/pow.hpp"
#include "crypto/blake3.hpp"
#include "node/fleet_fixture.hpp"
#include "node/submit_lane.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::node::test {
namespace {
namespace submit_lane_cases {

using namespace std::chrono_literals;

std::shared_ptr<const ::tesmir::KeyPair> signer_of_dev(const DevKey& k) {
  auto out = std::make_shared<::tesmir::KeyPair>();
  std::copy(k.public_key.begin(), k.public_key.end(), out->keys.public_key.begin());
  out->keys.secret_key = k.secret_key;
  return out;
}

std::shared_ptr<const ::tesmir::KeyPair> fresh_signer(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto kp = crypto::mldsa44::keygen(s);
  auto out = std::make_shared<::tesmir::KeyPair>();
  out->keys = *kp;
  return out;
}

// Sets the supply-halt latch of the engine a lane is given.
void latch(engine::EngineLatches& flags) { flags.apply_latched.store(true); }

// A lane over a scripted state, its queue held by the test.
struct ScriptedLane {
  TaskRuntime rt;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<ScriptedState> state = std::make_shared<ScriptedState>();
  Channel<Transaction> queue;
  std::shared_ptr<const ::tesmir::KeyPair> key = fresh_signer(7);
  std::shared_ptr<engine::EngineLatches> latches;
  std::unique_ptr<SubmitLane> lane;
  explicit ScriptedLane(std::size_t capacity = 16, std::chrono::milliseconds timeout = 5000ms,
                        std::function<void()> after_signing = {},
                        std::shared_ptr<engine::EngineLatches> flags = std::make_shared<engine::EngineLatches>())
      : queue(make_channel<Transaction>(capacity)), latches(std::move(flags)) {
    SubmitLane::Config c;
    c.account = key->account_id();
    c.state = state;
    c.pipeline = queue.sender;
    c.apply_timeout = timeout;
    c.poll_interval = 25ms;
    c.clock = clock;
    c.blocking = rt.blocking();
    c.after_signing = std::move(after_signing);
    c.latches = latches;
    lane = std::make_unique<SubmitLane>(std::move(c));
  }
  std::vector<Transaction> drain() {
    std::vector<Transaction> out;
    while (auto tx = queue.receiver.try_receive()) out.push_back(std::move(*tx));
    return out;
  }
  std::expected<Nonce, std::string> submit(std::string label = "auto-enroll") {
    std::vector<Action> actions;
    actions.emplace_back(engine::testing::transfer(AccountId{}, 5));
    return rt.run(lane->submit(std::move(label), std::move(actions), key, 0));
  }
};

TEST(NodeServicesSubmitLane, ATransferIsBuiltProvedSignedAndApplied) {
  LoopWorld w;
  ApplyLoop loop(w.context());
  TaskRuntime rt;
  auto clock = std::make_shared<VirtualClock>(kGenesisTs + 60);
  const DevKey& from = w.key(0);
  const Nonce before = w.world.nonce_of(from.id);
  std::vector<Transaction> seen;
  // The apply loop takes what the lane queued at the lane's first poll.
  clock->on_sleep = [&] {
    while (auto tx = w.ch.node_tx.receiver.try_receive()) {
      seen.push_back(*tx);
      loop.process(*tx, std::nullopt, false, nullptr);
    }
  };
  SubmitLane::Config c;
  c.account = from.id;
  c.state = fleet_state_of(w.world.db);
  c.pipeline = w.ch.node_tx.sender;
  c.clock = clock;
  c.blocking = rt.blocking();
  SubmitLane lane(std::move(c));
  std::vector<Action> actions;
  actions.emplace_back(engine::testing::transfer(w.key(1).id, 1'000));
  LogCapture logs;
  auto applied = rt.run(lane.submit("auto-enroll", std::move(actions), signer_of_dev(from), 8));
  const std::string out = logs.take();
  ASSERT_TRUE(applied) << applied.error() << out;
  EXPECT_EQ(*applied, before);
  EXPECT_EQ(w.world.nonce_of(from.id), before + 1);
  EXPECT_EQ(clock->elapsed_ms(), 25);

  ASSERT_EQ(seen.size(), 1u);
  const Transaction& tx = seen[0];
  EXPECT_TRUE(w.stored(tx.tx_id));
  const Bytes body = tx.body_bytes();
  EXPECT_EQ(tx.tx_id, TxId{crypto::blake3(body)});
  EXPECT_EQ(tx.pow_witness.scheme, 1);
  EXPECT_TRUE(verify_pow(body, tx.pow_witness.nonce_u64(), 8));
  EXPECT_EQ(tx.timestamp, kGenesisTs + 60);
  EXPECT_EQ(tx.fee_velkins, 0u);
  ASSERT_TRUE(tx.sender_public_key);
  EXPECT_EQ(Bytes(tx.sender_public_key->begin(), tx.sender_public_key->end()), from.public_key);
  ASSERT_EQ(tx.signatures.size(), 1u);
  EXPECT_EQ(tx.signatures[0].scheme, 1);
  auto root = w.world.db->get_meta("genesis_params_root");
  ASSERT_TRUE(root && *root && (*root)->size() == 32);
  Bytes message = **root;
  message.insert(message.end(), body.begin(), body.end());
  EXPECT_EQ(noble_verify(from.public_key, message, tx.signatures[0].signature), "true");
}

TEST(NodeServicesSubmitLane, AHaltedNodeSignsAndSendsNothing) {
  {
    // A submission waiting for room holds the lock; the refusal does not wait for it.
    ScriptedLane s(1);
    Transaction filler;
    ASSERT_EQ(s.queue.sender.try_send(filler), SendOutcome::Sent);
    std::vector<Action> actions;
    auto waiting = asio::co_spawn(asio::make_strand(s.rt.rt->impl().workers),
                                  s.lane->submit("on-chain heartbeat", actions, s.key, 0), asio::use_future);
    // It has signed and is blocked on the full queue, past its own look at the latch, once the
    // queue holds it among the senders waiting for room.
    const auto blocked_by = std::chrono::steady_clock::now() + 30s;
    while (s.queue.sender.state()->waiting_for_room() == 0 && std::chrono::steady_clock::now() < blocked_by)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.queue.sender.state()->waiting_for_room(), 1u) << "the first submission never waited for room";
    LogCapture logs;
    latch(*s.latches);
    // The refusal comes while the first still holds the lock: had it waited for the lock, it
    // would wait until the queue closes below.
    std::vector<Action> none;
    auto refusing = asio::co_spawn(asio::make_strand(s.rt.rt->impl().workers),
                                   s.lane->submit("auto-enroll", none, s.key, 0), asio::use_future);
    const bool came = refusing.wait_for(30s) == std::future_status::ready;
    if (!came) {  // both end before the test does
      s.queue.receiver = Receiver<Transaction>();
      refusing.wait_for(30s);
      waiting.wait_for(30s);
    }
    ASSERT_TRUE(came) << "the refusal waited for the submission that holds the lock";
    auto refused = refusing.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lane_refusal_text("auto-enroll"));
    EXPECT_TRUE(refused.error().starts_with("auto-enroll: refused at the submission boundary — this node's absolute"));
    const auto lines = lines_with(logs.take(), "operator submit lane: REFUSED at the submission boundary");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN tesmir_node::fleet_comms::submit_lane: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("label=auto-enroll"), std::string::npos) << lines[0];
    EXPECT_EQ(s.queue.sender.state()->size(), 1u);  // the filler alone
    s.queue.receiver = Receiver<Transaction>();  // the waiting one ends with the closed queue
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the closed queue did not end the waiting submission";
    auto closed = waiting.get();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("on-chain heartbeat: operator tx channel closed: ")) << closed.error();
  }
  {
    // The latch set while the attempt is signed: the signed transaction is never sent.
    auto flags = std::make_shared<engine::EngineLatches>();
    ScriptedLane s(16, 5000ms, [flags] { latch(*flags); }, flags);
    LogCapture logs;
    auto refused = s.submit("on-chain heartbeat");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lane_refusal_text("on-chain heartbeat"));
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(lines_with(logs.take(), "operator submit lane: REFUSED").size(), 1u);
  }
}

TEST(NodeServicesSubmitLane, AnAttemptCountsOnlyWhenItsOwnTransactionIsStored) {
  {
    // The nonce stays at 7: three attempts, each rebuilt at once, then the error.
    ScriptedLane s;
    s.state->set_nonce(7);
    LogCapture logs;
    auto r = s.submit();
    const std::string out = logs.take();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "auto-enroll: not applied after 3 attempts (last nonce tried Some(7))");
    const auto lines = lines_with(out, "operator submit lane: submission not applied — refreshing nonce and rebuilding "
                                       "immediately (not waiting for next tick)");
    ASSERT_EQ(lines.size(), 3u) << out;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(field_of(lines[i], "attempt"), std::to_string(i));
      EXPECT_EQ(field_of(lines[i], "submitted_nonce"), "7");
      EXPECT_EQ(field_of(lines[i], "refreshed_nonce"), "7");
      EXPECT_EQ(field_of(lines[i], "label"), "auto-enroll");
    }
    EXPECT_EQ(s.drain().size(), 3u);
    EXPECT_EQ(s.clock->elapsed_ms(), 3 * 5000);  // 200 polls of 25 ms per attempt, no pause between
  }
  {
    // Another transaction of the account moves the nonce: not this one applied.
    ScriptedLane s;
    s.state->set_nonce(7);
    int polls = 0;
    s.clock->on_sleep = [&] {
      for (Transaction& tx : s.drain()) {
        if (++polls == 1) s.state->set_nonce(8);  // a wallet's transaction took nonce 7
        else s.state->apply(tx);
      }
    };
    LogCapture logs;
    auto r = s.submit();
    const std::string out = logs.take();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 8u);
    const auto lines = lines_with(out, "operator submit lane: submission not applied");
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(field_of(lines[0], "submitted_nonce"), "7");
    EXPECT_EQ(field_of(lines[0], "refreshed_nonce"), "8");
  }
  {
    // This submission's transaction is stored just after its wait gave up: the next attempt
    // ends the submission with success and builds nothing.
    ScriptedLane s(16, 100ms);
    s.state->set_nonce(3);
    std::vector<Transaction> held;
    s.clock->on_sleep = [&] {
      for (Transaction& tx : s.drain()) held.push_back(std::move(tx));
    };
    s.state->on_read = [&](const std::string& name, int n) {
      // Reads of the account: the baseline, four polls, then the refreshed nonce.
      if (name == "account" && n == 6 && !held.empty()) s.state->apply(held.front());
    };
    LogCapture logs;
    auto r = s.submit();
    const std::string out = logs.take();
    ASSERT_TRUE(r) << r.error() << out;
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(lines_with(out, "operator submit lane: submission not applied").size(), 1u);
  }
  {
    // Stored while the next attempt reads its nonce: that attempt would take the next nonce, and
    // a second transaction on it would apply too (a bond posted twice). The submission ends with
    // the stored one.
    ScriptedLane s(16, 100ms);
    s.state->set_nonce(3);
    std::vector<Transaction> held;
    s.clock->on_sleep = [&] {
      for (Transaction& tx : s.drain()) held.push_back(std::move(tx));
    };
    s.state->on_read = [&](const std::string& name, int n) {
      // Reads of the account: the baseline, four polls, the refreshed nonce, the next baseline.
      if (name == "account" && n == 7 && !held.empty()) s.state->apply(held.front());
    };
    auto r = s.submit();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(s.drain().empty());
  }
  {
    // Caught inside the bracket that applies it (the account written, the vertex not yet): the
    // next attempt builds on the committed nonce, the one the bracket is taking, never on the
    // next one, where a second transaction would apply too; the stored one ends the submission.
    ScriptedLane s(16, 100ms);
    s.state->set_nonce(3);
    std::vector<Transaction> held;
    bool applying = false;
    s.clock->on_sleep = [&] {
      for (Transaction& tx : s.drain()) held.push_back(std::move(tx));
      if (applying) s.state->finish_apply(held.front());
      applying = false;
    };
    s.state->on_read = [&](const std::string& name, int n) {
      // Reads of the account: the baseline, four polls, then the refreshed nonce.
      if (name == "account" && n == 6 && !held.empty()) {
        s.state->begin_apply(held.front());
        applying = true;
      }
    };
    auto r = s.submit();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 3u);
    ASSERT_FALSE(held.empty());
    for (const Transaction& tx : held) EXPECT_EQ(tx.nonce, 3u);
    EXPECT_TRUE(s.drain().empty());
  }
  {
    // The earlier attempt's vertex cannot be read: the submission ends with the store's error,
    // not with a rebuilt transaction on the nonce that attempt may have taken.
    ScriptedLane s(16, 100ms);
    s.state->set_nonce(3);
    std::vector<Transaction> held;
    s.clock->on_sleep = [&] {
      for (Transaction& tx : s.drain()) held.push_back(std::move(tx));
    };
    s.state->on_read = [&](const std::string& name, int n) {
      if (name == "account" && n == 6 && !held.empty()) {
        s.state->apply(held.front());
        std::lock_guard lk(s.state->m);
        s.state->failing.insert("has_vertex");
      }
    };
    auto r = s.submit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "storage error: has_vertex unreadable");
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(s.drain().empty());
  }
  {
    // Applied at once: still reported only after the first poll's sleep.
    ScriptedLane s;
    s.clock->on_sleep = [&] {
      for (Transaction& tx : s.drain()) s.state->apply(tx);
    };
    auto r = s.submit();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(s.clock->sleeps(), 1);
    EXPECT_EQ(s.clock->elapsed_ms(), 25);
  }
}

TEST(NodeServicesSubmitLane, TheStoreAnswersTheNonceOnlyBetweenBrackets) {
  LoopWorld w;
  auto state = fleet_state_of(w.world.db);
  const AccountId& id = w.key(0).id;
  TxId absent{};
  absent.bytes.fill(0x5A);
  const std::vector<TxId> ids = {w.world.db->get_dag_tips()->front(), absent};
  auto v = state->committed_nonce(id, ids);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->nonce, w.world.nonce_of(id));
  EXPECT_EQ((*v)->stored, (std::vector<bool>{true, false}));
  // Inside a bracket that moves the nonce, the view is the state the bracket builds on.
  const Nonce before = (*v)->nonce;
  ASSERT_TRUE(w.world.db->begin_atomic());
  auto account = w.world.db->get_account(id);
  ASSERT_TRUE(account && *account);
  (*account)->nonce = before + 1;
  ASSERT_TRUE(w.world.db->put_account(**account));
  v = state->committed_nonce(id, ids);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->nonce, before);
  ASSERT_TRUE(w.world.db->commit_atomic());
  v = state->committed_nonce(id, ids);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->nonce, before + 1);
  // A vertex the store cannot read is an error, not an absent vertex.
  w.world.db->set_store_fault(state::StoreFault{{}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
                                                  if (t == state::Tree::vertices) return "vertex tree unreadable";
                                                  return std::nullopt;
                                                }});
  v = state->committed_nonce(id, ids);
  w.world.db->set_store_fault(state::StoreFault{});
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("vertex tree unreadable"), std::string::npos) << v.error().message();
}

TEST(NodeServicesSubmitLane, NoSignatureOverAChainIdentityThatIsNot32Bytes) {
  LoopWorld w;
  ASSERT_TRUE(w.world.db->put_meta("genesis_params_root", Bytes(31, 0xAB)));
  TaskRuntime rt;
  bool signed_any = false;
  SubmitLane::Config c;
  c.account = w.key(0).id;
  c.state = fleet_state_of(w.world.db);
  c.pipeline = w.ch.node_tx.sender;
  c.clock = std::make_shared<VirtualClock>(kGenesisTs + 60);
  c.blocking = rt.blocking();
  c.after_signing = [&] { signed_any = true; };
  SubmitLane lane(std::move(c));
  auto r = rt.run(lane.submit("on-chain heartbeat", {}, signer_of_dev(w.key(0)), 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "storage error: committed genesis chain identity must contain 32 bytes");
  EXPECT_FALSE(signed_any);
  EXPECT_FALSE(w.ch.node_tx.receiver.try_receive().has_value());
}

TEST(NodeServicesSubmitLane, TwoCallersAreServedOneAfterTheOther) {
  ScriptedLane s;
  s.state->set_nonce(40);
  std::vector<Nonce> queued;
  s.clock->on_sleep = [&] {
    for (Transaction& tx : s.drain()) {
      queued.push_back(tx.nonce);
      s.state->apply(tx);
    }
  };
  auto strand = [&] { return asio::make_strand(s.rt.rt->impl().workers); };
  auto a = asio::co_spawn(strand(), s.lane->submit("on-chain heartbeat", {}, s.key, 0), asio::use_future);
  auto b = asio::co_spawn(strand(), s.lane->submit("auto-enroll", {}, s.key, 0), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // The second was built only once the first had been applied: on the next nonce.
  EXPECT_EQ(std::set<Nonce>({*ra, *rb}), std::set<Nonce>({40, 41}));
  EXPECT_EQ(queued, std::vector<Nonce>({40, 41}));
}

}  // namespace submit_lane_cases
}  // namespace
}  // namespace tesmir::node::test
