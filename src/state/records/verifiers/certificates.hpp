#pragma once
// The two registries of the claim framework that say who may issue certificates and what a
// certificate must hold:
//  - ProviderRecord (`providers`, under the provider's account id): a registered issuer; its
//    class is free text, so a new class needs only a registration;
//  - CertificateSchema (`schemas`, under its id as 8 big-endian bytes, so the tree's key order
//    is the ids' numeric order).
// The codecs check no content: any key length, empty texts, thresholds above the number of
// providers, a zero minimum or a negative age decode unchanged.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

namespace provider_status {
struct Active {
  TESMIR_FIELDS(Active)
};
struct Revoked {
  Timestamp revoked_at = 0;
  TESMIR_FIELDS(Revoked, revoked_at)
};
}  // namespace provider_status
using ProviderStatus = std::variant<provider_status::Active, provider_status::Revoked>;

struct ProviderRecord {
  AccountId provider_id{};
  std::vector<DilithiumPublicKey> public_keys;  // active signing keys; rotatable
  std::string provider_class;                   // "court", "kyc", "compliance", "notary", ...
  std::vector<std::string> jurisdictions;       // ISO 3166-1 alpha-2 codes
  ProviderStatus status;
  Balance registration_bond = 0;  // returned on a clean revocation
  Timestamp registered_at = 0;
  bool require_identity_verified = false;
  TESMIR_FIELDS(ProviderRecord, provider_id, public_keys, provider_class, jurisdictions, status, registration_bond,
                registered_at, require_identity_verified)
};

Bytes encode_provider_record(const ProviderRecord& p);
// Bytes after `require_identity_verified` are ignored.
CodecResult<ProviderRecord> decode_provider_record(std::span<const std::uint8_t> value);

struct SignatureRules {
  std::uint32_t min_providers = 0;      // distinct providers that must sign
  std::int64_t max_cert_age_secs = 0;   // an older certificate is refused
  TESMIR_FIELDS(SignatureRules, min_providers, max_cert_age_secs)
};

struct CertificateSchema {
  SchemaId schema_id = 0;
  std::string name;       // "ComplianceCertificate", "OutcomeCertificate", ...
  std::uint32_t version = 0;  // raised by each update
  Bytes32 required_fields_hash{};  // BLAKE3 of the canonical JSON of the required fields
  // A provider class and the least number of its providers that must sign.
  std::vector<std::pair<std::string, std::uint32_t>> provider_class_thresholds;
  SignatureRules signature_rules;
  bool active = false;  // new claims may reference it
  AccountId registered_by{};
  Timestamp registered_at = 0;
  TESMIR_FIELDS(CertificateSchema, schema_id, name, version, required_fields_hash, provider_class_thresholds,
                signature_rules, active, registered_by, registered_at)
};

Bytes encode_certificate_schema(const CertificateSchema& s);
// Bytes after `registered_at` are ignored.
CodecResult<CertificateSchema> decode_certificate_schema(std::span<const std::uint8_t> value);
// The schema's key in `schemas`: its id as 8 big-endian bytes.
std::array<std::uint8_t, 8> schema_key(SchemaId id);

}  // namespace tesmir::records

// Compiled once, in certificates.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::CertificateSchema)
TESMIR_WIRE_EXTERN(::tesmir::records::ProviderRecord)
