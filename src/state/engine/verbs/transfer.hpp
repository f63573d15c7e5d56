#pragma once
// Transfer and the checks that other verbs delivering value share with it: the
// account-creation minimum, the require-match reference check, the unreleasable-account
// rule and the credit of an inbound amount with its tithe splits.
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/engine/tx_context.hpp"
#include "state/records/account.hpp"

namespace tesmir {
struct Transfer;
}

namespace tesmir::engine {

// Offer windows: absent means 30 days; a stated window lies within the sealed bounds.
inline constexpr std::uint64_t kDefaultOfferWindowSecs = 2'592'000;
inline constexpr std::uint64_t kMinOfferWindowSecs = 1;
inline constexpr std::uint64_t kMaxOfferWindowSecs = 31'536'000;

// Where one action runs inside its transaction.
struct VerbSite {
  TxId tx_id{};
  std::uint32_t action_index = 0;
  Timestamp chain_time = 0;  // the transaction's timestamp, the "now" records carry
  Timestamp chain_now = 0;   // the chain clock, at which funding policy and gates are read
  const std::optional<Bytes>* sender_public_key = nullptr;  // the transaction's, when carried
};

// The two protocol pool accounts (node rewards and storage), which hold value on the
// protocol's behalf although no key signs for them.
bool is_protocol_pool_account(const AccountId& id);

// An account whose single key is non-empty and all zero bytes can never sign, so value
// credited to it could never leave; the protocol pools are the exception. An empty key (an
// account opened by receipt, not yet claimed by its owner) is not unreleasable.
bool is_unreleasable(const records::Account& account);

// The account a credit opens for an id that has none: the record's defaults, an empty
// single key, receive policy 1.
records::Account account_opened_by_receipt(const AccountId& id);

// Refuses an amount below the account-creation minimum (reserved slot 03 for
// "account_creation_min_velkins_v1") sent to an id that has no account; no further read in
// any other case.
Result<void> check_account_creation_minimum(const state::StateDb& db, const AccountId& to, Balance amount);

// A require-match recipient accepted the reference: credit it, or park the value as an
// offer carrying the reference.
struct ReferenceMatch {
  Bytes32 reference{};
  bool park = false;
};
Result<ReferenceMatch> check_require_match(const state::StateDb& db, const records::Account* recipient,
                                           const std::optional<Bytes32>& payment_reference,
                                           const std::optional<Bytes>* sender_public_key);

// Credits `recipient` in place with `amount` less its tithe shares (none while it has
// Type-K on) and stages every tithe destination with its share. Every refusal comes before
// any change to `recipient` or to the staged list.
Result<void> credit_with_tithes(const state::StateDb& db, records::Account& recipient, Balance amount,
                                std::vector<records::Account>& staged);

// BLAKE3(tx_id ‖ "offer" ‖ action index as u32 little-endian).
Bytes32 receive_consent_offer_id(const TxId& tx_id, std::uint32_t action_index);

// The Transfer verb on the sender's working copy and the transaction's context.
Result<void> apply_transfer(const state::StateDb& db, const Transfer& action, records::Account& sender,
                            TxContext& ctx, const VerbSite& site);

}  // namespace tesmir::engine
