#pragma once
// Governable sets: the stored contents of each set of the compiled registry (today only the
// anchor allow-list), the queue of pending set operations under "governable_set_pending" and
// the sweep that matures it. The readers here read them strictly: a value that does not decode
// is a Storage error naming its key, so that entries it could not read are never replaced, nor
// read as none.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class SweepHandle;

inline constexpr std::string_view kPendingSetKey = "governable_set_pending";

json::Result<std::vector<governable_sets::AnchorAllowlistEntry>> parse_anchor_allowlist(
    std::span<const std::uint8_t> bytes);

// ---- strict readers for writers: a present value that does not decode is a Storage error
// naming its key
Result<std::optional<json::Array>> read_json_array_strict(const state::StateDb& db, std::string_view key);
Result<std::vector<governable_sets::AnchorAllowlistEntry>> read_anchor_allowlist_strict(const state::StateDb& db,
                                                                                        std::string_view key);
TesmirError undecodable_for_writer(std::string_view key, std::string_view why);

// The stored form of a set: its entries as a compact JSON array, in admission order.
std::string encode_anchor_allowlist(const std::vector<governable_sets::AnchorAllowlistEntry>& entries);

// One queued operation, canonical (members in byte order, the entry's as well).
json::Value pending_set_op(std::string_view set, governable_sets::SetOp op,
                           const governable_sets::AnchorAllowlistEntry& entry, Timestamp activation_time);

// The queued additions to `set` that the G1 rule would let mature at `now`.
Result<std::size_t> pending_set_additions(const state::StateDb& db, const json::Array& queue, std::string_view set,
                                          Timestamp now);

// Matures the queue: every operation due at `activation_at` and allowed by the G1 rule at
// `now` leaves it, applied or dropped with a logged reason; the rest stay, in order.
Result<void> sweep_governable_set_ops(const SweepHandle& sweep, Timestamp activation_at, Timestamp now);

}  // namespace tesmir::engine
