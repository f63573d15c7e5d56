#pragma once
// Granting and revoking operational authority, a partial exit from a loan, the obligation
// layer (transfer, split into tranches, retirement, the lender's transfer flag and terms
// visibility) and the escalation and failure verbs. Basis points count ten-thousandths.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/transfer_timelock.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Tier1 is granted by the QVGC reserve; Tier2 is sub-granted by a Tier1 holder.
TESMIR_ENUM(AuthorityType, Tier1, Tier2)

struct AuthorityGrantAction {
  AccountId grantee_wallet;
  AuthorityType authority_type{};
  std::uint64_t max_coverage_ratio_bp{};  // 50,000 is 5.0 times
  std::uint64_t max_investable_bp{};
  // Absolute cap, whatever the coverage ratio allows.
  std::uint64_t max_obligations_qv{};
  bool can_subgrant{};
  std::uint64_t subgrant_max_coverage_bp{};
  std::uint64_t subgrant_max_invest_bp{};
  std::uint64_t effective_from{};
  // Absent: the grant does not expire.
  std::optional<std::uint64_t> effective_until;
  std::uint64_t revocation_notice_seconds{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(AuthorityGrantAction, grantee_wallet, authority_type, max_coverage_ratio_bp, max_investable_bp,
                max_obligations_qv, can_subgrant, subgrant_max_coverage_bp, subgrant_max_invest_bp, effective_from,
                effective_until, revocation_notice_seconds, memo)
};

struct AuthorityRevokeAction {
  TxId grant_vertex_id;
  std::string reason;  // always present
  TESMIR_FIELDS(AuthorityRevokeAction, grant_vertex_id, reason)
};

struct PartialExit {
  std::string loan_id;
  std::uint64_t amount_velkins{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PartialExit, loan_id, amount_velkins, ext)
};

struct ObligationTransfer {
  TxId obligation_id;
  AccountId from_wallet;
  AccountId to_wallet;
  std::uint64_t consideration_qv{};
  std::optional<std::string> consideration_currency;
  AccountId signed_by;
  TESMIR_FIELDS(ObligationTransfer, obligation_id, from_wallet, to_wallet, consideration_qv, consideration_currency,
                signed_by)
};

// The tranche count and the number of claim types are independent on the wire.
struct ObligationTranche {
  TxId parent_obligation_id;
  std::uint32_t tranche_count{};
  std::uint64_t face_value_per_tranche_qv{};
  std::vector<ClaimType> claim_types;
  AccountId signed_by;
  TESMIR_FIELDS(ObligationTranche, parent_obligation_id, tranche_count, face_value_per_tranche_qv, claim_types,
                signed_by)
};

struct ObligationRetire {
  TxId obligation_id;
  AccountId retiring_wallet;
  std::uint64_t retire_basis_points{};  // 10,000 retires all of it
  std::optional<std::string> announcement;
  TESMIR_FIELDS(ObligationRetire, obligation_id, retiring_wallet, retire_basis_points, announcement)
};

struct TransferFlagUpdate {
  TxId obligation_id;
  AccountId lender_wallet;
  TransferFlag new_flag;
  TESMIR_FIELDS(TransferFlagUpdate, obligation_id, lender_wallet, new_flag)
};

struct TermsVisibilityUpdate {
  TxId obligation_id;
  AccountId lender_wallet;
  TermsVisibility new_visibility{};
  TESMIR_FIELDS(TermsVisibilityUpdate, obligation_id, lender_wallet, new_visibility)
};

struct EscalateConditionalAction {
  std::string conditional_id;
  Bytes escalator_pubkey;
  std::string escalation_type;  // free text, e.g. a court order or a filed dispute
  Bytes evidence_hash;          // BLAKE3 of the supporting document; any length is carried
  std::string memo;             // always present
  TESMIR_FIELDS(EscalateConditionalAction, conditional_id, escalator_pubkey, escalation_type, evidence_hash, memo)
};

struct DeclareAttestorFailureAction {
  std::string group_id;
  std::string declaring_wallet;
  std::string failure_type;  // free text, e.g. criminal proceedings or dissolution
  Bytes evidence_hash;
  std::string memo;  // always present
  TESMIR_FIELDS(DeclareAttestorFailureAction, group_id, declaring_wallet, failure_type, evidence_hash, memo)
};

// Slashes a tier-1 bond and passes the slashed participant's obligations to the reserve.
struct BondSlashCascadeAction {
  std::string tier1_bond_id;
  std::uint64_t slash_amount_velkins{};
  bool qvgc_assumption{};
  std::string memo;  // always present
  TESMIR_FIELDS(BondSlashCascadeAction, tier1_bond_id, slash_amount_velkins, qvgc_assumption, memo)
};

}  // namespace tesmir
