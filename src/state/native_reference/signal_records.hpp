#pragma once
// Readers of the signal registry's stored records, exactly as the registry writes them: a u16
// tag 1, then the canonical body of at most 65,536 bytes (under the "v2" keys too). A value is
// accepted only when encoding what it decodes to gives back its body byte for byte; every
// refusal is a storage error "signal state {key}: {detail}", and an absent key is "no record",
// never a refusal. Nothing here writes; the encoders are the registry's body encoders and the
// readers' re-encoding step.
//
// Besides the records: the admission of an original sample into the deed engine, the health
// log walk, the counters and the receiving-key rows a funding intent pins.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/deed_state.hpp"
#include "state/records/frame.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::state::native_reference {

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

}  // namespace tesmir::state::native_reference

namespace tesmir::wire {
void decode_signal_string(Reader& r, std::string& out);
void decode_signal_bytes(Reader& r, Bytes& out);
template <>
struct Codec<::tesmir::state::native_reference::SignalText> {
  using T = ::tesmir::state::native_reference::SignalText;
  static void encode(Writer& w, const T& v) { Codec<std::string>::encode(w, v.text); }
  static void decode(Reader& r, T& v) { decode_signal_string(r, v.text); }
  static std::size_t size(const T& v) { return 8 + v.text.size(); }
};
template <>
struct Codec<::tesmir::state::native_reference::SignalBytes> {
  using T = ::tesmir::state::native_reference::SignalBytes;
  static void encode(Writer& w, const T& v) { Codec<Bytes>::encode(w, v.bytes); }
  static void decode(Reader& r, T& v) { decode_signal_bytes(r, v.bytes); }
  static std::size_t size(const T& v) { return 8 + v.bytes.size(); }
};
}  // namespace tesmir::wire

namespace tesmir::state::native_reference {

// ---------------------------------------------------------------------------------------
// Keys: an entry id as 64 lower-case hex digits, an account as Base58, numbers as 20 digits.

std::string signal_entry_key(const Bytes32& entry);
std::string signal_orientation_key(const Bytes32& entry);
std::string signal_bind_key(const Bytes32& entry, const AccountId& publisher);
std::string signal_sample_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t slot);
std::string signal_health_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t seq);
std::string signal_health_seq_key(const Bytes32& entry, const AccountId& publisher);
std::string signal_deposit_used_key(const Bytes32& lock_id);
std::string signal_receiving_keys_key(const AccountId& account);
std::string signal_receiving_keys_log_key(const AccountId& account, std::uint64_t seq);
std::string signal_receiving_keys_id_key(const Bytes32& descriptor);

// ---------------------------------------------------------------------------------------
// The record rule

// "signal state {key}: {detail}", a storage error.
TesmirError signal_state_error(std::string_view key, std::string_view detail);

// The canonical body (without the tag), measured against the budget before one allocation.
template <class T>
records::CodecResult<Bytes> encode_signal_body(const T& v) {
  if (wire::encoded_size(v) > kSignalBodyBudget) return std::unexpected(records::CodecError{std::string(records::kSizeLimitText)});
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
// Steps 2 to 4 up to the decoded value: the length and tag checks, then the budgeted decode
// with its trailing-bytes rule; nothing on success, else the detail.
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
// Entries and orientations

struct SchemaRevision {
  std::uint32_t rev = 0;
  std::uint64_t at = 0;  // Unix seconds from which the revision holds
  TESMIR_FIELDS(SchemaRevision, rev, at)
};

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
  std::vector<SchemaRevision> schema_history;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(SignalEntry, name, quantity, provider, value_type, scale, valid_min, valid_max, slots_per_day,
                deadline_secs_after_slot, consumption_lifetime_slots, schema_rev, schema_history, created_at)
};
// 86,400 / slots_per_day, a zero count read as one.
std::uint32_t slot_len_secs(const SignalEntry& e);

struct SignalOrientation {
  SignalText base;
  SignalText quote;
  TESMIR_FIELDS(SignalOrientation, base, quote)
};

Result<SignalEntry> decode_signal_entry(std::span<const std::uint8_t> value, std::string_view key);
Result<std::optional<SignalEntry>> load_signal_entry(const StateDb& db, const Bytes32& entry);
records::CodecResult<Bytes> encode_signal_entry(const SignalEntry& e);
Result<std::optional<SignalOrientation>> load_signal_orientation(const StateDb& db, const Bytes32& entry);
records::CodecResult<Bytes> encode_signal_orientation(const SignalOrientation& o);

// ---------------------------------------------------------------------------------------
// Bindings, health log, samples, deposit uses and counters

// What a mandate elects: (entry, publisher, pinned schema revision).
using SignalSource = records::MandateSource;

// 42 bytes, 74 with a guardian.
struct SignalBinding {
  Bytes32 deposit_lock_id{};
  std::optional<AccountId> guardian;
  std::uint64_t bound_at = 0;
  bool halted = false;
  TESMIR_FIELDS(SignalBinding, deposit_lock_id, guardian, bound_at, halted)
};

// Event n of a binding's log; 9 bytes of body.
struct SignalHealthEvent {
  bool halted = false;  // false: a resumption
  std::uint64_t at = 0;
  TESMIR_FIELDS(SignalHealthEvent, halted, at)
};

// The original sample of one slot; 60 bytes of body.
struct SignalSample {
  i128 value = 0;
  std::uint32_t schema_rev = 0;
  std::int64_t recorded_at = 0;
  Bytes32 tx_id{};
  TESMIR_FIELDS(SignalSample, value, schema_rev, recorded_at, tx_id)
};

// Marks a deposit lock as backing one binding; 64 bytes.
struct SignalDepositUse {
  Bytes32 entry{};
  AccountId publisher{};
  TESMIR_FIELDS(SignalDepositUse, entry, publisher)
};

// A sample the deed engine may use.
struct OriginalSample {
  Bytes32 entry{};
  AccountId publisher{};
  Bytes32 tx_id{};
  i128 value = 0;
  std::uint64_t slot = 0;
  std::int64_t recorded_at = 0;
  std::int64_t expiry = 0;
  std::uint32_t schema_rev = 0;
  friend bool operator==(const OriginalSample&, const OriginalSample&) = default;
};

Result<SignalBinding> decode_signal_binding(std::span<const std::uint8_t> value, std::string_view key);
Result<std::optional<SignalBinding>> load_signal_binding(const StateDb& db, const Bytes32& entry,
                                                         const AccountId& publisher);
records::CodecResult<Bytes> encode_signal_binding(const SignalBinding& b);

Result<std::optional<SignalHealthEvent>> load_signal_health_event(const StateDb& db, const Bytes32& entry,
                                                                  const AccountId& publisher, std::uint64_t seq);
records::CodecResult<Bytes> encode_signal_health_event(const SignalHealthEvent& e);
// The log after `cursor`: events cursor + 1, cursor + 2, ... up to the first number that is
// absent, in one ordered walk of the store (the log has no bound but the one its publisher
// gives it). Any event that does not read refuses the whole walk.
Result<std::vector<SignalHealthEvent>> load_signal_health_after(const StateDb& db, const Bytes32& entry,
                                                                const AccountId& publisher, std::uint64_t cursor);

Result<SignalSample> decode_signal_sample(std::span<const std::uint8_t> value, std::string_view key);
Result<std::optional<SignalSample>> load_signal_sample(const StateDb& db, const Bytes32& entry,
                                                       const AccountId& publisher, std::uint64_t slot);
records::CodecResult<Bytes> encode_signal_sample(const SignalSample& s);
// The stored original of `slot`, admitted into the deed engine: refused when it lies outside
// its admission window (both ends inclusive) or its entry's range; none when it is absent, not
// positive, posted under another schema revision than the source pins, or expired at `as_of`.
Result<std::optional<OriginalSample>> load_original_sample(const StateDb& db, const SignalSource& source,
                                                           const SignalEntry& entry, std::uint64_t slot,
                                                           std::int64_t as_of);

Result<std::optional<SignalDepositUse>> load_signal_deposit_use(const StateDb& db, const Bytes32& lock_id);
records::CodecResult<Bytes> encode_signal_deposit_use(const Bytes32& entry, const AccountId& publisher);

// Exactly 8 bytes, u64 little-endian, no tag. 0 when absent.
Result<std::uint64_t> read_counter_u64(const StateDb& db, std::string_view key);
// The same, none when absent (the signal fee counters).
Result<std::optional<std::uint64_t>> read_optional_counter(const StateDb& db, std::string_view key);

// The source election's two fixed refusals.
TesmirError source_publisher_unbound(std::size_t index);
TesmirError collateral_horizon_overflow();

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

// The nine descriptor fields, then the row's own three.
struct ReceivingKeysRow {
  ReceivingKeys keys;
  Bytes32 tx_id{};  // also the descriptor id a deed pins
  std::uint64_t recorded_at = 0;
  std::uint64_t seq = 0;
  TESMIR_FIELDS(ReceivingKeysRow, keys, tx_id, recorded_at, seq)
};

// Names the log row that carries a descriptor; 40 bytes.
struct ReceivingKeysIdIndex {
  AccountId account{};
  std::uint64_t seq = 0;
  TESMIR_FIELDS(ReceivingKeysIdIndex, account, seq)
};

Result<std::optional<ReceivingKeysRow>> load_receiving_keys_row(const StateDb& db, std::string_view key);
records::CodecResult<Bytes> encode_receiving_keys_row(const ReceivingKeysRow& row);
Result<std::optional<ReceivingKeysIdIndex>> load_receiving_keys_id_index(const StateDb& db, const Bytes32& descriptor);
records::CodecResult<Bytes> encode_receiving_keys_id_index(const ReceivingKeysIdIndex& index);
TesmirError receiver_latest_row_missing();

}  // namespace tesmir::state::native_reference
