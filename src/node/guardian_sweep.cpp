#include "node/guardian_sweep.hpp"

#include <limits>
#include <vector>

#include "crypto/blake3.hpp"
#include "node/log.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/store_health.hpp"
#include "state/engine/engine.hpp"
#include "state/records/frame.hpp"
#include "state/records/timelocks/sign_of_life.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;
using records::SignOfLifeRecord;
using records::SignOfLifeStatus;

constexpr std::string_view kEngineTarget = "tesmir_state::engine";
constexpr std::uint64_t kDay = 86'400;

// `now` has reached `t` (a negative epoch time reaches nothing).
bool reached(Timestamp now, std::uint64_t t) { return now >= 0 && static_cast<std::uint64_t>(now) >= t; }

std::uint64_t saturating_add_days(std::uint64_t base, std::uint64_t days) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (days > (max - base) / kDay) return max;
  return base + days * kDay;
}

struct ScannedSignOfLife {
  Bytes key;                    // where the scan found it
  crypto::Hash32 value_digest;  // of the bytes it read
  SignOfLifeRecord record;
};

// Writes `rec` under its lock id when the row the scan read is still as it was: a record the
// apply loop changed since is left for the next pass. Answers whether it wrote.
Result<bool> write_if_unchanged(engine::StateEngine& engine, const ScannedSignOfLife& s, const SignOfLifeRecord& rec) {
  state::StateDb& db = engine.db();
  std::lock_guard lk(engine.ledger_writes());
  auto now_raw = db.get(state::Tree::sign_of_life, s.key);
  if (!now_raw) return fail(now_raw.error());
  if (!*now_raw || crypto::blake3(std::span<const std::uint8_t>(**now_raw)) != s.value_digest) return false;
  const auto& id = rec.lock_id;
  TESMIR_TRY(state::put_sign_of_life(
      db, state::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), rec));
  return true;
}

}  // namespace

bool sweep_halted(const engine::StateEngine& engine, Timestamp now) {
  auto halted = engine.halt_in_effect(now);
  if (!halted)
    log::event(Level::Error, kEngineTarget,
               "halt record unreadable — treating admission as HALTED. This is fail-closed on purpose: an unreadable "
               "brake is a pulled brake.",
               {Field("error", halted.error().message())});
  const bool on = !halted || *halted;
  if (on) log::event(Level::Debug, kEngineTarget, "halt in effect — sweep suppressed, no value moves", {Field("now", now)});
  return on;
}

Result<SweepPass> guardian_transition_pass(engine::StateEngine& engine, const std::atomic<bool>* stop) {
  const auto stop_raised = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  state::StateDb& db = engine.db();
  const Timestamp now = TESMIR_TRY(engine::last_rotated_epoch_secs(db));
  if (sweep_halted(engine, now)) return SweepPass{};

  std::vector<ScannedSignOfLife> live;
  std::optional<TesmirError> bad;
  bool cut = false;
  auto walk = db.scan_prefix(state::Tree::sign_of_life, {}, [&](state::ByteView k, state::ByteView v) {
    if (stop_raised()) {
      cut = true;
      return false;
    }
    auto rec = SignOfLifeRecord::decode(v);
    if (!rec) {
      bad = TesmirError::Serialization(ErrorText(rec.error().detail));
      return false;
    }
    if (rec->status != SignOfLifeStatus::Transitioned)
      live.push_back({Bytes(k.begin(), k.end()), crypto::blake3(v), std::move(*rec)});
    return true;
  });
  if (!walk) return fail(walk.error());
  if (bad) return fail(std::move(*bad));
  if (cut) return SweepPass{0, true};

  std::uint32_t count = 0;
  for (const ScannedSignOfLife& s : live) {
    if (stop_raised()) return SweepPass{count, true};
    SignOfLifeRecord rec = s.record;
    if (rec.status == SignOfLifeStatus::Active) {
      if (!reached(now, rec.next_due)) continue;
      rec.status = SignOfLifeStatus::GracePeriod;
      rec.grace_ends_at = saturating_add_days(rec.next_due, rec.grace_days);
      auto w = write_if_unchanged(engine, s, rec);
      if (!w) return fail(w.error());
      if (!*w) continue;
      ++count;
      log::event(Level::Info, kEngineTarget, "Sign of life missed — grace period started", {Field("lock_id", rec.lock_id)});
      continue;
    }
    // GracePeriod: a record without an end to its grace never moves on.
    if (!rec.grace_ends_at || !reached(now, *rec.grace_ends_at)) continue;
    const bool has_guardian = rec.guardian_pubkey.has_value() || rec.alt_guardian_pubkey.has_value();
    // Authority is still live on the last second it covers.
    const bool authority_live =
        !rec.guardian_until || now < 0 || static_cast<std::uint64_t>(now) <= *rec.guardian_until;
    if (!has_guardian || !authority_live) {
      log::event(Level::Info, kEngineTarget,
                 "Grace expired but no guardian may receive it — responsibility stays with the grantor",
                 {Field("lock_id", rec.lock_id), Field("has_guardian", has_guardian),
                  Field("authority_live", authority_live)});
      continue;
    }
    rec.status = SignOfLifeStatus::Transitioned;
    rec.responsible = "Guardian";
    auto w = write_if_unchanged(engine, s, rec);
    if (!w) return fail(w.error());
    if (!*w) continue;
    ++count;
    log::event(Level::Info, kEngineTarget, "Guardian transition triggered", {Field("lock_id", rec.lock_id)});
  }
  if (count == 0) return SweepPass{};
  if (auto f = db.flush(); !f) return fail(f.error());
  log::event(Level::Info, log::kNode, "sweep: guardian transitions processed", {Field("count", count)});
  return SweepPass{count, false};
}

Result<std::uint32_t> guardian_transition_pass(engine::StateEngine& engine) {
  return TESMIR_TRY(guardian_transition_pass(engine, nullptr)).written;
}

bool run_guardian_pass(engine::StateEngine& engine, const std::atomic<bool>* stop) {
  const state::StoreFaultMark mark;
  auto r = guardian_transition_pass(engine, stop);
  // A failure of the store is said by the store's health, once for the fault, whatever the
  // pass then made of it; a pass that failed for anything else says so here.
  const bool store_failed = mark.moved();
  if (store_failed) engine.db().store_health().failed("sweep", mark.last_text());
  if (!r) {
    if (!store_failed)
      log::event(Level::Warn, log::kNode, "sweep: guardian transition check failed", {Field("error", r.error().message())});
    return true;
  }
  return !r->stopped;
}

void humanity_stake_tick(engine::StateEngine& engine) {
  state::StateDb& db = engine.db();
  // The tick moves nothing, so an unreadable clock only dates its brake line.
  (void)sweep_halted(engine, engine::last_rotated_epoch_secs(db).value_or(0));
  auto pool = db.get_meta("genesis_7_humanity_stake_pool");
  if (!pool || !*pool) return;
  (void)sweep_halted(engine, engine::last_rotated_epoch_secs(db).value_or(0));
}

}  // namespace tesmir::node
