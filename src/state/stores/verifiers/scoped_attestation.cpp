/*
 * Stores scoped attestation rows together with a commitment to each row's content, and counts
 * issuance from them. A write puts the row, its commitment and its index filing in one atomic
 * bracket. Reads recompute the commitment from the decoded record and compare it with the stored
 * one. The full load joins the two trees by id, and count_scoped_issuance falls back on that load
 * when it cannot use the indexes.
 */
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"

#include <algorithm>
#include <string>

#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace tesmir::state {

namespace {
using stores::storage;
using stores::view;

using records::ScopedAttestationRecord;

Result<ScopedAttestationRecord> decode_row(ByteView raw) {
  auto rec = records::decode_record<ScopedAttestationRecord>(raw);
  if (!rec) return fail(TesmirError::Serialization(ErrorText(std::move(rec.error().detail))));
  return std::move(*rec);
}

}  // namespace

TesmirError scoped_attestation_error(std::string_view reason) {
  return TesmirError::Storage(state::store_message<state::StoreText::ScopedAttestation>(reason));
}

Result<std::optional<ScopedAttestationRecord>> get_scoped_attestation(const StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(db.get(Tree::scoped_attestations, view(id)));
  if (!raw) return std::optional<ScopedAttestationRecord>{};
  auto decoded = TESMIR_TRY(decode_row(*raw));
  return std::optional<ScopedAttestationRecord>(std::move(decoded));
}

// Refuses to run outside an atomic bracket, since a row without its matching commitment, or filed
// under outdated index entries, would make later reads fail or disagree.
Result<void> put_scoped_attestation_row(StateDb& db, const ScopedAttestationRecord& record) {
  TESMIR_TRY(db.require_atomic_bracket());
  const Bytes commitment = records::scoped_row_commitment(record);
  // A prior row that does not decode was filed nowhere a reader would trust.
  std::optional<ScopedAttestationRecord> prior;
  // Must be read before the row is overwritten: the refiling at the end needs the old record to
  // know what was filed for it.
  if (auto raw = TESMIR_TRY(db.get(Tree::scoped_attestations, view(record.attestation_id))))
    if (auto d = records::decode_record<ScopedAttestationRecord>(*raw)) prior = std::move(*d);
  TESMIR_TRY(db.journaled_put(Tree::scoped_attestations, view(record.attestation_id), records::scoped_row_bytes(record)));
  TESMIR_TRY(db.put_meta(records::scoped_row_commitment_key(record.attestation_id), commitment));
  return refile_scoped_attestation(db, prior, record);
}

Result<void> check_scoped_row_commitment(const ScopedAttestationRecord& record, ByteView stored) {
  // The size test comes first so that the two leading bytes can be read. An unexpected form gets
  // its own reason, apart from a well-formed commitment that does not match.
  if (stored.size() != records::kScopedRowCommitmentSize || stored[0] != 0x01 || stored[1] != 0x00)
    return fail(scoped_attestation_error("malformed or unsupported row commitment"));
  const Bytes expected = records::scoped_row_commitment(record);
  if (!std::ranges::equal(expected, stored)) return fail(scoped_attestation_error("row does not match its enforced commitment"));
  return {};
}

// Three outcomes: false when no commitment is stored, true when it matches, and an error when it
// does not. A mismatch is therefore never reported as merely uncommitted.
Result<bool> scoped_row_committed(const StateDb& db, const ScopedAttestationRecord& record) {
  auto stored = TESMIR_TRY(db.get_meta(records::scoped_row_commitment_key(record.attestation_id)));
  if (!stored) return false;
  TESMIR_TRY(check_scoped_row_commitment(record, *stored));
  return true;
}

Result<std::vector<LoadedScopedRow>> load_scoped_attestations(const StateDb& db) {
  std::vector<LoadedScopedRow> rows;
  for (const auto& [key, value] : TESMIR_TRY(db.scan_prefix_collect(Tree::scoped_attestations, ByteView{}))) {
    ScopedAttestationRecord r = TESMIR_TRY(decode_row(value));
    // The id inside the record must equal the tree key, because the commitments are matched by the
    // record's id.
    if (key.size() != 32 || !std::ranges::equal(key, r.attestation_id)) return fail(storage("scoped attestation key mismatch"));
    rows.push_back({std::move(r), false});
  }
  // The tree's byte order is already id order; the commitments below rely on it.
  std::ranges::sort(rows, {}, [](const LoadedScopedRow& l) { return l.record.attestation_id; });
  // Scans the wider scoped attestation prefix, not just the row commitments, so that a stray key
  // beside them is found and refused by the prefix test in the loop.
  const auto commitments =
      TESMIR_TRY(db.scan_prefix_collect(Tree::meta, view(records::kScopedAttestationMetaPrefix)));
  const std::string_view row_prefix = records::kScopedRowCommitmentPrefix;
  for (const auto& [key, value] : commitments) {
    if (!utf8::is_valid(key)) return fail(scoped_attestation_error("row commitment key is not UTF8"));
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    if (!text.starts_with(row_prefix)) return fail(scoped_attestation_error("unsupported row commitment namespace"));
    const std::string_view hex = text.substr(row_prefix.size());
    auto raw = crypto::hex_decode(hex);
    if (!raw) return fail(scoped_attestation_error("row commitment ID is not hexadecimal"));
    if (raw->size() != 32) return fail(scoped_attestation_error("row commitment ID is not 32 bytes"));
    Bytes32 id{};
    std::ranges::copy(*raw, id.begin());
    // Rebuilding the key from the decoded id and comparing it leaves one accepted spelling per id,
    // so two differently written keys cannot both claim the same row.
    if (records::scoped_row_commitment_key(id) != text) return fail(scoped_attestation_error("noncanonical row commitment key"));
    // A binary search, valid only because the rows are sorted by this same id. A commitment that
    // finds no row fails the load, whereas a row that no commitment reaches just keeps `committed`
    // false.
    auto it = std::ranges::lower_bound(rows, id, {}, [](const LoadedScopedRow& l) { return l.record.attestation_id; });
    if (it == rows.end() || it->record.attestation_id != id)
      return fail(scoped_attestation_error("committed scoped row is missing"));
    TESMIR_TRY(check_scoped_row_commitment(it->record, value));
    it->committed = true;
  }
  return rows;
}

Result<std::uint64_t> count_scoped_issuance(const StateDb& db, const Bytes32& accreditation_id,
                                            Timestamp window_start, Timestamp window_end, ScopedRead read) {
  if (window_start >= window_end) return fail(storage("invalid scoped issuance window"));
  // With the indexes not yet built, an Indexed read drops through to the full load below and is
  // answered from there.
  if (read == ScopedRead::Indexed) {
    if (TESMIR_TRY(scoped_attestation_indexes_built(db)))
      return count_scoped_issuance_filed(db, accreditation_id, window_start, window_end);
  }
  std::uint64_t count = 0;
  for (const LoadedScopedRow& row : TESMIR_TRY(load_scoped_attestations(db))) {
    if (row.record.accreditation_id != accreditation_id) continue;
    // Tested before the dates, so one uncommitted row of this accreditation fails the count even
    // if it is older than the window. Uncommitted rows of other accreditations were skipped above.
    if (!row.committed) return fail(storage("uncommitted scoped issuance history requires authenticated replay or migration"));
    if (row.record.attested_at > window_end) return fail(storage("scoped issuance history is future dated"));
    // For the window 100 to 200, a row attested at 100 is left out, one at 200 is counted, and one
    // at 201 has already failed the count above.
    if (row.record.attested_at > window_start) {
      if (count == UINT64_MAX) return fail(storage("scoped issuance count overflow"));
      ++count;
    }
  }
  return count;
}

}  // namespace tesmir::state
