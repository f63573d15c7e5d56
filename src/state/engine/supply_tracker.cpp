#include "state/engine/supply_tracker.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/supply_check.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/timelocks/lock_terms.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/supply.hpp"

namespace tesmir::engine {

namespace {

// The child-chain, heartbeat and daily-payout bookkeeping: counters, markers and the
// namespace lists, none of which holds value.
bool child_chain_neutral_meta_key(std::string_view k) {
  static constexpr std::string_view kPrefixes[] = {
      "rl:child_block:", "child_seq:", "hb_last_slot:", "hb_day:", "hb_epoch:", "hb_payload:", "last_hb_ts:",
      "node_reward_dist_epoch:", "node_rewards_distributed_epoch_", "storage_yield_distributed_epoch_"};
  for (auto p : kPrefixes)
    if (k.starts_with(p)) return true;
  return k == "child_chain_approved_namespaces" || k == "child_chain_pending_applications";
}

// The signal registry's records: entries, bindings, samples, logs and receiving keys name
// deposit locks and values of feeds, never hold value.
bool signal_registry_meta_key(std::string_view k) {
  static constexpr std::string_view kPrefixes[] = {
      "signal_entry:v1:",        "signal_entry_name:v1:",     "signal_revision:v1:",       "signal_orientation:v2:",
      "signal_bind:v1:",         "signal_binds_of:",          "signal_deposit_used:v1:",   "signal_sample:v1:",
      "signal_correction:v1:",   "signal_correction_seq:v1:", "signal_event:v1:",          "signal_event_seq:v1:",
      "signal_health:v2:",       "signal_health_seq:v2:",     "signal_health_window:v2:",  "signal_receiving_keys:v2:",
      "signal_receiving_keys_id:v2:", "signal_receiving_keys_log:v2:", "signal_receiving_keys_seq:v2:"};
  for (auto p : kPrefixes)
    if (k.starts_with(p)) return true;
  return false;
}

// Meta keys the engine writes for every transaction that no supply bucket reads.
bool neutral_meta_key(const Bytes& key) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  static constexpr std::string_view kKeys[] = {"chain_time_high_water", "latest_state_root", "last_rotated_epoch",
                                               "last_loan_sweep_epoch", "cumulative_burns", "cumulative_mints"};
  for (auto n : kKeys)
    if (k == n) return true;
  // A lock's admitted terms and swap rule say how it may settle, never how much it holds; a
  // native QV deed's snapshot is counted through the deed's reserve key; a portfolio book counts
  // claims on foreign reserves, never QV.
  return k.starts_with("rl:tx:") || k.starts_with("rl:loan:") || k.starts_with("rl:default:") ||
         k.starts_with("loan_rules:v1:") || k.starts_with(records::kLockTermsPrefix) || k.starts_with("swap_rule:v2:") ||
         k.starts_with("native_qv_deed:v1:") || k.starts_with("scoped_attestation/") ||
         k.starts_with("accreditation_admission:v1:") || k.starts_with("accreditation_withdrawal:v1:") ||
         k.starts_with("commons/v1/personhood") || k.starts_with("investment_portfolio:v1:") ||
         k.starts_with("native_reference_strategy:v1:") || k.starts_with("native_reference_event:v1:") || k.starts_with("native_reference_execution:v1:") ||
         child_chain_neutral_meta_key(k) || signal_registry_meta_key(k);
}

// A key of the supply walk's reserve buckets, "reserve_1:" to "reserve_32:": each holds
// exactly 16 bytes, little-endian, that the walk adds to the supply.
bool reserve_bucket_key(const Bytes& key) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  constexpr std::string_view kPrefix = "reserve_";
  if (!k.starts_with(kPrefix)) return false;
  const std::string_view rest = k.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || rest[0] == '0') return false;
  unsigned n = 0;
  for (char c : rest.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 32;
}

bool neutral_tree(state::Tree t) {
  switch (t) {
    case state::Tree::dag_tips:
    case state::Tree::vertices:
    case state::Tree::accumulator_0x00_current:
    case state::Tree::accumulator_0x00_snapshots:
    // The sweeps' due indexes hold ids and times, never value.
    case state::Tree::receive_consent_offer_due:
    case state::Tree::succession_offer_senders:
    case state::Tree::relic_offer_due:
    case state::Tree::relic_offer_pending:
    case state::Tree::type_k_setting_due:
    case state::Tree::governance_schedule_index:
    case state::Tree::loan_rescission_due:
    case state::Tree::timelock_due:
    case state::Tree::executor_withdrawal_due:
    case state::Tree::executor_withdrawal_submitted:
    case state::Tree::seat_lock_due:
    case state::Tree::timelock_by_account:
    // The loan documents and their side records name amounts; the value itself is held in
    // accounts and in `escrow_deposits`.
    case state::Tree::loans:
    case state::Tree::loan_defaults:
    case state::Tree::loan_memos:
    case state::Tree::instrument_due:
    // Records of the payment instruments that hold no value (a deposit's principal moved at
    // creation; a conditional's escrow is counted, so its tree is not here).
    case state::Tree::invoices:
    case state::Tree::credits:
    case state::Tree::deposits:
    case state::Tree::partial_release_history:
    case state::Tree::escalations:
    case state::Tree::attestor_failures:
    case state::Tree::pending_drawrequests:
    case state::Tree::ledger_entries:
    case state::Tree::identity_index:
    case state::Tree::badge_blackouts:
    case state::Tree::commons_proposal_due:
    case state::Tree::email_claim_hash_index:
    case state::Tree::scheduled_promise_due:
    // The verifier set and its claims: an accreditation's bond is nominal, never held.
    case state::Tree::accreditations:
    case state::Tree::scoped_attestations:
    case state::Tree::personhood_by_accreditation:
    case state::Tree::scoped_attestation_by_subject:
    case state::Tree::scoped_attestation_by_accreditation:
    // The child-chain entries and their index name no value.
    case state::Tree::child_records:
    case state::Tree::child_index:
    case state::Tree::friendly_loan_due:
    // A charge-off records a declared amount and a grant its limits; neither holds value.
    case state::Tree::charge_offs:
    case state::Tree::authority_grants:
      return true;
    default:
      return false;
  }
}

state::ByteView faucet_engine_key() {
  return {reinterpret_cast<const std::uint8_t*>(records::kFaucetEngineKey.data()), records::kFaucetEngineKey.size()};
}

// The pools of a faucet map as the walk adds them; nothing when the walk would refuse the map
// (it then decides, and refuses it).
std::optional<u128> faucet_pools(const std::optional<Bytes>& value) {
  if (!value) return u128{0};
  auto pools = state::decode_faucet_engine_pools(*value);
  if (!pools) return std::nullopt;
  u128 sum = 0;
  for (const auto& [id, pool] : *pools) sum += pool;
  return sum;
}

// The pools of the stored map, from the decoding the faucet store keeps when it has one.
Result<std::optional<u128>> current_faucet_pools(const state::StateDb& db) {
  if (auto kept = db.kept_meta_decoding(records::kFaucetEngineKey)) {
    u128 sum = 0;
    for (const auto& [id, f] : static_cast<const records::FaucetEngine*>(kept.get())->faucets)
      sum += f.pool_balance_velkins;
    return std::optional<u128>(sum);
  }
  auto now = db.get(state::Tree::meta, faucet_engine_key());
  if (!now) return fail(now.error());
  return faucet_pools(*now);
}

// Far below any overflow: the walks saturate and this does not, so beyond it the walk decides.
constexpr u128 kExactLimit = u128{1} << 120;

// What one stored account contributes to the two totals, as the walks count it.
std::optional<SupplyTotals> contribution(const std::optional<Bytes>& value) {
  if (!value) return SupplyTotals{};
  auto a = records::decode_account(*value);
  if (!a) return std::nullopt;
  const u128 mint = a->savings_lock ? a->savings_lock->mint_authority_pledged_velkins : 0;
  const u128 yield = a->savings_lock ? a->savings_lock->shared_yield_velkins : 0;
  if (a->balance > kExactLimit || mint > kExactLimit || yield > kExactLimit || a->xqv_amount.value_or(0) > kExactLimit)
    return std::nullopt;
  return SupplyTotals{a->balance + mint + yield, a->xqv_amount.value_or(0)};
}

// What one stored lock contributes: its amount while its status still holds value, as the
// walk counts it.
std::optional<SupplyTotals> lock_contribution(const std::optional<Bytes>& value) {
  if (!value) return SupplyTotals{};
  auto l = records::decode_timelock_contract(*value);
  if (!l || l->amount > kExactLimit) return std::nullopt;
  return SupplyTotals{records::is_terminal(l->status) ? u128{0} : l->amount, 0};
}

// What one stored conditional payment holds in escrow: what is not yet released while it is
// open, as the walk counts it.
std::optional<SupplyTotals> conditional_contribution(const std::optional<Bytes>& value) {
  if (!value) return SupplyTotals{};
  auto c = records::decode_conditional_record(*value);
  if (!c) return std::nullopt;
  const u128 held = records::is_live(c->status) && c->amount_velkins > c->released_velkins
                        ? u128{c->amount_velkins - c->released_velkins}
                        : u128{0};
  return SupplyTotals{held, 0};
}

// What one stored friendly loan holds: its whole escrow while the loan is open (offered or
// accepted), as the walk counts it.
std::optional<SupplyTotals> friendly_loan_contribution(const std::optional<Bytes>& value) {
  if (!value) return SupplyTotals{};
  auto l = records::decode_friendly_loan_record_json(*value);
  if (!l) return std::nullopt;
  const bool open = l->status == "Active" || l->status == "PendingAcceptance";
  return SupplyTotals{open ? u128{l->escrow_velkins} : u128{0}, 0};
}

// What one reserve value adds to the supply; nothing when it is not a value the walk reads as
// 16 bytes (the walk then decides, and refuses it).
std::optional<u128> reserve_contribution(const std::optional<Bytes>& value) {
  if (!value) return u128{0};
  if (value->size() != 16) return std::nullopt;
  u128 v = 0;
  for (std::size_t i = 16; i-- > 0;) v = (v << 8) | (*value)[i];
  if (v > kExactLimit) return std::nullopt;
  return v;
}

}  // namespace

Result<SupplyTotals> walk_supply_totals(const state::StateDb& db) {
  auto qv = compute_qv_supply_total(db);
  if (!qv) return fail(qv.error());
  auto xqv = compute_total_xqv_in_existence(db);
  if (!xqv) return fail(xqv.error());
  return SupplyTotals{*qv, *xqv};
}

Result<std::optional<SupplyTotals>> supply_after_bracket(const state::StateDb& db, const SupplyTotals& before) {
  const auto log = db.undo_log_snapshot();
  if (!log) return std::optional<SupplyTotals>{};
  // The first entry of a key holds its value at the bracket's start.
  std::map<Bytes, const std::optional<Bytes>*> accounts, locks, conditionals, friendly;
  std::map<Bytes, const std::optional<Bytes>*> reserves;
  const std::optional<Bytes>* faucets_before = nullptr;
  for (const auto& e : *log) {
    if (e.tree == state::Tree::accounts) {
      if (e.key.size() != 32) return std::optional<SupplyTotals>{};
      accounts.emplace(e.key, &e.prior);
    } else if (e.tree == state::Tree::timelocks) {
      locks.emplace(e.key, &e.prior);
    } else if (e.tree == state::Tree::conditionals) {
      conditionals.emplace(e.key, &e.prior);
    } else if (e.tree == state::Tree::friendly_loans) {
      friendly.emplace(e.key, &e.prior);
    } else if (e.tree == state::Tree::meta && reserve_bucket_key(e.key)) {
      reserves.emplace(e.key, &e.prior);
    } else if (e.tree == state::Tree::meta && std::ranges::equal(e.key, faucet_engine_key())) {
      if (!faucets_before) faucets_before = &e.prior;
    } else if (e.tree == state::Tree::meta ? !neutral_meta_key(e.key) : !neutral_tree(e.tree)) {
      return std::optional<SupplyTotals>{};
    }
  }
  if (before.qv > kExactLimit || before.xqv > kExactLimit) return std::optional<SupplyTotals>{};
  i128 dqv = 0, dxqv = 0;
  for (const auto& [key, prior] : locks) {
    auto now = db.get(state::Tree::timelocks, key);
    if (!now) return fail(now.error());
    auto old_c = lock_contribution(*prior);
    auto new_c = lock_contribution(*now);
    if (!old_c || !new_c) return std::optional<SupplyTotals>{};
    dqv += static_cast<i128>(new_c->qv) - static_cast<i128>(old_c->qv);
  }
  for (const auto& [key, prior] : conditionals) {
    auto now = db.get(state::Tree::conditionals, key);
    if (!now) return fail(now.error());
    auto old_c = conditional_contribution(*prior);
    auto new_c = conditional_contribution(*now);
    if (!old_c || !new_c) return std::optional<SupplyTotals>{};
    dqv += static_cast<i128>(new_c->qv) - static_cast<i128>(old_c->qv);
  }
  for (const auto& [key, prior] : friendly) {
    auto now = db.get(state::Tree::friendly_loans, key);
    if (!now) return fail(now.error());
    auto old_c = friendly_loan_contribution(*prior);
    auto new_c = friendly_loan_contribution(*now);
    if (!old_c || !new_c) return std::optional<SupplyTotals>{};
    dqv += static_cast<i128>(new_c->qv) - static_cast<i128>(old_c->qv);
  }
  for (const auto& [key, prior] : reserves) {
    auto now = db.get(state::Tree::meta, key);
    if (!now) return fail(now.error());
    auto old_v = reserve_contribution(*prior);
    auto new_v = reserve_contribution(*now);
    if (!old_v || !new_v) return std::optional<SupplyTotals>{};
    dqv += static_cast<i128>(*new_v) - static_cast<i128>(*old_v);
  }
  if (faucets_before) {
    // Every pool counts once: u64 pools of a map of u64-bounded size stay far below the limit.
    auto old_v = faucet_pools(*faucets_before);
    auto new_v = TESMIR_TRY(current_faucet_pools(db));
    if (!old_v || !new_v || *old_v > kExactLimit || *new_v > kExactLimit) return std::optional<SupplyTotals>{};
    dqv += static_cast<i128>(*new_v) - static_cast<i128>(*old_v);
  }
  for (const auto& [key, prior] : accounts) {
    auto now = db.get(state::Tree::accounts, key);
    if (!now) return fail(now.error());
    auto old_c = contribution(*prior);
    auto new_c = contribution(*now);
    if (!old_c || !new_c || old_c->qv > kExactLimit || new_c->qv > kExactLimit || old_c->xqv > kExactLimit ||
        new_c->xqv > kExactLimit)
      return std::optional<SupplyTotals>{};
    dqv += static_cast<i128>(new_c->qv) - static_cast<i128>(old_c->qv);
    dxqv += static_cast<i128>(new_c->xqv) - static_cast<i128>(old_c->xqv);
  }
  const i128 qv = static_cast<i128>(before.qv) + dqv, xqv = static_cast<i128>(before.xqv) + dxqv;
  if (qv < 0 || xqv < 0) return std::optional<SupplyTotals>{};
  return std::optional<SupplyTotals>(SupplyTotals{static_cast<u128>(qv), static_cast<u128>(xqv)});
}

Result<SupplyTotals> SupplyTracker::before(const state::StateDb& db) {
  if (generation_ && *generation_ == db.write_generation()) return totals_;
  auto t = walk_supply_totals(db);
  if (!t) return fail(t.error());
  totals_ = *t;
  generation_ = db.write_generation();
  return *t;
}

void SupplyTracker::committed(const state::StateDb& db, const SupplyTotals& totals) {
  totals_ = totals;
  generation_ = db.write_generation();
}

void SupplyTracker::opened(const state::StateDb& db) {
  // The open itself moves the generation by one; any other step means a write came between.
  held_at_open_ = generation_ && *generation_ + 1 == db.write_generation();
}

void SupplyTracker::rolled_back(const state::StateDb& db) {
  if (held_at_open_) generation_ = db.write_generation();
  else generation_.reset();
  held_at_open_ = false;
}

}  // namespace tesmir::engine
