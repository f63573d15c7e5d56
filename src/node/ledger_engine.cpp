#include "node/ledger_engine.hpp"

#include <atomic>
#include <vector>

#include "node/log.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/migration.hpp"
#include "state/engine/supply_check.hpp"
#include "state/supply.hpp"

namespace tesmir::node {

class LedgerEngine {
 public:
  LedgerEngine(engine::StateEngine e, std::uint8_t pow) : engine_(std::move(e)), pow_(pow) {}
  engine::StateEngine& engine() { return engine_; }
  // The difficulty this node mines its own transactions at; admission never reads it.
  std::uint8_t pow_difficulty() const { return pow_; }

 private:
  engine::StateEngine engine_;
  std::uint8_t pow_;
};

namespace {

// The node's own engine carries the start-up flag; the temporary one of the boot check does not.
std::expected<engine::StateEngine, NodeError> sealed_engine(const std::shared_ptr<state::StateDb>& db, bool start) {
  auto e = engine::read_sealed_admission_params(engine::StateEngine(db, start));
  if (!e) return std::unexpected(NodeError::plain("FATAL: " + e.error().message()));
  return std::move(*e);
}

// Read at one pinned committed state: the walk runs once and never waits for, nor holds up,
// the apply path.
SupplyAudit audit(const state::StateDb& db, state::SupplyLedger* walked = nullptr,
                  const engine::AccountRowLook& each_account = {}, std::size_t ranges = 1) {
  auto r = engine::assert_absolute_supply_invariant_pinned(db, walked, each_account, ranges);
  if (!r) return {SupplyAudit::Outcome::Violated, r.error().message()};
  if (*r) return {SupplyAudit::Outcome::Unreadable, **r};
  return {SupplyAudit::Outcome::Verified, {}};
}

}  // namespace

struct BootPass {
  state::SupplyLedger ledger;
  // The store's log of changes, started before the walk: what start-up writes after it.
  std::uint64_t token = 0;
  // One for each range of the walk, in key order.
  std::vector<engine::AccountMigration> migrations;
};

namespace {
// Start-up reads the accounts in this many ranges of keys side by side, on the runtime's
// workers once the store has them (a few threads of a loaded machine still overlap the
// store's reads with the decoding).
constexpr std::size_t kBootWalkRanges = 8;
}  // namespace

std::expected<void, NodeError> boot_supply_check(const std::shared_ptr<state::StateDb>& db,
                                                 std::shared_ptr<BootPass>* pass) {
  auto temporary = sealed_engine(db, false);
  if (!temporary) return std::unexpected(temporary.error());
  auto kept = pass ? std::make_shared<BootPass>() : nullptr;
  constexpr std::uint64_t kEvery = 100'000;
  std::atomic<std::uint64_t> accounts{0};
  engine::AccountRowLook look;
  if (kept) {
    kept->token = db->follow_outside_writes(&state::supply_counts_write);
    kept->migrations.resize(kBootWalkRanges);
    look = [&accounts, m = &kept->migrations](std::size_t range, std::span<const std::uint8_t> k,
                                              std::span<const std::uint8_t> v) {
      (*m)[range].look(k, v);
      if (const auto n = accounts.fetch_add(1, std::memory_order_relaxed) + 1; n % kEvery == 0)
        log::event(log::Level::Info, log::kNode, "checking the supply at boot", {log::Field("accounts_read", n)});
    };
  }
  // Both a violation and a supply that cannot be computed refuse the start.
  const SupplyAudit a = audit(temporary->db(), kept ? &kept->ledger : nullptr, look, kBootWalkRanges);
  if (a.outcome != SupplyAudit::Outcome::Verified)
    return std::unexpected(NodeError::plain("FATAL: absolute supply invariant violated at boot — " + a.text +
                                            ". Supply was corrupted while the node was down or by a prior sweep. "
                                            "Refusing to start (fail-closed)."));
  log::event(log::Level::Info, log::kNode, "absolute supply invariant verified at boot");
  if (pass) *pass = std::move(kept);
  return {};
}

std::expected<std::shared_ptr<LedgerEngine>, NodeError> build_engine(const std::shared_ptr<state::StateDb>& db,
                                                                     std::uint8_t pow_difficulty) {
  auto e = sealed_engine(db, true);
  if (!e) return std::unexpected(e.error());
  return std::make_shared<LedgerEngine>(std::move(*e), pow_difficulty);
}

std::expected<std::uint64_t, std::string> migrate_accounts(LedgerEngine& engine, BootPass* pass) {
  if (!pass) {
    auto n = engine::migrate_account_records(engine.engine().db());
    if (!n) return std::unexpected(n.error().message());
    return *n;
  }
  engine::AccountMigration all;
  for (auto& m : pass->migrations) all.append(std::move(m));
  auto n = all.write(engine.engine().db());
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

std::expected<void, std::string> adopt_boot_supply(LedgerEngine& engine, BootPass& pass) {
  engine::StateEngine& e = engine.engine();
  e.supply_tracker.adopt(std::move(pass.ledger), pass.token);
  // Brought up to the store now, so that the first transaction finds its totals kept: the
  // writes since the walk are a few meta keys and the migrated accounts, more than the store
  // logs only after a migration of many accounts.
  auto up = e.supply_tracker.kept_breakdown(e.db());
  if (up && *up) return {};
  if (up) log::event(log::Level::Warn, log::kNode, "the boot supply totals could not be brought up; walking again",
                     {log::Field("error", up->error().message())});
  if (auto p = e.supply_tracker.prime(e.db()); !p) return std::unexpected(p.error().message());
  return {};
}

SupplyAudit audit_supply(LedgerEngine& engine, const std::atomic<bool>* stop) {
  if (!stop) return audit(engine.engine().db());
  auto r = engine::assert_absolute_supply_invariant_unless_stopped(engine.engine().db(), *stop);
  if (!r) return {SupplyAudit::Outcome::Stopped, {}};
  if (!*r) return {SupplyAudit::Outcome::Violated, r->error().message()};
  if (**r) return {SupplyAudit::Outcome::Unreadable, ***r};
  return {SupplyAudit::Outcome::Verified, {}};
}
state::StateDb& engine_db(LedgerEngine& engine) { return engine.engine().db(); }
engine::StateEngine& state_engine(LedgerEngine& engine) { return engine.engine(); }

}  // namespace tesmir::node
