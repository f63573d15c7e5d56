#pragma once
// Payment instruments: invoices, credit lines, deposits (with savings moves, the
// unsecured-deposit default and renewal), conditional payments with their escalation and
// failure verbs, immutable ledger entries and the staged vault. All of tags 24 to 34 wrap one
// record each.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Invoices and credit lines

// Tag 24 (CreateInvoice): the issuer asks for a payment.
struct CreateInvoiceAction {
  DilithiumPublicKey issuer_pubkey{};
  std::optional<DilithiumPublicKey> payer_pubkey{};
  std::uint64_t amount_velkins{};
  Bytes32 invoice_id{};
  std::uint64_t expiry{};
  std::optional<Bytes> encrypted_memo{};
  std::optional<Bytes32> memo_hash{};
  std::optional<AuthorizedSet> authorized_payers{};
  TESMIR_FIELDS(CreateInvoiceAction, issuer_pubkey, payer_pubkey, amount_velkins, invoice_id, expiry, encrypted_memo,
                memo_hash, authorized_payers)
};

// Tag 25 (FulfillInvoice): a payer pays an invoice.
struct FulfillInvoiceAction {
  DilithiumPublicKey payer_pubkey{};
  Bytes32 invoice_id{};
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(FulfillInvoiceAction, payer_pubkey, invoice_id, amount_velkins)
};

// Tag 26 (CancelInvoice): the issuer cancels an invoice.
struct CancelInvoiceAction {
  DilithiumPublicKey issuer_pubkey{};
  Bytes32 invoice_id{};
  TESMIR_FIELDS(CancelInvoiceAction, issuer_pubkey, invoice_id)
};

// Tag 27 (CreateCredit): a grantor authorises a credit line for a beneficiary.
struct CreateCreditAction {
  DilithiumPublicKey grantor_pubkey{};
  DilithiumPublicKey beneficiary_pubkey{};
  std::uint64_t ceiling_velkins{};
  std::optional<std::uint64_t> per_draw_max_velkins{};
  std::uint64_t expiry{};
  Bytes32 credit_id{};
  std::optional<Bytes> encrypted_terms{};
  std::optional<Bytes32> beneficiary_group{};
  TESMIR_FIELDS(CreateCreditAction, grantor_pubkey, beneficiary_pubkey, ceiling_velkins, per_draw_max_velkins, expiry,
                credit_id, encrypted_terms, beneficiary_group)
};

// Tag 28 (DrawCredit): the beneficiary draws from a credit line.
struct DrawCreditAction {
  DilithiumPublicKey beneficiary_pubkey{};
  Bytes32 credit_id{};
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(DrawCreditAction, beneficiary_pubkey, credit_id, amount_velkins)
};

// Tag 29 (RevokeCredit): the grantor closes a credit line.
struct RevokeCreditAction {
  DilithiumPublicKey grantor_pubkey{};
  Bytes32 credit_id{};
  TESMIR_FIELDS(RevokeCreditAction, grantor_pubkey, credit_id)
};

// ---------------------------------------------------------------------------------------
// Deposits

// How a deposit's interest compounds.
TESMIR_ENUM(Compounding, Simple, Daily, Monthly, Annually)

// Tag 30 (CreateDeposit): a depositor places an unsecured, interest-bearing deposit with an obligor (a two-party
// lending instrument, distinct from savings).
struct CreateDepositAction {
  DilithiumPublicKey depositor_pubkey{};
  DilithiumPublicKey obligor_pubkey{};
  std::uint64_t principal_velkins{};
  std::uint64_t rate_basis_points{};
  std::uint64_t term_seconds{};
  Compounding compounding{};
  std::optional<std::uint64_t> penalty_basis_points{};
  Bytes32 deposit_id{};
  TESMIR_FIELDS(CreateDepositAction, depositor_pubkey, obligor_pubkey, principal_velkins, rate_basis_points,
                term_seconds, compounding, penalty_basis_points, deposit_id)
};

// Tag 31 (SettleDeposit): the obligor pays back a matured deposit, principal and interest.
struct SettleDepositAction {
  DilithiumPublicKey obligor_pubkey{};
  Bytes32 deposit_id{};
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(SettleDepositAction, obligor_pubkey, deposit_id, amount_velkins)
};

// ---------------------------------------------------------------------------------------
// Conditional payments and ledger entries

// What becomes of a conditional payment's amount when it is not released.
TESMIR_ENUM(ConditionalFallback, Void, Return, Escrow)

// How a hedge request is filled.
namespace hedge_execution {
struct Immediate {
  TESMIR_FIELDS(Immediate)
};

struct Twap {
  std::uint64_t max_daily_pool_bp{};
  std::uint32_t interval_hours{};
  bool partial_fill_ok{};
  TESMIR_FIELDS(Twap, max_daily_pool_bp, interval_hours, partial_fill_ok)
};

}  // namespace hedge_execution

using HedgeExecution = std::variant<hedge_execution::Immediate, hedge_execution::Twap>;

// Tag 32 (CreateConditional): a sender locks a payment that is released to the recipient once enough attestors approve.
struct CreateConditionalAction {
  DilithiumPublicKey sender_pubkey{};
  DilithiumPublicKey recipient_pubkey{};
  std::uint64_t amount_velkins{};
  std::vector<DilithiumPublicKey> attestor_pubkeys{};
  std::uint32_t min_attestors{};
  std::optional<std::string> attestation_memo{};
  std::uint64_t valid_until{};
  ConditionalFallback fallback{};
  std::optional<Bytes> encrypted_terms{};
  Bytes32 type_v_id{};
  std::optional<Bytes32> attestor_group{};
  std::optional<std::string> condition_type{};
  std::optional<std::string> oracle_pair{};
  std::optional<std::uint64_t> oracle_trigger_threshold_cents{};
  std::optional<std::string> oracle_trigger_direction{};
  std::optional<std::string> success_payment_wallet{};
  std::optional<std::uint64_t> success_payment_velkins{};
  std::optional<std::uint32_t> max_rate_bps{};
  std::optional<HedgeExecution> hedge_execution{};
  std::optional<bool> require_verified_attestors{};
  TESMIR_FIELDS(CreateConditionalAction, sender_pubkey, recipient_pubkey, amount_velkins, attestor_pubkeys,
                min_attestors, attestation_memo, valid_until, fallback, encrypted_terms, type_v_id, attestor_group,
                condition_type, oracle_pair, oracle_trigger_threshold_cents, oracle_trigger_direction,
                success_payment_wallet, success_payment_velkins, max_rate_bps, hedge_execution,
                require_verified_attestors)
};

// Tag 33 (AttestConditional): an attestor approves a conditional payment.
struct AttestConditionalAction {
  DilithiumPublicKey attestor_pubkey{};
  Bytes32 type_v_id{};
  std::optional<std::string> attestation_memo{};
  std::optional<std::uint64_t> release_amount_velkins{};
  TESMIR_FIELDS(AttestConditionalAction, attestor_pubkey, type_v_id, attestation_memo, release_amount_velkins)
};

// Kind of a ledger entry.
TESMIR_ENUM(LedgerEntryType, Decision, Summary, Audit, Milestone, SignOfLife, GuardianTransition, LifeUnconfirmed,
            BeneficiaryIdentified, IdentityVerified, IdentityRevoked)

// Tag 34 (CreateLedgerEntry): an author records an immutable entry (decision, audit, sign of life, identity
// verification and the like).
struct CreateLedgerEntryAction {
  DilithiumPublicKey author_pubkey{};
  std::optional<Bytes32> mandate_id{};
  std::optional<Bytes32> promise_id{};
  LedgerEntryType entry_type{};
  Bytes32 content_hash{};
  Bytes content_summary{};
  std::optional<Bytes32> promise_chain_hash{};
  std::optional<std::string> external_ref{};
  Bytes32 entry_id{};
  TESMIR_FIELDS(CreateLedgerEntryAction, author_pubkey, mandate_id, promise_id, entry_type, content_hash,
                content_summary, promise_chain_hash, external_ref, entry_id)
};

// ---------------------------------------------------------------------------------------
// Invoice refusal, escalation and failure

// Tag 40: the payer refuses an invoice addressed to it.
struct RejectInvoice {
  Bytes32 invoice_id{};
  std::optional<std::string> memo{};
  TESMIR_FIELDS(RejectInvoice, invoice_id, memo)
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

// ---------------------------------------------------------------------------------------
// Savings, deposit default and renewal, the staged vault

// Moves an amount from the spendable balance into the savings lock. It carries its amount,
// so it is never a bare tag.
struct CreateSavingsDeposit {
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(CreateSavingsDeposit, amount_velkins)
};

struct WithdrawSavings {
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(WithdrawSavings, amount_velkins)
};

struct DepositDefault {
  Bytes32 deposit_id{};
  TESMIR_FIELDS(DepositDefault, deposit_id)
};

struct DepositSetAutoRenew {
  Bytes32 deposit_id{};
  bool auto_renew{};
  TESMIR_FIELDS(DepositSetAutoRenew, deposit_id, auto_renew)
};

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

}  // namespace tesmir
