/*
 * Returns one velkin to a faucet's pool and tells whether faucet claims are enabled. Both public
 * repay overloads run one template that finds the faucet, changes a copy and writes it back.
 * Handlers supply a View and Staging, sweeps the database and a SweepHandle.
 */
#include "state/families/groups/faucet_pool.hpp"

#include <limits>

#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine {

namespace {

// The stored faucets, read through a handler's view or a sweep's.
Result<std::shared_ptr<const records::FaucetEngine>> stored_faucets(const View& view) {
  return view.read<&state::read_faucet_engine>();
}
Result<std::shared_ptr<const records::FaucetEngine>> stored_faucets(const state::StateDb& db) {
  return state::read_faucet_engine(db);
}

// The type of reads selects the matching stored_faucets overload, so handlers and sweeps share the
// same checks.
template <class Reads, class Writes>
Result<void> repay_pool_through(const Reads& reads, Writes& w, const Bytes32& faucet_id) {
  const auto engine = TESMIR_TRY(stored_faucets(reads));
  const records::GroupFaucet* kept = engine->find(faucet_id);
  if (!kept) return fail(TesmirError::FaucetNotFound());
  records::GroupFaucet f = *kept;
  // Tested before the increment, because an unsigned 64-bit balance at its maximum would wrap to
  // zero.
  if (f.pool_balance_velkins == std::numeric_limits<std::uint64_t>::max()) return fail(TesmirError::Overflow());
  f.pool_balance_velkins += 1;
  return w.template write_now<&state::put_faucet>(f);
}

}  // namespace

Result<bool> is_group_faucet_claim_live(const state::StateDb& db) {
  // GroupFaucetClaim is not among the verbs that can never be enabled: its breaker decides.
  return !TESMIR_TRY(is_verb_disabled(db, "GroupFaucetClaim"));
}

Result<void> repay_faucet_pool_velkin(const View& view, Staging& staging, const Bytes32& faucet_id) {
  return repay_pool_through(view, staging, faucet_id);
}

Result<void> repay_faucet_pool_velkin(const state::StateDb& db, const SweepHandle& sweep, const Bytes32& faucet_id) {
  return repay_pool_through(db, sweep, faucet_id);
}

}  // namespace tesmir::engine
