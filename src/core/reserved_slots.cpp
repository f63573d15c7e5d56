/*
 * Turns governance parameter names into typed results and looks names up in compiled tables. For a
 * reserved slot, classify() recognises the value key, governing_claim_key() names the claim that
 * covers it, and resolve() decides from the stored claim and value whether a reader gets anything.
 * The parsers judge form and mostly leave meaning to the caller: a purpose, a registered name or a
 * set name comes back unchecked. Text that does not fit yields an empty optional, not an error. No
 * state is kept between calls, so they need no lock and no fixed order.
 */
#include "core/reserved_slots.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"

namespace tesmir {

// The ranges are spelled out instead of using the C character functions, so the locale has no say.
// Capitals, spaces, colons and bytes above ASCII are refused, and the length is counted in bytes.
bool label_is_valid(std::string_view label) noexcept {
  if (label.empty() || label.size() > MAX_LABEL_BYTES) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Splits at the first occurrence of `sep`; none when it does not occur.
std::optional<std::pair<std::string_view, std::string_view>> split_first(std::string_view s, std::string_view sep) {
  // Later separators stay in the second half: "a:b:c" split at ":" gives "a" and "b:c". Both
  // halves are views into the caller's text and must not outlive it.
  std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, at), s.substr(at + sep.size())};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The canonical index form: two digits below 100, three digits from 100 up, and below the
// kind's count. Anything else (one digit, a padded third digit, a sign) names no slot.
std::optional<std::uint32_t> canonical_index(std::string_view s, std::uint32_t count) {
  // The length test also keeps the sum below at most 999, so it cannot overflow.
  if (s.size() != 2 && s.size() != 3) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Ties each value to one spelling: "07" gives 7 and "100" gives 100, while "007" has three
  // digits but a value below 100 and is refused.
  if (s.size() == 2 ? v >= 100 : v < 100) return std::nullopt;
  // The count is exclusive: with 256 slots "255" is the last index accepted.
  if (v >= count) return std::nullopt;
  return v;
}

const reserved_slots::SlotKindSpec& commit_spec() { return reserved_slots::kind_spec(ReservedSlotKind::CommitWord); }

// "reserved_commit_" followed by a canonical commitment index: the claimable parent of four
// value keys, itself not a value key.
bool is_commit_parent(std::string_view name) {
  // "reserved_commit_12" passes. "reserved_commit_12_w3" does not, because the remainder "12_w3"
  // is too long to be an index.
  const auto& spec = commit_spec();
  if (!name.starts_with(spec.prefix)) return false;
  return canonical_index(name.substr(spec.prefix.size()), spec.count).has_value();
}

}  // namespace

namespace reserved_slots {

const SlotKindSpec& kind_spec(ReservedSlotKind kind) noexcept {
  for (const auto& k : SLOT_KINDS)
    if (k.kind == kind) return k;
  return SLOT_KINDS[0];  // unreachable: every kind has a row
}

std::optional<ReservedSlotKind> classify(std::string_view name) noexcept {
  // No prefix in the table begins another, so the first match settles the kind and a bad remainder
  // can return at once. A new row has to keep that property, or the order of the rows would start
  // to matter.
  for (const auto& spec : SLOT_KINDS) {
    if (!name.starts_with(spec.prefix)) continue;
    std::string_view rest = name.substr(spec.prefix.size());
    // A claim key such as "reserved_u64_07_claim" fails here too, since "07_claim" is no index.
    // Claim keys are therefore never taken for value keys.
    if (spec.words == 1) {
      if (canonical_index(rest, spec.count)) return spec.kind;
      return std::nullopt;
    }
    // For "reserved_commit_12_w3" the remainder "12_w3" splits into index "12" and word "3". Word
    // "4" is refused, as a commitment has words 0 to 3.
    auto parts = split_first(rest, WORD_SEPARATOR);
    if (!parts || !canonical_index(parts->first, spec.count)) return std::nullopt;
    std::string_view word = parts->second;
    // One digit is enough while a kind has at most ten words. A kind with more would need a wider
    // form here and in all_slot_keys().
    if (word.size() != 1 || !is_ascii_digit(word[0]) || static_cast<std::uint32_t>(word[0] - '0') >= spec.words)
      return std::nullopt;
    return spec.kind;
  }
  return std::nullopt;
}

// The order is that of the SLOT_KINDS rows, then index, then word, so moving a row reorders the
// whole list. Each key built here has to be one that classify() accepts.
std::vector<std::string> all_slot_keys() {
  std::vector<std::string> keys;
  // 1,000 dates, 256 u64 values, 500 basis-point values and 244 commitments of four words make
  // 2,732 keys.
  keys.reserve(SLOT_KEY_COUNT);
  for (const auto& spec : SLOT_KINDS) {
    for (std::uint32_t i = 0; i < spec.count; ++i) {
      // Minimum width two, zero-padded: the canonical form in both index ranges.
      if (spec.words == 1) {
        keys.push_back(fmt::format("{}{:02}", spec.prefix, i));
      } else {
        for (std::uint32_t w = 0; w < spec.words; ++w)
          keys.push_back(fmt::format("{}{:02}{}{}", spec.prefix, i, WORD_SEPARATOR, w));
      }
    }
  }
  return keys;
}

std::string claim_key(std::string_view slot) {
  std::string key(slot);
  key += CLAIM_SUFFIX;
  return key;
}

std::optional<std::string> governing_claim_key(std::string_view name) {
  auto kind = classify(name);
  if (!kind) return std::nullopt;
  // classify() has already proved that the separator is there, so rfind() cannot miss.
  // "reserved_commit_12_w3" is cut to "reserved_commit_12" and gives "reserved_commit_12_claim".
  if (*kind == ReservedSlotKind::CommitWord) {
    // All four words of a commitment are governed by their parent's single claim.
    return claim_key(name.substr(0, name.rfind(WORD_SEPARATOR)));
  }
  return claim_key(name);
}

std::optional<SlotClaim> parse_claim(std::string_view param_name) {
  // The split is at the first colon, so the purpose may be empty or hold further colons. It is
  // passed on as written.
  auto parts = split_first(param_name, ":");
  if (!parts) return std::nullopt;
  auto [key, purpose] = *parts;
  // Has to come before the subtraction below, which would wrap around for a key shorter than the
  // suffix.
  if (!key.ends_with(CLAIM_SUFFIX)) return std::nullopt;
  std::string_view slot = key.substr(0, key.size() - CLAIM_SUFFIX.size());
  // A commitment's parent is not a value key, so it has no kind and is_commit_parent() decides.
  // "reserved_commit_12_claim:x" therefore gives the slot "reserved_commit_12", and
  // "reserved_commit_12_w0_claim:x" gives none.
  auto kind = classify(slot);
  // A commitment word is a value key but not claimable: its parent holds the claim.
  bool claimable = kind ? *kind != ReservedSlotKind::CommitWord : is_commit_parent(slot);
  if (!claimable) return std::nullopt;
  return SlotClaim{std::string(slot), std::string(purpose)};
}

std::optional<std::uint64_t> resolve(ReservedSlotKind kind, std::optional<std::string_view> claim,
                                     std::optional<std::uint64_t> value) noexcept {
  // parse_claim() does not judge the purpose, so the label rule is applied again at reading: a
  // claim stored with an empty or malformed purpose leaves the slot unresolved.
  if (!claim || !label_is_valid(*claim)) return std::nullopt;
  // A missing value and a dormant one look the same to the caller. The dormant test is plain
  // equality: for an activation date 4,102,444,800 gives none, and one second earlier is returned
  // as a real date.
  if (!value) return std::nullopt;
  // A dormant activation date is a real date, but it means "not scheduled".
  if (*value == kind_spec(kind).sentinel) return std::nullopt;
  return value;
}

}  // namespace reserved_slots

namespace reserved {

// Both texts must match, so a known slot asked for under another purpose gives nullptr. The
// pointer leads into a compiled table and stays valid for the life of the program.
const Slot* find(std::string_view slot, std::string_view purpose) noexcept {
  for (const Slot& s : ALL)
    if (s.slot == slot && s.purpose == purpose) return &s;
  return nullptr;
}

}  // namespace reserved

namespace {

std::optional<std::string> parse_prefixed(std::string_view param_name, std::string_view prefix) {
  auto parts = split_first(param_name, ":");
  // The whole text before the colon is compared, so a longer name that merely starts with the
  // prefix is no match. The name after it may be empty or contain colons, which the caller has to
  // judge with the label rule.
  if (!parts || parts->first != prefix) return std::nullopt;
  return std::string(parts->second);
}

}  // namespace

namespace signal_schemes {
std::optional<std::string> parse_register(std::string_view param_name) {
  return parse_prefixed(param_name, REGISTER_PREFIX);
}
}  // namespace signal_schemes

namespace contract_kinds {
std::optional<std::string> parse_register(std::string_view param_name) {
  return parse_prefixed(param_name, REGISTER_PREFIX);
}
}  // namespace contract_kinds

namespace governable_sets {

// "set_add:anchor_allowlist:1/2/3/ab" gives Add, the set "anchor_allowlist" and the entry
// "1/2/3/ab". Whether such a set exists, and whether its policy allows the operation, is not asked
// here.
std::optional<SetOperation> parse_set_op(std::string_view param_name) {
  auto parts = split_first(param_name, ":");
  if (!parts) return std::nullopt;
  for (const auto& spec : SET_OPS) {
    if (parts->first != spec.prefix) continue;
    // The second colon is required, even before an empty entry: "set_add:x" gives none, while
    // "set_add:x:" gives an empty entry.
    auto rest = split_first(parts->second, ":");
    if (!rest) return std::nullopt;
    return SetOperation{spec.op, std::string(rest->first), std::string(rest->second)};
  }
  return std::nullopt;
}

namespace {

// Decimal digits with an optional leading '+', leading zeros allowed, at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  // Takes off a single sign. "+" alone is then empty, and "++1" fails at the second sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    // v is at most max before each multiplication, so max must stay below about a tenth of the u64
    // range for the product to fit. The largest passed here is UINT32_MAX.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;  // checked per digit, so the product never overflows
  }
  return v;
}

}  // namespace

// Splits the entry at slashes into exactly four parts, then checks each. "1/2/3/" is complete,
// with an empty asset part, while "1/2/3" has one part too few.
std::optional<AnchorAllowlistEntry> parse_anchor_entry(std::string_view entry) {
  if (entry.empty() || entry.size() > MAX_ANCHOR_ENTRY_BYTES) return std::nullopt;
  std::array<std::string_view, 4> part{};
  std::size_t n = 0;
  for (std::string_view rest = entry;;) {
    std::size_t slash = rest.find('/');
    // Tested before the write, so a further slash cannot store past the end of the array.
    if (n == part.size()) return std::nullopt;  // a fifth part
    // Without another slash the position is npos, and substr() takes all that is left.
    part[n++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (n != part.size()) return std::nullopt;
  // Each maximum is that of the field the number ends in, which makes the narrowing casts at the
  // end lossless. Signs and leading zeros are accepted, so "1", "01" and "+1" give equal entries;
  // compare the parsed entries, not their texts.
  auto chain_id = parse_decimal(part[0], UINT32_MAX);
  auto network = parse_decimal(part[1], UINT8_MAX);
  auto scheme = parse_decimal(part[2], UINT16_MAX);
  if (!chain_id || !network || !scheme) return std::nullopt;
  for (char c : part[3])
    if (c >= 'A' && c <= 'Z') return std::nullopt;  // one spelling per asset
  auto asset = crypto::hex_decode(part[3]);
  if (!asset) return std::nullopt;
  // Tested on the parsed numbers, so "00" and "+0" are refused like "0".
  if (*chain_id == 0 || *network == 0 || *scheme == 0) return std::nullopt;
  return AnchorAllowlistEntry{static_cast<std::uint32_t>(*chain_id), static_cast<std::uint8_t>(*network),
                              static_cast<std::uint16_t>(*scheme), std::move(*asset)};
}

// The name is compared exactly, and nullptr means governance has no such set. The result points
// into the compiled table, so nobody has to free it.
const GovernableSet* find_set(std::string_view set_name) noexcept {
  for (const auto& g : GOVERNABLE_SETS)
    if (g.set_name == set_name) return &g;
  return nullptr;
}

}  // namespace governable_sets

namespace governance_params {

// The length is also written in the header. Too many rows would not compile, but too few would,
// leaving blank rows whose empty name makes is_tunable() accept an empty text. Change the rows and
// both lengths together.
const std::array<TunableParam, 65> TUNABLE_PARAMS = {{
    {"recovery_bond_velkins", ParamClass::Price},
    {"challenge_bond_velkins", ParamClass::Price},
    {"verifier_stake_velkins", ParamClass::Price},
    {"provider_bond_velkins", ParamClass::Price},
    {"schema_bond_velkins", ParamClass::Price},
    {"loan_deminimis_velkins", ParamClass::Magnitude},
    {"savings_min_deposit_velkins", ParamClass::Magnitude},
    {"savings_max_velkins", ParamClass::Magnitude},
    {"credit_min_ceiling_velkins", ParamClass::Magnitude},
    {"fee_flat_cap_velkins", ParamClass::Price},
    {"claim_trivial_bond_velkins", ParamClass::Price},
    {"claim_standard_bond_velkins", ParamClass::Price},
    {"claim_elevated_bond_velkins", ParamClass::Price},
    {"node_reward_enrollment_bond_velkins", ParamClass::Price},
    {"node_reward_pos_recency_days", ParamClass::Magnitude},
    {"child_chain_bond_qv", ParamClass::Price},
    {"bound_anchor_deed_velkins", ParamClass::Price},
    {"pay_as_twap_min_execution_qv", ParamClass::Magnitude},
    {"entropy_penalty_floor_velkins", ParamClass::Price},
    {"entropy_penalty_ceiling_velkins", ParamClass::Price},
    {"entropy_penalty_max_step_per_epoch_velkins", ParamClass::Price},
    {"deposit_max_rate_basis_points", ParamClass::Rate},
    {"loan_min_settlement_velkins", ParamClass::Magnitude},
    {"relic_max_expiry_seconds", ParamClass::Magnitude},
    {"relic_royalty_max_bps", ParamClass::Rate},
    {"beacon_finality_epochs", ParamClass::Magnitude},
    {"relic_sale_min_ask_velkins", ParamClass::Price},
    {"relic_kernel_params_max", ParamClass::Magnitude},
    {"relic_deploy_min_backing_velkins", ParamClass::Price},
    {"min_heartbeats_per_epoch", ParamClass::Magnitude},
    {"keeper_stipend_claim_grace_secs", ParamClass::Magnitude},
    {"keeper_office_forfeiture_threshold_secs", ParamClass::Magnitude},
    {"keeper_springing_response_window_secs", ParamClass::Magnitude},
    {"keeper_springing_miss_limit", ParamClass::Magnitude},
    {"keeper_springing_check_cadence_secs", ParamClass::Magnitude},
    {"keeper_bond_floor_base_velkins", ParamClass::Price},
    {"keeper_bond_corpus_scaling_bps", ParamClass::Rate},
    {"keeper_bond_heartbeat_interval_secs", ParamClass::Magnitude},
    {"keeper_bond_heartbeat_grace_secs", ParamClass::Magnitude},
    {"keeper_queue_lapse_sweep_cadence_secs", ParamClass::Magnitude},
    {"keeper_bond_vesting_denominator", ParamClass::Magnitude},
    {"keeper_award_window_period_secs", ParamClass::Magnitude},
    {"keeper_stipend_window_period_secs", ParamClass::Magnitude},
    {"keeper_record_window_cadence_secs", ParamClass::Magnitude},
    {"keeper_bulletin_period_secs", ParamClass::Magnitude},
    {"keeper_office_chain_max_bytes_per_comm", ParamClass::Magnitude},
    {"keeper_office_chain_max_comms_per_period", ParamClass::Magnitude},
    {"max_group_members", ParamClass::Magnitude},
    {"child_chains_enabled", ParamClass::Feature},
    {"ltc_verifier_enabled", ParamClass::Feature},
    {"btc_verifier_enabled", ParamClass::Feature},
    {"bound_anchor_activation_ts", ParamClass::Activation},
    {"deposit_grace_period_seconds", ParamClass::Magnitude},
    {"confidential_amounts_activation_ts", ParamClass::Activation},
    {"oracle_autofire_activation_ts", ParamClass::Activation},
    {"zk_provider_activation_ts", ParamClass::Activation},
    {"claim_resolution_activation_ts", ParamClass::Activation},
    {"estate_terms_activation_ts", ParamClass::Activation},
    {"comms_fee_velkins_per_byte", ParamClass::Price},
    {"comms_fee_floor_velkins", ParamClass::Price},
    {"contest_forfeit_prevailing_share_bps", ParamClass::Rate},
    {"node_slash_challenger_share_bps", ParamClass::Rate},
    {"claim_challenge_bond_multiplier_bps", ParamClass::Rate},
    {"agent_delegation_activation_ts", ParamClass::Activation},
    {"relic_promise_keeper_vow_activation_ts", ParamClass::Activation},
}};

// This list alone decides whether a name is tunable; a row in the bounds table does not make it
// so.
bool is_tunable(std::string_view name) noexcept {
  for (const auto& p : TUNABLE_PARAMS)
    if (p.name == name) return true;
  return false;
}

// Activation dates run to the last second of the year 9999; the expiry ceiling is the largest
// u64.
const std::array<ParamBounds, 65> GOVERNANCE_PARAM_BOUNDS = {{
    {"recovery_bond_velkins", 1, 100'000'000'000'000},
    {"challenge_bond_velkins", 1, 100'000'000'000'000},
    {"provider_bond_velkins", 1, 100'000'000'000'000},
    {"schema_bond_velkins", 1, 100'000'000'000'000},
    {"loan_deminimis_velkins", 1, 100'000'000'000'000},
    {"savings_min_deposit_velkins", 1, 100'000'000'000'000},
    {"savings_max_velkins", 1, 100'000'000'000'000},
    {"credit_min_ceiling_velkins", 1, 100'000'000'000'000},
    {"fee_flat_cap_velkins", 1, 100'000'000'000'000},
    {"claim_trivial_bond_velkins", 1, 100'000'000'000'000},
    {"claim_standard_bond_velkins", 1, 100'000'000'000'000},
    {"claim_elevated_bond_velkins", 1, 100'000'000'000'000},
    {"node_reward_enrollment_bond_velkins", 1, 100'000'000'000'000},
    {"bound_anchor_deed_velkins", 1, 100'000'000'000'000},
    {"entropy_penalty_floor_velkins", 1, 100'000'000'000'000},
    {"entropy_penalty_ceiling_velkins", 1, 100'000'000'000'000},
    {"entropy_penalty_max_step_per_epoch_velkins", 1, 100'000'000'000'000},
    {"loan_min_settlement_velkins", 1, 100'000'000'000'000},
    {"child_chain_bond_qv", 1, 100'000'000},
    {"pay_as_twap_min_execution_qv", 1, 100'000'000},
    {"deposit_max_rate_basis_points", 1, 10'000'000},
    {"node_reward_pos_recency_days", 1, 3'650},
    {"relic_max_expiry_seconds", 31'536'000, UINT64_MAX},
    {"relic_royalty_max_bps", 0, 5'000},
    {"beacon_finality_epochs", 1, 30},
    {"relic_sale_min_ask_velkins", 0, 100'000'000'000'000},
    {"relic_kernel_params_max", 1, 64},
    {"relic_deploy_min_backing_velkins", 0, 100'000'000'000'000},
    {"min_heartbeats_per_epoch", 0, 100},
    {"verifier_stake_velkins", 100'000'000, 10'000'000'000},
    {"keeper_stipend_claim_grace_secs", 86'400, 31'556'952},
    {"keeper_office_forfeiture_threshold_secs", 31'556'952, 315'569'520},
    {"keeper_springing_response_window_secs", 86'400, 31'556'952},
    {"keeper_springing_miss_limit", 1, 100},
    {"keeper_springing_check_cadence_secs", 86'400, 31'556'952},
    {"keeper_bond_floor_base_velkins", 100'000'000, 10'000'000'000},
    {"keeper_bond_corpus_scaling_bps", 0, 10'000},
    {"keeper_bond_heartbeat_interval_secs", 86'400, 31'556'952},
    {"keeper_bond_heartbeat_grace_secs", 3'600, 31'556'952},
    {"keeper_queue_lapse_sweep_cadence_secs", 3'600, 31'556'952},
    {"keeper_bond_vesting_denominator", 1, 1'000},
    {"keeper_award_window_period_secs", 31'556'952, 3'155'695'200},
    {"keeper_stipend_window_period_secs", 86'400, 315'569'520},
    {"keeper_record_window_cadence_secs", 86'400, 315'569'520},
    {"keeper_bulletin_period_secs", 86'400, 31'556'952},
    {"keeper_office_chain_max_bytes_per_comm", 256, 1'048'576},
    {"keeper_office_chain_max_comms_per_period", 1, 1'000'000},
    {"max_group_members", 1, 255},
    {"child_chains_enabled", 0, 1},
    {"ltc_verifier_enabled", 0, 1},
    {"btc_verifier_enabled", 0, 1},
    {"bound_anchor_activation_ts", 1, 253'402'300'799},
    {"deposit_grace_period_seconds", 0, 31'536'000},
    {"confidential_amounts_activation_ts", 1, 253'402'300'799},
    {"oracle_autofire_activation_ts", 1, 253'402'300'799},
    {"zk_provider_activation_ts", 1, 253'402'300'799},
    {"claim_resolution_activation_ts", 1, 253'402'300'799},
    {"estate_terms_activation_ts", 1, 253'402'300'799},
    {"agent_delegation_activation_ts", 1, 253'402'300'799},
    {"relic_promise_keeper_vow_activation_ts", 1, 253'402'300'799},
    {"comms_fee_velkins_per_byte", 0, 100'000'000'000'000},
    {"comms_fee_floor_velkins", 1, 100'000'000'000'000},
    {"contest_forfeit_prevailing_share_bps", 1, 9'999},
    {"node_slash_challenger_share_bps", 0, 10'000},
    {"claim_challenge_bond_multiplier_bps", 10'000, 100'000},
}};

// Found by name, as the two tables are ordered differently. A new tunable parameter needs a row in
// both, otherwise it passes is_tunable() and gets no bounds here. The value itself is not checked:
// for "beacon_finality_epochs" the caller gets 1 and 30, and has to accept 30 and refuse 31.
std::optional<ParamBounds> governance_param_bounds(std::string_view name) noexcept {
  for (const auto& b : GOVERNANCE_PARAM_BOUNDS)
    if (b.name == name) return b;
  return std::nullopt;
}

}  // namespace governance_params

}  // namespace tesmir
