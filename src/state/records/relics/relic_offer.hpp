#pragma once
// A standing offer to pass a relic to a recipient, kept as compact JSON in `relic_offers`
// under its 32-byte id; open until accepted, declined or lapsed.
#include <cstdint>
#include <optional>
#include <string>

#include "core/types.hpp"

namespace tesmir::records {

TESMIR_ENUM(RelicOfferStatus, Pending, Accepted, Declined, Lapsed)

struct RelicOfferRecord {
  Bytes32 offer_id{};  // equal to the row's key
  Bytes32 relic_id{};
  std::string offerer;
  std::string recipient;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  RelicOfferStatus status = RelicOfferStatus::Pending;
  std::optional<Bytes32> payment_reference;  // set when a payment settled the offer
  TESMIR_FIELDS(RelicOfferRecord, offer_id, relic_id, offerer, recipient, created_at, expires_at, status,
                payment_reference)
};

}  // namespace tesmir::records
