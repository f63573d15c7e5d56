// Transaction submission: the pre-admission checks against the development genesis, their
// refusal texts, the frontier stall, the hexadecimal methods and the queue answers.
#include <gtest/gtest.h>

#include <vector>

#include "core/clock.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "rpc/method_table.hpp"
#include "rpc/submit.hpp"
#include "rpc/builder.hpp"
#include "rpc/context.hpp"
#include "rpc/submit_guards.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"

namespace tesmir::rpc {
namespace {

using namespace tesmir::engine::testing;

// A pipeline that records what it is given, or refuses when full.
struct Pipe {
  // Kept in the order sent. The tests read its size to show that a refused transaction never
  // reached the pipeline.
  std::vector<Transaction> queued;
  // While set, send returns false and stores nothing, which submit_transaction reports as a full
  // queue.
  bool full = false;
  // Captures this, so a copied Pipe would still write to the one it was copied from. The fixture
  // keeps a single Pipe and hands out the address of send.
  TxSend send = [this](Transaction tx) {
    if (full) return false;
    queued.push_back(std::move(tx));
    return true;
  };
};

struct SubmitWorld : ::testing::Test {
  World w;
  Pipe pipe;
  FixedClock clock{kGenesisTs + 100};
  // Holds borrowed pointers into the fixture, so a later change to pipe.full or to the clock is
  // seen even by a SubmitDeps made earlier.
  SubmitDeps deps() { return SubmitDeps{&*w.engine, &pipe.send, &clock}; }

  // Gives the latest timestamp among the tips, or 0 when none can be dated, so a caller has to
  // check for a positive value before building times on it.
  Timestamp newest_tip_ts() {
    Timestamp newest = 0;
    for (const TxId& t : w.tips()) {
      auto v = w.db->get_vertex(t);
      // Two layers are tested: v says whether the read succeeded, *v whether the vertex is stored.
      // A tip failing either is skipped.
      if (v && *v) newest = std::max(newest, (*v)->transaction.timestamp);
    }
    return newest;
  }
  // at() throws when the World has too few keys, which is why the tests assert the key count
  // first.
  const DevKey& alice() { return w.keys.at(0); }
  const DevKey& bob() { return w.keys.at(1); }
  Transaction pay(Timestamp ts, Balance amount = 5) { return w.tx(alice(), {transfer(bob().id, amount)}, ts); }
};

// The name is either a slot, such as reserved_u64_02, or a claim written as slot_claim:name; the
// claims in these tests carry the value 0.
Action param_update(std::string name, u128 value) {
  GovernanceParamUpdate u;
  u.param_name = std::move(name);
  u.value = value;
  return Action(std::move(u));
}

TEST_F(SubmitWorld, AcceptedTransactionIsQueuedAndAnsweredWithItsId) {
  ASSERT_GE(w.keys.size(), 2u);
  Transaction tx = pay(kGenesisTs + 50);
  auto r = submit_transaction(deps(), tx, "sendTransaction");
  ASSERT_TRUE(r) << r.error().message;
  // At this layer the id is bare hex; the JSON quotes around it belong to the method's reply.
  EXPECT_EQ(*r, crypto::hex_encode(tx.tx_id.bytes));
  ASSERT_EQ(pipe.queued.size(), 1u);
  EXPECT_EQ(pipe.queued[0].tx_id, tx.tx_id);
}

TEST_F(SubmitWorld, RefusalsCarryTheErrorTextUnderMinus32003) {
  ASSERT_GE(w.keys.size(), 2u);
  Transaction deed_pair = w.tx(alice(), {Action(NativeQvDeedFund{}), transfer(bob().id, 1)}, kGenesisTs + 50);
  Transaction deed_exhausted = w.tx(alice(), {Action(NativeQvDeedFund{})}, kGenesisTs + 50);
  deed_exhausted.nonce = UINT64_MAX;
  // Signed again after the nonce is edited, so that the signature covers the nonce actually sent.
  // The wrong_nonce case below needs the same.
  w.sign(deed_exhausted, alice());
  Transaction wrong_nonce = pay(kGenesisTs + 50);
  wrong_nonce.nonce += 7;
  w.sign(wrong_nonce, alice());
  // Read from the store and not written as a constant, so the expected text follows the World:
  // with a stored nonce of 0 it would read "expected 0, got 7".
  const Nonce stored = w.nonce_of(alice().id);

  struct Case {
    const char* name;
    Transaction tx;
    std::string message;
  };
  // Each row should break one rule, and its text is compared in full. For the timestamps
  // parent_max is 0, so the ceiling is 0 + 32503680000: 32503680001 is one past it, and -1 is
  // refused with the same wording.
  std::vector<Case> cases = {
      {"one second past the ceiling", pay(32'503'680'001),
       "vertex timestamp 32503680001 too far in future: parent_max=0, max_skew=32503680000s"},
      {"negative timestamp", pay(-1), "vertex timestamp -1 too far in future: parent_max=0, max_skew=32503680000s"},
      {"deed beside another action", deed_pair, "native QV deed command must be the transaction's sole action"},
      {"deed with the last nonce", deed_exhausted, "native QV deed account nonce is exhausted"},
      {"birth evaluations above 64", w.tx(alice(), {param_update("reserved_u64_02", 65)}, kGenesisTs + 50),
       "account_birth_evals (reserved_u64_02) is bounded 0..=64; 65 would read as 64 anyway"},
      {"nonce not the stored one", wrong_nonce,
       "invalid nonce: expected " + std::to_string(stored) + ", got " + std::to_string(stored + 7)},
  };
  for (auto& c : cases) {
    auto r = submit_transaction(deps(), c.tx, "sendTransaction");
    // ASSERT and not EXPECT, because the lines after it read r.error(), which exists only on a
    // refusal.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, code::kAdmission) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(pipe.queued.empty());
}

TEST_F(SubmitWorld, CeilingItselfAndBoundaryValuesPass) {
  ASSERT_GE(w.keys.size(), 2u);
  // Step 3 passes at the ceiling; the clock then sits well behind, which is no stall.
  EXPECT_TRUE(check_submission(*w.engine, pay(32'503'680'000), kGenesisTs + 100));
  // 64 is the last value inside 0..=64; the table of refusals above covers 65.
  EXPECT_TRUE(check_submission(*w.engine, w.tx(alice(), {param_update("reserved_u64_02", 64)}, kGenesisTs + 50),
                               kGenesisTs + 100));
  // Unclaimed signal deposit slot: the range does not apply.
  EXPECT_TRUE(check_submission(*w.engine, w.tx(alice(), {param_update("reserved_u64_04", 999'999)}, kGenesisTs + 50),
                               kGenesisTs + 100));
}

TEST_F(SubmitWorld, SignalDepositRangeAppliesOnceTheSlotIsBeingClaimed) {
  ASSERT_GE(w.keys.size(), 2u);
  // The claim travels in the same transaction as the value, with nothing put in the store, and
  // that is enough to bring the range in. 999,999 is one below the minimum of 1,000,000; the
  // preceding test shows the same value passing without a claim.
  Transaction tx = w.tx(alice(),
                        {param_update("reserved_u64_04_claim:signal_publisher_deposit_velkins_v1", 0),
                         param_update("reserved_u64_04", 999'999)},
                        kGenesisTs + 50);
  auto r = check_submission(*w.engine, tx, kGenesisTs + 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "signal_publisher_deposit_velkins_v1 (reserved_u64_04) is bounded 1000000..=100000000000 velkins "
            "(1..=100,000 QV); 999999 would make every signal Bind and Sample fail closed");
}

// A claim the store cannot read is the store's error: read as no claim, the range would not
// apply and a deposit that fails every signal closed would be let through.
struct ReadErrorsSubmit : SubmitWorld {};

// A value its range refuses is judged against the slot's claim only once the claim is read: a
// claim the store cannot read fails the submission with the store's error, for the signal
// deposit and the deed horizon alike.
TEST_F(ReadErrorsSubmit, AClaimTheStoreCannotReadFailsTheSubmission) {
  ASSERT_GE(w.keys.size(), 1u);
  struct Case {
    const char* slot;
    std::uint64_t value;
  };
  // Both values lie outside their slot's range, so the outcome turns on the claim. If the failed
  // read counted as no claim, these submissions would pass.
  for (const Case& c : {Case{"reserved_u64_04", 999'999}, Case{"reserved_u64_05", 1}}) {
    SCOPED_TRACE(c.slot);
    // Built before the fault is set, so that only the check runs against the failing store.
    const Transaction tx = w.tx(alice(), {param_update(c.slot, c.value)}, kGenesisTs + 50);
    const std::string claim_key = std::string(c.slot) + "_claim";
    w.db->set_store_fault(
        state::StoreFault({}, [claim_key](state::Tree t, state::ByteView key) -> std::optional<std::string> {
          // Returning nullopt lets a read through. The match is on the tree and the exact key, so
          // a read of the slot's value or of any other key still works.
          if (t != state::Tree::meta || std::string(key.begin(), key.end()) != claim_key) return std::nullopt;
          return "claim read failed";
        }));
    auto r = check_submission(*w.engine, tx, kGenesisTs + 100);
    // Removed before the assertions, because a failing ASSERT leaves the test at once; the next
    // slot also has to start from a healthy store.
    w.db->set_store_fault({});
    ASSERT_FALSE(r);
    // The kind separates a failed read from a range refusal, which would be an error too.
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
    EXPECT_NE(r.error().message().find("claim read failed"), std::string::npos) << r.error().message();
  }
}

TEST_F(SubmitWorld, SignalRecordsPassTheEnvelopeCheckOnceTheRegistryIsLive) {
  ASSERT_GE(w.keys.size(), 1u);
  auto signal = [](std::string payload) {
    ChildChainRecord r;
    r.namespace_ = "signal";
    r.record_id = "signal:halt";
    // The hash has to be taken before the payload is moved into the record; in the other order it
    // would be computed over a moved-from string.
    r.payload_hash = crypto::blake3(std::string_view(payload));
    r.payload = std::move(payload);
    return Action(std::move(r));
  };
  // The same transaction is judged twice, so the two meta entries written in between are the only
  // difference between acceptance and refusal.
  const Transaction tx = w.tx(alice(), {signal("0100")}, kGenesisTs + 50);
  EXPECT_TRUE(check_submission(*w.engine, tx, kGenesisTs + 100)) << "the registry is dormant: unchecked";
  auto put = [&](std::string_view key, std::string_view value) {
    // Inside a lambda ASSERT leaves only the lambda: the test is marked failed but goes on.
    ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
  };
  // The claim is stored as a JSON string, quotes included, and the activation time as decimal
  // text. Genesis time lies before both the transaction (+50) and the clock (+100), so the
  // registry counts as live.
  put("reserved_activation_ts_01_claim", "\"signal_registry_activation_v1\"");
  put("reserved_activation_ts_01", std::to_string(kGenesisTs));
  auto r = check_submission(*w.engine, tx, kGenesisTs + 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: envelope shorter than its version and kind");
}

TEST_F(SubmitWorld, SignalFeeParametersMayOnlyFall) {
  ASSERT_GE(w.keys.size(), 1u);
  const std::string claim = "reserved_u64_06_claim:signal_fee_halving_years_v1";
  // Puts the claim and the value in one transaction, so the fee rule applies to the slot even
  // while the store holds no claim for it.
  auto judge = [&](u128 value) {
    return check_submission(*w.engine, w.tx(alice(), {param_update(claim, 0), param_update("reserved_u64_06", value)},
                                            kGenesisTs + 50),
                            kGenesisTs + 100);
  };
  EXPECT_TRUE(judge(2));  // the default is the ceiling
  auto above = judge(3);
  ASSERT_FALSE(above);
  EXPECT_TRUE(above.error().message().starts_with("native reference v2: signal_fee_halving_years_v1 (reserved_u64_06)"))
      << above.error().message();

  // Claim and value now both come from the store, which lowers the ceiling from the default 2 to
  // 1. So 2, accepted a few lines up, is refused as a raise, while 1 equals the current value and
  // passes.
  ASSERT_TRUE(w.db->put_meta("reserved_u64_06_claim", Bytes{'"', 's', 'i', 'g', 'n', 'a', 'l', '_', 'f', 'e', 'e', '_',
                                                            'h', 'a', 'l', 'v', 'i', 'n', 'g', '_', 'y', 'e', 'a', 'r',
                                                            's', '_', 'v', '1', '"'}));
  ASSERT_TRUE(w.db->put_meta("reserved_u64_06", Bytes{'1'}));
  auto raise = judge(2);
  ASSERT_FALSE(raise);
  EXPECT_EQ(raise.error().message(),
            "native reference v2: signal_fee_halving_years_v1 (reserved_u64_06) may only fall: the current effective "
            "value is 1, and 2 would raise the effective use fee (Q-4d: fees never rise at consensus)");
  EXPECT_TRUE(judge(1));
}

TEST_F(SubmitWorld, OnlyTheFirstCovenantCarrierEnvelopeIsParsed) {
  ASSERT_GE(w.keys.size(), 1u);
  AttentionCovenant bad;
  // Three bytes cannot hold the 48-byte header, so parsing fails on length before any field of the
  // envelope matters.
  bad.payload = Bytes(3, 0);
  auto r = check_submission(*w.engine, w.tx(alice(), {Action(bad)}, kGenesisTs + 50), kGenesisTs + 100);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("payload is shorter than the 48-byte header"), std::string::npos)
      << r.error().message();
}

TEST_F(SubmitWorld, FrontierStallRefusesPastThreeHundredSeconds) {
  ASSERT_GE(w.keys.size(), 2u);
  const Timestamp newest = newest_tip_ts();
  ASSERT_GT(newest, 0);
  Transaction tx = pay(newest + 1);
  // The lag runs from the newest tip to the time passed in, not from the transaction. At newest +
  // 300 it is 300 s and passes; at newest + 301 it is 301 s and is refused, although the
  // transaction itself, stamped newest + 1, is only 300 s old.
  EXPECT_TRUE(check_submission(*w.engine, tx, newest + 300));
  auto r = check_submission(*w.engine, tx, newest + 301);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "feature not active: node frontier is stalled (301s behind); nothing was submitted");

  // submit_transaction takes no time argument and reads the clock in its deps, so the clock is
  // moved to reach the same 301 s lag.
  clock.set(newest + 301);
  auto answered = submit_transaction(deps(), tx, "sendTransaction");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), rpc_error(code::kAdmission, r.error().message()));
  EXPECT_TRUE(pipe.queued.empty());
}

TEST_F(SubmitWorld, DisabledVerbRefusedButGovernanceVerbsPass) {
  ASSERT_GE(w.keys.size(), 2u);
  {
    auto g = w.db->put_meta("verb_disabled:Transfer", Bytes{'1'});
    ASSERT_TRUE(g) << g.error().message();
    // The governance verb is flagged as well; without this entry the last check would pass simply
    // because nothing had disabled that verb.
    auto h = w.db->put_meta("verb_disabled:GovernanceParamUpdate", Bytes{'1'});
    ASSERT_TRUE(h);
  }
  auto r = check_submission(*w.engine, pay(kGenesisTs + 50), kGenesisTs + 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "feature not active: Transfer disabled by governance");
  EXPECT_TRUE(check_submission(*w.engine, w.tx(alice(), {param_update("reserved_u64_02", 1)}, kGenesisTs + 50),
                               kGenesisTs + 100));
}

TEST_F(SubmitWorld, EmptyActionListIsQueued) {
  ASSERT_GE(w.keys.size(), 1u);
  // No check demands at least one action, so a signed transaction with an empty list goes through
  // to the pipeline.
  auto r = submit_transaction(deps(), w.tx(alice(), {}, kGenesisTs + 50), "sendTransaction");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(pipe.queued.size(), 1u);
}

TEST_F(SubmitWorld, PipelineAnswers) {
  ASSERT_GE(w.keys.size(), 2u);
  Transaction tx = pay(kGenesisTs + 50);
  // A null pipeline pointer is answered with an internal error after the same transaction has had
  // nothing to be refused for; it is not called and does not crash.
  SubmitDeps no_pipe{&*w.engine, nullptr, &clock};
  EXPECT_EQ(submit_transaction(no_pipe, tx, "sendTransaction").error(),
            rpc_error(code::kInternal, "node tx pipeline not connected"));
  pipe.full = true;
  EXPECT_EQ(submit_transaction(deps(), tx, "sendTransaction").error(),
            rpc_error(code::kInternal, "transaction queue full"));
  // Without an engine nothing is checked: any timestamp is queued.
  pipe.full = false;
  Transaction far = tx;
  // Changed without signing again: with a null engine neither the timestamp nor the signature is
  // looked at. With an engine, a negative timestamp is refused, as the table of refusals shows.
  far.timestamp = -5;
  SubmitDeps bare{nullptr, &pipe.send, &clock};
  EXPECT_TRUE(submit_transaction(bare, far, "sendTransaction"));
  // Only the engineless call got through; the attempts without a pipeline and with a full one left
  // nothing behind.
  EXPECT_EQ(pipe.queued.size(), 1u);
}

TEST_F(SubmitWorld, HexMethodsDecodeAndApplyTheirSoleActionRule) {
  ASSERT_GE(w.keys.size(), 2u);
  const SubmitMethod* send = find_submit_method(Method::tesmir_sendTransaction);
  const SubmitMethod* cancel = find_submit_method(Method::tesmir_cancelLock);
  ASSERT_TRUE(send && cancel);
  // Methods that submit no transaction have no entry, so the lookup gives null and a caller must
  // test the pointer before using it.
  EXPECT_EQ(find_submit_method(Method::tesmir_getBalance), nullptr);

  Transaction tx = pay(kGenesisTs + 50);
  const std::string hex = crypto::hex_encode(encode_transaction_wire(tx));
  auto ok = submit_hex(deps(), *send, hex);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, crypto::hex_encode(tx.tx_id.bytes));

  // The hex is the one just accepted, holding a single transfer. It decodes well, so the refusal
  // comes from the method's own rule about its action, under the invalid-params code and not the
  // admission code.
  EXPECT_EQ(submit_hex(deps(), *cancel, hex).error(),
            rpc_error(code::kInvalidParams, "cancelLock requires exactly one CancelTimeLock action"));
  // Three digits cannot form whole bytes, so this stops at the hex step.
  auto odd = submit_hex(deps(), *send, "abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, code::kInvalidParams);
  EXPECT_TRUE(odd.error().message.starts_with("invalid hex: ")) << odd.error().message;
  // Forty digits are 20 whole bytes: valid hex, but a transaction cut short. The failure therefore
  // comes from the transaction decoder and carries the other prefix.
  auto cut = submit_hex(deps(), *send, hex.substr(0, 40));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, code::kInvalidParams);
  EXPECT_TRUE(cut.error().message.starts_with("invalid transaction encoding: ")) << cut.error().message;
  EXPECT_EQ(pipe.queued.size(), 1u);
}

// The submission readers that took a store error for a default: each now answers with the
// store's error, and the key absent keeps its fallback. Each row fails only the read its mend
// changed (a later read of the same key must not answer for it).
struct LocalFaultSubmission : SubmitWorld {
  // Fails the `k`-th read of meta `key` (1 first) with `text`.
  void fail_read(std::string key, int k, std::string text) {
    // emplace replaces any fault left from an earlier call. For k = 1 the last two values are 0
    // and 1, the bounds that single out the first read.
    fault.emplace(engine::testing::MetaReadFault{std::move(key), std::move(text), 0, k - 1, k});
    w.db->set_store_fault(fault->fault());
  }
  // Makes the store healthy again. Call it straight after the faulted operation, before any
  // assertion that may leave the test.
  void answer() { w.db->set_store_fault({}); }
  // Holds the fault object for as long as the store uses the function made from it. That function
  // refers back to its object, as the read count checked in the slot claim test shows, so a
  // temporary would not do.
  std::optional<engine::testing::MetaReadFault> fault;
};

// For core results, whose errors have a kind; RPC errors have a code instead and are checked by
// hand. A failing ASSERT here leaves only this helper, not the calling test.
template <class T>
void expect_store_error(const Result<T>& r, std::string_view text) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find(text), std::string::npos) << r.error().message();
}

TEST_F(LocalFaultSubmission, TheChainDomainTheStoreCannotReadIsItsErrorNotAnInvalidSignature) {
  ASSERT_GE(w.keys.size(), 2u);
  const Transaction tx = pay(kGenesisTs + 50);
  // A run without the fault comes first, to prove the transaction good; the refusal that follows
  // can then only stem from the failed read.
  ASSERT_TRUE(check_submission(*w.engine, tx, kGenesisTs + 100));
  fail_read("genesis_params_root", 1, "root read failed");
  auto r = check_submission(*w.engine, tx, kGenesisTs + 100);
  answer();
  expect_store_error(r, "root read failed");

  // The server builder signs over the domain it reads: a failing read queues nothing.
  KeyMaterial material{alice().public_key, Bytes(alice().secret_key.begin(), alice().secret_key.end()), {}};
  const auto key = signer_of(material);
  ASSERT_TRUE(key);
  ASSERT_TRUE(prepare_server_transaction(*w.db, *key, {transfer(bob().id, 1)}, kGenesisTs + 60, "no account"));
  fail_read("genesis_params_root", 1, "root read failed");
  auto built = prepare_server_transaction(*w.db, *key, {transfer(bob().id, 1)}, kGenesisTs + 60, "no account");
  answer();
  ASSERT_FALSE(built);
  // The builder answers with an RPC error, so a store failure shows as the internal code with the
  // store's text inside the message.
  EXPECT_EQ(built.error().code, code::kInternal);
  EXPECT_NE(built.error().message.find("root read failed"), std::string::npos) << built.error().message;
}

TEST_F(LocalFaultSubmission, TipsTheStoreCannotReadFailTheFrontierCheck) {
  ASSERT_GE(w.keys.size(), 2u);
  const Transaction tx = pay(kGenesisTs + 50);
  const auto tips = w.tips();
  ASSERT_FALSE(tips.empty());
  const TxId tip = tips.front();
  // std::function lets the rows differ in what they capture: the first fails every read of the
  // tips tree, the second only the vertex of one known tip.
  struct Row {
    const char* what;
    std::function<bool(state::Tree, state::ByteView)> fails;
  } const rows[] = {
      {"the tips", [](state::Tree t, state::ByteView) { return t == state::Tree::dag_tips; }},
      {"a tip's vertex",
       [tip](state::Tree t, state::ByteView k) { return t == state::Tree::vertices && std::ranges::equal(k, tip.bytes); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // row is captured by reference, which holds because answer() removes the fault within the same
    // pass of the loop.
    w.db->set_store_fault(state::StoreFault({}, [&row](state::Tree t, state::ByteView k) -> std::optional<std::string> {
      if (row.fails(t, k)) return std::string("frontier read failed");
      return std::nullopt;
    }));
    // Runs the frontier check alone and then the whole submission under one fault, to show that
    // the submission passes the error on instead of reading it as no tips.
    auto frontier = check_frontier(*w.engine, kGenesisTs + 100);
    auto r = check_submission(*w.engine, tx, kGenesisTs + 100);
    answer();
    expect_store_error(frontier, "frontier read failed");
    expect_store_error(r, "frontier read failed");
  }
  // A tip whose vertex is not stored dates nothing, as before.
  ASSERT_TRUE(w.db->add_dag_tip(TxId{Bytes32{0x5A}}));
  EXPECT_TRUE(check_frontier(*w.engine, kGenesisTs + 100));
}

// A slot claim is read once, and what was read is resolved: read once to surface its error
// and again through a reader that defaults, a failure of the second read was "claimed".
TEST_F(LocalFaultSubmission, ASlotClaimIsReadOnceAndItsFailureIsTheError) {
  ASSERT_GE(w.keys.size(), 1u);
  const std::string claim = "reserved_u64_05_claim";
  // Used here as a counter: after one clean call, reads must be exactly 1. A second read of the
  // claim would make it 2 and could fail separately from the first.
  engine::testing::MetaReadFault counted{claim, "", 0};
  w.db->set_store_fault(counted.fault());
  auto clean = slot_claimed_for(*w.engine, {}, "reserved_u64_05", "deed_max_horizon_secs_v1");
  answer();
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_EQ(counted.reads, 1);
  fail_read(claim, 1, "claim read failed");
  auto r = slot_claimed_for(*w.engine, {}, "reserved_u64_05", "deed_max_horizon_secs_v1");
  answer();
  expect_store_error(r, "claim read failed");
}

// A sender's eleventh transaction within a minute of chain time is what the apply's own window
// refuses: submission refuses it with that refusal and queues nothing, where it used to be
// acknowledged and then refused unseen. A minute after the first, the window has room again.
class AcknowledgedKeptRateWindow : public SubmitWorld {};

TEST_F(AcknowledgedKeptRateWindow, ASendersEleventhTransactionInAMinuteIsRefusedAtSubmission) {
  const std::uint64_t limit = w.engine->tx_rate_limit_per_window;
  // The timestamps below rest on a limit of 10, so a changed default stops the test here and not
  // with a puzzling refusal later.
  ASSERT_EQ(limit, 10u);
  for (std::uint64_t i = 0; i < limit; ++i) {
    const Transaction t = pay(kGenesisTs + 50 + static_cast<Timestamp>(i));
    ASSERT_TRUE(submit_transaction(deps(), t, "sendTransaction"));
    // Submitting only queues. Applying is what stores the transaction's effects, so without it the
    // sender's window would stay empty and the eleventh would be accepted.
    const auto applied = engine::apply_transaction(*w.engine, t);
    ASSERT_TRUE(applied) << applied.error().message();
  }
  // The ten before it are stamped +50 to +59, so at +60 all of them are still within the last
  // sixty seconds. At +110 the one from +50 is exactly sixty seconds old and no longer counts.
  const Transaction eleventh = pay(kGenesisTs + 60);
  const auto refused = submit_transaction(deps(), eleventh, "sendTransaction");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, code::kAdmission);
  // The per-minute refusal carries this general rate-limit text; the apply below is matched by its
  // kind, RateLimitExceeded, which does not depend on the wording.
  EXPECT_EQ(refused.error().message, "loan action rate limit exceeded: max loan actions per wallet per 24 hours");
  EXPECT_EQ(pipe.queued.size(), limit);
  // The apply refuses it for the same reason.
  const auto applied = engine::apply_transaction(*w.engine, eleventh);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().is(ErrorKind::RateLimitExceeded)) << applied.error().message();
  // Sixty seconds after the first, the first has left the window.
  EXPECT_TRUE(submit_transaction(deps(), pay(kGenesisTs + 110), "sendTransaction"));
}

}  // namespace
}  // namespace tesmir::rpc
