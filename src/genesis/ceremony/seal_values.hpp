#pragma once
// The ceremony's seeding of the meta tree from the manifest: activation gates and reserved
// slots, sealed parameter values, the admission band and the registries. Each step reads its
// manifest key once (top level only), tests the value's kind, and then writes it in its
// stored form, falls back to a built-in default, or leaves the key unwritten so that its
// feature stays dormant or closed; a missing value is reported, never refused. Only a value
// out of its stored range refuses the manifest.
#include <array>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

// Bound-anchor recovery, the anchor allow-list, the child-chain admission keys, the six
// reserved activation gates, the vow wording and the reserved parameter block.
Result<void> seed_activation_gates(state::StateDb& db, const json::Value& manifest);
// Schema versions, flags, wallets, the executor key, units and chain-time rules.
Result<void> seed_sealed_values_first(state::StateDb& db, const json::Value& manifest);
// The two halves of the admission band (seeded with the value every reader assumes when the
// manifest lacks one: absent, the band reader would refuse every vertex).
Result<void> seed_admission_band(state::StateDb& db, const json::Value& manifest);
// Storage rate, bonds, governance tunables, savings limits, keeper and class-B parameters,
// the cut flag and founder commitment, proof-of-work and balance-tier parameters.
Result<void> seed_sealed_values_second(state::StateDb& db, const json::Value& manifest);
// sig_schemes, kem_suites, conservation_buckets, signal_schemes, contract_kinds,
// receive_policies.
Result<void> seed_registries(state::StateDb& db, const json::Value& manifest);

inline constexpr std::array<std::string_view, 6> CHILD_CHAIN_ADMISSION_KEYS = {
    "child_chains_enabled",          "child_chain_bond_qv",
    "child_chain_approved_namespaces", "child_chain_max_record_size_bytes",
    "child_chain_max_records_per_block", "child_chain_pending_applications"};
inline constexpr std::array<std::string_view, 6> RESERVED_ACTIVATION_GATES = {
    "confidential_amounts_activation_ts", "oracle_autofire_activation_ts", "zk_provider_activation_ts",
    "claim_resolution_activation_ts",     "estate_terms_activation_ts",    "agent_delegation_activation_ts"};
inline constexpr std::array<std::string_view, 16> GOVERNANCE_TUNABLES = {
    "verifier_stake_velkins",      "recovery_bond_velkins",       "challenge_bond_velkins",
    "governance_proposal_bond_velkins", "loan_deminimis_velkins", "savings_min_deposit_velkins",
    "savings_max_velkins",         "credit_min_ceiling_velkins",  "fee_flat_cap_velkins",
    "claim_trivial_bond_velkins",  "claim_standard_bond_velkins", "claim_elevated_bond_velkins",
    "comms_fee_velkins_per_byte",  "comms_fee_floor_velkins",     "contest_forfeit_prevailing_share_bps",
    "claim_challenge_bond_multiplier_bps"};
inline constexpr std::array<std::string_view, 17> KEEPER_PARAMETERS = {
    "keeper_stipend_claim_grace_secs",        "keeper_office_forfeiture_threshold_secs",
    "keeper_springing_response_window_secs",  "keeper_springing_miss_limit",
    "keeper_springing_check_cadence_secs",    "keeper_bond_floor_base_velkins",
    "keeper_bond_corpus_scaling_bps",         "keeper_bond_heartbeat_interval_secs",
    "keeper_bond_heartbeat_grace_secs",       "keeper_queue_lapse_sweep_cadence_secs",
    "keeper_bond_vesting_denominator",        "keeper_award_window_period_secs",
    "keeper_stipend_window_period_secs",      "keeper_record_window_cadence_secs",
    "keeper_bulletin_period_secs",            "keeper_office_chain_max_bytes_per_comm",
    "keeper_office_chain_max_comms_per_period"};
inline constexpr std::array<std::string_view, 15> CLASS_B_PARAMETERS = {
    "friendly_loan_address_timeout_days", "friendly_loan_grace_days",       "friendly_loan_max_days",
    "friendly_loan_min_days",             "loan_chargeoff_min_age_days",    "lock_extension_offer_window_days",
    "max_lock_extension_years",           "max_lock_extensions",            "max_tranches_per_obligation",
    "min_tranche_face_value_qv",          "pay_as_twap_min_execution_qv",   "node_reward_enrollment_bond_velkins",
    "node_reward_per_wallet_share_cap_bps", "relic_media_max_bytes",        "relic_media_max_refs"};
inline constexpr std::array<std::string_view, 2> CLASS_B_LIST_PARAMETERS = {"node_reward_binary_allowlist",
                                                                            "relic_media_schemes_enabled"};

}  // namespace tesmir::genesis
