// The faucet map kept beside the store: the bytes a change of one faucet writes are the whole
// map's encoding, as the verbs that decode the stored map and encode it whole write them, on
// random sequences of creations, funds, claims and transactions rolled back; and a transfer
// beside thousands of faucets reads nothing more than one beside none.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/groups.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db_trees.hpp"
#include "state/engine/twin_chains.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine::testing {
namespace faucet_map_cases {
namespace {

const Bytes& owner_key() {
  static const Bytes k = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(0x4f);
    auto kp = crypto::mldsa44::keygen(s);
    EXPECT_TRUE(kp.has_value());
    return Bytes(kp->public_key.begin(), kp->public_key.end());
  }();
  return k;
}

Bytes32 faucet_id(std::uint32_t i) {
  Bytes32 id{};
  for (int b = 0; b < 4; ++b) id[static_cast<std::size_t>(28 + b)] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  id[0] = 0xFA;
  return id;
}

Action create(std::uint32_t i, const Bytes32& group, std::uint64_t ration) {
  GroupFaucetCreate a;
  a.faucet_id = faucet_id(i);
  a.owner_pubkey = owner_key();
  a.membership_group = group;
  a.per_member_ration_velkins = ration;
  a.ration_epoch_seconds = 600;
  if (i % 3 == 0) a.metadata = Bytes(i % 50, static_cast<std::uint8_t>(i));
  return Action(a);
}
Action fund(std::uint32_t i, std::uint64_t amount) { return Action(GroupFaucetFund{faucet_id(i), amount}); }
Action claim(std::uint32_t i, std::uint64_t amount) {
  GroupFaucetClaim c;
  c.faucet_id = faucet_id(i);
  c.amount_velkins = amount;
  c.claimer_pubkey = Bytes(1312, 0x33);
  return Action(c);
}

Bytes stored_map(const World& w) {
  auto raw = w.db->get_meta(records::kFaucetEngineKey);
  EXPECT_TRUE(raw);
  return raw && *raw ? **raw : Bytes{};
}

TEST(HostileRecordsFaucetMap, EveryWriteStoresTheWholeMapsEncoding) {
  Twin t([](StateEngine& e) { e.literal_faucet_map = true; });
  const DevKey& a = t.keys[0];
  const DevKey& b = t.keys[1];
  CreateGroupAction g;
  g.group_id = crypto::blake3(std::string_view("faucet map group"));
  g.members = {a.public_key, b.public_key};
  g.spend_threshold = g.admin_threshold = 1;
  g.dissolvable = true;
  ASSERT_EQ(t.send(a, {Action(g)}), "ok");

  std::mt19937 rng(116);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::set<std::string> outcomes;
  for (int step = 0; step < 160; ++step) {
    const std::uint32_t i = pick(24);
    const DevKey& who = pick(2) ? a : b;
    std::string r;
    switch (pick(6)) {
      case 0:
      case 1: r = t.send(a, {create(i, g.group_id, 1 + pick(20))}); break;
      case 2: r = t.send(a, {fund(i, 1 + pick(50))}); break;
      case 3: r = t.send(who, {claim(i, 1 + pick(8))}, true); break;
      case 4:
        // Writes of the map the bracket takes back: the journal puts back the bytes before
        // the first of them.
        r = t.send(a, {fund(i, 1 + pick(50)), fund(pick(24), 1), transfer(b.id, Balance{1} << 100)});
        break;
      default: r = t.send(a, {create(100 + i, g.group_id, 3), fund(100 + i, 9), fund(i, 2)}); break;
    }
    outcomes.insert(r);
    const Bytes kept = stored_map(t.kept);
    ASSERT_EQ(kept, stored_map(t.walked)) << "step " << step << ": " << r;
    if (kept.empty()) continue;  // no faucet yet
    auto decoded = records::decode_faucet_engine(kept);
    ASSERT_TRUE(decoded) << "step " << step;
    ASSERT_EQ(records::encode_faucet_engine(*decoded), kept) << "step " << step;
    // The copy the readers share is the stored map.
    auto shared = state::read_faucet_engine(*t.kept.db);
    ASSERT_TRUE(shared);
    ASSERT_EQ(**shared, *decoded) << "step " << step;
  }
  t.expect_same_state("end");
  // The sequence met creations, refusals and claims that paid.
  EXPECT_GE(outcomes.size(), 4u);
  EXPECT_GT(records::decode_faucet_engine(stored_map(t.kept))->faucets.size(), 20u);
}

// A stored map a writer would not have written (out of order, a repeated id, bytes after it):
// the first change of one faucet still writes the whole map's encoding.
TEST(HostileRecordsFaucetMap, AChangeOfOneFaucetRewritesAnUntidyMapAsAWriterWould) {
  World w;
  records::FaucetEngine untidy;
  for (std::uint32_t i : {5u, 2u, 9u, 2u}) {
    records::GroupFaucet f;
    f.faucet_id = faucet_id(i);
    f.owner_pubkey = Bytes(8, static_cast<std::uint8_t>(i));
    f.per_member_ration_velkins = i;
    f.ration_epoch_seconds = 60;
    untidy.faucets.emplace_back(f.faucet_id, f);
  }
  Bytes raw = wire::encode(untidy);
  raw.push_back(0x77);
  ASSERT_TRUE(w.db->put_meta(records::kFaucetEngineKey, raw));
  auto map = state::decode_stored_faucet_engine(*w.db);
  ASSERT_TRUE(map);
  records::GroupFaucet changed = *map->find(faucet_id(9));
  changed.pool_balance_velkins = 4;
  ASSERT_TRUE(state::put_faucet(*w.db, changed));
  map->put(changed);
  EXPECT_EQ(stored_map(w), records::encode_faucet_engine(*map));
  records::GroupFaucet fresh = changed;
  fresh.faucet_id = faucet_id(1);
  ASSERT_TRUE(state::put_faucet(*w.db, fresh));
  map->put(fresh);
  EXPECT_EQ(stored_map(w), records::encode_faucet_engine(*map));
}

// A stored map a writer would not have written, changed in a bracket that is then taken back:
// the journal holds the stored bytes themselves, not the encoding a writer would give the
// map they decode to, so the rollback leaves the store as it was, byte for byte.
TEST(HostileRecordsFaucetMap, AnUntidyMapChangedInABracketTakenBackIsRestoredByteForByte) {
  World w;
  records::FaucetEngine untidy;
  for (std::uint32_t i : {7u, 3u, 4u}) {
    records::GroupFaucet f;
    f.faucet_id = faucet_id(i);
    f.owner_pubkey = Bytes(8, static_cast<std::uint8_t>(i));
    f.per_member_ration_velkins = i;
    f.ration_epoch_seconds = 60;
    untidy.faucets.emplace_back(f.faucet_id, f);
  }
  const Bytes raw = wire::encode(untidy);
  ASSERT_TRUE(w.db->put_meta(records::kFaucetEngineKey, raw));
  auto map = state::read_faucet_engine(*w.db);
  ASSERT_TRUE(map);
  records::GroupFaucet changed = *(*map)->find(faucet_id(4));
  changed.pool_balance_velkins = 11;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(state::put_faucet(*w.db, changed));
    ASSERT_NE(stored_map(w), raw);
    ASSERT_TRUE(w.db->rollback_atomic());
    EXPECT_EQ(stored_map(w), raw);
  }
}

// The map is kept beside the store together with its bytes, so a claim that changes one
// faucet reads none of the stored map: neither its journal nor the supply figures ask the
// store for it. The bracket taken back restores the bytes it held.
TEST(HostileRecordsFaucetMap, AClaimNeverReadsTheStoredMapBack) {
  Twin t([](StateEngine& e) { e.literal_faucet_map = true; });
  const DevKey& a = t.keys[0];
  CreateGroupAction g;
  g.group_id = crypto::blake3(std::string_view("faucet map group"));
  g.members = {a.public_key};
  g.spend_threshold = g.admin_threshold = 1;
  ASSERT_EQ(t.send(a, {Action(g)}), "ok");
  for (std::uint32_t i = 0; i < 6; ++i) ASSERT_EQ(t.send(a, {create(i, g.group_id, 5), fund(i, 40)}), "ok");
  std::size_t map_reads = 0;
  const std::string_view key = records::kFaucetEngineKey;
  t.kept.db->set_store_fault(state::StoreFault({}, [&](state::Tree tree, state::ByteView k) -> std::optional<std::string> {
    if (tree == state::Tree::meta && std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == key)
      ++map_reads;
    return std::nullopt;
  }));
  ASSERT_EQ(t.send(a, {claim(3, 2)}, true), "ok");
  ASSERT_EQ(t.send(a, {claim(4, 1), claim(3, 1)}, true), "ok");
  EXPECT_EQ(map_reads, 0u);
  const Bytes before = stored_map(t.kept);
  ASSERT_NE(t.send(a, {claim(5, 1), fund(2, 3), transfer(t.keys[1].id, Balance{1} << 100)}, true), "ok");
  t.kept.db->set_store_fault({});
  EXPECT_EQ(stored_map(t.kept), before);
  t.expect_same_state("end");
}

TEST(HostileRecordsFaucetMap, ATransferBesideThousandsOfFaucetsReadsNoMore) {
  World w;
  w.engine->supply_tracker.verify_with_walks = false;
  std::vector<DevKey> keys = w.keys;
  std::sort(keys.begin(), keys.end(), [&](const DevKey& x, const DevKey& y) { return w.balance_of(x.id) > w.balance_of(y.id); });
  Timestamp now = kGenesisTs + 100;
  std::optional<std::vector<TxId>> parents;
  const auto send = [&](const DevKey& from, std::vector<Action> actions) {
    Transaction t = w.tx(from, std::move(actions), now += 7, parents);
    auto r = apply_transaction(*w.engine, t);
    if (r) parents = std::vector<TxId>{t.tx_id};
    return twin_outcome(r);
  };
  std::size_t reads = 0;
  const auto reads_of_a_transfer = [&] {
    reads = 0;
    w.db->set_store_fault(state::StoreFault({}, [&](state::Tree, state::ByteView) -> std::optional<std::string> {
      ++reads;
      return std::nullopt;
    }));
    EXPECT_EQ(send(keys[0], {transfer(keys[1].id, 1)}), "ok");
    w.db->set_store_fault({});
    return reads;
  };
  CreateGroupAction g;
  g.group_id = crypto::blake3(std::string_view("faucet map group"));
  g.members = {keys[0].public_key};
  g.spend_threshold = g.admin_threshold = 1;
  ASSERT_EQ(send(keys[0], {Action(g)}), "ok");
  reads_of_a_transfer();
  const std::size_t none = reads_of_a_transfer();

  // Thousands planted as earlier creations would have left them, and more created by signed
  // transactions on top of them.
  records::FaucetEngine planted;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    records::GroupFaucet f;
    f.faucet_id = faucet_id(1'000'000 + i);
    f.owner_pubkey = owner_key();
    f.membership_group = g.group_id;
    f.per_member_ration_velkins = 1;
    f.ration_epoch_seconds = 600;
    planted.faucets.emplace_back(f.faucet_id, f);
  }
  records::put_in_key_order(planted);
  ASSERT_TRUE(state::put_faucet_engine(*w.db, planted));
  for (std::uint32_t i = 0; i < 40; ++i) ASSERT_EQ(send(keys[0], {create(i, g.group_id, 2)}), "ok");
  EXPECT_EQ(state::read_faucet_engine(*w.db).value()->faucets.size(), 5040u);

  const std::size_t beside = reads_of_a_transfer();
  EXPECT_EQ(beside, none);
}

}  // namespace
}  // namespace faucet_map_cases
}  // namespace tesmir::engine::testing
