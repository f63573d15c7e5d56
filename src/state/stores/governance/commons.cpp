#include "state/stores/governance/commons.hpp"
#include "state/db_trees.hpp"
#include "state/stores/store_helpers.hpp"

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "state/db_derived.hpp"

namespace tesmir::state {

namespace {
using stores::storage;
using stores::view;
using stores::get_be;
using stores::append_be;
using stores::order_preserving;

using records::ProposalRecord;

constexpr Tree kProposalDue = Tree::commons_proposal_due;
constexpr std::size_t kDueKeyBytes = 48;

std::optional<Bytes> due_key_of(const ProposalRecord& p) {
  auto ev = records::next_commons_event(p);
  if (!ev) return std::nullopt;
  Bytes k;
  k.reserve(kDueKeyBytes);
  append_be(k, order_preserving(ev->at));
  append_be(k, p.admission_order);
  k.insert(k.end(), p.proposal_id.begin(), p.proposal_id.end());
  return k;
}

// What the store derives from a proposal's stored bytes: the terms of its bond and the key of
// its entry in the due index, for bytes that decode (the id is the record's own, checked
// against the key it is asked under).
struct ProposalTerms {
  bool decodes = false;
  Bytes32 proposal_id{};
  CommonsBondTerms bond;
  std::optional<Bytes> due_key;
  bool operator==(const ProposalTerms&) const = default;
};

ProposalTerms terms_of(const ProposalRecord& p) {
  return ProposalTerms{true, p.proposal_id, CommonsBondTerms{p.deposit_refunded_at.has_value(), p.deposit_velkins},
                       due_key_of(p)};
}

ProposalTerms proposal_terms(const std::optional<Bytes>& raw) {
  if (!raw) return {};
  auto rec = records::decode_proposal_json(*raw);
  if (!rec) return {};
  return terms_of(*rec);
}

// The record written reads back as itself.
Bytes write_proposal(ProposalTerms& d, const Bytes* /*stored*/, const ProposalRecord& proposal) {
  d = terms_of(proposal);
  const std::string text = records::encode_proposal_json(proposal);
  return Bytes(text.begin(), text.end());
}

}  // namespace

Result<ProposalRecord> parse_commons_proposal(const Bytes32& proposal_id, ByteView raw) {
  auto rec = records::decode_proposal_json(raw);
  if (!rec) return fail(storage(rec.error().to_string()));
  if (rec->proposal_id != proposal_id) return fail(storage("proposal key mismatch"));
  return std::move(*rec);
}

Result<std::optional<ProposalRecord>> get_commons_proposal(const StateDb& db, const Bytes32& proposal_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::commons_proposal_key(proposal_id)));
  if (!raw) return std::optional<ProposalRecord>{};
  auto parsed = TESMIR_TRY(parse_commons_proposal(proposal_id, *raw));
  return std::optional<ProposalRecord>(std::move(parsed));
}

std::optional<CommonsBondTerms> kept_commons_bond_terms(const StateDb& db, const Bytes32& proposal_id) {
  auto kept = db.decoded_if_derived<&proposal_terms>(records::commons_proposal_key(proposal_id));
  if (!kept || !kept->decodes || kept->proposal_id != proposal_id) return std::nullopt;
  return kept->bond;
}

Result<void> put_commons_proposal(StateDb& db, const ProposalRecord& proposal) {
  const std::string key = records::commons_proposal_key(proposal.proposal_id);
  // The entry of the value being replaced goes with it. A replaced value that no longer reads
  // left no entry the sweep could trust; the index rebuild is what settles such a store.
  const auto old = TESMIR_TRY(db.decoded<&proposal_terms>(key));
  if (old->due_key) {
    if (TESMIR_TRY(db.get(kProposalDue, *old->due_key))) TESMIR_TRY(db.journaled_remove(kProposalDue, *old->due_key));
  }
  const auto written = TESMIR_TRY(db.replace_meta<&proposal_terms, &write_proposal>(key, proposal));
  if (written->due_key) TESMIR_TRY(db.journaled_put(kProposalDue, *written->due_key, ByteView{}));
  return {};
}

Result<std::vector<Bytes32>> read_commons_id_list(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::vector<Bytes32>{};
  auto ids = json::decode<std::vector<Bytes32>>(ByteView(*raw));
  if (!ids) return fail(storage(ids.error().to_string()));
  return std::move(*ids);
}

Result<void> write_commons_id_list(StateDb& db, std::string_view key, const std::vector<Bytes32>& ids) {
  return db.put_meta(key, view(json::encode(ids)));
}

Result<std::optional<Bytes>> get_commons_ballot_raw(const StateDb& db, std::string_view key) { return db.get_meta(key); }

Result<void> put_commons_ballot(StateDb& db, std::string_view key, const records::BallotRecord& ballot) {
  return db.put_meta(key, view(records::encode_ballot_json(ballot)));
}

Result<std::optional<CommonsDue>> first_commons_due(const StateDb& db, Timestamp now) {
  std::optional<CommonsDue> out;
  TESMIR_TRY(db.scan_from(kProposalDue, ByteView{}, [&](ByteView k, ByteView) {
    if (k.size() != kDueKeyBytes) return true;  // the built marker
    const Timestamp at = static_cast<Timestamp>(get_be(k.subspan(0, 8)) ^ (std::uint64_t{1} << 63));
    if (at > now) return false;
    CommonsDue d;
    d.at = at;
    d.admission_order = get_be(k.subspan(8, 8));
    std::copy(k.begin() + 16, k.end(), d.proposal_id.begin());
    out = d;
    return false;
  }));
  return out;
}

Result<bool> commons_due_index_built(const StateDb& db) { return TESMIR_TRY(db.get(kProposalDue, ByteView{})).has_value(); }

Result<void> build_commons_due_index(StateDb& db) {
  for (const Bytes32& id : TESMIR_TRY(read_commons_id_list(db, records::kCommonsProposalIndexKey))) {
    auto raw = TESMIR_TRY(db.get_meta(records::commons_proposal_key(id)));
    if (!raw) continue;  // the sweep's walk reports the missing record
    auto rec = records::decode_proposal_json(*raw);
    if (!rec) continue;  // and the unreadable one
    if (auto k = due_key_of(*rec)) TESMIR_TRY(db.journaled_put(kProposalDue, *k, ByteView{}));
  }
  return db.journaled_put(kProposalDue, ByteView{}, ByteView{});
}

}  // namespace tesmir::state
