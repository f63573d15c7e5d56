#pragma once
// The loan verb and sweep sources name what the loan families share (common.hpp,
// document_view.hpp) without their namespace; the names they use are brought in here, one
// declaration each, for the folder. Only this folder's sources include it. A directive would
// hand the whole namespace to every later source of a batch; a declaration brings in the one
// name it lists, and the batch scan holds that no source of the folder defines one of these
// names for itself.
#include "state/families/loans/common.hpp"
#include "state/families/loans/document_view.hpp"

namespace tesmir::engine {

namespace {

using loans::account_of;
using loans::AuthorityGrantView;
using loans::check_loan_collateral;
using loans::check_loan_rate_limit;
using loans::credit_party;
using loans::debit_to_party;
using loans::deposit_max_rate;
using loans::flag_of;
using loans::is_v1_loan;
using loans::kDefaultDeMinimisVelkins;
using loans::kRescissionSecs;
using loans::kVelkinsPerQv;
using loans::loan_interest;
using loans::LoanDocumentView;
using loans::LoanEscrowView;
using loans::LoanRead;
using loans::LoanStageView;
using loans::LoanTransferFlag;
using loans::Party;
using loans::read_loan;
using loans::require_loan;
using loans::return_loan_collateral;
using records::set_member;  // as common.hpp brings it into loans
using loans::single_key_signs;
using loans::store_loan;
using loans::text_view;
using loans::v1_default_rule_refusal;
using loans::v1_loan_in_default;
using loans::verify_party_signature;
using loans::view_authority_grant;
using loans::view_loan_document;
using loans::view_loan_escrow;

}  // namespace

}  // namespace tesmir::engine
