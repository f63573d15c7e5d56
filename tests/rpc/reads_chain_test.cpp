// The chain and node information reads, the transaction lookup and the health report.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <thread>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/store_health.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::rpc {
namespace {

using test::filled_id;

// Runs the chain, network and transaction reads on a state database, and the health report on a
// clock, peers and store faults the tests control. The ChainReads tests write metadata, tips and
// accounts, then compare values, JSON and errors. NodeHealthReads points one NodeDeps, cx, at its
// own members, so a test changes a member and calls get_node_health(cx) again. Health tests call
// commit_chain first where a missing chain identity would turn the report red. SaysTrueHealth adds
// store clocks that the tests pin or move, and two plain tests use StoreHealth by itself.
class ChainReads : public test::ReadsDb {};

TEST_F(ChainReads, StateRootAndStatsDisagreeOnlyInHowTheyShowAMissingRoot) {
  // The empty entry stands for a row that was never written; 31 and 33 bytes are one off the right
  // length and must be treated as missing too. For the same state one read shows 64 zeros and the
  // other no root at all.
  for (const Bytes& stored : {Bytes{}, Bytes(31, 7), Bytes(33, 7)}) {
    if (!stored.empty()) put_meta_bytes("latest_state_root", stored);
    EXPECT_EQ(json::encode(get_state_root(*db).value()), R"({"root":")" + std::string(64, '0') + R"(","vertex_count":0})");
    EXPECT_FALSE(get_chain_stats(*db).value().state_root);
  }
  put_meta_bytes("latest_state_root", Bytes(32, 0xab));
  // Each put_tip adds a vertex and a tip, so both counts become 2, while the depth is the greater
  // of 4 and 6.
  put_tip(0x01, 4);
  put_tip(0x02, 6);
  put_account(filled_id(1), 1);
  const auto stats = get_chain_stats(*db).value();
  EXPECT_EQ(stats.total_accounts, 1u);
  EXPECT_EQ(stats.total_vertices, 2u);
  EXPECT_EQ(stats.dag_tip_count, 2u);
  EXPECT_EQ(stats.dag_depth, 6u);
  EXPECT_EQ(stats.state_root, json::Hex32{[] {
              Bytes32 b;
              b.fill(0xab);
              return b;
            }()});
  // Both reads have to agree on the number of vertices, though they differ in how they show a
  // root.
  EXPECT_EQ(get_state_root(*db).value().vertex_count, 2u);
  // A tip without its vertex is passed over by the statistics.
  committed([&] { ASSERT_TRUE(db->add_dag_tip(TxId{Bytes32{}})); });
  EXPECT_EQ(get_chain_stats(*db).value().dag_depth, 6u);
  // A malformed tip key fails them.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::dag_tips, Bytes(3, 1), Bytes{}));
  EXPECT_EQ(get_chain_stats(*db).error().code, -32603);
}

TEST_F(ChainReads, GenesisTimestampFallsBackToTheSealedEpoch) {
  // With no row stored the fallback is used. The second argument only passes through to
  // pow_difficulty, which is why the loop below uses 21.
  EXPECT_EQ(get_genesis_info(*db, 20).value().genesis_timestamp, 1'789'040'036);
  // Spaces around the number are accepted and so is a negative one. A trailing letter, a quoted
  // number and a fraction fall back, as does 9223372036854775808, which is 2^63 and one more than
  // a signed 64-bit integer holds.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"  1700000000 ", 1'700'000'000},   {"1700000000a", 1'789'040'036}, {"\"1700000000\"", 1'789'040'036},
      {"9223372036854775808", 1'789'040'036}, {"-5", -5},                 {"1.5", 1'789'040'036}};
  for (const auto& [text, want] : cases) {
    put_meta("genesis_timestamp", text);
    const auto g = get_genesis_info(*db, 21).value();
    EXPECT_EQ(g.genesis_timestamp, want) << text;
    // Both start times follow the genesis timestamp, whether it was stored or is the fallback.
    EXPECT_EQ(g.treasury_start, want);
    EXPECT_EQ(g.node_rewards_start, want);
    EXPECT_EQ(g.pow_difficulty, 21);
  }
}

// A genesis timestamp the store cannot read is -32603 with its error, never the sealed epoch;
// absent or malformed, the sealed epoch as before.
class LocalFaultChainReads : public test::ReadsDb {};
TEST_F(LocalFaultChainReads, AGenesisTimestampTheStoreCannotReadIsItsError) {
  // A good value is stored first, so neither the fallback nor a missing row could explain the
  // error that follows.
  put_meta("genesis_timestamp", "1700000000");
  // The hook sees each tree and key: a returned text makes that read fail with it, and nullopt
  // lets it through. Only this one row fails here.
  db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView k) -> std::optional<std::string> {
    if (t == state::Tree::meta && std::string(k.begin(), k.end()) == "genesis_timestamp") return "epoch read failed";
    return std::nullopt;
  }));
  const auto failed = get_genesis_info(*db, 20);
  // Cleared before the assertions, since a failed ASSERT leaves the test at once and the fault
  // would stay set on the database.
  db->set_store_fault({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, -32603);
  EXPECT_NE(failed.error().message.find("epoch read failed"), std::string::npos) << failed.error().message;
  // The same row is read normally again, so the failed read neither changed it nor left the
  // fallback behind.
  EXPECT_EQ(get_genesis_info(*db, 20).value().genesis_timestamp, 1'700'000'000);
}

TEST_F(ChainReads, MakerKeyForeignChainsAndNetwork) {
  EXPECT_EQ(json::encode(get_kerta_pubkey(*db).value()), R"({"pubkey_hex":null})");
  // 0xff cannot occur in UTF-8, so it comes out as the replacement character U+FFFD, the bytes ef
  // bf bd, and the text stays valid JSON.
  put_meta_bytes("kerta_x25519_pubkey", Bytes{'k', 0xff, 'y'});
  EXPECT_EQ(get_kerta_pubkey(*db).value().pubkey_hex, "k\xef\xbf\xbdy");

  ::unsetenv("TESMIR_LITECOIND_RPC_URL");
  ::setenv("TESMIR_BITCOIND_RPC_URL", "", 1);
  put_meta("ltc_verifier_enabled", "1");
  // Stored with its quotes, this is a JSON string and not the boolean, so the btc gate reads as
  // off below while the bare 1 for ltc reads as on.
  put_meta("btc_verifier_enabled", "\"true\"");
  EXPECT_EQ(json::encode(foreign_chains(*db).value()),
            R"({"chains":[{"confirmations_default":12,"daemon_configured":false,"gate_enabled":true,)"
            R"("gate_param":"ltc_verifier_enabled","id":"ltc"},{"confirmations_default":6,"daemon_configured":true,)"
            R"("gate_enabled":false,"gate_param":"btc_verifier_enabled","id":"btc"}],"module_loaded":true})");
  ::unsetenv("TESMIR_BITCOIND_RPC_URL");
  // On are true and a number above zero. Zero, a negative number, an object and text that does not
  // parse are off, and none of them is an error.
  const std::pair<std::string, bool> flags[] = {{"true", true}, {"0", false}, {"false", false}, {"-1", false},
                                                {"{}", false},  {"2", true},  {"x", false}};
  for (const auto& [text, on] : flags) {
    put_meta("ltc_verifier_enabled", text);
    EXPECT_EQ(read_meta_flag(*db, "ltc_verifier_enabled").value(), on) << text;
  }

  // Only the database is set, so the network read must cope with a missing address, counter and
  // peer registry and show empty or zero figures.
  NodeDeps cx;
  cx.db = db.get();
  EXPECT_EQ(json::encode(get_network_info(cx)),
            R"({"peer_multiaddr":"","peer_count":0,"distinct_peers":0,"connection_count":0})");
  const std::optional<std::string> addr = "/ip4/127.0.0.1/tcp/9000";
  const std::atomic<std::uint64_t> established{3};
  PeerRegistryView peers;
  // Only one of the two groups is active, so distinct_peers is 1, while peer_count and
  // connection_count both show the 3 from the established counter.
  peers.peers_by_ip = [] { return std::vector<PeerGroupView>{{"a", true, {}, {}}, {"b", false, {}, {}}}; };
  // cx keeps bare pointers to these locals, so they have to be alive whenever a read uses it.
  cx.local_multiaddr = &addr;
  cx.established = &established;
  cx.peers = &peers;
  EXPECT_EQ(json::encode(get_network_info(cx)),
            R"({"peer_multiaddr":"/ip4/127.0.0.1/tcp/9000","peer_count":3,"distinct_peers":1,"connection_count":3})");
}

TEST_F(ChainReads, TransactionIdRefusals) {
  // The order of the checks shows in these rows: 63 digits are refused as an odd number before the
  // length is looked at, while 62 and 66 valid digits reach the length check. Positions count from
  // 0, so the last of 64 characters is 63.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(62, 'a'), "invalid tx id: Invalid string length"},
      {std::string(66, 'a'), "invalid tx id: Invalid string length"},
      {std::string(63, 'a'), "invalid tx id: Odd number of digits"},
      {std::string(63, 'a') + "g", "invalid tx id: Invalid character 'g' at position 63"},
  };
  for (const auto& [text, message] : cases) {
    const auto e = parse_tx_id(text).error();
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, message);
  }
  // Upper case digits are accepted and give the same bytes as lower case ones.
  EXPECT_EQ(parse_tx_id(std::string(64, 'A')).value().bytes, [] {
    Bytes32 b;
    b.fill(0xaa);
    return b;
  }());
}

TEST_F(ChainReads, TransactionSummary) {
  Transfer t;
  t.to = filled_id(2);
  // One velkin short of two whole units. The transfer's summary rounds this down to "1", whereas
  // the funding's 1,500,000 is written with its fraction as "1.5".
  t.amount = 1'999'999;
  t.memo = "second";
  TimeLockClaim claim;
  claim.lock_id.id.bytes.fill(0x33);
  NativeQvDeedFund fund;
  fund.funding.beneficiary = filled_id(3);
  fund.funding.amount_velkins = 1'500'000;
  // 2^53 is 9007199254740992. The summary leaves lock_until empty for it, and the memo text still
  // carries the number in full.
  fund.funding.maturity = std::int64_t{1} << 53;
  fund.funding.policy_commitment.fill(0x44);
  TimeLockClaimWithSecret secret;
  secret.claim_secret = "00ff";
  // The claim stands first and has no memo, so the transaction's memo has to be searched for in
  // later actions. SetTithe comes last as a kind that the summary does not name.
  const Transaction tx = put_tip(0x05, 2, {Action(claim), Action(t), Action(fund), Action(secret), Action(SetTithe{})});

  EXPECT_EQ(get_transaction(*db, std::string(64, '0')).value(), std::nullopt);
  // Either letter case finds it; the summary's id is lower case.
  std::string upper = crypto::hex_encode(tx.tx_id.bytes);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto s = get_transaction(*db, upper).value().value();
  EXPECT_EQ(s.tx_id.bytes, tx.tx_id.bytes);
  // Two characters are also too few, but the bad character is reported first, so digits are
  // checked before the length.
  EXPECT_EQ(get_transaction(*db, "zz").error().message, "invalid tx id: Invalid character 'z' at position 0");
  EXPECT_EQ(s.depth, 2u);
  EXPECT_EQ(s.action_count, 5u);
  EXPECT_EQ(s.memo, "second");  // the first action's summary carries none
  ASSERT_EQ(s.actions.size(), 5u);
  EXPECT_EQ(s.actions[0].action_type, "Claim");
  EXPECT_EQ(s.actions[0].lock_id, std::string(64, '3'));
  EXPECT_EQ(s.actions[1].amount_velkins, "1999999");
  EXPECT_EQ(s.actions[1].amount_qv, "1");
  EXPECT_EQ(s.actions[1].to_address, filled_id(2).to_b58());
  EXPECT_EQ(s.actions[2].amount_qv, "1.5");
  EXPECT_EQ(s.actions[2].lock_until, std::nullopt);  // 2^53 is beyond an exact double
  EXPECT_EQ(s.actions[2].memo, "Native QV cash funding; maturity_unix=9007199254740992; policy_commitment=" +
                                   std::string(64, '4') + " (opaque metadata)");
  EXPECT_EQ(s.actions[2].lock_id, crypto::hex_encode(tx.tx_id.bytes));  // the funding's own transaction
  EXPECT_EQ(s.actions[3].claim_secret, "00ff");
  EXPECT_EQ(s.actions[4].action_type, "Other");
  const std::string out = json::encode(s);
  // Most members are written as null when empty, but claim_secret is not among them: it is left
  // out of an action that has none.
  EXPECT_NE(out.find(R"({"action_type":"Other","to_address":null,"amount_velkins":null,"amount_qv":null,)"
                     R"("lock_until":null,"memo":null,"email_hash":null,"lock_id":null})"),
            std::string::npos)
      << out;
}

// ---- node health

class NodeHealthReads : public test::ReadsDb {
 protected:
  // The base SetUp has to run first, because db is filled there and its pointer is taken on the
  // next line. The other pointers refer to members of this class, so later changes to them reach
  // the report without setting cx again.
  void SetUp() override {
    test::ReadsDb::SetUp();
    cx.db = db.get();
    cx.clock = &clock;
    cx.peers = &peers;
    cx.operator_wallet = &wallet;
  }
  Bytes32 root() const {
    Bytes32 r;
    r.fill(0xab);
    return r;
  }
  // Writes the three rows the health report needs for a chain: its identity, its day and the
  // latest chain time seen. The root is 32 bytes of 0xab, so the shown prefix is abababab.
  void commit_chain(std::uint64_t day, std::uint64_t high_water) {
    const Bytes32 r = root();
    put_meta_bytes("genesis_params_root", Bytes(r.begin(), r.end()));
    Bytes d(8), h(8);
    // Stores both numbers as 8 bytes with the highest first: i = 0 takes the lowest byte and puts
    // it at index 7, so day 100 becomes seven zero bytes and then 0x64.
    for (int i = 0; i < 8; ++i) {
      d[7 - i] = static_cast<std::uint8_t>(day >> (8 * i));
      h[7 - i] = static_cast<std::uint8_t>(high_water >> (8 * i));
    }
    put_meta_bytes("last_rotated_epoch", d);
    put_meta_bytes("chain_time_high_water", h);
  }
  // The result refers into h. Called on a temporary report it is valid only within the same full
  // expression, so a caller that keeps the signal has to copy it or keep the report.
  const HealthSignal& signal(const NodeHealth& h, std::string_view id) {
    for (const auto& s : h.signals)
      if (s.id == id) return s;
    // Static, so the returned reference stays valid after the call. ADD_FAILURE marks the test as
    // failed without leaving it, since an ASSERT cannot be used in a function that returns a
    // value.
    static const HealthSignal none;
    ADD_FAILURE() << "no signal " << id;
    return none;
  }

  FixedClock clock{1'789'050'000};
  PeerRegistryView peers;
  std::optional<std::string> wallet;
  NodeDeps cx;
};

TEST_F(NodeHealthReads, FreshDatabaseHasNoChainIdentity) {
  const auto h = get_node_health(cx);
  EXPECT_EQ(h.chain_id_prefix, "00000000");
  EXPECT_EQ(h.color, "red");
  // Both chain_id and frontier are red here; the reason given is that of chain_id, which stands
  // earlier in the list.
  EXPECT_EQ(h.primary_reason, "no genesis_params_root committed — this node has no chain identity");
  EXPECT_EQ(h.frontier_lag_secs, 1'789'050'000u);  // no high-water mark: the whole clock
  EXPECT_EQ(signal(h, "frontier").color, "red");
  // Asserted first because the loop below indexes twelve entries. The order itself is part of the
  // answer, so a new signal has to be added to this list at its place.
  ASSERT_EQ(h.signals.size(), 12u);
  const char* order[] = {"supply_halt", "halt_record_readable", "sweep_passes", "store_faults", "pow_ceiling_clamp",
                         "chain_id", "distinct_nodes", "frontier", "consensus", "churn", "enrollment",
                         "peer_agreement"};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(h.signals[i].id, order[i]);
  const std::string out = json::encode(h);
  EXPECT_TRUE(out.starts_with(R"({"chain_day":0,"chain_id_prefix":"00000000","churn_closes":0,"churn_establishes":0,)"
                              R"("color":"red","connection_count":0,"distinct_nodes":0,"divergent_peers":[],)"))
      << out;
  // The raw string needs the ~ delimiter, because the text holds a closing parenthesis followed by
  // a quote, which would end a plain one early.
  EXPECT_NE(out.find(R"~({"color":"green","detail":"no supply halt latched (admission open)","id":"supply_halt"})~"),
            std::string::npos);
}

TEST_F(NodeHealthReads, Thresholds) {
  // Puts the mark 3,599 seconds behind the clock, the last second that counts as tracking. Moving
  // the clock by 1 gives 3,600, reported as lagging, and by 3,601 gives 7,200, reported as stale.
  commit_chain(100, 1'789'050'000 - 3'599);
  // The inactive p0 is not counted, so one node is connected where two are wanted.
  peers.peers_by_ip = [] { return std::vector<PeerGroupView>{{"p1", true, {}, {}}, {"p0", false, {}, {}}}; };
  auto h = get_node_health(cx);
  EXPECT_EQ(signal(h, "chain_id").detail, "chain_id abababab… (committed genesis root)");
  EXPECT_EQ(signal(h, "frontier").color, "green");
  EXPECT_EQ(signal(h, "frontier").detail, "frontier lag 3599s (tracking wall-clock)");
  EXPECT_EQ(signal(h, "distinct_nodes").color, "yellow");
  EXPECT_EQ(signal(h, "distinct_nodes").detail, "only 1 node connected (want ≥ 2)");
  EXPECT_EQ(signal(h, "enrollment").detail, "operator not enrolled (observer mode)");
  // One yellow signal is enough to turn the whole report yellow, even though the chain identity
  // and the frontier are green.
  EXPECT_EQ(h.color, "yellow");
  EXPECT_EQ(h.primary_reason, "only 1 node connected (want ≥ 2)");

  clock.set(1'789'050'000 + 1);
  EXPECT_EQ(signal(get_node_health(cx), "frontier").detail, "frontier lagging 3600s");
  clock.set(1'789'050'000 + 3'601);
  h = get_node_health(cx);
  EXPECT_EQ(signal(h, "frontier").detail, "frontier stale (7200s behind wall-clock)");
  EXPECT_EQ(signal(h, "frontier").color, "red");
  // The wall clock behind the mark is no lag.
  clock.set(1'000);
  // The subtraction must stop at 0: the lag is unsigned and would otherwise wrap to a huge number.
  EXPECT_EQ(get_node_health(cx).frontier_lag_secs, 0u);
  clock.set(1'789'050'000);

  const std::int64_t now = 1'789'050'000;
  // Sets a log of the given size and returns a copy of the signal, since the report it comes from
  // is a temporary.
  auto churn = [&](int up, int down, bool with_old) {
    // Captures by value, because peers keeps this callable after the enclosing lambda has returned
    // and its parameters are gone.
    peers.churn = [=] {
      std::vector<ChurnEvent> log;
      // Exactly 21,600 seconds, or 6 hours, old and still inside the window. The optional event
      // below is one second older and must be left out.
      for (int i = 0; i < up; ++i) log.push_back({now - 21'600, true});
      for (int i = 0; i < down; ++i) log.push_back({now + 50, false});  // dated ahead: counted
      if (with_old) log.push_back({now - 21'601, true});
      return log;
    };
    return signal(get_node_health(cx), "churn");
  };
  // With 25 up and 14 down the signal stays green, and one more down turns it yellow. The detail
  // below says 25 up and not 26, so the event that is too old was not counted.
  EXPECT_EQ(churn(25, 14, true).color, "green");
  const auto yellow = churn(25, 15, true);
  EXPECT_EQ(yellow.color, "yellow");
  EXPECT_EQ(yellow.detail, "reconnect churn last 6h: 25 up / 15 down");
}

TEST_F(NodeHealthReads, DivergentPeersAndEnrolment) {
  commit_chain(100, 1'789'050'000);
  // Against day 100 and prefix abababab, a peer may be two days off either way: 102 and 98 pass,
  // 103 does not. The prefix is compared without regard to case and over the length given, so
  // ABABABAB and ab match and abcd does not. The inactive group is skipped although its prefix and
  // day are both wrong.
  peers.peers_by_ip = [] {
    return std::vector<PeerGroupView>{{"same-upper", true, "ABABABAB", 102},
                                      {"day-ahead", true, {}, 103},
                                      {"other-chain", true, "abcd", {}},
                                      {"inactive", false, "ffff", 1},
                                      {"short-prefix", true, "ab", 98}};
  };
  auto h = get_node_health(cx);
  EXPECT_EQ(h.divergent_peers, (std::vector<std::string>{"day-ahead", "other-chain"}));
  EXPECT_EQ(signal(h, "consensus").detail, "peer on divergent chain: day-ahead, other-chain");
  // Divergent peers still count as connected, so four of the five groups remain after the inactive
  // one is dropped.
  EXPECT_EQ(h.distinct_nodes, 4u);
  EXPECT_EQ(signal(h, "distinct_nodes").detail, "4 distinct nodes connected");

  // A wallet that does not parse turns the signal yellow; the report is still given in full.
  wallet = "not base58 0";
  EXPECT_EQ(signal(get_node_health(cx), "enrollment").color, "yellow");
  // The wallet has to be empty for the account of the operator key to be looked at.
  wallet.reset();
  cx.operator_key_account = filled_id(8);
  committed([&] { ASSERT_TRUE(state::enroll_node_rewards(*db, filled_id(8), 1)); });
  EXPECT_EQ(signal(get_node_health(cx), "enrollment").detail, "operator enrolled");
  // Account 9 was not enrolled while account 8 was, so yellow shows that the key's account is not
  // tried after the wallet.
  wallet = filled_id(9).to_b58();  // the wallet wins over the key
  EXPECT_EQ(signal(get_node_health(cx), "enrollment").color, "yellow");
}

TEST_F(NodeHealthReads, HaltRecordAndFlags) {
  commit_chain(1, 1'789'050'000);
  peers.peers_by_ip = [] { return std::vector<PeerGroupView>{{"a", true, {}, {}}, {"b", true, {}, {}}}; };
  cx.operator_key_account = filled_id(8);
  committed([&] { ASSERT_TRUE(state::enroll_node_rewards(*db, filled_id(8), 1)); });
  // The deleter does nothing because the fixture owns the database; with the usual one it would be
  // destroyed twice.
  auto engine = std::make_shared<engine::StateEngine>(std::shared_ptr<state::StateDb>(db.get(), [](auto*) {}), false);
  cx.engine = engine.get();
  auto h = get_node_health(cx);
  // Green throughout takes all of the setup above: a committed chain without lag, two active peers
  // and an enrolled operator. The later checks rely on it, as any change of colour then has a
  // single cause.
  EXPECT_EQ(h.color, "green");
  EXPECT_EQ(h.primary_reason, "all signals green");

  // The first interval is complete and the second is not. One bad entry makes the whole record
  // unreadable, and the good one is not used alone.
  put_meta("halt_intervals", R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("halt_ts":5,"resume_ts":9,"resume_checkpoint_id":null,)"
      R"("ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},{"halt_ts":"x"}])");
  h = get_node_health(cx);
  EXPECT_TRUE(h.halt_record_unreadable);
  EXPECT_EQ(signal(h, "halt_record_readable").color, "red");
  EXPECT_EQ(h.primary_reason, signal(h, "halt_record_readable").detail);
  // The same first interval without the second one reads well, so the bad entry alone caused the
  // red signal.
  put_meta("halt_intervals", R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("halt_ts":5,"resume_ts":9,"resume_checkpoint_id":null,)"
      R"("ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])");
  EXPECT_FALSE(get_node_health(cx).halt_record_unreadable);

  // A sweep that failed its pass.
  engine->latches().sweep_pass_failed.store(true);
  h = get_node_health(cx);
  EXPECT_TRUE(h.sweep_pass_failed);
  EXPECT_EQ(signal(h, "sweep_passes").color, "yellow");
  EXPECT_EQ(h.color, "yellow");
  EXPECT_EQ(h.primary_reason, signal(h, "sweep_passes").detail);
}

// A failure of the store has a signal of its own: red while it stands, naming the store, the last
// error without its path, and when; green once the store answers, still saying when it failed.
// The sweep flag is not raised by it.
TEST_F(NodeHealthReads, StoreFaultRecoveryHealthAStoreFaultIsItsOwnSignalUntilTheStoreAnswers) {
  commit_chain(0, 1'789'050'000);
  state::StoreHealth& store = db->store_health();
  // Pins the time that the store writes into its faults; 1,789,049,990 is 2026-09-10T14:19:50Z,
  // the text expected further down.
  store.set_wall_clock([] { return std::int64_t{1'789'049'990}; });
  EXPECT_EQ(signal(get_node_health(cx), "store_faults").detail, "the state store has not failed");
  store.failed("tesmir_getAccount", "IO error: While pread offset 7 len 9: /srv/node/data/000042.sst: Input/output error");
  NodeHealth h = get_node_health(cx);
  // Refers into h, so it may be used only until h is assigned again below.
  const HealthSignal& failing = signal(h, "store_faults");
  EXPECT_EQ(failing.color, "red");
  EXPECT_EQ(h.color, "red");
  EXPECT_NE(failing.detail.find("the state store is FAILING since 2026-09-10T"), std::string::npos) << failing.detail;
  EXPECT_NE(failing.detail.find("(tesmir_getAccount): IO error: While pread offset 7 len 9: <file>: Input/output error"),
            std::string::npos)
      << failing.detail;
  EXPECT_EQ(failing.detail.find("/srv"), std::string::npos);
  EXPECT_TRUE(h.store_fault.failing);
  EXPECT_EQ(h.store_fault.store, "state");
  EXPECT_EQ(h.store_fault.last_failed_at, 1'789'049'990);
  EXPECT_FALSE(h.sweep_pass_failed);
  EXPECT_EQ(signal(h, "sweep_passes").color, "green");
  const std::string out = json::encode(h);
  EXPECT_NE(out.find(R"("store_fault":{"answered_at":0,"disk_floor_bytes":0,"disk_free_bytes":0,"disk_full":false,)"
                     R"("failing":true,"failures":1,"faults":1,"given_up":0,)"
                     R"("last_error":"IO error: While pread offset 7 len 9: <file>: Input/output error",)"
                     R"("last_failed_at":1789049990,"refused":0,"restart_needed":"","resumes":0,"retries":0,)"
                     R"("since":1789049990,"store":"state","where":"tesmir_getAccount"})"),
            std::string::npos)
      << out;
  // An applied transaction ends it at once.
  store.answered("apply", state::StoreHealth::Answer::applied);
  // Replaces the signals of h, so the signal is looked up anew from here on. No time was moved
  // forward, which shows that an applied transaction has no waiting time.
  h = get_node_health(cx);
  EXPECT_EQ(signal(h, "store_faults").color, "green");
  EXPECT_EQ(signal(h, "store_faults").detail,
            "the state store answers; it last failed at 2026-09-10T14:19:50Z (tesmir_getAccount): IO error: While pread "
            "offset 7 len 9: <file>: Input/output error");
  EXPECT_FALSE(h.store_fault.failing);
  EXPECT_EQ(h.store_fault.answered_at, 1'789'049'990);
}

// While the store fails (nothing of it read before), the health answer says what it could not
// read: the chain identity, the frontier and the enrolment are unread, never "no
// genesis_params_root committed", a frontier a whole epoch behind or an observer.
TEST_F(NodeHealthReads, StoreFaultRecoveryHealthWhatTheStoreCannotReadIsSaidUnread) {
  commit_chain(0, 1'789'050'000);
  // A wallet is set so that the enrolment has an account to look up; without one the signal could
  // say observer and read nothing.
  wallet = filled_id(9).to_b58();
  const auto detail = [&](std::string_view id) { return signal(get_node_health(cx), id).detail; };
  // Unlike a fault on a chosen key, this hook fails every read it is asked about.
  db->set_store_fault(
      state::StoreFault({}, [](state::Tree, state::ByteView) -> std::optional<std::string> { return "disk gone"; }));
  const NodeHealth h = get_node_health(cx);
  // Cleared right after the one report, because the detail lambda builds new reports that must
  // reach the store's real rows.
  db->set_store_fault({});
  EXPECT_EQ(signal(h, "chain_id").color, "red");
  EXPECT_NE(signal(h, "chain_id").detail.find("could not be read"), std::string::npos) << signal(h, "chain_id").detail;
  // An unread mark gives yellow, unlike a mark known to be far behind, which is red. The chain
  // identity stays red even when it is only unread.
  EXPECT_EQ(signal(h, "frontier").color, "yellow");
  EXPECT_NE(signal(h, "frontier").detail.find("could not be read"), std::string::npos) << signal(h, "frontier").detail;
  EXPECT_NE(signal(h, "enrollment").detail.find("could not be read"), std::string::npos) << signal(h, "enrollment").detail;
  // Once the store answers, each reads what it holds.
  EXPECT_EQ(detail("chain_id"), "chain_id abababab… (committed genesis root)");
  EXPECT_EQ(detail("frontier").find("could not be read"), std::string::npos);
  EXPECT_EQ(detail("enrollment"), "operator not enrolled (observer mode)");
}

// A read the store answered ends no fault: its cache may answer while the disk fails. A test read
// of the table files ends it, only a moment after its last failure, so that one between two that
// failed does not end and begin it again.
TEST(SaysTrueStoreHealth, OnlyATestReadOfTheDiskEndsAFaultAndOnlyAMomentAfterItsLastFailure) {
  state::StoreHealth h("state");
  auto now = std::chrono::steady_clock::now();
  // Captured by reference, so adding to now is what moves the store's clock; no real waiting takes
  // place.
  h.set_steady_clock([&] { return now; });
  h.failed("tesmir_getAccount", "disk gone");
  h.answered("tesmir_getAccount");
  // A test read at the very instant of the failure is too soon to end the fault, so failing() must
  // still hold after both answers.
  h.answered("tesmir_getAccount", state::StoreHealth::Answer::test_read);
  EXPECT_TRUE(h.failing());
  // One refusal and one retry are counted against the standing fault, and the figures below still
  // show them after it has ended.
  h.refused();
  h.retried();
  // Five seconds are enough for a test read to end the fault. The plain answer comes first, so
  // that time alone is shown not to be sufficient.
  now += std::chrono::seconds(5);
  h.answered("tesmir_getAccount");
  EXPECT_TRUE(h.failing()) << "a read that may have come from the cache ended the fault";
  h.answered("test read", state::StoreHealth::Answer::test_read);
  EXPECT_FALSE(h.failing());
  const auto f = h.figures();
  EXPECT_EQ(f.faults, 1u);
  EXPECT_EQ(f.refused, 1u);
  EXPECT_EQ(f.retries, 1u);
  // Starts a second fault: faults goes on to 2 while refused begins again at 0.
  h.failed("apply", "disk gone");
  EXPECT_EQ(h.figures().faults, 2u);
  EXPECT_EQ(h.figures().refused, 0u);  // the counts are the standing fault's
}

// The store's texts as a client may read them: every directory and file of the store left out.
TEST(StoreFaultRecoveryText, TheStoresTextsLoseEveryLocalPath) {
  // The directories given here cover a relative one, an absolute one and one with spaces in its
  // names, which could not be found by splitting the text into words.
  const state::StoreHealth h("state", {"data/node", "/home/op/data/node", "/srv/op data/node 2"});
  // Each row pairs a text with what must be left of it. File names such as 000077.sst and CURRENT
  // are replaced even without a directory, punctuation after a name is kept, and a text with no
  // path comes back unchanged.
  const struct {
    std::string_view in, out;
  } rows[] = {
      {"IO error: While pread offset 0 len 4096: /home/op/data/node/000012.sst: Input/output error",
       "IO error: While pread offset 0 len 4096: <file>: Input/output error"},
      {"IO error: While open a file for random read: data/node/000012.sst: No such file",
       "IO error: While open a file for random read: <file>: No such file"},
      {"Corruption: block checksum mismatch in 000077.sst, offset 5", "Corruption: block checksum mismatch in <file>, offset 5"},
      {"IO error: No space left on device: ./MANIFEST-000005", "IO error: No space left on device: <file>"},
      {"Corruption: missing CURRENT", "Corruption: missing <file>"},
      {"disk gone", "disk gone"},
      // A directory whose name holds spaces is left out whole, not only its last word.
      {"IO error: While pread offset 0 len 4096: /srv/op data/node 2/000012.sst: Input/output error",
       "IO error: While pread offset 0 len 4096: <file>: Input/output error"},
      {"IO error: lock /srv/op data/node 2/LOCK: Resource temporarily unavailable",
       "IO error: lock <file>: Resource temporarily unavailable"},
      {"IO error: While mkdir if missing: /srv/op data/node 2: Permission denied",
       "IO error: While mkdir if missing: <file>: Permission denied"},
  };
  for (const auto& r : rows) EXPECT_EQ(h.without_paths(r.in), r.out) << r.in;
  // Finds a path without changing the text, so the two checks cover one text that holds a path and
  // one that does not.
  EXPECT_TRUE(h.holds_local_path("see /home/op/data/node/LOCK"));
  EXPECT_FALSE(h.holds_local_path("storage error: disk gone"));
}

class SaysTrueHealth : public NodeHealthReads {
 protected:
  static constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
  // The base SetUp must come first, since store() goes through db. The wall clock is fixed, so
  // every time in the texts is the same, while the steady clock follows now and moves only when a
  // test adds to it.
  void SetUp() override {
    NodeHealthReads::SetUp();
    commit_chain(0, 1'789'050'000);
    store().set_wall_clock([] { return std::int64_t{1'789'049'990}; });
    store().set_steady_clock([this] { return now; });
  }
  state::StoreHealth& store() { return db->store_health(); }
  // Returns the text by value, because the report and its signals are gone once the call ends.
  std::string faults_detail() { return signal(get_node_health(cx), "store_faults").detail; }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// Once the store answers, what it met before is said as it was: a full disk is no failure, so
// it has no time of failure, no place and no error to name.
TEST_F(SaysTrueHealth, AfterAFullDiskTheStoreFaultsSignalSaysWhatHappenedAndNoNeverText) {
  // The arguments are the free bytes and then the floor. Nothing free against a floor of 8 MiB
  // begins a full spell.
  store().disk_seen(0, 8 * kMiB);
  EXPECT_NE(faults_detail().find("the disk of the state store is FULL: 0 MiB free, below its floor of 8 MiB, since "
                                 "2026-09-10T14:19:50Z"),
            std::string::npos)
      << faults_detail();
  // 20 MiB is above the floor, and a first spell ends on the first look that finds room.
  store().disk_seen(20 * kMiB, 8 * kMiB);
  const std::string after = faults_detail();
  EXPECT_EQ(after, "the state store answers; its disk was last full at 2026-09-10T14:19:50Z and has room again (20 MiB "
                   "free, floor 8 MiB)");
  EXPECT_EQ(after.find("never"), std::string::npos);
  EXPECT_EQ(after.find("()"), std::string::npos);
  // A failure besides: both said, each with what it had.
  store().failed("apply", "IO error: disk gone");
  store().answered("apply", state::StoreHealth::Answer::applied);
  // The failure is told first and the disk after it, joined by a semicolon, with neither text
  // taking words from the other.
  EXPECT_EQ(faults_detail(), "the state store answers; it last failed at 2026-09-10T14:19:50Z (apply): IO error: disk "
                             "gone; its disk was last full at 2026-09-10T14:19:50Z and has room again (20 MiB free, "
                             "floor 8 MiB)");
}

// While the store fails, the halt record it could not read is the store's fault: the first reason
// says the store fails, never that the `halt_intervals` row needs repair.
TEST_F(SaysTrueHealth, TheFirstReasonWhileTheStoreFailsNamesTheStoreNotTheHaltRow) {
  // The database stays with the fixture, so this pointer must not delete it.
  auto engine = std::make_shared<engine::StateEngine>(std::shared_ptr<state::StateDb>(db.get(), [](auto*) {}), false);
  cx.engine = engine.get();
  db->set_store_fault(
      state::StoreFault({}, [](state::Tree, state::ByteView) -> std::optional<std::string> { return "disk gone"; }));
  const NodeHealth h = get_node_health(cx);
  db->set_store_fault({});
  // The flag still tells that the record could not be read; it is only the first reason that turns
  // to the store.
  EXPECT_TRUE(h.halt_record_unreadable);
  EXPECT_EQ(h.primary_reason.find("repair"), std::string::npos) << h.primary_reason;
  EXPECT_NE(h.primary_reason.find("the node's store is failing"), std::string::npos) << h.primary_reason;
  // A row that does not decode is still the row's to mend.
  put_meta("halt_intervals", R"([{"halt_ts":"x"}])");
  EXPECT_NE(get_node_health(cx).primary_reason.find("repair the `halt_intervals` row"), std::string::npos);
}

// A disk swinging around its floor every 1.5 s for 90 s: the first spell ends as soon as it has
// room, a swing then holds the disk full until the room has stood a while, each swing longer, so
// the log has a few begin lines and not one a swing; while held the health says so truly.
TEST_F(SaysTrueHealth, ADiskSwingingAroundItsFloorGivesAFewLinesAndTheHeldSpellIsSaidTruly) {
  state::dbtest::LogCapture log;
  // The first spell begins outside the loop, so that its quick end can be checked before the
  // swings make the store hold later ones.
  store().disk_seen(0, 8 * kMiB);
  now += std::chrono::milliseconds(100);
  store().disk_seen(20 * kMiB, 8 * kMiB);
  EXPECT_FALSE(store().disk_full()) << "a first spell waited for room to hold";
  bool said_held = false;
  // Sixty swings of fifteen looks at 100 ms each make 90 seconds. In a swing the first seven looks
  // find nothing free and the other eight find 20 MiB.
  for (int swing = 0; swing < 60; ++swing) {
    for (int look = 0; look < 15; ++look) {
      now += std::chrono::milliseconds(100);
      store().disk_seen(look < 7 ? 0 : 20 * kMiB, 8 * kMiB);
      // The last look of a swing comes after 0.7 seconds of room, so a disk still said to be full
      // at this point is being held and is not short of space.
      if (look == 14 && store().disk_full()) {
        const std::string d = faults_detail();
        said_held = true;
        EXPECT_NE(d.find("held FULL: it has 20 MiB free again, above its floor of 8 MiB"), std::string::npos) << d;
        EXPECT_EQ(d.find("below its floor"), std::string::npos) << d;
      }
    }
  }
  // Without this the two checks on the text could be passed over in every swing and the test would
  // still succeed.
  EXPECT_TRUE(said_held);
  const auto lines = log.lines();
  const auto begun = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("this node's disk is full") != std::string::npos;
  }));
  // At least one spell must begin after the first, and at most four may begin in all, although the
  // disk ran out 61 times.
  EXPECT_GE(begun, 2u);
  EXPECT_LE(begun, 4u);
  // Room that holds ends it, and a spell long after is a first spell again.
  for (int look = 0; look < 700; ++look) {
    now += std::chrono::milliseconds(100);
    store().disk_seen(20 * kMiB, 8 * kMiB);
  }
  EXPECT_FALSE(store().disk_full());
  // A new spell after that quiet time ends on the first look with room, so the longer holds earned
  // by the swings no longer apply.
  store().disk_seen(0, 8 * kMiB);
  now += std::chrono::milliseconds(100);
  store().disk_seen(20 * kMiB, 8 * kMiB);
  EXPECT_FALSE(store().disk_full());
}

}  // namespace
}  // namespace tesmir::rpc
