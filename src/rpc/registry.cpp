// The bodies the program has, and how a method group is written.
//
// A method is five pieces, each written once:
//
//   record        The result, declared once in rpc/records/ with TESMIR_FIELDS, members in
//                 the order the answer writes them (amounts as decimal text unless the
//                 method's description says otherwise). A general JSON object (json::Value)
//                 is written with its members in ascending byte order of their names.
//   body          A plain function in rpc/bodies/<group>.cpp (or beside its subsystem) over a
//                 small dependencies struct of its group: what it reads, never the server.
//                     struct StoreDeps { const state::StateDb& db; };
//                     ReadResult<std::string> get_balance(const state::StateDb&, std::string_view);
//                 It returns the record or an RpcError; it never checks a token, takes a read
//                 guard or writes an envelope.
//   row           The method's line in method_rows.inc: its name, module, token source, read
//                 guard, body state and parameters in declaration order. The frame enforces
//                 every column: it decodes the parameters by position or by name, checks the
//                 caller's token of a guarded row before the body runs (the `auth_token?`
//                 parameter of a Param row never reaches the body), takes the read guard and
//                 writes the envelope within the response limit.
//   registration  One line per method in its group's register function, naming the row by
//                 its Method constant and the parameter types in row order:
//                     auto store = reg.group(&store_deps);   // RpcResult<StoreDeps>(const RpcServer&)
//                     store.add<std::string>(Method::tesmir_getBalance,
//                                            [](const StoreDeps& d, const std::string& id) {
//                                              return get_balance(d.db, id);
//                                            });
//                 A body that runs long or blocks says BodyOptions{.blocking = true}. Flip the
//                 row from Pending to Live in the same change: a Live row without a body, a
//                 body for a Pending row, a second body for one row or parameters that differ
//                 from the row's are faults, and start-up refuses a registry with any.
//   golden test   The record's exact bytes (tests/rpc/records_golden_test.cpp), the body on a
//                 scratch store with its refusals as a table, and the method answering through
//                 the frame. The table-wide checks (every Live row registered, the fuzz target
//                 over every registered row) cover the new row without further work.
#include "rpc/bodies/credit_reads.hpp"
#include "rpc/bodies/faucet_anchor_reads.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "rpc/bodies/loan_reads.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads_methods.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/comms_policy.hpp"
#include "rpc/method_table.hpp"
#include "rpc/submit.hpp"

namespace tesmir::rpc {

MethodRegistry build_registry() {
  MethodRegistry r;
  register_submission(r);
  register_comms_methods(r);
  register_reads(r);
  register_node_chain(r);
  register_governance_relics(r);
  register_loan_reads(r);
  register_credit_reads(r);
  register_faucet_anchor_reads(r);
  register_timelock_reads(r);
  register_registry_signal_reads(r);
  register_storage_operator(r);
  // After the node's own methods, the foreign-chain groups: ltc, btc, swap.
  register_foreign_methods(r);
  return r;
}

}  // namespace tesmir::rpc
