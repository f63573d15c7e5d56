#pragma once
// The one entry from the transaction driver into the verbs: every action of a transaction
// passes the same gates (verb breaker, retired family, extension rule, genesis-core
// allowlist) and then goes to the handler its ordinal selects in the dispatch table.
#include <cstddef>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
class Action;
struct Transaction;
namespace records {
struct Account;
}
}  // namespace tesmir

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class StateEngine;
struct TxContext;

// Everything a handler sees of the transaction it runs in, and what the driver hands the
// frame. `sender` is the working copy of the sender's account (debited and credited in
// place, staged by the driver at the end); `chain_time` is the transaction's timestamp, the
// "now" of every handler; `chain_now` is the chain clock at which the gates are evaluated.
// `engine` is null only where the frame runs without an engine (its own tests and
// benchmarks); a handler that needs the engine's sealed parameters reads them through it.
struct VerbCall {
  // The driver's call: the store is the engine's.
  VerbCall(StateEngine& engine, const Action& action, records::Account& sender, TxContext& ctx, Timestamp chain_time,
           Timestamp chain_now, const TxId& tx_id, std::size_t action_index, const Transaction& tx);
  VerbCall(StateEngine* engine, state::StateDb& db, const Action& action, records::Account& sender, TxContext& ctx,
           Timestamp chain_time, Timestamp chain_now, const TxId& tx_id, std::size_t action_index,
           const Transaction& tx)
      : engine(engine), db(db), action(action), sender(sender), ctx(ctx), chain_time(chain_time),
        chain_now(chain_now), tx_id(tx_id), action_index(action_index), tx(tx) {}

  StateEngine* engine;
  state::StateDb& db;
  const Action& action;
  records::Account& sender;
  TxContext& ctx;
  Timestamp chain_time;
  Timestamp chain_now;
  const TxId& tx_id;
  std::size_t action_index;
  const Transaction& tx;
};
using ActionCall = VerbCall;

// Applies one action; an error aborts the whole transaction.
Result<void> apply_action(const ActionCall& call);

}  // namespace tesmir::engine
