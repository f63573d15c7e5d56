#pragma once
// Small pure operations other subsystems share: the meta keys of the signal registry, the
// check that a strategy orientation names two distinct well-formed codes, and two
// conversions of an error into the error its caller returns. None reads anything but its
// arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir {
class TesmirError;
}

namespace tesmir::state {

class SettlementHostError;

// "signal_binds_of:" + account.
std::string signal_binds_of_key(const AccountId& account);
// "signal_event:v1:" + entry + ":" + account + ":" (the events follow as 20-digit numbers).
std::string signal_event_prefix(const Bytes32& entry_id, const AccountId& account);
// "signal_event_seq:v1:" + entry + ":" + account.
std::string signal_event_seq_key(const Bytes32& entry_id, const AccountId& account);
// "signal_correction:v1:" + entry + ":" + account + ":" + slot (20 digits) + ":" + ordinal
// (at least 4 digits, never cut).
std::string signal_correction_key(const Bytes32& entry_id, const AccountId& account, std::uint64_t slot,
                                  std::uint64_t ordinal);

// Both codes 1 to 16 bytes of A-Z0-9, and not the same code.
bool orientation_codes_distinct(std::string_view first, std::string_view second);

// The settlement hosts' storage failure carrying the error's whole message.
SettlementHostError settlement_storage_failure(TesmirError error);

// Other with the reader's description, and " at line {l} column {c}" when a line is known.
TesmirError other_error_from_json(json::Error error);

}  // namespace tesmir::state
