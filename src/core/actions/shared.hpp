#pragma once
// The records that the payloads of several verb families carry in the same layout: the
// denomination of a cents amount, the authorised sets of time locks and invoices, the
// obligation terms of time locks and loans, certificate schema ids and tagged digests.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// The denomination of a cents amount.
TESMIR_ENUM(PayAsDenomination, FixedQV)

// A set of wallets authorised to act on an instrument: the claimants of a lock, the payers of an
// invoice.
namespace authorized_set {
struct Wallets {
  std::vector<DilithiumPublicKey> value{};
  TESMIR_TRANSPARENT(Wallets, value)
};

struct Group {
  Bytes32 value{};
  TESMIR_TRANSPARENT(Group, value)
};

}  // namespace authorized_set

using AuthorizedSet = std::variant<authorized_set::Wallets, authorized_set::Group>;

// The conditions of a restricted transfer.
struct TransferConditions {
  bool accredited_only{};
  std::vector<std::string> jurisdiction_blacklist{};
  std::vector<std::string> jurisdiction_whitelist{};
  std::optional<std::uint64_t> governance_unlock_at{};
  bool lender_consent_required{};
  bool borrower_consent_required{};
  std::uint64_t min_hold_period_secs{};
  TESMIR_FIELDS(TransferConditions, accredited_only, jurisdiction_blacklist, jurisdiction_whitelist,
                governance_unlock_at, lender_consent_required, borrower_consent_required, min_hold_period_secs)
};

// Whether an obligation may change hands.
namespace transfer_flag {
struct Free {
  TESMIR_FIELDS(Free)
};

struct Restricted {
  TransferConditions value{};
  TESMIR_TRANSPARENT(Restricted, value)
};

struct Locked {
  TESMIR_FIELDS(Locked)
};

}  // namespace transfer_flag

using TransferFlag = std::variant<transfer_flag::Free, transfer_flag::Restricted, transfer_flag::Locked>;

// One earlier change of an obligation's holder.
struct TransferRecord {
  AccountId from_wallet{};
  AccountId to_wallet{};
  std::uint64_t consideration_qv{};
  std::optional<std::string> consideration_currency{};
  std::uint64_t transferred_at{};
  TESMIR_FIELDS(TransferRecord, from_wallet, to_wallet, consideration_qv, consideration_currency, transferred_at)
};

// Whether an instrument's terms are public.
TESMIR_ENUM(TermsVisibility, Private, Public)

// What a holder's claim covers.
TESMIR_ENUM(ClaimType, Whole, YieldOnly, PrincipalOnly)

// The place of an obligation as one tranche of a parent obligation.
struct TrancheInfo {
  TxId parent_obligation_id{};
  std::uint32_t tranche_number{};
  std::uint32_t tranche_total{};
  ClaimType claim_type{};
  std::optional<TxId> claim_on_collateral{};
  TESMIR_FIELDS(TrancheInfo, parent_obligation_id, tranche_number, tranche_total, claim_type, claim_on_collateral)
};

// How much of an obligation has been retired.
TESMIR_ENUM(RetirementStatus, Active, PartiallyRetired, FullyRetired)

// The id of a certificate schema in the schema registry.
using SchemaId = std::uint64_t;

// A content digest that names the scheme which produced it. Scheme numbers are an open
// 16-bit space; this layer gives none of them a meaning.
struct SchemeTaggedHash {
  std::uint16_t scheme{};
  Bytes32 digest{};
  TESMIR_FIELDS(SchemeTaggedHash, scheme, digest)
};

}  // namespace tesmir
