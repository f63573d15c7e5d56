#pragma once
// The replies to a loan offer (acceptance, decline, withdrawal) and the change of a loan's
// authorised payers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"

namespace tesmir {

// One change to a loan's list of authorised payers.
namespace payer_update_action {
struct Add {
  AccountId wallet{};
  std::optional<std::string> description{};
  TESMIR_FIELDS(Add, wallet, description)
};

struct Remove {
  AccountId wallet{};
  TESMIR_FIELDS(Remove, wallet)
};

struct Replace {
  AccountId old_wallet{};
  AccountId new_wallet{};
  std::optional<std::string> description{};
  TESMIR_FIELDS(Replace, old_wallet, new_wallet, description)
};

}  // namespace payer_update_action
using PayerUpdateAction =
    std::variant<payer_update_action::Add, payer_update_action::Remove, payer_update_action::Replace>;

// Tag 42: the borrower accepts an offer.
struct LoanAcceptance {
  Bytes32 loan_id{};
  std::uint64_t accepted_at{};
  DilithiumSignature borrower_signature{};
  bool age_confirmed{};
  TESMIR_FIELDS(LoanAcceptance, loan_id, accepted_at, borrower_signature, age_confirmed)
};

// Tag 43: the borrower declines an offer.
struct LoanDecline {
  Bytes32 loan_id{};
  std::optional<std::string> reason{};
  std::uint64_t declined_at{};
  DilithiumSignature borrower_signature{};
  TESMIR_FIELDS(LoanDecline, loan_id, reason, declined_at, borrower_signature)
};

// Tag 44: the lender withdraws an offer.
struct LoanOfferWithdrawn {
  Bytes32 loan_id{};
  std::optional<std::string> reason{};
  std::uint64_t withdrawn_at{};
  DilithiumSignature lender_signature{};
  TESMIR_FIELDS(LoanOfferWithdrawn, loan_id, reason, withdrawn_at, lender_signature)
};

// Tag 45: lender and borrower change who, besides the borrower, may pay the loan.
struct LoanPayerUpdate {
  Bytes32 loan_id{};
  PayerUpdateAction update{};
  std::optional<std::string> reason{};
  DilithiumSignature lender_signature{};
  DilithiumSignature borrower_signature{};
  TESMIR_FIELDS(LoanPayerUpdate, loan_id, update, reason, lender_signature, borrower_signature)
};

}  // namespace tesmir
