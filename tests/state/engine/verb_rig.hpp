#pragma once
// Runs one verb as the frame does once its gates have passed: the handler of the action's
// ordinal in the verb table, over a scratch store, the sender's working copy, a staging
// handle that lives for one transaction, and a transaction that carries the sender key.
// Account writes are refused while the handler runs, as they are under the driver.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/action.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/offers/offers.hpp"

namespace tesmir::engine::testing {

struct VerbRig {
  explicit VerbRig(state::StateDb& db) : db(db), current(std::make_unique<Staging>(db)) {}

  state::StateDb& db;
  Transaction tx;  // its sender key is what the verbs read of it
  const StateEngine* engine = nullptr;
  std::unique_ptr<Staging> current;

  Staging& staging() { return *current; }
  // The staging handle of a new transaction (the last one's is gone with it).
  void next_transaction() { current = std::make_unique<Staging>(db); }

  Result<void> run(records::Account& sender, const Action& action, const VerbSite& site) {
    const VerbRow& row = verb_table()[action.tag()];
    if (!row.handler) return fail(verb_not_available(row.name));
    db.set_account_writes_sealed(true);
    auto r = row.handler(VerbCtx{db, sender, *current, site, engine, tx, action});
    db.set_account_writes_sealed(false);
    return r;
  }

  const std::vector<records::Account>& staged() const { return current->staged_accounts(); }
  std::vector<records::OfferRecord>& offers() { return current->pending<records::OfferRecord>(); }
  std::vector<records::TypeKRecord>& type_k_sends() { return current->pending<records::TypeKRecord>(); }
};

// An engine over a store the test owns (the engine does not keep it alive).
inline std::unique_ptr<StateEngine> engine_over(state::StateDb& db) {
  return std::make_unique<StateEngine>(std::shared_ptr<state::StateDb>(&db, [](state::StateDb*) {}), false);
}

// Runs the named row of the sweep tables on `engine` at `now` (the row's function as this
// engine sees it, overrides included), for a transaction from `from`.
inline Result<void> run_sweep_row(StateEngine& engine, std::string_view name, Timestamp now, const AccountId& from = {}) {
  Transaction tx;
  tx.from = from;
  SweepPass pass;
  const SweepTables& t = sweep_tables();
  for (const auto* table : {&t.before_actions, &t.with_working_copy, &t.after_writes})
    for (const SweepStep& step : *table)
      if (step.name == name) {
        const SweepFn fn = engine.sweep_function(step.name, step.run);
        if (!fn) return {};
        return fn(SweepArgs{engine, tx, now, now, pass});
      }
  ADD_FAILURE() << "no sweep row " << name;
  return {};
}

}  // namespace tesmir::engine::testing
