// validate_manifest: one manifest per rule, each giving that rule's text, then the
// genesis-cut gate and the helpers it is built from.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "genesis/params.hpp"
#include "genesis/validate.hpp"
#include "genesis/genesis_test_util.hpp"

namespace tesmir::genesis {
namespace {

using testing::J;
using testing::refusal;
using testing::sealed_copy;

// Every accepted final manifest logs its two all-zero keys; only the test about that event
// wants to see them.
const bool quiet_logs = (spdlog::set_level(spdlog::level::warn), true);

// Builds JSON array text from n zeros and an optional last element. The tail is pasted in as raw
// JSON, so a string tail needs its own quotes. zeros(31, "300") has 32 elements with 300 at index
// 31: the length is right for a 32-byte field and only the range check can object. Callers that
// need an odd first element prepend it and use zeros(n).substr(1), which drops the opening
// bracket.
std::string zeros(std::size_t n, std::string_view tail = {}) {
  std::string s = "[";
  // The comma goes in front of each zero but the first, so n = 0 adds nothing and the result is
  // the empty array "[]", while n = 3 gives "[0,0,0".
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  // The separating comma depends on n, because zeros(0, "1") must give "[1]"; a leading comma
  // would not parse as JSON. An empty tail means no extra element, not an empty string element.
  if (!tail.empty()) s += std::string(n ? "," : "") + std::string(tail);
  return s + "]";
}

// Going through the JSON serializer adds the quotes and escapes that hand-written text would lack.
// The tab in "tab\there" has to be escaped to be legal inside a JSON string, and any quote in a
// longer text such as the vow wording is handled the same way.
std::string json_string(std::string_view s) { return json::to_string(json::Value(s)); }

// One change to a manifest. The value is JSON source text rather than a plain string, so the
// string x is written "\"x\"" and an empty JSON string would be "\"\"". Three states stay
// distinct: "null" keeps the key with a null value, an empty text takes the key out, and other
// text replaces the value.
struct Edit {
  const char* key;
  std::string value;  // JSON text; empty: remove the key
};

// One manifest and the single refusal it must produce. The starting document is chosen by document
// first, then draft, then the sealed copy; the edits go on top of it. The defaults let most rows
// give only rule, edits and expected text, so the field order matters: rows are filled by
// position, and a new field belongs at the end.
struct RuleCase {
  // Used only to label a failure. The validator is never told which rule to run; the edited
  // manifest has to reach it by passing what is checked earlier.
  int rule;
  // Usually one edit. Rows that compare two keys change both, as with a floor of 9 and a ceiling
  // of 9 in rule 51, which must be reported as a bad ordering before either value is measured
  // against its sealed number.
  std::vector<Edit> edits;
  // The complete refusal text without the common prefix, compared for equality. Changing a single
  // character of a message in the validator therefore means changing it here too.
  std::string expected;
  // Needed where the genesis-cut gate would refuse the same edit first with a different text. A
  // missing anchor_allowlist, for example, only gets its own rule's wording from a draft.
  bool draft = false;              // start from the sealed copy as a draft (flag off, no commitment)
  // Lets a final manifest get past the gate without this key, so that the rule behind the gate
  // answers. Rules 24, 25 and 46 use it for a key that is null or removed while genesis_cut stays
  // true.
  const char* unsealed = nullptr;  // a key taken out of the cut population
  // For the two shapes that no edit of an object can reach: a document that is not an object, and
  // an object with no keys.
  const char* document = nullptr;  // the whole document instead of an edited sealed copy
};

// Shared by the rule table and the gate test. Both remove unit_name and must get the same text;
// the gate test also removes a second key to show that this message still comes first.
const std::string kSeederUnitName =
    "genesis_cut is true and the fail-closed seeder key `unit_name` is missing or null. The seeder in "
    "commit_genesis_manifesto_inner runs only when the key is present, so an absent key does not fail there: it is "
    "skipped silently or replaced by a compiled default, and the chain boots with a value this manifest never stated "
    "and genesis_params_root never committed to. Restore `unit_name` in genesis-manifest.json. Keys are reported ONE "
    "AT A TIME, in roster order, so fix this one and re-run.";

// Each row must break its own rule and nothing checked before it, since validation reports one
// refusal. Some rows pin the order inside a rule: the conservation_buckets row holding both a
// repeated name and the number 5 expects the type error, so types are checked before duplicates.
// Others pin how a number is read: a pow_difficulty_floor of 288 is reported as 32, which is 288 -
// 256, and a ceiling of 264 as 8.
std::vector<RuleCase> rule_cases() {
  // Copied into a std::string so that a space can be appended. The changed wording is 284 bytes
  // against the sealed 283, which proves that the comparison is exact and that trailing blanks are
  // not trimmed.
  const std::string vow = std::string(VOW_TERMS_V1);
  // Map-like values are matched by their literal key text: in rule 102 the key "01" is unknown
  // even though "1" is defined. List order counts as well: in rule 57 the two sealed anchors in
  // swapped order are refused at index 0. Boundary rows sit one step outside the limit, such as
  // 1789040035 against a genesis time of 1789040036, or 256 members against 255.
  return {
      {1, {}, "manifest must be a JSON object", false, nullptr, "[]"},
      {2, {}, "manifest must not be empty", false, nullptr, "{}"},
      {3, {{"axioms", R"({"axioms":[{"weight":1.5}]})"}}, "float value not allowed in hashed manifest: 1.5"},
      {3, {{"genesis_name", json_string("dév")}}, "non-ASCII string value (manifest must be printable ASCII): \"dév\""},
      {4, {{"unit_precision", "7"}}, "unit_precision must be 6 (frozen), got 7"},
      {5, {{"chain_time_day_seconds", "86401"}}, "chain_time_day_seconds must be 86400 (frozen), got 86401"},
      {6, {{"chain_time_leap_second_policy", "\"Smear\""}}, "chain_time_leap_second_policy must be 'ignore', 'smear', or 'strict', got 'Smear'"},
      {7, {{"address_encoding", "\"hex\""}}, "address_encoding must be 'base58_blake3' (existing address format), got 'hex'"},
      {8, {{"whitepaper_one_sha256", zeros(31)}}, "whitepaper_one_sha256 must be exactly 32 bytes, got 31"},
      {8, {{"whitepaper_one_sha256", zeros(31, "300")}}, "whitepaper_one_sha256[31] = 300 exceeds u8 range"},
      {9, {{"max_future_skew_seconds", "0"}}, "max_future_skew_seconds must be > 0"},
      {10, {{"max_past_drift_seconds", "0"}}, "max_past_drift_seconds must be > 0"},
      {11, {{"day_boundary_evaluation_source", "\"any\""}}, "day_boundary_evaluation_source must be 'finalized_only', got 'any'"},
      {12, {{"rgz_committed_value_zeroed_leaf", zeros(31, "5")}}, "rgz_committed_value_zeroed_leaf[31] = 5 must be 0 (pre-activation)"},
      {12, {{"rgz_committed_value_zeroed_leaf", zeros(31, "\"0\"")}}, "rgz_committed_value_zeroed_leaf[31] is not an integer"},
      {13, {{"oracle_autofire_activation_ts", "0"}}, "oracle_autofire_activation_ts must be non-zero (frozen timestamp required)"},
      {13, {{"agent_delegation_activation_ts", "1789040035"}}, "agent_delegation_activation_ts = 1789040035 is before genesis time 1789040036"},
      {13, {{"zk_provider_activation_ts", "true"}}, "zk_provider_activation_ts must be an i64 timestamp (NEVER a boolean)"},
      {14, {{"supply_invariant_version", "2"}}, "supply_invariant_version must be 1 at genesis, got 2"},
      {15, {{"storage_lease_record_schema_version", "0"}}, "storage_lease_record_schema_version must be 1 at genesis, got 0"},
      {16, {{"privacy_send_enabled", "true"}}, "privacy_send_enabled must be false (dormant at genesis)"},
      {17, {{"privacy_send_high_enabled", "true"}}, "privacy_send_high_enabled must be false (dormant at genesis)"},
      {18, {{"final_genesis", "null"}},
       "final_genesis is the retired spelling of genesis_cut. It had no reader: the ceremony gate looked up `genesis_cut`, "
       "the manifest carried `final_genesis`, and every ceremony-only validation silently defaulted to draft. Rename the "
       "field to `genesis_cut` — do not carry both."},
      {19, {{"genesis_cut", "null"}},
       "genesis_cut must be a boolean, got null. This field selects every ceremony-only validation; anything that is not "
       "`true` or `false` here would read as a draft manifest and skip all of them."},
      {20, {{"params_root_hash_algorithm", "\"sha-256\""}},
       "manifest names params-root hash algorithm `sha-256`; this binary implements only `blake3-256`. This is the "
       "migration path working: a binary that cannot compute the root the document describes must REFUSE rather than "
       "compute a different one."},
      {20, {{"params_root_hash_algorithm", "3"}}, "`params_root_hash_algorithm` must be a string naming the algorithm"},
      {21, {{"unit_name", ""}}, kSeederUnitName},
      {22, {{"grand_egg_message_rule", "\"x\""}}, "grand_egg_message_rule must be 'enforce_plaintext_match_v1', got 'x'"},
      {23, {{"grand_egg_message_spec_v1", "\"short\""}},
       "grand_egg_message_spec_v1 does not match the sealed version-1 specification byte for byte (manifest has 5 bytes, "
       "sealed spec is 1132 bytes). THE SPEC IS APPEND-ONLY: it states how a revealed message opens "
       "founder_message_commitment, and the commitment was computed under these exact words. Editing them does not amend "
       "the rule going forward — it restates what a hash sealed in 2026 already meant, in a document a holder in 2090 has "
       "no way to cross-check. A correction is a NEW `grand_egg_message_spec_v2` key beside v1. If instead this binary "
       "disagrees with the sealed manifest, the binary is wrong: the manifest is what `genesis_params_root` commits to."},
      {23, {{"grand_egg_message_spec_v1", "[]"}},
       "grand_egg_message_spec_v1 must be a string (the English recipe for opening founder_message_commitment)"},
      // A complete population pre-empts this rule (the cut gate demands both keys first),
      // so it is shown with the rule's key outside the population.
      {24, {{"grand_egg_message_rule", "null"}},
       "founder_message_commitment is present but grand_egg_message_rule is not. The commitment is thirty-two bytes that "
       "say nothing about what produced them; `grand_egg_message_rule` names the opening rule and "
       "`grand_egg_message_spec_v1` states it in words a holder can act on without this repository. Sealing the "
       "commitment without them writes a promise into `genesis_params_root` that nobody can redeem, and the manifest is "
       "foreclosed at the cut — there is no later commit that can add them. Supply both, or remove the commitment.",
       false, "grand_egg_message_rule"},
      {25, {{"vow_terms_v1", json_string(vow + " ")}},
       "vow_terms_v1 does not match the sealed version-1 wording byte for byte (manifest has 284 bytes, sealed wording is "
       "283 bytes). VERSION 1 IS APPEND-ONLY: its bytes may never change, because editing them silently restates what "
       "every vow already signed under terms_version 1 meant. If the undertaking is being amended, that is a NEW "
       "`vow_terms_v2` key beside v1 and a new arm in `GenesisParams::vow_terms_for_version` — never an edit here. If "
       "instead this binary disagrees with the sealed manifest, the binary is wrong: the manifest is what "
       "`genesis_params_root` commits to."},
      {25, {{"vow_terms_v1", "7"}}, "vow_terms_v1 must be a string (the exact sentence a keeper signs under terms_version 1)"},
      {25, {{"vow_terms_v1", ""}},
       "vow_terms_v1 is required at genesis-cut: it is the exact sentence a promise keeper undertakes when ordinal 208 "
       "carries terms_version 1, and it must be inside the hashed manifest so a keeper can verify the words against "
       "genesis_params_root instead of trusting whatever binary is in front of them",
       false, "vow_terms_v1"},
      {26, {{"pow_difficulty_floor", "288"}, {"pow_difficulty_ceiling", "32"}}, "pow_difficulty_floor (32) must be < pow_difficulty_ceiling (32)"},
      {26, {{"pow_difficulty_floor", "8"}, {"pow_difficulty_ceiling", "264"}}, "pow_difficulty_floor (8) must be < pow_difficulty_ceiling (8)"},
      {27, {{"pow_max_step_per_epoch", "0"}}, "pow_max_step_per_epoch must be > 0"},
      {28, {{"balance_tier_thresholds_velkins", "[1,3,3]"}},
       "balance_tier_thresholds_velkins must be strictly ascending: thresholds[2] = 3 <= thresholds[1] = 3"},
      {28, {{"balance_tier_thresholds_velkins", "[]"}}, "balance_tier_thresholds_velkins must be non-empty"},
      {28, {{"balance_tier_thresholds_velkins", "[1,-2]"}}, "balance_tier_thresholds_velkins[1] is not a u64"},
      {29, {{"balance_tier_scheduler_rule", "\"fifo\""}}, "balance_tier_scheduler_rule must be 'round_robin_lru_v1', got 'fifo'"},
      {30, {{"pow_in_lieu_multiplier_k", "0"}}, "pow_in_lieu_multiplier_k must be > 0"},
      {31, {{"account_creation_work_multiple", "1"}}, "account_creation_work_multiple must be >= 2, got 1"},
      {32, {{"hardware_relative_floor_rule", "\"x\""}}, "hardware_relative_floor_rule must be 'hardware_relative_floor_v1', got 'x'"},
      {33, {{"hardware_trailing_window_epochs", "0"}}, "hardware_trailing_window_epochs must be > 0"},
      {34, {{"hardware_max_drift_step_per_window", "0"}}, "hardware_max_drift_step_per_window must be > 0"},
      {35, {{"hardware_floor_hard_min", "0"}}, "hardware_floor_hard_min must be > 0 (absolute floor anchor)"},
      {36, {{"hardware_floor_max_doublings_above_trailing", "17"}},
       "hardware_floor_max_doublings_above_trailing must be <= 16 (reasonable bound), got 17"},
      {36, {{"hardware_floor_max_doublings_above_trailing", "0"}},
       "hardware_floor_max_doublings_above_trailing must be > 0 (relative ceiling required)"},
      {37, {{"max_group_members", "256"}}, "max_group_members must be <= 255 (reasonable bound), got 256"},
      {37, {{"max_group_members", "0"}}, "max_group_members must be > 0"},
      {38, {{"node_rewards_distribution_rule", "\"x\""}}, "node_rewards_distribution_rule must be 'proof_of_service_v1', got 'x'"},
      {39, {{"node_rewards_roll_forward_rule", "\"x\""}}, "node_rewards_roll_forward_rule must be 'unspent_rolls_forward_daily_v1', got 'x'"},
      {40, {{"dormancy_min_period_days", "29"}}, "dormancy_min_period_days must be >= 30 (sealed floor), got 29"},
      {41, {{"conservation_buckets", R"(["balances","locked","locked",5])"}}, "conservation_buckets must contain only strings"},
      {41, {{"conservation_buckets", R"(["balances","locked","locked"])"}}, "duplicate conservation bucket 'locked'"},
      {41, {{"conservation_buckets", R"(["reserve_32","reserve_33"])"}},
       "unknown conservation bucket 'reserve_33' (adding a bucket requires a new release)"},
      {42, {{"supply_covenant_rule", "\"x\""}}, "supply_covenant_rule must be 'plaintext_sum_v1', got 'x'"},
      {43, {{"faucet_loop_rule", "\"x\""}}, "faucet_loop_rule must be 'closed_loop_dispense_return_v1', got 'x'"},
      {44, {{"faucet_empty_rule", "\"x\""}}, "faucet_empty_rule must be 'throttle_on_empty_v1', got 'x'"},
      // At the cut the ceremony-key check refuses a short faucet key first.
      {45, {{"faucet_key", "[0,1]"}},
       "faucet_key must be all zeros (keyless faucet covenant: a key that cannot exist, not a key nobody holds)", true},
      {46, {{"genesis_timestamp", "1789040037"}},
       "genesis_timestamp must be 1789040036 (the sealed epoch this binary was built to serve), got 1789040037. A "
       "manifest and a binary that disagree about the genesis epoch disagree about every epoch number derived from it; "
       "this pair fails closed."},
      {46, {{"genesis_timestamp", "\"1789040036\""}},
       "genesis_timestamp must be an integer, got \"1789040036\". A quoted epoch is not an epoch — it is an ordinary way "
       "to lose the value to a templating step — and at the genesis cut it is refused by name rather than skipped as "
       "though nothing were stated. Expected 1789040036."},
      {46, {{"genesis_timestamp", "null"}},
       "genesis_timestamp is required when genesis_cut is true, and none was supplied (expected 1789040036). This is the "
       "moment the chain is born: it is measured against the ceremony host's clock, committed into meta, and every "
       "account and release schedule is stamped from it. It must NOT be defaulted — a manifest that does not state its "
       "own epoch would mint a chain born at whatever epoch this binary was compiled to serve.",
       false, "genesis_timestamp"},
      {47, {{"registry_covenant_rule", "\"x\""}}, "registry_covenant_rule must be 'append_only_v1', got 'x'"},
      {48, {{"kem_suites", R"({"1":"x-wing-draft-02","2":"x"})"}}, "kem_suites entry 2 is reserved (must not be defined at genesis)"},
      {48, {{"kem_suites", R"({"1":1})"}}, "kem_suites must contain entry 1 = 'x-wing-draft-02'"},
      {49, {{"sig_schemes", R"({"1":"ed25519"})"}}, "sig_schemes[1] must be 'ml-dsa-44', got 'ed25519'"},
      {50, {{"rate_versions", R"({"1":2501})"}}, "rate_versions[1] must be exactly 2500 (RATE_v1 FROZEN), got 2501"},
      {50, {{"rate_versions", R"({"2":2500})"}}, "rate_versions must contain entry 1 = 2500"},
      {51, {{"rate_v2_floor_bps", "5"}}, "rate_v2_floor_bps must be 4 (1 velkins/MB-yr), got 5"},
      {51, {{"rate_v2_floor_bps", "9"}, {"rate_v2_ceiling_bps", "9"}}, "rate_v2_floor_bps (9) must be < rate_v2_ceiling_bps (9)"},
      {51, {{"rate_v2_ceiling_bps", "5"}}, "rate_v2_ceiling_bps must be 4000000000 (effectively unbounded), got 5"},
      {52, {{"rate_v2_max_step_bps_per_30d", "1"}}, "rate_v2_max_step_bps_per_30d must be 4000000000 (effectively unbounded), got 1"},
      {53, {{"rate_v2_source", "\"x\""}}, "rate_v2_source must be 'fee_sourced_pay_byte', got 'x'"},
      {54, {{"ephemeral_kinds", R"({"1":"heartbeat","2":"notice"})"}}, "ephemeral_kinds must contain entry 3 = 'enrollment'"},
      {54, {{"ephemeral_kinds", R"({"1":"heartbeat","2":"note","3":"enrollment"})"}}, "ephemeral_kinds[2] must be 'notice', got 'note'"},
      {55, {{"denominations", R"({"1":"QV"})"}},
       "denominations[1] must be an object with code and decimals; the bare-string form is no longer accepted"},
      {55, {{"denominations", R"({"2":{}})"}}, "denominations must contain entry 1 = 'QV'"},
      {55, {{"denominations", R"({"1":{"decimals":6}})"}}, "denominations[1].code must be 'QV', got '<missing>'"},
      {55, {{"denominations", R"({"1":{"code":"QV","decimals":"6"}})"}}, "denominations[1].decimals must be 6 (VELKINS_PER_QV = 10^6), got <missing>"},
      {56, {{"anchor_allowlist_rule", "\"x\""}}, "anchor_allowlist_rule must be 'gate_at_create_v1', got 'x'"},
      {57, {{"anchor_allowlist", R"([[1,1,1],[2,1,1]])"}},
       "anchor_allowlist[0] must be AnchorAllowlistEntry { chain_id: 2, network: 1, binding_scheme: 1, asset: [] }, got "
       "AnchorAllowlistEntry { chain_id: 1, network: 1, binding_scheme: 1, asset: [] }"},
      {57, {{"anchor_allowlist", ""}},
       "anchor_allowlist is ABSENT. It is a required, authored row: the sealed set of chains a deed may be anchored to. "
       "Genesis refuses rather than proceeding on a compiled default the document does not state.",
       true},
      {57, {{"anchor_allowlist", "null"}},
       "anchor_allowlist is present but is not an ARRAY — undecodable. A row that cannot be read is not a row that can be "
       "trusted; genesis refuses rather than guessing.",
       true},
      {57, {{"anchor_allowlist", "[[2,1,1]]"}}, "anchor_allowlist must contain exactly 2 sealed entries at genesis, got 1"},
      {57, {{"anchor_allowlist", R"([[2,1,1,"AB"],[1,1,1]])"}},
       "anchor_allowlist[0] does not decode as an entry {chain_id:u32, network:u8, binding_scheme:u16, "
       "asset:lowercase-hex}: anchor_allowlist asset must be LOWERCASE hex — one value, one spelling"},
      {57, {{"anchor_allowlist", "[[2,1,1],[3,1,1]]"}},
       "anchor_allowlist[1] names (chain_id 3, network 1), which this build cannot verify anything on — foreign_chain_of "
       "refuses it. Sealing a pair no proof can satisfy would be permanent under an append-only set."},
      {57, {{"anchor_allowlist", "[[2,2,1],[1,1,1]]"}},
       "anchor_allowlist[0] has network 2, but only NETWORK_MAINNET may be sealed at genesis: testnet coins are free, so "
       "a testnet anchor would back a deed with nothing."},
      {57, {{"anchor_allowlist", "[[2,1,2],[1,1,1]]"}},
       "anchor_allowlist[0] has binding_scheme 2, but only BINDING_SCHEME_UTXO is sealed at genesis."},
      {57, {{"anchor_allowlist", R"([[2,1,1,"00ff"],[1,1,1]])"}},
       "anchor_allowlist[0] carries a 2-byte asset, but only the chain's native coin (empty asset) is sealed at genesis."},
      {58, {{"settlement_vertex_semantics_rule_1", "\"x\""}}, "settlement_vertex_semantics_rule_1 must be 'sum_of_deltas_zero_v1', got 'x'"},
      {59, {{"settlement_vertex_semantics_rule_2", "\"x\""}}, "settlement_vertex_semantics_rule_2 must be 'all_touched_accounts_signed_v1', got 'x'"},
      {60, {{"settlement_vertex_semantics_rule_3", "\"x\""}}, "settlement_vertex_semantics_rule_3 must be 'unanimity_or_timeout_refund_v1', got 'x'"},
      {61, {{"settlement_vertex_zk_activation_ts", "-5"}}, "settlement_vertex_zk_activation_ts = -5 is before genesis time 1789040036"},
      {62, {{"settlement_vertex_doctrine", "\"x\""}}, "settlement_vertex_doctrine must be 'bloat_relief_never_privacy_v1', got 'x'"},
      {63, {{"view_tag_bytes_count", "3"}}, "view_tag_bytes_count must be exactly 2, got 3"},
      {64, {{"view_tag_bytes_zeroed_pre_activation", "[0,0,0]"}}, "view_tag_bytes_zeroed_pre_activation must be exactly 2 bytes, got 3"},
      {64, {{"view_tag_bytes_zeroed_pre_activation", "[0,9]"}}, "view_tag_bytes_zeroed_pre_activation[1] = 9 must be 0 (pre-activation enforcement)"},
      {65, {{"view_tag_activation_ts", "0"}}, "view_tag_activation_ts must be non-zero (frozen timestamp required, NEVER a boolean)"},
      {65, {{"view_tag_activation_ts", "9223372036854775808"}}, "view_tag_activation_ts must be an i64 timestamp (NEVER a boolean)"},
      {66, {{"append_predicate_immutable_at_creation", "false"}}, "append_predicate_immutable_at_creation must be true (mint-time-immutable doctrine)"},
      {67, {{"append_predicate_registry_rule", "\"x\""}}, "append_predicate_registry_rule must be 'append_only_registry_v1', got 'x'"},
      {68, {{"record_header_subject_id_bytes", "31"}}, "record_header_subject_id_bytes must be 32, got 31"},
      {69, {{"record_header_amends_prior_bytes", "33"}}, "record_header_amends_prior_bytes must be 32, got 33"},
      {70, {{"record_header_presence_flagged", "false"}}, "record_header_presence_flagged must be true (free tier pays no deed tax)"},
      {71, {{"record_walk_rule", "\"x\""}}, "record_walk_rule must be 'pointer_immutable_signature_only_v1', got 'x'"},
      {72, {{"record_validity_doctrine", "\"x\""}}, "record_validity_doctrine must be 'recorded_not_valid_readers_law_v1', got 'x'"},
      {73, {{"accumulator_leaf_domain_bytes", "2"}}, "accumulator_leaf_domain_bytes must be 1, got 2"},
      {74, {{"accumulator_leaf_key_bytes", "31"}}, "accumulator_leaf_key_bytes must be 32, got 31"},
      {75, {{"accumulator_domain_address", "255"}}, "accumulator_domain_address must be 0x00, got 0xff"},
      {76, {{"accumulator_domain_subject", "0"}}, "accumulator_domain_subject must be 0x01, got 0x00"},
      {77, {{"accumulator_address_scope", "\"x\""}}, "accumulator_address_scope must be 'day_scoped_activity_root_v1', got 'x'"},
      {78, {{"accumulator_subject_scope", "\"x\""}}, "accumulator_subject_scope must be 'cumulative_append_only_registry_v1', got 'x'"},
      {79, {{"receive_policies", R"({"1":"auto_accept","2":"offer_only","3":"invoice_only","4":"x"})"}},
       "receive_policies[4] must be 'require_match', got 'x'"},
      {79, {{"receive_policies", R"({"1":"auto_accept"})"}}, "receive_policies must contain exactly 4 sealed entries at genesis, got 1"},
      {79, {{"receive_policies", R"({"1":"auto_accept","2":"offer_only","3":"invoice_only","5":"require_match"})"}},
       "receive_policies must contain entry 4 = 'require_match'"},
      {80, {{"default_receive_policy", "2"}}, "default_receive_policy must be 1 (auto_accept), got 2"},
      {81, {{"offer_window_max_secs", "5"}}, "offer_window_max_secs must be 31536000 (sealed), got 5"},
      {81, {{"offer_window_min_secs", "2"}}, "offer_window_min_secs must be 1 (sealed), got 2"},
      {81, {{"default_offer_window_secs", "2"}}, "default_offer_window_secs must be 2592000 (sealed), got 2"},
      {82, {{"offer_lapse_rule", "\"x\""}}, "offer_lapse_rule must be 'offer_lapse_return_to_sender_v1', got 'x'"},
      {83, {{"accept_binding_rule", "\"x\""}}, "accept_binding_rule must be 'accept_is_binding_v1', got 'x'"},
      {84, {{"maturity_acceptance_window_rule", "\"x\""}}, "maturity_acceptance_window_rule must be 'maturity_acceptance_window_v1', got 'x'"},
      {85, {{"no_stranded_value_covenant", "\"x\""}}, "no_stranded_value_covenant must be 'no_stranded_value_v1', got 'x'"},
      {86, {{"rgz_exemption_list_ref", zeros(31)}}, "rgz_exemption_list_ref must be exactly 32 bytes, got 31"},
      {86, {{"rgz_exemption_list_ref", zeros(31, "1")}}, "rgz_exemption_list_ref[31] = 1 must be 0 (zeroed until M6)"},
      {87, {{"inheritance_directive_rule", "\"x\""}}, "inheritance_directive_rule must be 'inheritance_directive_v1', got 'x'"},
      {88, {{"personal_dormancy_max_days", "1"}}, "personal_dormancy_max_days must be 36500 (~100 years, sealed), got 1"},
      {88, {{"personal_dormancy_min_days", "31"}}, "personal_dormancy_min_days must be 30 (sealed), got 31"},
      {88, {{"personal_dormancy_default_days", "366"}}, "personal_dormancy_default_days must be 365 (sealed), got 366"},
      {89, {{"abatement_rule", "\"x\""}}, "abatement_rule must be 'abatement_pro_rata_specific_then_residuary_v1', got 'x'"},
      {90, {{"bequest_lapse_rule", "\"x\""}}, "bequest_lapse_rule must be 'bequest_lapse_cascade_to_residuary_v1', got 'x'"},
      {91, {{"escheat_rule", "\"x\""}}, "escheat_rule must be 'escheat_terminal_lapse_to_eternal_residual_v1', got 'x'"},
      {92, {{"entropy_reveal_window", "15"}}, "entropy_reveal_window must be 16 (sealed W), got 15"},
      {93, {{"entropy_mandatory_reveal_rule", "\"x\""}}, "entropy_mandatory_reveal_rule must be 'entropy_mandatory_reveal_v1', got 'x'"},
      {94, {{"entropy_penalty_floor_velkins", "1000000"}},
       "entropy_penalty_floor_velkins (1000000) must be < entropy_penalty_ceiling_velkins (1000000)"},
      {94, {{"entropy_penalty_floor_velkins", "0"}}, "entropy_penalty_floor_velkins must be > 0"},
      {95, {{"entropy_penalty_max_step_per_epoch_velkins", "0"}}, "entropy_penalty_max_step_per_epoch_velkins must be > 0"},
      {96, {{"beacon_derivation_rule", "\"x\""}}, "beacon_derivation_rule must be 'vertex_native_commit_reveal_only_v1', got 'x'"},
      {97, {{"accumulator_epoch_duration_seconds", "3600"}},
       "accumulator_epoch_duration_seconds (3600) must equal chain_time_day_seconds (86400) (epochs anchor to sealed chain day)"},
      {98, {{"accumulator_snapshot_interval", "0"}}, "accumulator_snapshot_interval must be > 0"},
      {99, {{"accumulator_retention_epochs", "0"}}, "accumulator_retention_epochs must be > 0"},
      {100, {{"accumulator_domain_0x00_snapshot_rule", "\"x\""}},
       "accumulator_domain_0x00_snapshot_rule must be 'day_scoped_activity_root_v1' (consistent with "
       "accumulator_address_scope), got 'x'"},
      {101, {{"accumulator_domain_0x01_snapshot_rule", "\"x\""}}, "accumulator_domain_0x01_snapshot_rule must be 'per_epoch_cumulative_snapshot_v1', got 'x'"},
      {102, {{"node_reward_service_versions", R"({"01":"x","1":"proof_of_service_v1"})"}},
       "node_reward_service_versions entry 01 is unknown (only entry 1 defined at genesis)"},
      {102, {{"node_reward_service_versions", R"({"1":"v2"})"}}, "node_reward_service_versions[1] must be 'proof_of_service_v1', got 'v2'"},
      {103, {{"node_reward_service_v2_weight_source", "\"x\""}}, "node_reward_service_v2_weight_source must be 'on_chain_verifiable_work_product', got 'x'"},
      {104, {{"node_reward_service_v2_identity_free", "false"}}, "node_reward_service_v2_identity_free must be true (sealed boolean covenant)"},
      {105, {{"node_reward_service_v2_versions_append_only", "false"}}, "node_reward_service_v2_versions_append_only must be true (sealed covenant)"},
      {106, {{"node_reward_enrollment_bond_velkins", "0"}}, "node_reward_enrollment_bond_velkins must be > 0"},
      {107, {{"node_reward_pos_recency_days", "0"}}, "node_reward_pos_recency_days must be > 0"},
      {108, {{"comms_fee_floor_velkins", "0"}}, "comms_fee_floor_velkins must be > 0 — comms may be cheap, never free"},
      {109, {{"contest_forfeit_prevailing_share_bps", "10000"}},
       "contest_forfeit_prevailing_share_bps must be in 1..=9999 (got 10000) — 0 leaves a prevailing challenger with "
       "nothing, and 10000 leaves no remainder, which makes a self-dealt contest free"},
      {110, {{"claim_challenge_bond_multiplier_bps", "9999"}},
       "claim_challenge_bond_multiplier_bps must be in 10000..=100000 (got 9999) — below 10000 the challenger risks less "
       "than the agent whose whole stake a challenge can take, and above 100000 the bond prices out the honest challenger "
       "the mechanism depends on"},
      {111, {{"pow_functions", R"({"1":"blake3_leading_bits_v1","2":"argon2id_seq_evals_v1","3":"time_advance_v1","4":"x"})"}},
       "pow_functions entry 4 is unknown (only entries 1, 2, and 3 defined at genesis)"},
      {111, {{"pow_functions", R"({"1":"blake3_leading_bits_v1","3":"time_advance_v1"})"}},
       "pow_functions must contain entry 2 = 'argon2id_seq_evals_v1'"},
      {112, {{"pow_consumer_dispense_function", "1"}}, "pow_consumer_dispense_function must be 2 (argon2id_seq_evals_v1), got 1"},
      {113, {{"pow_consumer_l1_function", "2"}}, "pow_consumer_l1_function must be 1 (blake3_leading_bits_v1), got 2"},
      {114, {{"pow_verification_amplification_rule", "\"x\""}},
       "pow_verification_amplification_rule must be 'memory_hard_barred_from_every_vertex_floor_v1', got 'x'"},
      {115, {{"argon2id_memory_kib", "1"}}, "argon2id_memory_kib must be 65536 (64 MiB, FIXED FOREVER), got 1"},
      {116, {{"argon2id_time_cost", "1"}}, "argon2id_time_cost must be 3 (sealed), got 1"},
      {117, {{"argon2id_parallelism", "2"}}, "argon2id_parallelism must be 1 (sequential, sealed), got 2"},
  };
}

// The sealed copy as a draft: the flag off and the final value it would otherwise carry
// removed.
json::Value draft() {
  // A new copy for each call, so callers can go on editing the result without affecting other
  // cases.
  json::Value v = sealed_copy();
  // Set to false rather than removed, so the draft states its flag. Turning the flag off is not
  // enough by itself: with the commitment still present the gate refuses the document as a final
  // artifact whose flag was not flipped.
  testing::set(v, "genesis_cut", "false");
  // This is what makes the document a draft in the gate's eyes. The other ceremony keys keep their
  // sealed values, and the result is still accepted.
  testing::erase(v, "founder_message_commitment");
  return v;
}

// Runs the table through the whole validator instead of calling rules one by one, so it checks the
// order of the rules as well as their wording. A rule moved ahead of another can change which text
// a row receives, and the failure names the row's rule number.
TEST(ValidateManifest, EachRuleGivesItsText) {
  // Read once for the whole loop. Cases never change it; each builds its own roster from it, so a
  // key left out for one row is back for the next.
  const CutPopulation sealed = sealed_cut_population();
  for (const auto& c : rule_cases()) {
    // Built afresh for each row, which keeps one row's edits out of the next. A literal document
    // wins over the draft flag, so setting both on a row would ignore the flag.
    json::Value doc = c.document ? J(c.document) : c.draft ? draft() : sealed_copy();
    for (const auto& e : c.edits) {
      // The empty test has to come before parsing: empty text is not valid JSON and stands for
      // removal here. A key that should be present but null takes the other branch with the text
      // "null".
      if (e.value.empty()) testing::erase(doc, e.key);
      else testing::set(doc, e.key, e.value);
    }
    // Declared outside the validate_manifest call so that the names stay alive while the
    // population built from them is in use.
    std::vector<std::string_view> roster;
    // Copies the roster in its original order, which decides the missing key that is reported
    // first. The null test must come first, because comparing a string_view with a null char
    // pointer is undefined. The comparison is by content, not by address.
    for (std::string_view k : sealed.roster)
      if (!c.unsealed || k != c.unsealed) roster.push_back(k);
    // Passes the population explicitly, where the other tests use the one-argument form. Only the
    // roster can differ from the sealed one; the keys allowed to be null are handed on unchanged.
    const auto r = validate_manifest(doc, CutPopulation{roster, sealed.null_keys});
    // A manifest that is wrongly accepted shows up as "<accepted>" against the expected text,
    // which is easier to read than a bare boolean failure. Being an EXPECT, it lets the next check
    // still run.
    EXPECT_EQ(refusal(r), c.expected) << "rule " << c.rule;
    // Must stop the test here, since reading error() from a result that holds a value is
    // undefined. The price is that rows after a wrongly accepted one are not run.
    ASSERT_FALSE(r) << "rule " << c.rule;
    // Checks the part that refusal() leaves off. The expected texts in the table start after this
    // prefix, so without this line the prefix could change unnoticed.
    EXPECT_TRUE(r.error().message().starts_with("genesis manifest invalid (must be ASCII-only, no floats in hashed set): "));
  }
}

// The counterpart of the rule table: it fixes where the rules must stay silent. A rule made
// stricter, say by refusing a value of an unexpected type, would pass the table above and fail
// here.
TEST(ValidateManifest, AcceptsTheSealedCopyAndItsVariants) {
  // The base case for the whole file. If the unedited copy were refused, the other tests would be
  // measuring that refusal instead of their own edits, so look at this failure first.
  EXPECT_EQ(refusal(validate_manifest(sealed_copy())), "<accepted>");
  // Proves that the draft base is itself valid, so a draft row in the rule table can only be
  // refused because of its edit.
  EXPECT_EQ(refusal(validate_manifest(draft())), "<accepted>");

  // Each inner list is one manifest, with its edits applied together. Several are near misses of
  // refused rows: unit_precision 7 is refused, yet "6" in quotes and -6 pass because the rule does
  // not read them as the number it compares. The commitment row is 1, "x" and thirty zeros, 32
  // elements in total; the gate meets the 1 first and never looks at "x", whereas the gate test
  // puts "x" first and is refused.
  const std::vector<std::vector<Edit>> accepted = {
      // Operational keys may hold floats and any text; rules ignore values of other types.
      {{"pay_as_max_usd", "99.5"}, {"qvgc_min_reserve_ratio", "1.5"}, {"savings_max_annual_yield_pct", json_string("é")}},
      {{"unit_precision", "\"6\""}},
      {{"unit_precision", "-6"}},
      {{"chain_time_leap_second_policy", "\"smear\""}},
      {{"whitepaper_one_sha256", "\"digest\""}},
      {{"settlement_vertex_zk_activation_ts", "null"}},
      {{"genesis_name", json_string("tab\there")}},
      // The founder scan stops at the first non-zero byte.
      {{"founder_message_commitment", "[1,\"x\"," + zeros(30).substr(1)}},
      // A key the sealed copy holds as null may stay null.
      {{"prune_memo_after_days", "null"}},
      {{"rate_v2_floor_bps", "\"5\""}},
  };
  // Unlike the other two loops, this one has no branch for removal, so a row added to the list
  // must give non-empty JSON text for each edit.
  for (const auto& edits : accepted) {
    // A final manifest with genesis_cut true, so these values get past the gate as well as the
    // rules. Null for prune_memo_after_days passes here, while removing that key is refused in the
    // gate test.
    json::Value doc = sealed_copy();
    for (const auto& e : edits) testing::set(doc, e.key, e.value);
    // Only the first edit is named on failure. For the row with three edits, the refusal text
    // tells which of them was at fault.
    EXPECT_EQ(refusal(validate_manifest(doc)), "<accepted>") << edits.front().key << " = " << edits.front().value;
  }
  // A draft may lack what a final manifest must carry, and may quote its epoch.
  json::Value d = draft();
  // In a final manifest the absence of this key is an error by rule 25; that requirement is tied
  // to the cut.
  testing::erase(d, "vow_terms_v1");
  // The same quoted number that rule 46 refuses by name when genesis_cut is true.
  testing::set(d, "genesis_timestamp", "\"1789040036\"");
  // An empty array is the placeholder form. At the cut the length check would refuse it, because
  // 1312 bytes are required there.
  testing::set(d, "treasury_key", "[]");
  // This gives 1312 elements, 1311 zeros and then a string. A draft's faucet_key is still checked
  // for non-zero numbers, as the [0,1] row of rule 45 shows, but an element that is not a number
  // is passed over.
  testing::set(d, "faucet_key", zeros(1311, "\"x\""));
  // Null counts as not stated, in contrast to 0 or true, which the activation-time rules refuse.
  testing::set(d, "oracle_autofire_activation_ts", "null");
  // The five changes are judged together on one document. If this fails, the text names only the
  // first one refused, and others may be hidden behind it.
  EXPECT_EQ(refusal(validate_manifest(d)), "<accepted>");
}

// Follows the genesis-cut gate through its refusals by editing the sealed copy and running the
// full validator. The cases also fix the order of the checks: 1311 zeros for treasury_key are
// reported for their length although they are all zero too, and only the full 1312 zeros reach the
// zero-key refusal.
TEST(GenesisCutGate, Steps) {
  // The part of the message after the list of names, the same for each completeness case. The
  // count and the names in front of it are written out per case, because this check gathers the
  // missing keys and reports them together, unlike the roster, which stops at the first.
  const std::string completeness_tail =
      ". Every key in the sealed canonical document (minus OPERATIONAL_DENYLIST) is hashed, so each of these changes the "
      "root by being absent — the ceremony would pin a chain identity computed over a document that does not say what "
      "this chain is, and there is no second cut in which to correct it. Restore the key(s), or, if an omission is "
      "genuinely intended, add the name to CUT_COMPLETENESS_EXCEPTIONS with the reason written beside it.";
  // Expected for treasury_key alone in these cases. The sealed copy already carries zero values
  // for faucet_key and ventures_key, and those are accepted and logged.
  const std::string zero_text =
      "treasury_key is 1312 bytes of ZERO. That is the right length and not a key: account_id_from_pubkey hashes it "
      "without complaint and mints an account no one can ever sign for, sealed at genesis with whatever this bucket "
      "holds. Exactly two ceremony keys are allowed to be zero, and only because their zero value selects a documented "
      "alternate path: faucet_key (sealed keyless bucket; the funded 3M QV goes to email_faucet_key) and ventures_key "
      "(selects the governance carve). treasury_key is not one of them — supply the real ceremony key.";
  // A smaller form of the rule row: these cases start from the sealed copy with its usual
  // population, so neither a draft flag nor a roster change is needed. Cases about a draft set
  // genesis_cut themselves. Removing genesis_cut gives the same text as setting it to false,
  // whereas null is refused by rule 19.
  struct Case {
    // At least one edit is required, because the failure message reads the first one. In the
    // two-key cases the names are expected in the order the walk lists them.
    std::vector<Edit> edits;
    std::string expected;
  } cases[] = {
      // The roster comes before the completeness walk.
      {{{"unit_name", ""}, {"abatement_rule", ""}}, kSeederUnitName},
      {{{"abatement_rule", ""}, {"genesis_name", ""}},
       "genesis_cut is true and 2 key(s) that genesis_params_root commits to are missing or blanked to null: "
       "[\"abatement_rule\", \"genesis_name\"]" + completeness_tail},
      {{{"genesis_description", "null"}},
       "genesis_cut is true and 1 key(s) that genesis_params_root commits to are missing or blanked to null: "
       "[\"genesis_description\"]" + completeness_tail},
      {{{"prune_memo_after_days", ""}},
       "genesis_cut is true and 1 key(s) that genesis_params_root commits to are missing or blanked to null: "
       "[\"prune_memo_after_days\"]" + completeness_tail},
      {{{"treasury_key", zeros(1311)}},
       "treasury_key has 1311 bytes — a genesis-cut manifest requires exactly 1312 (ML-DSA-44). An empty array is a "
       "placeholder, and a placeholder at the cut is a missing key."},
      {{{"treasury_key", "\"key\""}}, "treasury_key must be a byte array of 1312 elements (ML-DSA-44), got \"key\""},
      {{{"humanity_key", "[256," + zeros(1311).substr(1)}}, "humanity_key[0] = 256 is not a byte (0..=255)"},
      {{{"humanity_key", zeros(1311, "-1")}}, "humanity_key[1311] = -1 is not a byte (0..=255)"},
      {{{"treasury_key", zeros(1312)}}, zero_text},
      {{{"founder_message_commitment", zeros(32)}}, "founder_message_commitment must be non-zero at genesis-cut (real commitment required)"},
      {{{"founder_message_commitment", zeros(31)}}, "founder_message_commitment must be exactly 32 bytes, got 31"},
      {{{"founder_message_commitment", "[\"x\"," + zeros(31).substr(1)}}, "founder_message_commitment contains non-integer"},
      {{{"founder_message_commitment", "\"c\""}}, "founder_message_commitment is required at genesis-cut"},
      {{{"genesis_cut", "false"}},
       "genesis_cut is false, but every ceremony value the cut requires is present (founder_message_commitment). A "
       "manifest carrying all of them is not a draft — it is the final artifact with the flag un-flipped. That is the "
       "state this gate exists to refuse: it is how a chain gets booted from a document nobody meant to be final. "
       "genesis_cut is a HAND-FLIP performed at the ceremony and nothing may set it for you. Either set `genesis_cut: "
       "true` in genesis-manifest.json, or remove the ceremony value that is not final yet."},
      {{{"genesis_cut", ""}},
       "genesis_cut is false, but every ceremony value the cut requires is present (founder_message_commitment). A "
       "manifest carrying all of them is not a draft — it is the final artifact with the flag un-flipped. That is the "
       "state this gate exists to refuse: it is how a chain gets booted from a document nobody meant to be final. "
       "genesis_cut is a HAND-FLIP performed at the ceremony and nothing may set it for you. Either set `genesis_cut: "
       "true` in genesis-manifest.json, or remove the ceremony value that is not final yet."},
  };
  for (const auto& c : cases) {
    // Starts from a complete final manifest, so the edited keys are the only reason a step can
    // refuse.
    json::Value doc = sealed_copy();
    for (const auto& e : c.edits) {
      // Removal and null are separate cases on purpose. For genesis_description null is already an
      // error, while prune_memo_after_days is null in the sealed copy and is only refused once the
      // key itself is gone.
      if (e.value.empty()) testing::erase(doc, e.key);
      else testing::set(doc, e.key, e.value);
    }
    // Compares the whole text, including the JSON form of a bad value: the string key appears with
    // its quotes in the treasury_key message, and elements are named by zero-based index, up to
    // 1311.
    EXPECT_EQ(refusal(validate_manifest(doc)), c.expected) << c.edits.front().key;
  }
  // Without the commitment a draft passes the gate.
  json::Value d = sealed_copy();
  // With only this edit the document would be the refused case from the table above; the next line
  // is what changes the outcome.
  testing::set(d, "genesis_cut", "false");
  // The commitment is the one ceremony value the refusal text lists as present, so removing it is
  // enough for the flag to be believed.
  testing::erase(d, "founder_message_commitment");
  EXPECT_EQ(refusal(validate_manifest(d)), "<accepted>");
}

// Checks the log output rather than the result. It swaps spdlog's process-wide default logger for
// one that writes to memory, validates, and then reads the lines back. Because that logger is
// shared by the whole process, the test relies on nothing else logging at the same moment and must
// put the old one back.
TEST(GenesisCutGate, LogsEachAcceptedZeroKey) {
  // Keeps the last 16 messages and drops older ones. If validation came to log more than that
  // after the zero-key events, the events would be lost and the size would have to grow. Holding
  // the sink in a local also keeps its lines readable after its logger is replaced.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Held so that the same logger, with its sinks and level, can be put back.
  auto previous = spdlog::default_logger();
  // A logger built directly starts at spdlog's info level. The warn level set by quiet_logs was
  // applied to the loggers known at that time, so it does not silence this one. The swap has to
  // happen before validation or the events go to the old logger.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("genesis-test", sink));
  // The result is only stored for now; checking it waits until the logger has been restored.
  const auto r = validate_manifest(sealed_copy());
  // Comes before the ASSERT on purpose. A failed ASSERT returns from the test at once, and later
  // tests would then go on logging into this sink.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(r);
  // These are formatted lines, oldest first, with the time, logger name and level that the pattern
  // adds. That is why the loop searches within each line instead of comparing whole lines.
  const auto lines = sink->last_formatted();
  std::vector<std::string> accepted;
  // Cuts the key name out from between " key=" and " reason=". The 5 is the length of " key=",
  // blank included: if that starts at position 100 and " reason=" at 115, the name starts at 105
  // and is 115 - 100 - 5 = 10 characters long, as faucet_key is. The event must keep key directly
  // before reason for this to work.
  for (const auto& l : lines)
    if (l.find("genesis-cut: all-zero ceremony key ACCEPTED by name (documented alternate path)") != std::string::npos)
      accepted.push_back(l.substr(l.find(" key=") + 5, l.find(" reason=") - l.find(" key=") - 5));
  // Equality on the whole vector checks three things at once: both keys are logged, each exactly
  // once and in this order, and no other key is accepted as zero.
  EXPECT_EQ(accepted, (std::vector<std::string>{"faucet_key", "ventures_key"}));
}

// Calls the gate's helpers directly on tiny documents, where edge cases such as a non-object or a
// null value can be seen without a full manifest around them.
TEST(ManifestHelpers, KeyQueries) {
  // The order matters, since first_missing_key reports by the order of this list and not by the
  // order of keys in the document.
  const std::vector<std::string_view> two = {"unit_name", "unit_precision"};
  // Null counts as missing: unit_name is there, so the search goes on and stops at unit_precision.
  EXPECT_EQ(first_missing_key(two, J(R"({"unit_name":"QV","unit_precision":null})")), std::optional<std::string_view>("unit_precision"));
  // Both keys are absent and the first in list order is returned. The unrelated key in the
  // document plays no part.
  EXPECT_EQ(first_missing_key(two, J(R"({"other":1})")), std::optional<std::string_view>("unit_name"));
  // A document that is not an object is treated as having no keys, so the answer is the first name
  // rather than a failure.
  EXPECT_EQ(first_missing_key(two, J("[]")), std::optional<std::string_view>("unit_name"));
  // Only null or absence counts as missing; a number 0 is a stated value. With nothing missing the
  // result is an empty optional.
  EXPECT_EQ(first_missing_key(two, J(R"({"unit_name":1,"unit_precision":0})")), std::nullopt);
  // Uses the same notion of presence as first_missing_key, so a null value does not make a key
  // present.
  EXPECT_TRUE(present_keys(two, J(R"({"unit_name":null})")).empty());
  EXPECT_EQ(present_keys(two, J(R"({"unit_precision":6})")), (std::vector<std::string_view>{"unit_precision"}));

  // The sealed copy holds null under prune_memo_after_days, yet nothing is reported: a null that
  // the sealed document itself has is not an omission.
  EXPECT_TRUE(missing_hashed_keys(sealed_copy()).empty());
  json::Value v = sealed_copy();
  // Here the sealed value is not null, so blanking it loses something that is hashed and the key
  // is reported.
  testing::set(v, "unit_name", "null");
  EXPECT_EQ(missing_hashed_keys(v), (std::vector<std::string_view>{"unit_name"}));
  // Removing the key must give the same answer as blanking it, so the list does not tell which of
  // the two happened.
  testing::erase(v, "unit_name");
  EXPECT_EQ(missing_hashed_keys(v), (std::vector<std::string_view>{"unit_name"}));
  // An array holds no keys, so the whole set the walk looks for comes back, and its size is
  // pinned. Adding or removing a hashed key in the sealed document changes this number, which then
  // has to be updated here on purpose.
  EXPECT_EQ(missing_hashed_keys(J("[]")).size(), 3042u);

  ASSERT_NE(find_zero_key_allowance(ZERO_KEY_ALLOWLIST, "ventures_key"), nullptr);
  // Names are matched exactly, case included, and a name without an entry gives a null pointer. A
  // near match must not let a zero key through.
  EXPECT_EQ(find_zero_key_allowance(ZERO_KEY_ALLOWLIST, "Faucet_key"), nullptr);
  // The helper returns a bare error, while refusal() reads a result, hence the std::unexpected
  // wrapper. The value 300 is printed as it stands, not reduced to a byte.
  EXPECT_EQ(refusal(std::unexpected(key_element_not_byte_error("faucet_key", 7, J("300")))), "faucet_key[7] = 300 is not a byte (0..=255)");
  // The quotes stay in the message. Without them it would say that 7 is not a byte, which hides
  // that the element was a string.
  EXPECT_EQ(refusal(std::unexpected(key_element_not_byte_error("faucet_key", 7, J("\"7\"")))), "faucet_key[7] = \"7\" is not a byte (0..=255)");
  // Only the length is compared; the words themselves are spelled out in the rule 23 row whose
  // value is an array. An edit to the message has to be carried to both places.
  EXPECT_EQ(refusal(std::unexpected(grand_egg_spec_not_string_error())).size(), 102u);
  // The same pairing with the rule 25 row whose value is the number 7.
  EXPECT_EQ(refusal(std::unexpected(vow_terms_not_string_error())).size(), 87u);
  // size() counts bytes. The text is 160 characters long, but its dash takes three bytes in UTF-8,
  // which makes 162. The full wording is in the rule 57 row whose value is null.
  EXPECT_EQ(refusal(std::unexpected(anchor_allowlist_not_array_error())).size(), 162u);
}

}  // namespace
}  // namespace tesmir::genesis
