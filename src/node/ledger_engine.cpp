#include "node/ledger_engine.hpp"

#include "node/log.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/migration.hpp"
#include "state/engine/supply_check.hpp"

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

SupplyAudit audit(const state::StateDb& db) {
  auto r = engine::assert_absolute_supply_invariant(db);
  if (!r) return {SupplyAudit::Outcome::Violated, r.error().message()};
  if (*r) return {SupplyAudit::Outcome::Unreadable, **r};
  return {SupplyAudit::Outcome::Verified, {}};
}

}  // namespace

std::expected<void, NodeError> boot_supply_check(const std::shared_ptr<state::StateDb>& db) {
  auto temporary = sealed_engine(db, false);
  if (!temporary) return std::unexpected(temporary.error());
  // Both a violation and a supply that cannot be computed refuse the start.
  const SupplyAudit a = audit(temporary->db());
  if (a.outcome != SupplyAudit::Outcome::Verified)
    return std::unexpected(NodeError::plain("FATAL: absolute supply invariant violated at boot — " + a.text +
                                            ". Supply was corrupted while the node was down or by a prior sweep. "
                                            "Refusing to start (fail-closed)."));
  log::event(log::Level::Info, log::kNode, "absolute supply invariant verified at boot");
  return {};
}

std::expected<std::shared_ptr<LedgerEngine>, NodeError> build_engine(const std::shared_ptr<state::StateDb>& db,
                                                                     std::uint8_t pow_difficulty) {
  auto e = sealed_engine(db, true);
  if (!e) return std::unexpected(e.error());
  return std::make_shared<LedgerEngine>(std::move(*e), pow_difficulty);
}

std::expected<std::uint64_t, std::string> migrate_accounts(LedgerEngine& engine) {
  auto n = engine::migrate_account_records(engine.engine().db());
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

SupplyAudit audit_supply(LedgerEngine& engine) { return audit(engine.engine().db()); }
state::StateDb& engine_db(LedgerEngine& engine) { return engine.engine().db(); }
engine::StateEngine& engine_of(LedgerEngine& engine) { return engine.engine(); }

}  // namespace tesmir::node
