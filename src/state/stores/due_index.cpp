/*
 * Keeps time-ordered indexes whose keys alone carry the data, so a sweep reads due entries from
 * the front and stops at the first later one. Writers and scans share the key layout of due_key,
 * and the empty key serves as the built mark within the same tree.
 */
#include "state/stores/due_index.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "state/stores/parked.hpp"

namespace tesmir::state {

namespace {
// 8 bytes of time plus 32 of id.
constexpr std::size_t kKeyBytes = 40;
}

Bytes due_key(std::uint64_t at, const Bytes32& id) {
  Bytes k(kKeyBytes);
  // Filled from the last byte backwards, so byte order equals numeric order: 258 ends in 01 02 and
  // sorts after 255, which ends in 00 FF.
  for (int i = 7; i >= 0; --i, at >>= 8) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(at);
  std::copy(id.begin(), id.end(), k.begin() + 8);
  return k;
}

Result<void> due_index_put(StateDb& db, Tree index, std::uint64_t at, const Bytes32& id) {
  return db.journaled_put(index, due_key(at, id), ByteView{});
}

Result<void> due_index_remove(StateDb& db, Tree index, std::uint64_t at, const Bytes32& id) {
  const Bytes key = due_key(at, id);
  // Removing an absent entry succeeds and journals nothing.
  if (!TESMIR_TRY(db.get(index, key))) return {};
  return db.journaled_remove(index, key);
}

Result<std::vector<DueEntry>> due_index_until(const StateDb& db, Tree index, std::uint64_t now) {
  std::vector<DueEntry> out;
  TESMIR_TRY(db.scan_from(index, ByteView{}, [&](ByteView k, ByteView) {
    // Passes over the empty built mark, which sorts first.
    if (k.size() != kKeyBytes) return true;
    DueEntry e;
    for (std::size_t i = 0; i < 8; ++i) e.at = (e.at << 8) | k[i];
    if (e.at > now) return false;
    std::copy(k.begin() + 8, k.end(), e.id.begin());
    out.push_back(e);
    return true;
  }));
  return out;
}

Result<std::vector<DueEntry>> due_index_until_floored(StateDb& db, Tree index, std::uint64_t now) {
  const std::uint64_t floor = TESMIR_TRY(due_floor(db, index, ByteView{}));
  std::vector<DueEntry> out;
  std::optional<std::uint64_t> first;
  TESMIR_TRY(db.scan_from(index, due_key(floor, Bytes32{}), [&](ByteView k, ByteView) {
    if (k.size() != kKeyBytes) return true;
    DueEntry e;
    for (std::size_t i = 0; i < 8; ++i) e.at = (e.at << 8) | k[i];
    // Taken before the due test, so an entry still in the future counts too: with entries at 250
    // and 300 and now at 200, the result is empty but first is 250.
    if (!first) first = e.at;
    if (e.at > now) return false;
    std::copy(k.begin() + 8, k.end(), e.id.begin());
    out.push_back(e);
    return true;
  }));
  TESMIR_TRY(raise_due_floor(db, index, ByteView{}, first));
  return out;
}

Result<bool> index_built(const StateDb& db, Tree index) {
  return TESMIR_TRY(db.get(index, ByteView{})).has_value();
}

Result<void> mark_index_built(StateDb& db, Tree index) { return db.journaled_put(index, ByteView{}, ByteView{}); }

Result<void> clear_index(StateDb& db, Tree index) {
  // Keys are copied out first, so the tree is not changed while it is being scanned.
  std::vector<Bytes> keys;
  TESMIR_TRY(db.scan_prefix(index, {}, [&](ByteView k, ByteView) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  for (const Bytes& k : keys) TESMIR_TRY(db.journaled_remove(index, k));
  return {};
}

}  // namespace tesmir::state
