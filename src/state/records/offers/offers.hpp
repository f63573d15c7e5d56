#pragma once
// Two offer records, each under its 32-byte offer id:
//  - OfferRecord (`receive_consent_offers`): value sent to a recipient who has not consented
//    to receive it, held until accepted, declined, lapsed or returned;
//  - BindingOfferRecord (`binding_offers`): an offeror's escrow behind hashed terms, for a
//    named counterparty or for competing bids, with its settled, forfeited and refunded totals.
// The codecs check no content: the conservation invariant of the binding offer (escrow equals
// settled + forfeited + refunded) and the bounds on fees are the handlers' to keep.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/actions/refusals.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// Pending is the only state that is not terminal. Returned: the owner was reactivated while
// the offer was still pending and the value went back to the grantor.
TESMIR_ENUM(OfferStatus, Pending, Accepted, Declined, Lapsed, Returned)

struct OfferRecord {
  Bytes32 offer_id{};
  AccountId sender{};
  AccountId recipient{};
  Balance amount_velkins = 0;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  OfferStatus status = OfferStatus::Pending;
  std::optional<Bytes32> payment_reference;
  bool open_offer = false;
  bool adjudicated = false;
  std::optional<Bytes32> claimant_group;
  std::optional<Bytes32> condition_commitment;
  TESMIR_FIELDS(OfferRecord, offer_id, sender, recipient, amount_velkins, created_at, expires_at, status,
                payment_reference, open_offer, adjudicated, claimant_group, condition_commitment)
};

Bytes encode_offer_record(const OfferRecord& o);
// Bytes after `condition_commitment` are ignored.
CodecResult<OfferRecord> decode_offer_record(std::span<const std::uint8_t> value);
// The next element as an OfferStatus (a u32 tag below 5); a failure stays in the reader.
void decode_offer_status(wire::Reader& r, OfferStatus& out);

namespace type_b {
TESMIR_ENUM(OfferStatus, Draft, Active, Accepted, Rejected, Expired, Closed)
}  // namespace type_b

using OfferId = Bytes32;

struct BindingOfferRecord {
  OfferId offer_id{};
  AccountId offeror_seat{};
  std::optional<AccountId> counterparty_seat;  // FirstAccept only
  std::uint64_t escrow_velkins = 0;
  std::optional<DagAssetRef> escrow_dag_asset;
  std::optional<ForeignEscrow> escrow_foreign;
  Bytes32 terms_hash{};  // the instrument text stays off the ledger
  Timestamp valid_until = 0;  // sealed bids: the end of the commitment phase
  std::optional<std::uint16_t> breakup_fee_bps;
  SelectionRule selection_rule = SelectionRule::FirstAccept;
  std::optional<Bytes32> parent_ref;  // present: a competing bid on that offer
  std::optional<std::uint64_t> reserve_price;
  std::optional<std::uint64_t> min_increment;
  std::optional<Bytes32> price_schedule_ref;
  std::optional<AntiSnipeConfig> anti_snipe;
  std::vector<BidCondition> bid_conditions;
  BidPrivacy bid_privacy = BidPrivacy::Open;
  std::uint32_t reveal_window_secs = 0;
  std::uint16_t nonreveal_forfeit_bps = 0;
  // Flat splits come off first, in list order; each Bps split is taken from what remains.
  std::vector<FeeSplit> fee_splits;
  Timestamp created_at = 0;
  type_b::OfferStatus status = type_b::OfferStatus::Active;
  std::optional<Bytes32> winning_bid_id;
  std::uint64_t settled_total = 0;
  std::uint64_t forfeited_total = 0;
  std::uint64_t refunded_total = 0;
  TESMIR_FIELDS(BindingOfferRecord, offer_id, offeror_seat, counterparty_seat, escrow_velkins, escrow_dag_asset,
                escrow_foreign, terms_hash, valid_until, breakup_fee_bps, selection_rule, parent_ref, reserve_price,
                min_increment, price_schedule_ref, anti_snipe, bid_conditions, bid_privacy, reveal_window_secs,
                nonreveal_forfeit_bps, fee_splits, created_at, status, winning_bid_id, settled_total,
                forfeited_total, refunded_total)
};

Bytes encode_binding_offer_record(const BindingOfferRecord& o);
// Bytes after `refunded_total` are ignored.
CodecResult<BindingOfferRecord> decode_binding_offer_record(std::span<const std::uint8_t> value);

// Readers of the compound fields from the reader's position; a failure stays in the reader.
void decode_anti_snipe(wire::Reader& r, std::optional<AntiSnipeConfig>& out);
void decode_bid_conditions(wire::Reader& r, std::vector<BidCondition>& out);
void decode_fee_splits(wire::Reader& r, std::vector<FeeSplit>& out);
// A four-variant tag without fields; the credit line's status reads the same way.
void decode_selection_rule(wire::Reader& r, SelectionRule& out);

}  // namespace tesmir::records

// Compiled once, in offers.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::BindingOfferRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::OfferRecord)
