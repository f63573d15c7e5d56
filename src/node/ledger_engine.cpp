#include "node/ledger_engine.hpp"

#include "core/json/value.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "node/log.hpp"
#include "state/db.hpp"
#include "state/supply.hpp"

namespace tesmir::node {

// Until the state engine exists the node holds the database and its difficulty; the audit
// walks the supply itself with the conservation walk and compares it with the total supply
// less burns plus mints, as the engine's invariant does.
class LedgerEngine {
 public:
  LedgerEngine(std::shared_ptr<state::StateDb> db, std::uint8_t pow) : db_(std::move(db)), pow_(pow) {}
  state::StateDb& db() { return *db_; }
  std::uint8_t pow() const { return pow_; }

 private:
  std::shared_ptr<state::StateDb> db_;
  std::uint8_t pow_;
};

namespace {

std::expected<u128, std::string> meta_counter(const state::StateDb& db, std::string_view key) {
  auto raw = db.get_meta(key);
  if (!raw) return std::unexpected(raw.error().message());
  if (!*raw) return u128{0};
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size()));
  if (!v) return std::unexpected(v.error().to_string());
  auto n = v->exact_u128();
  if (!n) return std::unexpected(std::string(key) + " is not an unsigned integer");
  return *n;
}

SupplyAudit audit(const state::StateDb& db) {
  using O = SupplyAudit::Outcome;
  auto walk = state::compute_qv_supply_breakdown(db);
  if (!walk) return {O::Unreadable, "supply walk: " + walk.error().message()};
  auto burns = meta_counter(db, "cumulative_burns");
  if (!burns) return {O::Unreadable, "cumulative_burns: " + burns.error()};
  auto mints = meta_counter(db, "cumulative_mints");
  if (!mints) return {O::Unreadable, "cumulative_mints: " + mints.error()};
  const u128 total = genesis::TOTAL_SUPPLY_VELKINS;
  if (*burns > total + *mints) return {O::Unreadable, "expected supply: arithmetic overflow"};
  const u128 expected = total - *burns + *mints;
  if (walk->total == expected) return {O::Verified, {}};
  return {O::Violated, TesmirError::AbsoluteSupplyViolation(walk->total, expected, total, *burns, *mints).message()};
}

}  // namespace

std::expected<void, NodeError> boot_supply_check(const std::shared_ptr<state::StateDb>& db) {
  const SupplyAudit a = audit(*db);
  if (a.outcome != SupplyAudit::Outcome::Verified)
    return std::unexpected(NodeError::plain("FATAL: absolute supply invariant violated at boot — " + a.text +
                                            ". Supply was corrupted while the node was down or by a prior sweep. "
                                            "Refusing to start (fail-closed)."));
  log::event(log::Level::Info, log::kNode, "absolute supply invariant verified at boot");
  return {};
}

std::expected<std::shared_ptr<LedgerEngine>, NodeError> build_engine(const std::shared_ptr<state::StateDb>& db,
                                                                     std::uint8_t pow_difficulty) {
  return std::make_shared<LedgerEngine>(db, pow_difficulty);
}

std::expected<std::uint64_t, std::string> migrate_accounts(LedgerEngine&) { return 0; }

SupplyAudit audit_supply(LedgerEngine& engine) { return audit(engine.db()); }
state::StateDb& engine_db(LedgerEngine& engine) { return engine.db(); }

}  // namespace tesmir::node
