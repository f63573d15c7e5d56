#pragma once
// Values the native reference hosts keep in the meta tree: the M4 deed horizon floor and the
// shell activation latch, the signal-fee counters, and the floor that makes the signal-fee
// parameters down-only. Readers refuse a present but unreadable value; defaults apply only
// to absent keys. Beside them, the keys of the M4 records and the gates and governed
// parameters the deed engine, the RPC reads and the fee code share; a gate that cannot read
// its slot or latch passes the error up and never answers "open".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {

class StateDb;

inline constexpr std::string_view kM4HorizonFloorKey = "native_reference_m4:horizon_floor";
inline constexpr std::string_view kM4ShellLatchKey = "native_reference_m4:shell_activated";
inline constexpr std::string_view kSignalFeeFloorKey = "signal_fee_floor";

// The deed engine's fixed limits, whatever the chain state; the deed limits a wallet reads
// are these same numbers.
inline constexpr std::uint64_t kDeedMaxCatchupSlots = 48;  // slots one valuation call judges
inline constexpr Timestamp kDeedGraceSecs = 86'400;        // the receiver's grace after maturity
inline constexpr std::uint64_t kDeedMaxCloseWindowSecs = 43'200;
inline constexpr std::size_t kDeedMaxAttestors = 3;

struct SignalFeeFloor {
  std::uint64_t halving_years = 0;
  std::uint64_t receipts_base = 0;
  std::uint32_t halvings_to_zero = 0;
  u128 foreign_velkins = 0;
  TESMIR_FIELDS(SignalFeeFloor, halving_years, receipts_base, halvings_to_zero, foreign_velkins)
};
using SignalFeeSlots = SignalFeeFloor;

struct SignalFeeState {
  std::optional<std::uint64_t> activation_day;
  std::uint64_t paid_receipts = 0;
  std::uint32_t effective_k = 0;
  std::optional<SignalFeeFloor> floor;
  friend bool operator==(const SignalFeeState&, const SignalFeeState&) = default;
};

// A meta write the caller performs with put_meta.
struct MetaWrite {
  std::string key;
  Bytes value;
  friend bool operator==(const MetaWrite&, const MetaWrite&) = default;
};

// The 11-byte M4 small record: version 4, kind 4 (horizon floor), the value little-endian.
Bytes encode_tagged_u64(std::uint64_t v);
// The 38-byte version-1 floor record.
Bytes encode_signal_fee_floor(const SignalFeeFloor& floor);
// Whether `value` lies in the slot's down-only range; false for a name outside the table.
bool signal_fee_slot_in_range(std::string_view slot, std::uint64_t value);
// Whether a proposed value is at most the floor's field of its slot.
bool signal_fee_within_floor(u128 value, std::string_view slot, const SignalFeeFloor& floor);

// ---- keys: ids in lower-case hex, two digits per byte in stored order; the first id of every
// pair is the committed chain identity
inline constexpr std::string_view kM4Prefix = "native_reference_m4:";
inline constexpr std::string_view kFeeReserveV2Prefix = "reserve_2:native_reference_fee_reserve:v2:";

// Appends the 64 hex digits of `id`.
void write_id_hex(std::string& out, const Bytes32& id);
// The two ids' hex joined by one colon (129 characters).
std::string hex_pair_key(const Bytes32& a, const Bytes32& b);

std::string m4_deed_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed);
std::string m4_posted_key(std::string_view prefix, const Bytes32& chain, const Bytes32& posting);
std::string m4_posted_plain_key(std::string_view prefix, const Bytes32& chain, const Bytes32& posting);
std::string m4_intent_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed, std::uint64_t slot,
                          std::uint32_t kind);
std::string m4_corpus_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed, std::uint32_t seq);
std::string m4_delivery_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed, std::uint32_t seq);
std::string m4_evidence_key(std::string_view prefix, const Bytes32& chain, const Bytes32& evidence);
// `network` is "ltc" for the Litecoin main network and "tltc" for its test network.
std::string m4_outpoint_key(std::string_view prefix, std::string_view network, const Bytes32& txid,
                            std::uint32_t index);
inline std::string_view ltc_network_tag(bool testnet) { return testnet ? "tltc" : "ltc"; }
// The deed's fee reserve, outside the M4 prefix.
std::string fee_reserve_key_v2(const Bytes32& chain, const Bytes32& deed);

// ---- gates and governed parameters, read fresh at every call
// Whether the deed shell is active at apply time `now`: its activation slot claimed, set and
// reached, `now` not negative.
Result<bool> deed_shell_active(const StateDb& db, Timestamp now);
// The stored activation latch answers first; it keeps the shell open whatever later happens to
// the slot.
Result<bool> deed_shell_active_latched(const StateDb& db, Timestamp now);
// The governed deed horizon: 365 days while unclaimed; a claimed value outside one day to one
// hundred years is refused by name, never clamped.
Result<std::uint64_t> deed_max_horizon_secs(const StateDb& db);
// The four signal-fee parameters: the slots (or their defaults), each capped by the stored
// floor record's value when there is one.
Result<SignalFeeSlots> signal_fee_schedule(const StateDb& db);
// The same from the slots and the fee state already read, in that order, by the caller.
SignalFeeSlots floored_signal_fee_schedule(SignalFeeSlots slots, const SignalFeeState& state);

}  // namespace tesmir::state
