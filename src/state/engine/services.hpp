#pragma once
// What the verb families share: the protocol pools and the unreleasable rule, the account a
// credit opens, the account-creation minimum, the require-match check, the credit of an
// inbound amount with its tithe splits, the offer windows, the derived ids, and the small
// arithmetic and text helpers every family would otherwise copy. As light as the verb
// header: declarations only.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

// Offer windows: absent means 30 days; a stated window lies within the sealed bounds.
inline constexpr std::uint64_t kDefaultOfferWindowSecs = 2'592'000;
inline constexpr std::uint64_t kMinOfferWindowSecs = 1;
inline constexpr std::uint64_t kMaxOfferWindowSecs = 31'536'000;
// The window of a succession share and of a cascaded bequest: a year.
inline constexpr std::uint64_t kEstateOfferWindowSecs = 31'536'000;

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
// The stored account, or the one a credit would open for an id that has none.
std::expected<records::Account, TesmirError> stored_or_opened(const state::StateDb& db, const AccountId& id);

// Refuses an amount below the account-creation minimum (reserved slot 03 for
// "account_creation_min_velkins_v1") sent to an id that has no account; no further read in
// any other case.
VerbResult check_account_creation_minimum(const state::StateDb& db, const AccountId& to, u128 amount);

// A require-match recipient accepted the reference: credit it, or park the value as an
// offer carrying the reference.
struct ReferenceMatch {
  Id32 reference{};
  bool park = false;
};
std::expected<ReferenceMatch, TesmirError> check_require_match(const state::StateDb& db,
                                                               const records::Account* recipient,
                                                               const std::optional<Id32>& payment_reference,
                                                               const std::optional<std::vector<std::uint8_t>>& sender_key);

// The Base58 account text a wallet seat of the meta tree holds ("qvgc_bond_wallet",
// "governance_wallet"): a JSON string, or the bare Base58 text the genesis seal and
// SetGovernanceAuthority write; none when the key is absent or holds neither, and a storage
// error when it holds bytes that are not UTF-8. The verbs that ask who sits in a seat read it
// here, so that no writer's form leaves a seat unreadable.
std::expected<std::optional<std::string>, TesmirError> seat_wallet(const state::StateDb& db, std::string_view key);

// The transaction's sender public key, when it carries one.
const std::optional<std::vector<std::uint8_t>>& sender_public_key(const VerbCtx& c);
// Succeeds when `key` acts for the sender's authority (the one acting-key test).
VerbResult sender_key_admitted(const VerbCtx& c, const std::vector<std::uint8_t>& key);

// ---- derived ids: BLAKE3(parent ‖ domain), or BLAKE3(parent ‖ domain ‖ index as u32 LE)
Id32 derived_id(const Id32& parent, std::string_view domain, std::optional<std::uint32_t> index = std::nullopt);
// BLAKE3(tx_id ‖ "offer" ‖ action index as u32 little-endian).
Id32 receive_consent_offer_id(const TxId& tx_id, std::uint32_t action_index);
// The ids of the offers a decline or a lapse makes from an earlier one.
Id32 cascade_offer_id(const Id32& declined);
Id32 waterfall_advance_id(const Id32& previous);

// ---- small helpers
// ArithmeticOverflow naming the step.
TesmirError overflow(std::string_view operation);
// `balance + amount`, or ArithmeticOverflow naming `operation`.
std::expected<u128, TesmirError> credited(u128 balance, u128 amount, std::string_view operation);
// An id in lower-case hex, as refusals and keys write it.
std::string hex(const Id32& id);
// A signed time as the unsigned seconds records carry (0 before the epoch).
inline std::uint64_t as_record_time(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

// A zero-key account, the form a protocol pool takes when it is first written: its all-zero
// key can sign nothing.
records::Account zero_key_account(const AccountId& id);

// The price of persisted bytes: `bytes` at "comms_fee_velkins_per_byte" (an unreadable rate
// reads as 1), never below "comms_fee_floor_velkins" (likewise 1000), debited from the sender
// and credited to the node-rewards pool; nothing moves when the balance falls short.
VerbResult charge_persisted_bytes(const VerbCtx& c, std::uint64_t bytes, std::string_view debit_label,
                                  std::string_view credit_label);

// `v` as 8 bytes, little-endian.
std::vector<std::uint8_t> le64(std::uint64_t v);

// The digest a party signs for a typed protocol message: BLAKE3 over the chain's parameters
// root, then the domain and each value, each preceded by its length (u64 little-endian).
Id32 typed_message_digest(const Id32& params_root, std::string_view domain,
                          std::span<const std::vector<std::uint8_t>> values);
Id32 typed_message_digest(const Id32& params_root, std::string_view domain,
                          std::initializer_list<std::span<const std::uint8_t>> values);
// The chain's genesis parameters root, the chain domain every signed message begins with:
// exactly 32 stored bytes under meta "genesis_params_root" are the root, an absent or
// malformed value is the zero root. A failing store is its error, never a root: a signature
// judged against the wrong chain would be refused as a bad signature.
Result<Id32> genesis_params_root(const state::StateDb& db);
// The same over the stored "genesis_params_root" (zeros when it is absent or not 32 bytes); a
// failed read of it is the store's error, never a digest a signature then fails against.
Result<Id32> typed_signing_digest(const state::StateDb& db, std::string_view domain,
                          std::initializer_list<std::span<const std::uint8_t>> values);

}  // namespace tesmir::engine
