/*
 * Builds the meta keys of personhood attestations and their voids, and maps the stored JSON to and
 * from the typed records.
 */
#include "state/records/verifiers/personhood.hpp"

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/records/verifiers/personhood_json.hpp"

namespace tesmir::records {

std::string personhood_key(const Bytes32& id) { return std::string(kPersonhoodPrefix) + crypto::hex_encode(id); }
// The two prefixes part at "/" against "_", so a scan over the attestation prefix does not pick up
// voids.
std::string personhood_void_key(const Bytes32& id) {
  return std::string(kPersonhoodVoidPrefix) + crypto::hex_encode(id);
}

std::string encode_personhood_json(const PersonhoodRecord& r) { return json::encode(r); }
// Malformed input comes back as the result's error, which the caller must check before using the
// record.
json::Result<PersonhoodRecord> decode_personhood_json(std::span<const std::uint8_t> value) {
  return json::decode<PersonhoodRecord>(value);
}
json::Result<AttestationVoidRecord> decode_personhood_void_json(std::span<const std::uint8_t> value) {
  return json::decode<AttestationVoidRecord>(value);
}

bool same_uniqueness_scope(const UniquenessScope& a, const UniquenessScope& b) { return a == b; }

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::PersonhoodRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::AttestationVoidRecord)
