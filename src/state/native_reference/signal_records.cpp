/*
 * Loads the signal registry's records from the meta tree and applies the rules that span more than
 * one field. A loader builds the key text, fetches the value and hands it to the header's decode
 * template, which calls back here for the tag check, the budgeted reader and the final byte
 * comparison. Text and byte fields also return here, so that their lengths are charged to the same
 * budget. The health log walk and the admission of samples build on these decoders, while counters
 * are bare integers that bypass them. No state is kept between calls.
 */
#include "state/native_reference/signal_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/native_reference/funding_rules.hpp"
#include "state/records/m4_records.hpp"

namespace tesmir::wire {
namespace {
// The length has been read; what is left of the budget is what the body reader has not yet
// consumed of the budget's window.
const std::uint8_t* take_budgeted(Reader& r, std::uint64_t len) {
  // The min keeps the unsigned subtraction from wrapping once the reader stands past the budget.
  // At position 65,500 there are 36 bytes left, so a declared length of 37 is the size-limit
  // fault.
  const std::size_t budget_left = ::tesmir::state::native_reference::kSignalBodyBudget - std::min(
      r.position(), ::tesmir::state::native_reference::kSignalBodyBudget);
  // Tested before the bytes at hand, so a length that breaks both bounds is reported as the size
  // limit. Passing it also means the narrowing cast below loses nothing.
  if (len > budget_left) {
    r.fail(std::string(::tesmir::records::kSizeLimitText));
    return nullptr;
  }
  if (len > r.remaining()) {
    r.fail(std::string(::tesmir::records::kEndOfFileText));
    return nullptr;
  }
  return r.take(static_cast<std::size_t>(len));
}
}  // namespace

// On failure the fault stays in the reader and the output is left as it was, so callers must look
// at the reader's state and not at the string.
void decode_signal_string(Reader& r, std::string& out) {
  const std::uint64_t len = r.u64();
  if (!r.ok()) return;
  const std::uint8_t* p = take_budgeted(r, len);
  if (!p) return;
  std::span<const std::uint8_t> bytes(p, static_cast<std::size_t>(len));
  // Validated before the copy, so the output never receives text that is not UTF-8.
  if (auto e = utf8_error(bytes)) {
    r.fail("string is not valid utf8: " + *e);
    return;
  }
  out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
}

void decode_signal_bytes(Reader& r, Bytes& out) {
  const std::uint64_t len = r.u64();
  if (!r.ok()) return;
  const std::uint8_t* p = take_budgeted(r, len);
  if (!p) return;
  out.assign(p, p + len);
}
}  // namespace tesmir::wire

namespace tesmir::state::native_reference {

namespace {

// The largest u64 has 20 digits, so no number outgrows the width. Without the zeros, "10" would
// sort before "9".
std::string digits20(std::uint64_t n) { return fmt::format("{:020}", n); }

// Neither hex nor Base58 uses a colon, so the separator can't occur inside a part and two
// different pairs can't share a key.
std::string entry_publisher(std::string_view prefix, const Bytes32& entry, const AccountId& publisher) {
  std::string k(prefix);
  k += crypto::hex_encode(entry);
  k += ':';
  k += publisher.to_b58();
  return k;
}

// Runs from the last byte to the first, which makes the first byte the lowest: 01 02 followed by
// six zero bytes gives 513. Any other size yields no value, and the caller turns that into an
// error.
std::optional<std::uint64_t> counter_value(std::span<const std::uint8_t> raw) {
  if (raw.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | raw[i];
  return v;
}

// Shared by the key builder and the log walk, which would find no events if the two prefixes
// drifted apart.
constexpr std::string_view kHealthPrefix = "signal_health:v2:";

}  // namespace

std::string signal_entry_key(const Bytes32& entry) { return "signal_entry:v1:" + crypto::hex_encode(entry); }
std::string signal_orientation_key(const Bytes32& entry) {
  return "signal_orientation:v2:" + crypto::hex_encode(entry);
}
std::string signal_bind_key(const Bytes32& entry, const AccountId& publisher) {
  return entry_publisher("signal_bind:v1:", entry, publisher);
}
std::string signal_sample_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t slot) {
  return entry_publisher("signal_sample:v1:", entry, publisher) + ":" + digits20(slot);
}
std::string signal_health_key(const Bytes32& entry, const AccountId& publisher, std::uint64_t seq) {
  return entry_publisher(kHealthPrefix, entry, publisher) + ":" + digits20(seq);
}
std::string signal_health_seq_key(const Bytes32& entry, const AccountId& publisher) {
  return entry_publisher("signal_health_seq:v2:", entry, publisher);
}
std::string signal_deposit_used_key(const Bytes32& lock_id) {
  return "signal_deposit_used:v1:" + crypto::hex_encode(lock_id);
}
std::string signal_receiving_keys_key(const AccountId& account) {
  return "signal_receiving_keys:v2:" + account.to_b58();
}
std::string signal_receiving_keys_log_key(const AccountId& account, std::uint64_t seq) {
  return "signal_receiving_keys_log:v2:" + account.to_b58() + ":" + digits20(seq);
}
std::string signal_receiving_keys_id_key(const Bytes32& descriptor) {
  return "signal_receiving_keys_id:v2:" + crypto::hex_encode(descriptor);
}

TesmirError signal_state_error(std::string_view key, std::string_view detail) {
  return TesmirError::Storage(fmt::format("signal state {}: {}", key, detail));
}

namespace detail {
// The size test must come first: it covers the two byte reads here and the later steps that skip
// two bytes or subtract two from the size. The tag is little-endian, so 01 00 reads as 1.
std::optional<std::string> check_signal_header(std::span<const std::uint8_t> value) {
  if (value.size() < 2) return std::string("record shorter than its version tag");
  const auto tag = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  if (tag != kSignalRecordTag) return fmt::format("record version {} is not readable here", tag);
  return std::nullopt;
}

// Needs a value that has passed check_signal_header. A body of 70,000 bytes is cut to its first
// 65,536; even if a record decodes within them, the caller compares the position with the full
// body size and refuses it for trailing bytes.
wire::Reader signal_body_reader(std::span<const std::uint8_t> value) {
  auto body = value.subspan(2);
  if (body.size() <= kSignalBodyBudget) return wire::Reader(body, wire::ReadMode::Plain);
  // Within the window every short read is the budget's, not the value's.
  return wire::Reader(body.first(kSignalBodyBudget), wire::ReadMode::Bounded);
}

// Comparing sizes first keeps the byte comparison within the stored value. The value must hold at
// least its two tag bytes, or the subtraction would wrap.
bool body_equals(const Bytes& encoded, std::span<const std::uint8_t> value) {
  return encoded.size() == value.size() - 2 && std::equal(encoded.begin(), encoded.end(), value.begin() + 2);
}
}  // namespace detail

namespace {
// The value under `key` read by the rule: none when absent; store errors pass through.
template <class T>
Result<std::optional<T>> load_signal_record(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<T>{};
  auto v = TESMIR_TRY(decode_signal_record<T>(*raw, key));
  return std::optional<T>(std::move(v));
}
}  // namespace

// The max avoids a division by zero. The division rounds down: 96 slots a day last 900 seconds
// each, 7 last 12,342.
std::uint32_t slot_len_secs(const SignalEntry& e) { return 86'400u / std::max<std::uint32_t>(1, e.slots_per_day); }

Result<SignalEntry> decode_signal_entry(std::span<const std::uint8_t> value, std::string_view key) {
  return decode_signal_record<SignalEntry>(value, key);
}
Result<std::optional<SignalEntry>> load_signal_entry(const StateDb& db, const Bytes32& entry) {
  return load_signal_record<SignalEntry>(db, signal_entry_key(entry));
}
// Like the other encoders here, this returns the body alone. A value the loaders accept also needs
// the tag in front, which encode_signal_value adds.
records::CodecResult<Bytes> encode_signal_entry(const SignalEntry& e) { return encode_signal_body(e); }
Result<std::optional<SignalOrientation>> load_signal_orientation(const StateDb& db, const Bytes32& entry) {
  return load_signal_record<SignalOrientation>(db, signal_orientation_key(entry));
}
records::CodecResult<Bytes> encode_signal_orientation(const SignalOrientation& o) { return encode_signal_body(o); }

Result<SignalBinding> decode_signal_binding(std::span<const std::uint8_t> value, std::string_view key) {
  return decode_signal_record<SignalBinding>(value, key);
}
Result<std::optional<SignalBinding>> load_signal_binding(const StateDb& db, const Bytes32& entry,
                                                         const AccountId& publisher) {
  return load_signal_record<SignalBinding>(db, signal_bind_key(entry, publisher));
}
records::CodecResult<Bytes> encode_signal_binding(const SignalBinding& b) { return encode_signal_body(b); }

Result<std::optional<SignalHealthEvent>> load_signal_health_event(const StateDb& db, const Bytes32& entry,
                                                                  const AccountId& publisher, std::uint64_t seq) {
  return load_signal_record<SignalHealthEvent>(db, signal_health_key(entry, publisher, seq));
}
records::CodecResult<Bytes> encode_signal_health_event(const SignalHealthEvent& e) { return encode_signal_body(e); }

Result<std::vector<SignalHealthEvent>> load_signal_health_after(const StateDb& db, const Bytes32& entry,
                                                                const AccountId& publisher, std::uint64_t cursor) {
  std::vector<SignalHealthEvent> out;
  // No number follows the largest one. Without this return, cursor + 1 would wrap to 0 and the
  // walk would start the log over.
  if (cursor == std::numeric_limits<std::uint64_t>::max()) return out;
  // Numbers are written in 20 fixed-width digits, so the log's keys sort by number: walking from
  // event cursor + 1, event n is present exactly when the first well-formed key after n - 1's is
  // n's. Keys of another shape under the prefix are no events and are passed over.
  const std::string prefix = entry_publisher(kHealthPrefix, entry, publisher) + ":";
  const std::string start = prefix + digits20(cursor + 1);
  std::uint64_t next = cursor + 1;
  std::optional<TesmirError> refused;
  auto walked = db.scan_from(Tree::meta, ByteView(reinterpret_cast<const std::uint8_t*>(start.data()), start.size()),
                             [&](ByteView key, ByteView value) {
                               const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
                               // The scan runs on into whatever keys sort after this log, so
                               // leaving the prefix ends it.
                               if (!k.starts_with(prefix)) return false;
                               const std::string_view number = k.substr(prefix.size());
                               if (number.size() != 20 ||
                                   !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                                 return true;
                               // A gap ends the log: from cursor 4, stored events 5, 6 and 8 give
                               // 5 and 6.
                               if (number != digits20(next)) return false;
                               auto ev = decode_signal_record<SignalHealthEvent>(value, k);
                               if (!ev) {
                                 // The callback can only say whether to go on, so a decoding error
                                 // is carried out through this variable and returned after the
                                 // scan. Events gathered before it are dropped.
                                 refused = std::move(ev.error());
                                 return false;
                               }
                               out.push_back(*ev);
                               // Stops after the largest number, where the increment would wrap to
                               // 0.
                               if (next == std::numeric_limits<std::uint64_t>::max()) return false;
                               ++next;
                               return true;
                             });
  if (!walked) return fail(std::move(walked.error()));
  if (refused) return fail(std::move(*refused));
  return out;
}

Result<SignalSample> decode_signal_sample(std::span<const std::uint8_t> value, std::string_view key) {
  return decode_signal_record<SignalSample>(value, key);
}
Result<std::optional<SignalSample>> load_signal_sample(const StateDb& db, const Bytes32& entry,
                                                       const AccountId& publisher, std::uint64_t slot) {
  return load_signal_record<SignalSample>(db, signal_sample_key(entry, publisher, slot));
}
records::CodecResult<Bytes> encode_signal_sample(const SignalSample& s) { return encode_signal_body(s); }

// Separates two outcomes: a stored sample that breaks its entry's rules is an error, while one
// that is merely unusable for this source or time gives none. The checks run in that order, so a
// rule breach is reported even for a sample that would have been passed over.
Result<std::optional<OriginalSample>> load_original_sample(const StateDb& db, const SignalSource& source,
                                                           const SignalEntry& entry, std::uint64_t slot,
                                                           std::int64_t as_of) {
  auto stored = TESMIR_TRY(load_signal_sample(db, source.entry, source.publisher, slot));
  if (!stored) return std::optional<OriginalSample>{};
  const SignalSample& s = *stored;
  constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t len = slot_len_secs(entry);
  std::uint64_t end_u = 0;
  // A slot ends where the next begins: slot 10 with 900-second slots ends at 11 * 900 = 9,900. The
  // largest slot is ruled out first because adding one would wrap to 0, and the last test makes
  // the signed cast below lossless.
  if (slot == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(slot + 1, len, &end_u) ||
      end_u > kI64Max)
    return fail(m4_error("sample slot overflows"));
  const auto slot_end = static_cast<std::int64_t>(end_u);
  std::int64_t deadline = 0;
  if (__builtin_add_overflow(slot_end, static_cast<std::int64_t>(entry.deadline_secs_after_slot), &deadline))
    return fail(m4_error("sample deadline overflows"));
  const bool zero_tx = std::all_of(s.tx_id.begin(), s.tx_id.end(), [](std::uint8_t b) { return b == 0; });
  // With a slot end of 9,900 and 600 seconds allowed, recording times from 9,900 through 10,500
  // pass. An all-zero transaction id is refused with the same error.
  if (s.recorded_at < slot_end || s.recorded_at > deadline || zero_tx)
    return fail(records::m4_state_error("", "an original sample outside its admission window"));
  if (s.value < entry.valid_min || s.value > entry.valid_max)
    return fail(records::m4_state_error("", "an original sample outside its entry's range"));
  // Comes after the range test, so a value of 0 is an error where the entry's minimum is 1, but
  // gives none where the minimum is negative.
  if (s.value <= 0 || s.schema_rev != source.schema_rev) return std::optional<OriginalSample>{};
  // Both factors are below 2^32, so the product fits 64 bits.
  const auto lifetime = static_cast<std::int64_t>(len * std::uint64_t{entry.consumption_lifetime_slots});
  std::int64_t expiry = 0;
  // Lifetime runs from the recording time, not from the slot's end. A sample recorded at 10,000
  // with a lifetime of 4 slots of 900 seconds expires at 13,600: usable at 13,599, gone at 13,600.
  if (__builtin_add_overflow(s.recorded_at, lifetime, &expiry)) return fail(m4_error("sample expiry overflows"));
  if (as_of >= expiry) return std::optional<OriginalSample>{};
  return std::optional<OriginalSample>(OriginalSample{source.entry, source.publisher, s.tx_id, s.value, slot,
                                                      s.recorded_at, expiry, s.schema_rev});
}

Result<std::optional<SignalDepositUse>> load_signal_deposit_use(const StateDb& db, const Bytes32& lock_id) {
  return load_signal_record<SignalDepositUse>(db, signal_deposit_used_key(lock_id));
}
records::CodecResult<Bytes> encode_signal_deposit_use(const Bytes32& entry, const AccountId& publisher) {
  return encode_signal_body(SignalDepositUse{entry, publisher});
}

// Callers can't tell an absent counter from a stored zero here; read_optional_counter keeps the
// two apart. A value of the wrong size is an error and never reads as zero.
Result<std::uint64_t> read_counter_u64(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::uint64_t{0};
  auto v = counter_value(*raw);
  if (!v) return fail(signal_state_error(key, "counter is not 8 bytes"));
  return *v;
}

Result<std::optional<std::uint64_t>> read_optional_counter(const StateDb& db, std::string_view key) {
  // The store's own counter reader does the decoding; counter_value takes no part.
  return db.read_v2_state_counter(key);
}

TesmirError source_publisher_unbound(std::size_t index) {
  return m4_error(fmt::format("source {}'s publisher is not bound to its entry", index));
}
TesmirError collateral_horizon_overflow() { return m4_error("collateral horizon overflows"); }

// Takes a finished key, unlike the loaders that build theirs from ids, so one reader serves any
// key that holds a row of this shape.
Result<std::optional<ReceivingKeysRow>> load_receiving_keys_row(const StateDb& db, std::string_view key) {
  return load_signal_record<ReceivingKeysRow>(db, key);
}
records::CodecResult<Bytes> encode_receiving_keys_row(const ReceivingKeysRow& row) { return encode_signal_body(row); }
// First of two steps from a descriptor to its row: the account and number found here go into
// signal_receiving_keys_log_key, and load_receiving_keys_row reads the result.
Result<std::optional<ReceivingKeysIdIndex>> load_receiving_keys_id_index(const StateDb& db, const Bytes32& descriptor) {
  return load_signal_record<ReceivingKeysIdIndex>(db, signal_receiving_keys_id_key(descriptor));
}
records::CodecResult<Bytes> encode_receiving_keys_id_index(const ReceivingKeysIdIndex& index) {
  return encode_signal_body(index);
}
// Only builds the error. Loading an absent row gives none, so the caller has to decide when that
// absence is a fault.
TesmirError receiver_latest_row_missing() {
  return records::m4_state_error("", "a receiver's record without its latest row");
}

}  // namespace tesmir::state::native_reference
