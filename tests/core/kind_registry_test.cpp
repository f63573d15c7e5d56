/*
 * Pins the action names, the kind registry and the consensus constants to exact values, so that an
 * unintended change to one fails a test. Names and counts are checked first, then the byte layout
 * of the hashed items, then the digests built from them. Each digest is also recomputed from
 * altered copies, to show which changes must move it and which must not. The tests share no
 * mutable state and can run in any order.
 */
#include "core/kind_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/action.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {
namespace {

TEST(KindRegistry, OrdinalTableComesFromTheDecoder) {
  EXPECT_EQ(action_variant_at_ordinal(0), "Transfer");
  EXPECT_EQ(action_variant_at_ordinal(127), "ChangeAccountAuthority");
  EXPECT_EQ(action_variant_at_ordinal(234), "LineageCovenant");
  EXPECT_FALSE(action_variant_at_ordinal(235));
  // The largest 32-bit value must come back empty just like 235, the first ordinal past the end.
  EXPECT_FALSE(action_variant_at_ordinal(4'294'967'295u));

  auto table = action_ordinal_table();
  // Fatal on mismatch, because the loop indexes ACTION_VERB_NAMES by the table's size.
  ASSERT_EQ(table.size(), 235u);
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first, i);
    EXPECT_EQ(table[i].second, ACTION_VERB_NAMES[i]);
  }

  crypto::Blake3Hasher h;
  for (std::uint32_t i = 0; i < ACTION_COUNT; ++i) {
    // The ordinal is hashed as four little-endian bytes, then the name with no separator: 234
    // gives 234, 0, 0, 0 and "LineageCovenant". Two zero high bytes are enough while ACTION_COUNT
    // stays at or below 65536.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0};
    h.update(std::span<const std::uint8_t>(le));
    h.update(ACTION_VERB_NAMES[i]);
  }
  EXPECT_EQ(compute_action_ordinal_digest(), h.finalize());
}

TEST(KindRegistry, KnownVerbNamesAreExact) {
  struct Case {
    std::string_view name;
    bool known;
  };
  // Matching is exact: a change of case, a trailing space, an added suffix or an empty name is
  // unknown.
  const Case cases[] = {
      {"RelicMint", true},          {"relicmint", false},       {"RelicMint ", false},      {"", false},
      {"LineageCovenant", true},    {"Transfer", true},         {"TransferX", false},       {"RelicMintAction", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_known_verb(c.name), c.known) << c.name;
  for (auto n : ACTION_VERB_NAMES) EXPECT_TRUE(is_known_verb(n)) << n;
  // Compared as sets, so the two lists may differ in order; a duplicate in either would not show
  // here.
  EXPECT_EQ(std::set<std::string_view>(KNOWN_VERB_NAMES.begin(), KNOWN_VERB_NAMES.end()),
            std::set<std::string_view>(ACTION_VERB_NAMES.begin(), ACTION_VERB_NAMES.end()));
}

TEST(KindRegistry, KindsDigestAndTag) {
  const Bytes32 digest = kinds_digest();
  EXPECT_EQ(crypto::hex_encode(digest), "78f3410c39241b022395a5c5d7052f0c01c8d32497a8068bbe9acdd4ab0965d2");
  // The tag is the first 16 hex digits of the digest, which is its first 8 bytes.
  EXPECT_EQ(kinds_tag(), "78f3410c39241b02");
  EXPECT_EQ(kinds_tag().size(), KINDS_TAG_HEX_LEN);

  std::vector<KindEntry> reversed(KIND_REGISTRY.rbegin(), KIND_REGISTRY.rend());
  EXPECT_EQ(kinds_digest(reversed), digest);
  std::vector<KindEntry> bumped(KIND_REGISTRY.begin(), KIND_REGISTRY.end());
  // The entry count and order stay the same, so only the schema version can move the digest.
  bumped[3].schema_ver = 2;
  EXPECT_NE(kinds_digest(bumped), digest);
}

// Finds an entry by name. A missing name records a non-fatal failure and yields 0, so the caller
// carries on with the first entry; the list must not be empty.
std::size_t entry_index(std::vector<RosterEntry>& r, std::string_view name) {
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i].name == name) return i;
  ADD_FAILURE() << name;
  return 0;
}

TEST(KindRegistry, ConsensusRoster) {
  auto entries = consensus_roster_entries();
  // Fatal on mismatch, since the checks below use fixed positions up to 9.
  ASSERT_EQ(entries.size(), 10u);
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"GENESIS_CORE_ALLOWLIST", 225}, {"OPERATIONAL_DENYLIST", 28}, {"SEALED_BUCKETS", 39},
      {"VERB_DISABLE_IMMUNE", 5},      {"TUNABLE_PARAMS", 65},       {"RESERVED_STUB_VERBS", 16},
      {"STUB_HANDLER_VERBS", 64},      {"GOVERNANCE_PARAM_BOUNDS", 65}, {"ENTRY_EXIT_REQUIREMENTS", 2},
      {"TINY_EARLY_TAIL_BELL_V1_PARAMS", 4},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Stored indexes start at 1, so the entry at position 0 carries index 1.
    EXPECT_EQ(entries[i].index, i + 1);
    EXPECT_EQ(entries[i].name, counts[i].first);
    EXPECT_EQ(entries[i].items.size(), counts[i].second) << entries[i].name;
    // A sorted entry is a set: no item twice. (The curve parameters repeat a value.)
    if (entries[i].sorted) {
      std::set<Bytes> distinct(entries[i].items.begin(), entries[i].items.end());
      EXPECT_EQ(distinct.size(), entries[i].items.size()) << entries[i].name;
    }
  }

  // Items as hashed: a tag big-endian, a tunable row, a bounds row, an entry with its exits.
  EXPECT_EQ(entries[0].items.front(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(entries[0].items.back(), (Bytes{0, 0, 0, 231}));
  // 105 and 113 lie between the first and last tags yet are excluded, so a plain range check could
  // not replace the list.
  EXPECT_FALSE(genesis_core_allowlisted(105));
  EXPECT_FALSE(genesis_core_allowlisted(113));
  EXPECT_TRUE(genesis_core_allowlisted(111));
  EXPECT_FALSE(genesis_core_allowlisted(232));
  EXPECT_EQ(entries[2].items.front(), (Bytes{'b', 'a', 'l', 'a', 'n', 'c', 'e', 's'}));
  EXPECT_EQ(std::string(entries[2].items.back().begin(), entries[2].items.back().end()), "reserve_32");
  Bytes tunable = {'m', 'a', 'x', '_', 'g', 'r', 'o', 'u', 'p', '_', 'm', 'e', 'm', 'b', 'e', 'r', 's', 0x1f, 1, 0x1f, 2};
  EXPECT_NE(std::find(entries[4].items.begin(), entries[4].items.end(), tunable), entries[4].items.end());
  // Name and bounds are joined by 0x1f, and each bound is eight big-endian bytes, here 1 and 255.
  Bytes bound = {'m', 'a', 'x', '_', 'g', 'r', 'o', 'u', 'p', '_', 'm', 'e', 'm', 'b', 'e', 'r', 's',
                 0x1f, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_NE(std::find(entries[7].items.begin(), entries[7].items.end(), bound), entries[7].items.end());
  std::string entry_exit(entries[8].items[0].begin(), entries[8].items[0].end());
  // The \x1f escape ends only because V is not a hex digit; a name starting with A to F would need
  // a split literal.
  EXPECT_EQ(entry_exit, "VerifierRegister\x1fVerifierBondExit\x1fVerifierBondSlash");
  EXPECT_EQ(entries[9].items[3], (Bytes{0, 0, 0, 3}));

  const Bytes32 digest = consensus_roster_digest(entries);
  const std::string tag = consensus_constants_roster();
  EXPECT_EQ(tag, crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 8)));
  ASSERT_EQ(tag.size(), 16u);
  // Peers compare this tag at connection time; it moves only with a deliberate change of the
  // constants above.
  EXPECT_EQ(tag, "20c7d6ace5921123");

  // Listed order is free in a sorted entry, fixed in the two unsorted ones; the entries' own
  // order does not matter either.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A fresh copy each round keeps the change to one entry.
    auto copy = entries;
    std::reverse(copy[i].items.begin(), copy[i].items.end());
    if (copy[i].sorted)
      EXPECT_EQ(consensus_roster_digest(copy), digest) << copy[i].name;
    else
      EXPECT_NE(consensus_roster_digest(copy), digest) << copy[i].name;
  }
  auto swapped = entries;
  auto& buckets = swapped[entry_index(swapped, "SEALED_BUCKETS")].items;
  std::swap(buckets[0], buckets[1]);
  EXPECT_NE(consensus_roster_digest(swapped), digest);
  auto curve = entries;
  auto& params = curve[entry_index(curve, "TINY_EARLY_TAIL_BELL_V1_PARAMS")].items;
  // The swapped values must differ: this list repeats a value, and exchanging equal items would
  // leave the digest unchanged.
  std::swap(params[1], params[2]);
  EXPECT_NE(consensus_roster_digest(curve), digest);
  auto shuffled = entries;
  std::reverse(shuffled.begin(), shuffled.end());
  EXPECT_EQ(consensus_roster_digest(shuffled), digest);
  auto moved_bound = entries;
  // Flips the lowest bit of the row's last byte, as 255 would become 254, leaving its length and
  // the item count alone.
  moved_bound[7].items[0].back() ^= 1;
  EXPECT_NE(consensus_roster_digest(moved_bound), digest);
}

}  // namespace
}  // namespace tesmir
