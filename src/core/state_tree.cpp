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

std::uint32_t StateTree::alloc(Node n) {
  if (!free_.empty()) {
    std::uint32_t idx = free_.back();
    free_.pop_back();
    nodes_[idx] = n;
    return idx;
  }
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void StateTree::release(std::uint32_t idx) { free_.push_back(idx); }

void StateTree::refresh_top(std::uint32_t idx, int parent_depth) {
  Node& n = nodes_[idx];
  n.top = hash_up(n.value, n.key, n.depth, parent_depth + 1);
}

Hash32 StateTree::root() const { return root_ == kNone ? EMPTY_LEAF : nodes_[root_].top; }

void StateTree::set(const Hash32& key, const Hash32& leaf) {
  if (leaf == EMPTY_LEAF) {
    remove(key);
    return;
  }
  if (root_ == kNone) {
    root_ = alloc(Node{key, leaf, {}, 256, {kNone, kNone}});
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
    const unsigned depth = nodes_[cur].depth;
    const unsigned cpl = common_prefix(key, nodes_[cur].key);
    if (cpl >= depth) {
      if (depth == DEPTH) {  // the key is already stored
        nodes_[cur].value = leaf;
        written = cur;
        break;
      }
      path[np++] = cur;
      cur = nodes_[cur].child[bit_at(key, depth)];
      continue;
    }
    // The key leaves this node's run at bit `cpl`: a new branch there holds both.
    const unsigned side = bit_at(key, cpl);
    std::uint32_t fresh = alloc(Node{key, leaf, {}, 256, {kNone, kNone}});
    Node br{key, {}, {}, static_cast<std::uint16_t>(cpl), {kNone, kNone}};
    br.child[side] = fresh;
    br.child[1 - side] = cur;
    std::uint32_t b = alloc(br);
    if (np == 0) {
      root_ = b;
    } else {
      Node& parent = nodes_[path[np - 1]];
      parent.child[bit_at(key, parent.depth)] = b;
    }
    // The displaced subtree's run now ends just below the new branch.
    refresh_top(cur, static_cast<int>(cpl));
    path[np++] = b;
    written = fresh;
    ++leaf_count_;
    break;
  }

  refresh_top(written, np ? nodes_[path[np - 1]].depth : -1);
  while (np > 0) {
    std::uint32_t b = path[--np];
    Node& n = nodes_[b];
    n.value = node_hash(nodes_[n.child[0]].top, nodes_[n.child[1]].top);
    refresh_top(b, np ? nodes_[path[np - 1]].depth : -1);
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
    while (nodes_[cur].depth < DEPTH) {
      branches.push_back(Step{nodes_[cur].depth, cur, parent_depth});
      parent_depth = nodes_[cur].depth;
      cur = nodes_[cur].child[bit_at(l.key, nodes_[cur].depth)];
    }
    if (nodes_[cur].key != l.key) return false;
    runs.push_back(Step{static_cast<std::uint16_t>(DEPTH), cur, parent_depth});
  }
  // Only now, with every key found, does anything change. A key given twice keeps its last
  // leaf, as with `set` in order, and its run is hashed once.
  for (std::size_t i = 0; i < leaves.size(); ++i) nodes_[runs[i].node].value = leaves[i].value;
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
  for (const Step& b : branches) {
    Node& n = nodes_[b.node];
    n.value = node_hash(nodes_[n.child[0]].top, nodes_[n.child[1]].top);
    refresh_top(b.node, b.parent_depth);
  }
  return true;
}

void StateTree::remove(const Hash32& key) {
  if (root_ == kNone) return;
  std::array<std::uint32_t, DEPTH + 1> path{};
  std::size_t np = 0;
  std::uint32_t cur = root_;
  while (nodes_[cur].depth < DEPTH) {
    path[np++] = cur;
    cur = nodes_[cur].child[bit_at(key, nodes_[cur].depth)];
  }
  if (nodes_[cur].key != key) return;
  --leaf_count_;
  release(cur);
  if (np == 0) {
    root_ = kNone;
    return;
  }
  // The leaf's parent branch has one child left: that child takes the branch's place.
  std::uint32_t p = path[--np];
  std::uint32_t sibling = nodes_[p].child[1 - bit_at(key, nodes_[p].depth)];
  release(p);
  if (np == 0) {
    root_ = sibling;
  } else {
    Node& g = nodes_[path[np - 1]];
    g.child[bit_at(key, g.depth)] = sibling;
  }
  refresh_top(sibling, np ? nodes_[path[np - 1]].depth : -1);
  while (np > 0) {
    std::uint32_t b = path[--np];
    Node& n = nodes_[b];
    n.value = node_hash(nodes_[n.child[0]].top, nodes_[n.child[1]].top);
    refresh_top(b, np ? nodes_[path[np - 1]].depth : -1);
  }
}

std::optional<Hash32> StateTree::get(const Hash32& key) const {
  if (root_ == kNone) return std::nullopt;
  std::uint32_t cur = root_;
  while (nodes_[cur].depth < DEPTH) cur = nodes_[cur].child[bit_at(key, nodes_[cur].depth)];
  if (nodes_[cur].key != key) return std::nullopt;
  return nodes_[cur].value;
}

void StateTree::for_each_leaf(const std::function<void(const Hash32&, const Hash32&)>& fn) const {
  if (root_ == kNone) return;
  std::vector<std::uint32_t> stack{root_};
  while (!stack.empty()) {
    std::uint32_t i = stack.back();
    stack.pop_back();
    const Node& n = nodes_[i];
    if (n.depth == DEPTH) {
      fn(n.key, n.value);
    } else {
      stack.push_back(n.child[1]);
      stack.push_back(n.child[0]);
    }
  }
}

Hash32 StateTree::node_at(std::uint16_t level, const Hash32& prefix) const {
  if (level > DEPTH) return EMPTY_LEAF;
  std::uint32_t cur = root_;
  while (cur != kNone) {
    const Node& n = nodes_[cur];
    const unsigned cpl = common_prefix(prefix, n.key);
    if (level <= n.depth) {
      if (cpl < level) return EMPTY_LEAF;
      return hash_up(n.value, n.key, n.depth, level);
    }
    if (cpl < n.depth) return EMPTY_LEAF;
    cur = n.child[bit_at(prefix, n.depth)];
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
    const Node& n = nodes_[i];
    total += static_cast<std::size_t>(n.depth - pd);
    if (n.depth < DEPTH) {
      stack.emplace_back(n.child[0], n.depth);
      stack.emplace_back(n.child[1], n.depth);
    }
  }
  return total;
}

std::vector<std::uint8_t> StateTree::kept_form() const {
  // Preorder, each node its depth (two bytes, big-endian) then, for a leaf, its key, value
  // and top, for a branch its value and top: a branch's key is its leftmost leaf's.
  std::vector<std::uint8_t> out;
  if (root_ == kNone) return out;
  out.reserve(nodes_.size() * 98);
  auto put = [&](const Hash32& h) { out.insert(out.end(), h.begin(), h.end()); };
  std::vector<std::uint32_t> stack{root_};
  while (!stack.empty()) {
    const Node& n = nodes_[stack.back()];
    stack.pop_back();
    out.push_back(static_cast<std::uint8_t>(n.depth >> 8));
    out.push_back(static_cast<std::uint8_t>(n.depth));
    if (n.depth == DEPTH) put(n.key);
    put(n.value);
    put(n.top);
    if (n.depth < DEPTH) {
      stack.push_back(n.child[1]);
      stack.push_back(n.child[0]);
    }
  }
  return out;
}

std::optional<StateTree> StateTree::from_kept(std::span<const std::uint8_t> bytes) {
  StateTree t;
  if (bytes.empty()) return t;
  t.nodes_.reserve(bytes.size() / 66 + 1);
  std::size_t pos = 0;
  auto take = [&](Hash32& h) {
    if (bytes.size() - pos < 32) return false;
    std::memcpy(h.data(), bytes.data() + pos, 32);
    pos += 32;
    return true;
  };
  // Reads the subtree at `pos`, whose parent branches at `parent_depth`; every leaf below a
  // branch shares the branch's leading bits, and its side is the bit at the branch's depth.
  auto read = [&](auto&& self, int parent_depth) -> std::optional<std::uint32_t> {
    if (bytes.size() - pos < 2) return std::nullopt;
    const unsigned depth = (static_cast<unsigned>(bytes[pos]) << 8) | bytes[pos + 1];
    pos += 2;
    if (static_cast<int>(depth) <= parent_depth || depth > DEPTH) return std::nullopt;
    Node n;
    n.depth = static_cast<std::uint16_t>(depth);
    if (depth == DEPTH && !take(n.key)) return std::nullopt;
    if (!take(n.value) || !take(n.top)) return std::nullopt;
    if (depth == DEPTH) {
      ++t.leaf_count_;
      return t.alloc(n);
    }
    const std::uint32_t at = t.alloc(n);
    for (unsigned side = 0; side < 2; ++side) {
      auto c = self(self, static_cast<int>(depth));
      if (!c) return std::nullopt;
      t.nodes_[at].child[side] = *c;
    }
    const Hash32& lk = t.nodes_[t.nodes_[at].child[0]].key;
    const Hash32& rk = t.nodes_[t.nodes_[at].child[1]].key;
    if (common_prefix(lk, rk) != depth || bit_at(lk, depth) != 0) return std::nullopt;
    t.nodes_[at].key = lk;
    return at;
  };
  auto root = read(read, -1);
  if (!root || pos != bytes.size()) return std::nullopt;
  t.root_ = *root;
  return t;
}

StateTree StateTree::from_leaves(std::span<const Leaf> leaves) { return from_leaves(leaves, serial_for); }

StateTree StateTree::from_leaves(std::span<const Leaf> leaves, const ParallelFor& parallel) {
  // Sorted and deduplicated (the last write of a key wins, as with `set` in order), the
  // tree is built bottom-up with one hash per non-empty position and no rehashing.
  std::vector<Leaf> sorted(leaves.begin(), leaves.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Leaf& a, const Leaf& b) { return a.key < b.key; });
  std::vector<Leaf> unique;
  unique.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1].key == sorted[i].key) continue;
    if (sorted[i].value != EMPTY_LEAF) unique.push_back(sorted[i]);
  }
  sorted = {};

  StateTree t;
  if (unique.empty()) return t;
  t.nodes_.reserve(unique.size() * 2);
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
      const std::uint32_t leaf = t.alloc(Node{unique[lo].key, unique[lo].value, {}, 256, {kNone, kNone}});
      leaf_runs.push_back({leaf, parent_depth});
      return leaf;
    }
    const unsigned cpl = common_prefix(unique[lo].key, unique[hi - 1].key);
    auto mid = static_cast<std::size_t>(
        std::partition_point(unique.begin() + static_cast<std::ptrdiff_t>(lo), unique.begin() + static_cast<std::ptrdiff_t>(hi),
                             [&](const Leaf& l) { return bit_at(l.key, cpl) == 0; }) -
        unique.begin());
    std::uint32_t left = self(self, lo, mid, static_cast<int>(cpl));
    std::uint32_t right = self(self, mid, hi, static_cast<int>(cpl));
    const std::uint32_t b = t.alloc(Node{unique[lo].key, {}, {}, static_cast<std::uint16_t>(cpl), {left, right}});
    branches.push_back({b, parent_depth});
    return b;
  };
  t.root_ = build(build, 0, unique.size(), -1);
  // Nearly all of the hashing is the leaves' single-child runs, each depending on its leaf
  // alone: they go to `parallel` in slices. Each slice writes only its own leaves' `top`.
  constexpr std::size_t kSlice = 512;
  const std::size_t slices = (leaf_runs.size() + kSlice - 1) / kSlice;
  parallel(slices, [&](std::size_t s) {
    const std::size_t end = std::min(leaf_runs.size(), (s + 1) * kSlice);
    for (std::size_t i = s * kSlice; i < end; ++i) t.refresh_top(leaf_runs[i].node, leaf_runs[i].parent_depth);
  });
  // A branch follows both its children in `branches`, so each finds their tops done.
  for (const Pending& p : branches) {
    Node& n = t.nodes_[p.node];
    n.value = node_hash(t.nodes_[n.child[0]].top, t.nodes_[n.child[1]].top);
    t.refresh_top(p.node, p.parent_depth);
  }
  return t;
}

Hash32 state_root(std::span<const Leaf> leaves) { return StateTree::from_leaves(leaves).root(); }

}  // namespace tesmir::state_tree
