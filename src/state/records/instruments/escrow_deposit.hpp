#pragma once
// The writer's form of an escrow deposit or a loan's collateral row in `escrow_deposits`: a
// compact JSON object with its members in ascending name order, the amount as a decimal
// string. Readers take the row as any JSON value (the conservation walk names the members it
// needs), so rows written by other versions still read.
#include <string>

#include "core/json/annotations.hpp"
#include "core/types.hpp"

namespace tesmir::records {

struct EscrowDeposit {
  u128 amount_velkins = 0;
  Timestamp expires_at = 0;  // always 0 in a collateral row
  std::string lender_wallet;
  TESMIR_FIELDS(EscrowDeposit, amount_velkins, expires_at, lender_wallet)
  TESMIR_JSON_QUOTED(amount_velkins)
};

}  // namespace tesmir::records
