// The credit-instrument, ledger-entry, identity and promise reads in the method table. None
// takes a read guard; the wallet listings and the other reads that walk a whole tree run on
// the blocking pool. tesmir_getPromiseChainAnchors is tesmir_getPromiseChain under a second
// name: one body, identical answers and refusals.
#include "core/clock.hpp"
#include "rpc/bodies/credit_reads.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::rpc {

RpcResult<CreditDeps> credit_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  return CreditDeps{*s.db, s.wall_clock()};
}

void register_credit_reads(MethodRegistry& reg) {
  using Text = const std::string&;
  using D = const CreditDeps&;
  constexpr BodyOptions walk{.blocking = true};
  auto g = reg.group(&credit_deps);

  // One text parameter, read as the body's one argument after the store.
  auto one = [&](Method m, auto body, BodyOptions options = {}) {
    g.add<std::string>(m, [body](D d, Text text) { return body(d.db, text); }, options);
  };
  // A listing's body, with the answer limit it holds itself to.
  auto listing = [&](Method m, auto body) {
    g.add<std::string>(m, [body](D d, Text text) { return body(d.db, text, kCreditAnswerLimit); }, walk);
  };

  one(Method::tesmir_getInvoice, &get_invoice);
  listing(Method::tesmir_getOpenInvoices, &get_open_invoices);
  one(Method::tesmir_getCreditAuthorization, &get_credit_authorization);
  listing(Method::tesmir_getOpenCredits, &get_open_credits);
  one(Method::tesmir_getDeposit, &get_deposit);
  listing(Method::tesmir_getActiveDeposits, &get_active_deposits);
  listing(Method::tesmir_getDepositsByWallet, &get_deposits_by_wallet);
  one(Method::tesmir_getConditionalPayment, &get_conditional_payment);
  listing(Method::tesmir_getLedgerEntries, &get_ledger_entries);
  g.add<>(Method::tesmir_getPendingDrawRequests, [](D d) { return get_pending_draw_requests(d.db); }, walk);
  one(Method::tesmir_getOraclePrice, &get_oracle_price);

  one(Method::tesmir_getEscalationStatus, &get_escalation_status);
  g.add<>(Method::tesmir_getAttestorFailures, [](D d) { return get_attestor_failures(d.db); }, walk);
  one(Method::tesmir_getAffectedPolicies, &get_affected_policies);
  one(Method::tesmir_getPoolHealthScore, &get_pool_health_score);
  listing(Method::tesmir_getAuthorityGrants, &get_authority_grants);
  g.add<>(Method::tesmir_getQVGCCapacity, [](D d) { return get_qvgc_capacity(d.db); }, walk);

  one(Method::tesmir_getPartialReleaseHistory, &get_partial_release_history);
  one(Method::tesmir_getOracleTriggerStatus, &get_oracle_trigger_status);
  one(Method::tesmir_getPromiseTriggerStatus, &get_promise_trigger_status);

  listing(Method::tesmir_getIdentityHistory, &get_identity_history);
  g.add<std::string>(Method::tesmir_getVerifiedIdentity,
                     [](D d, Text wallet) { return get_verified_identity(d.db, d.clock, wallet); }, walk);
  one(Method::tesmir_getPromiseChain, &get_promise_chain);
  one(Method::tesmir_getPromiseChainAnchors, &get_promise_chain);
  g.add<>(Method::tesmir_getPromiseAxioms, [](D d) { return get_promise_axioms(d.db); });
  g.add<std::string, std::string>(Method::tesmir_getAxiomConsent, [](D d, Text lock_id, Text party_type) {
    return get_axiom_consent(d.db, lock_id, party_type);
  });
}

}  // namespace tesmir::rpc
