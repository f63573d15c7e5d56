#pragma once
// Offers of value: the consent-based receipt (offer, accept, decline) and the open (bounty)
// and waterfall offers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Consent-based receipt

struct OfferValue {
  AccountId recipient{};
  std::uint64_t amount_velkins = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> memo;
  TESMIR_FIELDS(OfferValue, recipient, amount_velkins, expires_at, memo)
};

struct AcceptOffer {
  Bytes32 offer_id{};
  TESMIR_FIELDS(AcceptOffer, offer_id)
};

struct DeclineOffer {
  Bytes32 offer_id{};
  std::optional<std::string> reason;
  TESMIR_FIELDS(DeclineOffer, offer_id, reason)
};

// ---------------------------------------------------------------------------------------
// Open and waterfall offers

// `adjudicated`: the poster picks the winner (AwardOpenOffer); otherwise the first valid
// claim (ClaimOpenOffer) takes the bounty. `condition_commitment` is opaque here.
struct CreateOpenOffer {
  std::uint64_t amount_velkins = 0;
  std::optional<std::uint64_t> offer_window_secs;
  bool adjudicated = false;
  std::optional<Bytes32> claimant_group;
  std::optional<Bytes32> condition_commitment;
  TESMIR_FIELDS(CreateOpenOffer, amount_velkins, offer_window_secs, adjudicated, claimant_group, condition_commitment)
};

struct ClaimOpenOffer {
  Bytes32 offer_id{};
  TESMIR_FIELDS(ClaimOpenOffer, offer_id)
};

struct AwardOpenOffer {
  Bytes32 offer_id{};
  AccountId winner{};
  TESMIR_FIELDS(AwardOpenOffer, offer_id, winner)
};

// The value passes down `recipient_chain` in order, each recipient holding it for one window.
struct CreateWaterfallOffer {
  std::uint64_t amount_velkins = 0;
  std::vector<AccountId> recipient_chain;
  std::optional<std::uint64_t> per_hop_window_secs;
  TESMIR_FIELDS(CreateWaterfallOffer, amount_velkins, recipient_chain, per_hop_window_secs)
};

}  // namespace tesmir
