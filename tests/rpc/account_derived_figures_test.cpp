// What the account view keeps between reads, against what it would read or compute afresh:
// the tip height against the tips' vertices decoded, after every kind of write of the tips and
// the vertices; the sent-lock figures' mark read once while the lock index stands still; the
// single key's verdict kept only for the very row it was derived from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/json/json.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/balance_cache.hpp"
#include "state/db_trees.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"

namespace tesmir::rpc {
namespace {

using test::filled_id;

class RpcScaleAccountDerivedFigures : public test::ReadsDb {
 protected:
  static std::string text(const Result<std::uint64_t>& r) {
    return r ? std::to_string(*r) : "error: " + r.error().message();
  }
  // The height as the view reads it, twice (the second from what the first kept), and from
  // the tips' vertices decoded: all three the same.
  void expect_height(const std::string& expected, const char* step) {
    const std::string walked = text(walk_tip_height(*db));
    EXPECT_EQ(walked, expected) << step;
    EXPECT_EQ(text(tip_height(*db)), walked) << step;
    EXPECT_EQ(text(tip_height(*db)), walked) << step;
  }
  static dag::Vertex vertex(std::uint8_t id_byte, std::uint64_t depth) {
    Transaction tx;
    tx.tx_id.bytes.fill(id_byte);
    return dag::applied_vertex(tx, depth, 1'789'040'100, Bytes32{}, std::nullopt);
  }
  static Bytes vertex_bytes(std::uint8_t id_byte, std::uint64_t depth) {
    return dag::encode_vertex_wire(vertex(id_byte, depth));
  }
};

// Every way the tips and the vertices change: an applied bracket, a bracket rolled back, a tip
// removed, a vertex rewritten in place, a tip without its vertex, a vertex that does not decode,
// rows planted and removed directly, and the store opened again.
TEST_F(RpcScaleAccountDerivedFigures, TipHeightIsTheVerticesDecodedAfterEveryWrite) {
  expect_height("0", "no tips");
  put_tip(0xa1, 3);
  expect_height("3", "one tip");
  put_tip(0xa2, 9);
  expect_height("9", "a deeper tip");

  ASSERT_TRUE(db->begin_atomic());
  const dag::Vertex deep = vertex(0xa3, 40);
  ASSERT_TRUE(db->put_vertex(deep));
  ASSERT_TRUE(db->add_dag_tip(deep.id()));
  ASSERT_TRUE(db->rollback_atomic());
  expect_height("9", "a bracket rolled back");

  TxId a2;
  a2.bytes.fill(0xa2);
  committed([&] { ASSERT_TRUE(db->remove_dag_tip(a2)); });
  expect_height("3", "the deeper tip removed");

  // The vertex under a tip's id rewritten with another depth.
  Bytes32 a1;
  a1.fill(0xa1);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertices, a1, vertex_bytes(0xa1, 12)));
  expect_height("12", "a vertex rewritten");

  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::dag_tips, a2.bytes, Bytes{}));
  expect_height("12", "a tip planted over a shallower vertex");
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertices, a2.bytes, vertex_bytes(0xa2, 30)));
  expect_height("30", "its vertex rewritten deeper");

  Bytes32 gone;
  gone.fill(0xa4);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::dag_tips, gone, Bytes{}));
  expect_height("error: storage error: DAG tip refers to a missing vertex", "a tip without its vertex");
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::vertices, gone, Bytes{1, 0, 7}));
  const std::string undecodable = text(walk_tip_height(*db));
  EXPECT_TRUE(undecodable.starts_with("error: serialization error")) << undecodable;
  expect_height(undecodable, "a tip whose vertex does not decode");
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::dag_tips, gone));
  expect_height("30", "that tip removed");
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::dag_tips, a2.bytes));
  expect_height("12", "a planted tip removed");

  db.reset();
  auto opened = state::StateDb::open(dir_.path / "db");
  ASSERT_TRUE(opened) << opened.error().message();
  db = std::move(*opened);
  expect_height("12", "the store opened again");
}

// A thread reading at a pinned snapshot neither answers from a figure kept after its snapshot
// nor keeps the figure of its snapshot for the others.
TEST_F(RpcScaleAccountDerivedFigures, APinnedReadNeitherUsesNorKeepsWhatIsKept) {
  put_tip(0xa1, 3);
  ASSERT_EQ(text(tip_height(*db)), "3");
  {
    const auto pin = db->pin_snapshot();
    std::thread([&] {
      put_tip(0xa2, 9);
      EXPECT_EQ(text(tip_height(*db)), "9");  // kept after the snapshot
    }).join();
    EXPECT_EQ(text(tip_height(*db)), "3");
    EXPECT_EQ(text(walk_tip_height(*db)), "3");
  }
  EXPECT_EQ(text(tip_height(*db)), "9");
}

// While the lock index stands still, a read of an account's figures reads that account's entry
// alone; any write of the index has the mark read again, so what it says is heard at once.
TEST_F(RpcScaleAccountDerivedFigures, SentLockFiguresReadTheMarkOnlyAfterTheIndexIsWritten) {
  const AccountId alice = filled_id(1);
  put_lock(0x10, alice, 5, true);
  std::vector<Bytes> reads;
  db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::timelock_by_account) reads.emplace_back(key.begin(), key.end());
    return std::nullopt;
  }));
  auto figures = [&] {
    auto f = state::sent_lock_figures(*db, alice);
    return f ? to_decimal(f->pending_velkins) : f.error().message();
  };
  Bytes entry{0x02};
  entry.insert(entry.end(), alice.bytes.begin(), alice.bytes.end());
  const Bytes mark{0x02};

  EXPECT_EQ(figures(), "5");
  reads.clear();
  EXPECT_EQ(figures(), "5");
  EXPECT_EQ(reads, std::vector<Bytes>{entry});

  put_lock(0x11, alice, 7, true);
  reads.clear();
  EXPECT_EQ(figures(), "12");
  EXPECT_EQ(reads, (std::vector<Bytes>{mark, entry}));
  reads.clear();
  EXPECT_EQ(figures(), "12");
  EXPECT_EQ(reads, std::vector<Bytes>{entry});

  // A mark counting an undecodable row, planted directly, refuses the read at once.
  Bytes one(8, 0);
  one[7] = 1;
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::timelock_by_account, mark, one));
  EXPECT_EQ(figures(), "storage error: time-lock sent figures do not match the locks");
  // Without a mark the walk answers, counted.
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::timelock_by_account, mark));
  const std::uint64_t walks = state::sent_lock_figure_walks(*db);
  EXPECT_EQ(figures(), "12");
  EXPECT_EQ(state::sent_lock_figure_walks(*db), walks + 1);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::timelock_by_account, mark, Bytes(8, 0)));
  EXPECT_EQ(figures(), "12");
  EXPECT_EQ(state::sent_lock_figure_walks(*db), walks + 1);
  db->set_store_fault({});
}

// The same for the senders' index of Type-K sends: while it stands still a read of a sender's
// sends reads that sender's count alone; a send written, or a mark planted that counts an
// unreadable row, is heard at the very next read.
TEST_F(RpcScaleAccountDerivedFigures, TypeKSendsReadTheMarkOnlyAfterTheIndexIsWritten) {
  const AccountId alice = filled_id(1);
  ASSERT_TRUE(state::ensure_type_k_sender_index(*db));
  put_type_k(0x20, alice, 5);
  std::vector<Bytes> reads;
  db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::type_k_by_sender) reads.emplace_back(key.begin(), key.end());
    return std::nullopt;
  }));
  auto sends = [&] {
    auto s = state::pending_type_k_sends_of(*db, alice);
    return s ? std::to_string(s->size()) : s.error().message();
  };
  const Bytes mark{};
  auto mark_reads = [&] { return std::ranges::count(reads, mark); };

  EXPECT_EQ(sends(), "1");
  reads.clear();
  EXPECT_EQ(sends(), "1");
  EXPECT_EQ(mark_reads(), 0);
  EXPECT_FALSE(reads.empty());

  put_type_k(0x21, alice, 7);
  reads.clear();
  EXPECT_EQ(sends(), "2");
  EXPECT_EQ(mark_reads(), 1);
  reads.clear();
  EXPECT_EQ(sends(), "2");
  EXPECT_EQ(mark_reads(), 0);

  // A mark counting an unreadable row, planted directly, fails the read at once.
  Bytes one(8, 0);
  one[7] = 1;
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::type_k_by_sender, mark, one));
  EXPECT_EQ(sends(), "storage error: Type-K sender index differs from its records");
  // Without a mark the walk answers, counted.
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::type_k_by_sender, mark));
  const std::uint64_t walks = state::type_k_sender_walks(*db);
  EXPECT_EQ(sends(), "2");
  EXPECT_EQ(state::type_k_sender_walks(*db), walks + 1);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::type_k_by_sender, mark, Bytes(8, 0)));
  EXPECT_EQ(sends(), "2");
  EXPECT_EQ(state::type_k_sender_walks(*db), walks + 1);
  db->set_store_fault({});
}

// The key's verdict is the hash's for every row met: the account's own key, another key, the
// same id with its key changed by one byte, two ids sharing a slot of the store's memory in
// turn, a long key and an empty one. A row read again with no write of it since is answered
// without hashing; a row written again, even with the same key, is hashed again.
TEST_F(RpcScaleAccountDerivedFigures, ARememberedKeyIsTheHashOfTheVeryBytes) {
  auto own_id = [](const Bytes& key) { return AccountId{crypto::blake3(key)}; };
  const Bytes key(1312, 0x42);
  Bytes changed = key;
  changed[700] ^= 1;
  const Bytes long_key(5000, 0x17);
  // An id whose row shares the slot of own_id(key)'s in the store's memory.
  const state::BalanceCache slots(db->block_cache(state::Tree::accounts).balance_cache_bytes /
                                  state::BalanceCache::kSlotBytes);
  AccountId same_slot = filled_id(9);
  for (std::uint64_t n = 0; slots.slot_index(same_slot.bytes.data()) != slots.slot_index(own_id(key).bytes.data()); ++n)
    std::memcpy(same_slot.bytes.data(), &n, sizeof n);
  struct Step {
    AccountId id;
    Bytes key;
    bool write;
    std::uint64_t hashes;  // the read's
  };
  const Step table[] = {
      {own_id(key), key, true, 1},           {own_id(key), key, false, 0},
      {own_id(key), changed, true, 1},       {own_id(key), key, true, 1},
      {own_id(key), key, true, 1},           {filled_id(3), key, true, 1},
      {filled_id(3), key, false, 0},         {same_slot, changed, true, 1},
      {own_id(key), key, false, 1},          {same_slot, changed, false, 1},
      {own_id(long_key), long_key, true, 1}, {own_id(long_key), long_key, false, 0},
      {own_id(key), Bytes{}, true, 1},       {own_id(key), Bytes{}, false, 0},
  };
  for (const auto& [id, k, write, hashes] : table) {
    if (write) {
      records::Account a;
      a.account_id = id;
      a.balance = 5;
      a.auth_policy = auth_policy::SingleSig{k};
      store(a);
    }
    const std::uint64_t before = db->own_key_hashes();
    const auto view = get_account(*db, id.to_b58()).value().value();
    EXPECT_EQ(db->own_key_hashes() - before, hashes) << id.to_b58() << " " << k.size();
    EXPECT_EQ(view.public_key.has_value(), crypto::blake3(k) == id.bytes) << id.to_b58() << " " << k.size();
    if (view.public_key) EXPECT_EQ(view.public_key->bytes, k);
  }
}

}  // namespace
}  // namespace tesmir::rpc
