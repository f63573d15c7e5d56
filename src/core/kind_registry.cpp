/*
 * Reduces compiled constants to two short hexadecimal tags and a digest of the action ordinals.
 * Constants are encoded to bytes, hashed with BLAKE3 in a fixed order, and for the tags cut to the
 * first 8 bytes of the digest. For the consensus tag, consensus_roster_entries encodes the items
 * and consensus_roster_digest orders and frames them. The tables defined here are hash input, so
 * renaming, adding or dropping an entry changes that tag, as does a different byte order,
 * separator or item layout.
 */
#include "core/kind_registry.hpp"

#include <algorithm>

#include "core/action.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {

namespace {

// Stands between a name and what follows it, both inside roster items and in the head of a roster
// entry.
constexpr std::uint8_t kUnitSeparator = 0x1F;

// Most significant byte first: 105 becomes 00 00 00 69. This makes bytewise sorting of the encoded
// tags agree with their numeric order.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes text_item(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <std::size_t N>
std::vector<Bytes> text_items(const std::array<std::string_view, N>& names) {
  std::vector<Bytes> out;
  out.reserve(N);
  for (auto n : names) out.push_back(text_item(n));
  return out;
}

std::string hex_prefix(const Bytes32& digest) {
  return crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace

bool is_known_verb(std::string_view name) noexcept {
  return std::find(KNOWN_VERB_NAMES.begin(), KNOWN_VERB_NAMES.end(), name) != KNOWN_VERB_NAMES.end();
}

// Stops at the first ordinal without a name, so the ordinals must run without a gap: a hole at 40
// would cut the table to 0 to 39. ACTION_COUNT only sizes the reservation.
std::vector<std::pair<std::uint32_t, std::string_view>> action_ordinal_table() {
  std::vector<std::pair<std::uint32_t, std::string_view>> table;
  table.reserve(ACTION_COUNT);
  for (std::uint32_t ordinal = 0;; ++ordinal) {
    auto name = action_variant_at_ordinal(ordinal);
    if (!name) break;
    table.emplace_back(ordinal, *name);
  }
  return table;
}

// Ordinal 1 goes in as 01 00 00 00, unlike the big-endian numbers of the other digests here. Using
// be32 instead would change the digest of an unchanged table.
Bytes32 compute_action_ordinal_digest() {
  crypto::Blake3Hasher h;
  for (const auto& [ordinal, name] : action_ordinal_table()) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(ordinal), static_cast<std::uint8_t>(ordinal >> 8),
                                static_cast<std::uint8_t>(ordinal >> 16), static_cast<std::uint8_t>(ordinal >> 24)};
    h.update(std::span<const std::uint8_t>(le));
    h.update(name);
  }
  return h.finalize();
}

// Sorts a copy, so the caller's span is left alone. Entries with an equal kind_id keep their
// listed order, and only for these does that order reach the hash. The built-in registry starts
// with 00 00 00 01, 00 00 00 01, heartbeat.
Bytes32 kinds_digest(std::span<const KindEntry> registry) {
  std::vector<KindEntry> sorted(registry.begin(), registry.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const KindEntry& a, const KindEntry& b) { return a.kind_id < b.kind_id; });
  crypto::Blake3Hasher h;
  static constexpr std::uint8_t kSeparator[1] = {0};
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) h.update(std::span<const std::uint8_t>(kSeparator));
    h.update(be32(sorted[i].kind_id));
    h.update(be32(sorted[i].schema_ver));
    h.update(sorted[i].name);
  }
  return h.finalize();
}

std::string kinds_tag() { return hex_prefix(kinds_digest()); }

// ---------------------------------------------------------------------------------------

bool genesis_core_allowlisted(std::uint32_t tag) noexcept {
  // Of the 232 tags up to this bound, 7 are taken out below, which leaves 225. A tag added above
  // 231 stays refused until the bound is raised, which also changes roster entry 1.
  if (tag > 231) return false;
  if (tag >= 105 && tag <= 110) return false;
  return tag != 113;
}

// The roster sorts these names, so their order is free. Keep the size in step with the list: with
// fewer names the rest would be empty views, which text_items hashes as empty items.
const std::array<std::string_view, 28> OPERATIONAL_DENYLIST = {
    "sweep_loan_interval_seconds",
    "sweep_email_lock_interval_seconds",
    "sweep_matured_timelock_interval_seconds",
    "sweep_humanity_stake_interval_seconds",
    "sweep_guardian_transition_interval_seconds",
    "sweep_promise_chain_interval_seconds",
    "sweep_executor_interval_seconds",
    "pay_as_max_usd",
    "pay_as_enabled",
    "loan_warn_annual_rate_pct",
    "loan_block_annual_rate_pct",
    "loan_block_qv_collateral_pct",
    "friendly_loan_max_usd",
    "friendly_loan_fee_pct",
    "friendly_loan_min_fee_usd",
    "friendly_loan_qv_fee_pct",
    "friendly_loan_cancel_fee_pct",
    "pay_as_twap_max_daily_pct",
    "hedgeqv_twap_max_daily_pool_pct",
    "qvgc_min_reserve_ratio",
    "qvgc_investable_fraction",
    "hedgeqv_max_daily_exposure_usd",
    "min_attestors_pct_floor",
    "savings_max_per_wallet_usd",
    "savings_max_total_exposure_usd",
    "savings_max_annual_yield_pct",
    "superseding_hedger_weekly_usd",
    "superseding_hedger_daily_capacity_usd",
};

// The order is hashed as it stands: 7 named buckets, then reserve_1 to reserve_32, 39 in all.
// Sorting them as text would put reserve_10 before reserve_2 and change the tag.
std::vector<std::string> sealed_buckets() {
  std::vector<std::string> out = {"balances",       "locked",           "entombed_vessel",    "faucet",
                                  "storage_escrow", "eternal_residual", "shielded_pool_total"};
  out.reserve(39);
  for (int i = 1; i <= 32; ++i) out.push_back("reserve_" + std::to_string(i));
  return out;
}

const std::array<std::string_view, 5> VERB_DISABLE_IMMUNE = {
    "HaltOrder", "ResumeCheckpoint", "AnchorPortfolioExit", "NativeQvDeedRedeem", "NativeReferenceStrategyRecord",
};

const std::array<std::string_view, 16> RESERVED_STUB_VERBS = {
    "AnchorCreate",      "AnchorTransfer",     "AnchorSpoil",        "AnchorRefresh",
    "ForeignChainRegister", "ForeignProofSubmit", "ForeignProofChallenge", "DegradeArm",
    "PopulationDeclare", "TrialResolve",       "PrizeEnrol",         "PrizeAward",
    "SupplyPoolDeposit", "SupplyPoolPurchase", "AnchorProveBacking", "AnchorAttestVoid",
};

// The last 16 names repeat RESERVED_STUB_VERBS, so a change to one of those usually concerns both
// tables.
const std::array<std::string_view, 64> STUB_HANDLER_VERBS = {
    "SubmitOraclePrice",
    "AgentRegister",
    "AgentCodeUpdate",
    "AgentLoanRequest",
    "ChannelOpen",
    "ChannelClose",
    "LoanTransfer",
    "CreditVisibilityUpdate",
    "LoanFlagPost",
    "CreditHistoryPurge",
    "AccreditedLenderRegister",
    "AccreditedLenderRevoke",
    "DrawRequest",
    "DrawApproval",
    "DrawDecline",
    "PartialExit",
    "CreditFacilityCreate",
    "CreditFacilityDraw",
    "CreditFacilityRepay",
    "CreditFacilityTerminate",
    "PuzzleClaim",
    "StagedVaultDeposit",
    "StagedVaultWithdraw",
    "RelicMutateCommit",
    "RelicMutate",
    "RelicFossilize",
    "RelicDeploy",
    "RelicRecall",
    "RelicDraw",
    "RelicTopUp",
    "RelicAssemble",
    "RelicDisassemble",
    "RelicSecretCommit",
    "RelicSecretReveal",
    "RelicAssertClaim",
    "ResolveBatch",
    "RevealAmount",
    "FinderCommit",
    "DispositionPropose",
    "EstateSettle",
    "SpendCapabilityGrant",
    "ChildChainRecordAmend",
    "VerifierAccredit",
    "CheckpointAttest",
    "ScopedAttest",
    "ChildChainPromote",
    "GovernanceReconstitutionBallot",
    "RelicPromiseKeeperVow",
    "AnchorCreate",
    "AnchorTransfer",
    "AnchorSpoil",
    "AnchorRefresh",
    "ForeignChainRegister",
    "ForeignProofSubmit",
    "ForeignProofChallenge",
    "DegradeArm",
    "PopulationDeclare",
    "TrialResolve",
    "PrizeEnrol",
    "PrizeAward",
    "SupplyPoolDeposit",
    "SupplyPoolPurchase",
    "AnchorProveBacking",
    "AnchorAttestVoid",
};

const std::array<EntryExitRequirement, 2> ENTRY_EXIT_REQUIREMENTS = {{
    {"VerifierRegister", {"VerifierBondExit", "VerifierBondSlash"}},
    {"GroupFaucetFund", {"GroupFaucetClaim", ""}},
}};

// Only encodes; the digest adds the index, counts and lengths and does the sorting. An entry whose
// flag is false is hashed in table order, so reordering that table changes the tag.
std::vector<RosterEntry> consensus_roster_entries() {
  std::vector<RosterEntry> r;
  r.reserve(10);

  std::vector<Bytes> allow;
  for (std::uint32_t tag = 0; tag < ACTION_COUNT; ++tag) {
    if (!genesis_core_allowlisted(tag)) continue;
    Bytes item;
    put_be32(item, tag);
    allow.push_back(std::move(item));
  }
  r.push_back({1, "GENESIS_CORE_ALLOWLIST", true, std::move(allow)});
  r.push_back({2, "OPERATIONAL_DENYLIST", true, text_items(OPERATIONAL_DENYLIST)});

  std::vector<Bytes> buckets;
  for (const auto& b : sealed_buckets()) buckets.push_back(text_item(b));
  r.push_back({3, "SEALED_BUCKETS", false, std::move(buckets)});
  r.push_back({4, "VERB_DISABLE_IMMUNE", true, text_items(VERB_DISABLE_IMMUNE)});

  // Every tunable row is swept on schedule (code 1); classes count from 1 (price) to 5 (flag).
  std::vector<Bytes> tunable;
  for (const auto& p : governance_params::TUNABLE_PARAMS) {
    // Laid out as name, 1F, 01, 1F, class. The class byte comes from the enumerator's value, so
    // reordering the enumerators changes the tag too.
    Bytes item = text_item(p.name);
    item.push_back(kUnitSeparator);
    item.push_back(0x01);
    item.push_back(kUnitSeparator);
    item.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(p.param_class) + 1));
    tunable.push_back(std::move(item));
  }
  r.push_back({5, "TUNABLE_PARAMS", true, std::move(tunable)});
  r.push_back({6, "RESERVED_STUB_VERBS", true, text_items(RESERVED_STUB_VERBS)});
  r.push_back({7, "STUB_HANDLER_VERBS", true, text_items(STUB_HANDLER_VERBS)});

  std::vector<Bytes> bounds;
  for (const auto& b : governance_params::GOVERNANCE_PARAM_BOUNDS) {
    // The name is followed by 18 bytes, a separator and 8 bytes for each bound, whatever their
    // values.
    Bytes item = text_item(b.name);
    item.push_back(kUnitSeparator);
    put_be64(item, b.min);
    item.push_back(kUnitSeparator);
    put_be64(item, b.max);
    bounds.push_back(std::move(item));
  }
  r.push_back({8, "GOVERNANCE_PARAM_BOUNDS", true, std::move(bounds)});

  std::vector<Bytes> entry_exit;
  for (const auto& e : ENTRY_EXIT_REQUIREMENTS) {
    std::vector<std::string_view> exits;
    for (auto x : e.exits)
      if (!x.empty()) exits.push_back(x);
    // The digest orders whole items, not the parts within one, so the exits are sorted here.
    // VerifierRegister gives 16 + 1 + 16 + 1 + 17 = 51 bytes; GroupFaucetFund, its empty exit
    // skipped, gives 32.
    std::sort(exits.begin(), exits.end());
    Bytes item = text_item(e.entry);
    for (auto x : exits) {
      item.push_back(kUnitSeparator);
      put_text(item, x);
    }
    entry_exit.push_back(std::move(item));
  }
  r.push_back({9, "ENTRY_EXIT_REQUIREMENTS", true, std::move(entry_exit)});

  // Position tells these numbers apart. Sorting 2, 3, 6, 3 would give 2, 3, 3, 6 and hide a swap
  // of the last two.
  std::vector<Bytes> curve;
  for (auto v : TINY_EARLY_TAIL_BELL_V1_PARAMS) {
    Bytes item;
    put_be32(item, v);
    curve.push_back(std::move(item));
  }
  r.push_back({10, "TINY_EARLY_TAIL_BELL_V1_PARAMS", false, std::move(curve)});
  return r;
}

Bytes32 consensus_roster_digest(std::span<const RosterEntry> entries) {
  std::vector<const RosterEntry*> ordered;
  ordered.reserve(entries.size());
  for (const auto& e : entries) ordered.push_back(&e);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const RosterEntry* a, const RosterEntry* b) { return a->index < b->index; });

  crypto::Blake3Hasher h;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const RosterEntry& e = *ordered[i];
    if (i != 0) {
      const std::uint8_t zero[1] = {0};
      h.update(std::span<const std::uint8_t>(zero));
    }
    // For VERB_DISABLE_IMMUNE the head is 00 00 00 04, the name, 1F 01, 00 00 00 05; its first
    // sorted item, AnchorPortfolioExit, follows its length 00 00 00 13.
    h.update(be32(e.index));
    h.update(e.name);
    const std::uint8_t head[2] = {kUnitSeparator, static_cast<std::uint8_t>(e.sorted ? 1 : 0)};
    h.update(std::span<const std::uint8_t>(head));
    h.update(be32(static_cast<std::uint32_t>(e.items.size())));
    std::vector<const Bytes*> items;
    items.reserve(e.items.size());
    for (const auto& it : e.items) items.push_back(&it);
    // Bytewise ascending, a prefix before the longer item: the order of std::vector's <.
    if (e.sorted) std::sort(items.begin(), items.end(), [](const Bytes* a, const Bytes* b) { return *a < *b; });
    for (const Bytes* it : items) {
      // Without the length, the items ab, c and the items a, bc would hash alike.
      h.update(be32(static_cast<std::uint32_t>(it->size())));
      h.update(*it);
    }
  }
  return h.finalize();
}

std::string consensus_constants_roster() {
  // Computed on the first call and kept, once even when several threads arrive together. The
  // constants are compiled in, so the kept tag stays right.
  static const std::string tag = [] {
    auto entries = consensus_roster_entries();
    return hex_prefix(consensus_roster_digest(entries));
  }();
  return tag;
}

}  // namespace tesmir
