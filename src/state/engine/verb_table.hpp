#pragma once
// The dispatch table: one row per ordinal (0..234) with the handler that applies the verb,
// the verb family that owns it, and the per-ordinal gate flags the frame consults, all
// computed once so that applying an action is an index into this table.
//
// The table is assembled from the families' tables (families.inc, family_table.hpp); the
// shape of a family, with an example to copy, is written down at the top of verb.hpp. An
// ordinal that its family does not build yet answers one refusal naming the verb as not
// available on this node yet.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/action.hpp"
#include "core/result.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

// The frame itself: the gates in order, then the handler of the action's ordinal.
Result<void> run_action_frame(const VerbCtx& c);

// Gate flags of one ordinal.
enum VerbFlag : std::uint8_t {
  // Skips the lock-transition gate and the verb breaker (governance and recovery lanes).
  kBreakerExempt = 1u << 0,
  // The frame refuses a present, non-empty `ext` before the handler runs.
  kExtChecked = 1u << 1,
  // In the genesis-core allowlist (or the strategy-record ordinal admitted beside it).
  kAllowlisted = 1u << 2,
  // One of the lock verbs the lock transition model can exempt from the breaker.
  kLockGated = 1u << 3,
  // A member of the retired cents-pegged friendly-loan family.
  kRetiredFamily = 1u << 4,
};

struct VerbRow {
  VerbHandler handler = nullptr;  // null: not available on this node yet
  std::string_view name;          // the verb name (ACTION_VERB_NAMES)
  std::string_view family;        // the family that owns the ordinal (its folder name)
  std::uint8_t flags = 0;
  bool has(VerbFlag f) const { return (flags & f) != 0; }
};

using VerbTable = std::array<VerbRow, ACTION_COUNT>;

// Built on first use from the family lists; a family that binds an ordinal twice, or two
// families binding one ordinal, stop the process at that first use.
const VerbTable& verb_table();


// The refusal of an ordinal whose handler this node does not have yet.
TesmirError verb_not_available(std::string_view verb);

}  // namespace tesmir::engine
