#pragma once
// The one way the escrow of an accepted friendly loan leaves its hold to the lender side
// when the loan is given up (a write-off by verb or a charge-off): to the float wallet for a
// float-fronted loan, else to the lender, as a staged credit. The texts of each caller differ.
#include <string_view>

#include "core/result.hpp"
#include "state/engine/verb.hpp"
#include "state/families/loans/texts.hpp"
#include "state/records/loans/friendly_loan.hpp"

namespace tesmir::engine::friendly {

struct PayoutTexts {
  LoansText float_unreleasable;
  std::string_view float_overflow;
  LoansText lender_unreleasable;
  std::string_view lender_overflow;
};

// True when the escrow went to the float wallet.
Result<bool> pay_out_escrow(const VerbCtx& c, const records::FriendlyLoanRecord& loan, const PayoutTexts& texts);

// Forbearance in force at `now`: suspended, and either open-ended or not yet over.
bool under_forbearance(bool suspended, const std::optional<std::uint64_t>& until, std::uint64_t now);

}  // namespace tesmir::engine::friendly
