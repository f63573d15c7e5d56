/*
 * Files scoped attestation rows under two sets of value-less keys and answers subject lookups and
 * issuance counts from them. Writers build a full key from the record and put or remove it;
 * readers scan a key prefix, cut the attestation id out of the key's tail, load that row and
 * compare it with the key. The readers do not look at the built marks themselves, so
 * ensure_scoped_attestation_indexes has to complete before their answers cover rows stored
 * earlier. From then on refile_scoped_attestation moves a row's entries when the row is rewritten.
 */
#include "state/stores/verifiers/scoped_attestation_index.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"

namespace tesmir::state {

namespace {

using stores::append_ordered_time;
using stores::read_ordered_time;
using stores::storage;

using records::ScopedAttestationRecord;

constexpr Tree kBySubject = Tree::scoped_attestation_by_subject;
constexpr Tree kByAccreditation = Tree::scoped_attestation_by_accreditation;
// In a subject key the scope starts at byte 32 and the id at 36, 68 bytes in all; in an
// accreditation key `filed` is at 32, the time at 33 and the id at 41, 73 in all. The readers
// below use these offsets as bare numbers, so a layout change has to reach them too.
constexpr std::size_t kSubjectKeySize = 32 + 4 + 32;
constexpr std::size_t kAccreditationKeySize = 32 + 1 + 8 + 32;
constexpr std::uint8_t kFiledUncommitted = 0;
constexpr std::uint8_t kFiledCommitted = 1;

ByteView bytes_view(const Bytes& b) { return {b.data(), b.size()}; }
TesmirError disagrees() { return scoped_attestation_error("attestation index/key mismatch"); }

// Needs 32 bytes from `at` on; the callers pass keys whose full size entries() has already
// checked.
Bytes32 get_id(ByteView b, std::size_t at) {
  Bytes32 id{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 32, id.begin());
  return id;
}

Bytes subject_prefix(const Bytes32& subject, AccreditationScope scope) {
  Bytes k(subject.begin(), subject.end());
  const auto s = static_cast<std::uint32_t>(scope);
  // Most significant byte first and always four bytes: scope 2 becomes 00 00 00 02.
  for (int i = 3; i >= 0; --i) k.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
  return k;
}
Bytes subject_key(const ScopedAttestationRecord& r) {
  Bytes k = subject_prefix(r.subject, r.scope);
  k.insert(k.end(), r.attestation_id.begin(), r.attestation_id.end());
  return k;
}

Bytes accreditation_prefix(const Bytes32& accreditation_id, std::uint8_t filed) {
  Bytes k(accreditation_id.begin(), accreditation_id.end());
  k.push_back(filed);
  return k;
}
Bytes accreditation_key(const ScopedAttestationRecord& r, std::uint8_t filed) {
  Bytes k = accreditation_prefix(r.accreditation_id, filed);
  append_ordered_time(k, r.attested_at);
  k.insert(k.end(), r.attestation_id.begin(), r.attestation_id.end());
  return k;
}

// An entry already present is left alone, so filing the same row twice journals nothing the second
// time.
Result<void> put_entry(StateDb& db, Tree t, const Bytes& key) {
  if (TESMIR_TRY(db.get(t, bytes_view(key)))) return {};
  return db.journaled_put(t, bytes_view(key), ByteView{});
}
Result<void> remove_entry(StateDb& db, Tree t, const Bytes& key) {
  if (!TESMIR_TRY(db.get(t, bytes_view(key)))) return {};
  return db.journaled_remove(t, bytes_view(key));
}

// The row an entry names, which must exist and decode.
Result<ScopedAttestationRecord> filed_row(const StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(db.get(Tree::scoped_attestations, ByteView{id.data(), id.size()}));
  if (!raw) return fail(disagrees());
  auto rec = records::decode_record<ScopedAttestationRecord>(*raw);
  if (!rec) return fail(scoped_attestation_error("indexed row does not decode: " + rec.error().detail));
  if (rec->attestation_id != id) return fail(disagrees());
  return std::move(*rec);
}

// The keys under `prefix`, from `start` on while their time (for the accreditation tree) is
// at most `until`, in key order.
Result<std::vector<Bytes>> entries(const StateDb& db, Tree t, const Bytes& prefix, const Bytes& start,
                                   std::optional<Timestamp> until = std::nullopt) {
  const std::size_t key_size = t == kBySubject ? kSubjectKeySize : kAccreditationKeySize;
  std::vector<Bytes> out;
  bool malformed = false;
  TESMIR_TRY(db.scan_from(t, bytes_view(start), [&](ByteView k, ByteView) {
    // Keys come in byte order, so the first one outside the prefix ends the scan. The size is
    // checked before the time is read at byte 33, which a shorter key might not hold.
    if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) return false;
    if (k.size() != key_size) {
      malformed = true;
      return false;
    }
    // Within one accreditation and one `filed` value the keys ascend by time, so nothing after the
    // first late key can be in range.
    if (until && read_ordered_time(k, 33) > *until) return false;
    out.emplace_back(k.begin(), k.end());
    return true;
  }));
  if (malformed) return fail(scoped_attestation_error("malformed index entry"));
  return out;
}

// An issuance entry's row: of that accreditation and time, and committed exactly as filed.
Result<ScopedAttestationRecord> issued_row(const StateDb& db, const Bytes& key) {
  const Bytes32 id = get_id(key, 41);
  ScopedAttestationRecord r = TESMIR_TRY(filed_row(db, id));
  if (!std::equal(r.accreditation_id.begin(), r.accreditation_id.end(), key.begin()) ||
      r.attested_at != read_ordered_time(key, 33))
    return fail(disagrees());
  const bool committed = TESMIR_TRY(scoped_row_committed(db, r));
  if (committed != (key[32] == kFiledCommitted)) return fail(disagrees());
  return r;
}

}  // namespace

Result<bool> scoped_attestation_indexes_built(const StateDb& db) {
  if (!TESMIR_TRY(index_built(db, kBySubject))) return false;
  return TESMIR_TRY(index_built(db, kByAccreditation));
}

Result<void> ensure_scoped_attestation_indexes(StateDb& db) {
  if (TESMIR_TRY(scoped_attestation_indexes_built(db))) return {};
  for (const LoadedScopedRow& row : TESMIR_TRY(load_scoped_attestations(db))) {
    TESMIR_TRY(put_entry(db, kBySubject, subject_key(row.record)));
    TESMIR_TRY(put_entry(db, kByAccreditation,
                         accreditation_key(row.record, row.committed ? kFiledCommitted : kFiledUncommitted)));
  }
  // Marking after the entries means a build that fails midway still reads as unbuilt; a rerun
  // passes over the entries already there.
  TESMIR_TRY(mark_index_built(db, kBySubject));
  return mark_index_built(db, kByAccreditation);
}

Result<void> refile_scoped_attestation(StateDb& db, const std::optional<ScopedAttestationRecord>& prior,
                                       const ScopedAttestationRecord& next) {
  const Bytes by_subject = subject_key(next);
  const Bytes by_accreditation = accreditation_key(next, kFiledCommitted);
  if (prior) {
    if (const Bytes k = subject_key(*prior); k != by_subject) TESMIR_TRY(remove_entry(db, kBySubject, k));
    // The prior row may have been filed as either 0 or 1, so both keys are tried. If a row is
    // rewritten with the same accreditation, time and id, its 0 key is removed, while its 1 key
    // equals the new one and stays.
    for (std::uint8_t filed : {kFiledUncommitted, kFiledCommitted})
      if (const Bytes k = accreditation_key(*prior, filed); k != by_accreditation)
        TESMIR_TRY(remove_entry(db, kByAccreditation, k));
  }
  TESMIR_TRY(put_entry(db, kBySubject, by_subject));
  return put_entry(db, kByAccreditation, by_accreditation);
}

Result<std::vector<ScopedAttestationRecord>> scoped_rows_filed_for(const StateDb& db, const Bytes32& subject,
                                                                   AccreditationScope scope) {
  const Bytes prefix = subject_prefix(subject, scope);
  std::vector<ScopedAttestationRecord> rows;
  for (const Bytes& key : TESMIR_TRY(entries(db, kBySubject, prefix, prefix))) {
    ScopedAttestationRecord r = TESMIR_TRY(filed_row(db, get_id(key, 36)));
    if (r.subject != subject || r.scope != scope) return fail(disagrees());
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::uint64_t> count_scoped_issuance_filed(const StateDb& db, const Bytes32& accreditation_id,
                                                  Timestamp window_start, Timestamp window_end) {
  // The whole-store count fails at the first row, in id order, that is uncommitted or dated
  // after the window: of this accreditation's rows only those can be such a row.
  std::optional<std::pair<Bytes32, bool>> first_fault;  // the id, and whether it is uncommitted
  const auto note = [&](const ScopedAttestationRecord& r, bool uncommitted) {
    // Entries arrive by time, not by id, so the lowest id is kept across both scans: an
    // uncommitted row with id 9 and a later-dated one with id 4 give the future-dated refusal.
    if (!first_fault || r.attestation_id < first_fault->first) first_fault = std::pair{r.attestation_id, uncommitted};
  };
  const Bytes uncommitted = accreditation_prefix(accreditation_id, kFiledUncommitted);
  for (const Bytes& key : TESMIR_TRY(entries(db, kByAccreditation, uncommitted, uncommitted))) {
    const auto row = TESMIR_TRY(issued_row(db, key));
    note(row, true);
  }
  const Bytes committed = accreditation_prefix(accreditation_id, kFiledCommitted);
  // With window_end at the maximum no later time exists, and adding 1 would overflow.
  if (window_end < std::numeric_limits<Timestamp>::max()) {
    Bytes after = committed;
    append_ordered_time(after, window_end + 1);
    for (const Bytes& key : TESMIR_TRY(entries(db, kByAccreditation, committed, after))) {
      const auto row = TESMIR_TRY(issued_row(db, key));
      note(row, false);
    }
  }
  if (first_fault) {
    if (first_fault->second) return fail(storage("uncommitted scoped issuance history requires authenticated replay or migration"));
    return fail(storage("scoped issuance history is future dated"));
  }
  Bytes inside = committed;
  // The window excludes its start and includes its end: for 100 and 200, rows dated 101 to 200
  // count and the scan above starts at 201. The caller's start < end keeps this addition in range.
  append_ordered_time(inside, window_start + 1);
  std::uint64_t count = 0;
  for (const Bytes& key : TESMIR_TRY(entries(db, kByAccreditation, committed, inside, window_end))) {
    // Loaded only for its checks: a row that disagrees with its key fails the count instead of
    // being skipped.
    TESMIR_TRY(issued_row(db, key));
    if (count == std::numeric_limits<std::uint64_t>::max()) return fail(storage("scoped issuance count overflow"));
    ++count;
  }
  return count;
}

}  // namespace tesmir::state
