#pragma once
// The enumerators of the state database's trees, one per line of state/db_trees.inc. Only the
// database's own sources and the code that names a tree include this; every other reader of
// the database sees the enumeration declared without its list (state/db.hpp), so adding a tree
// rebuilds the code that names trees and nothing else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesmir::state {

enum class Tree : std::uint8_t {
#define TESMIR_TREE(name) name,
#include "state/db_trees.inc"
#undef TESMIR_TREE
};

// Counted from the list, so a family that adds a tree changes only the list.
inline constexpr std::size_t kTreeCount = 0
#define TESMIR_TREE(name) +1
#include "state/db_trees.inc"
#undef TESMIR_TREE
    ;

// The tree names in opening order (index = Tree value).
extern const std::array<std::string_view, kTreeCount> kTreeNames;
// Every tree name a database of this node may hold, in byte order: the opened trees, the
// deposit quarantine, the store's default tree, two retired trees and the account tree kept
// across a restart.
inline constexpr std::size_t kKnownTreeNameCount = kTreeCount + 5;
extern const std::array<std::string_view, kKnownTreeNameCount> KNOWN_TREE_NAMES;

}  // namespace tesmir::state
