/*
 * Holds the out-of-line half of the lock contract: the test for statuses whose value has left the
 * lock, the contract's passage through the shared record frame, and the errors for rows that
 * cannot be read or sit under the wrong key. The sign-of-life codec is instantiated here as well.
 */
#include "state/records/timelocks/timelock.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "state/records/timelocks/sign_of_life.hpp"

namespace tesmir::records {

bool is_terminal(const TimeLockStatus& s) {
  namespace t = timelock_status;
  // A status missing from this list counts as still locked, so a newly appended variant that pays
  // out must be added here by hand; the compiler will not ask for it.
  return std::holds_alternative<t::Claimed>(s) || std::holds_alternative<t::ClaimFinalized>(s) ||
         std::holds_alternative<t::ClaimSlashed>(s) || std::holds_alternative<t::Cancelled>(s) ||
         std::holds_alternative<t::Reverted>(s) || std::holds_alternative<t::ExecutorWithdrawn>(s) ||
         std::holds_alternative<t::OracleTriggered>(s) || std::holds_alternative<t::OracleExpiredClean>(s) ||
         std::holds_alternative<t::AnchorReleased>(s);
}

Bytes encode_timelock_contract(const TimeLockContract& c) { return encode_record(c); }

CodecResult<TimeLockContract> decode_timelock_contract(std::span<const std::uint8_t> value) {
  return decode_record<TimeLockContract>(value);
}

TesmirError undecodable_timelock_error(std::span<const std::uint8_t> key, std::size_t value_len,
                                       const CodecError& e) {
  return TesmirError::Serialization(fmt::format(
      "timelock record {} is undecodable ({} bytes): {}. This row is counted by the conservation walk, so it refuses "
      "every apply until it is readable.",
      crypto::hex_encode(key), value_len, e.detail));
}

TesmirError position_identity_error() { return TesmirError::Storage(std::string(kPositionIdentityText)); }

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::TimeLockContract)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::SignOfLifeRecord)
