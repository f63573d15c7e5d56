// The loan reads in the method table. None takes a read guard; the listings and counts walk
// a whole tree and run on the blocking pool.
#include "rpc/bodies/loan_reads.hpp"
#include "rpc/bodies/reads.hpp"

namespace tesmir::rpc {

// Fills the method table with the loan reads, binding a method name to a free function that takes
// the store and the caller's text. Two local helpers carry the common shapes: one for
// single-record reads under default options, and one for listings, which run as blocking work and
// receive the answer limit. The count without a parameter and the listing with two are added by
// hand because neither helper fits them. Nothing is read from the store here; that happens when a
// registered lambda is called.
void register_loan_reads(MethodRegistry& reg) {
  using Text = const std::string&;
  constexpr BodyOptions walk{.blocking = true};
  auto store = reg.group(&store_deps);

  // One text parameter, read as the body's one argument.
  auto one = [&](Method m, auto body, BodyOptions options = {}) {
    // The function pointer is captured by value, so it outlives this helper's call. The lambda's
    // return type is deduced, which lets bodies with different result types share it.
    store.add<std::string>(m, [body](const StoreDeps& d, Text text) { return body(d.db, text); }, options);
  };
  // A listing over one text parameter, held to the answer limit as it walks.
  auto listing = [&](Method m, auto body) {
    // The limit is passed explicitly because a default argument is not part of a function
    // pointer's type, so calling through body could not supply it.
    store.add<std::string>(m, [body](const StoreDeps& d, Text text) { return body(d.db, text, kAnswerLimit); }, walk);
  };

  one(Method::tesmir_getLoan, &get_loan);
  listing(Method::tesmir_getLoansByWallet, &get_loans_by_wallet);
  one(Method::tesmir_getLoanPaymentHistory, &get_loan_payment_history);
  one(Method::tesmir_getLoanDefaultRecord, &get_loan_default_record);
  // Takes no text and builds no list, so there is no answer limit to pass, but it still walks the
  // loans and needs the blocking option.
  store.add<>(Method::tesmir_getActiveLoanCount, [](const StoreDeps& d) { return get_active_loan_count(d.db); }, walk);
  listing(Method::tesmir_getLenderMemos, &get_lender_memos);
  one(Method::tesmir_getEscrow, &get_escrow);
  listing(Method::tesmir_getEscrowHistory, &get_escrow_history);
  one(Method::tesmir_getMicroLoan, &get_micro_loan);
  listing(Method::tesmir_getLoanOffers, &get_loan_offers);
  // Both parameters are strings and are matched by position, wallet first; swapping them would
  // still compile and would compare a status with wallets.
  store.add<std::string, std::string>(
      Method::tesmir_getLoansByStatus,
      [](const StoreDeps& d, Text wallet, Text status) {
        return get_loans_by_status(d.db, wallet, status, kAnswerLimit);
      },
      walk);
  listing(Method::tesmir_getLoanEscrowBalance, &get_loan_escrow_balance);
  one(Method::tesmir_getLoanRules, &get_loan_rules);

  one(Method::tesmir_getObligationOwner, &get_obligation_owner);
  one(Method::tesmir_getTransferHistory, &get_transfer_history);
  listing(Method::tesmir_getObligationsByOwner, &get_obligations_by_owner);
  one(Method::tesmir_getTranches, &get_tranches);
  one(Method::tesmir_getYieldInputs, &get_yield_inputs);
  one(Method::tesmir_getObligationStatus, &get_obligation_status);

  one(Method::tesmir_getFriendlyLoan, &get_friendly_loan);
  listing(Method::tesmir_getFriendlyLoansByWallet, &get_friendly_loans_by_wallet);
  listing(Method::tesmir_getActiveFriendlyLoans, &get_active_friendly_loans);
  listing(Method::tesmir_getLoanChargeOffs, &get_loan_charge_offs);
  one(Method::tesmir_getChargeOffById, &get_charge_off_by_id);
  one(Method::tesmir_getAgentLoanRecord, &get_agent_loan_record);
  one(Method::tesmir_getAgentCustodyRecord, &get_agent_custody_record);

  one(Method::tesmir_getTwapOrder, &get_twap_order);
  listing(Method::tesmir_getTwapOrdersByWallet, &get_twap_orders_by_wallet);
  listing(Method::tesmir_getActiveTwapOrders, &get_active_twap_orders);
  one(Method::tesmir_getHedgeTwapOrder, &get_hedge_twap_order);
  listing(Method::tesmir_getHedgeTwapOrdersByWallet, &get_hedge_twap_orders_by_wallet);
  listing(Method::tesmir_getHedgeInstruments, &get_hedge_instruments);
}

}  // namespace tesmir::rpc
