#include "core/state_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tesmir::state_tree {

namespace {

// Bit 0 is the most significant bit of byte 0; bit 0 descends left.
inline unsigned bit_at(const Hash32& k, unsigned d) { return (k[d >> 3] >> (7 - (d & 7))) & 1u; }

// The number of leading bits two keys share (256 when equal).
inline unsigned common_prefix(const Hash32& a, const Hash32& b) {
  for (unsigned i = 0; i < 32; ++i) {
    auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
    if (x) return i * 8 + static_cast<unsigned>(std::countl_zero(x));
  }
  return 256;
}

// Hashes a lone non-empty value up from level `from` to level `to` along `key`'s path: the
// sibling at every such level is empty, so no lookup is needed.
Hash32 hash_up(Hash32 v, const Hash32& key, int from, int to) {
  for (int d = from - 1; d >= to; --d)
    v = bit_at(key, static_cast<unsigned>(d)) ? node_hash(EMPTY_LEAF, v) : node_hash(v, EMPTY_LEAF);
  return v;
}

}  // namespace

Hash32 state_key(DomainTag domain, const Bytes32& object_id) {
  std::array<std::uint8_t, KEY_DOMAIN.size() + 4 + 32> buf{};
  std::memcpy(buf.data(), KEY_DOMAIN.data(), KEY_DOMAIN.size());
  std::size_t o = KEY_DOMAIN.size();
  buf[o++] = static_cast<std::uint8_t>(domain >> 24);
  buf[o++] = static_cast<std::uint8_t>(domain >> 16);
  buf[o++] = static_cast<std::uint8_t>(domain >> 8);
  buf[o++] = static_cast<std::uint8_t>(domain);
  std::memcpy(buf.data() + o, object_id.data(), 32);
  return crypto::blake3(buf);
}

Hash32 node_hash(const Hash32& left, const Hash32& right) {
  // The short-circuit is part of the rule: an all-empty subtree is zero at every depth.
  if (left == EMPTY_LEAF && right == EMPTY_LEAF) return EMPTY_LEAF;
  std::array<std::uint8_t, NODE_DOMAIN.size() + 64> buf{};
  std::memcpy(buf.data(), NODE_DOMAIN.data(), NODE_DOMAIN.size());
  std::memcpy(buf.data() + NODE_DOMAIN.size(), left.data(), 32);
  std::memcpy(buf.data() + NODE_DOMAIN.size() + 32, right.data(), 32);
  return crypto::blake3(buf);
}

LeafHasher::LeafHasher(DomainTag domain, std::uint8_t leaf_version) {
  h_.update(LEAF_DOMAIN);
  const std::uint8_t tag[4] = {static_cast<std::uint8_t>(domain >> 24), static_cast<std::uint8_t>(domain >> 16),
                               static_cast<std::uint8_t>(domain >> 8), static_cast<std::uint8_t>(domain)};
  h_.update(tag);
  h_.update(std::span(&leaf_version, 1));
}

LeafHasher& LeafHasher::bytes(std::span<const std::uint8_t> b) {
  h_.update(b);
  return *this;
}

LeafHasher& LeafHasher::digest_of(std::span<const std::uint8_t> b) {
  auto d = crypto::blake3(b);
  return bytes(d);
}

Hash32 LeafHasher::finalize() const { return h_.finalize(); }

Hash32 account_leaf(std::span<const std::uint8_t> canonical_bytes) {
  return LeafHasher::account().bytes(canonical_bytes).finalize();
}

// ---------------------------------------------------------------------------------------

std::uint32_t StateTree::alloc_leaf(const Hash32& key, const Hash32& value) {
  if (!free_leaves_.empty()) {
    const std::uint32_t idx = free_leaves_.back();
    free_leaves_.pop_back();
    leaves_.mut(idx) = LeafNode{key, value, {}};
    return idx | kLeafBit;
  }
  leaves_.push_back(LeafNode{key, value, {}});
  return static_cast<std::uint32_t>(leaves_.size() - 1) | kLeafBit;
}

std::uint32_t StateTree::alloc_branch(const Branch& b) {
  if (!free_branches_.empty()) {
    const std::uint32_t idx = free_branches_.back();
    free_branches_.pop_back();
    branches_.mut(idx) = b;
    return idx;
  }
  branches_.push_back(b);
  return static_cast<std::uint32_t>(branches_.size() - 1);
}

void StateTree::release(std::uint32_t r) {
  if (is_leaf(r)) free_leaves_.push_back(r & ~kLeafBit);
  else free_branches_.push_back(r);
}

Hash32 StateTree::value_of(std::uint32_t r) const {
  if (is_leaf(r)) return leaf_at(r).value;
  const Branch& b = branches_[r];
  return node_hash(top_of(b.child[0]), top_of(b.child[1]));
}

void StateTree::refresh_top(std::uint32_t r, int parent_depth) {
  if (is_leaf(r)) {
    LeafNode& n = leaf_mut(r);
    n.top = hash_up(n.value, n.key, static_cast<int>(DEPTH), parent_depth + 1);
    return;
  }
  const Hash32 top = hash_up(value_of(r), key_of(r), branches_[r].depth, parent_depth + 1);
  branch_mut(r).top = top;
}

Hash32 StateTree::root() const { return root_ == kNone ? EMPTY_LEAF : top_of(root_); }

void StateTree::set(const Hash32& key, const Hash32& leaf) {
  if (leaf == EMPTY_LEAF) {
    remove(key);
    return;
  }
  if (root_ == kNone) {
    root_ = alloc_leaf(key, leaf);
    refresh_top(root_, -1);
    ++leaf_count_;
    return;
  }

  // The branches passed on the way down, root first; they are rehashed bottom-up after.
  std::array<std::uint32_t, DEPTH + 1> path{};
  std::size_t np = 0;
  std::uint32_t cur = root_;
  std::uint32_t written = kNone;
  for (;;) {
    const unsigned depth = depth_of(cur);
    const unsigned cpl = common_prefix(key, key_of(cur));
    if (cpl >= depth) {
      if (depth == DEPTH) {  // the key is already stored
        leaf_mut(cur).value = leaf;
        written = cur;
        break;
      }
      path[np++] = cur;
      cur = branches_[cur].child[bit_at(key, depth)];
      continue;
    }
    // The key leaves this node's run at bit `cpl`: a new branch there holds both.
    const unsigned side = bit_at(key, cpl);
    const std::uint32_t fresh = alloc_leaf(key, leaf);
    Branch br;
    br.depth = static_cast<std::uint16_t>(cpl);
    br.leaf = fresh;
    br.child[side] = fresh;
    br.child[1 - side] = cur;
    const std::uint32_t b = alloc_branch(br);
    if (np == 0) {
      root_ = b;
    } else {
      Branch& parent = branch_mut(path[np - 1]);
      parent.child[bit_at(key, parent.depth)] = b;
    }
    // The displaced subtree's run now ends just below the new branch.
    refresh_top(cur, static_cast<int>(cpl));
    path[np++] = b;
    written = fresh;
    ++leaf_count_;
    break;
  }

  refresh_top(written, np ? branches_[path[np - 1]].depth : -1);
  while (np > 0) {
    const std::uint32_t b = path[--np];
    refresh_top(b, np ? branches_[path[np - 1]].depth : -1);
  }
}

bool StateTree::update_existing(std::span<const Leaf> leaves, const ParallelFor& parallel) {
  // A node to rehash and the depth of its parent branch (-1 for the root).
  struct Step {
    std::uint16_t depth;
    std::uint32_t node;
    int parent_depth;
    bool operator==(const Step&) const = default;
  };
  std::vector<Step> runs;      // the leaves
  std::vector<Step> branches;  // the branches on their paths
  runs.reserve(leaves.size());
  for (const Leaf& l : leaves) {
    if (l.value == EMPTY_LEAF || root_ == kNone) return false;
    std::uint32_t cur = root_;
    int parent_depth = -1;
    while (!is_leaf(cur)) {
      const Branch& b = branches_[cur];
      branches.push_back(Step{b.depth, cur, parent_depth});
      parent_depth = b.depth;
      cur = b.child[bit_at(l.key, b.depth)];
    }
    if (leaf_at(cur).key != l.key) return false;
    runs.push_back(Step{static_cast<std::uint16_t>(DEPTH), cur, parent_depth});
  }
  // Only now, with every key found, does anything change. A key given twice keeps its last
  // leaf, as with `set` in order, and its run is hashed once.
  // Writing the leaves here also gives the tree its own chunk of each, shared with a copy or
  // not, so that the runs below write only into chunks no other thread takes or drops.
  for (std::size_t i = 0; i < leaves.size(); ++i) leaf_mut(runs[i].node).value = leaves[i].value;
  auto by_node = [](const Step& a, const Step& b) { return a.node < b.node; };
  std::sort(runs.begin(), runs.end(), by_node);
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  // Each piece writes only its own leaf's `top`, and nothing is allocated meanwhile.
  parallel(runs.size(), [&](std::size_t i) { refresh_top(runs[i].node, runs[i].parent_depth); });
  // A branch's children are deeper than it, so deepest first finds every child up to date.
  std::sort(branches.begin(), branches.end(), [](const Step& a, const Step& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.node < b.node;
  });
  branches.erase(std::unique(branches.begin(), branches.end()), branches.end());
  for (const Step& b : branches) refresh_top(b.node, b.parent_depth);
  return true;
}

void StateTree::remove(const Hash32& key) {
  if (root_ == kNone) return;
  std::array<std::uint32_t, DEPTH + 1> path{};
  std::size_t np = 0;
  std::uint32_t cur = root_;
  while (!is_leaf(cur)) {
    path[np++] = cur;
    cur = branches_[cur].child[bit_at(key, branches_[cur].depth)];
  }
  if (leaf_at(cur).key != key) return;
  --leaf_count_;
  release(cur);
  if (np == 0) {
    root_ = kNone;
    return;
  }
  // The leaf's parent branch has one child left: that child takes the branch's place.
  const std::uint32_t p = path[--np];
  const std::uint32_t sibling = branches_[p].child[1 - bit_at(key, branches_[p].depth)];
  release(p);
  if (np == 0) {
    root_ = sibling;
  } else {
    Branch& g = branch_mut(path[np - 1]);
    g.child[bit_at(key, g.depth)] = sibling;
  }
  // A branch above that named the leaf gone names one of the sibling's, which is below it.
  for (std::size_t i = 0; i < np; ++i)
    if (branches_[path[i]].leaf == cur) branch_mut(path[i]).leaf = any_leaf(sibling);
  refresh_top(sibling, np ? branches_[path[np - 1]].depth : -1);
  while (np > 0) {
    const std::uint32_t b = path[--np];
    refresh_top(b, np ? branches_[path[np - 1]].depth : -1);
  }
}

std::optional<Hash32> StateTree::get(const Hash32& key) const {
  if (root_ == kNone) return std::nullopt;
  std::uint32_t cur = root_;
  while (!is_leaf(cur)) cur = branches_[cur].child[bit_at(key, branches_[cur].depth)];
  if (leaf_at(cur).key != key) return std::nullopt;
  return leaf_at(cur).value;
}

void StateTree::for_each_leaf(const std::function<void(const Hash32&, const Hash32&)>& fn) const {
  if (root_ == kNone) return;
  std::vector<std::uint32_t> stack{root_};
  while (!stack.empty()) {
    const std::uint32_t i = stack.back();
    stack.pop_back();
    if (is_leaf(i)) {
      fn(leaf_at(i).key, leaf_at(i).value);
    } else {
      stack.push_back(branches_[i].child[1]);
      stack.push_back(branches_[i].child[0]);
    }
  }
}

Hash32 StateTree::node_at(std::uint16_t level, const Hash32& prefix) const {
  if (level > DEPTH) return EMPTY_LEAF;
  std::uint32_t cur = root_;
  while (cur != kNone) {
    const unsigned depth = depth_of(cur);
    const Hash32& key = key_of(cur);
    const unsigned cpl = common_prefix(prefix, key);
    if (level <= depth) {
      if (cpl < level) return EMPTY_LEAF;
      return hash_up(value_of(cur), key, static_cast<int>(depth), level);
    }
    if (cpl < depth) return EMPTY_LEAF;
    cur = branches_[cur].child[bit_at(prefix, depth)];
  }
  return EMPTY_LEAF;
}

std::size_t StateTree::node_count() const {
  if (root_ == kNone) return 0;
  std::size_t total = 0;
  std::vector<std::pair<std::uint32_t, int>> stack{{root_, -1}};
  while (!stack.empty()) {
    auto [i, pd] = stack.back();
    stack.pop_back();
    const unsigned depth = depth_of(i);
    total += static_cast<std::size_t>(static_cast<int>(depth) - pd);
    if (!is_leaf(i)) {
      stack.emplace_back(branches_[i].child[0], depth);
      stack.emplace_back(branches_[i].child[1], depth);
    }
  }
  return total;
}

void StateTree::write_saved(const std::function<void(std::span<const std::uint8_t>)>& out) const {
  // Preorder, each node its depth (two bytes, big-endian) then, for a leaf, its key, value
  // and top, for a branch its value and top: a branch's key is its leftmost leaf's.
  if (root_ == kNone) return;
  std::array<std::uint8_t, 2 + 3 * 32> rec{};
  std::vector<std::uint32_t> stack{root_};
  while (!stack.empty()) {
    const std::uint32_t r = stack.back();
    stack.pop_back();
    const unsigned depth = depth_of(r);
    std::size_t n = 0;
    rec[n++] = static_cast<std::uint8_t>(depth >> 8);
    rec[n++] = static_cast<std::uint8_t>(depth);
    const auto put = [&](const Hash32& h) {
      std::memcpy(rec.data() + n, h.data(), 32);
      n += 32;
    };
    if (is_leaf(r)) {
      put(leaf_at(r).key);
      put(leaf_at(r).value);
    } else {
      put(value_of(r));
      stack.push_back(branches_[r].child[1]);
      stack.push_back(branches_[r].child[0]);
    }
    put(top_of(r));
    out(std::span<const std::uint8_t>(rec.data(), n));
  }
}

std::vector<std::uint8_t> StateTree::saved_form() const {
  std::vector<std::uint8_t> out;
  if (root_ == kNone) return out;
  out.reserve(leaves_.size() * 98 + branches_.size() * 66);
  write_saved([&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  return out;
}

void StateTree::saved_form(std::size_t piece, const std::function<void(std::span<const std::uint8_t>)>& out) const {
  std::vector<std::uint8_t> buf;
  buf.reserve(piece);
  write_saved([&](std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      const std::size_t n = std::min(b.size(), piece - buf.size());
      buf.insert(buf.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      b = b.subspan(n);
      if (buf.size() == piece) {
        out(buf);
        buf.clear();
      }
    }
  });
  if (!buf.empty()) out(buf);
}

std::optional<StateTree> StateTree::from_saved(std::span<const std::uint8_t> bytes) {
  bool given = false;
  return from_saved_pieces([&]() -> std::span<const std::uint8_t> {
    if (given) return {};
    given = true;
    return bytes;
  });
}

std::optional<StateTree> StateTree::from_saved_pieces(const std::function<std::span<const std::uint8_t>()>& next) {
  StateTree t;
  std::span<const std::uint8_t> piece = next();
  if (piece.empty()) return t;
  // The next `n` bytes, across pieces; false when they run out.
  auto take = [&](std::uint8_t* to, std::size_t n) {
    while (n > 0) {
      if (piece.empty()) piece = next();
      if (piece.empty()) return false;
      const std::size_t k = std::min(n, piece.size());
      std::memcpy(to, piece.data(), k);
      piece = piece.subspan(k);
      to += k;
      n -= k;
    }
    return true;
  };
  // Reads the subtree next in the bytes, whose parent branches at `parent_depth`; every leaf
  // below a branch shares the branch's leading bits, and its side is the bit at the branch's
  // depth. A branch's value is its children's tops hashed, so it is not kept.
  auto read = [&](auto&& self, int parent_depth) -> std::optional<std::uint32_t> {
    std::array<std::uint8_t, 2> d{};
    if (!take(d.data(), 2)) return std::nullopt;
    const unsigned depth = (static_cast<unsigned>(d[0]) << 8) | d[1];
    if (static_cast<int>(depth) <= parent_depth || depth > DEPTH) return std::nullopt;
    Hash32 key{}, value{}, top{};
    if (depth == DEPTH && !take(key.data(), 32)) return std::nullopt;
    if (!take(value.data(), 32) || !take(top.data(), 32)) return std::nullopt;
    if (depth == DEPTH) {
      ++t.leaf_count_;
      const std::uint32_t r = t.alloc_leaf(key, value);
      t.leaf_mut(r).top = top;
      return r;
    }
    Branch b;
    b.depth = static_cast<std::uint16_t>(depth);
    b.top = top;
    const std::uint32_t at = t.alloc_branch(b);
    for (unsigned side = 0; side < 2; ++side) {
      auto c = self(self, static_cast<int>(depth));
      if (!c) return std::nullopt;
      t.branch_mut(at).child[side] = *c;
    }
    const Hash32& lk = t.key_of(t.branches_[at].child[0]);
    const Hash32& rk = t.key_of(t.branches_[at].child[1]);
    if (common_prefix(lk, rk) != depth || bit_at(lk, depth) != 0) return std::nullopt;
    t.branch_mut(at).leaf = t.any_leaf(t.branches_[at].child[0]);
    return at;
  };
  auto root = read(read, -1);
  if (!root || !piece.empty() || !next().empty()) return std::nullopt;
  t.root_ = *root;
  return t;
}

StateTree StateTree::from_leaves(std::span<const Leaf> leaves) { return from_leaves(leaves, serial_for); }

StateTree StateTree::from_leaves(std::span<const Leaf> leaves, const ParallelFor& parallel) {
  return from_leaves(std::vector<Leaf>(leaves.begin(), leaves.end()), parallel);
}

StateTree StateTree::from_leaves(std::vector<Leaf>&& leaves, const ParallelFor& parallel) {
  // Sorted and deduplicated in place (the last write of a key wins, as with `set` in order),
  // the tree is built bottom-up with one hash per non-empty position and no rehashing.
  std::vector<Leaf> unique = std::move(leaves);
  std::stable_sort(unique.begin(), unique.end(), [](const Leaf& a, const Leaf& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i + 1 < unique.size() && unique[i + 1].key == unique[i].key) continue;
    if (unique[i].value != EMPTY_LEAF) unique[kept++] = unique[i];
  }
  unique.resize(kept);

  StateTree t;
  if (unique.empty()) return t;
  t.leaves_.reserve(unique.size());
  t.branches_.reserve(unique.size() - 1);
  t.leaf_count_ = unique.size();
  // First the shape, with no hashing: every node with the depth of its parent branch, the
  // branches children first.
  struct Pending {
    std::uint32_t node;
    int parent_depth;
  };
  std::vector<Pending> leaf_runs, branches;
  leaf_runs.reserve(unique.size());
  branches.reserve(unique.size());
  auto build = [&](auto&& self, std::size_t lo, std::size_t hi, int parent_depth) -> std::uint32_t {
    if (hi - lo == 1) {
      const std::uint32_t leaf = t.alloc_leaf(unique[lo].key, unique[lo].value);
      leaf_runs.push_back({leaf, parent_depth});
      return leaf;
    }
    const unsigned cpl = common_prefix(unique[lo].key, unique[hi - 1].key);
    auto mid = static_cast<std::size_t>(
        std::partition_point(unique.begin() + static_cast<std::ptrdiff_t>(lo), unique.begin() + static_cast<std::ptrdiff_t>(hi),
                             [&](const Leaf& l) { return bit_at(l.key, cpl) == 0; }) -
        unique.begin());
    const std::uint32_t left = self(self, lo, mid, static_cast<int>(cpl));
    const std::uint32_t right = self(self, mid, hi, static_cast<int>(cpl));
    Branch br;
    br.depth = static_cast<std::uint16_t>(cpl);
    br.child = {left, right};
    br.leaf = t.any_leaf(left);
    const std::uint32_t b = t.alloc_branch(br);
    branches.push_back({b, parent_depth});
    return b;
  };
  t.root_ = build(build, 0, unique.size(), -1);
  unique = {};
  // Nearly all of the hashing is the leaves' single-child runs, each depending on its leaf
  // alone: they go to `parallel` in slices. Each slice writes only its own leaves' `top`.
  constexpr std::size_t kSlice = 512;
  const std::size_t slices = (leaf_runs.size() + kSlice - 1) / kSlice;
  parallel(slices, [&](std::size_t s) {
    const std::size_t end = std::min(leaf_runs.size(), (s + 1) * kSlice);
    for (std::size_t i = s * kSlice; i < end; ++i) t.refresh_top(leaf_runs[i].node, leaf_runs[i].parent_depth);
  });
  // A branch follows both its children in `branches`, so each finds their tops done.
  for (const Pending& p : branches) t.refresh_top(p.node, p.parent_depth);
  return t;
}

Hash32 state_root(std::span<const Leaf> leaves) { return StateTree::from_leaves(leaves).root(); }

}  // namespace tesmir::state_tree
