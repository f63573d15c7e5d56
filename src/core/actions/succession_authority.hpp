#pragma once
// Group faucets, dormancy and succession, the staged vault, consent-based receipt, inheritance
// directives, the in-place change of an account's authority, operator enrolment and the
// receive policy. `AuthPolicy` lives here because the account record stores it in exactly the
// encoding that `ChangeAccountAuthority` carries.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// AuthPolicy: how an account authorises its outgoing transactions. The threshold and key-set
// rules are the ledger's to check when a policy enters it; the codec takes any shape.

namespace auth_policy {

// One key, one signature.
struct SingleSig {
  DilithiumPublicKey public_key;
  TESMIR_FIELDS(SingleSig, public_key)
};

// `spend_threshold` signatures move value; `admin_threshold` re-key the account or change the
// signer set or either threshold.
struct MultiSig {
  std::uint32_t spend_threshold = 0;
  std::uint32_t admin_threshold = 0;
  std::vector<DilithiumPublicKey> public_keys;
  TESMIR_FIELDS(MultiSig, spend_threshold, admin_threshold, public_keys)
};

// Spend authority delegated to a wallet group.
struct Group {
  Bytes32 group_id{};
  TESMIR_FIELDS(Group, group_id)
};

// An ML-DSA-44 leg and an Ed25519 leg (`classical` is the Ed25519 public key).
struct HybridSig {
  DilithiumPublicKey public_key;
  Bytes32 classical{};
  TESMIR_FIELDS(HybridSig, public_key, classical)
};

}  // namespace auth_policy

using AuthPolicy = std::variant<auth_policy::SingleSig, auth_policy::MultiSig, auth_policy::Group, auth_policy::HybridSig>;

// ---------------------------------------------------------------------------------------
// Group faucets

// A keyed faucet rationing small amounts to a group's members, or to everyone when
// `membership_group` is absent.
struct GroupFaucetCreate {
  Bytes32 faucet_id{};
  DilithiumPublicKey owner_pubkey;
  std::optional<Bytes32> membership_group;
  std::uint64_t per_member_ration_velkins = 0;
  std::uint64_t ration_epoch_seconds = 0;
  bool requires_owner_approval = false;
  std::optional<Bytes> metadata;
  TESMIR_FIELDS(GroupFaucetCreate, faucet_id, owner_pubkey, membership_group, per_member_ration_velkins,
                ration_epoch_seconds, requires_owner_approval, metadata)
};

struct GroupFaucetFund {
  Bytes32 faucet_id{};
  std::uint64_t amount_velkins = 0;
  TESMIR_FIELDS(GroupFaucetFund, faucet_id, amount_velkins)
};

struct GroupFaucetClaim {
  Bytes32 faucet_id{};
  std::uint64_t amount_velkins = 0;
  DilithiumPublicKey claimer_pubkey;
  std::optional<DilithiumSignature> owner_approval_signature;
  TESMIR_FIELDS(GroupFaucetClaim, faucet_id, amount_velkins, claimer_pubkey, owner_approval_signature)
};

// ---------------------------------------------------------------------------------------
// Dormancy and succession

// `window_tier`: 0 = 30 days, 1 = 365 days, 2 = 36,500 days; other values decode and are
// refused when applied.
struct TriggerDormancy {
  AccountId account{};
  std::uint8_t window_tier = 0;
  TESMIR_FIELDS(TriggerDormancy, account, window_tier)
};

struct ExecuteSuccession {
  AccountId estate_account{};
  Bytes32 directive_hash{};
  TESMIR_FIELDS(ExecuteSuccession, estate_account, directive_hash)
};

// ---------------------------------------------------------------------------------------
// Staged vault

// Each stage of `release_schedule` is (release time, amount).
struct StagedVaultDeposit {
  std::uint64_t amount_velkins = 0;
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> release_schedule;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(StagedVaultDeposit, amount_velkins, release_schedule, ext)
};

struct StagedVaultWithdraw {
  Bytes32 vault_id{};
  std::uint32_t stage_index = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(StagedVaultWithdraw, vault_id, stage_index, ext)
};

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
// Inheritance directives

// Each bequest is (beneficiary, amount).
struct SetInheritanceDirective {
  std::vector<std::tuple<AccountId, std::uint64_t>> bequests;
  std::optional<AccountId> residuary_beneficiary;
  bool abatement_pro_rata = false;
  TESMIR_FIELDS(SetInheritanceDirective, bequests, residuary_beneficiary, abatement_pro_rata)
};

struct AmendInheritanceDirective {
  Bytes32 prior_directive_hash{};
  std::vector<std::tuple<AccountId, std::uint64_t>> bequests;
  std::optional<AccountId> residuary_beneficiary;
  bool abatement_pro_rata = false;
  TESMIR_FIELDS(AmendInheritanceDirective, prior_directive_hash, bequests, residuary_beneficiary, abatement_pro_rata)
};

struct RevokeInheritanceDirective {
  Bytes32 directive_hash{};
  TESMIR_FIELDS(RevokeInheritanceDirective, directive_hash)
};

// ---------------------------------------------------------------------------------------
// Account authority

// Every term after the policy is optional; with all of them absent this is a plain policy
// change.
struct ChangeAccountAuthority {
  AccountId account_id{};
  AuthPolicy new_auth_policy;
  std::optional<std::uint16_t> new_key_scheme;
  std::optional<bool> require_identity_verified;
  std::optional<DilithiumPublicKey> designated_root_owner;
  std::optional<std::uint64_t> authority_contraction_notice_secs;
  std::optional<AccountId> deadman_principal;
  std::optional<std::uint64_t> deadman_period_secs;
  std::optional<std::uint64_t> deadman_cure_window_secs;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChangeAccountAuthority, account_id, new_auth_policy, new_key_scheme, require_identity_verified,
                designated_root_owner, authority_contraction_notice_secs, deadman_principal, deadman_period_secs,
                deadman_cure_window_secs, ext)
};

// ---------------------------------------------------------------------------------------
// Operator enrolment

// An all-zero `node_commitment` declares no node; it is a value, not an absence.
struct EnrollOperator {
  Balance bond_velkins = 0;
  Bytes32 node_commitment{};
  TESMIR_FIELDS(EnrollOperator, bond_velkins, node_commitment)
};

// Nothing follows the tag: reading past it would swallow the next action.
struct WithdrawOperatorEnrollment {
  TESMIR_FIELDS(WithdrawOperatorEnrollment)
};

// ---------------------------------------------------------------------------------------
// Receive policy

// The two doubly optional settings have three meanings: absent leaves the stored setting,
// present-and-absent clears it, present-with-a-value sets it.
struct SetReceivePolicy {
  std::uint32_t new_policy = 0;
  std::optional<std::uint8_t> matched_disposition;
  std::optional<std::optional<Bytes32>> expected_reference;
  std::optional<std::optional<Bytes32>> match_sender_group;
  TESMIR_FIELDS(SetReceivePolicy, new_policy, matched_disposition, expected_reference, match_sender_group)
};

}  // namespace tesmir
