#pragma once
// What the bound-anchor verbs lend to the readers and to other verbs: the deed lock's id,
// the structural check of a foreign binding and its admission against the governed
// allow-list, and the refund exit terms an anchor takes while the anchor exit rules are
// active.
#include <cstdint>
#include <optional>

#include "core/actions/bound_anchors.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/bound_anchors/foreign_binding.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class Staging;

// BLAKE3("bound_anchor_lock" ‖ promise_id).
Bytes32 bound_anchor_lock_id(const Bytes32& promise_id);

// The first structural fault of a stated binding, in the order the refusals are fixed.
std::optional<records::ForeignBindingError> check_foreign_binding(const ForeignBinding& binding);
// The structural check ("foreign binding refused: " and its text), then the binding's
// (chain, network, scheme) must be an entry of "anchor_allowlist" with no asset.
Result<void> check_foreign_binding_allowed(const state::StateDb& db, const ForeignBinding& binding);

struct AnchorExitTerms {
  std::uint64_t refund_at = 0;
  std::uint64_t refund_grace_secs = 0;
};
// Nothing while the anchor exit rules (`reserved::bound_anchor_exit`) are not active at `now`.
Result<std::optional<AnchorExitTerms>> check_anchor_exit_terms(const state::StateDb& db, std::uint64_t maturity_ts,
                                                               Timestamp now);
// Writes the terms into `record` and files the anchor under its refund time.
Result<void> register_anchor_refund_rule(Staging& staging, json::Value& record, const Bytes32& promise_id,
                                         const AnchorExitTerms& terms);

}  // namespace tesmir::engine
