#pragma once
// The two meta markers that route a receive-consent offer somewhere other than back to its
// sender when it is declined or lapses:
//  - "succession_offer:{hex id}": the offer holds a share of an estate; a declined bequest
//    cascades to the residuary beneficiary, a declined residue is parked for the estate;
//  - "waterfall_offer:{hex id}": the offer is one hop of a waterfall; the value passes on to
//    the next account of the chain, or back to the poster after the last.
// Both are compact JSON with their members in declaration order and every id as an array of
// 32 integers. A text that does not read as the whole marker counts as no marker at all.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

TESMIR_ENUM(SuccessionOfferType, Bequest, Residuary)

struct SuccessionOfferMeta {
  Bytes32 estate_account{};
  SuccessionOfferType offer_type = SuccessionOfferType::Bequest;
  Bytes32 residuary_beneficiary{};
  TESMIR_FIELDS(SuccessionOfferMeta, estate_account, offer_type, residuary_beneficiary)

  std::string to_json() const;
  static std::optional<SuccessionOfferMeta> from_json(std::span<const std::uint8_t> text);
};

struct WaterfallMeta {
  Bytes32 poster{};
  std::vector<Bytes32> remaining_chain;  // the recipients still to come, in order
  std::uint64_t per_hop_window_secs = 0;
  TESMIR_FIELDS(WaterfallMeta, poster, remaining_chain, per_hop_window_secs)

  std::string to_json() const;
  static std::optional<WaterfallMeta> from_json(std::span<const std::uint8_t> text);
};

// The meta keys of the two markers: the prefix and the offer id in lower-case hex.
std::string succession_marker_key(const Bytes32& offer_id);
std::string waterfall_marker_key(const Bytes32& offer_id);

}  // namespace tesmir::records
