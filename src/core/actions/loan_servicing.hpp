#pragma once
// A loan's life after origination (default, reinstatement, write-off, early payoff,
// completion, the lender's memo, exit), payment channels, the secondary market and
// rescission, credit-history visibility and purge, loan flags, the accredited-lender
// registry and milestone draws.
//
// A loan is named by 32 raw bytes in some verbs and by its text form in others; the two
// are different encodings and each verb keeps the form it was defined with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/transfer_timelock.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

TESMIR_ENUM(LoanPaymentType, InterestOnly, PrincipalOnly, PrincipalAndInterest, BulletFinal, Custom)

// One stage of a loan's payment schedule; always 28 bytes on the wire.
struct LoanPaymentStage {
  std::uint64_t due_at{};
  std::uint64_t amount_qv{};
  // A one-variant enumeration, so always index 0 on the wire.
  PayAsDenomination pay_as{};
  LoanPaymentType payment_type{};
  std::uint32_t stage_index{};
  TESMIR_FIELDS(LoanPaymentStage, due_at, amount_qv, pay_as, payment_type, stage_index)
};

// Private, the default, keeps a wallet's credit history from others.
TESMIR_ENUM(CreditVisibility, Private, Public)

// A loan missed a payment stage beyond its grace period.
struct DefaultRecord {
  Bytes32 loan_id{};
  std::uint32_t missed_stage_index{};
  std::uint64_t missed_amount_qv{};
  std::uint32_t days_overdue{};
  std::uint64_t outstanding_balance_qv{};
  std::uint32_t stages_remaining{};
  std::uint64_t defaulted_at{};
  std::string memo;  // always present, may be empty
  TESMIR_FIELDS(DefaultRecord, loan_id, missed_stage_index, missed_amount_qv, days_overdue, outstanding_balance_qv,
                stages_remaining, defaulted_at, memo)
};

// Both parties reinstate a defaulted loan with a cure payment and a new schedule.
struct LoanReinstatement {
  Bytes32 loan_id{};
  std::uint64_t cure_amount_qv{};
  std::vector<LoanPaymentStage> new_stages;
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanReinstatement, loan_id, cure_amount_qv, new_stages, memo)
};

struct LoanWriteOff {
  Bytes32 loan_id{};
  std::uint64_t outstanding_balance_qv{};
  std::uint64_t write_off_date{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanWriteOff, loan_id, outstanding_balance_qv, write_off_date, memo)
};

struct LoanEarlyPayoff {
  Bytes32 loan_id{};
  std::uint64_t payoff_amount_qv{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanEarlyPayoff, loan_id, payoff_amount_qv, memo)
};

struct LoanCompletion {
  Bytes32 loan_id{};
  std::uint64_t total_paid_qv{};
  std::uint64_t completion_date{};
  std::uint32_t stages_completed{};
  std::string memo;  // always present, may be empty
  TESMIR_FIELDS(LoanCompletion, loan_id, total_paid_qv, completion_date, stages_completed, memo)
};

// The lender's note on a default record.
struct LenderMemo {
  Bytes32 loan_id{};
  Bytes32 default_record_id{};
  std::string memo;
  DilithiumSignature lender_signature;
  TESMIR_FIELDS(LenderMemo, loan_id, default_record_id, memo, lender_signature)
};

struct ChannelOpen {
  Bytes32 channel_id{};
  AccountId counterparty;
  std::uint64_t locked_velkins{};
  std::optional<std::string> metadata;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChannelOpen, channel_id, counterparty, locked_velkins, metadata, ext)
};

struct ChannelClose {
  Bytes32 channel_id{};
  // Signed: the net may run either way between the two parties.
  std::int64_t net_settlement_velkins{};
  std::uint64_t payment_count{};
  Bytes32 final_state_hash{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChannelClose, channel_id, net_settlement_velkins, payment_count, final_state_hash, ext)
};

struct LoanExit {
  Bytes32 loan_id{};
  DilithiumSignature exiting_party_signature;
  TESMIR_FIELDS(LoanExit, loan_id, exiting_party_signature)
};

// Sells a loan to a new lender.
struct LoanTransfer {
  std::string loan_id;
  std::string new_lender_wallet;
  std::uint64_t transfer_price_velkins{};
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(LoanTransfer, loan_id, new_lender_wallet, transfer_price_velkins, memo, ext)
};

struct LoanRescissionCancel {
  std::string loan_id;
  std::string cancelled_by;
  std::optional<std::string> reason;
  TESMIR_FIELDS(LoanRescissionCancel, loan_id, cancelled_by, reason)
};

// Waives the rest of the rescission period so the loan is active at once.
struct LoanRescissionWaive {
  std::string loan_id;
  std::string waived_by;
  TESMIR_FIELDS(LoanRescissionWaive, loan_id, waived_by)
};

// The latest entry for a wallet is the one in force.
struct CreditVisibilityUpdate {
  std::string wallet_address;
  CreditVisibility visibility{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditVisibilityUpdate, wallet_address, visibility, ext)
};

struct LoanFlagPost {
  Bytes32 loan_id{};
  std::string flag_type;
  std::string posted_by;
  std::optional<std::string> memo;
  std::optional<std::string> dispute_annotation;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(LoanFlagPost, loan_id, flag_type, posted_by, memo, dispute_annotation, ext)
};

// A permanent purge of a wallet's payment detail; the submitter acknowledges that.
struct CreditHistoryPurge {
  std::string wallet_address;
  std::optional<std::string> reason;
  bool acknowledged_irreversible{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditHistoryPurge, wallet_address, reason, acknowledged_irreversible, ext)
};

struct AccreditedLenderRegister {
  std::string lender_wallet;
  std::string institution_name;
  std::string jurisdiction;
  std::optional<std::string> license_reference;
  std::uint32_t credit_weight_multiplier{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AccreditedLenderRegister, lender_wallet, institution_name, jurisdiction, license_reference,
                credit_weight_multiplier, ext)
};

struct AccreditedLenderRevoke {
  std::string lender_wallet;
  std::optional<std::string> reason;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AccreditedLenderRevoke, lender_wallet, reason, ext)
};

// Asks for a milestone draw on a loan.
struct DrawRequest {
  std::string loan_id;
  std::uint64_t amount_velkins{};
  std::optional<std::string> proof_hash;
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DrawRequest, loan_id, amount_velkins, proof_hash, memo, ext)
};

struct DrawApproval {
  std::string loan_id;
  std::string draw_request_tx_id;
  std::uint64_t amount_velkins{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DrawApproval, loan_id, draw_request_tx_id, amount_velkins, ext)
};

struct DrawDecline {
  std::string loan_id;
  std::string draw_request_tx_id;
  std::optional<std::string> reason;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DrawDecline, loan_id, draw_request_tx_id, reason, ext)
};

}  // namespace tesmir
