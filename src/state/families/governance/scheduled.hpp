#pragma once
// The pending records of scheduled governance: a parameter or slot write under
// "scheduled_governance:<name>", a verb switch under "scheduled_verb_disable:<verb>" or
// "scheduled_verb_enable:<verb>", each one compact JSON object with its members in byte
// order (its bytes are what the authority schedule records), and the G1 rule every delayed
// write passes when it comes due.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

inline constexpr std::string_view kScheduledGovernancePrefix = "scheduled_governance:";
inline constexpr std::string_view kScheduledVerbDisablePrefix = "scheduled_verb_disable:";
inline constexpr std::string_view kScheduledVerbEnablePrefix = "scheduled_verb_enable:";
// The least distance between chain time and a scheduled activation, and the delay of a
// change proposed without one.
inline constexpr std::int64_t GOVERNANCE_VERB_CHANGE_DELAY_SECS = 14'400;

// A record's canonical bytes: compact, members (of every object) in byte order.
std::string canonical_json(const json::Value& v);

// The members of a parameter-lane blob as the maturation reads them: "value" an unsigned
// 64-bit integer else 0; "activation_time" a signed 64-bit integer else 0; a flag counts only
// when it is the boolean true.
std::uint64_t blob_value(const json::Value& blob);
Timestamp blob_activation_time(const json::Value& blob);
bool blob_flag(const json::Value& blob, std::string_view member);
// "activation_time" when it is an integer within the signed 64-bit range.
std::optional<Timestamp> activation_member(const json::Value& record);

// Whether a delayed write still carries enough authority once G1 is in force: before the
// founder's sunset every record may; after it only one marked "g1_successor_quorum": true.
Result<bool> g1_allows_delayed_write(const state::StateDb& db, const json::Value& record, Timestamp now);

}  // namespace tesmir::engine
