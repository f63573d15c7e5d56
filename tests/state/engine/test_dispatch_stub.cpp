// A stand-in for the action dispatch while it is not built into the library: plain transfers
// (debit the sender's working copy, stage the recipient's credited copy); every other verb is
// refused. Linked only when src/state/engine/dispatch.cpp does not exist.
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/dispatch.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/merge.hpp"
#include "state/engine/tx_context.hpp"

namespace tesmir::engine {

Result<void> apply_action(const ActionCall& call) {
  const auto* t = call.action.get_if<Transfer>();
  if (!t) return fail(TesmirError::FeatureNotActive(ErrorText(std::string(call.action.verb_name()))));
  if (t->amount == 0) return fail(TesmirError::ZeroAmount());
  if (t->to == call.sender.account_id) return fail(TesmirError::SelfTransfer());
  if (call.sender.balance < t->amount) return fail(TesmirError::InsufficientBalance(t->amount, call.sender.balance));
  auto stored = call.engine.db().get_account(t->to);
  if (!stored) return fail(stored.error());
  records::Account to = *stored ? std::move(**stored) : fresh_account(t->to);
  call.sender.balance -= t->amount;
  to.balance += t->amount;
  call.ctx.staged_accounts.push_back(std::move(to));
  return {};
}

}  // namespace tesmir::engine
