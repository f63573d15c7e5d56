/*
 * Encodes and decodes provider records and certificate schemas through the shared record codec,
 * and builds the key under which a schema is stored.
 */
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::records {

Bytes encode_provider_record(const ProviderRecord& p) { return encode_record(p); }

CodecResult<ProviderRecord> decode_provider_record(std::span<const std::uint8_t> value) {
  return decode_record<ProviderRecord>(value);
}

Bytes encode_certificate_schema(const CertificateSchema& s) { return encode_record(s); }

CodecResult<CertificateSchema> decode_certificate_schema(std::span<const std::uint8_t> value) {
  return decode_record<CertificateSchema>(value);
}

std::array<std::uint8_t, 8> schema_key(SchemaId id) {
  std::array<std::uint8_t, 8> k{};
  // The highest byte goes first: id 258 gives six zero bytes, then 1 and 2. Little-endian keys
  // would sort 256 before 1.
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(id >> (8 * (7 - i)));
  return k;
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::CertificateSchema)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::ProviderRecord)
