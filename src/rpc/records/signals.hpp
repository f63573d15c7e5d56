#pragma once
// The answers of the signal registry's reads and of the receiving-keys reads, each written
// member by member in its declared order, every member always present (an absent one as
// null). Signed 128-bit values (samples, valid ranges) and velkin amounts are decimal text
// with a leading "-" when negative; ids are lower-case hexadecimal, accounts Base58.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"

namespace tesmir::state::signals {
struct ReceivingKeysRecord;
}

namespace tesmir::rpc {

// ---- receiving keys

// One receiving-keys record. The EVM address is written twice, under `arbitrum_address` and
// under `evm_address`, with the same text.
struct RpcReceivingKeys {
  AccountId account;
  json::HexBytes ltc_pubkey;
  std::string ltc_network;
  std::string arbitrum_address;
  std::string evm_address;
  std::uint64_t evm_chain_id = 0;
  std::uint16_t derivation_profile = 0;
  std::uint32_t schema_rev = 0;
  json::HexBytes ltc_pop;
  json::HexBytes evm_pop;
  json::Hex32 tx_id;
  std::uint64_t recorded_at = 0;
  std::uint64_t seq = 0;
  TESMIR_FIELDS(RpcReceivingKeys, account, ltc_pubkey, ltc_network, arbitrum_address, evm_address, evm_chain_id,
                derivation_profile, schema_rev, ltc_pop, evm_pop, tx_id, recorded_at, seq)
};

// The view of a stored record; cannot fail.
RpcReceivingKeys render_receiving_key(const state::signals::ReceivingKeysRecord& record);

// ---- one publisher's binding to one entry

struct RpcSignalDeposit {
  json::Hex32 lock_id;
  bool present = false;
  std::optional<std::string> status;  // the status's variant name
  std::optional<u128> amount_velkins;
  std::optional<std::int64_t> unlock_at;
  std::optional<std::uint32_t> cancellation_window_secs;
  TESMIR_FIELDS(RpcSignalDeposit, lock_id, present, status, amount_velkins, unlock_at, cancellation_window_secs)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct RpcSignalEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "halted", "resumed" or "authority_changed"
  std::int64_t at = 0;
  TESMIR_FIELDS(RpcSignalEvent, seq, kind, at)
};

struct RpcSchemaEvent {
  std::uint32_t rev = 0;
  std::uint64_t at = 0;
  TESMIR_FIELDS(RpcSchemaEvent, rev, at)
};

struct RpcSignalSource {
  json::Hex32 entry;
  AccountId publisher;
  std::uint64_t bound_at = 0;
  std::optional<AccountId> guardian;
  bool halted = false;
  RpcSignalDeposit deposit;
  std::vector<RpcSignalEvent> events;
  std::vector<RpcSchemaEvent> schema_events;
  std::int64_t chain_time = 0;
  std::optional<std::uint64_t> window_from_slot;
  std::optional<std::uint64_t> window_to_slot;
  std::vector<std::uint64_t> samples_present;
  std::vector<std::uint64_t> missing_slots;
  std::optional<std::uint64_t> last_sample_slot;
  std::optional<std::int64_t> last_sample_age_secs;
  TESMIR_FIELDS(RpcSignalSource, entry, publisher, bound_at, guardian, halted, deposit, events, schema_events,
                chain_time, window_from_slot, window_to_slot, samples_present, missing_slots, last_sample_slot,
                last_sample_age_secs)
};

// ---- samples

struct RpcSignalCorrection {
  std::uint64_t n = 0;
  i128 value = 0;
  std::uint32_t schema_rev = 0;
  std::int64_t recorded_at = 0;
  json::Hex32 tx_id;
  TESMIR_FIELDS(RpcSignalCorrection, n, value, schema_rev, recorded_at, tx_id)
  TESMIR_JSON_QUOTED(value)
};

struct RpcSignalSample {
  std::uint64_t slot = 0;
  i128 value = 0;
  std::uint32_t schema_rev = 0;
  std::int64_t recorded_at = 0;
  json::Hex32 tx_id;
  std::vector<RpcSignalCorrection> corrections;
  TESMIR_FIELDS(RpcSignalSample, slot, value, schema_rev, recorded_at, tx_id, corrections)
  TESMIR_JSON_QUOTED(value)
};

// ---- entries

struct RpcSignalEntry {
  json::Hex32 entry;
  std::string name;
  std::string quantity;
  std::string provider;
  std::uint8_t value_type = 0;
  std::uint8_t scale = 0;
  i128 valid_min = 0;
  i128 valid_max = 0;
  std::uint32_t slots_per_day = 0;
  std::uint64_t slot_len_secs = 0;
  std::uint32_t deadline_secs_after_slot = 0;
  std::uint32_t consumption_lifetime_slots = 0;
  std::uint32_t schema_rev = 0;
  std::vector<RpcSchemaEvent> schema_history;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(RpcSignalEntry, entry, name, quantity, provider, value_type, scale, valid_min, valid_max,
                slots_per_day, slot_len_secs, deadline_secs_after_slot, consumption_lifetime_slots, schema_rev,
                schema_history, created_at)
  TESMIR_JSON_QUOTED(valid_min, valid_max)
};

// ---- the sources of one entry, a page at a time

struct RpcSignalOrientation {
  std::string base;
  std::string quote;
  TESMIR_FIELDS(RpcSignalOrientation, base, quote)
};

struct RpcSourceDeposit {
  bool present = false;
  std::optional<std::int64_t> unlock_at;
  std::optional<u128> amount_velkins;
  TESMIR_FIELDS(RpcSourceDeposit, present, unlock_at, amount_velkins)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct RpcSignalSourceView {
  std::string publisher;  // the Base58 text exactly as the binding key holds it
  std::uint64_t bound_at = 0;
  bool halted = false;
  std::optional<AccountId> guardian;
  json::Hex32 deposit_lock_id;
  std::uint32_t schema_rev = 0;  // the entry's, the same on every source of a page
  RpcSourceDeposit deposit;
  TESMIR_FIELDS(RpcSignalSourceView, publisher, bound_at, halted, guardian, deposit_lock_id, schema_rev, deposit)
};

struct RpcSignalSourcePage {
  json::Hex32 entry;
  std::optional<RpcSignalOrientation> orientation;
  std::vector<RpcSignalSourceView> sources;
  std::optional<std::string> next_after;
  TESMIR_FIELDS(RpcSignalSourcePage, entry, orientation, sources, next_after)
};

}  // namespace tesmir::rpc
