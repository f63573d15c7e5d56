#pragma once
// Runs one verb as the frame does once its gates have passed: the handler of the action's
// ordinal in the verb table, over a scratch store, the sender's working copy, a staging
// handle that lives for one transaction, and a transaction that carries the sender key.
// Account writes are refused while the handler runs, as they are under the driver.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

  // A refused run leaves the staging handle as it found it (checked here, so that no family's
  // tests need remember to): no account, record or supply change staged. A refused action
  // fails its transaction and the driver drops the staging handle with it, so a refusal that
  // can only be known once the verb's effects are staged is no fault; the few there are, each
  // after the effect it depends on, are named here.
  static bool refused_after_its_effects(std::string_view verb, std::string_view refusal) {
    static constexpr std::pair<std::string_view, std::string_view> kLate[] = {
        // the listing is swapped atomically after the seller's credit is staged; a listing that
        // moved in between refuses the purchase
        {"TimeLockBuy", "the listing changed before the purchase landed"},
        // the estate's debit comes after its shares are offered, and the spend lock refuses it
        {"ExecuteSuccession", "account is spend-locked; all value-out operations are blocked"},
    };
    for (const auto& [v, r] : kLate)
      if (v == verb && r == refusal) return true;
    return false;
  }
  Result<void> run(records::Account& sender, const Action& action, const VerbSite& site) {
    const VerbRow& row = verb_table()[action.tag()];
    if (!row.handler) return fail(verb_not_available(row.name));
    const StagedFigures before = figures();
    const std::optional<EngineFigures> sealed = engine ? std::optional(engine->figures()) : std::nullopt;
    db.set_account_writes_sealed(true);
    auto r = row.handler(VerbCtx{db, sender, *current, site, sealed ? &*sealed : nullptr,
                                     engine ? &engine->memos() : nullptr, tx, action});
    db.set_account_writes_sealed(false);
    if (!r && !refused_after_its_effects(row.name, r.error().message())) {
      const StagedFigures after = figures();
      EXPECT_EQ(after.accounts, before.accounts) << row.name << " staged an account and was refused: " << r.error().message();
      EXPECT_EQ(after.records, before.records) << row.name << " staged a record and was refused: " << r.error().message();
      EXPECT_TRUE(after.supply == before.supply)
          << row.name << " moved a supply figure and was refused: " << r.error().message();
      EXPECT_EQ(after.faucet_claim, before.faucet_claim)
          << row.name << " set a faucet claim and was refused: " << r.error().message();
    }
    return r;
  }

  // What the staging handle holds, to compare around a refused run.
  struct StagedFigures {
    std::size_t accounts = 0;
    std::vector<std::pair<const void*, std::size_t>> records;  // each kind staged into, and its count
    std::array<u128, 4> supply{};
    bool faucet_claim = false;
  };
  StagedFigures figures() const {
    StagedFigures f;
    f.accounts = current->staged_accounts().size();
    for (const Staging::KindEntry& k : current->kinds())
      if (k.list->count() != 0) f.records.emplace_back(k.key, k.list->count());
    f.supply = {current->burned(), current->minted(), current->xqv_burned(), current->xqv_minted()};
    f.faucet_claim = current->free_faucet_claim().has_value();
    return f;
  }

  const std::vector<records::Account>& staged() const { return current->staged_accounts(); }
  std::span<const records::OfferRecord> offers() const { return staged_records<records::OfferRecord>(); }
  std::span<const records::TypeKRecord> type_k_sends() const { return staged_records<records::TypeKRecord>(); }
  // What the handle staged of kind T, in staging order (empty when nothing was).
  template <class T>
  std::span<const T> staged_records() const {
    const std::vector<T>* l = current->pending_if<T>();
    return l ? std::span<const T>(*l) : std::span<const T>();
  }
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
