#pragma once
// The names by which governance reaches values that live only in the meta tree: the reserved
// slots (pre-declared governed values, seeded dormant at genesis, bound once to a purpose by a
// claim, then set), the label rule of purposes and registry names, the parameter-name forms of
// GovernanceParamUpdate, the anchor allowlist entry form and the list of tunable parameters;
// and the table of the slots this node claims (reserved_slots.inc), which every reader of a
// slot names instead of spelling its key.
//
// Nothing here touches the store: every function is a pure function of its text arguments and
// the compiled tables below (a claimed slot's readers ask the database the caller hands them). The genesis manifest never grows for these values, because one
// more manifest key would change the chain's identity.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace tesmir {

// 1 to 64 bytes of [a-z0-9_-]. One rule for slot claim purposes, contract-kind names and
// signal-scheme names, so a name valid in one place is valid in all.
bool label_is_valid(std::string_view label) noexcept;
inline bool purpose_is_valid(std::string_view s) noexcept { return label_is_valid(s); }
inline bool kind_name_is_valid(std::string_view s) noexcept { return label_is_valid(s); }
inline bool scheme_name_is_valid(std::string_view s) noexcept { return label_is_valid(s); }

inline constexpr std::size_t MAX_LABEL_BYTES = 64;

enum class ReservedSlotKind : std::uint8_t { ActivationTs, U64, Bps, CommitWord };

namespace reserved_slots {

inline constexpr std::uint64_t U64_MAX = ~std::uint64_t{0};
// 2100-01-01T00:00:00Z: far enough that a dormant gate never opens by itself.
inline constexpr std::uint64_t DORMANT_ACTIVATION_TS = 4'102'444'800;
// An activation may be pulled earlier, but never before the chain began.
inline constexpr std::uint64_t GENESIS_EPOCH_TS = 1'789'040'036;

// One row per kind. `words` value keys belong to each slot (a 256-bit commitment is four
// 64-bit words under one claim). The dormant value of every kind but activations is the
// largest u64, so a reader that bypasses `resolve` and does arithmetic with the raw value
// overflows instead of using a plausible number. Writes are bounded by [min, max]; a U64
// slot cannot be set to its sentinel, since that would clear it rather than set it.
struct SlotKindSpec {
  ReservedSlotKind kind;
  std::string_view prefix;
  std::uint32_t count;
  std::uint32_t words;
  std::uint64_t sentinel;
  std::uint64_t min;
  std::uint64_t max;
};

inline constexpr std::array<SlotKindSpec, 4> SLOT_KINDS = {{
    {ReservedSlotKind::ActivationTs, "reserved_activation_ts_", 1000, 1, DORMANT_ACTIVATION_TS, GENESIS_EPOCH_TS,
     DORMANT_ACTIVATION_TS},
    {ReservedSlotKind::U64, "reserved_u64_", 256, 1, U64_MAX, 0, U64_MAX - 1},
    {ReservedSlotKind::Bps, "reserved_bps_", 500, 1, U64_MAX, 0, 10'000},
    {ReservedSlotKind::CommitWord, "reserved_commit_", 244, 4, U64_MAX, 0, U64_MAX},
}};

inline constexpr std::string_view CLAIM_SUFFIX = "_claim";
inline constexpr std::string_view WORD_SEPARATOR = "_w";

// Claimable slots (one per commitment) and value keys (four per commitment).
inline constexpr std::size_t CLAIMABLE_SLOT_COUNT = [] {
  std::size_t n = 0;
  for (const auto& k : SLOT_KINDS) n += k.count;
  return n;
}();
inline constexpr std::size_t SLOT_KEY_COUNT = [] {
  std::size_t n = 0;
  for (const auto& k : SLOT_KINDS) n += std::size_t{k.count} * k.words;
  return n;
}();
static_assert(CLAIMABLE_SLOT_COUNT == 2'000 && SLOT_KEY_COUNT == 2'732);
// The number of reserved slots (a commitment counts once for its four words).
inline constexpr std::size_t RESERVED_SLOT_COUNT = CLAIMABLE_SLOT_COUNT;

const SlotKindSpec& kind_spec(ReservedSlotKind kind) noexcept;

// The kind of a slot value key, or none. Exactly one text names each slot: an index is two
// digits below 100 and three from 100 up, so "reserved_u64_7" and "reserved_u64_007" are not
// slots and a typing error can never create a new meta key.
std::optional<ReservedSlotKind> classify(std::string_view name) noexcept;

// Every value key in canonical order: activation dates, u64 values, basis points, then the
// four words of each commitment. Genesis seeds every key from this list and the governance
// sweep walks it; no other list of the block exists.
std::vector<std::string> all_slot_keys();

// The claim key of a claimable slot name: the name followed by "_claim".
std::string claim_key(std::string_view slot);

// The claim key that governs writes to a value key (the commitment's parent claim for its
// words), or none when the name is not a slot value key.
std::optional<std::string> governing_claim_key(std::string_view name);

struct SlotClaim {
  std::string slot;
  std::string purpose;  // not judged here: the caller applies the label rule
  friend bool operator==(const SlotClaim&, const SlotClaim&) = default;
};

// "<slot>_claim:<purpose>" for a claimable slot (an activation, u64 or bps value key, or a
// commitment's parent name "reserved_commit_NN"), or none.
std::optional<SlotClaim> parse_claim(std::string_view param_name);

// The usable value of a slot: none unless the claim is present and a valid label, a value is
// stored and it is not the kind's dormant sentinel. Readers get nothing, never a default; 0 is
// a real value.
std::optional<std::uint64_t> resolve(ReservedSlotKind kind, std::optional<std::string_view> claim,
                                     std::optional<std::uint64_t> value) noexcept;

}  // namespace reserved_slots

// The claimed slots: one constant per row of reserved_slots.inc, named like the row, so
// every reader names a slot as `reserved::deed_shell_activation` and never spells its key.
namespace reserved {

struct Slot {
  std::string_view slot;     // the value key
  std::string_view purpose;  // the claim under which this node reads it
  ReservedSlotKind kind;
  std::uint64_t default_value;  // what the reader uses while the slot does not resolve

  // The slot as the state database reads it under this purpose (`Db` is the database,
  // which this header cannot name).
  template <class Db>
  auto read(const Db& db) const {
    return db.read_reserved_slot(slot, purpose);
  }
  template <class Db>
  auto read_value(const Db& db) const {
    return db.read_reserved_slot_value(slot, purpose);
  }
};

#define TESMIR_RESERVED_SLOT(name, slot, purpose, kind, dflt) \
  inline constexpr Slot name{slot, purpose, ReservedSlotKind::kind, dflt};
#include "core/reserved_slots.inc"
#undef TESMIR_RESERVED_SLOT

inline constexpr std::array ALL = {
#define TESMIR_RESERVED_SLOT(name, slot, purpose, kind, dflt) name,
#include "core/reserved_slots.inc"
#undef TESMIR_RESERVED_SLOT
};

// The row claimed for `purpose` on `slot`, or nullptr.
const Slot* find(std::string_view slot, std::string_view purpose) noexcept;

}  // namespace reserved

namespace signal_schemes {
inline constexpr std::string_view REGISTER_PREFIX = "signal_scheme_register";
// "signal_scheme_register:<name>" to the name (unjudged, possibly empty), or none.
std::optional<std::string> parse_register(std::string_view param_name);
}  // namespace signal_schemes

namespace contract_kinds {
inline constexpr std::string_view REGISTER_PREFIX = "contract_kind_register";
// "contract_kind_register:<name>" to the name (unjudged, possibly empty), or none.
std::optional<std::string> parse_register(std::string_view param_name);
}  // namespace contract_kinds

namespace governable_sets {

enum class SetOp : std::uint8_t { Add, Remove };

struct SetOpSpec {
  SetOp op;
  std::string_view prefix;
};
inline constexpr std::array<SetOpSpec, 2> SET_OPS = {{{SetOp::Add, "set_add"}, {SetOp::Remove, "set_remove"}}};

struct SetOperation {
  SetOp op;
  std::string set_name;
  std::string entry;  // keeps any further ':'
  friend bool operator==(const SetOperation&, const SetOperation&) = default;
};

// "set_add:<set>:<entry>" or "set_remove:<set>:<entry>", or none.
std::optional<SetOperation> parse_set_op(std::string_view param_name);

inline constexpr std::size_t MAX_ANCHOR_ENTRY_BYTES = 128;

// One allowed foreign asset: "chain_id/network/binding_scheme/asset_hex". Zero means
// "unstated" in each number and is refused; the asset is empty for a chain's native coin.
struct AnchorAllowlistEntry {
  std::uint32_t chain_id{};
  std::uint8_t network{};
  std::uint16_t binding_scheme{};
  Bytes asset;
  friend bool operator==(const AnchorAllowlistEntry&, const AnchorAllowlistEntry&) = default;
};

std::optional<AnchorAllowlistEntry> parse_anchor_entry(std::string_view entry);

// The sets governance may change. Nothing on chain extends this table: governance changes a
// set's contents, never which sets exist, and a ceiling is compiled.
enum class EntryRule : std::uint8_t { ChainContractPair };  // entries are AnchorAllowlistEntry texts
enum class ChangePolicy : std::uint8_t { AddAndRemove, AppendOnly };

struct GovernableSet {
  std::string_view set_name;  // the name governance writes
  std::string_view meta_key;  // where the contents live; every reader uses this key
  std::size_t max_entries;
  EntryRule rule;
  ChangePolicy change_policy;
};

inline constexpr std::array<GovernableSet, 1> GOVERNABLE_SETS = {{
    {"anchor_allowlist", "anchor_allowlist", 32, EntryRule::ChainContractPair, ChangePolicy::AppendOnly},
}};

// The row named `set_name`, or nullptr.
const GovernableSet* find_set(std::string_view set_name) noexcept;

}  // namespace governable_sets

namespace governance_params {

// Why a parameter may be reached at all: a price (bonds, stakes, fees, floors), a magnitude
// (cap, floor, count or window), a rate or share in basis points, the activation date of a gate
// seeded far in the future, or the flag of a subsystem that can be switched off.
enum class ParamClass : std::uint8_t { Price, Magnitude, Rate, Activation, Feature };

// Every tunable value is applied by the scheduled-governance sweep at its activation time;
// none is exempt.
enum class SweepRule : std::uint8_t { OnSchedule };

struct TunableParam {
  std::string_view name;  // also the meta key the value lands in
  ParamClass param_class;
  SweepRule sweep = SweepRule::OnSchedule;
};

extern const std::array<TunableParam, 65> TUNABLE_PARAMS;

// Membership by exact comparison. A name absent from the list cannot be changed by any
// transaction, parameter or vote; the bounds of each value belong to the governance handler.
bool is_tunable(std::string_view name) noexcept;

// The inclusive range a tunable value may be set to, one row per tunable parameter (the rows
// are not in TUNABLE_PARAMS order). A value is in range when it fits in 64 bits and
// min <= value <= max.
struct ParamBounds {
  std::string_view name;
  std::uint64_t min;
  std::uint64_t max;
};

extern const std::array<ParamBounds, 65> GOVERNANCE_PARAM_BOUNDS;

// The bounds of a tunable parameter, or none for any other name.
std::optional<ParamBounds> governance_param_bounds(std::string_view name) noexcept;

}  // namespace governance_params

}  // namespace tesmir
