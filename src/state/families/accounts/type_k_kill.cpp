// The sender of a Protected Send takes it back while it is still pending. The record is
// written at once, so a second kill in the same transaction finds it killed and refunds
// nothing more; once the settlement sweep has settled it, nobody can kill it.
#include "core/actions/accounts.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace tesmir::engine {

namespace {

VerbResult apply_type_k_kill(const VerbCtx& c, const TypeKKill& a) {
  auto record = TESMIR_TRY(state::get_type_k_pending_send(c.db, a.record_id));
  if (!record) return fail(TesmirError::TypeKPendingSendNotFound(ErrorText(hex(a.record_id))));
  if (record->status != records::TypeKStatus::Pending) return fail(TesmirError::TypeKAlreadyResolved());
  if (record->sender != c.sender.account_id) return fail(TesmirError::TypeKNotSender());
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, record->amount_velkins, "type_k kill refund"));
  record->status = records::TypeKStatus::Killed;
  return c.staging.write<&state::put_type_k_pending_send>(*record);
}

}  // namespace

VerbRows type_k_kill_bindings() {
  static const VerbBinding rows[] = {bind<TypeKKill, apply_type_k_kill>()};
  return rows;
}

}  // namespace tesmir::engine
