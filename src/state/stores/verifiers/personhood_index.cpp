/*
 * Keeps a derived index of personhood attestations whose keys sort by accreditation, then by time,
 * so that a bounded count needs one short scan. personhood_index_put writes an entry, and
 * decode_entry is its strict inverse for lookups and walks. ensure_personhood_index fills the tree
 * from the personhood list and marks it built. The count and the walk do not test that mark, so
 * the index has to be built before their answers are complete.
 */
#include "state/stores/verifiers/personhood_index.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/verifiers/personhood.hpp"

namespace tesmir::state {

namespace {
using stores::append_ordered_time;
using stores::read_ordered_time;
using stores::storage;

constexpr Tree kIndexTree = Tree::personhood_by_accreditation;
// Accreditation id at 0, attestation time at 32, attestation id at 40: 72 bytes.
constexpr std::size_t kKeySize = 32 + 8 + 32;
// Position at 0, then expiry at 8 and supersession at 17, each a presence byte followed by an
// eight-byte time: 26 bytes.
constexpr std::size_t kValueSize = 8 + 9 + 9;

std::uint64_t get_u64(ByteView b, std::size_t at) {
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < 8; ++i) u = (u << 8) | b[at + i];
  return u;
}
// An absent time still writes a filler zero, so the value keeps its fixed width; only the presence
// byte tells it from a real time of 0.
void put_optional_time(Bytes& out, const std::optional<Timestamp>& t) {
  out.push_back(t ? 1 : 0);
  append_ordered_time(out, t.value_or(0));
}
std::optional<Timestamp> get_optional_time(ByteView b, std::size_t at) {
  if (b[at] == 0) return std::nullopt;
  return read_ordered_time(b, at + 1);
}

// The time must precede the attestation id, or the entries of one accreditation would not lie in
// time order and the windowed count could not start at its first match.
Bytes index_key(const Bytes32& accreditation_id, Timestamp attested_at, const Bytes32& attestation_id) {
  Bytes k(accreditation_id.begin(), accreditation_id.end());
  append_ordered_time(k, attested_at);
  k.insert(k.end(), attestation_id.begin(), attestation_id.end());
  return k;
}

Result<PersonhoodIndexEntry> decode_entry(ByteView key, ByteView value) {
  // Sizes are tested first because the reads below, and the two presence bytes here, use fixed
  // offsets.
  if (key.size() != kKeySize || value.size() != kValueSize || value[8] > 1 || value[17] > 1)
    return fail(storage("personhood index entry malformed"));
  PersonhoodIndexEntry e;
  std::copy_n(key.begin(), 32, e.accreditation_id.begin());
  e.attested_at = read_ordered_time(key, 32);
  std::copy_n(key.begin() + 40, 32, e.attestation_id.begin());
  e.position = get_u64(value, 0);
  e.expires_at = get_optional_time(value, 8);
  e.superseded_at = get_optional_time(value, 17);
  return e;
}

}  // namespace

// The key holds none of the fields that change with supersession, so refiling a record with the
// same ids and attestation time replaces its entry. The position is written highest byte first, as
// get_u64 reads it: 300 ends in 01 2C.
Result<void> personhood_index_put(StateDb& db, const records::PersonhoodRecord& r, std::uint64_t position) {
  Bytes value;
  for (int i = 7; i >= 0; --i) value.push_back(static_cast<std::uint8_t>(position >> (8 * i)));
  put_optional_time(value, r.expires_at);
  put_optional_time(value, r.superseded_by ? std::optional<Timestamp>(r.superseded_by->second) : std::nullopt);
  return db.journaled_put(kIndexTree, index_key(r.accreditation_id, r.attested_at, r.attestation_id), value);
}

Result<std::optional<PersonhoodIndexEntry>> personhood_index_get(const StateDb& db, const records::PersonhoodRecord& r) {
  const Bytes key = index_key(r.accreditation_id, r.attested_at, r.attestation_id);
  auto raw = TESMIR_TRY(db.get(kIndexTree, key));
  if (!raw) return std::optional<PersonhoodIndexEntry>{};
  auto decoded = TESMIR_TRY(decode_entry(key, *raw));
  return std::optional<PersonhoodIndexEntry>(std::move(decoded));
}

// The mark is set last. If a duplicate id or a missing record stops the fill, the index stays
// unmarked and the next call starts again, overwriting what was already filed.
Result<void> ensure_personhood_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, kIndexTree))) return {};
  const auto ids = TESMIR_TRY(read_personhood_list(db));
  std::set<Bytes32> seen;
  for (std::uint64_t i = 0; i < ids.size(); ++i) {
    if (!seen.insert(ids[i]).second) return fail(storage("duplicate personhood index"));
    auto r = TESMIR_TRY(get_personhood(db, ids[i]));
    if (!r) return fail(storage("personhood index missing record"));
    TESMIR_TRY(personhood_index_put(db, *r, i));
  }
  return mark_index_built(db, kIndexTree);
}

Result<std::uint64_t> personhood_issued_since(const StateDb& db, const Bytes32& accreditation_id,
                                              Timestamp window_start, std::uint64_t cap) {
  std::uint64_t count = 0;
  // Nothing can be later than the largest timestamp, and adding 1 to it below would overflow.
  if (cap == 0 || window_start == std::numeric_limits<Timestamp>::max()) return count;
  Bytes start(accreditation_id.begin(), accreditation_id.end());
  // The window excludes its start: with window_start 100 the scan begins at 101.
  append_ordered_time(start, window_start + 1);
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_from(kIndexTree, start, [&](ByteView k, ByteView) {
    // Entries of one accreditation are adjacent, so the first foreign key ends the scan.
    if (k.size() < 32 || !std::equal(accreditation_id.begin(), accreditation_id.end(), k.begin())) return false;
    if (k.size() != kKeySize) {
      bad = storage("personhood index entry malformed");
      return false;
    }
    // Stops once the cap is reached: with cap 3 the third entry ends the scan, and a result of 3
    // means at least three.
    return ++count < cap;
  }));
  if (bad) return fail(std::move(*bad));
  return count;
}

Result<void> for_each_personhood_entry(const StateDb& db,
                                       const std::function<Result<void>(const PersonhoodIndexEntry&)>& visit) {
  // The scan callback can only say go on or stop, so a decoding or visitor error is carried out
  // through this variable and returned after the scan.
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_from(kIndexTree, ByteView{}, [&](ByteView k, ByteView v) {
    if (k.empty()) return true;  // the built marker
    auto e = decode_entry(k, v);
    if (!e) {
      bad = std::move(e.error());
      return false;
    }
    if (auto r = visit(*e); !r) {
      bad = std::move(r.error());
      return false;
    }
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  return {};
}

}  // namespace tesmir::state
