// The governable sets as the node reads them, for the family's own tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/json/codec.hpp"
#include "state/families/governance/sets.hpp"

namespace tesmir::engine::testing {

// The queue of pending set operations and a set's entries, as the node reads them.
inline json::Array pending_sets(const state::StateDb& db) {
  auto r = read_json_array_strict(db, kPendingSetKey);
  EXPECT_TRUE(r) << r.error().message();
  return r && *r ? **r : json::Array{};
}
inline std::vector<governable_sets::AnchorAllowlistEntry> allowlist(const state::StateDb& db) {
  auto r = read_anchor_allowlist_strict(db, "anchor_allowlist");
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<governable_sets::AnchorAllowlistEntry>{};
}

}  // namespace tesmir::engine::testing
