#pragma once
// What the deed engine takes from the signal registry beyond its stored records
// (state/signals/records.hpp): the admission of an original sample, the health log walk, the
// signal-fee counters and the fixed refusals of the source election and receiver checks.
// Nothing here writes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/signals/records.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::state::deeds {

// What a mandate elects: (entry, publisher, pinned schema revision).
using SignalSource = records::MandateSource;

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

// The log after `cursor`: events cursor + 1, cursor + 2, ... up to the first number that is
// absent, in one ordered walk of the store (the log has no bound but the one its publisher
// gives it). Any event that does not read refuses the whole walk.
Result<std::vector<signals::HealthRecord>> load_signal_health_after(const StateDb& db, const Bytes32& entry,
                                                                    const AccountId& publisher, std::uint64_t cursor);
// The same walk ending at the first event `last` accepts, which is the last one returned:
// nothing behind it is read.
Result<std::vector<signals::HealthRecord>> load_signal_health_after(
    const StateDb& db, const Bytes32& entry, const AccountId& publisher, std::uint64_t cursor,
    const std::function<bool(const signals::HealthRecord&)>& last);

// The stored original of `slot`, admitted into the deed engine: refused when it lies outside
// its admission window (both ends inclusive) or its entry's range; none when it is absent, not
// positive, posted under another schema revision than the source pins, or expired at `as_of`.
Result<std::optional<OriginalSample>> load_original_sample(const StateDb& db, const SignalSource& source,
                                                           const signals::SignalEntry& entry, std::uint64_t slot,
                                                           std::int64_t as_of);

// The signal fee counters: exactly 8 bytes, none when absent.
Result<std::optional<std::uint64_t>> read_optional_counter(const StateDb& db, std::string_view key);

// The source election's two fixed refusals.
TesmirError source_publisher_unbound(std::size_t index);
TesmirError collateral_horizon_overflow();

TesmirError receiver_latest_row_missing();

}  // namespace tesmir::state::deeds
