// Child-chain records as signed transactions on the development genesis: the length checks
// before anything is read, the gate and the registry lookup, the common tail (hash, size cap,
// per-block and daily ceilings), the storage tariff paid into the node-rewards pool, and the
// stored record with its sequence and index rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "core/json/value.hpp"
#include "core/reserved_slots.hpp"
#include "state/db_trees.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/node_rewards/heartbeat.hpp"
#include "state/state_root_recomputed.hpp"
#include "state/stores/child_chains/child_chain.hpp"

namespace tesmir::engine::testing {
namespace child_chain_record_cases {
namespace {

struct ChildChainRecordsChain : ChildChainWorld {
  // A tenant namespace of the richest key, approved as the promotion sweep leaves one.
  void SetUp() override {
    ChildChainWorld::SetUp();
    approve_tenant("abc", rich(), 0x51);
  }
  void approve_tenant(std::string_view name, const DevKey& owner, std::uint8_t bond_tag,
                      std::uint64_t per_day = 100'000) {
    auto text = meta_text(kApprovedNamespaces);
    ASSERT_TRUE(text);
    auto v = json::parse(*text);
    ASSERT_TRUE(v && v->is_array());
    json::Object e;
    e.set("namespace", std::string(name));
    e.set("status", "active");
    e.set("protocol_owned", false);
    e.set("owner_pubkey", crypto::hex_encode(owner.public_key));
    e.set("bond_lock_id", crypto::hex_encode(b32(bond_tag)));
    e.set("max_records_per_day", json::Value(per_day));
    v->as_array().push_back(json::Value(std::move(e)));
    meta(kApprovedNamespaces, json::to_string(*v, json::Order::Sorted));
  }
  Balance pool() const { return w.balance_of(state::node_rewards_pool_account()); }
};

TEST_F(ChildChainRecordsChain, LengthChecksComeBeforeAnyLookup) {
  const DevKey& k = rich();
  const std::string id128(128, 'i');
  const std::string too_long = TesmirError::ChildChainRecordIdTooLong(128, 129).message();
  ChildChainRecord hash_wrong = *record("abc", "h", std::string(4097, 'p')).get_if<ChildChainRecord>();
  hash_wrong.payload_hash = b32(0);
  const struct {
    Action action;
    std::string want;
  } cases[] = {
      {record("abc", id128, "x"), "ok"},
      {record("abc", id128 + "i", "x"), too_long},
      {record("reward_accept", id128 + "i", "x"), too_long},
      {record("nowhere", "r", "x", std::string(129, 'p')), TesmirError::PersistedFieldTooLong("child-chain previous_record_id", 128, 129).message()},
      {record("abc", "big", std::string(32'769, 'p')),
       "Payload size 32769 bytes exceeds MAX_ONCHAIN_PAYLOAD_BYTES (32768). Use a storage commitment for data larger "
       "than 32 KB."},
      {Action(hash_wrong), "Payload hash mismatch"},
      {record("abc", "cap", std::string(4097, 'p')), "Payload exceeds maximum size"},
      {record("abc", "at-cap", std::string(4096, 'p')), "ok"},
      {record("nowhere", "r", "x"), "Namespace not registered"},
      // Before the signal registry fires, "signal" is an ordinary name, and none is registered.
      {record("signal", "r", "x"), "Namespace not registered"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(send(k, {c.action})), c.want);
}

TEST_F(ChildChainRecordsChain, TheGateIsReadLeniently) {
  const struct {
    std::string stored;
    std::string want;
  } cases[] = {
      {"1", "ok"}, {"2", "ok"}, {"true", "ok"}, {"\"true\"", "Child chains not enabled"},
      {"false", "Child chains not enabled"}, {"0", "Child chains not enabled"}, {"-1", "Child chains not enabled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    meta("child_chains_enabled", c.stored);
    EXPECT_EQ(outcome(send(rich(), {record("abc", "g" + std::to_string(n++), "x")})), c.want) << c.stored;
  }
  // The protocol namespaces on the generic path are gated too.
  EXPECT_EQ(outcome(send(rich(), {record("heartbeat", "hb", "{}")})), "Child chains not enabled");
}

TEST_F(ChildChainRecordsChain, TheStoredRecordIsTheExactEntryAndARewriteTakesTheNextNumber) {
  const DevKey& k = rich();
  const Timestamp t1 = now + 7;
  ASSERT_EQ(outcome(send(k, {record("abc", "same", "first", "prev")})), "ok");
  auto stored = state::get_child_record(*w.db, "abc", "same");
  ASSERT_TRUE(stored && *stored);
  const std::string tx_hex = (*stored)->dag_vertex_id;
  const std::string hash = [&] {
    std::string s = "[";
    const Bytes32 h = crypto::blake3(std::string_view("first"));
    for (std::size_t i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(h[i]);
    return s + "]";
  }();
  auto raw = w.db->get(state::Tree::child_records, Bytes{'c', 'h', 'i', 'l', 'd', ':', 'a', 'b', 'c', ':', 's', 'a', 'm', 'e'});
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(std::string((*raw)->begin(), (*raw)->end()),
            "{\"namespace\":\"abc\",\"record_id\":\"same\",\"payload\":\"first\",\"payload_hash\":" + hash +
                ",\"stored_at\":" + std::to_string(t1) + ",\"dag_vertex_id\":\"" + tx_hex +
                "\",\"previous_record_id\":\"prev\",\"record_version\":1,\"sequence\":1,\"consensus_witness\":\"" +
                tx_hex + "\"}");
  EXPECT_EQ(tx_hex.size(), 64u);

  ASSERT_EQ(outcome(send(k, {record("abc", "same", "second")})), "ok");
  stored = state::get_child_record(*w.db, "abc", "same");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->payload, "second");
  EXPECT_EQ((*stored)->sequence, 2u);
  EXPECT_NE((*stored)->consensus_witness, tx_hex);
  EXPECT_EQ(state::scan_child_index(*w.db, "abc", 0).value_or(0), 2u);
}

TEST_F(ChildChainRecordsChain, CeilingsPerBlockAndPerDay) {
  const DevKey& k = rich();
  // Ten seconds of transaction time share one counter, across namespaces on the generic path.
  const Timestamp t = (now + 1000) / 10 * 10;
  meta("rl:child_block:" + std::to_string(t / 10), "999");
  EXPECT_EQ(outcome(send_at(k, {record("abc", "b1", "x")}, t)), "ok");
  EXPECT_EQ(outcome(send_at(k, {record("abc", "b2", "x")}, t + 9)), "Rate limit exceeded");
  // Routed records never reach the counter.
  EXPECT_EQ(outcome(send_at(k, {record("reward_accept", "r", "{}")}, t + 9)).find("Rate limit"), std::string::npos);
  EXPECT_EQ(meta_text("rl:child_block:" + std::to_string(t / 10)), "1000");
  EXPECT_EQ(outcome(send_at(k, {record("abc", "b3", "x")}, t + 10)), "ok");

  approve_tenant("closed", k, 0x52, 0);
  EXPECT_EQ(outcome(send(k, {record("closed", "c", "x")})), "Namespace daily limit exceeded");
  approve_tenant("two", k, 0x53, 2);
  EXPECT_EQ(outcome(send(k, {record("two", "1", "x"), record("two", "2", "x")})), "ok");
  EXPECT_EQ(outcome(send(k, {record("two", "3", "x")})), "Namespace daily limit exceeded");
  // The next day counts afresh.
  EXPECT_EQ(outcome(send_at(k, {record("two", "3", "x")}, (now / 86'400 + 1) * 86'400)), "ok");
}

TEST_F(ChildChainRecordsChain, TheTariffGoesToTheNodeRewardsPool) {
  const DevKey& k = rich();
  const struct {
    std::string rate;
    std::string payload;
    Balance fee;
  } cases[] = {
      {"1", std::string(10, 'p'), 1000},   // 16 counted bytes: the floor
      {"2", std::string(594, 'p'), 1200},  // 3 + 3 + 594 = 600 counted bytes
      {"1", std::string(2000, 'p'), 2006},
  };
  int n = 0;
  for (const auto& c : cases) {
    meta("comms_fee_velkins_per_byte", c.rate);
    const Balance sender0 = w.balance_of(k.id), pool0 = pool();
    ASSERT_EQ(outcome(send(k, {record("abc", "t" + std::to_string(n++) + "x", c.payload)})), "ok");
    EXPECT_EQ(w.balance_of(k.id), sender0 - c.fee) << c.rate;
    EXPECT_EQ(pool(), pool0 + c.fee) << c.rate;
  }
  // An undecodable rate reads as its default.
  meta("comms_fee_velkins_per_byte", "\"lots\"");
  const Balance pool0 = pool();
  ASSERT_EQ(outcome(send(k, {record("abc", "u", std::string(1500, 'p'))})), "ok");
  EXPECT_EQ(pool(), pool0 + 1504);
  // A heartbeat pays nothing.
  const Balance pool1 = pool(), sender1 = w.balance_of(keys[1].id);
  records::HeartbeatRecord hb;
  hb.operator_wallet = keys[1].id.bytes;
  hb.epoch = 7;
  ASSERT_EQ(outcome(send(keys[1], {record("heartbeat", "hb", json::encode(hb))})), "ok");
  EXPECT_EQ(pool(), pool1);
  EXPECT_EQ(w.balance_of(keys[1].id), sender1);
}

// The bookkeeping a record writes (its entry, index, sequence, day and block counters) holds
// no value, so the supply is carried over from the accounts the transaction touched, never
// recounted by walking every account.
TEST_F(ChildChainRecordsChain, ARecordOrAHeartbeatWalksNoAccounts) {
  for (std::uint32_t n = 0; n < 400; ++n) {
    records::Account a;
    for (int i = 0; i < 4; ++i) a.account_id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    a.account_id.bytes[31] = 0xEE;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 3)};
    ASSERT_TRUE(w.db->put_account(a));
  }
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[1].id, 1)})), "ok");  // the tracker holds the totals again
  state::recomputed::AccountReads reads(*w.db);
  records::HeartbeatRecord hb;
  hb.operator_wallet = keys[1].id.bytes;
  hb.epoch = 7;
  const struct {
    const DevKey* from;
    Action action;
  } cases[] = {
      {&rich(), record("abc", "walk", "payload")},
      {&keys[1], record("heartbeat", "hb", json::encode(hb))},
  };
  for (const auto& c : cases) {
    reads.take();
    ASSERT_EQ(outcome(send(*c.from, {c.action})), "ok");
    EXPECT_LT(reads.take(), 100u);
  }
}

TEST_F(ChildChainRecordsChain, OnlyTheOwnersSingleKeyWritesATenantNamespace) {
  EXPECT_EQ(outcome(send(keys[1], {record("abc", "x", "x")})), TesmirError::AuthPolicyViolation().message());
  // The group-gated protocol namespaces need the acting key, and a member's.
  EXPECT_EQ(outcome(send(keys[1], {record("comms", "x", "x")})), "namespace `comms` is group-gated and requires sender_public_key");
}

// The balance check as one verb sees it, on an account holding exactly the fee.
TEST_F(ChildChainRecordsChain, ABalanceEqualToTheFeePassesAndOneLessIsRefusedBeforeAnyDebit) {
  for (Balance held : {Balance{1000}, Balance{999}}) {
    auto a = w.db->get_account(rich().id);
    ASSERT_TRUE(a && *a);
    records::Account sender = **a;
    sender.balance = held;
    VerbRig rig(*w.db);
    rig.engine = &*w.engine;
    ASSERT_TRUE(w.db->begin_atomic());
    TxId id{b32(9)};
    VerbSite site{id, 0, now, now};
    auto r = rig.run(sender, record("abc", "bal", "tiny"), site);
    ASSERT_TRUE(w.db->rollback_atomic());
    if (held == 1000) {
      EXPECT_EQ(outcome(r), "ok");
      EXPECT_EQ(sender.balance, 0u);
      ASSERT_EQ(rig.staged().size(), 1u);
      EXPECT_EQ(rig.staged()[0].account_id, state::node_rewards_pool_account());
    } else {
      EXPECT_EQ(outcome(r), TesmirError::InsufficientBalance(1000, 999).message());
      EXPECT_EQ(sender.balance, 999u);
      EXPECT_TRUE(rig.staged().empty());
    }
  }
}

TEST_F(ChildChainRecordsChain, AmendmentAndPromotionAreRefused) {
  // Past the verb breakers the development genesis sets on both.
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:ChildChainRecordAmend"));
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:ChildChainPromote"));
  ChildChainRecordAmend prune;
  prune.record_id = std::string(129, 'r');
  prune.operation = child_chain_amend_op::PruneField{"f"};
  ChildChainRecordAmend path = prune;
  path.record_id = "r";
  path.operation = child_chain_amend_op::PruneField{std::string(129, 'f')};
  ChildChainRecordAmend del = path;
  del.operation = child_chain_amend_op::DeleteRecord{};
  ChildChainPromote empty_ext;
  empty_ext.ext = Bytes{};
  ChildChainPromote one_byte;
  one_byte.ext = Bytes{1};
  const struct {
    Action action;
    std::string want;
  } cases[] = {
      {Action(prune), TesmirError::ChildChainRecordIdTooLong(128, 129).message()},
      {Action(path), TesmirError::ChildChainFieldPathTooLong(128, 129).message()},
      {Action(del), "feature not active: v2_child_chain_amendment"},
      {Action(empty_ext), "feature not active: v2_child_chain_promotion"},
      {Action(one_byte), TesmirError::ChildChainPromoteOpaqueForbidden(1).message()},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(send(rich(), {c.action})), c.want);
}

// The day counters answer what counting the day's index rows answers, whatever order and
// repeats the records come in.
TEST(ChildChainRecordsDayCounter, AgreesWithTheIndexCount) {
  genesis::testing::ScratchDir dir;
  auto db = state::StateDb::open(dir.path);
  ASSERT_TRUE(db);
  std::mt19937_64 rng(48);
  const std::uint64_t base = 1'789'000'000 / 86'400 * 86'400;
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE((*db)->begin_atomic());
    records::ChildChainRecordEntry e;
    e.name_space = rng() % 3 ? "alpha" : "alphab";
    e.record_id = "r" + std::to_string(rng() % 40);
    e.stored_at = base + (rng() % 4) * 86'400 + rng() % 5 * 21'000;
    ASSERT_TRUE(state::append_child_record(**db, e));
    ASSERT_TRUE((*db)->commit_atomic());
    for (std::uint64_t day = 0; day < 5; ++day)
      for (const char* ns : {"alpha", "alphab"}) {
        const std::uint64_t start = base + day * 86'400;
        auto counted = state::count_child_index_since_day(**db, ns, start);
        auto scanned = state::scan_child_index(**db, ns, start);
        ASSERT_TRUE(counted && scanned);
        ASSERT_EQ(*counted, *scanned) << "round " << round << " day " << day << " " << ns;
      }
  }
}

// A protocol namespace sealed until a reserved slot fires: a store that cannot read the slot's
// claim fails the record with its own error, never with the refusal of a slot that has not
// fired.
struct ReadErrorsChildChains : ChildChainRecordsChain {};

TEST_F(ReadErrorsChildChains, AnActivationSlotThatCannotBeReadFailsTheRecordWithTheStoresError) {
  const std::string_view slot = reserved::swap_preimage_v2.slot;
  auto text = meta_text(kApprovedNamespaces);
  ASSERT_TRUE(text);
  auto v = json::parse(*text);
  ASSERT_TRUE(v && v->is_array());
  json::Object e;
  e.set("namespace", "proto");
  e.set("status", "active");
  e.set("protocol_owned", true);
  e.set("writer_policy", "Sealed");
  e.set("activation_slot", std::string(slot));
  v->as_array().push_back(json::Value(std::move(e)));
  meta(kApprovedNamespaces, json::to_string(*v, json::Order::Sorted));
  const std::string sealed = fmt::format("namespace `proto` is sealed until its activation slot `{}` fires", slot);
  EXPECT_NE(outcome(send(rich(), {record("proto", "r", "x")})).find(sealed), std::string::npos);

  const Timestamp ts = now += 7;
  Transaction t = w.tx(rich(), {record("proto", "r", "x")}, ts, parents_for(w, ts));
  MetaReadFault claim_read{std::string(slot) + "_claim", "slot claim read failed"};
  auto r = apply_failing_after_admission(*w.engine, claim_read, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find("slot claim read failed"), std::string::npos) << r.error().message();
}

// The tariff the store cannot read fails the record with its error: read as the default, the
// record would be charged a price the chain never set.
TEST_F(ReadErrorsChildChains, ATariffThatCannotBeReadFailsTheRecordAndChargesNothing) {
  const DevKey& k = rich();
  for (const char* key : {"comms_fee_velkins_per_byte", "comms_fee_floor_velkins"}) {
    SCOPED_TRACE(key);
    const Balance sender0 = w.balance_of(k.id);
    const Timestamp ts = now += 7;
    Transaction t = w.tx(k, {record("abc", std::string("t") + key, "x")}, ts, parents_for(w, ts));
    MetaReadFault tariff_read{key, "tariff read failed"};
    auto r = apply_failing_after_admission(*w.engine, tariff_read, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
    EXPECT_NE(r.error().message().find("tariff read failed"), std::string::npos) << r.error().message();
    EXPECT_EQ(w.balance_of(k.id), sender0);
  }
}

}  // namespace
}  // namespace child_chain_record_cases
}  // namespace tesmir::engine::testing
