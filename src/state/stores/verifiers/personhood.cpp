/*
 * Keeps personhood records as JSON in meta and works out whether one has standing at a given time.
 * The standing walk follows reaffirmation_predecessor from record to record, loading each through
 * get_personhood, until it meets one that leans on nothing. Every record on the way must be
 * unvoided at the asked time and attested under an accreditation live when it was made. An absent
 * result means no standing, while an error means the chain itself is inconsistent.
 */
#include "state/stores/verifiers/personhood.hpp"

#include <set>
#include <string>
#include <vector>

#include "state/records/governance/commons.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/stores/store_helpers.hpp"
#include "state/stores/verifiers/accreditation.hpp"

namespace tesmir::state {

namespace {
using stores::storage;
using stores::view;

using records::PersonhoodRecord;

TesmirError other_error(std::string_view text) { return TesmirError::Other(ErrorText(std::string(text))); }

// Whether a void in force at `at` takes the attestation's standing away.
Result<bool> voided_by(const StateDb& db, const Bytes32& id, Timestamp at) {
  // A void dated later than `at` does not count yet: one voided at 100 leaves standing at 99 and
  // removes it at 100.
  auto raw = TESMIR_TRY(db.get_meta(records::personhood_void_key(id)));
  if (!raw) return false;
  auto v = records::decode_personhood_void_json(*raw);
  if (!v) return fail(storage(v.error().to_string()));
  if (v->attestation_id != id) return fail(storage("personhood void key mismatch"));
  return v->voided_at <= at;
}

}  // namespace

Result<std::optional<PersonhoodRecord>> get_personhood(const StateDb& db, const Bytes32& attestation_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::personhood_key(attestation_id)));
  if (!raw) return std::optional<PersonhoodRecord>{};
  auto rec = records::decode_personhood_json(*raw);
  if (!rec) return fail(storage(rec.error().to_string()));
  if (rec->attestation_id != attestation_id) return fail(storage("personhood key mismatch"));
  return std::optional<PersonhoodRecord>(std::move(*rec));
}

// The list keeps the id-list form the Commons' lists share.
Result<std::vector<Bytes32>> read_personhood_list(const StateDb& db) {
  return read_commons_id_list(db, records::kCommonsPersonhoodIndexKey);
}

Result<void> write_personhood_list(StateDb& db, const std::vector<Bytes32>& ids) {
  return write_commons_id_list(db, records::kCommonsPersonhoodIndexKey, ids);
}

Result<void> put_personhood(StateDb& db, const PersonhoodRecord& record) {
  return db.put_meta(records::personhood_key(record.attestation_id), view(records::encode_personhood_json(record)));
}

// The inherited method decides first; its `supersedes` may be empty but must otherwise name the
// same prior. Failing that, a Reaffirmed assurance needs `supersedes`. A record with neither mark
// is an original even when `supersedes` is set, so superseding alone makes no link.
Result<std::optional<Bytes32>> reaffirmation_predecessor(const PersonhoodRecord& r) {
  if (const auto* inherited = std::get_if<personhood_method::Inherited>(&r.method)) {
    if (r.supersedes && *r.supersedes != inherited->prior)
      return fail(other_error("reaffirmation names two different predecessors"));
    return std::optional<Bytes32>(inherited->prior);
  }
  if (r.assurance == PersonhoodAssurance::Reaffirmed) {
    if (!r.supersedes) return fail(other_error("reaffirmation lacks its original proof link"));
    return std::optional<Bytes32>(*r.supersedes);
  }
  return std::optional<Bytes32>{};
}

Result<std::optional<PersonhoodStanding>> personhood_standing_at(const StateDb& db, const PersonhoodRecord& start,
                                                                 Timestamp at) {
  using Out = std::optional<PersonhoodStanding>;
  // The time test further down lets a predecessor carry the same attestation time, so records
  // could link in a circle, or to themselves; this set is what ends such a walk.
  std::set<Bytes32> visited;
  std::vector<PersonhoodRecord> passed;
  PersonhoodRecord current = start;
  for (;;) {
    if (!visited.insert(current.attestation_id).second) return fail(storage("cyclic personhood reaffirmation"));
    if (current.subject != start.subject) return fail(other_error("reaffirmation changes subject"));
    // Can only trip on the starting record, since each predecessor is checked below to be no later
    // than its successor.
    if (current.attested_at > at) return Out{};
    // Voids are judged at `at` for every link, so voiding the original later also ends the
    // standing of all that was reaffirmed from it.
    if (TESMIR_TRY(voided_by(db, current.attestation_id, at))) return Out{};
    // The attester's standing counts when it attested, not now.
    if (!TESMIR_TRY(accreditation_live_for_scope(db, current.accreditation_id, AccreditationScope::Personhood,
                                                 current.attested_at)))
      return Out{};
    auto link = TESMIR_TRY(reaffirmation_predecessor(current));
    if (!link) {
      // Scope and assurance can be compared only here, once the original is known. A passed record
      // may say Reaffirmed or repeat the original's assurance; any other value is an error. A
      // chain that lost its standing earlier returns before these comparisons.
      for (const auto& r : passed) {
        if (!records::same_uniqueness_scope(r.uniqueness_scope, current.uniqueness_scope))
          return fail(other_error("reaffirmation cannot change original uniqueness scope"));
        if (r.assurance != PersonhoodAssurance::Reaffirmed && r.assurance != current.assurance)
          return fail(other_error("reaffirmation must inherit original assurance without upgrade"));
      }
      return Out(PersonhoodStanding{current.assurance, current.uniqueness_scope, current.attestation_id});
    }
    auto prior = TESMIR_TRY(get_personhood(db, *link));
    if (!prior) return fail(other_error("reaffirmation predecessor missing"));
    // Expiry is measured when the successor was attested, not at `at`. A predecessor expiring at
    // 100 supports a reaffirmation made at 99 but not one made at 100, and its expiry afterwards
    // does no harm.
    if (prior->subject != current.subject || prior->attested_at > current.attested_at ||
        (prior->expires_at && *prior->expires_at <= current.attested_at))
      return fail(other_error("reaffirmation predecessor was not valid at issuance"));
    // `current` is moved away only after the predecessor tests above have read it, and is refilled
    // at once for the next round.
    passed.push_back(std::move(current));
    current = std::move(*prior);
  }
}

}  // namespace tesmir::state
