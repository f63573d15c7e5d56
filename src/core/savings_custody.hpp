#pragma once
// The two custody amounts of a savings lock: the pledged principal
// (`mint_authority_pledged_velkins`) and the realized yield credited to it
// (`shared_yield_velkins`). A withdrawal debits principal first, then yield; a realized-yield
// credit raises the yield alone. Every check runs before either amount changes, so a refused
// operation leaves the lock as it was.
#include "core/int128.hpp"
#include "core/result.hpp"

namespace tesmir {

// Debits `amount` from principal, then yield. Refuses a zero amount ("Savings withdrawal must
// be positive"), a principal and yield whose sum overflows 128 bits (whatever the amount), and
// an amount above that sum ("Insufficient savings balance").
Result<void> savings_withdraw(u128& principal, u128& yield, u128 amount);

// Raises the yield by `credit`; refuses a sum that overflows 128 bits.
Result<void> savings_credit_realized_yield(u128& yield, u128 credit);

// SavingsLock::withdraw_velkins and SavingsLock::credit_realized_yield over any lock record
// that holds the two amounts under their stored names.
template <class Lock>
Result<void> withdraw_velkins(Lock& lock, u128 amount) {
  return savings_withdraw(lock.mint_authority_pledged_velkins, lock.shared_yield_velkins, amount);
}
template <class Lock>
Result<void> credit_realized_yield(Lock& lock, u128 credit) {
  return savings_credit_realized_yield(lock.shared_yield_velkins, credit);
}

}  // namespace tesmir
