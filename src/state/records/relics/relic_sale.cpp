#include "state/records/relics/relic_sale_json.hpp"

#include <string_view>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/records/relics/relic_offer_json.hpp"

namespace tesmir::records {

std::string relic_sale_key(const Bytes32& sale_id) { return "relic_sale/v1/" + crypto::hex_encode(sale_id); }
std::string relic_sale_open_key(const Bytes32& relic_id) { return "relic_sale_open/v1/" + crypto::hex_encode(relic_id); }

Bytes32 relic_sale_id(const TxId& tx_id, std::uint64_t action_index) {
  crypto::Blake3Hasher h;
  h.update(std::string_view("tesmir/relic-sale/v1")).update(tx_id.bytes).update(encode_le64(action_index));
  return h.finalize();
}

std::string relic_custody_key(const Bytes32& transaction_id, std::uint64_t action_index) {
  return "relic_custody/v1/" + crypto::hex_encode(transaction_id) + "/" + std::to_string(action_index);
}

std::string relic_approval_key(const Bytes32& offer_id) { return "relic_approval:" + crypto::hex_encode(offer_id); }
std::string relic_revocation_armed_key(const Bytes32& relic_id) {
  return "relic_revocation_armed:" + crypto::hex_encode(relic_id);
}

Bytes encode_le64(std::uint64_t v) {
  Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::optional<std::uint64_t> decode_le64(std::span<const std::uint8_t> value) {
  if (value.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{value[i]} << (8 * i);
  return v;
}

std::uint64_t ArmedRevocation::effective_epoch() const {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(armed_epoch, kRelicRevocationDelayEpochs, &out)) return ~std::uint64_t{0};
  return out;
}

Bytes ArmedRevocation::encode() const {
  Bytes out = encode_le64(armed_epoch);
  out.insert(out.end(), reason_hash.begin(), reason_hash.end());
  return out;
}

std::optional<ArmedRevocation> ArmedRevocation::decode(std::span<const std::uint8_t> value) {
  if (value.size() != kRelicRevocationArmedLen) return std::nullopt;
  ArmedRevocation a;
  a.armed_epoch = *decode_le64(value.first(8));
  std::copy(value.begin() + 8, value.end(), a.reason_hash.begin());
  return a;
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::RelicSaleRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::RelicCustodyRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::RelicOfferRecord)
