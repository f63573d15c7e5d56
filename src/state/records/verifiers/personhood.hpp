#pragma once
// Personhood attestations as the Commons stores them in the meta tree: one record per
// attestation under "commons/v1/personhood/" and, beside it, the void that ends its standing
// under "commons/v1/personhood_void/" (both keyed by the attestation id's lower-case hex).
// Compact JSON through the typed mapping, keys in field order; every id and account is an
// array of 32 integers, never text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/actions/verifiers.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir::records {

inline constexpr std::string_view kPersonhoodPrefix = "commons/v1/personhood/";
inline constexpr std::string_view kPersonhoodVoidPrefix = "commons/v1/personhood_void/";

struct PersonhoodRecord {
  Bytes32 attestation_id{};
  Bytes32 subject{};
  Bytes32 accreditation_id{};
  Bytes32 attester{};
  UniquenessScope uniqueness_scope;
  PersonhoodMethod method;
  PersonhoodAssurance assurance{};
  std::optional<Timestamp> expires_at;
  Timestamp attested_at = 0;
  std::optional<Bytes32> supersedes;
  // The successor's id and the time it took over.
  std::optional<std::pair<Bytes32, Timestamp>> superseded_by;
  Bytes32 transaction_id{};
  TESMIR_FIELDS(PersonhoodRecord, attestation_id, subject, accreditation_id, attester, uniqueness_scope, method,
                assurance, expires_at, attested_at, supersedes, superseded_by, transaction_id)
};

struct AttestationVoidRecord {
  Bytes32 attestation_id{};
  Timestamp voided_at = 0;
  Bytes32 authority{};
  Bytes32 transaction_id{};
  TESMIR_FIELDS(AttestationVoidRecord, attestation_id, voided_at, authority, transaction_id)
};

std::string personhood_key(const Bytes32& attestation_id);
std::string personhood_void_key(const Bytes32& attestation_id);

std::string encode_personhood_json(const PersonhoodRecord& r);
json::Result<PersonhoodRecord> decode_personhood_json(std::span<const std::uint8_t> value);
json::Result<AttestationVoidRecord> decode_personhood_void_json(std::span<const std::uint8_t> value);

// Same variant and, where the variant carries one, the same id.
bool same_uniqueness_scope(const UniquenessScope& a, const UniquenessScope& b);

}  // namespace tesmir::records
