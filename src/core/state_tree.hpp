#pragma once
// The account state tree: a sparse binary Merkle tree of depth 256 whose root commits to
// every account. Its three hashing rules (leaf position, leaf value, internal node) are
// sealed: a changed byte changes every root and splits the chain.
//
// Only subtrees that branch are kept in memory. A subtree holding a single leaf is that
// leaf's value hashed up one level at a time; each kept node caches both its own value and
// the value at the top of the run of single-child levels above it, so a write rehashes
// exactly the 256 levels on its path and memory grows with the number of leaves, not with
// 256 times it. The roots are those of the plain level-by-level tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/int128.hpp"
#include "core/parallel.hpp"
#include "core/shared_chunks.hpp"
#include "core/types.hpp"
#include "crypto/blake3.hpp"

namespace tesmir::state_tree {

using Hash32 = Bytes32;

inline constexpr std::string_view KEY_DOMAIN = "Tesmir.StateKey.v1";
inline constexpr std::string_view LEAF_DOMAIN = "Tesmir.StateLeaf.v1";
inline constexpr std::string_view NODE_DOMAIN = "Tesmir.StateNode.v1";
inline constexpr std::size_t DEPTH = 256;
inline constexpr Hash32 EMPTY_LEAF{};

// Domain tags come from an append-only registry and are hashed big-endian.
using DomainTag = std::uint32_t;
inline constexpr DomainTag DOMAIN_ACCOUNT = 1;
inline constexpr std::uint8_t LEAF_VERSION_ACCOUNT = 0x11;

// BLAKE3(KEY_DOMAIN ‖ tag big-endian ‖ object id).
Hash32 state_key(DomainTag domain, const Bytes32& object_id);
inline Hash32 account_key(const AccountId& id) { return state_key(DOMAIN_ACCOUNT, id.bytes); }

// EMPTY_LEAF when both children are empty, else BLAKE3(NODE_DOMAIN ‖ left ‖ right).
Hash32 node_hash(const Hash32& left, const Hash32& right);

// Streams a leaf's canonical bytes into BLAKE3(LEAF_DOMAIN ‖ tag big-endian ‖ version ‖ bytes)
// without materialising them. Integers are written little-endian; `presence` is the
// one-byte marker of an optional value (never omitted); `digest_of` writes the 32-byte
// BLAKE3 of the bytes given in place of the bytes themselves.
class LeafHasher {
 public:
  LeafHasher(DomainTag domain, std::uint8_t leaf_version);
  static LeafHasher account() { return LeafHasher(DOMAIN_ACCOUNT, LEAF_VERSION_ACCOUNT); }

  LeafHasher& bytes(std::span<const std::uint8_t> b);
  LeafHasher& byte(std::uint8_t b) { return bytes(std::span(&b, 1)); }
  LeafHasher& flag(bool b) { return byte(b ? 1 : 0); }
  LeafHasher& presence(bool present) { return byte(present ? 1 : 0); }
  template <class I>
    requires(wire::WireInt<I>)
  LeafHasher& le(I v) {
    using U = typename wire::UnsignedOf<I>::type;
    U u = static_cast<U>(v);
    std::array<std::uint8_t, sizeof(U)> buf{};
    for (std::size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return bytes(buf);
  }
  LeafHasher& digest_of(std::span<const std::uint8_t> b);
  Hash32 finalize() const;

 private:
  crypto::Blake3Hasher h_;
};

// The leaf of an account whose canonical bytes the caller has laid out whole.
Hash32 account_leaf(std::span<const std::uint8_t> canonical_bytes);

struct Leaf {
  Hash32 key{};
  Hash32 value{};
};

class StateTree {
 public:
  StateTree() = default;

  // The root value, EMPTY_LEAF for an empty tree.
  Hash32 root() const;

  // Writes the leaf and rehashes the 256 levels above it; EMPTY_LEAF removes the key.
  void set(const Hash32& key, const Hash32& leaf);

  // Writes new non-empty leaves of keys the tree already holds, with the same result as
  // `set` of each in turn. Nearly all of a write's hashing is the run of single-child levels
  // between the leaf and its parent branch, which depends on that leaf alone: those runs go
  // to `parallel`, then the branches above them are rehashed once each, deepest first.
  // Returns false, changing nothing, when a key is not held or a leaf is empty.
  bool update_existing(std::span<const Leaf> leaves, const ParallelFor& parallel);

  std::optional<Hash32> get(const Hash32& key) const;
  std::size_t leaf_count() const { return leaf_count_; }
  bool empty() const { return root_ == kNone; }

  // Occupied leaves in ascending key order.
  void for_each_leaf(const std::function<void(const Hash32& key, const Hash32& value)>& fn) const;

  // The value of the node at `level` (0 = root, 256 = leaves) whose prefix is `prefix`
  // (bits at index >= level must be zero); EMPTY_LEAF where the subtree is empty. Values
  // inside a single-leaf run are rehashed on demand: meant for checks, not for the hot path.
  Hash32 node_at(std::uint16_t level, const Hash32& prefix) const;

  // How many (level, prefix) positions hold a non-empty value, leaves included.
  std::size_t node_count() const;

  // Every kept node with its cached values, in an order `from_saved` reads back to the same
  // tree without hashing. The bytes say nothing of where they came from: a caller that keeps
  // them checks that they still describe its leaves.
  std::vector<std::uint8_t> saved_form() const;
  // The same bytes handed to `out` in pieces of `piece` bytes (the last one shorter), so that
  // a caller storing them never holds them whole.
  void saved_form(std::size_t piece, const std::function<void(std::span<const std::uint8_t>)>& out) const;
  // The tree of the bytes `next` hands over a piece at a time (an empty piece: no more); as
  // `from_saved` of them all, without holding them whole.
  static std::optional<StateTree> from_saved_pieces(const std::function<std::span<const std::uint8_t>()>& next);
  // The bytes the nodes take.
  std::size_t memory_bytes() const {
    return node_bytes() + (free_leaves_.capacity() + free_branches_.capacity()) * sizeof(std::uint32_t);
  }
  // The bytes of the chunks the nodes live in.
  std::size_t node_bytes() const { return leaves_.chunk_bytes() + branches_.chunk_bytes(); }
  // Of those, the bytes no copy of the tree shares: a copy shares every node until one of the
  // two writes it, and then only the chunk of nodes written is held twice.
  std::size_t unshared_bytes() const { return leaves_.unshared_bytes() + branches_.unshared_bytes(); }
  // The tree of `saved_form`'s bytes; nullopt when they are not such bytes (cut short, a branch
  // whose sides do not split at its depth, trailing bytes).
  static std::optional<StateTree> from_saved(std::span<const std::uint8_t> bytes);

  static StateTree from_leaves(std::span<const Leaf> leaves);
  // The same tree, with the hashing of the leaves' runs handed to `parallel`.
  static StateTree from_leaves(std::span<const Leaf> leaves, const ParallelFor& parallel);
  // The same, sorting the leaves given in place rather than a copy of them.
  static StateTree from_leaves(std::vector<Leaf>&& leaves, const ParallelFor& parallel);

 private:
  // A node is a leaf or a branch, each kind in its own array: a reference with the top bit set
  // is a leaf's index. A leaf holds its key, its value and the value hashed up to one level
  // below its parent branch (`top`; to level 0 for the root). A branch holds only its `top`,
  // its children, the depth at which they differ, and one leaf below it whose key gives the
  // branch's leading bits; its own value is its children's tops hashed, one hash away. At a
  // million accounts that is 144 bytes an account, where a node of one kind for both, every
  // field in each, took 216.
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint32_t kLeafBit = 0x80000000u;
  struct LeafNode {
    Hash32 key{};
    Hash32 value{};
    Hash32 top{};
  };
  struct Branch {
    Hash32 top{};
    std::array<std::uint32_t, 2> child{kNone, kNone};
    std::uint32_t leaf = kNone;  // a leaf below, as a reference
    std::uint16_t depth = 0;     // the children differ at this bit
  };

  static bool is_leaf(std::uint32_t r) { return (r & kLeafBit) != 0; }
  const LeafNode& leaf_at(std::uint32_t r) const { return leaves_[r & ~kLeafBit]; }
  // The node to write, no longer shared with a copy of the tree.
  LeafNode& leaf_mut(std::uint32_t r) { return leaves_.mut(r & ~kLeafBit); }
  Branch& branch_mut(std::uint32_t r) { return branches_.mut(r); }
  unsigned depth_of(std::uint32_t r) const { return is_leaf(r) ? DEPTH : branches_[r].depth; }
  const Hash32& key_of(std::uint32_t r) const { return is_leaf(r) ? leaf_at(r).key : leaf_at(branches_[r].leaf).key; }
  const Hash32& top_of(std::uint32_t r) const { return is_leaf(r) ? leaf_at(r).top : branches_[r].top; }
  // The value at the node's own depth.
  Hash32 value_of(std::uint32_t r) const;
  std::uint32_t any_leaf(std::uint32_t r) const { return is_leaf(r) ? r : branches_[r].leaf; }

  std::uint32_t alloc_leaf(const Hash32& key, const Hash32& value);
  std::uint32_t alloc_branch(const Branch& b);
  void release(std::uint32_t r);
  // Recomputes `top` of the node for a parent at `parent_depth` (-1 for the root); a branch's
  // from its children's.
  void refresh_top(std::uint32_t r, int parent_depth);
  void remove(const Hash32& key);
  // Writes the saved form in preorder to `out`, a piece at a time.
  void write_saved(const std::function<void(std::span<const std::uint8_t>)>& out) const;

  // In chunks that a copy shares (a save written from a copy beside the writes to the tree).
  SharedChunks<LeafNode> leaves_;
  SharedChunks<Branch> branches_;
  std::vector<std::uint32_t> free_leaves_, free_branches_;
  std::uint32_t root_ = kNone;
  std::size_t leaf_count_ = 0;
};

// The root over a set of leaves; it does not depend on their order.
Hash32 state_root(std::span<const Leaf> leaves);

// The state database's one tree of the account domain.
using IncrementalAccountTree = StateTree;

}  // namespace tesmir::state_tree
