// PersonhoodAttest: an accredited verifier's claim that an account belongs to a unique living
// human within a stated population, the franchise of the Commons. The record carries the
// account, the accreditation and closed labels only, never an attribute of the person. An
// attestation id is unique across personhood and scoped attestations, a record is never
// deleted, and supersession is one-way: once, by the same attester, for the same subject.
#include <fmt/core.h>

#include <limits>
#include <string>

#include "core/action.hpp"
#include "core/actions/verifiers.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/verifiers/family.hpp"
#include "state/families/verifiers/texts.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"
#include "state/records/verifiers/personhood.hpp"
#include "state/stores/verifiers/accreditation.hpp"
#include "state/stores/verifiers/personhood.hpp"
#include "state/stores/verifiers/personhood_index.hpp"

namespace tesmir::engine {

namespace {

using records::PersonhoodRecord;

TesmirError stored_error(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }
state::ByteView id_bytes_view(const Bytes32& b) { return {b.data(), b.size()}; }

std::string scoped_attestation_row_key(const Bytes32& id) {
  return "scoped_attestation/v1/row/" + crypto::hex_encode(id);
}

// An id is taken if it names a personhood record, a row of the scoped attestations tree or a meta
// entry under the scoped row key. The first hit ends the search, and a read error is passed up, so
// it can't pass for a free id.
Result<bool> attestation_id_taken(const state::StateDb& db, const Bytes32& id) {
  if (TESMIR_TRY(state::get_personhood(db, id))) return true;
  if (TESMIR_TRY(db.get(state::Tree::scoped_attestations, id_bytes_view(id)))) return true;
  return TESMIR_TRY(db.get_meta(scoped_attestation_row_key(id))).has_value();
}

// Attestations made under `accreditation_id` after the budget window opened; superseded,
// expired and voided ones count too. The reference reads every record of the personhood list.
Result<std::uint64_t> issued_since_listed(const state::StateDb& db, const std::vector<Bytes32>& index,
                                          const Bytes32& accreditation_id, Timestamp window_start) {
  std::uint64_t count = 0;
  for (const auto& id : index) {
    auto r = TESMIR_TRY(state::get_personhood(db, id));
    // Skipping an id without a record would undercount the issued attestations and loosen the
    // budget, so the walk stops with a storage error.
    if (!r) return fail(stored_error("personhood index missing record"));
    // The window excludes its opening instant. With now 1000 and a period of 100 it opens at 900,
    // so an attestation made at 900 no longer counts and one made at 901 does.
    if (r->accreditation_id == accreditation_id && r->attested_at > window_start) ++count;
  }
  return count;
}

// No limit means no check. A limit without a period keeps the lowest timestamp as window start, so
// the limit then holds over the accreditation's whole history instead of a sliding window.
Result<void> check_budget(const VerbCtx& c, const records::AccreditationRecord& acc, const std::vector<Bytes32>& index,
                          Timestamp n) {
  if (!acc.attestation_limit) return {};
  Timestamp window_start = std::numeric_limits<Timestamp>::min();
  if (acc.limit_period_seconds) {
    const std::uint64_t period = *acc.limit_period_seconds;
    if (period == 0) return fail(refuse<VerifiersText::PersonhoodZeroBudgetPeriod>());
    // This has to come before the cast below, which can't represent a larger period; the
    // subtraction then has its own overflow check.
    if (period > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max()))
      return fail(refuse<VerifiersText::PersonhoodPeriodTooLarge>());
    if (__builtin_sub_overflow(n, static_cast<Timestamp>(period), &window_start))
      return fail(refuse<VerifiersText::PersonhoodPeriodUnderflow>());
  }
  std::uint64_t issued = 0;
  if (c.figures && c.figures->sweep_full_walks)
    issued = TESMIR_TRY(c.view.read<&issued_since_listed>(index, acc.accreditation_id, window_start));
  else
    issued = TESMIR_TRY(
        c.view.read<&state::personhood_issued_since>(acc.accreditation_id, window_start, *acc.attestation_limit));
  // The attestation being made is not yet counted, hence the inclusive comparison. With a limit of
  // 3, two issued let this one through as the third, and three issued refuse it.
  if (issued >= *acc.attestation_limit) return fail(refuse<VerifiersText::PersonhoodBudgetExhausted>());
  return {};
}

// A reaffirmation is admitted only onto a chain that still has an original qualification.
Result<void> check_reaffirmation_qualification(const state::StateDb& db, const PersonhoodRecord& r) {
  if (!TESMIR_TRY(state::reaffirmation_predecessor(r))) return {};
  // Standing is judged at the record's own attestation time. The record is passed in directly
  // because the caller has not stored it yet.
  if (!TESMIR_TRY(state::personhood_standing_at(db, r, r.attested_at)))
    return fail(refuse<VerifiersText::PersonhoodNoOriginalQualification>());
  return {};
}

// The first failing check decides the error, so reordering the checks changes what a sender sees.
// The new record and the superseded one are written only after the last refusal that depends on
// the request.
Result<void> apply_personhood_attest(const VerbCtx& c, const PersonhoodAttest& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::PersonhoodOpaqueForbidden(a.ext->size()));
  if (TESMIR_TRY(c.view.read<&attestation_id_taken>(a.attestation_id)))
    return fail(refuse<VerifiersText::AttestationIdExists>());
  auto acc = TESMIR_TRY(c.view.read<&state::get_accreditation>(a.accreditation_id));
  if (!acc) return fail(refuse<VerifiersText::PersonhoodAccreditationAbsent>());
  const Timestamp n = c.site.chain_now;
  bool authorised = acc->verifier == c.sender.account_id.bytes && acc->scope == AccreditationScope::Personhood;
  // Liveness is read only when the sender owns the accreditation and its scope is personhood.
  // Failing either part gives the same refusal.
  if (authorised)
    authorised = TESMIR_TRY(
        c.view.read<&state::accreditation_live_for_scope>(a.accreditation_id, AccreditationScope::Personhood, n));
  if (!authorised) return fail(refuse<VerifiersText::PersonhoodUnauthorizedAttester>());
  // An expiry equal to the chain time is already too late: at time 1000 an expiry of 1000 is
  // refused and 1001 is accepted.
  if (a.expires_at && *a.expires_at <= n) return fail(refuse<VerifiersText::PersonhoodAlreadyExpired>());
  // This one read of the list serves three uses: the budget's full walk, the position of the new
  // record and the rewritten list at the end.
  auto index = TESMIR_TRY(c.view.read<&state::read_personhood_list>());
  // Comes before the budget check and before the index entry reads and writes further down.
  TESMIR_TRY(c.staging.write_now<&state::ensure_personhood_index>());
  TESMIR_TRY(check_budget(c, *acc, index, n));
  std::optional<PersonhoodRecord> superseded;
  if (a.supersedes) {
    superseded = TESMIR_TRY(c.view.read<&state::get_personhood>(*a.supersedes));
    if (!superseded) return fail(refuse<VerifiersText::PersonhoodSupersededAbsent>());
    // Refusing a record that already has a successor keeps each chain a single line: two
    // attestations can't both replace the same one.
    if (superseded->subject != a.subject.bytes || superseded->attester != c.sender.account_id.bytes ||
        superseded->superseded_by)
      return fail(refuse<VerifiersText::PersonhoodInvalidSupersession>());
  }
  PersonhoodRecord r;
  r.attestation_id = a.attestation_id;
  r.subject = a.subject.bytes;
  r.accreditation_id = a.accreditation_id;
  r.attester = c.sender.account_id.bytes;
  r.uniqueness_scope = a.uniqueness_scope;
  r.method = a.method;
  r.assurance = a.assurance;
  r.expires_at = a.expires_at;
  r.attested_at = n;
  r.supersedes = a.supersedes;
  r.transaction_id = c.site.tx_id.bytes;
  // Runs before the predecessor is rewritten, so the stored predecessor does not yet name this
  // record as its successor while standing is worked out.
  TESMIR_TRY(c.view.read<&check_reaffirmation_qualification>(r));
  if (superseded) {
    // The old record's index entry is written again with its successor set, but must keep its
    // place in the list, so the position is fetched first. A missing entry is a storage error,
    // raised before either record is written.
    auto filed = TESMIR_TRY(c.view.read<&state::personhood_index_get>(*superseded));
    if (!filed) return fail(stored_error("personhood index missing entry"));
    superseded->superseded_by = std::pair{r.attestation_id, n};
    TESMIR_TRY(c.staging.write_now<&state::put_personhood>(*superseded));
    TESMIR_TRY(c.staging.write_now<&state::personhood_index_put>(*superseded, filed->position));
  }
  TESMIR_TRY(c.staging.write_now<&state::put_personhood>(r));
  // The size is taken before the push below and is therefore the new id's zero-based place in the
  // list: with three ids listed, the new one is filed at position 3. Pushing first would file it
  // at 4.
  TESMIR_TRY(c.staging.write_now<&state::personhood_index_put>(r, index.size()));
  index.push_back(r.attestation_id);
  TESMIR_TRY(c.staging.write_now<&state::write_personhood_list>(index));
  logger::info("{}personhood: attestation recorded id={} accreditation={}", kLogTarget,
               crypto::hex_encode(r.attestation_id), crypto::hex_encode(r.accreditation_id));
  return {};
}

}  // namespace

VerbRows personhood_bindings() {
  static const VerbBinding rows[] = {bind<PersonhoodAttest, apply_personhood_attest>()};
  return rows;
}

}  // namespace tesmir::engine
