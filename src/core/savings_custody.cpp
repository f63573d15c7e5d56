#include "core/savings_custody.hpp"

namespace tesmir {

Result<void> savings_withdraw(u128& principal, u128& yield, u128 amount) {
  if (amount == 0) return fail(TesmirError::Other("Savings withdrawal must be positive"));
  auto total = checked_add(principal, yield);
  if (!total) return fail(TesmirError::ArithmeticOverflow("savings principal plus realized interest"));
  if (amount > *total) return fail(TesmirError::Other("Insufficient savings balance"));
  const u128 from_principal = amount < principal ? amount : principal;
  principal -= from_principal;
  yield -= amount - from_principal;
  return {};
}

Result<void> savings_credit_realized_yield(u128& yield, u128 credit) {
  auto sum = checked_add(yield, credit);
  if (!sum) return fail(TesmirError::ArithmeticOverflow("savings shared-yield credit"));
  yield = *sum;
  return {};
}

}  // namespace tesmir
