#pragma once
// The plain transfer of velkins from the sender to one account (tag 0).
#include <cstdint>
#include <optional>
#include <string>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Tag 0: sends `amount` velkins from the sender to the account `to`.
struct Transfer {
  AccountId to{};
  Balance amount{};
  std::optional<std::string> memo{};
  bool memo_encrypted{};
  bool memo_public{};
  std::optional<std::uint64_t> pay_as_amount_cents{};
  std::optional<PayAsDenomination> pay_as{};
  std::optional<std::uint64_t> offer_window_secs{};
  std::optional<Bytes32> payment_reference{};
  TESMIR_FIELDS(Transfer, to, amount, memo, memo_encrypted, memo_public, pay_as_amount_cents, pay_as, offer_window_secs,
                payment_reference)
};

}  // namespace tesmir
