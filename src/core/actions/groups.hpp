#pragma once
// Wallet groups, group faucets, two-party contracts with membership standing, and agents'
// authority to bind an account in those contracts.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Tag 35 (CreateGroup): an owner creates a wallet group with spend and admin thresholds.
struct CreateGroupAction {
  DilithiumPublicKey owner_pubkey{};
  Bytes32 group_id{};
  Bytes32 name_hash{};
  std::vector<DilithiumPublicKey> members{};
  std::optional<Bytes> encrypted_meta{};
  std::uint32_t spend_threshold{};
  std::uint32_t admin_threshold{};
  bool dissolvable{};
  TESMIR_FIELDS(CreateGroupAction, owner_pubkey, group_id, name_hash, members, encrypted_meta, spend_threshold,
                admin_threshold, dissolvable)
};

// Tag 36 (AddGroupMember): the owner adds a member.
struct AddGroupMemberAction {
  DilithiumPublicKey owner_pubkey{};
  Bytes32 group_id{};
  DilithiumPublicKey new_member{};
  TESMIR_FIELDS(AddGroupMemberAction, owner_pubkey, group_id, new_member)
};

// Tag 37 (RemoveGroupMember): the owner removes a member.
struct RemoveGroupMemberAction {
  DilithiumPublicKey owner_pubkey{};
  Bytes32 group_id{};
  DilithiumPublicKey member{};
  TESMIR_FIELDS(RemoveGroupMemberAction, owner_pubkey, group_id, member)
};

// Tag 38 (DissolveGroup): the owner dissolves a group (its record stays, marked dissolved).
struct DissolveGroupAction {
  DilithiumPublicKey owner_pubkey{};
  Bytes32 group_id{};
  TESMIR_FIELDS(DissolveGroupAction, owner_pubkey, group_id)
};

// Tag 39 (TransferGroupOwnership): the owner hands the group to a new owner.
struct TransferGroupOwnershipAction {
  DilithiumPublicKey owner_pubkey{};
  Bytes32 group_id{};
  DilithiumPublicKey new_owner{};
  TESMIR_FIELDS(TransferGroupOwnershipAction, owner_pubkey, group_id, new_owner)
};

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

// The ceilings are held by the ledger, not by the agent. `max_total` is a lifetime sum of
// the contracts' maximum exposures that settlement never restores; `expiry` is compared with
// the opening vertex's own timestamp. `parent_grant_ref` absent: a root grant;
// `max_delegation_depth` absent reads as no delegation.
struct AgentAuthorityGrant {
  DilithiumPublicKey agent_pubkey;
  Balance max_total = 0;
  Balance max_per_contract = 0;
  Timestamp expiry = 0;
  Bytes32 counterparty_set{};
  std::optional<Bytes32> parent_grant_ref;
  std::optional<std::uint8_t> max_delegation_depth;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AgentAuthorityGrant, agent_pubkey, max_total, max_per_contract, expiry, counterparty_set,
                parent_grant_ref, max_delegation_depth, ext)
};

// Stops new contracts at once; open ones are never unwound.
struct AgentAuthorityRevoke {
  DilithiumPublicKey agent_pubkey;
  TESMIR_FIELDS(AgentAuthorityRevoke, agent_pubkey)
};

// What stands behind a contract, declared rather than inferred; `Partial` and `Full` are
// relative to the contract's `max_exposure`.
TESMIR_ENUM(CollateralMode, Uncollateralised, Partial, Full)

// What a contract is about. An absent subject and a zero kind are different statements.
struct ContractSubject {
  std::uint32_t kind = 0;
  Bytes32 subject_id{};
  u128 quantity = 0;
  TESMIR_FIELDS(ContractSubject, kind, subject_id, quantity)
};

// Tag 189.
struct ContractOpen {
  AccountId counterparty;
  Bytes32 terms_hash{};
  u128 max_exposure = 0;
  std::int64_t close_by = 0;
  CollateralMode collateral_mode{};
  u128 collateral = 0;
  u128 settlement_bond = 0;
  // The principal bound when the sender signs as its agent; absent: the sender is the party.
  std::optional<AccountId> on_behalf_of;
  std::optional<ContractSubject> subject;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ContractOpen, counterparty, terms_hash, max_exposure, close_by, collateral_mode, collateral,
                settlement_bond, on_behalf_of, subject, ext)
};

// Tag 190: cooperative close with the net both parties agreed.
struct ContractSettle {
  TxId contract_id;
  AccountId net_payer;
  u128 net_amount = 0;
  TESMIR_FIELDS(ContractSettle, contract_id, net_payer, net_amount)
};

// Tag 191: unilateral close once `close_by` has passed.
struct ContractForceClose {
  TxId contract_id;
  TESMIR_FIELDS(ContractForceClose, contract_id)
};

// Tag 192.
struct MembershipAdmit {
  Bytes32 set{};
  AccountId member;
  TESMIR_FIELDS(MembershipAdmit, set, member)
};

// Tag 193: standing ends from the chain time of the carrying vertex on.
struct MembershipExpel {
  Bytes32 set{};
  AccountId member;
  TESMIR_FIELDS(MembershipExpel, set, member)
};

}  // namespace tesmir
