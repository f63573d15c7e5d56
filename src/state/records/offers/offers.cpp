#include "state/records/offers/offers.hpp"

namespace tesmir::records {

Bytes encode_offer_record(const OfferRecord& o) { return encode_record(o); }

CodecResult<OfferRecord> decode_offer_record(std::span<const std::uint8_t> value) {
  return decode_record<OfferRecord>(value);
}

void decode_offer_status(wire::Reader& r, OfferStatus& out) { wire::decode_from(r, out); }

Bytes encode_binding_offer_record(const BindingOfferRecord& o) { return encode_record(o); }

CodecResult<BindingOfferRecord> decode_binding_offer_record(std::span<const std::uint8_t> value) {
  return decode_record<BindingOfferRecord>(value);
}

void decode_anti_snipe(wire::Reader& r, std::optional<AntiSnipeConfig>& out) { wire::decode_from(r, out); }
void decode_bid_conditions(wire::Reader& r, std::vector<BidCondition>& out) { wire::decode_from(r, out); }
void decode_fee_splits(wire::Reader& r, std::vector<FeeSplit>& out) { wire::decode_from(r, out); }
void decode_selection_rule(wire::Reader& r, SelectionRule& out) { wire::decode_from(r, out); }

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::BindingOfferRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::OfferRecord)
