#pragma once
// The signal registry's stored records, the one copy that the registry writes and every reader
// (the deed engine, the RPC reads) decodes. Every value but a counter is a u16 tag 1 followed
// by the canonical body of at most 65,536 bytes (under the "v2" keys too); a value is accepted
// only when encoding what it decodes to gives back its body byte for byte. Every refusal is a
// storage error "signal state {key}: {detail}", and an absent key is "no record", never a
// refusal. A counter is exactly 8 bytes, a u64 little-endian, with no tag. Nothing here writes:
// the encoders produce the values the registry's handler writes after all of its checks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/frame.hpp"
#include "state/shared_keys.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::state::signals {

inline constexpr std::uint16_t kSignalRecordTag = 1;
inline constexpr std::size_t kSignalBodyBudget = 65'536;

// A text or byte string of a signal record. Its declared length is charged to the record's
// byte budget before its bytes are read: a length the budget cannot hold is the size-limit
// fault, a length the value cannot back the end-of-file fault.
struct SignalText {
  std::string text;
  friend bool operator==(const SignalText&, const SignalText&) = default;
};
struct SignalBytes {
  Bytes bytes;
  friend bool operator==(const SignalBytes&, const SignalBytes&) = default;
};

}  // namespace tesmir::state::signals

namespace tesmir::wire {
void decode_signal_string(Reader& r, std::string& out);
void decode_signal_bytes(Reader& r, Bytes& out);
template <>
struct Codec<::tesmir::state::signals::SignalText> {
  using T = ::tesmir::state::signals::SignalText;
  static void encode(Writer& w, const T& v) { Codec<std::string>::encode(w, v.text); }
  static void decode(Reader& r, T& v) { decode_signal_string(r, v.text); }
  static std::size_t size(const T& v) { return 8 + v.text.size(); }
};
template <>
struct Codec<::tesmir::state::signals::SignalBytes> {
  using T = ::tesmir::state::signals::SignalBytes;
  static void encode(Writer& w, const T& v) { Codec<Bytes>::encode(w, v.bytes); }
  static void decode(Reader& r, T& v) { decode_signal_bytes(r, v.bytes); }
  static std::size_t size(const T& v) { return 8 + v.bytes.size(); }
};
}  // namespace tesmir::wire

namespace tesmir::state::signals {

// ---------------------------------------------------------------------------------------
// Keys: an entry, lock or transaction id as 64 lower-case hex digits, an account as Base58,
// slots and sequence numbers as 20 digits, revisions as 10 and correction numbers as 4, so
// that byte order is numeric order.

std::string signal_entry_key(const Bytes32& entry);
std::string signal_entry_name_key(std::string_view name);
std::string signal_revision_key(const Bytes32& entry, std::uint32_t rev);
std::string signal_orientation_key(const Bytes32& entry);
std::string signal_bind_key(const Bytes32& entry, const AccountId& publisher);
using state::signal_binds_of_key;
std::string signal_deposit_used_key(const Bytes32& lock_id);
std::string signal_sample_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t slot);
std::string signal_correction_seq_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t slot);
using state::signal_correction_key;
std::string signal_event_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t seq);
using state::signal_event_prefix;
using state::signal_event_seq_key;
std::string signal_health_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t seq);
std::string signal_health_seq_key(const Bytes32& entry, const AccountId& publisher);
std::string signal_health_window_key(const Bytes32& entry, const AccountId& publisher);
std::string signal_receiving_keys_key(const AccountId& account);
std::string signal_receiving_keys_id_key(const Bytes32& tx_id);
std::string signal_receiving_keys_log_key(const AccountId& account, std::uint64_t seq);
std::string signal_receiving_keys_seq_key(const AccountId& account);

// ---------------------------------------------------------------------------------------
// The record rule

// "signal state {key}: {detail}", a storage error.
TesmirError signal_state_error(std::string_view key, std::string_view detail);

// The canonical body (without the tag), measured against `budget` before one allocation.
template <class T>
records::CodecResult<Bytes> encode_signal_body(const T& v, std::size_t budget = kSignalBodyBudget) {
  if (wire::encoded_size(v) > budget) return std::unexpected(records::CodecError{std::string(records::kSizeLimitText)});
  return wire::encode(v);
}
// The stored value the registry writes: the tag, then the body; a body past the budget is
// refused with "signal encoding: " and the fault text.
template <class T>
Result<Bytes> encode_signal_value(const T& v) {
  auto body = encode_signal_body(v);
  if (!body) return fail(TesmirError::Serialization("signal encoding: " + body.error().detail));
  Bytes out;
  out.reserve(2 + body->size());
  out.push_back(static_cast<std::uint8_t>(kSignalRecordTag));
  out.push_back(static_cast<std::uint8_t>(kSignalRecordTag >> 8));
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

namespace detail {
// The length and tag checks: nothing on success, else the detail.
std::optional<std::string> check_signal_header(std::span<const std::uint8_t> value);
// The reader over the body that charges the budget: a body past the budget is read only as far
// as the budget reaches, so reading past it reports the size limit.
wire::Reader signal_body_reader(std::span<const std::uint8_t> value);
bool body_equals(const Bytes& encoded, std::span<const std::uint8_t> value);
}  // namespace detail

template <class T>
Result<T> decode_signal_record(std::span<const std::uint8_t> value, std::string_view key) {
  if (auto bad = detail::check_signal_header(value)) return fail(signal_state_error(key, *bad));
  wire::Reader r = detail::signal_body_reader(value);
  T v{};
  wire::decode_from(r, v);
  if (!r.ok()) return fail(signal_state_error(key, r.error()));
  if (r.position() != value.size() - 2) return fail(signal_state_error(key, records::kTrailingBytesText));
  auto again = encode_signal_body(v);
  if (!again) return fail(signal_state_error(key, again.error().detail));
  if (!detail::body_equals(*again, value)) return fail(signal_state_error(key, "non-canonical encoding"));
  return v;
}

// ---------------------------------------------------------------------------------------
// Entries, names, revisions and orientations

struct SchemaHistoryItem {
  std::uint32_t rev = 0;
  std::uint64_t at = 0;  // the chain time from which the revision holds
  TESMIR_FIELDS(SchemaHistoryItem, rev, at)
};

// 90 bytes of body, its three strings and 12 per history item. Its id is the transaction that
// created it.
struct SignalEntry {
  SignalText name;
  SignalText quantity;  // the measured quantity with its unit; compared sources carry equal texts
  SignalText provider;
  std::uint8_t value_type = 0;
  std::uint8_t scale = 0;
  i128 valid_min = 0;
  i128 valid_max = 0;
  std::uint32_t slots_per_day = 0;
  std::uint32_t deadline_secs_after_slot = 0;
  std::uint32_t consumption_lifetime_slots = 0;
  std::uint32_t schema_rev = 0;
  std::vector<SchemaHistoryItem> schema_history;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(SignalEntry, name, quantity, provider, value_type, scale, valid_min, valid_max, slots_per_day,
                deadline_secs_after_slot, consumption_lifetime_slots, schema_rev, schema_history, created_at)
};
// 86,400 / slots_per_day, a zero count read as one.
std::uint32_t slot_len_secs(const SignalEntry& e);

// The entry that holds a name; 32 bytes.
struct EntryNameIndex {
  Bytes32 entry{};
  TESMIR_FIELDS(EntryNameIndex, entry)
};

// One schema revision of an entry; 12 bytes.
struct RevisionRecord {
  std::uint32_t rev = 0;
  std::int64_t at = 0;
  TESMIR_FIELDS(RevisionRecord, rev, at)
};

struct OrientationRecord {
  SignalText base;
  SignalText quote;
  TESMIR_FIELDS(OrientationRecord, base, quote)
};

Result<SignalEntry> decode_signal_entry(std::span<const std::uint8_t> value, std::string_view key);
Result<std::optional<SignalEntry>> load_signal_entry(const StateDb& db, const Bytes32& entry);
// The same reader under a key the caller has built.
Result<std::optional<SignalEntry>> load_signal_entry_at(const StateDb& db, std::string_view key);
Result<std::optional<OrientationRecord>> load_signal_orientation(const StateDb& db, const Bytes32& entry);

// ---------------------------------------------------------------------------------------
// Bindings, their logs, samples, deposit uses and counters

// 42 bytes, 74 with a guardian.
struct SignalBinding {
  Bytes32 deposit_lock_id{};
  std::optional<AccountId> guardian;
  std::uint64_t bound_at = 0;
  bool halted = false;
  TESMIR_FIELDS(SignalBinding, deposit_lock_id, guardian, bound_at, halted)
};

// Event n of a binding's event log (1 halted, 2 resumed, 3 the publisher's authority
// changed); 9 bytes of body.
struct SignalEvent {
  std::uint8_t kind = 0;
  std::int64_t at = 0;
  TESMIR_FIELDS(SignalEvent, kind, at)
};

// Record n of a binding's health log; 9 bytes of body.
struct HealthRecord {
  bool halted = false;  // false: a resumption
  std::uint64_t at = 0;
  TESMIR_FIELDS(HealthRecord, halted, at)
};

// The entry slot in which a binding last changed state, and how many changes it has seen.
struct HealthWindow {
  std::uint64_t slot = 0;
  std::uint8_t count = 0;
  TESMIR_FIELDS(HealthWindow, slot, count)
};

// One sample of one slot, an original or a correction; 60 bytes of body.
struct SampleRecord {
  i128 value = 0;
  std::uint32_t schema_rev = 0;
  std::int64_t recorded_at = 0;
  Bytes32 tx_id{};
  TESMIR_FIELDS(SampleRecord, value, schema_rev, recorded_at, tx_id)
};

// Marks a deposit lock as backing one binding; 64 bytes.
struct DepositUse {
  Bytes32 entry{};
  AccountId publisher{};
  TESMIR_FIELDS(DepositUse, entry, publisher)
};

Result<SignalBinding> decode_signal_binding(std::span<const std::uint8_t> value, std::string_view key);
Result<std::optional<SignalBinding>> decode_signal_binding(const StateDb& db, const Bytes32& entry,
                                                           const AccountId& publisher);
Result<std::optional<HealthRecord>> load_health_record(const StateDb& db, const Bytes32& entry,
                                                       const AccountId& publisher, std::uint64_t seq);
Result<std::optional<HealthWindow>> load_health_window(const StateDb& db, std::string_view key);
Result<std::optional<SampleRecord>> load_sample_record(const StateDb& db, std::string_view key);
Result<std::optional<DepositUse>> load_deposit_use(const StateDb& db, const Bytes32& lock_id);
// The entries a publisher is bound to, in binding order: a u64 count, then the ids.
Result<std::optional<std::vector<Bytes32>>> load_signal_id_list(const StateDb& db, std::string_view key);

// Exactly 8 bytes, u64 little-endian, no tag. 0 when absent.
Result<std::uint64_t> read_counter_u64(const StateDb& db, std::string_view key);
Bytes encode_counter_u64(std::uint64_t n);
// The committed clock as the signal views read it: the store's own reader, but a mark of
// another width is the signal-state fault "clock is not 8 bytes". 0 when absent.
Result<Timestamp> read_chain_time_high_water(const StateDb& db);

// ---------------------------------------------------------------------------------------
// Receiving keys

struct ReceivingKeys {
  AccountId account{};
  std::uint32_t schema_rev = 0;
  records::LtcNetwork ltc_network = records::LtcNetwork::Mainnet;
  SignalBytes ltc_pubkey;
  std::uint64_t evm_chain_id = 0;
  Bytes20 evm_address{};
  std::uint16_t derivation_profile = 0;
  SignalBytes ltc_pop;
  SignalBytes evm_pop;
  TESMIR_FIELDS(ReceivingKeys, account, schema_rev, ltc_network, ltc_pubkey, evm_chain_id, evm_address,
                derivation_profile, ltc_pop, evm_pop)
};

// The nine fields as posted, then the record's own three.
struct ReceivingKeysRecord {
  ReceivingKeys keys;
  Bytes32 tx_id{};  // also the descriptor id a deed pins
  std::uint64_t recorded_at = 0;
  std::uint64_t seq = 0;
  TESMIR_FIELDS(ReceivingKeysRecord, keys, tx_id, recorded_at, seq)
};

// Names the history record a posting transaction wrote; 40 bytes.
struct ReceivingKeysIdIndex {
  AccountId account{};
  std::uint64_t seq = 0;
  TESMIR_FIELDS(ReceivingKeysIdIndex, account, seq)
};

Result<std::optional<ReceivingKeysRecord>> load_receiving_keys_record(const StateDb& db, std::string_view key);
Result<std::optional<ReceivingKeysIdIndex>> load_receiving_keys_id_index(const StateDb& db, const Bytes32& tx_id);

// ---------------------------------------------------------------------------------------
// Body encoders (the readers' re-encoding step) and the versioned values the registry writes.

records::CodecResult<Bytes> encode_signal_entry_body(const SignalEntry& e);
records::CodecResult<Bytes> encode_signal_binding_body(const SignalBinding& b);
records::CodecResult<Bytes> encode_sample_record_body(const SampleRecord& s);
records::CodecResult<Bytes> encode_deposit_use_body(const Bytes32& entry, const AccountId& publisher);
records::CodecResult<Bytes> encode_orientation_record_body(const OrientationRecord& o);
records::CodecResult<Bytes> encode_receiving_keys_id_body(const AccountId& account, std::uint64_t seq);
records::CodecResult<Bytes> encode_receiving_keys_record_body(const ReceivingKeysRecord& r);
Bytes encode_signal_id_list(std::span<const Bytes32> ids);

Result<Bytes> encode_signal_entry_record(const SignalEntry& e);
Result<Bytes> encode_signal_binding_record(const SignalBinding& b);
Result<Bytes> encode_deposit_use_record(const DepositUse& d);
Result<Bytes> encode_binds_of_record(std::span<const Bytes32> ids);
Result<Bytes> encode_sample_record(const SampleRecord& s);
Result<Bytes> encode_orientation_record(const OrientationRecord& o);
Result<Bytes> encode_health_record(const HealthRecord& h);
Result<Bytes> encode_health_window(const HealthWindow& w);

}  // namespace tesmir::state::signals
