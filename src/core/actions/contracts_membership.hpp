#pragma once
// Two-party contracts, membership standing, the unclaimed-property verbs for dormant locks,
// the standing spend capability and the amendment of a child-chain record (tags 189-198).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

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

namespace child_chain_amend_op {
// Removes one field of the record (errata), leaving the rest.
struct PruneField {
  std::string field_path;
  TESMIR_FIELDS(PruneField, field_path)
};
struct DeleteRecord {
  TESMIR_FIELDS(DeleteRecord)
};
}  // namespace child_chain_amend_op

using ChildChainAmendOp = std::variant<child_chain_amend_op::PruneField, child_chain_amend_op::DeleteRecord>;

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

// Tag 194: commit now, reveal later.
struct FinderCommit {
  TimeLockId lock_id;
  Bytes32 commit_hash{};
  Balance bond_amount = 0;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(FinderCommit, lock_id, commit_hash, bond_amount, ext)
};

// Tag 195.
struct DispositionPropose {
  TimeLockId lock_id;
  AccountId sovereign_wallet;
  Bytes32 evidence_hash{};
  Balance bond_amount = 0;
  std::string jurisdiction;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DispositionPropose, lock_id, sovereign_wallet, evidence_hash, bond_amount, jurisdiction, ext)
};

// Tag 196.
struct EstateSettle {
  TimeLockId lock_id;
  TESMIR_FIELDS(EstateSettle, lock_id)
};

// Tag 197: a standing spend authorisation. Apart from `ext` every field is absent or of fixed
// width; with grantee, both counterparty fields and expiry absent it is a plain ceiling on the
// signer's own account, and a lifetime limit of 0 withdraws the capability.
struct SpendCapabilityGrant {
  Bytes32 capability_id{};
  std::optional<AccountId> grantee;
  std::optional<AccountId> counterparty;
  std::optional<Bytes32> counterparty_set;
  std::optional<Balance> per_action_limit_velkins;
  std::optional<Balance> period_limit_velkins;
  std::optional<std::uint64_t> period_seconds;
  std::optional<Timestamp> period_anchor;
  std::optional<Balance> lifetime_limit_velkins;
  std::optional<Timestamp> expires_at;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(SpendCapabilityGrant, capability_id, grantee, counterparty, counterparty_set,
                per_action_limit_velkins, period_limit_velkins, period_seconds, period_anchor,
                lifetime_limit_velkins, expires_at, ext)
};

// Tag 198: prunes one field of a record already written to a namespace, or deletes it.
// `target_hash` names the version the author read, so a concurrent rewrite is not amended
// by mistake.
struct ChildChainRecordAmend {
  std::string namespace_;  // field name "namespace"
  std::string record_id;
  Bytes32 target_hash{};
  ChildChainAmendOp operation;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChildChainRecordAmend, namespace_, record_id, target_hash, operation, ext)
  static constexpr std::string_view tesmir_renames = "namespace_=namespace";
};

}  // namespace tesmir
