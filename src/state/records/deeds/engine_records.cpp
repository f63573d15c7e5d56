/*
 * Encodes the deed engine's stored records and gives the label text for their enums and variants.
 * The encoders go through encode_m4_record, which measures the body against the budget before
 * writing the header and fields. The five record encoders pass a size refusal back to the caller,
 * while the two markers return plain bytes. Labels follow the declaration order in the header, so
 * reordering an enum or variant there means changing them here too.
 */
#include "state/records/deeds/engine_records.hpp"

#include <algorithm>

namespace tesmir::records {

TesmirError m4_state_error(std::string_view stage, std::string_view text) {
  // The stage brings its own separator, as in "decoding: "; an empty stage puts the text straight
  // after the prefix.
  std::string m(kDeedStatePrefix);
  m += stage;
  m += text;
  return TesmirError::Storage(std::move(m));
}

TesmirError m4_mismatch_error() { return m4_state_error("", "record version, kind or canonical encoding mismatch"); }

namespace {
// The markers are fixed-size, far inside the budget.
template <class T>
Bytes encode_marker(M4Kind kind, const T& body) {
  // The result is dereferenced unchecked, so only a body that cannot exceed the budget may come
  // through here.
  auto out = encode_m4_record(kind, body);
  return std::move(*out);
}
}  // namespace

Bytes encode_evidence_mark(const Bytes32& applied_by) {
  return encode_marker(M4Kind::EvidenceMark, EvidenceMark{applied_by});
}

Bytes encode_outpoint_claim(const Bytes32& deed_id, bool reorged) {
  return encode_marker(M4Kind::OutpointClaim, OutpointClaim{deed_id, reorged});
}

std::string_view intent_kind_label(IntentKind k) { return k == IntentKind::Intent ? "fill" : "maturity_close"; }

std::string_view leg_outcome_label(LegOutcome o) {
  static constexpr std::array<std::string_view, 6> labels = {"paid",     "returned",  "recovered",
                                                             "received", "collected", "failed"};
  // Indexed by enum value without a range check: Received is 3 and gives "received".
  return labels[static_cast<std::size_t>(o)];
}

std::string_view leg_evidence_label(const LegEvidence& e) {
  switch (e.index()) {
    case 0:
      return "authority_released";
    case 1:
      return "broadcast_observed";
    case 2:
      return "expired";
    default:
      // A receipt is labelled by its outcome, so a Failed one reads "failed".
      return leg_outcome_label(std::get<LegReceipt>(e).outcome);
  }
}

std::vector<AccountId> custodian_signers(std::span<const AccountId> signers, const AccountId& executor,
                                         const AccountId& watcher) {
  std::vector<AccountId> out;
  for (const AccountId& s : signers) {
    // Tested once per signer, so an account that is both executor and watcher is not added twice
    // for one entry.
    if (s != executor && s != watcher) continue;
    // Reserving on the first match means a list without custodians allocates nothing.
    if (out.empty()) out.reserve(4);
    out.push_back(s);
  }
  return out;
}

std::string_view intent_status_label(IntentStatus s) {
  static constexpr std::array<std::string_view, 6> labels = {"unresolved",       "settled",
                                                             "returned",         "realized_loss",
                                                             "recovery_transfer", "lapsed"};
  return labels[static_cast<std::size_t>(s)];
}

std::string_view corpus_effect_label(const CorpusEffect& e) {
  static constexpr std::array<std::string_view, 5> labels = {"seen", "attached", "excess", "reorged",
                                                             "requalified"};
  // The variant index picks the label: Reorged is alternative 3, hence "reorged".
  return labels[e.index()];
}

// These five fail only when the body exceeds 262,141 bytes, the 262,144 limit less the three-byte
// header.
Result<Bytes> encode_intent_record(const IntentRecord& r) { return encode_m4_record(M4Kind::IntentRecord, r); }
Result<Bytes> encode_delivery_record(const DeliveryRecord& r) { return encode_m4_record(M4Kind::DeliveryRecord, r); }
Result<Bytes> encode_corpus_record(const CorpusRecord& r) { return encode_m4_record(M4Kind::CorpusRecord, r); }
Result<Bytes> encode_posted_intent(const PostedIntent& p) { return encode_m4_record(M4Kind::PostedIntent, p); }
Result<Bytes> encode_posted_plain(const PostedPlain& p) { return encode_m4_record(M4Kind::PostedPlain, p); }

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::IntentRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::DeliveryRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::CorpusRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::PostedIntent)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::PostedPlain)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::OutpointClaim)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::EvidenceMark)
