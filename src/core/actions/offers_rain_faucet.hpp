#pragma once
// The binding offer (an offer backed by an escrow stated up front, accepted by a named
// counterparty or bid on under auction rules, settled when it closes), and three verbs
// whose layout is fixed ahead of their behaviour: rain distribution, the entropy-puzzle
// claim and the faucet donation. The stored offer record reuses these nested records.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

TESMIR_ENUM(AssetType, BoundAnchor)

// A ledger asset placed in escrow; for a bound anchor, `asset_id` is its promise id.
struct DagAssetRef {
  Bytes32 asset_id{};
  AssetType asset_type{};
  TESMIR_FIELDS(DagAssetRef, asset_id, asset_type)
};

// A foreign asset placed in escrow, proved by a receipt.
struct ForeignEscrow {
  std::string ticker;
  std::uint64_t amount{};  // the asset's smallest unit
  std::string chain_id;
  Bytes32 receipt_proof_hash{};
  TESMIR_FIELDS(ForeignEscrow, ticker, amount, chain_id, receipt_proof_hash)
};

// FirstAccept: one named counterparty, first acceptance wins. BestAscending / BestDescending:
// highest / lowest bid at expiry wins. PriceSchedule: falling price, first acceptor wins.
TESMIR_ENUM(SelectionRule, FirstAccept, BestAscending, BestDescending, PriceSchedule)

// A bid this close to expiry extends the offer; no effect under sealed bids.
struct AntiSnipeConfig {
  std::uint32_t window_secs{};
  std::uint32_t extend_by_secs{};
  std::uint8_t max_extensions{};
  TESMIR_FIELDS(AntiSnipeConfig, window_secs, extend_by_secs, max_extensions)
};

namespace bid_condition {
// A bond the bidder must escrow for the bid to be admitted.
struct BondEscrow {
  std::uint64_t amount{};
  TESMIR_FIELDS(BondEscrow, amount)
};
}  // namespace bid_condition
using BidCondition = std::variant<bid_condition::BondEscrow>;

TESMIR_ENUM(BidPrivacy, Open, SealedCommitReveal)

namespace fee_amount {
// A fixed amount, taken before any share.
struct Flat {
  std::uint64_t value{};
  TESMIR_TRANSPARENT(Flat, value)
};
// Basis points of what remains after the flat amounts.
struct Bps {
  std::uint16_t value{};
  TESMIR_TRANSPARENT(Bps, value)
};
}  // namespace fee_amount
using FeeAmount = std::variant<fee_amount::Flat, fee_amount::Bps>;

struct FeeSplit {
  AccountId recipient_seat;
  FeeAmount amount;
  TESMIR_FIELDS(FeeSplit, recipient_seat, amount)
};

// The codec does not tie `counterparty_pubkey` to the selection rule, nor allow only one of
// the two escrow options; both are questions for the applying side.
struct BindingOfferCreate {
  Bytes32 offer_id{};
  DilithiumPublicKey offeror_pubkey;
  std::optional<DilithiumPublicKey> counterparty_pubkey;
  std::uint64_t escrow_velkins{};
  std::optional<DagAssetRef> escrow_dag_asset;
  std::optional<ForeignEscrow> escrow_foreign;
  Bytes32 terms_hash{};  // BLAKE3 of the instrument's text, kept off the ledger
  std::uint64_t valid_until{};
  std::optional<std::uint16_t> breakup_fee_bps;
  SelectionRule selection_rule{};
  // Present: a bid on that parent offer; absent: a root offer.
  std::optional<Bytes32> parent_ref;
  std::optional<std::uint64_t> reserve_price;
  std::optional<std::uint64_t> min_increment;
  std::optional<Bytes32> price_schedule_ref;
  std::optional<AntiSnipeConfig> anti_snipe;
  std::vector<BidCondition> bid_conditions;
  BidPrivacy bid_privacy{};
  std::uint32_t reveal_window_secs{};
  std::uint16_t nonreveal_forfeit_bps{};
  // Flat amounts first, in list order, then basis-point shares of what remains.
  std::vector<FeeSplit> fee_splits;
  std::uint64_t created_at{};
  TESMIR_FIELDS(BindingOfferCreate, offer_id, offeror_pubkey, counterparty_pubkey, escrow_velkins, escrow_dag_asset,
                escrow_foreign, terms_hash, valid_until, breakup_fee_bps, selection_rule, parent_ref, reserve_price,
                min_increment, price_schedule_ref, anti_snipe, bid_conditions, bid_privacy, reveal_window_secs,
                nonreveal_forfeit_bps, fee_splits, created_at)
};

struct BindingOfferArm {
  Bytes32 offer_id{};
  std::uint64_t armed_at{};
  TESMIR_FIELDS(BindingOfferArm, offer_id, armed_at)
};

struct BindingOfferAccept {
  Bytes32 offer_id{};
  std::uint64_t accepted_at{};
  DilithiumSignature counterparty_signature;
  TESMIR_FIELDS(BindingOfferAccept, offer_id, accepted_at, counterparty_signature)
};

struct BindingOfferReject {
  Bytes32 offer_id{};
  std::uint64_t rejected_at{};
  DilithiumSignature counterparty_signature;
  TESMIR_FIELDS(BindingOfferReject, offer_id, rejected_at, counterparty_signature)
};

// Opens a sealed commitment with the bid price and the salt.
struct BindingOfferReveal {
  Bytes32 offer_id{};
  Bytes32 commitment_id{};
  std::uint64_t bid_price{};
  Bytes32 salt{};
  std::uint64_t revealed_at{};
  DilithiumSignature bidder_signature;
  TESMIR_FIELDS(BindingOfferReveal, offer_id, commitment_id, bid_price, salt, revealed_at, bidder_signature)
};

struct BindingOfferClose {
  Bytes32 offer_id{};
  TESMIR_FIELDS(BindingOfferClose, offer_id)
};

struct DistributeToActiveSet {
  Bytes eligibility_proof;  // Merkle proof against the activity accumulator
  std::uint64_t epoch{};
  TESMIR_FIELDS(DistributeToActiveSet, eligibility_proof, epoch)
};

struct PuzzleClaim {
  Bytes32 solution_hash{};
  Bytes preimage;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PuzzleClaim, solution_hash, preimage, ext)
};

struct FaucetDonate {
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(FaucetDonate, amount_velkins)
};

}  // namespace tesmir
