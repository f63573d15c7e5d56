#include "state/stores/groups/accumulator.hpp"

#include <vector>

#include "core/result.hpp"
#include "crypto/sha.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::JournaledStore;
using stores::TreeSpec;
using stores::be64_bytes;
using stores::read_be64;
using Leaf = std::array<std::uint8_t, kAccumulatorLeafSize>;
using Snapshots = JournaledStore<TreeSpec<Tree::accumulator_0x00_snapshots, BinaryCodec<records::AccumulatorSnapshot>>>;
constexpr Tree kCurrent = Tree::accumulator_0x00_current;
}  // namespace

Bytes32 accumulator_root(std::span<const Leaf> leaves) {
  if (leaves.empty()) return Bytes32{};
  std::vector<Bytes32> level;
  level.reserve(leaves.size());
  for (const auto& l : leaves) level.push_back(crypto::sha256(l));
  while (level.size() > 1) {
    std::vector<Bytes32> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const Bytes32& left = level[i];
      const Bytes32& right = i + 1 < level.size() ? level[i + 1] : level[i];
      crypto::Sha256Hasher h;
      h.update(left).update(right);
      next.push_back(h.finalize());
    }
    level = std::move(next);
  }
  return level.front();
}

Result<void> put_accumulator_current(StateDb& db, const Bytes32& id, std::uint64_t day) {
  Leaf key{};
  key[0] = kAccumulatorDomain00;
  std::copy(id.begin(), id.end(), key.begin() + 1);
  return db.journaled_put(kCurrent, key, be64_bytes(day));
}

Result<std::pair<Bytes32, std::uint64_t>> rotate_accumulator(StateDb& db, std::uint64_t day,
                                                             const Bytes32& state_root) {
  // The store hands keys out in byte order, which is the leaves' order (domain byte, then
  // the id); nothing is written until every key has been read and checked.
  std::vector<Leaf> leaves;
  bool bad_leaf = false;
  auto walked = db.scan_prefix(kCurrent, {}, [&](ByteView k, ByteView) {
    if (k.size() != kAccumulatorLeafSize) {
      bad_leaf = true;
      return false;
    }
    Leaf l;
    std::copy(k.begin(), k.end(), l.begin());
    leaves.push_back(l);
    return true;
  });
  if (bad_leaf)
    return fail(TesmirError::Serialization(state::store_message<state::StoreText::AccumulatorLeafLength>()));
  if (!walked) return fail(walked.error());

  const Bytes32 root = accumulator_root(leaves);
  const records::AccumulatorSnapshot snap{day, root, leaves.size(), state_root};
  TESMIR_TRY(Snapshots::put(db, be64_bytes(day), snap));

  // Every leaf's prior value goes into the journal before the set is emptied, so a rollback
  // brings the day's leaves back whole.
  std::vector<Bytes> keys;
  TESMIR_TRY(db.scan_prefix(kCurrent, {}, [&](ByteView k, ByteView) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  for (const auto& k : keys)
    TESMIR_TRY(db.journaled_remove(kCurrent, k));
  return std::pair(root, static_cast<std::uint64_t>(leaves.size()));
}

Result<void> rotate_accumulator_for_day(StateDb& db, std::uint64_t today) {
  auto last = TESMIR_TRY(db.get_meta(kLastRotatedEpochKey));
  if (last && last->size() == 8) {
    const std::uint64_t day = read_be64(*last);
    if (day >= today) return {};
    auto root = TESMIR_TRY(db.get_meta("latest_state_root"));
    Bytes32 state_root{};
    if (root && root->size() == 32) std::copy(root->begin(), root->end(), state_root.begin());
    TESMIR_TRY(rotate_accumulator(db, day, state_root));
  }
  return db.put_meta(kLastRotatedEpochKey, be64_bytes(today));
}

Result<std::optional<records::AccumulatorSnapshot>> get_accumulator_snapshot(const StateDb& db, std::uint64_t day) {
  return Snapshots::get(db, be64_bytes(day));
}

}  // namespace tesmir::state
