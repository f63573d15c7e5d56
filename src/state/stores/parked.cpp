/*
 * Sets due entries aside and files them back when something they wait for happens. Parking writes
 * one record row plus the forward and wake rows that lead to it, and the record is what later
 * tells which of those rows to remove. Two paths bring entries back: follow_journaled_write looks
 * them up by the key just written, and wake_parked by the clock. Both collect the matches first
 * and then unpark them one by one. The same tree also holds the floors of some due indexes,
 * lowered as entries are filed and raised by the sweeps' scans.
 */
#include "state/stores/parked.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"

namespace tesmir::state {

namespace {

constexpr Tree kParkedTree = Tree::due_parking;
constexpr std::uint8_t kParkedForward = 'F';
constexpr std::uint8_t kParkedWake = 'T';
constexpr std::uint8_t kParkedRecord = 'R';

// The governed keys a sweep waits for: the vault address, and the oracle switch and price.
constexpr std::array<std::string_view, 3> kParkingMetaKeys = {"quorbel_vault_address", "hedgeqv_oracle_trigger_enabled",
                                                             "oracle_price_qv_usd_cents"};

TesmirError parked_storage_error(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

void parked_be64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length byte keeps a scan for one blocker from matching a longer blocker that begins with the
// same bytes. It holds at most 255, a limit park_due_entry checks before it builds any key.
Bytes parked_forward_prefix(ByteView blocker) {
  Bytes k{kParkedForward, static_cast<std::uint8_t>(blocker.size())};
  k.insert(k.end(), blocker.begin(), blocker.end());
  return k;
}
Bytes parked_forward_key(ByteView blocker, Tree due_tree, ByteView due_key) {
  Bytes k = parked_forward_prefix(blocker);
  k.push_back(static_cast<std::uint8_t>(due_tree));
  k.insert(k.end(), due_key.begin(), due_key.end());
  return k;
}
// The time is written high byte first so that key order within a due tree is time order.
// wake_parked depends on this to stop at the first later entry.
Bytes parked_wake_key(Tree due_tree, std::uint64_t at, ByteView due_key) {
  Bytes k{kParkedWake, static_cast<std::uint8_t>(due_tree)};
  parked_be64(k, at);
  k.insert(k.end(), due_key.begin(), due_key.end());
  return k;
}
Bytes parked_record_key(Tree due_tree, ByteView due_key) {
  Bytes k{kParkedRecord, static_cast<std::uint8_t>(due_tree)};
  k.insert(k.end(), due_key.begin(), due_key.end());
  return k;
}

struct ParkingRecord {
  std::vector<Bytes> blockers;
  std::optional<std::uint64_t> wake;
};

// Layout: a count, then each blocker behind its length, then a flag, then 8 bytes of wake time if
// the flag is 1. One account blocker (33 bytes) without a wake gives 1 + 1 + 33 + 1 = 36 bytes;
// with a wake, 44.
Bytes encode_parking(const ParkingRecord& p) {
  Bytes v{static_cast<std::uint8_t>(p.blockers.size())};
  for (const Bytes& b : p.blockers) {
    v.push_back(static_cast<std::uint8_t>(b.size()));
    v.insert(v.end(), b.begin(), b.end());
  }
  v.push_back(p.wake ? 1 : 0);
  if (p.wake) parked_be64(v, *p.wake);
  return v;
}

// Reads back exactly what encode_parking writes. A short value, a flag above 1 or bytes left over
// at the end give none, which read_parking turns into a Storage error.
std::optional<ParkingRecord> decode_parking(ByteView v) {
  ParkingRecord p;
  std::size_t at = 0;
  const auto take = [&](std::size_t n) -> std::optional<ByteView> {
    // `at` moves only after this check has passed, so it never exceeds v.size() and the
    // subtraction cannot wrap.
    if (v.size() - at < n) return std::nullopt;
    ByteView s = v.subspan(at, n);
    at += n;
    return s;
  };
  auto count = take(1);
  if (!count) return std::nullopt;
  for (std::uint8_t i = 0; i < (*count)[0]; ++i) {
    auto len = take(1);
    if (!len) return std::nullopt;
    auto b = take((*len)[0]);
    if (!b) return std::nullopt;
    p.blockers.emplace_back(b->begin(), b->end());
  }
  auto flag = take(1);
  if (!flag || (*flag)[0] > 1) return std::nullopt;
  if ((*flag)[0] == 1) {
    auto w = take(8);
    if (!w) return std::nullopt;
    std::uint64_t t = 0;
    for (std::uint8_t b : *w) t = (t << 8) | b;
    p.wake = t;
  }
  if (at != v.size()) return std::nullopt;
  return p;
}

Result<std::optional<ParkingRecord>> read_parking(const StateDb& db, Tree due_tree, ByteView due_key) {
  auto raw = TESMIR_TRY(db.get(kParkedTree, parked_record_key(due_tree, due_key)));
  if (!raw) return std::optional<ParkingRecord>{};
  auto p = decode_parking(*raw);
  // A parking that cannot be read could never be filed back: the entry it holds would be
  // lost to its sweep for ever.
  if (!p) return fail(parked_storage_error("parked due entry has an unreadable record"));
  return std::optional<ParkingRecord>(std::move(*p));
}

// `p` must be the parking as stored, since the forward and wake keys are rebuilt from its blockers
// and time. With other values those rows would stay behind and still lead to the entry.
Result<void> remove_parking(StateDb& db, Tree due_tree, ByteView due_key, const ParkingRecord& p) {
  for (const Bytes& b : p.blockers) TESMIR_TRY(db.journaled_remove(kParkedTree, parked_forward_key(b, due_tree, due_key)));
  if (p.wake) TESMIR_TRY(db.journaled_remove(kParkedTree, parked_wake_key(due_tree, *p.wake, due_key)));
  return db.journaled_remove(kParkedTree, parked_record_key(due_tree, due_key));
}

}  // namespace

// Must give the same bytes that follow_journaled_write builds from a written account key, or the
// write would not find the entries waiting for it. The leading letter keeps account ids and meta
// keys apart.
Bytes account_blocker(const AccountId& id) {
  Bytes b(1 + id.bytes.size());
  b[0] = 'A';
  std::copy(id.bytes.begin(), id.bytes.end(), b.begin() + 1);
  return b;
}

Bytes meta_blocker(std::string_view key) {
  Bytes b(1 + key.size());
  b[0] = 'M';
  std::copy(key.begin(), key.end(), b.begin() + 1);
  return b;
}

bool is_parking_meta_key(std::string_view key) { return std::ranges::find(kParkingMetaKeys, key) != kParkingMetaKeys.end(); }

Result<void> park_due_entry(StateDb& db, Tree due_tree, ByteView due_key, std::span<const Bytes> blockers,
                            std::optional<std::uint64_t> wake_at) {
  ParkingRecord p;
  for (const Bytes& b : blockers) {
    // The length has to fit the single length byte used in both the forward key and the record.
    // This check runs before the first write, so a refused blocker leaves the store as it was.
    if (b.empty() || b.size() > 255) return fail(parked_storage_error("parked due entry: a blocker must be 1 to 255 bytes"));
    // A blocker given twice is kept once, as both copies would name the same forward key.
    if (std::ranges::find(p.blockers, b) == p.blockers.end()) p.blockers.push_back(b);
  }
  p.wake = wake_at;
  // A second parking of the same entry replaces the first, so no forward key is left behind
  // naming a blocker the entry no longer waits for.
  if (auto prior = TESMIR_TRY(read_parking(db, due_tree, due_key))) TESMIR_TRY(remove_parking(db, due_tree, due_key, *prior));
  if (TESMIR_TRY(db.get(due_tree, due_key))) TESMIR_TRY(db.journaled_remove(due_tree, due_key));
  for (const Bytes& b : p.blockers) TESMIR_TRY(db.journaled_put(kParkedTree, parked_forward_key(b, due_tree, due_key), ByteView{}));
  if (p.wake) TESMIR_TRY(db.journaled_put(kParkedTree, parked_wake_key(due_tree, *p.wake, due_key), ByteView{}));
  return db.journaled_put(kParkedTree, parked_record_key(due_tree, due_key), encode_parking(p));
}

Result<bool> drop_parking(StateDb& db, Tree due_tree, ByteView due_key) {
  auto p = TESMIR_TRY(read_parking(db, due_tree, due_key));
  if (!p) return false;
  TESMIR_TRY(remove_parking(db, due_tree, due_key, *p));
  return true;
}

// The parking goes first and the due entry is filed after it, so the two do not stand side by
// side. An entry that was not parked returns false and its due index is left alone, which also
// makes a second call for the same entry harmless.
Result<bool> unpark_due_entry(StateDb& db, Tree due_tree, ByteView due_key) {
  if (!TESMIR_TRY(drop_parking(db, due_tree, due_key))) return false;
  TESMIR_TRY(db.journaled_put(due_tree, due_key, ByteView{}));
  return true;
}

// Looks only for the record row and does not decode it, so an entry with an unreadable record
// still counts as parked here while drop_parking fails on it.
Result<bool> is_parked(const StateDb& db, Tree due_tree, ByteView due_key) {
  return TESMIR_TRY(db.get(kParkedTree, parked_record_key(due_tree, due_key))).has_value();
}

namespace {
// Runs after the scan that filled `found` has ended, because each unparking removes rows from the
// tree that was being scanned.
Result<void> unpark_found(StateDb& db, const std::vector<std::pair<Tree, Bytes>>& found) {
  for (const auto& [tree, key] : found) TESMIR_TRY(unpark_due_entry(db, tree, key));
  return {};
}
}  // namespace

Result<void> wake_parked(StateDb& db, Tree due_tree, std::uint64_t now) {
  const Bytes prefix{kParkedWake, static_cast<std::uint8_t>(due_tree)};
  std::vector<std::pair<Tree, Bytes>> found;
  TESMIR_TRY(db.scan_prefix(kParkedTree, prefix, [&](ByteView k, ByteView) {
    if (k.size() < prefix.size() + 8) return true;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < 8; ++i) at = (at << 8) | k[prefix.size() + i];
    // Keys come in time order, so nothing after this one can be due yet. An entry whose wake
    // equals `now` is still taken.
    if (at > now) return false;
    // The due key starts after the letter, the tree byte and the 8 time bytes, at offset 10.
    found.emplace_back(due_tree, Bytes(k.begin() + static_cast<std::ptrdiff_t>(prefix.size() + 8), k.end()));
    return true;
  }));
  return unpark_found(db, found);
}

namespace {
// Floor rows share the parking tree under their own leading letter, so the scans for forward, wake
// and record rows do not meet them.
constexpr std::uint8_t kParkedFloor = 'L';
constexpr std::size_t kDueTail = 40;  // the 8-byte time and the 32-byte id that end a due key

Bytes parked_floor_key(Tree due_tree, ByteView section) {
  Bytes k{kParkedFloor, static_cast<std::uint8_t>(due_tree)};
  k.insert(k.end(), section.begin(), section.end());
  return k;
}

Result<void> lower_floor_for(StateDb& db, Tree due_tree, ByteView key) {
  // Only keys with an empty or one-byte section have a floor to lower. In a 41-byte key the
  // section is byte 0, the time bytes 1 to 8 and the id the last 32.
  if (key.size() < kDueTail || key.size() > kDueTail + 1) return {};
  const ByteView section = key.first(key.size() - kDueTail);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < 8; ++i) at = (at << 8) | key[section.size() + i];
  const std::uint64_t lowest_due = TESMIR_TRY(due_floor(db, due_tree, section));
  // An absent floor reads as 0 and no time is below that, so filings write no floor row until a
  // scan has raised one.
  if (at >= lowest_due) return {};
  Bytes v;
  parked_be64(v, at);
  return db.journaled_put(kParkedTree, parked_floor_key(due_tree, section), v);
}
}  // namespace

bool has_due_floor(Tree due_tree) {
  return due_tree == Tree::timelock_due || due_tree == Tree::instrument_due || due_tree == Tree::relic_expiry_index;
}

Result<std::uint64_t> due_floor(const StateDb& db, Tree due_tree, ByteView section) {
  auto raw = TESMIR_TRY(db.get(kParkedTree, parked_floor_key(due_tree, section)));
  if (!raw) return std::uint64_t{0};
  if (raw->size() != 8) return fail(parked_storage_error("due index floor is not 8 bytes"));
  std::uint64_t at = 0;
  for (std::uint8_t b : *raw) at = (at << 8) | b;
  return at;
}

// Only ever moves the floor up. A section without entries gets the largest 64-bit value, and the
// next earlier filing brings it down again. With a floor of 500 and a first entry at 900 the floor
// becomes 900; an entry then filed at 700 lowers it to 700.
Result<void> raise_due_floor(StateDb& db, Tree due_tree, ByteView section, std::optional<std::uint64_t> first) {
  const std::uint64_t to = first.value_or(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t lowest_due = TESMIR_TRY(due_floor(db, due_tree, section));
  if (to <= lowest_due) return {};
  Bytes v;
  parked_be64(v, to);
  return db.journaled_put(kParkedTree, parked_floor_key(due_tree, section), v);
}

Result<void> follow_journaled_write(StateDb& db, Tree written, ByteView key, bool removed) {
  // Removing an entry cannot put another below the floor, so only filings matter here. For
  // accounts and meta keys `removed` is not looked at: a removal files waiting entries back just
  // as a write does.
  if (has_due_floor(written)) return removed ? Result<void>{} : lower_floor_for(db, written, key);
  Bytes blocker;
  if (written == Tree::accounts) {
    if (key.size() != 32) return {};
    blocker.push_back('A');
  } else if (written == Tree::meta) {
    if (!is_parking_meta_key(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))) return {};
    blocker.push_back('M');
  } else {
    // Writes to the parking tree itself end here, so the rows written while parking or unparking
    // do not set off a further round.
    return {};
  }
  blocker.insert(blocker.end(), key.begin(), key.end());
  const Bytes prefix = parked_forward_prefix(blocker);
  std::vector<std::pair<Tree, Bytes>> found;
  bool bad = false;
  TESMIR_TRY(db.scan_prefix(kParkedTree, prefix, [&](ByteView k, ByteView) {
    if (k.size() <= prefix.size()) return true;
    // The byte is checked before the cast so that no Tree value outside the known range is made.
    // For an account the prefix is 1 + 1 + 33 = 35 bytes, so the tree byte is at offset 35 and the
    // due key starts at 36.
    if (k[prefix.size()] >= kTreeCount) {
      bad = true;
      return false;
    }
    found.emplace_back(static_cast<Tree>(k[prefix.size()]),
                       Bytes(k.begin() + static_cast<std::ptrdiff_t>(prefix.size() + 1), k.end()));
    return true;
  }));
  if (bad) return fail(parked_storage_error("parked due entry names no tree"));
  return unpark_found(db, found);
}

// Walks the record rows only, so an entry waiting for several blockers is listed once.
Result<std::vector<std::pair<Tree, Bytes>>> parked_entries(const StateDb& db) {
  std::vector<std::pair<Tree, Bytes>> out;
  const Bytes prefix{kParkedRecord};
  TESMIR_TRY(db.scan_prefix(kParkedTree, prefix, [&](ByteView k, ByteView) {
    if (k.size() < 2) return true;
    out.emplace_back(static_cast<Tree>(k[1]), Bytes(k.begin() + 2, k.end()));
    return true;
  }));
  return out;
}

}  // namespace tesmir::state
