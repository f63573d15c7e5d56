/*
 * Builds the registry's keys and converts its records to and from stored bytes. A load fetches the
 * value with get_meta, then decode_signal_record checks the tag, decodes the body under the byte
 * budget and compares a fresh encoding with the stored bytes. The typed functions mostly just fix
 * the record type and the key for that shared path. Callers must keep two outcomes apart: an
 * absent key is an empty optional, a malformed value is an error. Counters and the chain clock
 * have no tag and take their own path.
 */
#include "state/signals/records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/encoding.hpp"
#include "state/chain_time.hpp"
#include "state/db.hpp"

namespace tesmir::wire {
namespace {
// The length has been read; what is left of the budget is what the body reader has not yet
// consumed of the budget's window.
const std::uint8_t* take_budgeted(Reader& r, std::uint64_t len) {
  // The position counts from the start of the body and already includes the 8 length bytes just
  // read. At position 65,500 a string may declare at most 36 more bytes. Taking the minimum keeps
  // the unsigned subtraction from wrapping if the position is past the budget.
  const std::size_t budget_left = ::tesmir::state::signals::kSignalBodyBudget -
                                  std::min(r.position(), ::tesmir::state::signals::kSignalBodyBudget);
  // The budget is tested before the remaining bytes, so a length that breaks both limits reports
  // the size limit. Swapping the two tests would change the error text callers receive.
  if (len > budget_left) {
    r.fail(std::string(::tesmir::records::kSizeLimitText));
    return nullptr;
  }
  if (len > r.remaining()) {
    r.fail(std::string(::tesmir::records::kEndOfFileText));
    return nullptr;
  }
  // Both comparisons were made on the full 64-bit length, so the narrowing here cannot lose bits:
  // the length is at most the 65,536-byte budget.
  return r.take(static_cast<std::size_t>(len));
}
}  // namespace

void decode_signal_string(Reader& r, std::string& out) {
  const std::uint64_t len = r.u64();
  // If the length itself could not be read, its value means nothing; returning here keeps the
  // reader's own error and leaves the output untouched.
  if (!r.ok()) return;
  const std::uint8_t* p = take_budgeted(r, len);
  if (!p) return;
  std::span<const std::uint8_t> bytes(p, static_cast<std::size_t>(len));
  // Validation comes before the assignment, so refused text never reaches the output.
  if (auto e = utf8_error(bytes)) {
    r.fail("string is not valid utf8: " + *e);
    return;
  }
  out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
}

// Takes the same length and budget path as decode_signal_string but accepts any byte values, since
// keys and proofs are not text.
void decode_signal_bytes(Reader& r, Bytes& out) {
  const std::uint64_t len = r.u64();
  if (!r.ok()) return;
  const std::uint8_t* p = take_budgeted(r, len);
  if (!p) return;
  out.assign(p, p + len);
}
}  // namespace tesmir::wire

namespace tesmir::state::signals {

namespace {

// Twenty digits hold the largest u64, 18,446,744,073,709,551,615, so every value has the same
// width and 9 sorts before 10.
std::string digits20(std::uint64_t n) { return fmt::format("{:020}", n); }

// Ends without a colon. Callers that append a slot or sequence number must add the separator
// themselves.
std::string entry_publisher(std::string_view prefix, const Bytes32& entry, const AccountId& publisher) {
  std::string k(prefix);
  k += crypto::hex_encode(entry);
  k += ':';
  k += publisher.to_b58();
  return k;
}

std::optional<std::uint64_t> counter_value(std::span<const std::uint8_t> raw) {
  if (raw.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  // Little-endian: the loop starts at byte 7 and shifts each lower byte in. Bytes 2C 01 followed
  // by six zeros give 1 * 256 + 44 = 300. The test decrements after comparing, so the unsigned
  // index stops at 0 without wrapping.
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | raw[i];
  return v;
}

// The value under `key` read by the rule: none when absent; store errors pass through.
template <class T>
Result<std::optional<T>> load_signal_record(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<T>{};
  // The key only labels errors here. All record types share one tag, so T must match what was
  // written under the key: SignalEvent and HealthWindow both have 9-byte bodies, and one could
  // decode as the other without any error.
  auto v = TESMIR_TRY(decode_signal_record<T>(*raw, key));
  return std::optional<T>(std::move(v));
}

}  // namespace

std::string signal_entry_key(const Bytes32& entry) { return "signal_entry:v1:" + crypto::hex_encode(entry); }
// The name goes in exactly as given, so names that differ only in letter case get different keys.
std::string signal_entry_name_key(std::string_view name) { return fmt::format("signal_entry_name:v1:{}", name); }
std::string signal_revision_key(const Bytes32& entry, std::uint32_t rev) {
  // Ten digits are enough for the largest u32, 4,294,967,295.
  return fmt::format("signal_revision:v1:{}:{:010}", crypto::hex_encode(entry), rev);
}
std::string signal_orientation_key(const Bytes32& entry) {
  return "signal_orientation:v2:" + crypto::hex_encode(entry);
}
std::string signal_bind_key(const Bytes32& entry, const AccountId& publisher) {
  return entry_publisher("signal_bind:v1:", entry, publisher);
}
std::string signal_deposit_used_key(const Bytes32& lock_id) {
  return "signal_deposit_used:v1:" + crypto::hex_encode(lock_id);
}
std::string signal_sample_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t slot) {
  return entry_publisher("signal_sample:v1:", entry, publisher) + ":" + digits20(slot);
}
std::string signal_correction_seq_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t slot) {
  return entry_publisher("signal_correction_seq:v1:", entry, publisher) + ":" + digits20(slot);
}
std::string signal_event_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t seq) {
  // The shared prefix already ends in a colon, so only the number is added. Building on it keeps
  // each event inside a scan by signal_event_prefix.
  return signal_event_prefix(entry, publisher) + digits20(seq);
}
std::string signal_health_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t seq) {
  return entry_publisher("signal_health:v2:", entry, publisher) + ":" + digits20(seq);
}
std::string signal_health_seq_key(const Bytes32& entry, const AccountId& publisher) {
  return entry_publisher("signal_health_seq:v2:", entry, publisher);
}
std::string signal_health_window_key(const Bytes32& entry, const AccountId& publisher) {
  return entry_publisher("signal_health_window:v2:", entry, publisher);
}
// The colon straight after "signal_receiving_keys" keeps this key apart from the "_id", "_log" and
// "_seq" families below, so a scan of one family does not pick up another.
std::string signal_receiving_keys_key(const AccountId& account) {
  return "signal_receiving_keys:v2:" + account.to_b58();
}
std::string signal_receiving_keys_id_key(const Bytes32& tx_id) {
  return "signal_receiving_keys_id:v2:" + crypto::hex_encode(tx_id);
}
std::string signal_receiving_keys_log_key(const AccountId& account, std::uint64_t seq) {
  return "signal_receiving_keys_log:v2:" + account.to_b58() + ":" + digits20(seq);
}
std::string signal_receiving_keys_seq_key(const AccountId& account) {
  return "signal_receiving_keys_seq:v2:" + account.to_b58();
}

TesmirError signal_state_error(std::string_view key, std::string_view detail) {
  return TesmirError::Storage(fmt::format("signal state {}: {}", key, detail));
}

namespace detail {
std::optional<std::string> check_signal_header(std::span<const std::uint8_t> value) {
  // The size test must come first because the tag is read from bytes 0 and 1. A value of exactly
  // two bytes passes here with an empty body; whether that is acceptable is left to the decoding
  // of the record type.
  if (value.size() < 2) return std::string("record shorter than its version tag");
  // The low byte comes first: 01 00 is tag 1, while 02 00 is refused as version 2.
  const auto tag = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  if (tag != kSignalRecordTag) return fmt::format("record version {} is not readable here", tag);
  return std::nullopt;
}

wire::Reader signal_body_reader(std::span<const std::uint8_t> value) {
  // Needs a value of at least two bytes, which check_signal_header establishes; subspan(2) on a
  // shorter one is undefined.
  auto body = value.subspan(2);
  // The limit is inclusive: a body of exactly 65,536 bytes is still read in plain mode.
  if (body.size() <= kSignalBodyBudget) return wire::Reader(body, wire::ReadMode::Plain);
  // Within the window every short read is the budget's, not the value's.
  return wire::Reader(body.first(kSignalBodyBudget), wire::ReadMode::Bounded);
}

bool body_equals(const Bytes& encoded, std::span<const std::uint8_t> value) {
  // Also relies on the header check, since size() - 2 would wrap for a shorter value. Sizes are
  // compared first, so std::equal never runs past the end of the stored body.
  return encoded.size() == value.size() - 2 && std::equal(encoded.begin(), encoded.end(), value.begin() + 2);
}
}  // namespace detail

// Whole-number division: 288 slots a day give 300 seconds, while 7 give 12,342 and leave 6 seconds
// of the day uncovered. The max keeps a zero count from dividing by zero.
std::uint32_t slot_len_secs(const SignalEntry& e) { return 86'400u / std::max<std::uint32_t>(1, e.slots_per_day); }

Result<SignalEntry> decode_signal_entry(std::span<const std::uint8_t> value, std::string_view key) {
  return decode_signal_record<SignalEntry>(value, key);
}
Result<std::optional<SignalEntry>> load_signal_entry(const StateDb& db, const Bytes32& entry) {
  return load_signal_record<SignalEntry>(db, signal_entry_key(entry));
}
Result<std::optional<SignalEntry>> load_signal_entry_at(const StateDb& db, std::string_view key) {
  return load_signal_record<SignalEntry>(db, key);
}
Result<std::optional<OrientationRecord>> load_signal_orientation(const StateDb& db, const Bytes32& entry) {
  return load_signal_record<OrientationRecord>(db, signal_orientation_key(entry));
}

Result<SignalBinding> decode_signal_binding(std::span<const std::uint8_t> value, std::string_view key) {
  return decode_signal_record<SignalBinding>(value, key);
}
// Unlike the overload above, this one reads the store and builds the key itself, so an unbound
// publisher yields an empty optional rather than an error.
Result<std::optional<SignalBinding>> decode_signal_binding(const StateDb& db, const Bytes32& entry,
                                                           const AccountId& publisher) {
  return load_signal_record<SignalBinding>(db, signal_bind_key(entry, publisher));
}
Result<std::optional<HealthRecord>> load_health_record(const StateDb& db, const Bytes32& entry,
                                                       const AccountId& publisher, std::uint64_t seq) {
  return load_signal_record<HealthRecord>(db, signal_health_key(entry, publisher, seq));
}
Result<std::optional<HealthWindow>> load_health_window(const StateDb& db, std::string_view key) {
  return load_signal_record<HealthWindow>(db, key);
}
Result<std::optional<SampleRecord>> load_sample_record(const StateDb& db, std::string_view key) {
  return load_signal_record<SampleRecord>(db, key);
}
// The key holds the lock id alone, so a lock can have at most one use record, whichever entry or
// publisher it backs.
Result<std::optional<DepositUse>> load_deposit_use(const StateDb& db, const Bytes32& lock_id) {
  return load_signal_record<DepositUse>(db, signal_deposit_used_key(lock_id));
}
// A stored list with count 0 comes back as a present, empty vector, which is distinct from an
// absent key.
Result<std::optional<std::vector<Bytes32>>> load_signal_id_list(const StateDb& db, std::string_view key) {
  return load_signal_record<std::vector<Bytes32>>(db, key);
}

Result<std::uint64_t> read_counter_u64(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  // A counter never written and a stored 0 look the same to the caller.
  if (!raw) return std::uint64_t{0};
  auto v = counter_value(*raw);
  // Wrong width is an error rather than 0, because a damaged sequence counter read as 0 would make
  // numbering appear to start again.
  if (!v) return fail(signal_state_error(key, "counter is not 8 bytes"));
  return *v;
}
Result<Timestamp> read_chain_time_high_water(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kChainTimeHighWaterKey));
  // The raw value is fetched only to check its width; the time returned comes from the store's own
  // reader. An absent mark passes this check.
  if (raw && raw->size() != 8) return fail(signal_state_error(kChainTimeHighWaterKey, "clock is not 8 bytes"));
  return db.chain_time_high_water();
}
Bytes encode_counter_u64(std::uint64_t n) {
  Bytes out(8);
  // Each pass keeps the low byte and shifts the rest down, the inverse of counter_value: 300
  // becomes 2C 01 and six zeros.
  for (std::size_t i = 0; i < 8; ++i, n >>= 8) out[i] = static_cast<std::uint8_t>(n);
  return out;
}

Result<std::optional<ReceivingKeysRecord>> load_receiving_keys_record(const StateDb& db, std::string_view key) {
  return load_signal_record<ReceivingKeysRecord>(db, key);
}
// First half of a two-step lookup: the account and sequence number found here are the arguments
// signal_receiving_keys_log_key needs to reach the record itself.
Result<std::optional<ReceivingKeysIdIndex>> load_receiving_keys_id_index(const StateDb& db, const Bytes32& tx_id) {
  return load_signal_record<ReceivingKeysIdIndex>(db, signal_receiving_keys_id_key(tx_id));
}

// The body encoders leave out the tag, so their output cannot be handed to decode_signal_record as
// it stands. A body over the budget returns a codec error.
records::CodecResult<Bytes> encode_signal_entry_body(const SignalEntry& e) { return encode_signal_body(e); }
records::CodecResult<Bytes> encode_signal_binding_body(const SignalBinding& b) { return encode_signal_body(b); }
records::CodecResult<Bytes> encode_sample_record_body(const SampleRecord& s) { return encode_signal_body(s); }
records::CodecResult<Bytes> encode_deposit_use_body(const Bytes32& entry, const AccountId& publisher) {
  return encode_signal_body(DepositUse{entry, publisher});
}
records::CodecResult<Bytes> encode_orientation_record_body(const OrientationRecord& o) { return encode_signal_body(o); }
records::CodecResult<Bytes> encode_receiving_keys_id_body(const AccountId& account, std::uint64_t seq) {
  return encode_signal_body(ReceivingKeysIdIndex{account, seq});
}
records::CodecResult<Bytes> encode_receiving_keys_record_body(const ReceivingKeysRecord& r) {
  return encode_signal_body(r);
}
// Produces a u64 count and then 32 bytes per id, without applying the budget, so there is no error
// to return.
Bytes encode_signal_id_list(std::span<const Bytes32> ids) { return wire::encode(std::vector<Bytes32>(ids.begin(), ids.end())); }

// These add the two tag bytes 01 00, giving values that the loaders above accept. Going over the
// budget is a serialization error here, whereas refusals on reading are storage errors.
Result<Bytes> encode_signal_entry_record(const SignalEntry& e) { return encode_signal_value(e); }
Result<Bytes> encode_signal_binding_record(const SignalBinding& b) { return encode_signal_value(b); }
Result<Bytes> encode_deposit_use_record(const DepositUse& d) { return encode_signal_value(d); }
Result<Bytes> encode_binds_of_record(std::span<const Bytes32> ids) {
  // The budget caps the list at 2,047 ids: 8 + 2,047 * 32 = 65,512 bytes fit, and one more makes
  // 65,544, which is refused. The copy is needed because the codec is given a vector, not a span.
  return encode_signal_value(std::vector<Bytes32>(ids.begin(), ids.end()));
}
Result<Bytes> encode_sample_record(const SampleRecord& s) { return encode_signal_value(s); }
Result<Bytes> encode_orientation_record(const OrientationRecord& o) { return encode_signal_value(o); }
Result<Bytes> encode_health_record(const HealthRecord& h) { return encode_signal_value(h); }
Result<Bytes> encode_health_window(const HealthWindow& w) { return encode_signal_value(w); }

}  // namespace tesmir::state::signals
