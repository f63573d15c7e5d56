/*
 * Pins the text grammar of governance keys through tables of accepted and refused strings:
 * reserved value slots and their claims, register and set operations, anchor entries, and tunable
 * parameters with their bounds. A parser answers with an empty optional when the shape is wrong,
 * while label validity is a separate check, so an empty or ill-formed purpose can parse and still
 * be refused later. Other tests walk the compiled-in tables and check that they agree with the
 * parsers, for instance that a claimed slot classifies as the kind its row states. The tests share
 * no mutable state and can run in any order.
 */
#include "core/reserved_slots.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {
namespace {

using governable_sets::AnchorAllowlistEntry;
using governable_sets::SetOp;
using governable_sets::SetOperation;
using reserved_slots::SlotClaim;

// An index has exactly one spelling: at least two digits, zero-padded below 10 and unpadded from
// 100 on. So 05 and 100 pass, while 5, 005 and 0100 are refused, and no slot can be reached under
// two names. The last accepted index differs by kind: 255 for u64, 499 for bps, 999 for activation
// and 243 for commit. A commit key also needs a one-digit word from 0 to 3, and a claim key is not
// a value key.
TEST(ReservedSlots, ClassifyTable) {
  struct Case {
    std::string_view name;
    std::optional<ReservedSlotKind> kind;
  };
  const Case cases[] = {
      {"reserved_u64_05", ReservedSlotKind::U64},
      {"reserved_u64_00", ReservedSlotKind::U64},
      {"reserved_u64_99", ReservedSlotKind::U64},
      {"reserved_u64_100", ReservedSlotKind::U64},
      {"reserved_u64_255", ReservedSlotKind::U64},
      {"reserved_u64_5", std::nullopt},
      {"reserved_u64_005", std::nullopt},
      {"reserved_u64_099", std::nullopt},
      {"reserved_u64_0100", std::nullopt},
      {"reserved_u64_256", std::nullopt},
      {"reserved_u64_999", std::nullopt},
      {"reserved_u64_1a", std::nullopt},
      {"reserved_u64_+5", std::nullopt},
      {"reserved_u64_", std::nullopt},
      {"reserved_u64_05_claim", std::nullopt},
      {"reserved_activation_ts_00", ReservedSlotKind::ActivationTs},
      {"reserved_activation_ts_999", ReservedSlotKind::ActivationTs},
      {"reserved_activation_ts_1000", std::nullopt},
      {"reserved_bps_499", ReservedSlotKind::Bps},
      {"reserved_bps_500", std::nullopt},
      {"reserved_commit_00_w3", ReservedSlotKind::CommitWord},
      {"reserved_commit_243_w0", ReservedSlotKind::CommitWord},
      {"reserved_commit_244_w0", std::nullopt},
      {"reserved_commit_00_w4", std::nullopt},
      {"reserved_commit_00_w", std::nullopt},
      {"reserved_commit_00_w01", std::nullopt},
      {"reserved_commit_00", std::nullopt},
      {"reserved_commit_0_w0", std::nullopt},
      {"Reserved_u64_05", std::nullopt},
      {"savings_max_velkins", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reserved_slots::classify(c.name), c.kind) << c.name;
}

// The positions follow from the sizes of the kinds: 1000 activation keys, then 256 u64 keys (1000
// + 256 = 1256), then 500 bps keys (1756), then 244 commit slots of four words each, 976 keys,
// which gives 2732.
TEST(ReservedSlots, AllSlotKeysCanonicalOrder) {
  auto keys = reserved_slots::all_slot_keys();
  ASSERT_EQ(keys.size(), 2732u);
  EXPECT_EQ(keys.front(), "reserved_activation_ts_00");
  EXPECT_EQ(keys[1000], "reserved_u64_00");
  EXPECT_EQ(keys[1256], "reserved_bps_00");
  EXPECT_EQ(keys[1756], "reserved_commit_00_w0");
  EXPECT_EQ(keys.back(), "reserved_commit_243_w3");
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

  // Order rule: by kind in table order, then index, then word; every key is a value key of
  // its own kind.
  auto position = [](const std::string& k) {
    auto kind = reserved_slots::classify(k);
    if (!kind) {
      // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a lambda
      // that returns a tuple. The fallback has the same tuple type as the normal return, as the
      // deduced return type requires.
      ADD_FAILURE() << "no kind for " << k;
      return std::tuple{-1, 0, 0};
    }
    const auto& spec = reserved_slots::kind_spec(*kind);
    std::string_view rest = std::string_view(k).substr(spec.prefix.size());
    // The prefix has to end in its underscore: for "reserved_commit_05_w3" the rest is then
    // "05_w3" and the cut at the next underscore leaves "05". Where no underscore follows, find
    // gives npos and the whole rest is taken. Comparing the index as a number matters, since as
    // text "100" would sort before "99".
    int index = std::stoi(std::string(rest.substr(0, rest.find('_'))));
    // A kind with a single word carries no suffix, so its word is 0; otherwise the last character
    // is the word digit, and "reserved_commit_243_w3" yields index 243 and word 3.
    int word = spec.words == 1 ? 0 : rest.back() - '0';
    return std::tuple{static_cast<int>(*kind), index, word};
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(reserved_slots::classify(keys[i])) << keys[i];
    if (i > 0) {
      // Strictly less, so a repeated key fails here as well as an out-of-order one. The first
      // tuple member is the enumerator's value, which means the enumerators must be declared in
      // the same order as the keys are listed.
      ASSERT_LT(position(keys[i - 1]), position(keys[i])) << keys[i - 1] << " then " << keys[i];
    }
  }

  // BLAKE3 of the keys joined by '\n', computed independently of this code by a Python
  // generator of the same rule piped into b3sum (61,599 bytes).
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The separator goes before every key but the first, so 2732 keys take 2731 newlines and none
    // trails; a trailing one would change both the length and the digest.
    if (i) joined += '\n';
    joined += keys[i];
  }
  // By kind the keys take 25,900 (activation), 3,996 (u64), 7,900 (bps) and 21,072 (commit) bytes;
  // with the 2,731 newlines that makes 61,599. A wrong length points to a missing or misspelt key
  // before the digest has to be looked into.
  EXPECT_EQ(joined.size(), 61'599u);
  EXPECT_EQ(crypto::hex_encode(crypto::blake3(joined)),
            "abed4a231a68296c21ffc8765c15e7a7a67779e64f7fd2b6464d3c9983b17162");
}

// The four words of a commitment are governed by one claim, so the word suffix is dropped before
// "_claim" is added. The input must be a value key: "reserved_commit_05" names no word and gets no
// answer.
TEST(ReservedSlots, GoverningClaimKey) {
  for (std::string_view w : {"reserved_commit_05_w0", "reserved_commit_05_w1", "reserved_commit_05_w2",
                             "reserved_commit_05_w3"})
    EXPECT_EQ(reserved_slots::governing_claim_key(w), "reserved_commit_05_claim") << w;
  EXPECT_EQ(reserved_slots::governing_claim_key("reserved_commit_105_w2"), "reserved_commit_105_claim");
  EXPECT_EQ(reserved_slots::governing_claim_key("reserved_u64_03"), "reserved_u64_03_claim");
  EXPECT_EQ(reserved_slots::governing_claim_key("reserved_activation_ts_999"), "reserved_activation_ts_999_claim");
  EXPECT_EQ(reserved_slots::governing_claim_key("reserved_commit_05"), std::nullopt);
  EXPECT_EQ(reserved_slots::governing_claim_key("reserved_u64_3"), std::nullopt);
}

// The slot in a claim is written without a word, so "reserved_commit_02" is right here although
// classify refuses it as a value key. Everything after the first colon is the purpose, taken as it
// stands: "Not:Judged" and the empty purpose both parse, though the label rule refuses them.
TEST(ReservedSlots, ParseClaimTable) {
  struct Case {
    std::string_view param;
    std::optional<SlotClaim> claim;
  };
  const Case cases[] = {
      {"reserved_u64_07_claim:node_reward_binary_allowlist_v2",
       SlotClaim{"reserved_u64_07", "node_reward_binary_allowlist_v2"}},
      {"reserved_commit_02_claim:root", SlotClaim{"reserved_commit_02", "root"}},
      {"reserved_commit_243_claim:x", SlotClaim{"reserved_commit_243", "x"}},
      {"reserved_activation_ts_10_claim:gate", SlotClaim{"reserved_activation_ts_10", "gate"}},
      {"reserved_bps_499_claim:Not:Judged", SlotClaim{"reserved_bps_499", "Not:Judged"}},
      {"reserved_u64_07_claim:", SlotClaim{"reserved_u64_07", ""}},
      {"reserved_commit_02_w0_claim:x", std::nullopt},
      {"reserved_commit_244_claim:x", std::nullopt},
      {"reserved_u64_07_claim", std::nullopt},
      {"reserved_u64_07:x", std::nullopt},
      {"reserved_u64_7_claim:x", std::nullopt},
      {"savings_max_velkins_claim:x", std::nullopt},
      {"_claim:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reserved_slots::parse_claim(c.param), c.claim) << c.param;
}

// A value comes back only when a valid purpose and a set value are both present. For the U64, Bps
// and CommitWord kinds the largest u64 counts as unset, so it cannot be used as a real setting.
TEST(ReservedSlots, ResolveFailsClosed) {
  using reserved_slots::resolve;
  constexpr auto kMax = reserved_slots::U64_MAX;
  EXPECT_EQ(resolve(ReservedSlotKind::U64, std::nullopt, 42), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::U64, "", 42), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::U64, "Bad Purpose", 42), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::U64, "purpose", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::U64, "purpose", kMax), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::Bps, "purpose", kMax), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::CommitWord, "purpose", kMax), std::nullopt);
  EXPECT_EQ(resolve(ReservedSlotKind::ActivationTs, "purpose", 4'102'444'800), std::nullopt);
  // Zero is a real value: absence is told by the optional, so a caller that tests the number
  // instead of the optional would mistake this for unset.
  EXPECT_EQ(resolve(ReservedSlotKind::U64, "purpose", 0), 0u);
  EXPECT_EQ(resolve(ReservedSlotKind::U64, "purpose", 42), 42u);
  // Only the dormant date is "unset" for an activation slot.
  EXPECT_EQ(resolve(ReservedSlotKind::ActivationTs, "purpose", 1'789'040'036), 1'789'040'036u);
}

// Every claim the code reads names a real slot of the kind its row says, under a purpose a
// claim can carry, with a default the slot could hold (an activation's is the dormant date):
// a mistyped row would read a key no governance write can ever reach.
TEST(ReservedSlots, ClaimedSlotTableRowsAreSlotsOfTheirKind) {
  // Keyed by slot and purpose together, because the same slot may stand in several rows as long as
  // their purposes differ.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const reserved::Slot& s : reserved::ALL) {
    SCOPED_TRACE(std::string(s.slot) + " " + std::string(s.purpose));
    EXPECT_EQ(reserved_slots::classify(s.slot), s.kind);
    EXPECT_TRUE(purpose_is_valid(s.purpose));
    EXPECT_TRUE(seen.emplace(s.slot, s.purpose).second) << "two rows of one claim";
    // find must return the table's own row, so addresses are compared; this works because the loop
    // binds s by reference, where a copy would have another address.
    EXPECT_EQ(reserved::find(s.slot, s.purpose), &s);
    const auto& spec = reserved_slots::kind_spec(s.kind);
    if (s.kind == ReservedSlotKind::ActivationTs) {
      EXPECT_EQ(s.default_value, reserved_slots::DORMANT_ACTIVATION_TS);
    } else {
      EXPECT_GE(s.default_value, spec.min);
      EXPECT_LE(s.default_value, spec.max);
    }
  }
  EXPECT_EQ(reserved::find(reserved::deed_max_horizon_secs.slot, "another_purpose_v1"), nullptr);
  // One slot may be read under two purposes; the claim on chain decides which one reads.
  EXPECT_EQ(reserved::node_reward_per_wallet_share_cap_bps.slot, reserved::faucet_dispense_zone_threshold_0.slot);
}

TEST(LabelRule, AcceptRefuseTable) {
  // The table below holds views into these two strings, so they must be named and outlive it. They
  // sit on either side of the length limit: 64 bytes pass, 65 do not.
  const std::string l64(64, 'a'), l65(65, 'a');
  struct Case {
    std::string_view label;
    bool valid;
  };
  const Case cases[] = {
      {l64, true},          {"a", true},       {"node_reward-v2", true}, {"0123456789", true},
      {l65, false},         {"", false},       {"Upper", false},         {"has space", false},
      {"caf\xc3\xa9", false}, {"a:b", false},  {"a.b", false},           {"tab\t", false},
  };
  // Purposes, contract kinds and signal schemes follow one label rule, so each row goes through
  // all three checks; loosening one of them alone fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(purpose_is_valid(c.label), c.valid) << c.label;
    EXPECT_EQ(kind_name_is_valid(c.label), c.valid) << c.label;
    EXPECT_EQ(scheme_name_is_valid(c.label), c.valid) << c.label;
  }
}

// Each row is given to both parsers, which also shows that neither takes the other's prefix. An
// empty string means the prefix matched with no name after it, and nullopt means it did not match.
TEST(Registries, ParseRegisterTable) {
  struct Case {
    std::string_view param;
    std::optional<std::string> signal;
    std::optional<std::string> contract;
  };
  const Case cases[] = {
      {"signal_scheme_register:foo", "foo", std::nullopt},
      {"signal_scheme_register:a:b", "a:b", std::nullopt},
      {"signal_scheme_register:", "", std::nullopt},
      {"contract_kind_register:escrow_v1", std::nullopt, "escrow_v1"},
      {"contract_kind_register:", std::nullopt, ""},
      {"signal_scheme_registerX:foo", std::nullopt, std::nullopt},
      {"xsignal_scheme_register:foo", std::nullopt, std::nullopt},
      {"signal_scheme_register", std::nullopt, std::nullopt},
      {"contract_kind_register", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signal_schemes::parse_register(c.param), c.signal) << c.param;
    EXPECT_EQ(contract_kinds::parse_register(c.param), c.contract) << c.param;
  }
  // The empty name parses, and the label rule is what refuses it.
  EXPECT_FALSE(kind_name_is_valid(*contract_kinds::parse_register("contract_kind_register:")));
}

// The text is cut at the first two colons, so the entry keeps any later ones: "set_add:s:a:b" is
// set "s" with entry "a:b". Both colons are required even when the entry is empty, and the set's
// name is not looked up here, as "s" shows.
TEST(GovernableSets, ParseSetOpTable) {
  struct Case {
    std::string_view param;
    std::optional<SetOperation> op;
  };
  const Case cases[] = {
      {"set_add:anchor_allowlist:2/1/1/", SetOperation{SetOp::Add, "anchor_allowlist", "2/1/1/"}},
      {"set_remove:anchor_allowlist:2/1/1/", SetOperation{SetOp::Remove, "anchor_allowlist", "2/1/1/"}},
      {"set_add:s:a:b", SetOperation{SetOp::Add, "s", "a:b"}},
      {"set_add:s:", SetOperation{SetOp::Add, "s", ""}},
      {"set_add:anchor_allowlist", std::nullopt},
      {"set_add", std::nullopt},
      {"set_addx:s:e", std::nullopt},
      {"set_delete:s:e", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(governable_sets::parse_set_op(c.param), c.op) << c.param;
}

TEST(GovernableSets, AnchorEntryTable) {
  // Six bytes of "1/1/1/" plus 122 hex digits reach the 128-byte limit and decode to 61 bytes of
  // 0xaa. The longer string also has an even number of digits, so its length alone is what refuses
  // it.
  const std::string long_asset = "1/1/1/" + std::string(122, 'a');  // 128 bytes, even hex
  const std::string too_long = "1/1/1/" + std::string(124, 'a');    // 130 bytes
  struct Case {
    std::string_view entry;
    std::optional<AnchorAllowlistEntry> parsed;
  };
  // The three numbers must be nonzero and fit 32, 8 and 16 bits in that order. A leading plus and
  // leading zeros are accepted, so different texts can parse to equal entries: "+2/01/0001/"
  // equals "2/1/1/". The asset is lower-case hex of even length and may be empty, but the slash
  // before it may not be left out.
  const Case cases[] = {
      {"2/1/1/", AnchorAllowlistEntry{2, 1, 1, {}}},
      {"1/2/2/00ff", AnchorAllowlistEntry{1, 2, 2, {0x00, 0xff}}},
      {"+2/01/0001/", AnchorAllowlistEntry{2, 1, 1, {}}},
      {"4294967295/255/65535/ab", AnchorAllowlistEntry{4294967295u, 255, 65535, {0xab}}},
      {long_asset, AnchorAllowlistEntry{1, 1, 1, Bytes(61, 0xaa)}},
      {too_long, std::nullopt},
      {"0/1/1/", std::nullopt},
      {"2/0/1/", std::nullopt},
      {"2/1/0/", std::nullopt},
      {"2/1/1/AB", std::nullopt},
      {"2/1/1/aB", std::nullopt},
      {"2/1/1/abc", std::nullopt},
      {"2/1/1/zz", std::nullopt},
      {"2/1/1//", std::nullopt},
      {"2/1/1/ab/cd", std::nullopt},
      {"2/1/1", std::nullopt},
      {"4294967296/1/1/", std::nullopt},
      {"2/256/1/", std::nullopt},
      {"2/1/65536/", std::nullopt},
      {"-2/1/1/", std::nullopt},
      {"+/1/1/", std::nullopt},
      {"/1/1/", std::nullopt},
      {" 2/1/1/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(governable_sets::parse_anchor_entry(c.entry), c.parsed) << c.entry;

  auto op = governable_sets::parse_set_op("set_add:anchor_allowlist:2/1/1/");
  ASSERT_TRUE(op);
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(governable_sets::parse_anchor_entry(op->entry), (AnchorAllowlistEntry{2, 1, 1, {}}));
}

TEST(GovernanceParams, TunableList) {
  using governance_params::is_tunable;
  using governance_params::TUNABLE_PARAMS;
  EXPECT_TRUE(is_tunable("recovery_bond_velkins"));
  EXPECT_TRUE(is_tunable("relic_promise_keeper_vow_activation_ts"));
  EXPECT_TRUE(is_tunable("child_chains_enabled"));
  EXPECT_FALSE(is_tunable("governance_proposal_bond_velkins"));
  EXPECT_FALSE(is_tunable(""));
  EXPECT_FALSE(is_tunable("recovery_bond_velkin"));
  EXPECT_FALSE(is_tunable("recovery_bond_velkins "));
  EXPECT_FALSE(is_tunable("Recovery_bond_velkins"));

  std::set<std::string_view> names;
  for (const auto& p : TUNABLE_PARAMS) {
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    EXPECT_EQ(p.sweep, governance_params::SweepRule::OnSchedule) << p.name;
    // No tunable name collides with a reserved slot or a grammar form.
    EXPECT_FALSE(reserved_slots::classify(p.name)) << p.name;
    // The register, claim and set forms all contain a colon, so a name without one cannot be taken
    // for any of them.
    EXPECT_EQ(p.name.find(':'), std::string_view::npos) << p.name;
  }
  EXPECT_EQ(TUNABLE_PARAMS.front().name, "recovery_bond_velkins");
  EXPECT_EQ(TUNABLE_PARAMS.back().name, "relic_promise_keeper_vow_activation_ts");
}

TEST(GovernanceParams, BoundsCoverExactlyTheTunableList) {
  using governance_params::governance_param_bounds;
  // Comparing whole sets catches a mismatch both ways: a tunable parameter without bounds, and
  // bounds left behind for a name that is not tunable. A set hides duplicates, hence the separate
  // check on each insert.
  std::set<std::string_view> tunable, bounded;
  for (const auto& p : governance_params::TUNABLE_PARAMS) tunable.insert(p.name);
  for (const auto& b : governance_params::GOVERNANCE_PARAM_BOUNDS) {
    EXPECT_TRUE(bounded.insert(b.name).second) << b.name;
    EXPECT_LE(b.min, b.max) << b.name;
  }
  EXPECT_EQ(tunable, bounded);
  struct Case {
    std::string_view name;
    std::uint64_t min, max;
  };
  const Case cases[] = {
      {"recovery_bond_velkins", 1, 100'000'000'000'000},
      {"relic_max_expiry_seconds", 31'536'000, UINT64_MAX},
      {"relic_royalty_max_bps", 0, 5'000},
      {"verifier_stake_velkins", 100'000'000, 10'000'000'000},
      {"bound_anchor_activation_ts", 1, 253'402'300'799},
      {"claim_challenge_bond_multiplier_bps", 10'000, 100'000},
  };
  for (const auto& c : cases) {
    auto b = governance_param_bounds(c.name);
    // ASSERT rather than EXPECT, since the next lines dereference the result.
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->min, c.min) << c.name;
    EXPECT_EQ(b->max, c.max) << c.name;
  }
  EXPECT_FALSE(governance_param_bounds("governance_proposal_bond_velkins"));
  EXPECT_FALSE(governance_param_bounds(""));
}

TEST(GovernableSets, OneSealedAppendOnlySet) {
  using namespace governable_sets;
  ASSERT_EQ(GOVERNABLE_SETS.size(), 1u);
  const GovernableSet* set = find_set("anchor_allowlist");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->meta_key, "anchor_allowlist");
  EXPECT_EQ(set->max_entries, 32u);
  EXPECT_EQ(set->change_policy, ChangePolicy::AppendOnly);
  EXPECT_EQ(find_set("anchor_allowlist "), nullptr);
  EXPECT_EQ(find_set(""), nullptr);
  // Slots, not keys: 1000 + 256 + 500 + 244 = 2000. The key list is longer, 2732, because a commit
  // slot spreads over four word keys.
  EXPECT_EQ(reserved_slots::RESERVED_SLOT_COUNT, 2000u);
}

}  // namespace
}  // namespace tesmir
