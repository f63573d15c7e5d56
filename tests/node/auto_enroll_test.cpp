// Auto-enrolment: what each opt-in plans on which records, the one expansion transaction and
// its payload, the funding wait with its throttle and pauses in virtual time, the supply-halt
// stop before any read, a failed submission, and the whole expansion applied by the apply
// loop's fixture until the task sees nothing missing.
#include <gtest/gtest.h>

#include "core/actions/child_chains.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/actions/verifiers.hpp"
#include "crypto/blake3.hpp"
#include "node/apply_fixture.hpp"
#include "node/auto_enroll.hpp"
#include "node/fleet_fixture.hpp"
#include "node/submit_lane.hpp"
#include "state/engine/engine.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::node::test {
namespace {
namespace auto_enroll_cases {

using namespace std::chrono_literals;

// Fills the whole 32-byte seed with one value, so the same number gives the same keys and account
// on every call. The tests rely on this to name an account twice, once as configured and once as
// expected.
std::shared_ptr<const ::tesmir::KeyPair> keypair(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto out = std::make_shared<::tesmir::KeyPair>();
  out->keys = *crypto::mldsa44::keygen(s);
  return out;
}

// Seeds 1 and 2 serve as payees; the operator's own key uses seed 9, so a payee is never the
// operator itself.
AccountId account_of(std::uint8_t seed) { return keypair(seed)->account_id(); }

// The task over a scripted state; every transaction it queues is applied at the lane's next
// poll (the scripted state stores it and moves the nonce), and recorded.
struct World {
  TaskRuntime rt;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<ScriptedState> state = std::make_shared<ScriptedState>();
  Channel<Transaction> queue = make_channel<Transaction>(16);
  std::shared_ptr<const ::tesmir::KeyPair> key = keypair(9);
  // The lane holds this same object, so a test that sets a latch here before the run is seen by
  // the lane.
  std::shared_ptr<engine::EngineLatches> latches = std::make_shared<engine::EngineLatches>();
  std::shared_ptr<SubmitLane> lane;
  std::vector<Transaction> sent;
  std::vector<std::int64_t> sleeps_at;  // virtual seconds at each pause of the task
  World() {
    SubmitLane::Config c;
    c.account = key->account_id();
    c.state = state;
    c.pipeline = queue.sender;
    c.clock = clock;
    c.blocking = rt.blocking();
    c.latches = latches;
    lane = std::make_shared<SubmitLane>(std::move(c));
    // Nothing runs beside the task to empty the queue, so this hook is what makes a submission
    // land. The clock has already advanced when it is called: after the check at 0 the first value
    // recorded is 30.
    clock->on_sleep = [this] {
      sleeps_at.push_back(clock->elapsed());
      while (auto tx = queue.receiver.try_receive()) {
        sent.push_back(*tx);
        state->apply(*tx);
      }
    };
  }
  // Hands the task the same key, state, lane and clock that the fixture keeps, so what a test
  // changes in the state is what the task reads.
  AutoEnroll config(std::optional<std::string> payee, bool earn) {
    return AutoEnroll{std::move(payee), earn, key, state, lane, 0, clock};
  }
  // Returns once the task ends or the clock's horizon is reached. A test whose task neither
  // completes nor stops by itself has to set the horizon first.
  std::string run(std::optional<std::string> payee, bool earn) {
    LogCapture logs;
    rt.run(run_auto_enroll(config(std::move(payee), earn)));
    return logs.take();
  }
  // Replaces the balance rather than adding to it. An absent account is created first, so funding
  // with 0 still leaves an account that exists and holds nothing.
  void fund(Balance velkins) {
    std::lock_guard lk(state->m);
    if (!state->account_view) state->account_view = AccountView{};
    state->account_view->balance = velkins;
  }
};

// Each row sets the records on chain, runs the task and compares the log, the number of
// transactions and every action in them.
TEST(NodeServicesAutoEnroll, WhatEachOptInPlansAndSubmits) {
  const std::string payee = account_of(1).to_b58();
  const std::string other = account_of(2).to_b58();
  struct Case {
    std::string name;
    std::optional<std::string> payee;
    bool earn;
    bool enrolled;
    std::optional<std::string> bound;  // Base58 of the bound payee
    std::optional<std::string> provider;
    Balance balance;
    std::vector<std::string> labels;  // empty: complete at once, nothing signed
    bool completes = true;            // once what was submitted is on chain
  };
  // The balances are exactly the bonds each row needs: 1,000,000,000 to enrol plus 10,000,000,000
  // to register gives 11,000,000,000. Binding a payee takes no bond, so those rows submit with a
  // balance of 0.
  const Case cases[] = {
      {"payee bound already", payee, false, true, payee, std::nullopt, 0, {}},
      {"another payee bound", payee, false, true, other, std::nullopt, 0, {"operator_profile"}},
      // The bound account's hexadecimal text is not its Base58 text: never bound, bound again at every check.
      {"payee configured in hexadecimal", crypto::hex_encode(account_of(1).bytes), false, true, payee, std::nullopt, 0,
       {"operator_profile"}, false},
      {"earning, nothing on chain", std::nullopt, true, false, std::nullopt, std::nullopt, 11'000'000'000,
       {"enroll_operator", "register_provider_storage"}},
      {"a storage provider in mixed case", std::nullopt, true, true, std::nullopt, "Storage-Provider", 0, {}},
      {"a provider of another class", std::nullopt, true, true, std::nullopt, "court", 10'000'000'000,
       {"register_provider_storage"}},
      {"everything, funded", payee, true, false, std::nullopt, std::nullopt, 11'000'000'000,
       {"enroll_operator", "operator_profile", "register_provider_storage"}},
  };
  // A fresh World for each row keeps records, sent transactions and log lines of one case out of
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.fund(c.balance);
    w.state->enrolled = c.enrolled;
    if (c.bound) w.state->payee = *AccountId::from_b58(*c.bound);
    w.state->provider = c.provider;
    // What the submission applied shows up as the records the next check reads.
    w.state->on_read = [&](const std::string& name, int) {
      // Until a transaction has left the queue the records stay as the row set them. After that
      // they all change together at the read of the enrolment, so a later check finds the
      // expansion finished.
      if (name != "enrolled" || w.sent.empty()) return;
      w.state->enrolled = true;
      // Uses the Base58 text declared above the table, not the row's own, which may be
      // hexadecimal. The record on chain is the right account in both cases; what differs is the
      // text it is compared with.
      if (c.payee) w.state->payee = *AccountId::from_b58(payee);
      if (c.earn) w.state->provider = "storage";
    };
    // Twenty seconds is shorter than the 30-second pause between early checks, so the run ends
    // before a second check can submit the same binding again and the count of one transaction
    // holds.
    if (!c.completes) w.clock->set_horizon(std::chrono::seconds(20));
    const std::string out = w.run(c.payee, c.earn);
    ASSERT_EQ(lines_with(out, "auto-enroll: armed (will expand missing opted-in bonds when funded)").size(), 1u) << out;
    const auto complete = lines_with(out, "auto-enroll: complete — is_operator + opted storage paths satisfied");
    ASSERT_EQ(complete.size(), c.completes ? 1u : 0u) << out;
    if (c.completes) {
      EXPECT_EQ(field_of(complete[0], "operator"), w.key->account_id().to_b58());
    }
    // No pause at all shows that the first check already found everything in place and ended the
    // task.
    if (c.labels.empty()) {
      EXPECT_TRUE(w.sent.empty());
      EXPECT_EQ(w.sleeps_at.size(), 0u);
      continue;
    }
    // Whatever is missing, up to three actions, travels in one transaction.
    ASSERT_EQ(w.sent.size(), 1u) << out;
    const auto signing = lines_with(out, "auto-enroll: signing single expansion transaction");
    ASSERT_EQ(signing.size(), 1u);
    EXPECT_NE(signing[0].find("labels=" + debug_list(c.labels) + " actions=" + std::to_string(c.labels.size())),
              std::string::npos)
        << signing[0];
    EXPECT_EQ(lines_with(out, "auto-enroll: submitted expansion txs; re-checking next tick").size(), 1u);
    const auto& actions = w.sent[0].actions;
    ASSERT_EQ(actions.size(), c.labels.size());
    // Labels and actions are matched by index, so this also fixes their order: enrolment, then
    // payee record, then provider.
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (c.labels[i] == "enroll_operator") {
        const auto* e = actions[i].get_if<EnrollOperator>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->bond_velkins, 1'000'000'000u);
        EXPECT_EQ(e->node_commitment, Bytes32{});
      } else if (c.labels[i] == "register_provider_storage") {
        const auto* p = actions[i].get_if<RegisterProvider>();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->provider_class, "storage");
        EXPECT_EQ(p->jurisdictions, std::vector<std::string>{"global"});
        EXPECT_EQ(p->bond_amount, 10'000'000'000u);
        EXPECT_FALSE(p->require_identity_verified.has_value());
      } else {
        const auto* r = actions[i].get_if<ChildChainRecord>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->namespace_, "operator_profile");
        EXPECT_EQ(r->record_id, "op_profile:" + w.key->account_id().to_b58());
        // The payload carries the payee exactly as configured, so the hexadecimal row expects
        // hexadecimal text here.
        EXPECT_EQ(r->payload, "{\"payee\":\"" + *c.payee + "\"}");
        EXPECT_EQ(r->payload_hash, crypto::blake3(bytes_of(r->payload)));
        EXPECT_FALSE(r->previous_record_id.has_value());
        // The owner signs the payload bytes themselves, not their hash. The helper answers with
        // text, hence the comparison with a string.
        EXPECT_EQ(noble_verify(w.key->keys.public_key, bytes_of(r->payload), r->owner_signature), "true");
      }
    }
  }
  // With neither opt-in there is nothing to watch for, and the spawn reports false.
  World none;
  EXPECT_FALSE(spawn_auto_enroll(*none.rt.rt, none.config(std::nullopt, false)));
}

TEST(NodeServicesAutoEnroll, WaitsForFundingOnItsScheduleAndNeverSignsShort) {
  World w;
  w.fund(10'999'999'999);  // one velkin short of 11,000 QV
  w.clock->set_horizon(std::chrono::seconds(600 + 20 * 120));  // the check at 40 is the last
  const std::string out = w.run(std::nullopt, true);
  EXPECT_TRUE(w.sent.empty());
  const auto waiting = lines_with(out, "auto-enroll: waiting for operator account funding");
  ASSERT_EQ(waiting.size(), 23u) << out;  // checks 0 to 19, 20, 30 and 40
  // The log shows whole QV rounded down, a million velkins each: 10,999,999,999 prints as 10999,
  // though only one velkin is lacking.
  for (const std::string& line : waiting) {
    EXPECT_EQ(field_of(line, "have_qv"), "10999");
    EXPECT_EQ(field_of(line, "need_qv"), "11000");
  }
  ASSERT_EQ(w.sleeps_at.size(), 40u);  // the pause after the check at 40 is past the horizon
  // The first twenty pauses last 30 seconds and the later ones 120. Entry 19 is 30 * 20 = 600,
  // entry 20 is 600 + 120 = 720, and entry 39 is 600 + 120 * 20 = 3000, which is the horizon
  // itself.
  for (std::size_t i = 0; i < w.sleeps_at.size(); ++i) {
    const std::int64_t expected = i < 20 ? 30 * static_cast<std::int64_t>(i + 1) : 600 + 120 * static_cast<std::int64_t>(i - 19);
    EXPECT_EQ(w.sleeps_at[i], expected) << i;
  }
}

TEST(NodeServicesAutoEnroll, AHaltOrAFailedSubmissionPostsNoBond) {
  {
    World w;
    // Latched before the run starts. No horizon is needed, because the task stops by itself.
    w.latches->apply_latched.store(true);
    const std::string out = w.run(std::nullopt, true);
    EXPECT_EQ(lines_with(out, "auto-enroll: armed").size(), 1u);
    const auto stopped = lines_with(out, "auto-enroll: STOPPED — this node latched a supply halt.");
    ASSERT_EQ(stopped.size(), 1u) << out;
    EXPECT_NE(stopped[0].find(" ERROR tesmir_node::fleet_comms::auto_enroll: "), std::string::npos);
    EXPECT_EQ(w.state->total_reads(), 0);
    EXPECT_TRUE(w.sent.empty());
  }
  {
    World w;
    w.fund(11'000'000'000);
    // The bonds are funded and the records behind the plan can be read, so this failure comes
    // after planning, on the way to submission.
    w.state->failing = {"identity"};
    // A check that falls exactly on the horizon still runs, which is why 60 seconds gives three
    // attempts and not two.
    w.clock->set_horizon(std::chrono::seconds(60));
    const std::string out = w.run(std::nullopt, true);
    const auto failed = lines_with(out, "auto-enroll: attempt failed (will retry)");
    ASSERT_EQ(failed.size(), 3u) << out;  // checks at 0, 30 and 60 s
    EXPECT_NE(failed[0].find("error=storage error: identity unreadable"), std::string::npos) << failed[0];
    EXPECT_TRUE(w.sent.empty());
  }
  for (const char* record : {"enrolled", "payee", "storer", "provider"}) {
    // A record that cannot be read is not an absent one: enrolled, bound and registered, with
    // the funds for every bond, the node posts none of them again.
    SCOPED_TRACE(record);
    World w;
    w.fund(11'000'000'000);
    w.state->enrolled = true;
    w.state->payee = account_of(1);
    w.state->storer = true;
    w.state->provider = "storage";
    w.state->failing = {record};
    w.clock->set_horizon(std::chrono::seconds(30));
    // Both opt-ins are on so that the check has reason to read each of the four records; with one
    // left out, its fault might never be met.
    const std::string out = w.run(account_of(1).to_b58(), true);
    const auto failed = lines_with(out, "auto-enroll: attempt failed (will retry)");
    ASSERT_EQ(failed.size(), 2u) << out;
    EXPECT_NE(failed[0].find("error=storage error: " + std::string(record) + " unreadable"), std::string::npos)
        << failed[0];
    EXPECT_TRUE(lines_with(out, "auto-enroll: signing").empty()) << out;
    EXPECT_TRUE(w.sent.empty());
  }
}

// Runs the task against a real database and apply loop instead of the scripted state, so the
// actions must pass admission and not merely look right.
TEST(NodeServicesAutoEnroll, TheExpansionIsAppliedAndTheTaskEnds) {
  LoopWorld w;
  ApplyLoop loop(w.context());
  TaskRuntime rt;
  auto clock = std::make_shared<VirtualClock>(kGenesisTs + 60);
  const DevKey& op = w.key(0);
  const std::string payee = w.key(1).id.to_b58();
  std::vector<std::string> applied;
  // Plays the part of the scripted hook, but through the loop. Only a transaction found stored
  // afterwards is counted, so a refused one leaves the list empty and fails the test.
  clock->on_sleep = [&] {
    while (auto tx = w.ch.node_tx.receiver.try_receive()) {
      loop.process(*tx, std::nullopt, false, nullptr);
      if (w.stored(tx->tx_id)) applied.push_back(verbs_text(*tx));
    }
  };
  auto key = std::make_shared<::tesmir::KeyPair>();
  std::copy(op.public_key.begin(), op.public_key.end(), key->keys.public_key.begin());
  key->keys.secret_key = op.secret_key;
  // Reads the same database the loop writes to, which is how the next check learns that the
  // expansion was applied.
  auto state = fleet_state_of(w.world.db);
  SubmitLane::Config c;
  c.account = op.id;
  c.state = state;
  c.pipeline = w.ch.node_tx.sender;
  c.clock = clock;
  c.blocking = rt.blocking();
  auto lane = std::make_shared<SubmitLane>(std::move(c));
  // Bounds the run should the expansion never be accepted; the completion line expected below
  // shows that the task ended before that.
  clock->set_horizon(std::chrono::seconds(3600));
  LogCapture logs;
  rt.run(run_auto_enroll(AutoEnroll{payee, true, key, state, lane, 0, clock}));
  const std::string out = logs.take();
  ASSERT_EQ(applied.size(), 1u) << out;
  EXPECT_EQ(applied[0], R"(["EnrollOperator", "ChildChainRecord", "RegisterProvider"])");
  EXPECT_EQ(lines_with(out, "auto-enroll: complete").size(), 1u) << out;
  // The outcome is read back from the database itself, so the test does not rest on the log alone.
  EXPECT_TRUE(state::is_node_rewards_enrolled(*w.world.db, op.id).value());
  EXPECT_EQ(state::get_operator_payee(*w.world.db, op.id).value(), w.key(1).id);
  auto provider = state::get_provider(*w.world.db, op.id).value();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->provider_class, "storage");
}

}  // namespace auto_enroll_cases
}  // namespace
}  // namespace tesmir::node::test
