#include "state/engine/sweeps_core.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/rate_limit.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/stores/groups/accumulator.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine::sweeps {

namespace {
// A one-way latch: once the slot claimed for `purpose` holds a time that `chain_now` has
// reached, the time is stored under `latch_key` and never changes again.
Result<void> latch(const SweepArgs& a, std::string_view slot, std::string_view purpose, std::string_view latch_key) {
  state::StateDb& db = a.engine.db();
  auto stored = db.get_meta(latch_key);
  if (!stored) return fail(stored.error());
  if (*stored) return {};
  auto ts = db.read_reserved_slot_value(slot, purpose);
  if (!ts) return fail(ts.error());
  if (!*ts || a.chain_now < 0 || static_cast<std::uint64_t>(a.chain_now) < **ts) return {};
  return db.put_meta(latch_key, be64_of(**ts));
}
}  // namespace

Result<void> latch_lock_transition_model(const SweepArgs& a) {
  const auto& gate = reserved::lock_transition_model;
  return latch(a, gate.slot, gate.purpose, "lock_model_activated_at");
}
// The G1 and hybrid latches keep their own rules (governance/sealed.hpp): G1 must fall inside
// the founder's term and prove the manifesto's keys before it latches.
Result<void> latch_genesis_governance_sunset(const SweepArgs& a) {
  return engine::latch_genesis_governance_sunset(a.engine.db(), a.chain_now);
}
Result<void> latch_hybrid_account_authority(const SweepArgs& a) {
  return engine::latch_hybrid_account_authority(a.engine.db(), a.chain_now);
}

namespace {

// Due entries grouped by record id, ascending (the record tree's key order), each id with
// the times it was found filed under.
struct DueIds {
  Bytes32 id{};
  std::vector<std::uint64_t> filed_at;
};
std::vector<DueIds> by_id(std::vector<state::DueEntry> due) {
  std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return std::tie(x.id, x.at) < std::tie(y.id, y.at); });
  std::vector<DueIds> out;
  for (const auto& e : due) {
    if (out.empty() || out.back().id != e.id) out.push_back({e.id, {}});
    out.back().filed_at.push_back(e.at);
  }
  return out;
}

void note_undecodable(const SweepArgs& a, std::string_view what, const Bytes32& id) {
  if (a.engine.first_notice(fmt::format("undecodable {} {}", what, crypto::hex_encode(id))))
    spdlog::warn("{}sweep passed over a stored {} that does not decode id={}", kLogTarget, what, crypto::hex_encode(id));
}

Result<void> lapse_relic_offer(state::StateDb& db, records::RelicOfferRecord o, std::uint64_t now) {
  if (o.status != records::RelicOfferStatus::Pending || o.expires_at > now) return {};
  o.status = records::RelicOfferStatus::Lapsed;
  return state::put_relic_offer(db, o);
}

}  // namespace

Result<void> lapse_relic_offers(const SweepArgs& a) {
  if (a.chain_now < 0) return {};
  state::StateDb& db = a.engine.db();
  const auto now = static_cast<std::uint64_t>(a.chain_now);
  if (a.engine.sweep_full_walks) {
    for (auto& o : TESMIR_TRY(state::walk_pending_relic_offers(db))) TESMIR_TRY(lapse_relic_offer(db, std::move(o), now));
    return {};
  }
  for (const DueIds& due : by_id(TESMIR_TRY(state::relic_offers_due(db, now)))) {
    auto row = TESMIR_TRY(state::read_relic_offer_row(db, due.id));
    if (row.undecodable) note_undecodable(a, "relic offer", due.id);
    if (row.record) TESMIR_TRY(lapse_relic_offer(db, *row.record, now));
    // What is still filed under a time at or before now is stale: the offer is gone, no
    // longer Pending, or filed again under its present time.
    for (std::uint64_t at : due.filed_at) TESMIR_TRY(state::unfile_relic_offer(db, at, due.id));
  }
  return {};
}

Result<void> lock_model_gate(const SweepArgs& a) {
  auto active = a.engine.lock_transition_model_active(a.chain_now);
  if (!active) return fail(active.error());
  a.pass.lock_model_active = *active;
  return {};
}

namespace {
Result<void> settle_type_k_change(state::StateDb& db, const records::TypeKSettingChange& c, std::uint64_t now) {
  if (c.settle_at > now) return {};
  if (auto owner = TESMIR_TRY(db.get_account(c.owner))) {
    owner->type_k_enabled = c.new_enabled;
    owner->type_k_delay_secs = c.new_delay_secs;
    TESMIR_TRY(db.put_account(*owner));
  }
  return state::remove_type_k_pending_setting(db, c.change_id);
}
}  // namespace

Result<void> settle_type_k_setting_changes(const SweepArgs& a) {
  if (a.chain_now < 0) return {};
  state::StateDb& db = a.engine.db();
  const auto now = static_cast<std::uint64_t>(a.chain_now);
  if (a.engine.sweep_full_walks) {
    for (const auto& c : TESMIR_TRY(state::walk_type_k_setting_changes(db))) TESMIR_TRY(settle_type_k_change(db, c, now));
    return {};
  }
  for (const DueIds& due : by_id(TESMIR_TRY(state::type_k_settings_due(db, now)))) {
    auto row = TESMIR_TRY(state::read_type_k_setting_row(db, due.id));
    if (row.undecodable) note_undecodable(a, "Type-K setting change", due.id);
    if (row.record) TESMIR_TRY(settle_type_k_change(db, *row.record, now));
    for (std::uint64_t at : due.filed_at) TESMIR_TRY(state::unfile_type_k_setting(db, at, due.id));
  }
  return {};
}

Result<void> daily_loan_gate(const SweepArgs& a) {
  a.pass.day = a.chain_now < 0 ? 0 : static_cast<std::uint64_t>(a.chain_now / 86'400);
  std::uint64_t last = 0;
  // Malformed counts as never swept: the sweeps are idempotent per day.
  if (auto raw = TESMIR_TRY(a.engine.db().get_meta("last_loan_sweep_epoch")); raw && raw->size() == 8)
    last = be_u64(*raw);
  a.pass.daily_loan_due = a.pass.day > last;
  if (a.pass.daily_loan_due)
    a.pass.loan_min_settlement_velkins = TESMIR_TRY(meta_u128_or(a.engine.db(), "loan_min_settlement_velkins", 1000));
  return {};
}

Result<void> store_last_loan_sweep_epoch(const SweepArgs& a) {
  return a.engine.db().put_meta("last_loan_sweep_epoch", be64_of(a.pass.day));
}

Result<void> collect_claimed_lock_ids(const SweepArgs& a) {
  auto& ids = a.pass.claimed_lock_ids;
  for (const Action& act : a.tx.actions)
    if (const auto* c = act.get_if<TimeLockClaim>()) ids.push_back(c->lock_id.id.bytes);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {};
}

Result<void> rotate_epoch(const SweepArgs& a) {
  return state::rotate_accumulator_for_day(a.engine.db(), a.pass.day);
}

Result<void> tx_rate_limit_window(const SweepArgs& a) {
  return check_tx_rate_limit_window(a.engine.db(), a.engine.tx_rate_limit_per_window, a.tx.from.to_b58(),
                                    a.chain_time);
}

}  // namespace tesmir::engine::sweeps
