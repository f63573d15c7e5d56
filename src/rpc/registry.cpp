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
#include "rpc/bodies/deed_reads.hpp"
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

namespace {

// A new group is one row here; docs/verbs.md's list of methods by group is checked against
// these rows, so `covers` is what a wallet author reads to find a method.
constexpr BodyGroup kBodyGroups[] = {
    {"submit", "signed transactions, an account's positions, the storage-commitment builders",
     &register_submission},
    {"comms_policy", "the operator's message flags, blocked senders and comms policy, channel info",
     &register_comms_methods},
    {"reads", "balances and accounts, DAG tips, state root and chain stats, version, genesis and network",
     &register_reads},
    {"node_chain",
     "account keys and authority, transaction status and work, recent transactions, genesis constants, "
     "the supply check, node info and peers",
     &register_node_chain},
    {"governance_relics", "verb status, governance parameters, relics, vows and relic offers, the test relic mint",
     &register_governance_relics},
    {"loan_reads",
     "loans and their escrows, obligations and tranches, friendly loans, charge-offs, agent records, TWAP and "
     "hedge orders",
     &register_loan_reads},
    {"credit_reads",
     "invoices, credits and deposits, conditional payments and ledger entries, oracle triggers, escalations, "
     "identities, promise chains and axioms",
     &register_credit_reads},
    {"faucet_anchor", "bound anchors and their exit rules, faucet and birth requirements, savings",
     &register_faucet_anchor_reads},
    {"timelock",
     "time locks and their listings, transfers, cascades and claims, certificate providers and schemas, "
     "verifiers, promises",
     [](MethodRegistry& r) { register_timelock_reads(r); }},
    {"registry_signals",
     "child-chain records, registry rows, groups, the agent registry, receiving keys, the signal registry",
     [](MethodRegistry& r) { register_registry_signal_reads(r); }},
    {"storage_operator",
     "storage commitments and honesty facts, operator enrolment, rewards, earnings, notices and comms",
     &register_storage_operator},
    {"deed_reads",
     "native QV deeds, investment portfolios, reference deeds and their fills, deed limits, deliveries, receipts "
     "and funding intents",
     &register_deed_reads},
    // After the node's own methods, the foreign-chain groups: ltc, btc, swap.
    {"foreign", "Litecoin and Bitcoin headers, SPV proofs and gift locks, the swap helpers",
     &register_foreign_methods},
};

}  // namespace

std::span<const BodyGroup> body_groups() { return kBodyGroups; }

MethodRegistry build_registry() {
  MethodRegistry r;
  for (const BodyGroup& g : kBodyGroups) {
    r.begin_group(g.name);
    g.add(r);
  }
  r.begin_group({});
  return r;
}

}  // namespace tesmir::rpc
