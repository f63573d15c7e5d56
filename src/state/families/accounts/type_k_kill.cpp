// The sender of a Protected Send takes it back while it is still pending. The killed record is
// staged after any copy an earlier action staged and read back through the transaction's
// current view, so a second kill in the same transaction finds it killed and refunds nothing
// more, and no earlier Pending copy is written over it; once the settlement sweep has settled
// it, nobody can kill it.
#include "core/actions/accounts.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/accounts/family.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace tesmir::engine {

namespace {

VerbResult apply_type_k_kill(const VerbCtx& c, const TypeKKill& a) {
  auto record = TESMIR_TRY(c.view.get<records::TypeKRecord>(a.record_id));
  if (!record) return fail(TesmirError::TypeKPendingSendNotFound(ErrorText(hex(a.record_id))));
  if (record->status != records::TypeKStatus::Pending) return fail(TesmirError::TypeKAlreadyResolved());
  if (record->sender != c.sender.account_id) return fail(TesmirError::TypeKNotSender());
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, record->amount_velkins, "type_k kill refund"));
  record->status = records::TypeKStatus::Killed;
  c.staging.stage_at_end(std::move(*record));
  return {};
}

}  // namespace

VerbRows type_k_kill_bindings() {
  static const VerbBinding rows[] = {bind<TypeKKill, apply_type_k_kill>()};
  return rows;
}

}  // namespace tesmir::engine
