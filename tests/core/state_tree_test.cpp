#include "core/state_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "crypto/blake3.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::state_tree;

Hash32 h(std::string_view s) { return crypto::blake3(s); }

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The tree exactly as its rules read: every non-empty node stored by (level, prefix), 256
// levels recomputed per write. The compact tree must agree with it everywhere.
class ReferenceTree {
 public:
  void set(const Hash32& k, const Hash32& leaf) {
    if (leaf == EMPTY_LEAF) {
      leaves_.erase(k);
      nodes_.erase({256, k});
    } else {
      leaves_[k] = leaf;
      nodes_[{256, k}] = leaf;
    }
    Hash32 cur = leaf;
    for (int d = 255; d >= 0; --d) {
      Hash32 sib_prefix = clear_from(k, d + 1);
      flip(sib_prefix, d);
      auto it = nodes_.find({static_cast<std::uint16_t>(d + 1), sib_prefix});
      Hash32 sib = it == nodes_.end() ? EMPTY_LEAF : it->second;
      cur = bit(k, d) == 0 ? node_hash(cur, sib) : node_hash(sib, cur);
      std::pair<std::uint16_t, Hash32> at{static_cast<std::uint16_t>(d), clear_from(k, d)};
      if (cur == EMPTY_LEAF) nodes_.erase(at);
      else nodes_[at] = cur;
    }
  }
  Hash32 root() const {
    auto it = nodes_.find({0, Hash32{}});
    return it == nodes_.end() ? EMPTY_LEAF : it->second;
  }
  const std::map<std::pair<std::uint16_t, Hash32>, Hash32>& nodes() const { return nodes_; }
  const std::map<Hash32, Hash32>& leaves() const { return leaves_; }

  static int bit(const Hash32& k, int d) { return (k[d / 8] >> (7 - d % 8)) & 1; }
  static void flip(Hash32& k, int d) { k[d / 8] ^= static_cast<std::uint8_t>(0x80 >> (d % 8)); }
  static Hash32 clear_from(Hash32 k, int d) {
    for (int i = d; i < 256; ++i) k[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    return k;
  }

 private:
  std::map<Hash32, Hash32> leaves_;
  std::map<std::pair<std::uint16_t, Hash32>, Hash32> nodes_;
};

void expect_same(const StateTree& t, const ReferenceTree& ref) {
  ASSERT_EQ(t.root(), ref.root());
  ASSERT_EQ(t.leaf_count(), ref.leaves().size());
  ASSERT_EQ(t.node_count(), ref.nodes().size());
  for (const auto& [at, v] : ref.nodes()) ASSERT_EQ(t.node_at(at.first, at.second), v) << "level " << at.first;
  std::vector<std::pair<Hash32, Hash32>> seen;
  t.for_each_leaf([&](const Hash32& k, const Hash32& v) { seen.emplace_back(k, v); });
  ASSERT_TRUE(std::equal(seen.begin(), seen.end(), ref.leaves().begin(), ref.leaves().end(),
                         [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
}

TEST(StateTree, EmptyTreeRootIsZero) {
  StateTree t;
  EXPECT_EQ(t.root(), Hash32{});
  EXPECT_EQ(state_root({}), Hash32{});
  EXPECT_EQ(t.node_at(0, Hash32{}), Hash32{});
}

TEST(StateTree, WritingEmptyLeafRemovesTheKeyAndEveryNode) {
  StateTree t;
  t.set(h("k"), h("v"));
  EXPECT_NE(t.root(), Hash32{});
  EXPECT_EQ(t.node_count(), 257u);
  t.set(h("k"), EMPTY_LEAF);
  EXPECT_EQ(t.root(), Hash32{});
  EXPECT_EQ(t.leaf_count(), 0u);
  EXPECT_EQ(t.node_count(), 0u);
  // Removing what is not there changes nothing.
  t.set(h("absent"), EMPTY_LEAF);
  EXPECT_TRUE(t.empty());
}

TEST(StateTree, NodeRuleShortCircuitsOnlyWhenBothChildrenAreEmpty) {
  EXPECT_EQ(node_hash(EMPTY_LEAF, EMPTY_LEAF), EMPTY_LEAF);
  Hash32 x = h("x");
  Hash32 z{};
  EXPECT_EQ(node_hash(z, x), crypto::blake3(concat({text("Tesmir.StateNode.v1"), z, x})));
  EXPECT_NE(node_hash(z, x), x);
  EXPECT_NE(node_hash(z, x), node_hash(x, z));
}

TEST(StateTree, KeyAndLeafRules) {
  AccountId id{h("account")};
  const std::uint8_t tag[4] = {0, 0, 0, 1};
  EXPECT_EQ(account_key(id), crypto::blake3(concat({text("Tesmir.StateKey.v1"), tag, id.bytes})));

  const std::uint8_t canonical[] = {1, 2, 3, 4, 5};
  const std::uint8_t version = 0x11;
  Hash32 expected = crypto::blake3(concat({text("Tesmir.StateLeaf.v1"), tag, std::span(&version, 1), canonical}));
  EXPECT_EQ(account_leaf(canonical), expected);

  // Streamed pieces hash as the bytes laid out whole: integers little-endian, a present
  // optional as 0x01 then its value, a digest in place of its bytes.
  u128 balance = (u128{0x0102030405060708ull} << 64) | 0x1112131415161718ull;
  Bytes laid{0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 8, 7, 6, 5, 4, 3, 2, 1, 0x01, 0xFE, 0xFF, 0x00};
  auto d = crypto::blake3(text("fiat"));
  laid.insert(laid.end(), d.begin(), d.end());
  Hash32 streamed =
      LeafHasher::account().le(balance).presence(true).le(std::int16_t{-2}).byte(0).digest_of(text("fiat")).finalize();
  EXPECT_EQ(streamed, account_leaf(laid));
}

TEST(StateTree, RootDependsOnlyOnTheSetOfLeaves) {
  std::vector<Leaf> leaves;
  for (int i = 0; i < 8; ++i) leaves.push_back({h("key" + std::to_string(i)), h("val" + std::to_string(i))});
  std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.key < b.key; });

  StateTree asc, desc;
  for (const auto& l : leaves) asc.set(l.key, l.value);
  for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) desc.set(it->key, it->value);
  EXPECT_EQ(asc.root(), desc.root());

  std::vector<Leaf> reversed(leaves.rbegin(), leaves.rend());
  EXPECT_EQ(state_root(leaves), asc.root());
  EXPECT_EQ(state_root(reversed), asc.root());
}

TEST(StateTree, BulkBuildKeepsTheLastWriteOfAKey) {
  std::vector<Leaf> writes = {
      {h("a"), h("1")}, {h("b"), h("2")}, {h("a"), h("3")}, {h("c"), h("4")}, {h("c"), EMPTY_LEAF},
  };
  StateTree seq;
  for (const auto& w : writes) seq.set(w.key, w.value);
  StateTree bulk = StateTree::from_leaves(writes);
  EXPECT_EQ(bulk.root(), seq.root());
  EXPECT_EQ(bulk.leaf_count(), 2u);
  EXPECT_EQ(bulk.get(h("a")), h("3"));
  EXPECT_FALSE(bulk.get(h("c")).has_value());
}

// Random writes, overwrites and removals, with keys that share long prefixes so that
// branches deep in the tree and runs split at every length are exercised.
TEST(StateTree, AgreesWithTheLevelByLevelTreeUnderRandomWrites) {
  std::mt19937_64 rng(7);
  std::vector<Hash32> keys;
  for (int i = 0; i < 24; ++i) {
    Hash32 k = h("base" + std::to_string(i % 3));
    // Flip one bit at a random depth: neighbours that part at that bit.
    if (i >= 3) ReferenceTree::flip(k, static_cast<int>(rng() % 256));
    keys.push_back(k);
  }
  keys.push_back(Hash32{});
  Hash32 ones;
  ones.fill(0xFF);
  keys.push_back(ones);

  StateTree t;
  ReferenceTree ref;
  for (int step = 0; step < 300; ++step) {
    const Hash32& k = keys[rng() % keys.size()];
    Hash32 v = rng() % 4 == 0 ? EMPTY_LEAF : h("v" + std::to_string(step));
    t.set(k, v);
    ref.set(k, v);
    if (step % 75 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_same(t, ref)) << "step " << step;
    } else {
      ASSERT_EQ(t.root(), ref.root()) << "step " << step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(t, ref));

  std::vector<Leaf> current;
  for (const auto& [k, v] : ref.leaves()) current.push_back({k, v});
  std::shuffle(current.begin(), current.end(), rng);
  StateTree bulk = StateTree::from_leaves(current);
  ASSERT_NO_FATAL_FAILURE(expect_same(bulk, ref));

  // Emptying it in a random order ends at the empty tree.
  for (const auto& l : current) {
    t.set(l.key, EMPTY_LEAF);
    ref.set(l.key, EMPTY_LEAF);
    ASSERT_EQ(t.root(), ref.root());
  }
  EXPECT_EQ(t.root(), Hash32{});
  EXPECT_EQ(t.node_count(), 0u);
}

// Batches of writes to held keys, their runs hashed by a runner that takes the pieces in a
// scrambled order (as threads would), end where writing each with `set` ends, everywhere.
TEST(StateTree, BatchUpdateOfHeldKeysAgreesWithWritingEachInTurn) {
  std::mt19937_64 rng(11);
  std::vector<Hash32> keys;
  for (int i = 0; i < 40; ++i) {
    Hash32 k = h("k" + std::to_string(i % 5));
    if (i >= 5) ReferenceTree::flip(k, static_cast<int>(rng() % 256));
    keys.push_back(k);
  }
  StateTree batched;
  ReferenceTree ref;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    batched.set(keys[i], h("first" + std::to_string(i)));
    ref.set(keys[i], h("first" + std::to_string(i)));
  }
  const ParallelFor scrambled = [&](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (auto i : order) job(i);
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<Leaf> batch;
    const std::size_t n = 1 + rng() % 6;
    for (std::size_t j = 0; j < n; ++j) batch.push_back({keys[rng() % keys.size()], h("r" + std::to_string(round * 10 + j))});
    ASSERT_TRUE(batched.update_existing(batch, scrambled));
    for (const auto& l : batch) ref.set(l.key, l.value);  // a repeated key: the last one wins
    ASSERT_EQ(batched.root(), ref.root()) << "round " << round;
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(batched, ref));

  // A key not held, or an empty leaf, refuses the whole batch and changes nothing.
  const Hash32 before = batched.root();
  EXPECT_FALSE(batched.update_existing(std::vector<Leaf>{{keys[0], h("x")}, {h("absent"), h("y")}}, serial_for));
  EXPECT_FALSE(batched.update_existing(std::vector<Leaf>{{keys[1], h("x")}, {keys[2], EMPTY_LEAF}}, serial_for));
  EXPECT_EQ(batched.root(), before);
  StateTree empty;
  EXPECT_FALSE(empty.update_existing(std::vector<Leaf>{{keys[0], h("x")}}, serial_for));
}

}  // namespace

namespace {

// The saved form of a tree written and pruned at random (so that branches have lost the
// leaves they were made with), as the pieces of `saved_form` carry it.
StateTree pruned_tree(std::mt19937_64& rng, std::vector<Hash32>& keys) {
  StateTree t;
  for (int i = 0; i < 600; ++i) {
    keys.push_back(h("pk" + std::to_string(i)));
    t.set(keys.back(), h("pv" + std::to_string(i)));
  }
  for (int i = 0; i < 300; ++i) t.set(keys[rng() % keys.size()], EMPTY_LEAF);
  return t;
}

}  // namespace

// The form handed over in pieces is the whole form cut where the pieces fall; read back a
// piece at a time, whatever their sizes, it is the tree it came from, which writes and
// removals then move as they move the original. Pieces that stop short, or run on past the
// tree, are no tree.
TEST(StateTree, SavedFormInPiecesReadsBackToTheSameTree) {
  std::mt19937_64 rng(5);
  std::vector<Hash32> keys;
  StateTree t = pruned_tree(rng, keys);
  const std::vector<std::uint8_t> whole = t.saved_form();
  for (const std::size_t size : {std::size_t(1), std::size_t(7), std::size_t(98), std::size_t(4096), whole.size() * 2}) {
    std::vector<std::vector<std::uint8_t>> pieces;
    t.saved_form(size, [&](std::span<const std::uint8_t> p) { pieces.emplace_back(p.begin(), p.end()); });
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(pieces[i].size() == size || i + 1 == pieces.size()) << size;
      joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    ASSERT_EQ(joined, whole) << size;
    const auto read = [&](std::size_t from, std::size_t to) {
      std::size_t at = from;
      return StateTree::from_saved_pieces([&]() -> std::span<const std::uint8_t> {
        return at < to ? std::span<const std::uint8_t>(pieces[at++]) : std::span<const std::uint8_t>{};
      });
    };
    auto back = read(0, pieces.size());
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(back->root(), t.root());
    EXPECT_EQ(back->saved_form(), whole);
    StateTree moved = t;
    for (int i = 0; i < 200; ++i) {
      const Hash32& k = i % 5 == 0 ? h("new" + std::to_string(i)) : keys[rng() % keys.size()];
      const Hash32 v = i % 3 == 0 ? EMPTY_LEAF : h("w" + std::to_string(i));
      moved.set(k, v);
      back->set(k, v);
      ASSERT_EQ(back->root(), moved.root()) << size << " step " << i;
    }
    if (pieces.size() > 1) {
      EXPECT_FALSE(read(0, pieces.size() - 1)) << size;
    }
    pieces.push_back({0, 1});
    EXPECT_FALSE(read(0, pieces.size())) << size;
  }
}

// A node of each kind holds only what it needs: 144 bytes an account (a leaf and a branch),
// where one node of one kind for both took 216; the chunks they live in add a count each and
// the last one's spare room.
TEST(StateTree, ANodeOfEachKindHoldsOnlyWhatItNeeds) {
  std::vector<Leaf> leaves;
  for (int i = 0; i < 4096; ++i) leaves.push_back({h("mk" + std::to_string(i)), h("mv" + std::to_string(i))});
  const StateTree t = StateTree::from_leaves(leaves);
  EXPECT_LE(t.memory_bytes(), leaves.size() * 146);
}

// A copy of the tree shares every node with it: the copy costs no nodes, a write to either
// holds twice only the chunks of the nodes it wrote, and the copy stays the tree as it was
// however the original is written meanwhile (on this thread or beside a reader of the copy on
// another, which drops it there), while the original goes on as a tree built afresh would.
TEST(StateTree, ACopySharesItsNodesAndStaysAsItWasWhileTheOriginalIsWritten) {
  std::vector<Leaf> leaves;
  for (int i = 0; i < 20'000; ++i) leaves.push_back({h("ck" + std::to_string(i)), h("cv" + std::to_string(i))});
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "read on another thread" : "read here");
    StateTree t = StateTree::from_leaves(leaves);
    const std::vector<std::uint8_t> whole = t.saved_form();
    const Hash32 root = t.root();
    auto copy = std::make_unique<StateTree>(t);
    EXPECT_EQ(t.unshared_bytes(), 0u);
    EXPECT_EQ(copy->unshared_bytes(), 0u);
    // One write: a leaf and the branches on its path, a chunk each at most.
    t.set(leaves[7].key, h("one"));
    EXPECT_GT(t.unshared_bytes(), 0u);
    EXPECT_LE(t.unshared_bytes(), 40u * 4096) << "of " << t.memory_bytes();
    EXPECT_EQ(copy->unshared_bytes(), t.unshared_bytes()) << "the chunks it no longer shares";

    std::vector<std::uint8_t> read;
    std::thread reader;
    if (beside)
      reader = std::thread([&read, c = std::move(copy)]() mutable {
        c->saved_form(4096, [&](std::span<const std::uint8_t> p) { read.insert(read.end(), p.begin(), p.end()); });
        c.reset();
      });
    std::mt19937_64 rng(11);
    std::map<Hash32, Hash32> now;
    for (const Leaf& l : leaves) now[l.key] = l.value;
    now[leaves[7].key] = h("one");
    for (int i = 0; i < 3000; ++i) {
      const Hash32 k = i % 4 == 0 ? h("cnew" + std::to_string(i)) : leaves[rng() % leaves.size()].key;
      const Hash32 v = i % 7 == 0 ? EMPTY_LEAF : h("cw" + std::to_string(i));
      t.set(k, v);
      if (v == EMPTY_LEAF) now.erase(k);
      else now[k] = v;
      if (i % 500 == 0) {
        std::vector<Leaf> batch;
        for (int j = 0; j < 64; ++j) {
          const auto it = std::next(now.begin(), static_cast<std::ptrdiff_t>(rng() % now.size()));
          it->second = h("cb" + std::to_string(i * 64 + j));
          batch.push_back({it->first, it->second});
        }
        ASSERT_TRUE(t.update_existing(batch, serial_for));
      }
    }
    if (beside) {
      reader.join();
      EXPECT_EQ(read, whole);
    } else {
      EXPECT_EQ(copy->root(), root);
      EXPECT_EQ(copy->saved_form(), whole);
      copy.reset();
    }
    EXPECT_EQ(t.unshared_bytes(), t.node_bytes()) << "the copy gone, every chunk is the tree's alone";
    std::vector<Leaf> after;
    for (const auto& [k, v] : now) after.push_back({k, v});
    const StateTree fresh = StateTree::from_leaves(after);
    EXPECT_EQ(t.root(), fresh.root());
    const auto back = StateTree::from_saved(t.saved_form());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root(), fresh.root());
  }
}

namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

// The saved form's bytes are what a restart reads back from the store, so a change of their
// layout is a change of what every saved tree holds: pinned here by their digests, for a tree
// built by single writes with removals among them (branches that lost leaves) and for one
// built in bulk, together with each tree's root.
TEST(StateTree, SavedFormBytesArePinned) {
  StateTree t;
  for (int i = 0; i < 3000; ++i) t.set(h("k" + std::to_string(i)), h("v" + std::to_string(i)));
  for (int i = 0; i < 3000; i += 7) t.set(h("k" + std::to_string(i)), EMPTY_LEAF);
  for (int i = 0; i < 500; i += 3) t.set(h("k" + std::to_string(i)), h("w" + std::to_string(i)));
  const std::vector<std::uint8_t> singles = t.saved_form();
  EXPECT_EQ(hex_of(t.root()), "82b3c3ef6b92516fea73d4f884b6babb2aacb5a29bc4f07a4aeccb6f74a231e6");
  EXPECT_EQ(singles.size(), 425'514u);
  EXPECT_EQ(hex_of(crypto::blake3(std::span<const std::uint8_t>(singles))),
            "ed51037e090e18e9f1b40439ca09cda9d48a906eed53665ebdf2f3c22967d5c0");

  std::vector<Leaf> leaves;
  for (int i = 0; i < 2000; ++i) leaves.push_back({h("b" + std::to_string(i)), h("c" + std::to_string(i))});
  const StateTree b = StateTree::from_leaves(leaves);
  const std::vector<std::uint8_t> bulk = b.saved_form();
  EXPECT_EQ(hex_of(b.root()), "256e51fe4557509fea5cfb9261705cd2ecae847cb3df7b05e261d34b8cebd1ac");
  EXPECT_EQ(bulk.size(), 327'934u);
  EXPECT_EQ(hex_of(crypto::blake3(std::span<const std::uint8_t>(bulk))),
            "e399e526e4c8a04443cf4678c61d98f785115033fe0aa4bb789b7f55c8593644");
  // Read back, each is the tree it came from (the bytes pinned are a form the reader takes).
  const auto back = StateTree::from_saved_pieces([&, done = false]() mutable -> std::span<const std::uint8_t> {
    if (done) return {};
    done = true;
    return singles;
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root(), t.root());
}
