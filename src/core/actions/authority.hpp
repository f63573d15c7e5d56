#pragma once
// How an account authorises its outgoing transactions, the in-place change of that authority
// and the hand-over of the governance authority. `AuthPolicy` lives here because the account
// record stores it in exactly the encoding that `ChangeAccountAuthority` carries.
#include <cstdint>
#include <optional>
#include <string>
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
// Governance authority

// The new authority's AccountId as Base58 text; the ledger parses it, the codec does not.
struct SetGovernanceAuthority {
  std::string new_authority_b58;
  TESMIR_FIELDS(SetGovernanceAuthority, new_authority_b58)
};

}  // namespace tesmir
