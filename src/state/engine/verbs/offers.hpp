#pragma once
// Receive-consent offers: value that has left its owner and waits for its recipient.
//  - directed offers (OfferValue, AcceptOffer, DeclineOffer), also reached by a Transfer to an
//    account that holds inbound value as an offer and by the shares of a succession;
//  - open offers, which name no recipient: the first eligible claimant takes a race-mode
//    offer, the poster awards an adjudicated one;
//  - waterfall offers, handed down a chain of recipients one window at a time;
//  - the lapse of unanswered offers before each transaction's actions, and the return of an
//    estate's succession offers once the estate acts again.
// While an offer is Pending its value is in no account's balance; the supply counts it in
// the offer. Every path out of Pending pays the amount to exactly one place.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/tx_context.hpp"
#include "state/engine/verbs/transfer.hpp"
#include "state/records/account.hpp"
#include "state/records/offers.hpp"

namespace tesmir {
struct OfferValue;
struct AcceptOffer;
struct DeclineOffer;
struct CreateOpenOffer;
struct ClaimOpenOffer;
struct AwardOpenOffer;
struct CreateWaterfallOffer;
}  // namespace tesmir

namespace tesmir::engine {

inline constexpr std::size_t kMaxWaterfallChain = 16;
// The window of a succession share and of a cascaded bequest: a year.
inline constexpr std::uint64_t kEstateOfferWindowSecs = 31'536'000;

// BLAKE3(parent ‖ domain), or BLAKE3(parent ‖ domain ‖ index as u32 little-endian).
Bytes32 derived_offer_id(std::span<const std::uint8_t, 32> parent, std::string_view domain,
                         std::optional<std::uint32_t> index = std::nullopt);

// The ids of the offers a decline or a lapse makes from an earlier one.
inline Bytes32 cascade_offer_id(const Bytes32& declined) { return derived_offer_id(declined, "cascade_to_residuary"); }
inline Bytes32 waterfall_advance_id(const Bytes32& previous) {
  return derived_offer_id(previous, "waterfall_advance");
}

Result<void> apply_offer_value(const state::StateDb& db, const OfferValue& action, records::Account& sender,
                               TxContext& ctx, const VerbSite& site);
Result<void> apply_accept_offer(const state::StateDb& db, const AcceptOffer& action, records::Account& sender,
                                TxContext& ctx);
// Writes the markers of the offers it makes and the lapse record of a declined residue at
// once (inside the transaction's bracket); the offers themselves wait in `ctx`.
Result<void> apply_decline_offer(state::StateDb& db, const DeclineOffer& action, records::Account& sender,
                                 TxContext& ctx, const VerbSite& site);

Result<void> apply_create_open_offer(const state::StateDb& db, const CreateOpenOffer& action,
                                     records::Account& sender, TxContext& ctx, const VerbSite& site);
Result<void> apply_claim_open_offer(const state::StateDb& db, const ClaimOpenOffer& action, records::Account& sender,
                                    TxContext& ctx, const VerbSite& site);
Result<void> apply_award_open_offer(const state::StateDb& db, const AwardOpenOffer& action, records::Account& sender,
                                    TxContext& ctx);
Result<void> apply_create_waterfall_offer(state::StateDb& db, const CreateWaterfallOffer& action,
                                          records::Account& sender, TxContext& ctx, const VerbSite& site);

// Ends every Pending offer whose `expires_at` is at or before `chain_now`: a plain offer
// pays its sender back, a waterfall hop passes to the next recipient or, after the last,
// back to the poster. An offer whose payee can never release value is left Pending with a
// warning: refusing would refuse every later transaction of the chain.
Result<void> lapse_receive_consent_offers(state::StateDb& db, Timestamp chain_now);

// Pays `account` back the Pending offers that succession made from its estate.
Result<void> return_voided_succession_offers(state::StateDb& db, const AccountId& account);

// The two steps as rows of the sweep tables.
Result<void> lapse_receive_consent_offers_step(const SweepArgs& args);
Result<void> return_voided_succession_offers_step(const SweepArgs& args);

}  // namespace tesmir::engine
