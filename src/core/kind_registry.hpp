#pragma once
// The fingerprints by which two nodes, or a node and a wallet, tell that they speak the same
// ledger before a vertex is exchanged:
//
//   - the verb-name digest (compute_schema_digest, with the action type) and the known-name test;
//   - the action ordinal table, read from the transaction decoder itself, never from a list kept
//     by hand;
//   - the message-kind registry and its digest, whose first 8 bytes name the kinds in the
//     peer-to-peer identify protocol;
//   - the consensus constants roster: the compiled constants whose disagreement would make two
//     nodes apply the same vertex differently, hashed into the consensus tag that is also part
//     of the identify protocol, so peers built with different constants refuse each other at
//     connection time.
//
// Everything here is computed from compiled constants and cannot fail. This header stays
// light: the action type is only touched by the .cpp.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace tesmir {

// True exactly when `name` is one of the 235 verb names, byte for byte (no case folding, no
// trimming).
bool is_known_verb(std::string_view name) noexcept;

// (wire ordinal, verb name) for every live action, ascending, built by asking the decoder for
// ordinal 0, 1, 2, ... until one decodes to nothing.
std::vector<std::pair<std::uint32_t, std::string_view>> action_ordinal_table();

// BLAKE3 over each table row: the ordinal as 4 little-endian bytes, then the verb name; no
// separator.
Bytes32 compute_action_ordinal_digest();

// ---------------------------------------------------------------------------------------
// Message kinds advertised to peers

struct KindEntry {
  std::uint32_t kind_id;
  std::string_view name;
  std::uint32_t schema_ver;
};

// Ascending by kind_id; append-only.
inline constexpr std::array<KindEntry, 6> KIND_REGISTRY = {{
    {1, "heartbeat", 1},
    {2, "notice", 1},
    {3, "enrollment", 1},
    {4, "storage_commitment", 1},
    {5, "operator_profile", 1},
    {6, "reward_accept", 1},
}};

// Hex characters of the kinds digest that the identify protocol carries (8 bytes).
inline constexpr std::size_t KINDS_TAG_HEX_LEN = 16;

// BLAKE3 over the entries sorted by kind_id, each as kind_id and schema_ver (u32 big-endian)
// and the name, with one zero byte between entries. The order the entries are listed in does
// not matter.
Bytes32 kinds_digest(std::span<const KindEntry> registry);
inline Bytes32 kinds_digest() { return kinds_digest(KIND_REGISTRY); }
// The lower-case hex of the digest's first 8 bytes.
std::string kinds_tag();

// ---------------------------------------------------------------------------------------
// Consensus constants roster

struct RosterEntry {
  std::uint32_t index;  // 1 to 10
  std::string_view name;
  bool sorted;          // the items are sorted before hashing, so their listed order is free
  std::vector<Bytes> items;
};

// The ten entries, in index order, with their items encoded as they are hashed.
std::vector<RosterEntry> consensus_roster_entries();

// BLAKE3 over the entries in index order: a zero byte between entries, then the index (u32
// big-endian), the name, 0x1F, the sorted byte, the item count (u32 big-endian) and each item
// (sorted bytewise when the entry says so) as its length (u32 big-endian) and its bytes.
Bytes32 consensus_roster_digest(std::span<const RosterEntry> entries);

// The consensus tag: lower-case hex of the first 8 bytes of the roster digest, 16 characters.
std::string consensus_constants_roster();

// The roster's constants, shared with the code that enforces them.

// Action wire tags that the genesis core allows: 0 to 231 except the binding offers (105-110)
// and the faucet donation (113); the covenant carriers (232-234) are not allowed.
bool genesis_core_allowlisted(std::uint32_t tag) noexcept;

// Genesis manifest keys left out of the genesis parameters root (host settings).
extern const std::array<std::string_view, 28> OPERATIONAL_DENYLIST;
// The supply buckets the genesis conservation check accepts, in their fixed order.
std::vector<std::string> sealed_buckets();
// Verbs the governance disable brake cannot stop.
extern const std::array<std::string_view, 5> VERB_DISABLE_IMMUNE;
// Verbs reserved with no implementation.
extern const std::array<std::string_view, 16> RESERVED_STUB_VERBS;
// Allowlisted verbs whose handler does nothing.
extern const std::array<std::string_view, 64> STUB_HANDLER_VERBS;

// An entry verb and the exits that must be able to run before it may be enabled.
struct EntryExitRequirement {
  std::string_view entry;
  std::array<std::string_view, 2> exits;  // ascending; empty views unused
};
extern const std::array<EntryExitRequirement, 2> ENTRY_EXIT_REQUIREMENTS;

// The genesis emission curve's shape: rise, fall, shift, onset.
inline constexpr std::array<std::uint32_t, 4> TINY_EARLY_TAIL_BELL_V1_PARAMS = {2, 3, 6, 3};

}  // namespace tesmir
