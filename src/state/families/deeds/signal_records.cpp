/*
 * Reads signal health events and posted samples from the state store and decides which of them a
 * caller may use. The health walk scans once in key order and collects events until a gap, the
 * caller's stop condition or the end of the log; the shorter overload is the same walk with a
 * condition that never holds. The sample path reads one record and separates a record that
 * contradicts its entry, which is an error, from one that is merely unusable, which is an empty
 * result. Nothing is kept between calls, so a caller continues a walk by passing its last event
 * number as cursor.
 */
#include "state/families/deeds/signal_records.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/families/deeds/funding_rules.hpp"
#include "state/records/deeds/engine_records.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::state::deeds {

namespace {
// The largest 64-bit number has exactly 20 digits, so every value fits the width. The zero padding
// puts 9 before 10 in text order.
std::string digits20(std::uint64_t n) { return fmt::format("{:020}", n); }
}  // namespace

Result<std::vector<signals::HealthRecord>> load_signal_health_after(const StateDb& db, const Bytes32& entry,
                                                                    const AccountId& publisher, std::uint64_t cursor) {
  return load_signal_health_after(db, entry, publisher, cursor, [](const signals::HealthRecord&) { return false; });
}

Result<std::vector<signals::HealthRecord>> load_signal_health_after(
    const StateDb& db, const Bytes32& entry, const AccountId& publisher, std::uint64_t cursor,
    const std::function<bool(const signals::HealthRecord&)>& last) {
  std::vector<signals::HealthRecord> out;
  // No event can follow the largest number, and cursor + 1 would wrap to 0 and start the walk at
  // the beginning of the log.
  if (cursor == std::numeric_limits<std::uint64_t>::max()) return out;
  // Numbers are written in 20 fixed-width digits, so the log's keys sort by number: walking from
  // event cursor + 1, event n is present exactly when the first well-formed key after n - 1's is
  // n's. Keys of another shape under the prefix are no events and are passed over.
  const std::string first = signals::signal_health_key(entry, publisher, cursor + 1);
  // Cuts the number off a real key instead of building the prefix separately. This relies on
  // signal_health_key ending in the 20 digits.
  const std::string prefix = first.substr(0, first.size() - 20);
  std::uint64_t next = cursor + 1;
  // The scan callback can only answer continue or stop, so a decoding error is parked here and
  // returned once the walk has ended.
  std::optional<TesmirError> refused;
  auto walked = db.scan_from(Tree::meta, ByteView(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()),
                             [&](ByteView key, ByteView value) {
                               const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
                               if (!k.starts_with(prefix)) return false;
                               const std::string_view number = k.substr(prefix.size());
                               if (number.size() != 20 ||
                                   !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                                 return true;
                               // A gap ends the log: with cursor 4 and events 5, 6 and 8 stored,
                               // the walk returns 5 and 6 and stops at 8.
                               if (number != digits20(next)) return false;
                               auto ev = signals::decode_signal_record<signals::HealthRecord>(value, k);
                               if (!ev) {
                                 refused = std::move(ev.error());
                                 return false;
                               }
                               out.push_back(*ev);
                               // The event is appended before the condition is asked, so the
                               // accepted one is part of the result. The second test keeps the
                               // increment below from wrapping.
                               if (last(out.back()) || next == std::numeric_limits<std::uint64_t>::max()) return false;
                               ++next;
                               return true;
                             });
  if (!walked) return fail(std::move(walked.error()));
  // One unreadable event discards those already collected; the caller never gets a shortened log
  // that looks complete.
  if (refused) return fail(std::move(*refused));
  return out;
}

Result<std::optional<OriginalSample>> load_original_sample(const StateDb& db, const SignalSource& source,
                                                           const signals::SignalEntry& entry, std::uint64_t slot,
                                                           std::int64_t as_of) {
  auto stored =
      TESMIR_TRY(signals::load_sample_record(db, signals::signal_sample_key(source.entry, source.publisher, slot)));
  if (!stored) return std::optional<OriginalSample>{};
  const signals::SampleRecord& s = *stored;
  constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t len = signals::slot_len_secs(entry);
  std::uint64_t end_u = 0;
  // The largest slot is tested first because slot + 1 would wrap to 0. The bound on the signed
  // maximum makes the cast below lossless.
  if (slot == std::numeric_limits<std::uint64_t>::max() || __builtin_mul_overflow(slot + 1, len, &end_u) ||
      end_u > kI64Max)
    return fail(m4_error("sample slot overflows"));
  const auto slot_end = static_cast<std::int64_t>(end_u);
  std::int64_t deadline = 0;
  if (__builtin_add_overflow(slot_end, static_cast<std::int64_t>(entry.deadline_secs_after_slot), &deadline))
    return fail(m4_error("sample deadline overflows"));
  const bool zero_tx = std::all_of(s.tx_id.begin(), s.tx_id.end(), [](std::uint8_t b) { return b == 0; });
  // A sample is admitted from the end of its slot to the deadline. Slot 9 of 3600 seconds ends at
  // 36000; with 600 seconds allowed, recorded_at must lie in 36000 to 36600.
  if (s.recorded_at < slot_end || s.recorded_at > deadline || zero_tx)
    return fail(records::m4_state_error("", "an original sample outside its admission window"));
  if (s.value < entry.valid_min || s.value > entry.valid_max)
    return fail(records::m4_state_error("", "an original sample outside its entry's range"));
  // Comes after the refusals, so a record outside its window or range is an error even when its
  // revision would have ruled it out quietly.
  if (s.value <= 0 || s.schema_rev != source.schema_rev) return std::optional<OriginalSample>{};
  // Both factors are below 2^32, so the product fits 64 bits.
  const auto lifetime = static_cast<std::int64_t>(len * std::uint64_t{entry.consumption_lifetime_slots});
  std::int64_t expiry = 0;
  if (__builtin_add_overflow(s.recorded_at, lifetime, &expiry)) return fail(m4_error("sample expiry overflows"));
  // The expiry moment itself is already too late. Recorded at 36100 with a lifetime of two
  // 3600-second slots, the sample expires at 43300: usable at 43299, none at 43300.
  if (as_of >= expiry) return std::optional<OriginalSample>{};
  return std::optional<OriginalSample>(OriginalSample{source.entry, source.publisher, s.tx_id, s.value, slot,
                                                      s.recorded_at, expiry, s.schema_rev});
}

Result<std::optional<std::uint64_t>> read_optional_counter(const StateDb& db, std::string_view key) {
  return state::read_v2_state_counter(db, key);
}

TesmirError source_publisher_unbound(std::size_t index) {
  return m4_error(fmt::format("source {}'s publisher is not bound to its entry", index));
}
TesmirError collateral_horizon_overflow() { return m4_error("collateral horizon overflows"); }

TesmirError receiver_latest_row_missing() {
  return records::m4_state_error("", "a receiver's record without its latest row");
}

}  // namespace tesmir::state::deeds
