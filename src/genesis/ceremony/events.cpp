/*
 * Turns genesis milestones into log lines. One entry point takes an event number, finds its row in
 * a constant table and builds the text from that row's message and field names plus the caller's
 * values. The other builds the same kind of line from a message and names the caller supplies,
 * without the table. Both finish in one writer that puts the target in brackets before the text
 * and passes it to spdlog's default logger. Nothing is stored between calls, so what appears
 * depends only on the arguments and on the logger and level in force at that moment.
 */
#include "genesis/ceremony/events.hpp"

#include <algorithm>
#include <array>

#include <spdlog/spdlog.h>

namespace tesmir::genesis {

namespace {

using Level = LogLevel;

// Each row holds the event number, its level, its message and the names of its fields. The number
// is the lookup key and the first match wins, so it must be unique; the rows need not be sorted,
// and the second group does start again at lower numbers. Field names are matched to the caller's
// values by position, so reordering the names in a row means reordering the values at its call. A
// `{}` in a message takes the first value for itself and needs no field name, as in 4780, whose
// field list is empty.
constexpr EventSpec kEvents[] = {
    {4699, Level::Info, "genesis: genesis vertex carries the committed params root", {"genesis_vertices", "newly_stamped", "genesis_params_root"}},
    {4767, Level::Info, "genesis: emission curve seeded from the seal", {"curve"}},
    {4780, Level::Info, "genesis: axioms committed to meta ({} bytes)", {}},
    {4791, Level::Info, "genesis: bound-anchor recovery activation seeded", {"activation_ts"}},
    {4793, Level::Warn, "genesis: bound_anchor_activation_ts absent from manifest — recovery DORMANT", {}},
    {4798, Level::Info, "genesis: bound-anchor deed denomination seeded", {"deed_velkins"}},
    {4800, Level::Warn, "genesis: bound_anchor_deed_velkins absent from manifest — recovery DORMANT", {}},
    {4844, Level::Info, "genesis: anchor allow-list seeded (sealed pairs, committed to params root)", {"entries"}},
    {4854, Level::Warn, "genesis: anchor_allowlist absent from manifest — seeded EMPTY; every asset-binding bound anchor will be refused as off-list", {}},
    {4921, Level::Info, "genesis: child-chain admission param seeded from manifest", {"key"}},
    {4927, Level::Warn, "genesis: child-chain admission param absent from manifest — ordinal 92 stays CLOSED for this key", {"key"}},
    {4961, Level::Info, "genesis: reserved activation gate seeded", {"gate", "activation_ts"}},
    {4963, Level::Warn, "genesis: reserved activation gate absent from manifest", {"gate"}},
    {4996, Level::Info, "genesis: ordinal 208 sealed vow wording (v1) seeded", {"bytes"}},
    {5002, Level::Warn, "genesis: vow_terms_v1 absent or empty in manifest — ordinal 208 will refuse every vow (fail-closed); no undertaking can be recorded against a wording this chain cannot produce", {}},
    {5042, Level::Info, "genesis: reserved parameter block seeded (all dormant)", {"slots", "keys"}},
    {5050, Level::Warn, "genesis: reserved parameter block INCOMPLETE in manifest — those slots are unusable without a re-genesis", {"seeded", "missing", "first_missing"}},
    {5062, Level::Info, "genesis: type_n_enabled seeded to true (relics from block zero)", {}},
    {5066, Level::Info, "genesis: issuer_approval_tombstoned seeded to true (IssuerApproval policy tombstoned at genesis)", {}},
    {5071, Level::Info, "genesis: supply invariant version seeded", {"supply_invariant_version"}},
    {5077, Level::Info, "genesis: storage lease record schema version seeded", {"storage_lease_record_schema_version"}},
    {5083, Level::Info, "genesis: checkpoint header schema version seeded", {"checkpoint_schema_version"}},
    {5089, Level::Info, "genesis: deposit max rate seeded from manifest", {"deposit_max_rate_basis_points"}},
    {5093, Level::Info, "genesis: deposit grace period seeded from manifest", {"deposit_grace_period_seconds"}},
    {5116, Level::Info, "genesis: relic content-hash scheme registry seeded from manifest", {"hash_schemes"}},
    {5130, Level::Info, "genesis: loan charge-off gate seeded from manifest", {"loan_chargeoff_enabled"}},
    {5136, Level::Info, "genesis: qvgc_bond_wallet seeded from sealed manifest", {"wallet"}},
    {5140, Level::Info, "genesis: governance_wallet seeded from sealed manifest", {"wallet"}},
    {5151, Level::Info, "genesis: kerta_executor_wallet + pubkey derived from sealed kerta_key", {"wallet"}},
    {5173, Level::Info, "genesis: rgz_committed_value_zeroed_leaf seeded (all zeros)", {}},
    {5183, Level::Info, "genesis: ForeignQty::Static newtype flag seeded", {"rgz_foreign_qty_static_newtype"}},
    {5190, Level::Info, "genesis: ForeignQty::Live newtype flag seeded", {"rgz_foreign_qty_live_newtype"}},
    {5196, Level::Info, "genesis: privacy_send_enabled seeded (dormant)", {"privacy_send_enabled"}},
    {5203, Level::Info, "genesis: privacy_send_high_enabled seeded (dormant)", {"privacy_send_high_enabled"}},
    {5220, Level::Info, "genesis: network_magic seeded", {"network_magic"}},
    {5224, Level::Info, "genesis: address_encoding seeded", {"address_encoding"}},
    {5228, Level::Info, "genesis: address_encoding seeded (compiled default)", {"address_encoding"}},
    {5232, Level::Info, "genesis: unit_name seeded", {"unit_name"}},
    {5236, Level::Info, "genesis: subunit_name seeded", {"subunit_name"}},
    {5243, Level::Info, "genesis: unit_precision seeded", {"unit_precision"}},
    {5247, Level::Info, "genesis: unit_precision seeded (compiled default)", {"unit_precision"}},
    {5254, Level::Info, "genesis: chain_time_day_seconds seeded", {"chain_time_day_seconds"}},
    {5258, Level::Info, "genesis: chain_time_day_seconds seeded (compiled default)", {"chain_time_day_seconds"}},
    {5262, Level::Info, "genesis: chain_time_utc_based seeded", {"chain_time_utc_based"}},
    {5266, Level::Info, "genesis: leap_second_policy seeded", {"chain_time_leap_second_policy"}},
    {5282, Level::Info, "genesis: whitepaper_one_sha256 seeded", {"whitepaper_hash"}},
    {5331, Level::Warn, "genesis: the manifest seals no value for this half of the admission band; seeding the value every other reader already assumes, because leaving the row ABSENT makes the band reader refuse every vertex on this chain", {"band_key", "seeded"}},
    {5343, Level::Info, "genesis: admission band half seeded", {"band_key", "value"}},
    {5374, Level::Info, "genesis: storage rate seeded from sealed rate_versions[1]", {"storage_rate_v1_velkins_per_mb_year"}},
    {5384, Level::Info, "genesis: day_boundary_evaluation_source seeded", {"day_boundary_evaluation_source"}},
    {5391, Level::Info, "genesis: provider_bond_velkins seeded", {"provider_bond_velkins"}},
    {5396, Level::Info, "genesis: schema_bond_velkins seeded", {"schema_bond_velkins"}},
    {5440, Level::Info, "genesis: governance tunable param seeded", {"param", "value"}},
    {5477, Level::Info, "genesis: savings limit seeded from the unsealed default — the manifest did not state one", {"param", "value"}},
    {5492, Level::Info, "genesis: savings_min_deposit_qv seeded", {"savings_min_deposit_qv"}},
    {5519, Level::Info, "genesis: keeper parameter seeded", {"param", "value"}},
    {5566, Level::Info, "genesis: class-B parameter seeded from manifest", {"param", "value"}},
    {5581, Level::Info, "genesis: class-B list parameter seeded from manifest", {"param"}},
    {5588, Level::Info, "genesis: genesis_cut flag seeded", {"genesis_cut"}},
    {5612, Level::Info, "genesis: founder_message_commitment seeded", {"founder_message_commitment"}},
    {5634, Level::Info, "genesis: grand_egg_message_rule seeded", {"grand_egg_message_rule"}},
    {5641, Level::Info, "genesis: grand_egg_message_spec_v1 seeded", {"grand_egg_message_spec_bytes"}},
    {5652, Level::Info, "genesis: pow_difficulty_floor seeded", {"pow_difficulty_floor"}},
    {5662, Level::Info, "genesis: pow_difficulty_ceiling seeded", {"pow_difficulty_ceiling"}},
    {5672, Level::Info, "genesis: pow_max_step_per_epoch seeded", {"pow_max_step_per_epoch"}},
    {5688, Level::Info, "genesis: balance_tier_thresholds_velkins seeded", {"balance_tier_thresholds_velkins"}},
    {5696, Level::Info, "genesis: balance_tier_scheduler_rule seeded", {"balance_tier_scheduler_rule"}},
    {5708, Level::Info, "genesis: pow_in_lieu_multiplier_k seeded", {"pow_in_lieu_multiplier_k"}},
    {5724, Level::Info, "genesis: account_creation_work_multiple seeded", {"account_creation_work_multiple"}},
    {5733, Level::Info, "genesis: max_group_members seeded", {"max_group_members"}},
    {5742, Level::Info, "genesis: node_rewards_distribution_rule seeded", {"node_rewards_distribution_rule"}},
    {5765, Level::Info, "genesis: node_rewards_roll_forward_rule seeded", {"node_rewards_roll_forward_rule"}},
    {5778, Level::Info, "genesis: dormancy_min_period_days seeded", {"dormancy_min_period_days"}},
    {5794, Level::Info, "genesis: sig_schemes registry seeded (with composite scheme 2)", {"entries"}},
    {5800, Level::Info, "genesis: sig_schemes registry seeded (compiled default, with composite scheme 2)", {}},
    {5816, Level::Info, "genesis: kem_suites registry seeded", {"entries"}},
    {5822, Level::Info, "genesis: kem_suites registry seeded (compiled default)", {"entries"}},
    {5836, Level::Info, "genesis: conservation_buckets taxonomy seeded", {"entries"}},
    {5842, Level::Info, "genesis: conservation_buckets taxonomy seeded (compiled default)", {"entries"}},
    {5868, Level::Info, "genesis: signal_schemes registry seeded EMPTY — no external signal recognised at the seal", {}},
    {5900, Level::Info, "genesis: contract_kinds registry seeded EMPTY — every declared contract subject is refused until governance registers a kind", {}},
    {5906, Level::Info, "genesis: receive_policies registry seeded", {"entries"}},
    {5910, Level::Info, "genesis: receive_policies registry seeded (compiled default)", {}},
    {5927, Level::Info, "genesis manifesto fingerprint committed (genesis_params_root)", {"canonical_bytes"}},
    // The genesis state application.
    {378, Level::Info, "reproducing sealed Tesmir genesis (no ceremony clock)", {}},
    {402, Level::Info, "sealed genesis durably reproduced — both roots match", {"genesis_params_root", "state_root"}},
    {420, Level::Info, "applying Tesmir genesis state", {}},
    {648, Level::Info, "genesis: committed epoch seeded — all three sunset rows read back through the engine's own readers",
     {"genesis_timestamp", "governance_registry_sunset_ts", "founder_authority_sunset_at", "halt_authority_sunset_at"}},
    {676, Level::Info, "genesis: public sale allocation (residual)", {"account", "balance_velkins"}},
    {718, Level::Info, "genesis: treasury time-locks created", {"releases", "total_qv"}},
    {763, Level::Info, "genesis: node rewards time-locks created", {"releases", "total_qv"}},
    {795, Level::Info, "genesis: node_rewards seat account id stored as meta", {}},
    {829, Level::Info, "genesis: verb seeded DISABLED at birth (governance may enable it)", {"verb"}},
    {857, Level::Info, "genesis: humanity stake time-lock created", {"unlock_year", "qv"}},
    {888, Level::Info, "genesis: milestone 2076 time-lock created", {"unlock_year", "qv"}},
    {919, Level::Info, "genesis: protocol reserve time-lock created", {"unlock_year", "qv"}},
    {935, Level::Info, "genesis: founder allocation", {"account", "balance_qv"}},
    {951, Level::Info, "genesis: KERTA bond allocation", {"account", "balance_qv"}},
    {967, Level::Info, "genesis: Quorbel bond allocation", {"account", "balance_qv"}},
    {983, Level::Info,
     "genesis: faucet bucket (sealed keyless — starts at 0, income from FaucetDonate + entropy penalties)",
     {"account", "balance_qv"}},
    {999, Level::Info, "genesis: email-faucet operator account (3M QV moved from keyless bucket)", {"account", "balance_qv"}},
    {1038, Level::Info, "genesis: QVGC op-cap cascade locks created", {"total_qv"}},
    {1060, Level::Info, "genesis: HedgeQV op-cap cascade locks created", {"total_qv"}},
    {1090, Level::Info, "genesis: VENTURES seed allocation (legacy path)", {"total_qv"}},
    {1092, Level::Info, "genesis: VENTURES allocation skipped (ventures_key is placeholder — governance path active)", {}},
    {1113, Level::Info, "genesis: governance-ventures timelocks created (100M total on treasury key)", {"total_qv", "tranches"}},
    {1276, Level::Info, "genesis: canonical genesis vertex created as initial DAG tip", {"tx_id"}},
    {1282, Level::Info, "genesis state writes flushed", {}},
    {3333, Level::Info, "BLOCKER 2 PASS: customer addresses AND balances validated against known-good snapshot",
     {"customer_count", "customer_total_velkins"}},
    {3419, Level::Info, "preserved customer time-locks validated field-for-field against known-good snapshot",
     {"preserved_lock_count", "preserved_lock_total_velkins"}},
    {3846, Level::Info, "genesis: Model A spendable allocation", {"account", "balance_velkins", "bucket"}},
};

// Warn is the one level singled out; whatever else LogLevel holds is logged as info, so a level
// added there needs its own case here to keep its meaning.
spdlog::level::level_enum spd(Level l) { return l == Level::Warn ? spdlog::level::warn : spdlog::level::info; }

// The last step for both emit and log_line. It fetches the logger and tests the level again
// although both callers have just done so, which means it does not depend on them and can be
// called with a finished text from elsewhere in this file.
void write_event_line(std::string_view target, Level level, const std::string& text) {
  auto logger = spdlog::default_logger_raw();
  // spdlog's default logger is null after it has been dropped or replaced by null, for example
  // once spdlog is shut down. The line is then discarded without an error, so logging during
  // shutdown does not dereference a null pointer.
  if (logger == nullptr || !logger->should_log(spd(level))) return;
  // The text is passed as an argument and not as the format string. Braces inside a message or
  // value are therefore printed as they stand, where a format string would treat them as
  // placeholders and could fail to format.
  logger->log(spd(level), "[{}] {}", target, text);
}

}  // namespace

// A view of the constant table, not a copy. The table has static storage, so the span stays valid
// for the whole run, and its entries come in table order, which is not numeric order.
std::span<const EventSpec> genesis_events() { return kEvents; }

// Scans the table from the front and returns a pointer into it, or null for a number that has no
// row. The pointer never dangles and the caller must not free it.
const EventSpec* find_genesis_event(std::uint32_t line) {
  for (const auto& e : kEvents)
    if (e.line == line) return &e;
  return nullptr;
}

// Builds the line in two stages that share the cursor `v`: first the message, whose `{}` may use
// up one value, then the fields, which take the values that are left. With the values fee and 7,
// event 5440 gives `genesis: governance tunable param seeded param=fee value=7`. With the value
// 812, event 4780 gives `genesis: axioms committed to meta (812 bytes)`.
void emit(std::uint32_t line, std::initializer_list<LogValue> values) {
  const EventSpec* e = find_genesis_event(line);
  // A number without a row logs nothing and reports nothing to the caller, so a new event needs
  // its row in kEvents before a call with its number has any effect.
  if (e == nullptr) return;
  auto logger = spdlog::default_logger_raw();
  // Tested before any text is put together, so an event below the logger's level costs only the
  // table lookup and whatever the caller spent on making the values.
  if (logger == nullptr || !logger->should_log(spd(e->level))) return;
  const LogValue* v = values.begin();
  const LogValue* end = values.end();
  std::string text;
  // Only the first `{}` is looked for. A second one in the same message would be copied into the
  // line as plain text and would take no value.
  const std::size_t hole = e->message.find("{}");
  if (hole != std::string_view::npos) {
    text.append(e->message.substr(0, hole));
    // Moves the cursor past the value used, so that the fields below start with the next one. If
    // the caller passed no values, the hole is simply left out of the text.
    if (v != end) text += (v++)->text;
    // The 2 steps over the two characters of `{}`; the rest of the message follows unchanged, and
    // is empty when the hole ends the message.
    text.append(e->message.substr(hole + 2));
  } else {
    text.append(e->message);
  }
  // Stops at whichever runs out first, the names or the values. Event 648 has four names; given
  // two values it prints genesis_timestamp and governance_registry_sunset_ts and leaves out the
  // other two names. Values beyond the last name are dropped, so a value added at a call shows up
  // only after its name is added to the row.
  for (std::size_t i = 0; i < e->field_count() && v != end; ++i, ++v) {
    text += ' ';
    text.append(e->fields[i]);
    text += '=';
    // The value's text goes in as it is, with no quotes or escaping, so a value that contains
    // spaces runs on until the next `name=`.
    text += v->text;
  }
  write_event_line(kGenesisTarget, e->level, text);
}

// For lines that have no row in the table: target, level, message and field names all come from
// the caller. A `{}` in the message is not filled here but printed literally. Each name travels in
// a pair with its value, so unlike in emit the two cannot get out of step, and every field given
// is printed. The message `done` with a field n of 3 and the target t gives `[t] done n=3`.
void log_line(std::string_view target, LogLevel level, std::string_view message,
              std::initializer_list<std::pair<std::string_view, LogValue>> fields) {
  auto logger = spdlog::default_logger_raw();
  // Same early exit as in emit: with no logger, or a level that is switched off, the message is
  // not copied and the fields are not walked.
  if (logger == nullptr || !logger->should_log(spd(level))) return;
  std::string text(message);
  // Fields are written in the order given and a repeated name is printed again, since nothing is
  // merged. An empty list leaves the bare message.
  for (const auto& [name, value] : fields) {
    text += ' ';
    text.append(name);
    text += '=';
    text += value.text;
  }
  write_event_line(target, level, text);
}

}  // namespace tesmir::genesis
