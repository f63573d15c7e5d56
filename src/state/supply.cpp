#include "state/supply.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>

#include "core/json/json.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/grant.hpp"
#include "state/records/groups/contract.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/json_amount.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/promises/scheduled_promise.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/succession/inheritance_lapse.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/storage_error.hpp"
#include "state/store_texts.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/typed_store.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"

namespace tesmir::state {

namespace {

using stores::bytes_of;
using stores::utf8_lossy;

std::string store_text(const TesmirError& e) {
  const auto* t = e.field("0");
  return t && t->as_text() ? *t->as_text() : e.message();
}

std::string dec(u128 v) { return to_decimal(v); }

u128 read_be128(ByteView b) {
  u128 v = 0;
  for (std::size_t i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}
u128 read_le128(ByteView b) {
  u128 v = 0;
  for (std::size_t i = 16; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

std::string_view key_text(ByteView k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

TesmirError undecodable(const records::CodecError& e) { return records::serialization_error(e); }

// "escrow_deposits" values: {"amount_velkins": "<decimal>"}.
Result<u128> loan_escrow_amount(ByteView key, ByteView value) {
  const std::string hex_key = crypto::hex_encode(key);
  auto parsed = json::parse(stores::text_of(value));
  if (!parsed)
    return fail(TesmirError::Other(
        state::store_message<state::StoreText::LoanEscrowCorrupt>(hex_key, parsed.error().to_string())));
  const json::Value* m = parsed->find("amount_velkins");
  if (m == nullptr || !m->is_string())
    return fail(TesmirError::Other(state::store_message<state::StoreText::LoanEscrowAmountMissing>(hex_key)));
  std::string_view digits = m->as_string();
  std::string why;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::optional<u128> v;
  if (digits.empty()) why = "cannot parse integer from empty string";
  else if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    why = "invalid digit found in string";
  else if (!(v = parse_u128(digits)))
    why = "number too large to fit in target type";
  if (!v)
    return fail(TesmirError::Other(
        state::store_message<state::StoreText::LoanEscrowAmountUnparseable>(hex_key, m->as_string(), why)));
  return *v;
}

bool provider_is_active(const records::ProviderStatus& s) { return std::holds_alternative<records::provider_status::Active>(s); }

bool is_backed(const RelicBacking& b) { return std::holds_alternative<relic_backing::Backed>(b); }

// An id list under a meta key: a JSON array of 32-integer arrays.
Result<std::vector<Bytes32>> read_id_list(const std::optional<Bytes>& raw) {
  if (!raw) return std::vector<Bytes32>{};
  auto ids = json::decode<std::vector<Bytes32>>(ByteView(*raw));
  if (!ids) return fail(storage(ids.error().to_string()));
  return std::move(*ids);
}

// ---------------------------------------------------------------------------------------
// The buckets' addition rules

enum class Addition : std::uint8_t {
  saturating,       // each row added, the running total clamped at the top
  checked,          // each row added, the running total must not overflow
  checked_sum,      // the bucket's own sum must not overflow, then it is added checked once
  saturated_sum,    // the bucket's own sum saturates, then it is added checked once
  commons,          // one figure of the proposal index, added checked once
};

struct BucketRule {
  std::string_view label;
  Addition mode;
  std::string_view operation;        // the running total's overflow
  std::string_view sum_operation{};  // the bucket's own sum's overflow (checked_sum)
};

constexpr std::array<std::string_view, 32> kReserveLabels = {
    "reserve_1",  "reserve_2",  "reserve_3",  "reserve_4",  "reserve_5",  "reserve_6",  "reserve_7",  "reserve_8",
    "reserve_9",  "reserve_10", "reserve_11", "reserve_12", "reserve_13", "reserve_14", "reserve_15", "reserve_16",
    "reserve_17", "reserve_18", "reserve_19", "reserve_20", "reserve_21", "reserve_22", "reserve_23", "reserve_24",
    "reserve_25", "reserve_26", "reserve_27", "reserve_28", "reserve_29", "reserve_30", "reserve_31", "reserve_32"};

constexpr std::array<BucketRule, 30> kNamedBuckets = {{
    {"account_balances", Addition::saturating, {}},
    {"savings_locks", Addition::saturating, {}},
    {"timelocks_non_terminal", Addition::saturating, {}},
    {"grants_active_pool", Addition::saturating, {}},
    {"type_b_offer_escrow", Addition::saturating, {}},
    {"provider_bonds", Addition::saturating, {}},
    {"claim_bonds", Addition::saturating, {}},
    {"deposits_bypass_only", Addition::saturating, {}},
    {"conditional_escrow", Addition::saturating, {}},
    {"friendly_loan_collateral", Addition::saturating, {}},
    {"loan_escrow_pending", Addition::saturating, {}},
    {"verifier_bonds", Addition::saturating, {}},
    {"agent_loans_outstanding", Addition::saturating, {}},
    {"relic_backing_live", Addition::saturating, {}},
    {"relic_stranded_legacy", Addition::saturating, {}},
    {"inheritance_lapsed", Addition::saturating, {}},
    {"pending_receive_offers", Addition::saturating, {}},
    {"eternal_residual", Addition::saturating, {}},
    {"faucet_group_pools", Addition::saturating, {}},
    {"credit_facility_collateral", Addition::saturating, {}},
    {"storage_lease_escrow", Addition::checked, "storage lease escrow sum (bucket 21)"},
    {"storage_commitment_escrow", Addition::checked, "storage commitment escrow sum (bucket 21b)"},
    {"type_k_suspense", Addition::checked_sum, "type_k_suspense aggregate (bucket 22)", "Type-K pending liability sum"},
    {"enrollment_bonds", Addition::saturating, {}},
    {"pending_rewards", Addition::saturated_sum, "pending_rewards sum (bucket 23b)"},
    {"commons_proposal_bonds", Addition::commons, "Commons proposal bond supply"},
    {"storage_stake", Addition::saturating, {}},
    {"open_contract_escrow", Addition::checked, "open contract escrow sum (bucket 27)"},
    {"scheduled_promise_held", Addition::saturating, {}},
    {"shielded_pool_total", Addition::saturating, {}},
}};

BucketRule bucket_rule(std::size_t pos) {
  if (pos < kNamedBuckets.size()) return kNamedBuckets[pos];
  return BucketRule{kReserveLabels[pos - kNamedBuckets.size()], Addition::checked, {}};
}

TesmirError bucket_overflow(std::size_t pos, std::string_view operation) {
  if (pos >= kNamedBuckets.size())
    return TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::ConservationBucketReserveSum>(
        kReserveLabels[pos - kNamedBuckets.size()]));
  return TesmirError::ArithmeticOverflow(ErrorText(operation));
}

// The running total `total` after bucket `pos` whose rows add up to `sum`.
Result<u128> fold_bucket(std::size_t pos, const SupplySum& sum, const std::optional<TesmirError>& commons_refusal,
                         u128 total) {
  const BucketRule rule = bucket_rule(pos);
  auto checked_once = [&](const SupplySum& s) -> Result<u128> {
    u128 out = 0;
    if (!s.fits() || __builtin_add_overflow(total, s.low, &out)) return fail(bucket_overflow(pos, rule.operation));
    return out;
  };
  switch (rule.mode) {
    case Addition::saturating:
      return sum.fits() ? saturating_add(total, sum.low) : U128_MAX;
    case Addition::checked:
      return checked_once(sum);
    case Addition::checked_sum:
      if (!sum.fits()) return fail(TesmirError::ArithmeticOverflow(ErrorText(rule.sum_operation)));
      return checked_once(sum);
    case Addition::saturated_sum:
      return checked_once(SupplySum{sum.fits() ? sum.low : U128_MAX, 0});
    case Addition::commons:
      if (commons_refusal) return fail(*commons_refusal);
      return checked_once(sum);
  }
  return total;
}

// A meta key under one of the reserve buckets' prefixes, "reserve_1:" to "reserve_32:": the
// bucket's position. The colon ends the label, so "reserve_10:" is never "reserve_1:".
std::optional<std::size_t> reserve_position(std::string_view k) {
  for (std::size_t i = 0; i < kReserveLabels.size(); ++i) {
    const std::string_view l = kReserveLabels[i];
    if (k.size() > l.size() && k.starts_with(l) && k[l.size()] == ':') return kNamedBuckets.size() + i;
  }
  return std::nullopt;
}

}  // namespace

void SupplySum::add_times(u128 x, std::uint64_t n) {
  // Little n in practice (rows under a malformed key); added in a loop of doublings.
  SupplySum step{x, 0};
  while (n != 0) {
    if (n & 1) {
      const bool carry = __builtin_add_overflow(low, step.low, &low);
      high += step.high + (carry ? 1 : 0);
    }
    n >>= 1;
    if (n != 0) {
      step.high = (step.high << 1) | static_cast<std::uint64_t>(step.low >> 127);
      step.low <<= 1;
    }
  }
}

std::string_view supply_bucket_label(std::size_t pos) { return bucket_rule(pos).label; }

Result<SupplyBreakdown> fold_supply_ledger(const SupplyLedger& ledger) {
  SupplyBreakdown out;
  out.buckets.reserve(kSupplyBucketCount);
  u128 total = 0;
  for (std::size_t pos = 0; pos < kSupplyBucketCount; ++pos) {
    const u128 next = TESMIR_TRY(fold_bucket(pos, ledger.buckets[pos], ledger.commons_refusal, total));
    out.buckets.push_back({bucket_rule(pos).label, next - total});
    total = next;
  }
  out.total = total;
  return out;
}

Result<u128> fold_xqv_total(const SupplyLedger& ledger) {
  if (!ledger.xqv.fits())
    return fail(TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::XqvHoldingsSum>()));
  return ledger.xqv.low;
}

// ---------------------------------------------------------------------------------------
// Where a row counts

namespace {

using R = SupplyRecord;

// Every tree, with the record its rows are when a bucket reads it. The meta tree is read key
// by key (the meta rows below).
constexpr SupplyTreeRow kTreeRows[] = {
    {Tree::accounts, R::account},
    {Tree::vertices, std::nullopt},
    {Tree::timelocks, R::timelock},
    {Tree::dag_tips, std::nullopt},
    {Tree::meta, std::nullopt},
    {Tree::providers, R::provider},
    {Tree::schemas, std::nullopt},
    {Tree::claims, R::claim},
    {Tree::oracle_snapshots, std::nullopt},
    {Tree::oracle_submissions, std::nullopt},
    {Tree::email_claim_hashes, std::nullopt},
    {Tree::promise_packages, std::nullopt},
    {Tree::promise_triggers, std::nullopt},
    {Tree::verifier_registry, R::verifier},
    {Tree::accreditations, std::nullopt},
    {Tree::scoped_attestations, std::nullopt},
    {Tree::agent_registry, std::nullopt},
    {Tree::agent_loans, R::agent_loan},
    {Tree::agent_custody_records, std::nullopt},
    {Tree::axiom_consents, std::nullopt},
    {Tree::sign_of_life, std::nullopt},
    {Tree::promise_chains, std::nullopt},
    {Tree::invoices, std::nullopt},
    {Tree::credits, std::nullopt},
    // A deposit's principal left the supply walk's view when it was made (bucket 8 is 0).
    {Tree::deposits, std::nullopt},
    {Tree::conditionals, R::conditional},
    {Tree::ledger_entries, std::nullopt},
    {Tree::identity_index, std::nullopt},
    {Tree::badge_blackouts, std::nullopt},
    {Tree::convert_to_suggestion, std::nullopt},
    {Tree::ledger_promise_index, std::nullopt},
    {Tree::executor_withdrawals, std::nullopt},
    {Tree::groups, std::nullopt},
    // The loan documents name amounts; the value itself is in accounts and escrow_deposits.
    {Tree::loans, std::nullopt},
    {Tree::loan_stages, std::nullopt},
    {Tree::loan_defaults, std::nullopt},
    {Tree::loan_payments, std::nullopt},
    {Tree::oracle_cache, std::nullopt},
    {Tree::escrow_accounts, std::nullopt},
    {Tree::escrow_deposits, R::loan_escrow},
    {Tree::micro_loans, std::nullopt},
    {Tree::loan_memos, std::nullopt},
    {Tree::governance_params, std::nullopt},
    {Tree::authority_grants, std::nullopt},
    {Tree::escalations, std::nullopt},
    {Tree::attestor_failures, std::nullopt},
    {Tree::oracle_trigger_history, std::nullopt},
    {Tree::partial_release_history, std::nullopt},
    {Tree::pending_drawrequests, std::nullopt},
    {Tree::escalation_errors, std::nullopt},
    {Tree::bond_slash_cascade, std::nullopt},
    {Tree::hedge_instruments, std::nullopt},
    {Tree::pool_health_scores, std::nullopt},
    {Tree::friendly_loans, R::friendly_loan},
    {Tree::lock_extension_offers, std::nullopt},
    {Tree::lock_extension_requests, std::nullopt},
    {Tree::charge_offs, std::nullopt},
    {Tree::twap_orders, std::nullopt},
    {Tree::hedge_twap_orders, std::nullopt},
    {Tree::credit_facilities, R::credit_facility},
    {Tree::child_records, std::nullopt},
    {Tree::child_index, std::nullopt},
    {Tree::grants, R::grant},
    {Tree::relics, R::relic},
    {Tree::relic_holder_index, std::nullopt},
    {Tree::relic_expiry_index, std::nullopt},
    {Tree::relic_offers, std::nullopt},
    {Tree::relic_vows, std::nullopt},
    {Tree::relic_vow_keeper_index, std::nullopt},
    {Tree::batches, std::nullopt},
    // The claim bonds the walk counts are the ones in the claims' own records.
    {Tree::claim_bonds, std::nullopt},
    {Tree::binding_offers, R::binding_offer},
    {Tree::asset_locks, std::nullopt},
    {Tree::binding_offer_reveals, std::nullopt},
    {Tree::receive_consent_offers, R::receive_offer},
    {Tree::inheritance_directives, std::nullopt},
    {Tree::accumulator_0x00_current, std::nullopt},
    {Tree::accumulator_0x00_snapshots, std::nullopt},
    {Tree::accumulator_0x01_leaves, std::nullopt},
    {Tree::accumulator_0x01_snapshots, std::nullopt},
    {Tree::node_rewards_enrollments, R::operator_enrolment},
    {Tree::storage_leases, R::storage_lease},
    {Tree::storage_commitments, R::storage_commitment},
    {Tree::storage_storer_enrollments, std::nullopt},
    {Tree::storage_proofs, std::nullopt},
    {Tree::storage_drain_state, std::nullopt},
    {Tree::storage_payouts, std::nullopt},
    {Tree::storage_lifecycle, std::nullopt},
    {Tree::operator_payees, std::nullopt},
    {Tree::pending_rewards, R::pending_reward},
    {Tree::type_k_pending_sends, R::type_k_send},
    {Tree::type_k_pending_settings, std::nullopt},
    // The sweeps' due indexes hold ids and times, never value.
    {Tree::receive_consent_offer_due, std::nullopt},
    {Tree::succession_offer_senders, std::nullopt},
    {Tree::relic_offer_due, std::nullopt},
    {Tree::type_k_setting_due, std::nullopt},
    {Tree::governance_schedule_index, std::nullopt},
    {Tree::relic_offer_pending, std::nullopt},
    {Tree::loan_rescission_due, std::nullopt},
    {Tree::timelock_due, std::nullopt},
    {Tree::executor_withdrawal_due, std::nullopt},
    {Tree::instrument_due, std::nullopt},
    {Tree::commons_proposal_due, std::nullopt},
    {Tree::email_claim_hash_index, std::nullopt},
    {Tree::scheduled_promise_due, std::nullopt},
    {Tree::personhood_by_accreditation, std::nullopt},
    {Tree::friendly_loan_due, std::nullopt},
    {Tree::scoped_attestation_by_subject, std::nullopt},
    {Tree::scoped_attestation_by_accreditation, std::nullopt},
    {Tree::executor_withdrawal_submitted, std::nullopt},
    {Tree::seat_lock_due, std::nullopt},
    {Tree::timelock_by_account, std::nullopt},
    {Tree::type_k_by_sender, std::nullopt},
    {Tree::vertex_depths, std::nullopt},
    {Tree::applied_nonces, std::nullopt},
    {Tree::due_parking, std::nullopt},
    // The journal of the open bracket itself.
    {Tree::undo_durable, std::nullopt},
};

// The rows of a tree by its number: each tree once, in the tree list's order.
constexpr auto kTreeIndex = [] {
  std::array<int, kTreeCount> at{};
  for (auto& a : at) a = -1;
  for (std::size_t i = 0; i < std::size(kTreeRows); ++i) at[static_cast<std::size_t>(kTreeRows[i].tree)] = static_cast<int>(i);
  return at;
}();

constexpr std::string_view kCommonsIndexKey = "commons/v1/proposal_index";
constexpr std::string_view kCommonsProposalPrefix = "commons/v1/proposal/";
constexpr std::string_view kEnrolmentBondPrefix = "enrollment_bond:";

// The meta keys: first the ones a bucket reads (the walk's own selections), then every key
// and key family the engine writes that no bucket reads.
constexpr SupplyMetaRow kMetaRows[] = {
    {"relic_stranded:", true, R::relic_stranded},
    {records::kInheritanceLapsePrefix, true, R::inheritance_lapsed},
    {"eternal_residual_balance", false, R::eternal_residual},
    {records::kFaucetEngineKey, false, R::faucet_engine},
    {kEnrolmentBondPrefix, true, R::enrolment_bond},
    {kCommonsIndexKey, false, R::commons_proposals},
    {kCommonsProposalPrefix, true, R::commons_proposals},
    {"storage_stake:", true, R::storage_stake},
    {"contract:", true, R::open_contract},
    {records::kScheduledPromisePrefix, true, R::scheduled_promise},
    {"shielded_pool:", true, R::shielded_pool},
    // "reserve_1:" ... "reserve_32:" only (matched by label, see reserve_position).
    {"reserve_", true, R::reserve},

    // The apply path's own bookkeeping.
    {"chain_time_high_water", false, std::nullopt},
    {"latest_state_root", false, std::nullopt},
    {"cumulative_burns", false, std::nullopt},
    {"cumulative_mints", false, std::nullopt},
    {"last_rotated_epoch", false, std::nullopt},
    {"last_loan_sweep_epoch", false, std::nullopt},
    {"lock_sweep_cursor:", true, std::nullopt},
    {"rl:", true, std::nullopt},
    // Switches, schedules and the governed parameters: what may happen, never value held.
    {"verb_disabled:", true, std::nullopt},
    {"scheduled_verb_disable:", true, std::nullopt},
    {"scheduled_verb_enable:", true, std::nullopt},
    {"scheduled_governance:", true, std::nullopt},
    {"genesis_governance_sunset_v1:", true, std::nullopt},
    {"reserved_activation_ts_", true, std::nullopt},
    {"reserved_bps_", true, std::nullopt},
    {"reserved_commit_", true, std::nullopt},
    {"reserved_u64_", true, std::nullopt},
    {"halt_intervals", false, std::nullopt},
    {"halt_authority", false, std::nullopt},
    {"halt_authority_sunset_at", false, std::nullopt},
    {"governance_authority", false, std::nullopt},
    {"governance_wallet", false, std::nullopt},
    {"governable_set_pending", false, std::nullopt},
    {"governance_registry_sunset_ts", false, std::nullopt},
    {"founder_authority_pubkey", false, std::nullopt},
    {"founder_authority_sunset_at", false, std::nullopt},
    {"lock_model_activated_at", false, std::nullopt},
    {"loan_rules_v1_opened_at", false, std::nullopt},
    {"pow_difficulty_floor", false, std::nullopt},
    {"pow_difficulty_ceiling", false, std::nullopt},
    {"pow_in_lieu_multiplier_k", false, std::nullopt},
    {"pow_max_step_per_epoch", false, std::nullopt},
    {"max_group_members", false, std::nullopt},
    {"balance_tier_thresholds_velkins", false, std::nullopt},
    {"account_creation_work_multiple", false, std::nullopt},
    {"max_future_skew_seconds", false, std::nullopt},
    {"max_past_drift_seconds", false, std::nullopt},
    {"sig_schemes", false, std::nullopt},
    {"hash_schemes", false, std::nullopt},
    {"kem_suites", false, std::nullopt},
    {"signal_schemes", false, std::nullopt},
    {"contract_kinds", false, std::nullopt},
    {"receive_policies", false, std::nullopt},
    {"relic_denominations", false, std::nullopt},
    {"relic_media_max_bytes", false, std::nullopt},
    {"relic_media_max_refs", false, std::nullopt},
    {"relic_media_schemes_enabled", false, std::nullopt},
    {"relic_royalty_max_bps", false, std::nullopt},
    {"relic_promise_keeper_vow_activation_ts", false, std::nullopt},
    {"vow_terms_v1", false, std::nullopt},
    {"anchor_allowlist", false, std::nullopt},
    {"bound_anchor_activation_ts", false, std::nullopt},
    {"bound_anchor_deed_velkins", false, std::nullopt},
    {"agent_delegation_activation_ts", false, std::nullopt},
    {"claim_resolution_activation_ts", false, std::nullopt},
    {"confidential_amounts_activation_ts", false, std::nullopt},
    {"estate_terms_activation_ts", false, std::nullopt},
    {"oracle_autofire_activation_ts", false, std::nullopt},
    {"zk_provider_activation_ts", false, std::nullopt},
    {"child_chains_enabled", false, std::nullopt},
    {"child_chain_bond_qv", false, std::nullopt},
    {"child_chain_max_record_size_bytes", false, std::nullopt},
    {"child_chain_max_records_per_block", false, std::nullopt},
    {"comms_fee_floor_velkins", false, std::nullopt},
    {"comms_fee_velkins_per_byte", false, std::nullopt},
    {"contest_forfeit_prevailing_share_bps", false, std::nullopt},
    {"credit_min_ceiling_velkins", false, std::nullopt},
    {"deposit_grace_period_seconds", false, std::nullopt},
    {"deposit_max_rate_basis_points", false, std::nullopt},
    {"fee_flat_cap_velkins", false, std::nullopt},
    {"friendly_loan_address_timeout_days", false, std::nullopt},
    {"friendly_loan_grace_days", false, std::nullopt},
    {"friendly_loan_max_days", false, std::nullopt},
    {"friendly_loan_min_days", false, std::nullopt},
    {"governance_proposal_bond_velkins", false, std::nullopt},
    {"challenge_bond_velkins", false, std::nullopt},
    {"claim_challenge_bond_multiplier_bps", false, std::nullopt},
    {"claim_elevated_bond_velkins", false, std::nullopt},
    {"claim_standard_bond_velkins", false, std::nullopt},
    {"claim_trivial_bond_velkins", false, std::nullopt},
    {"keeper_", true, std::nullopt},
    {"loan_chargeoff_enabled", false, std::nullopt},
    {"loan_chargeoff_min_age_days", false, std::nullopt},
    {"loan_deminimis_velkins", false, std::nullopt},
    {"loan_min_settlement_velkins", false, std::nullopt},
    {"lock_extension_offer_window_days", false, std::nullopt},
    {"max_lock_extension_years", false, std::nullopt},
    {"max_lock_extensions", false, std::nullopt},
    {"max_tranches_per_obligation", false, std::nullopt},
    {"min_tranche_face_value_qv", false, std::nullopt},
    {"min_heartbeats_per_epoch", false, std::nullopt},
    {"node_reward_binary_allowlist", false, std::nullopt},
    {"node_reward_enrollment_bond_velkins", false, std::nullopt},
    {"node_reward_per_wallet_share_cap_bps", false, std::nullopt},
    {"node_slash_challenger_share_bps", false, std::nullopt},
    {"pay_as_twap_min_execution_qv", false, std::nullopt},
    {"privacy_send_enabled", false, std::nullopt},
    {"privacy_send_high_enabled", false, std::nullopt},
    {"provider_bond_velkins", false, std::nullopt},
    {"recovery_bond_velkins", false, std::nullopt},
    {"savings_max_velkins", false, std::nullopt},
    {"savings_min_deposit_qv", false, std::nullopt},
    {"savings_min_deposit_velkins", false, std::nullopt},
    {"schema_bond_velkins", false, std::nullopt},
    {"next_schema_id", false, std::nullopt},
    {"storage_endowment_velkins", false, std::nullopt},
    {"storage_rate_v1_velkins_per_mb_year", false, std::nullopt},
    {"storage_lease_record_schema_version", false, std::nullopt},
    {"verifier_stake_velkins", false, std::nullopt},
    {"type_n_enabled", false, std::nullopt},
    {"bond_slash_cascade_enabled", false, std::nullopt},
    {"hedgeqv_oracle_trigger_enabled", false, std::nullopt},
    {"oracle_price_qv_usd_cents", false, std::nullopt},
    {"rate_index_bps", false, std::nullopt},
    {"issuer_approval_tombstoned", false, std::nullopt},
    // The chain's identity, its sealed settings and the wallets and keys it names.
    {"genesis_", true, std::nullopt},
    {"emission_curve_v1_", true, std::nullopt},
    {"chain_time_", true, std::nullopt},
    {"address_encoding", false, std::nullopt},
    {"checkpoint_schema_version", false, std::nullopt},
    {"conservation_buckets", false, std::nullopt},
    {"supply_invariant_version", false, std::nullopt},
    {"network_magic", false, std::nullopt},
    {"unit_name", false, std::nullopt},
    {"subunit_name", false, std::nullopt},
    {"unit_precision", false, std::nullopt},
    {"grand_egg_message_rule", false, std::nullopt},
    {"grand_egg_message_spec_v1", false, std::nullopt},
    {"founder_message_commitment", false, std::nullopt},
    {"founder_wallet", false, std::nullopt},
    {"kerta_executor_pubkey", false, std::nullopt},
    {"kerta_executor_wallet", false, std::nullopt},
    {"kerta_x25519_pubkey", false, std::nullopt},
    {"quorbel_vault_address", false, std::nullopt},
    {"qvgc_bond_wallet", false, std::nullopt},
    {"friendly_loan_float_address", false, std::nullopt},
    {"friendly_loan_float_qv_wallet", false, std::nullopt},
    {"node_rewards_seat_account_id", false, std::nullopt},
    // Records that name value held elsewhere, or hold none: a lock's admitted terms and swap
    // rule, a deed's terms (its value is in its lock or reserve key), anchors, approvals,
    // consents, offers whose escrow is a lock, the Commons' other records, and the registry,
    // signal, heartbeat and reward bookkeeping.
    {"lock_terms:", true, std::nullopt},
    {"swap_rule:", true, std::nullopt},
    {"timelock_extension:", true, std::nullopt},
    {"loan_rules:", true, std::nullopt},
    {"native_qv_deed:", true, std::nullopt},
    {"native_reference_", true, std::nullopt},
    {"investment_portfolio:", true, std::nullopt},
    {"anchor_by_account:", true, std::nullopt},
    {"bound_anchor:", true, std::nullopt},
    {"bound_anchor_by_lock:", true, std::nullopt},
    {"bound_anchor_refund_due:", true, std::nullopt},
    {"lock_claim_tx:v1:", true, std::nullopt},
    {"agent_grant:", true, std::nullopt},
    {"hybrid_account_authority_v1:", true, std::nullopt},
    {"executor_consent:", true, std::nullopt},
    {"executor_consent_v1_used:", true, std::nullopt},
    {"succession_offer:", true, std::nullopt},
    {"waterfall_offer:", true, std::nullopt},
    {"membership:", true, std::nullopt},
    {"accreditation_admission:", true, std::nullopt},
    {"accreditation_withdrawal:", true, std::nullopt},
    {"scoped_attestation/", true, std::nullopt},
    {"verifier_bond_funder:", true, std::nullopt},
    {"commons/", true, std::nullopt},
    {"reg/", true, std::nullopt},
    {"registry/", true, std::nullopt},
    {"relic_approval:", true, std::nullopt},
    {"relic_custody/", true, std::nullopt},
    {"relic_mint_count:", true, std::nullopt},
    {"relic_revocation_armed:", true, std::nullopt},
    {"relic_sale/", true, std::nullopt},
    {"relic_sale_open/", true, std::nullopt},
    {"edition_idx:", true, std::nullopt},
    {"testnet_last_mint:", true, std::nullopt},
    {"child_chain_approved_namespaces", false, std::nullopt},
    {"child_chain_pending_applications", false, std::nullopt},
    {"child_seq:", true, std::nullopt},
    {"signal_", true, std::nullopt},
    {"hb_", true, std::nullopt},
    {"last_hb_ts:", true, std::nullopt},
    {"enrollment_node_commitment:", true, std::nullopt},
    {"node_reward_dist_epoch:", true, std::nullopt},
    {"node_rewards_distributed_epoch_", true, std::nullopt},
    {"storage_yield_distributed_epoch_", true, std::nullopt},
    {"storage_eligible:", true, std::nullopt},
};

SupplyPlace counted(SupplyRecord r, SupplyBucketId b) {
  return SupplyPlace{SupplyPlace::Role::counted, r, static_cast<std::uint8_t>(bucket_pos(b))};
}
constexpr SupplyPlace kNeutral{SupplyPlace::Role::neutral, SupplyRecord::account, 0};
constexpr SupplyPlace kUnnamed{SupplyPlace::Role::unnamed, SupplyRecord::account, 0};

SupplyBucketId bucket_of(SupplyRecord r) {
  using B = SupplyBucketId;
  switch (r) {
    case R::account: return B::account_balances;
    case R::timelock: return B::timelocks_non_terminal;
    case R::grant: return B::grants_active_pool;
    case R::binding_offer: return B::type_b_offer_escrow;
    case R::provider: return B::provider_bonds;
    case R::claim: return B::claim_bonds;
    case R::conditional: return B::conditional_escrow;
    case R::friendly_loan: return B::friendly_loan_collateral;
    case R::loan_escrow: return B::loan_escrow_pending;
    case R::verifier: return B::verifier_bonds;
    case R::agent_loan: return B::agent_loans_outstanding;
    case R::relic: return B::relic_backing_live;
    case R::relic_stranded: return B::relic_stranded_legacy;
    case R::inheritance_lapsed: return B::inheritance_lapsed;
    case R::receive_offer: return B::pending_receive_offers;
    case R::eternal_residual: return B::eternal_residual;
    case R::faucet_engine: return B::faucet_group_pools;
    case R::credit_facility: return B::credit_facility_collateral;
    case R::storage_lease: return B::storage_lease_escrow;
    case R::storage_commitment: return B::storage_commitment_escrow;
    case R::type_k_send: return B::type_k_suspense;
    case R::operator_enrolment:
    case R::enrolment_bond: return B::enrollment_bonds;
    case R::pending_reward: return B::pending_rewards;
    case R::commons_proposals: return B::commons_proposal_bonds;
    case R::storage_stake: return B::storage_stake;
    case R::open_contract: return B::open_contract_escrow;
    case R::scheduled_promise: return B::scheduled_promise_held;
    case R::shielded_pool: return B::shielded_pool_total;
    case R::reserve: return B::reserve_1;
  }
  return B::account_balances;
}

SupplyPlace meta_place(std::string_view k) {
  for (const SupplyMetaRow& row : kMetaRows) {
    if (row.prefix ? !k.starts_with(row.text) : k != row.text) continue;
    if (!row.record) return kNeutral;
    if (*row.record == R::reserve) {
      if (auto pos = reserve_position(k))
        return SupplyPlace{SupplyPlace::Role::counted, R::reserve, static_cast<std::uint8_t>(*pos)};
      continue;  // under "reserve_" but no reserve bucket's label
    }
    if (*row.record == R::enrolment_bond && !enrolment_operator(R::enrolment_bond, bytes_of(k))) return kNeutral;
    return counted(*row.record, bucket_of(*row.record));
  }
  // A governed parameter takes its own name as its key when a scheduled change matures: a
  // setting, never value held, whichever parameter the list names.
  for (const auto& p : governance_params::TUNABLE_PARAMS)
    if (k == p.name) return kNeutral;
  return kUnnamed;
}

}  // namespace

std::span<const SupplyTreeRow> supply_tree_rows() { return kTreeRows; }
std::span<const SupplyMetaRow> supply_meta_rows() { return kMetaRows; }

bool supply_counts_write(Tree t, ByteView key) { return supply_place(t, key).role != SupplyPlace::Role::neutral; }

SupplyPlace supply_place(Tree t, ByteView key) {
  if (t == Tree::meta) return meta_place(key_text(key));
  const int at = kTreeIndex[static_cast<std::size_t>(t)];
  if (at < 0) return kUnnamed;
  const auto& record = kTreeRows[static_cast<std::size_t>(at)].record;
  if (!record) return kNeutral;
  // The enrolment listing passes over keys that are not an operator's id.
  if (*record == R::operator_enrolment && key.size() != 32) return kNeutral;
  return counted(*record, bucket_of(*record));
}

std::optional<AccountId> enrolment_operator(SupplyRecord record, ByteView key) {
  if (record == R::operator_enrolment) {
    if (key.size() != 32) return std::nullopt;
    AccountId id{};
    std::copy(key.begin(), key.end(), id.bytes.begin());
    return id;
  }
  if (record != R::enrolment_bond) return std::nullopt;
  const std::string_view k = key_text(key);
  if (!k.starts_with(kEnrolmentBondPrefix)) return std::nullopt;
  const std::string_view text = k.substr(kEnrolmentBondPrefix.size());
  auto id = AccountId::from_b58(text);
  // The walk reads the key it builds from the id, so only that one form can ever count.
  if (!id || id->to_b58() != text) return std::nullopt;
  return *id;
}

std::string enrolment_bond_key(const AccountId& op) { return std::string(kEnrolmentBondPrefix) + op.to_b58(); }

u128 enrolment_bond_share(bool enrolled, const std::optional<Bytes>& bond) {
  return enrolled && bond && bond->size() == 16 ? read_le128(*bond) : u128{0};
}

// ---------------------------------------------------------------------------------------
// What a row adds

namespace {

u128 timelock_share(const records::TimeLockContract& l) { return records::is_terminal(l.status) ? u128{0} : l.amount; }

u128 faucet_share(const records::FaucetEngine& e) {
  u128 sum = 0;
  for (const auto& [id, f] : e.faucets) sum += f.pool_balance_velkins;
  return sum;
}

}  // namespace

std::optional<u128> derived_faucet_pools(const StateDb& db) {
  auto kept = faucet_engine_if_derived(db);
  if (!kept) return std::nullopt;
  return faucet_share(*kept);
}

Result<SupplyShare> supply_share(SupplyRecord record, ByteView k, ByteView v) {
  SupplyShare s;
  switch (record) {
    case R::account: {
      auto a = records::decode_account(v);
      if (!a) return fail(undecodable(a.error()));
      s.amount = a->balance;
      if (a->savings_lock)
        s.savings = saturating_add(a->savings_lock->mint_authority_pledged_velkins, a->savings_lock->shared_yield_velkins);
      s.xqv = a->xqv_amount.value_or(0);
      return s;
    }
    case R::timelock: {
      auto l = records::decode_timelock_contract(v);
      if (!l) return fail(records::undecodable_timelock_error(k, v.size(), l.error()));
      s.amount = timelock_share(*l);
      return s;
    }
    case R::grant: {
      if (auto g = records::decode_grant_record(v); g && g->status == records::GrantStatus::Active)
        s.amount = g->remaining_qv;
      return s;
    }
    case R::binding_offer: {
      using S = records::type_b::OfferStatus;
      auto o = records::decode_binding_offer_record(v);
      if (!o || (o->status != S::Active && o->status != S::Accepted)) return s;
      s.amount = saturating_sub(saturating_sub(saturating_sub(o->escrow_velkins, o->settled_total), o->forfeited_total),
                                o->refunded_total);
      return s;
    }
    case R::provider: {
      auto p = records::decode_provider_record(v);
      if (!p) return fail(undecodable(p.error()));
      if (provider_is_active(p->status)) s.amount = p->registration_bond;
      return s;
    }
    case R::claim: {
      if (auto c = records::decode_claim_state(v)) s.amount = saturating_add(c->commit_bond, c->challenge_bond);
      return s;
    }
    case R::conditional: {
      using S = records::ConditionalStatus;
      auto c = records::decode_conditional_record(v);
      if (!c) return fail(undecodable(c.error()));
      if (c->status == S::Pending || c->status == S::PartiallyReleased)
        s.amount = saturating_sub(u128{c->amount_velkins}, u128{c->released_velkins});
      return s;
    }
    case R::friendly_loan: {
      auto l = records::decode_friendly_loan_record_json(v);
      if (!l) return fail(records::serialization_error(l.error()));
      if (l->status == "Active" || l->status == "PendingAcceptance") s.amount = l->escrow_velkins;
      return s;
    }
    case R::loan_escrow:
      s.amount = TESMIR_TRY(loan_escrow_amount(k, v));
      return s;
    case R::verifier: {
      auto r = records::decode_verifier_record(v);
      if (!r) return fail(undecodable(r.error()));
      if (records::is_active(*r)) s.amount = r->bond_amount_qv;
      return s;
    }
    case R::agent_loan: {
      auto l = records::decode_agent_loan_record(v);
      if (!l) return fail(undecodable(l.error()));
      if (l->returned_at == 0) s.amount = l->loan_amount_velkins;
      return s;
    }
    case R::relic: {
      // Value entombed in live relics that name the account that paid for it. A relic that
      // left Live while still Backed holds value no bucket accounts for: the walk refuses.
      auto rel = records::RelicRecord::deserialize(v);
      if (!rel || !is_backed(rel->backing)) return s;
      const u128 entombed = std::get<relic_backing::Backed>(rel->backing).entombed_velkins;
      if (!std::holds_alternative<records::relic_status::Live>(rel->status))
        return fail(TesmirError::RelicTerminalStillBacked(ErrorText(rel->relic_id), entombed));
      if (rel->funder) s.amount = entombed;
      return s;
    }
    case R::relic_stranded:
      s.amount = TESMIR_TRY(records::parse_json_amount(k, v, "bucket 16"));
      return s;
    case R::inheritance_lapsed:
      s.amount = TESMIR_TRY(records::parse_json_amount(k, v, "bucket 16b"));
      return s;
    case R::receive_offer: {
      if (auto o = records::decode_offer_record(v); o && o->status == records::OfferStatus::Pending)
        s.amount = o->amount_velkins;
      return s;
    }
    case R::eternal_residual: {
      auto r = records::read_json_u128(v);
      if (!r) return fail(TesmirError::from_json(r.error()));
      s.amount = *r;
      return s;
    }
    case R::faucet_engine: {
      auto pools = decode_faucet_engine_pools(v);
      if (!pools)
        return fail(
            TesmirError::Other(state::store_message<state::StoreText::FaucetEngineCorruptInSum>(pools.error())));
      for (const auto& [id, pool] : *pools) s.amount += pool;
      return s;
    }
    case R::credit_facility: {
      if (auto f = records::decode_credit_facility_record(v)) s.amount = f->qv_collateral_velkins;
      return s;
    }
    case R::storage_lease:
      s.amount = TESMIR_TRY(read_lease_escrow(v));
      return s;
    case R::storage_commitment:
      s.amount = TESMIR_TRY(read_commitment_escrow(v));
      return s;
    case R::type_k_send: {
      if (k.size() != 32) return fail(storage("Type-K record key must be exactly 32 bytes"));
      auto rec = TESMIR_TRY(records::decode_type_k_record(k, v));
      if (rec.status == records::TypeKStatus::Pending) s.amount = rec.amount_velkins;
      return s;
    }
    case R::pending_reward:
      s.amount = TESMIR_TRY(records::PendingReward::decode(v)).amount_velkins;
      return s;
    case R::storage_stake:
    case R::shielded_pool:
      // Only a 16-byte value is an amount; any other length is passed over.
      if (v.size() == 16) s.amount = read_le128(v);
      return s;
    case R::open_contract: {
      // Both parties post the collateral and the settlement bond.
      auto c = records::decode_contract_record_json(v);
      if (!c)
        return fail(TesmirError::Other(
            state::store_message<state::StoreText::ContractRecordCorruptInSum>(utf8_lossy(k), c.error().to_string())));
      const u128 each = saturating_add(c->collateral_each, c->settlement_bond_each);
      s.amount = saturating_add(each, each);
      return s;
    }
    case R::scheduled_promise: {
      if (auto p = records::decode_scheduled_promise_record(v)) s.amount = p->held_velkins;
      return s;
    }
    case R::reserve: {
      const auto pos = reserve_position(key_text(k)).value_or(bucket_pos(SupplyBucketId::reserve_1));
      if (v.size() != 16)
        return fail(storage("conservation bucket " + std::string(supply_bucket_label(pos)) + " has a reserve value of " +
                            std::to_string(v.size()) + " bytes; expected 16"));
      s.amount = read_le128(v);
      return s;
    }
    case R::operator_enrolment:
    case R::enrolment_bond:
    case R::commons_proposals:
      break;
  }
  return fail(TesmirError::Other(state::store_message<state::StoreText::NoSingleRowShare>()));
}

// ---------------------------------------------------------------------------------------
// The walk

namespace {

bool supply_walk_stop_raised(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }
// What a walk cut short by its stop ends with; its caller, which raised the stop, reads no
// finding in it.
TesmirError supply_walk_cut_short() { return storage("the supply walk was stopped before its end"); }

// The ledger as the walk fills it, with the running total of the buckets already closed: a
// row added to an overflow-checked bucket must fit beside that total the moment it is added,
// so that the walk refuses at the row where the sum first overflows and not at a later row
// that is itself unreadable.
class LedgerWalk {
 public:
  explicit LedgerWalk(const std::atomic<bool>* stop = nullptr) : stop_(stop) {}
  SupplyLedger ledger;

  // Refuses only in the overflow-checked buckets: an addition to a saturating one cannot fail.
  // Once the stop is raised, every addition and every close refuses: the walk ends at its
  // next row, or at the next bucket where a row's addition is not looked at.
  Result<void> add(std::size_t pos, u128 x) {
    if (supply_walk_stop_raised(stop_)) return fail(supply_walk_cut_short());
    SupplySum& sum = ledger.buckets[pos];
    sum.add(x);
    const BucketRule rule = bucket_rule(pos);
    if (rule.mode == Addition::checked) {
      SupplySum with_total = sum;
      with_total.add(total_);
      if (!with_total.fits()) return fail(bucket_overflow(pos, rule.operation));
    } else if (rule.mode == Addition::checked_sum && !sum.fits()) {
      return fail(TesmirError::ArithmeticOverflow(ErrorText(rule.sum_operation)));
    }
    return {};
  }
  Result<void> close(std::size_t pos) {
    if (supply_walk_stop_raised(stop_)) return fail(supply_walk_cut_short());
    total_ = TESMIR_TRY(fold_bucket(pos, ledger.buckets[pos], ledger.commons_refusal, total_));
    return {};
  }
  Result<void> add(SupplyBucketId b, u128 x) { return add(bucket_pos(b), x); }
  Result<void> close(SupplyBucketId b) { return close(bucket_pos(b)); }

 private:
  const std::atomic<bool>* stop_;
  u128 total_ = 0;
};

// Every row of a tree through its share. Strict rows stop the walk at the first one the share
// refuses (the refusal before any store failure it ended the scan with); lenient and tolerant
// rows cannot be refused by their shares.
// `store_error`, when given, prefixes the store's own text of a failed scan.
// The rows under `prefix` of a tree through their shares, added at bucket position `pos`; a
// failed scan is answered by `store_error` of the store's error.
template <class StoreError>
Result<void> add_shares(const StateDb& db, Tree t, ByteView prefix, SupplyRecord record, std::size_t pos,
                        LedgerWalk& w, StoreError&& store_error) {
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(t, prefix, [&](ByteView k, ByteView v) {
    auto s = supply_share(record, k, v);
    if (s) {
      if (auto a = w.add(pos, s->amount); !a) s = fail(a.error());
    }
    if (!s) {
      bad.emplace(std::move(s.error()));
      return false;
    }
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(store_error(r.error()));
  return {};
}

Result<void> walk_rows(const StateDb& db, Tree t, SupplyRecord record, LedgerWalk& w,
                       std::string_view store_error = {}) {
  return add_shares(db, t, {}, record, bucket_pos(bucket_of(record)), w, [&](const TesmirError& e) {
    return store_error.empty() ? e : storage(std::string(store_error) + store_text(e));
  });
}

// The same over the prefix collection of a meta key family (which passes over rows the store
// fails to deliver only where the collection itself does).
Result<void> walk_collected(const StateDb& db, std::string_view prefix, SupplyRecord record, LedgerWalk& w) {
  const std::size_t pos = bucket_pos(bucket_of(record));
  for (const auto& [k, v] : TESMIR_TRY(db.scan_prefix_collect(Tree::meta, bytes_of(prefix)))) {
    auto s = TESMIR_TRY(supply_share(record, k, v));
    TESMIR_TRY(w.add(pos, s.amount));
  }
  return {};
}

Result<void> walk_parked(const StateDb& db, std::string_view prefix, SupplyRecord record, LedgerWalk& w) {
  const std::size_t pos = bucket_pos(bucket_of(record));
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::meta, bytes_of(prefix), [&](ByteView k, ByteView v) {
    auto s = supply_share(record, k, v);
    if (!s) {
      bad.emplace(std::move(s.error()));
      return false;
    }
    // The bucket saturates, so only the stop refuses an addition: the scan ends at this row.
    return w.add(pos, s->amount).has_value();
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return {};
}

// One bucket's sum alone, for the summers other readers call.
template <class Walk>
Result<u128> bucket_sum(SupplyBucketId b, Walk&& walk) {
  LedgerWalk w;
  TESMIR_TRY(walk(w));
  const SupplySum& s = w.ledger.buckets[bucket_pos(b)];
  return s.fits() ? s.low : U128_MAX;
}

}  // namespace

namespace {

// The accounts rows' share of the walk over one range of keys: the balances, the savings
// locks and the xQV holdings as exact sums, and the first row the share refused or the
// store's failure, whichever the range met first in key order.
struct AccountsPart {
  SupplySum balances;
  SupplySum savings;
  SupplySum xqv;
  std::optional<TesmirError> error;
};

// [from, to) of the accounts tree, each row shown to `look` as it is read. `ahead`: read as
// a walk of the whole tree reads (StateDb::scan_range_ahead), else as every other reader.
AccountsPart walk_accounts(const StateDb& db, ByteView from, ByteView to, bool ahead,
                           const std::function<void(ByteView, ByteView)>& look, const std::atomic<bool>* stop) {
  AccountsPart part;
  auto visit = [&](ByteView k, ByteView v) {
    if (supply_walk_stop_raised(stop)) {
      part.error.emplace(supply_walk_cut_short());
      return false;
    }
    auto s = supply_share(SupplyRecord::account, k, v);
    if (!s) {
      part.error.emplace(std::move(s.error()));
      return false;
    }
    part.balances.add(s->amount);
    part.xqv.add(s->xqv);
    // A row under a key that is not an account's id is listed with the all-zero id, which
    // the savings step passes over: it adds its balance and nothing else.
    if (k.size() == 32) part.savings.add(s->savings);
    if (look) look(k, v);
    return true;
  };
  auto r = ahead ? db.scan_range_ahead(Tree::accounts, from, to, visit) : db.scan_prefix(Tree::accounts, {}, visit);
  if (!r && !part.error) part.error.emplace(std::move(r.error()));
  return part;
}

// The walk from the time locks on (every tree after the accounts), into `w`.
Result<void> walk_after_accounts(const StateDb& db, LedgerWalk& w) {
  using B = SupplyBucketId;
  // 3. Time locks whose status still holds value.
  TESMIR_TRY(state::walk_all_timelocks(db, [&](records::TimeLockContract&& l) {
    // The bucket saturates, so only the stop refuses an addition: the scan ends at this row,
    // and the close after it says why.
    return w.add(B::timelocks_non_terminal, timelock_share(l)).has_value();
  }));
  TESMIR_TRY(w.close(B::timelocks_non_terminal));

  // 4 to 7. Active grants, binding offer escrow still held, bonds of active providers, claim
  // bonds whatever the claim's stage.
  TESMIR_TRY(walk_rows(db, Tree::grants, SupplyRecord::grant, w));
  TESMIR_TRY(w.close(B::grants_active_pool));
  TESMIR_TRY(walk_rows(db, Tree::binding_offers, SupplyRecord::binding_offer, w));
  TESMIR_TRY(w.close(B::type_b_offer_escrow));
  TESMIR_TRY(walk_rows(db, Tree::providers, SupplyRecord::provider, w));
  TESMIR_TRY(w.close(B::provider_bonds));
  TESMIR_TRY(walk_rows(db, Tree::claims, SupplyRecord::claim, w));
  TESMIR_TRY(w.close(B::claim_bonds));

  // 8. Deposits bypass the supply entirely.
  TESMIR_TRY(w.close(B::deposits_bypass_only));

  // 9, 10. Conditional escrow still locked; friendly-loan collateral of loans active or
  // awaiting acceptance.
  TESMIR_TRY(walk_rows(db, Tree::conditionals, SupplyRecord::conditional, w));
  TESMIR_TRY(w.close(B::conditional_escrow));
  TESMIR_TRY(walk_rows(db, Tree::friendly_loans, SupplyRecord::friendly_loan, w));
  TESMIR_TRY(w.close(B::friendly_loan_collateral));

  // 11. Loan escrow deposits awaiting settlement.
  TESMIR_TRY(walk_rows(db, Tree::escrow_deposits, SupplyRecord::loan_escrow, w,
                       "escrow_deposits iterator error in conservation sum (bucket 12): "));
  TESMIR_TRY(w.close(B::loan_escrow_pending));

  // 12, 13. Bonds of active verifiers, agent loans not yet returned.
  TESMIR_TRY(walk_rows(db, Tree::verifier_registry, SupplyRecord::verifier, w));
  TESMIR_TRY(w.close(B::verifier_bonds));
  TESMIR_TRY(walk_rows(db, Tree::agent_loans, SupplyRecord::agent_loan, w));
  TESMIR_TRY(w.close(B::agent_loans_outstanding));

  // 14. Value entombed in live relics that name their funder.
  TESMIR_TRY(walk_rows(db, Tree::relics, SupplyRecord::relic, w));
  TESMIR_TRY(w.close(B::relic_backing_live));

  // 15 to 18. Parked values, pending receive offers and the eternal residual.
  TESMIR_TRY(walk_parked(db, "relic_stranded:", SupplyRecord::relic_stranded, w));
  TESMIR_TRY(w.close(B::relic_stranded_legacy));
  TESMIR_TRY(walk_parked(db, records::kInheritanceLapsePrefix, SupplyRecord::inheritance_lapsed, w));
  TESMIR_TRY(w.close(B::inheritance_lapsed));
  TESMIR_TRY(walk_rows(db, Tree::receive_consent_offers, SupplyRecord::receive_offer, w));
  TESMIR_TRY(w.close(B::pending_receive_offers));
  if (auto raw = TESMIR_TRY(db.get_meta("eternal_residual_balance"))) {
    const auto residual = TESMIR_TRY(supply_share(SupplyRecord::eternal_residual, {}, *raw));
    TESMIR_TRY(w.add(B::eternal_residual, residual.amount));
  }
  TESMIR_TRY(w.close(B::eternal_residual));

  // 19. Faucet pools: the map as its last reader or writer left it when that decoding is
  // kept, unchanged since.
  if (auto kept = derived_faucet_pools(db)) {
    TESMIR_TRY(w.add(B::faucet_group_pools, *kept));
  } else if (auto raw = TESMIR_TRY(db.get_meta(records::kFaucetEngineKey))) {
    const auto pools = TESMIR_TRY(supply_share(SupplyRecord::faucet_engine, {}, *raw));
    TESMIR_TRY(w.add(B::faucet_group_pools, pools.amount));
  }
  TESMIR_TRY(w.close(B::faucet_group_pools));

  // 20. Credit facility collateral.
  TESMIR_TRY(walk_rows(db, Tree::credit_facilities, SupplyRecord::credit_facility, w));
  TESMIR_TRY(w.close(B::credit_facility_collateral));

  // 21, 22. Storage lease and commitment escrow.
  TESMIR_TRY(walk_rows(db, Tree::storage_leases, SupplyRecord::storage_lease, w,
                       "storage_leases iterator error in conservation sum (bucket 21): "));
  TESMIR_TRY(w.close(B::storage_lease_escrow));
  TESMIR_TRY(walk_rows(db, Tree::storage_commitments, SupplyRecord::storage_commitment, w,
                       "storage_commitments iterator error in conservation sum (bucket 21b): "));
  TESMIR_TRY(w.close(B::storage_commitment_escrow));

  // 23. Type-K sends in suspense: keys of 32 bytes in strictly ascending order.
  {
    std::optional<Bytes> previous;
    std::optional<TesmirError> bad;
    auto r = db.scan_prefix(Tree::type_k_pending_sends, {}, [&](ByteView k, ByteView v) {
      if (k.size() == 32 && previous &&
          !std::lexicographical_compare(previous->begin(), previous->end(), k.begin(), k.end())) {
        bad.emplace(storage("Type-K record keys are not strictly ordered"));
        return false;
      }
      previous.emplace(k.begin(), k.end());
      auto s = supply_share(SupplyRecord::type_k_send, k, v);
      if (s) {
        if (auto a = w.add(B::type_k_suspense, s->amount); !a) s = fail(a.error());
      }
      if (!s) {
        bad.emplace(std::move(s.error()));
        return false;
      }
      return true;
    });
    if (bad) return fail(std::move(*bad));
    if (!r) return fail(storage("cannot read Type-K pending records: " + store_text(r.error())));
  }
  TESMIR_TRY(w.close(B::type_k_suspense));

  // 24. Node-reward enrolment bonds. A listing or a bond the store fails to read fails the
  // walk: counted as nothing, the bonds would come out short and a disk fault would read as
  // value gone missing, a violation the node latches until restart.
  {
    const std::vector<AccountId> operators = TESMIR_TRY(list_enrolled_operators(db));
    for (const AccountId& op : operators) {
      const std::optional<Bytes> bond = TESMIR_TRY(db.get_meta(enrolment_bond_key(op)));
      TESMIR_TRY(w.add(B::enrollment_bonds, enrolment_bond_share(true, bond)));
    }
  }
  TESMIR_TRY(w.close(B::enrollment_bonds));

  // 25, 26. Pending rewards and Commons proposal bonds.
  {
    std::optional<TesmirError> bad;
    auto r = db.scan_prefix(Tree::pending_rewards, {}, [&](ByteView k, ByteView v) {
      auto s = supply_share(SupplyRecord::pending_reward, k, v);
      if (!s) {
        bad.emplace(std::move(s.error()));
        return false;
      }
      (void)w.add(B::pending_rewards, s->amount);
      return true;
    });
    if (bad) return fail(std::move(*bad));
    if (!r) return fail(r.error());
  }
  TESMIR_TRY(w.close(B::pending_rewards));
  {
    auto listed = std::make_shared<std::map<Bytes32, u128>>();
    const u128 bonds = TESMIR_TRY(sum_commons_proposal_bonds(db, listed.get()));
    TESMIR_TRY(w.add(B::commons_proposal_bonds, bonds));
    w.ledger.commons_listed.shares = std::move(listed);
  }
  TESMIR_TRY(w.close(B::commons_proposal_bonds));

  // 27 to 30. Storage stake, open contracts, scheduled promises and the shielded pool.
  TESMIR_TRY(walk_collected(db, "storage_stake:", SupplyRecord::storage_stake, w));
  TESMIR_TRY(w.close(B::storage_stake));
  TESMIR_TRY(walk_collected(db, "contract:", SupplyRecord::open_contract, w));
  TESMIR_TRY(w.close(B::open_contract_escrow));
  TESMIR_TRY(walk_collected(db, records::kScheduledPromisePrefix, SupplyRecord::scheduled_promise, w));
  TESMIR_TRY(w.close(B::scheduled_promise_held));
  TESMIR_TRY(walk_collected(db, "shielded_pool:", SupplyRecord::shielded_pool, w));
  TESMIR_TRY(w.close(B::shielded_pool_total));

  // 31 to 62. Reserve buckets: exactly 16-byte values, anything else fails the walk.
  for (std::size_t i = 0; i < kReserveLabels.size(); ++i) {
    const std::size_t pos = bucket_pos(B::reserve_1) + i;
    const std::string prefix = std::string(kReserveLabels[i]) + ":";
    TESMIR_TRY(add_shares(db, Tree::meta, bytes_of(prefix), SupplyRecord::reserve, pos, w, [&](const TesmirError& e) {
      return storage("cannot read conservation bucket " + std::string(kReserveLabels[i]) + ": " + store_text(e));
    }));
    TESMIR_TRY(w.close(pos));
  }
  return {};
}

// The accounts' sums into the ledger and their buckets closed, then everything after them.
Result<SupplyLedger> finish_walk(const StateDb& db, LedgerWalk& w, AccountsPart& accounts) {
  using B = SupplyBucketId;
  if (accounts.error) return fail(std::move(*accounts.error));
  w.ledger.buckets[bucket_pos(B::account_balances)].add(accounts.balances);
  w.ledger.buckets[bucket_pos(B::savings_locks)].add(accounts.savings);
  w.ledger.xqv.add(accounts.xqv);
  TESMIR_TRY(w.close(B::account_balances));
  TESMIR_TRY(w.close(B::savings_locks));
  TESMIR_TRY(walk_after_accounts(db, w));
  return std::move(w.ledger);
}

}  // namespace

Result<SupplyLedger> walk_supply_ledger(const StateDb& db) { return walk_supply_ledger(db, {}); }

Result<SupplyLedger> walk_supply_ledger(const StateDb& db, const AccountRowVisit& each_account,
                                        const std::atomic<bool>* stop) {
  LedgerWalk w(stop);
  // 1, 2. Account balances and savings locks (the pledged and shared-yield amounts; the shard
  // bytes are a work weight), and every xQV holding, from one read of each row.
  AccountsPart accounts = walk_accounts(db, {}, {}, false, each_account, stop);
  return finish_walk(db, w, accounts);
}

Bytes account_walk_range_start(std::size_t range, std::size_t ranges) {
  if (range == 0 || range >= ranges) return {};
  return Bytes{static_cast<std::uint8_t>(range * 256 / ranges)};
}

Result<SupplyLedger> walk_supply_ledger_split(const StateDb& db, std::size_t ranges,
                                              const AccountRangeVisit& each_account, const std::atomic<bool>* stop) {
  ranges = std::clamp<std::size_t>(ranges, 1, kMaxAccountWalkRanges);
  // Every range reads the state this thread reads (its pin, or the store as it stands now),
  // whichever thread runs it.
  const StateDb::SharedView state = db.shared_view();
  std::vector<AccountsPart> parts(ranges);
  db.parallel()(ranges, [&](std::size_t i) {
    const Bytes from = account_walk_range_start(i, ranges), to = account_walk_range_start(i + 1, ranges);
    std::function<void(ByteView, ByteView)> look;
    if (each_account) look = [&each_account, i](ByteView k, ByteView v) { each_account(i, k, v); };
    parts[i] = db.read_at(state, [&] { return walk_accounts(db, from, to, true, look, stop); });
  });
  // In key order: the first range that failed fails the walk as the one pass would have at
  // its row, every range before it having been read whole. The sums are exact, so their order
  // is free, and the overflow checks run on the whole sums as the one pass runs them.
  AccountsPart whole;
  for (AccountsPart& p : parts) {
    if (p.error) {
      whole.error = std::move(p.error);
      break;
    }
    whole.balances.add(p.balances);
    whole.savings.add(p.savings);
    whole.xqv.add(p.xqv);
  }
  LedgerWalk w(stop);
  return finish_walk(db, w, whole);
}

Result<SupplyBreakdown> compute_qv_supply_breakdown(const StateDb& db) {
  const auto ledger = TESMIR_TRY(walk_supply_ledger(db));
  return fold_supply_ledger(ledger);
}

// ---------------------------------------------------------------------------------------
// Enumerators

Result<std::vector<std::pair<AccountId, Balance>>> iter_account_balances(const StateDb& db) {
  std::vector<std::pair<AccountId, Balance>> out;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::accounts, {}, [&](ByteView k, ByteView v) {
    auto s = supply_share(SupplyRecord::account, k, v);
    if (!s) {
      bad.emplace(std::move(s.error()));
      return false;
    }
    AccountId id{};
    if (k.size() == 32) std::copy(k.begin(), k.end(), id.bytes.begin());
    out.emplace_back(id, s->amount);
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<AccountId>> list_enrolled_operators(const StateDb& db) {
  std::vector<AccountId> out;
  auto r = db.scan_prefix(Tree::node_rewards_enrollments, {}, [&](ByteView k, ByteView) {
    if (auto op = enrolment_operator(SupplyRecord::operator_enrolment, k)) out.push_back(*op);
    return true;
  });
  if (!r) return fail(storage(store_text(r.error())));
  return out;
}

Result<u128> sum_relic_stranded(const StateDb& db) {
  return bucket_sum(SupplyBucketId::relic_stranded_legacy,
                    [&](LedgerWalk& w) { return walk_parked(db, "relic_stranded:", SupplyRecord::relic_stranded, w); });
}
Result<u128> sum_inheritance_lapsed(const StateDb& db) {
  return bucket_sum(SupplyBucketId::inheritance_lapsed, [&](LedgerWalk& w) {
    return walk_parked(db, records::kInheritanceLapsePrefix, SupplyRecord::inheritance_lapsed, w);
  });
}
Result<u128> sum_pending_receive_offers(const StateDb& db) {
  return bucket_sum(SupplyBucketId::pending_receive_offers, [&](LedgerWalk& w) {
    return walk_rows(db, Tree::receive_consent_offers, SupplyRecord::receive_offer, w);
  });
}

Result<u128> read_eternal_residual_balance(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("eternal_residual_balance"));
  if (!raw) return u128{0};
  return TESMIR_TRY(supply_share(SupplyRecord::eternal_residual, {}, *raw)).amount;
}

Result<u128> sum_type_k_pending(const StateDb& db) {
  u128 sum = 0;
  std::optional<Bytes> previous;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::type_k_pending_sends, {}, [&](ByteView k, ByteView v) {
    if (k.size() == 32 && previous && !std::lexicographical_compare(previous->begin(), previous->end(), k.begin(), k.end())) {
      bad.emplace(storage("Type-K record keys are not strictly ordered"));
      return false;
    }
    previous.emplace(k.begin(), k.end());
    auto s = supply_share(SupplyRecord::type_k_send, k, v);
    if (!s) {
      bad.emplace(std::move(s.error()));
      return false;
    }
    auto next = checked_add(sum, s->amount);
    if (!next) {
      bad.emplace(TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::TypeKPendingLiabilitySum>()));
      return false;
    }
    sum = *next;
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(storage("cannot read Type-K pending records: " + store_text(r.error())));
  return sum;
}

Result<u128> sum_pending_rewards(const StateDb& db) {
  u128 sum = 0;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::pending_rewards, {}, [&](ByteView k, ByteView v) {
    auto s = supply_share(SupplyRecord::pending_reward, k, v);
    if (!s) {
      bad.emplace(std::move(s.error()));
      return false;
    }
    sum = saturating_add(sum, s->amount);
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return sum;
}

Result<u128> sum_scheduled_promise_held(const StateDb& db) {
  return bucket_sum(SupplyBucketId::scheduled_promise_held, [&](LedgerWalk& w) {
    return walk_collected(db, records::kScheduledPromisePrefix, SupplyRecord::scheduled_promise, w);
  });
}
Result<std::vector<Bytes32>> read_commons_proposal_index(const std::optional<Bytes>& stored) {
  return read_id_list(stored);
}

std::string commons_proposal_key(const Bytes32& id) { return std::string(kCommonsProposalPrefix) + crypto::hex_encode(id); }

std::optional<Bytes32> commons_proposal_id(ByteView key) {
  const std::string_view k = key_text(key);
  if (!k.starts_with(kCommonsProposalPrefix)) return std::nullopt;
  auto id = crypto::hex_decode_array<32>(k.substr(kCommonsProposalPrefix.size()));
  // The sum reads each proposal under its id's one spelling; any other key is never read.
  if (!id || commons_proposal_key(*id) != k) return std::nullopt;
  return *id;
}

namespace {
Result<u128> bond_share_of(bool refunded, u128 deposit) {
  if (refunded) return u128{0};
  if (deposit != GOVERNANCE_PROPOSAL_BOND_VELKINS) return fail(storage("bad Commons bond amount"));
  return GOVERNANCE_PROPOSAL_BOND_VELKINS;
}
}  // namespace

Result<u128> commons_proposal_bond_share(const Bytes32& id, const std::optional<Bytes>& stored) {
  if (!stored) return fail(storage("Commons index missing proposal"));
  const auto p = TESMIR_TRY(parse_commons_proposal(id, *stored));
  return bond_share_of(p.deposit_refunded_at.has_value(), p.deposit_velkins);
}

std::optional<Result<u128>> kept_commons_proposal_bond_share(const StateDb& db, const Bytes32& id) {
  auto terms = kept_commons_bond_terms(db, id);
  if (!terms) return std::nullopt;
  return bond_share_of(terms->refunded, terms->deposit_velkins);
}

Result<u128> sum_commons_proposal_bonds(const StateDb& db, std::map<Bytes32, u128>* listed) {
  const auto index = TESMIR_TRY(db.get_meta(kCommonsIndexKey));
  auto ids = TESMIR_TRY(read_id_list(index));
  std::map<Bytes32, u128> seen;
  u128 sum = 0;
  for (const Bytes32& id : ids) {
    if (seen.contains(id)) return fail(storage("duplicate Commons proposal index"));
    const auto raw = TESMIR_TRY(db.get_meta(commons_proposal_key(id)));
    const u128 share = TESMIR_TRY(commons_proposal_bond_share(id, raw));
    seen.emplace(id, share);
    auto s = checked_add(sum, share);
    if (!s) return fail(storage("Commons bond sum overflow"));
    sum = *s;
  }
  if (listed) *listed = std::move(seen);
  return sum;
}

Result<u128> read_lease_escrow(ByteView value) {
  if (value.size() <= 16)
    return fail(storage("StorageLeaseRecord too short for rent read: " + std::to_string(value.size()) + " < 17"));
  if (value[0] != 1)
    return fail(storage("unsupported StorageLeaseRecord version: " + std::to_string(value[0]) + " (expected 1)"));
  return read_be128(value.subspan(1, 16));
}

Result<u128> read_commitment_escrow(ByteView value) {
  if (value.size() <= 16)
    return fail(storage("StorageCommitmentRecord too short for escrow read: " + std::to_string(value.size()) + " < 17"));
  if (value[0] != 1)
    return fail(storage("unsupported StorageCommitmentRecord version: " + std::to_string(value[0]) + " (expected 1)"));
  return read_be128(value.subspan(1, 16));
}

namespace {
// One faucet of the engine map in its binary record encoding; only the pool is used here,
// the rest is read so that the next faucet is found where its writer put it.
struct FaucetEntryLayout {
  Bytes32 faucet_id{};
  Bytes owner_pubkey;
  std::optional<Bytes32> membership_group;
  std::uint64_t per_member_ration_velkins = 0;
  std::uint64_t ration_epoch_seconds = 0;
  bool requires_owner_approval = false;
  std::uint64_t pool_balance_velkins = 0;
  std::vector<std::tuple<Bytes32, std::uint64_t, std::uint64_t>> keyed_pairs;
  std::optional<Bytes> metadata;
  std::vector<std::pair<std::uint64_t, std::vector<Bytes32>>> keyed_id_sets;
  std::uint64_t trailing = 0;
  TESMIR_FIELDS(FaucetEntryLayout, faucet_id, owner_pubkey, membership_group, per_member_ration_velkins,
                ration_epoch_seconds, requires_owner_approval, pool_balance_velkins, keyed_pairs, metadata,
                keyed_id_sets, trailing)
};
}  // namespace

std::expected<std::map<Bytes32, std::uint64_t>, std::string> decode_faucet_engine_pools(ByteView value) {
  auto entries = records::decode_record<std::vector<std::pair<Bytes32, FaucetEntryLayout>>>(value);
  if (!entries) return std::unexpected(entries.error().detail);
  std::map<Bytes32, std::uint64_t> out;
  for (const auto& [key, entry] : *entries) out[key] = entry.pool_balance_velkins;
  return out;
}

std::expected<std::map<Bytes32, bool>, std::string> decode_faucet_engine_publicity(ByteView value) {
  auto entries = records::decode_record<std::vector<std::pair<Bytes32, FaucetEntryLayout>>>(value);
  if (!entries) return std::unexpected(entries.error().detail);
  std::map<Bytes32, bool> out;
  for (const auto& [key, entry] : *entries) out[key] = !entry.membership_group && !entry.requires_owner_approval;
  return out;
}

std::string supply_breakdown_summary(const SupplyBreakdown& b) {
  std::vector<SupplyBucket> kept;
  for (const auto& bucket : b.buckets)
    if (bucket.amount != 0) kept.push_back(bucket);
  if (kept.empty()) return "total=" + dec(b.total) + " (every bucket empty)";
  std::stable_sort(kept.begin(), kept.end(), [](const SupplyBucket& x, const SupplyBucket& y) { return x.amount > y.amount; });
  std::string out = "total=" + dec(b.total) + " [";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ", ";
    out += std::string(kept[i].label) + "=" + dec(kept[i].amount);
  }
  out += "]";
  return out;
}

}  // namespace tesmir::state
