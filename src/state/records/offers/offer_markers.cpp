#include "state/records/offers/offer_markers.hpp"

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/records/offers/offer_markers_json.hpp"

namespace tesmir::records {

namespace {
template <class T>
std::optional<T> read_marker(std::span<const std::uint8_t> text) {
  auto v = json::decode<T>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}
}  // namespace

std::string SuccessionOfferMeta::to_json() const { return json::encode(*this); }
std::optional<SuccessionOfferMeta> SuccessionOfferMeta::from_json(std::span<const std::uint8_t> text) {
  return read_marker<SuccessionOfferMeta>(text);
}

std::string WaterfallMeta::to_json() const { return json::encode(*this); }
std::optional<WaterfallMeta> WaterfallMeta::from_json(std::span<const std::uint8_t> text) {
  return read_marker<WaterfallMeta>(text);
}

std::string succession_marker_key(const Bytes32& offer_id) {
  return "succession_offer:" + crypto::hex_encode(offer_id);
}
std::string waterfall_marker_key(const Bytes32& offer_id) { return "waterfall_offer:" + crypto::hex_encode(offer_id); }

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::SuccessionOfferMeta)
TESMIR_JSON_INSTANTIATE(::tesmir::records::WaterfallMeta)
