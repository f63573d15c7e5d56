#pragma once
// A time lock with a claim window whose unclaimed amount is forwarded: an e-mail lock (a marker,
// no acceptance window) or a plain one whose maturity acceptance window closes before its claim
// window does. Both local-fault suites reach the lock-window and e-mail-lock targets through it.
#include "core/actions/timelocks.hpp"
#include "core/types.hpp"

namespace tesmir::engine::testing {

inline TimeLockCreate window_lock(const Bytes& recipient, const AccountId& forward_to, Timestamp now, bool email) {
  TimeLockCreate l;
  l.recipient = recipient;
  l.amount = email ? 300 : 500;
  l.unlock_at = now + 17;
  l.claim_window_secs = 20;
  l.unclaimed_action = unclaimed_action::ForwardTo{forward_to};
  if (email) {
    Bytes marker(33, 0x17);
    marker[0] = 0xC5;
    l.lock_marker = marker;
  } else {
    l.maturity_acceptance_window_secs = 15;
  }
  return l;
}

}  // namespace tesmir::engine::testing
