#include "state/engine/sweeps_core.hpp"

#include <vector>

#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/rate_limit.hpp"
#include "state/records/account.hpp"
#include "state/records/relic_offer.hpp"
#include "state/stores/accumulator.hpp"
#include "state/stores/offers_settings.hpp"
#include "state/stores/relics.hpp"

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
  return latch(a, "reserved_activation_ts_40", "lock_transition_model_v1", "lock_model_activated_at");
}
Result<void> latch_genesis_governance_sunset(const SweepArgs& a) {
  return latch(a, "reserved_activation_ts_45", "genesis_governance_sunset", "genesis_governance_sunset_v1:latched_at");
}
Result<void> latch_hybrid_account_authority(const SweepArgs& a) {
  return latch(a, "reserved_activation_ts_46", "hybrid_account_authority_v1", "hybrid_account_authority_v1:latched_at");
}

Result<void> lapse_relic_offers(const SweepArgs& a) {
  state::StateDb& db = a.engine.db();
  std::vector<Bytes32> ids;
  auto walk = db.scan_prefix(state::Tree::relic_offers, {}, [&](state::ByteView k, state::ByteView) {
    if (k.size() == 32) {
      Bytes32 id{};
      std::copy(k.begin(), k.end(), id.begin());
      ids.push_back(id);
    }
    return true;
  });
  if (!walk) return fail(walk.error());
  for (const Bytes32& id : ids) {
    auto offer = state::get_relic_offer(db, id);
    if (!offer || !*offer) continue;  // a record that does not decode is passed over
    records::RelicOfferRecord o = std::move(**offer);
    if (o.status != records::RelicOfferStatus::Pending) continue;
    if (a.chain_now < 0 || o.expires_at > static_cast<std::uint64_t>(a.chain_now)) continue;
    o.status = records::RelicOfferStatus::Lapsed;
    if (auto w = state::put_relic_offer(db, o); !w) return w;
  }
  return {};
}

Result<void> lock_model_gate(const SweepArgs& a) {
  auto active = a.engine.lock_transition_model_active(a.chain_now);
  if (!active) return fail(active.error());
  a.pass.lock_model_active = *active;
  return {};
}

Result<void> settle_type_k_setting_changes(const SweepArgs& a) {
  state::StateDb& db = a.engine.db();
  auto it = TESMIR_TRY(state::TypeKSettingIteration::open(db));
  while (auto c = it.next()) {
    if (a.chain_now < 0 || c->settle_at > static_cast<std::uint64_t>(a.chain_now)) continue;
    auto owner = db.get_account(c->owner);
    if (!owner) return fail(owner.error());
    if (*owner) {
      (*owner)->type_k_enabled = c->new_enabled;
      (*owner)->type_k_delay_secs = c->new_delay_secs;
      if (auto w = db.put_account(**owner); !w) return w;
    }
    if (auto r = state::remove_type_k_pending_setting(db, c->change_id); !r) return r;
  }
  return {};
}

Result<void> daily_loan_gate(const SweepArgs& a) {
  a.pass.day = a.chain_now < 0 ? 0 : static_cast<std::uint64_t>(a.chain_now / 86'400);
  std::uint64_t last = 0;
  // Unreadable or malformed counts as never swept: the sweeps are idempotent per day.
  if (auto raw = a.engine.db().get_meta("last_loan_sweep_epoch"); raw && *raw && (*raw)->size() == 8)
    last = be_u64(**raw);
  a.pass.daily_loan_due = a.pass.day > last;
  return {};
}

Result<void> store_last_loan_sweep_epoch(const SweepArgs& a) {
  return a.engine.db().put_meta("last_loan_sweep_epoch", be64_of(a.pass.day));
}

Result<void> collect_claimed_lock_ids(const SweepArgs& a) {
  for (const Action& act : a.tx.actions)
    if (const auto* c = act.get_if<TimeLockClaim>()) a.pass.claimed_lock_ids.insert(c->lock_id.id.bytes);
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
