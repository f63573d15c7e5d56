// The quiescence check of the settlement hosts: no reader of committed settlement state and
// no settlement bracket runs around unfinished atomic work.
#include "core/result.hpp"
#include "state/db_impl.hpp"

namespace tesmir::state {

PoisonMutex& StateDb::settlement_barrier() { return impl_->settlement_barrier; }
PoisonMutex& StateDb::barrier() const { return impl_->settlement_barrier; }

Result<void> StateDb::ensure_settlement_quiescent() const {
  // Taken inside the settlement barrier, held for the check alone; any doubt refuses.
  PoisonMutex::Guard g(impl_->undo_mu);
  if (g.poisoned()) return fail(storage("settlement undo mutex poisoned"));
  if (impl_->undo_log) return fail(storage("atomic work or recovery already active"));
  const StoreUse u(*impl_);
  if (!u) return fail(Impl::closed_error());
  auto residual = impl_->has_first(impl_->cf(Tree::undo_durable));
  if (!residual) return fail(storage(residual.error()));
  if (*residual) return fail(storage("unresolved durable undo evidence"));
  return {};
}

}  // namespace tesmir::state
