// The native reference hosts' own meta values: the M4 small records (version, kind, value) and
// the v2 signal-fee counters and floor, each read exactly or refused.
#include "state/stores/deeds/state_values.hpp"

#include <fmt/format.h>

#include <array>

#include "core/reserved_slots.hpp"
#include "state/db.hpp"
#include "state/records/frame.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {
constexpr std::uint16_t kM4Version = 4;
constexpr std::uint8_t kM4KindHorizonFloor = 4;
// A kind of its own keeps the two small records apart: they share version and length, and only
// this byte stops a latch from being read as a horizon floor.
constexpr std::uint8_t kM4KindShellLatch = 10;
constexpr std::uint64_t kM4HorizonMin = 86400;       // one day
// 36,525 days times 86,400 seconds. The range equals the one deed_max_horizon_secs applies to the
// governed slot, so floor and slot accept the same values.
constexpr std::uint64_t kM4HorizonMax = 3155760000;  // 100 years of 365.25 days
constexpr std::string_view kEndOfInput = records::kEndOfFileText;

// Starts at the last byte and shifts upward, so the bytes 80 51 01 give 0x015180, which is 86,400.
// The result holds eight bytes, so callers pass at most that many; the 16-byte fee field has its
// own loop in read_signal_fee_schedule.
std::uint64_t le_value(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}
// Writes the low `n` bytes, lowest first, and drops whatever lies above them. Taking a u128 lets
// one routine serve every field width from 2 to 16 bytes.
void append_le(Bytes& out, u128 v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, v >>= 8) out.push_back(static_cast<std::uint8_t>(v));
}

Bytes m4_small_record(std::uint8_t kind, std::uint64_t v) {
  Bytes out;
  out.reserve(11);
  append_le(out, kM4Version, 2);
  out.push_back(kind);
  append_le(out, v, 8);
  return out;
}

// There are three outcomes to keep apart: an error for a failed read or a malformed record, an
// empty optional for an absent key, and the value. The exact length is settled first, so the fixed
// offsets below stay inside the record.
Result<std::optional<std::uint64_t>> read_m4_small_record(const StateDb& db, std::string_view key,
                                                          std::uint8_t kind) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::uint64_t>{};
  const Bytes& b = *raw;
  auto refuse = [](std::string_view detail) {
    return fail(stores::storage(fmt::format("native reference M4 state: {}", detail)));
  };
  if (b.size() < 11) return refuse(fmt::format("decoding: {}", kEndOfInput));
  if (b.size() > 11) return refuse("decoding: Slice had bytes remaining after deserialization");
  // Bytes 0 and 1 are the version, byte 2 the kind, and bytes 3 to 10 the value.
  if (le_value(ByteView(b).first(2)) != kM4Version || b[2] != kind)
    return refuse("record version, kind or canonical encoding mismatch");
  return std::optional<std::uint64_t>(le_value(ByteView(b).subspan(3, 8)));
}

// Extends the reserved slot with its range, so one row supplies the slot, purpose, default and
// limits.
struct SignalFeeSlotRow : reserved::Slot {
  std::uint64_t min;
  std::uint64_t max;  // every range ends at its default: a fee parameter only moves down
};
// Row order matters: read_signal_fee_slots fills SignalFeeSlots by position from these rows, so
// they must stay in the order of that struct's fields.
constexpr std::array<SignalFeeSlotRow, 4> kSignalFeeSlotRows = {{
    {reserved::signal_fee_halving_years, 1, 2},
    {reserved::signal_fee_receipts_base, 1, 1000},
    {reserved::signal_fee_halvings_to_zero, 0, 6},
    {reserved::signal_fee_foreign_velkins, 0, 10000},
}};
const SignalFeeSlotRow* signal_fee_slot_row(std::string_view slot) {
  for (const auto& s : kSignalFeeSlotRows)
    if (s.slot == slot) return &s;
  return nullptr;
}
}  // namespace

// The kind is fixed to the horizon floor, so read_m4_shell_latch would refuse a record made here.
Bytes encode_tagged_u64(std::uint64_t v) { return m4_small_record(kM4KindHorizonFloor, v); }

Bytes encode_signal_fee_floor(const SignalFeeFloor& f) {
  Bytes out;
  // 2 for the version, then 8 + 8 + 4 + 16 for the fields. read_signal_fee_schedule reads these
  // offsets back, so the order and widths have to change in both places together.
  out.reserve(38);
  append_le(out, 1, 2);
  append_le(out, f.halving_years, 8);
  append_le(out, f.receipts_base, 8);
  append_le(out, f.halvings_to_zero, 4);
  append_le(out, f.foreign_velkins, 16);
  return out;
}

// Both ends are inclusive and the lower one differs by slot: 0 is refused for halving_years but
// accepted for halvings_to_zero.
bool signal_fee_slot_in_range(std::string_view slot, std::uint64_t value) {
  const SignalFeeSlotRow* s = signal_fee_slot_row(slot);
  return s && value >= s->min && value <= s->max;
}

bool signal_fee_within_floor(u128 value, std::string_view slot, const SignalFeeFloor& floor) {
  if (slot == reserved::signal_fee_halving_years.slot) return value <= floor.halving_years;
  if (slot == reserved::signal_fee_receipts_base.slot) return value <= floor.receipts_base;
  if (slot == reserved::signal_fee_halvings_to_zero.slot) return value <= floor.halvings_to_zero;
  // Reached for any name other than the three above, so a slot outside the table is compared with
  // foreign_velkins too. Membership in the table is what signal_fee_slot_in_range tests.
  return value <= floor.foreign_velkins;
}

Result<std::optional<std::uint64_t>> read_m4_horizon_floor(const StateDb& db) {
  auto v = read_m4_small_record(db, kM4HorizonFloorKey, kM4KindHorizonFloor);
  // An error and an absent record both pass through as they are; only a stored value is held to
  // the range.
  if (!v || !*v) return v;
  if (**v < kM4HorizonMin || **v > kM4HorizonMax)
    return fail(stores::storage("native reference M4 state: horizon floor outside 1 d ..= 100 y"));
  return v;
}

Result<std::optional<std::uint64_t>> read_m4_shell_latch(const StateDb& db) {
  return read_m4_small_record(db, kM4ShellLatchKey, kM4KindShellLatch);
}

// Returns the write and leaves storing it to the caller. An empty result means either that the
// latch already exists or that the slot is unset or not yet due, and in both cases there is
// nothing to write.
Result<std::optional<MetaWrite>> deed_shell_activated(const StateDb& db, Timestamp now) {
  // Once latched, the latch answers for the shell whatever later happens to the slot.
  auto latch = TESMIR_TRY(read_m4_shell_latch(db));
  if (latch) return std::optional<MetaWrite>{};
  auto at = TESMIR_TRY(reserved::deed_shell_activation.read_value(db));
  if (!at || now < 0 || static_cast<std::uint64_t>(now) < *at) return std::optional<MetaWrite>{};
  // Records the time of latching, not the slot's time: with the slot at 1000 and `now` at 1007,
  // the value is 1007. The cast keeps the value because a negative `now` has already returned.
  return std::optional<MetaWrite>(
      MetaWrite{std::string(kM4ShellLatchKey), m4_small_record(kM4KindShellLatch, static_cast<std::uint64_t>(now))});
}

// These counters are eight bare little-endian bytes with no version or kind, so the length is the
// only thing that can be checked.
Result<std::optional<std::uint64_t>> read_v2_state_counter(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::uint64_t>{};
  if (raw->size() != 8)
    return fail(stores::storage(fmt::format("native reference v2 state {}: counter is not 8 bytes", key)));
  return std::optional<std::uint64_t>(le_value(*raw));
}

Result<SignalFeeState> read_signal_fee_schedule(const StateDb& db) {
  SignalFeeState out;
  auto day = TESMIR_TRY(read_v2_state_counter(db, "signal_fee_activation_day"));
  // Stays empty when absent, so "never activated" differs from day 0; the two counters below fall
  // back to zero instead.
  out.activation_day = day;
  auto paid = TESMIR_TRY(read_v2_state_counter(db, "signal_paid_receipts"));
  out.paid_receipts = paid.value_or(0);
  auto k = TESMIR_TRY(read_v2_state_counter(db, "signal_effective_k"));
  // Tested before the narrowing below, which would turn 4294967296 into 0.
  if (k.value_or(0) > 0xFFFFFFFFull)
    return fail(stores::storage("native reference v2 state signal_effective_k: k exceeds u32"));
  out.effective_k = static_cast<std::uint32_t>(k.value_or(0));

  auto raw = TESMIR_TRY(db.get_meta(kSignalFeeFloorKey));
  if (raw) {
    const Bytes& b = *raw;
    auto refuse = [](std::string_view detail) {
      return fail(stores::storage(fmt::format("signal state {}: {}", kSignalFeeFloorKey, detail)));
    };
    if (b.size() < 2) return refuse("record shorter than its version tag");
    const auto version = le_value(ByteView(b).first(2));
    // The version is judged before the full length, so a record of another version is reported as
    // such and not as a short or overlong one.
    if (version != 1) return refuse(fmt::format("record version {} is not readable here", version));
    if (b.size() < 38) return refuse(kEndOfInput);
    if (b.size() > 38) return refuse(records::kTrailingBytesText);
    // Offsets from here on exclude the version: the fields start at 0, 8, 16 and 20 and end at 36.
    ByteView body = ByteView(b).subspan(2);
    SignalFeeFloor f;
    f.halving_years = le_value(body.subspan(0, 8));
    f.receipts_base = le_value(body.subspan(8, 8));
    f.halvings_to_zero = static_cast<std::uint32_t>(le_value(body.subspan(16, 4)));
    // Sixteen bytes do not fit le_value's 64-bit result, so the same last-to-first walk is done in
    // u128.
    u128 fv = 0;
    for (std::size_t i = 16; i-- > 0;) fv = (fv << 8) | body[20 + i];
    f.foreign_velkins = fv;
    out.floor = f;
  }
  return out;
}

Result<std::uint64_t> read_signal_fee_slot(const StateDb& db, std::string_view slot, std::string_view purpose,
                                           std::uint64_t default_value) {
  auto v = TESMIR_TRY(db.read_reserved_slot_value(slot, purpose));
  if (!v) return default_value;
  // Refuses a claimed value that is out of range and does not clamp it. The default has already
  // returned above, without passing this test.
  if (!signal_fee_slot_in_range(slot, *v))
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "native reference v2: {} ({}) holds {}, outside its down-only range; refusing rather than charging a fee "
        "nobody may raise",
        purpose, slot, *v))));
  return *v;
}

Result<SignalFeeFloor> read_signal_fee_slots(const StateDb& db) {
  std::array<std::uint64_t, 4> v{};
  for (std::size_t i = 0; i < kSignalFeeSlotRows.size(); ++i) {
    const SignalFeeSlotRow& row = kSignalFeeSlotRows[i];
    v[i] = TESMIR_TRY(read_signal_fee_slot(db, row.slot, row.purpose, row.default_value));
  }
  // Narrowing the third value loses nothing, since its row caps a claimed value at 6.
  return SignalFeeSlots{v[0], v[1], static_cast<std::uint32_t>(v[2]), v[3]};
}

}  // namespace tesmir::state
