// The read-fault differential (state/engine/store_fault_differential.hpp) over the instrument
// verbs the interleaved corpus leaves out: invoices cancelled and rejected, a credit line
// drawn and revoked, deposits settled, defaulted and set to renew, an escalation and an
// attestor failure, and the verbs that refuse on this chain (the bond-slash cascade, the
// staged vault, savings while their sealed switch is off).
#include <gtest/gtest.h>

#include <iostream>

#include "state/engine/store_fault_differential.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace instruments_corpus_cases {
namespace {

// A later step names what an earlier one created by rebuilding its id from the same kind and n, so
// the pairs must agree between steps: 0x1B with 1 is the invoice that is created and then
// cancelled.
Bytes32 instrument(std::uint8_t kind, std::uint8_t n) { return id_of(kind, n); }

// An empty payer leaves the invoice without a named payer. The one to be rejected names key 1,
// because key 1's seat sends the rejection.
CreateInvoiceAction invoice(const Chain& c, std::uint8_t n, std::optional<Bytes> payer) {
  CreateInvoiceAction a;
  a.issuer_pubkey = c.key(0).public_key;
  a.payer_pubkey = std::move(payer);
  a.amount_velkins = 10;
  a.invoice_id = instrument(0x1B, n);
  a.expiry = static_cast<std::uint64_t>(c.now) + 3'600;
  return a;
}
// Key 0 deposits and key 1 owes, which is why the settlement is sent from seat 1. The term is one
// day, and the settling step's 86'401 is one second more than that.
CreateDepositAction deposit(const Chain& c, std::uint8_t n) {
  CreateDepositAction a;
  a.depositor_pubkey = c.key(0).public_key;
  a.obligor_pubkey = c.key(1).public_key;
  a.principal_velkins = 700'000;
  a.rate_basis_points = 1'000;
  a.term_seconds = 86'400;
  a.compounding = Compounding::Simple;
  a.deposit_id = instrument(0xD1, n);
  return a;
}

// Order matters, since later steps act on instruments that earlier ones created. Deposit 1 is
// settled, 2 is defaulted and 3 is set to renew, so no deposit has to serve two outcomes. No chain
// exists while the list is built, so each lambda reads keys, clock and records only when it is
// given one.
Corpus corpus() {
  CorpusBuilder b;
  b.add("instruments", "invoices to cancel and to reject", 0, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(Action(invoice(c, 1, std::nullopt)));
    v.push_back(Action(invoice(c, 2, c.key(1).public_key)));
    return v;
  });
  b.add("instruments", "an invoice cancelled by its issuer", 0,
        [](Chain& c) { return one(Action(CancelInvoiceAction{c.key(0).public_key, instrument(0x1B, 1)})); });
  b.add("instruments", "an invoice rejected by its payer", 1,
        [](Chain&) { return one(Action(RejectInvoice{instrument(0x1B, 2), std::nullopt})); });
  b.add("instruments", "a credit line", 0, [](Chain& c) {
    CreateCreditAction a;
    a.grantor_pubkey = c.key(0).public_key;
    a.beneficiary_pubkey = c.key(1).public_key;
    // Equal to the minimum ceiling set in this step's before hook, so the two numbers have to
    // change together. The later draw of 400,000 fits under it.
    a.ceiling_velkins = 1'000'000;
    a.expiry = static_cast<std::uint64_t>(c.now) + 10'000;
    a.credit_id = instrument(0xCC, 1);
    return one(Action(a));
  }).before = meta("credit_min_ceiling_velkins", "1000000");
  b.add("instruments", "the credit line drawn", 1,
        [](Chain& c) { return one(Action(DrawCreditAction{c.key(1).public_key, instrument(0xCC, 1), 400'000})); });
  b.add("instruments", "the credit line revoked", 0,
        [](Chain& c) { return one(Action(RevokeCreditAction{c.key(0).public_key, instrument(0xCC, 1)})); });
  b.add("instruments", "deposits for a day", 0, [](Chain& c) {
    std::vector<Action> v;
    for (std::uint8_t n = 1; n <= 3; ++n) v.push_back(Action(deposit(c, n)));
    return v;
  }).before = [](World& w) { ASSERT_TRUE(w.db->remove_meta("deposit_grace_period_seconds")); };  // the built-in week
  b.add("instruments", "a deposit set to renew", 0,
        [](Chain&) { return one(Action(DepositSetAutoRenew{instrument(0xD1, 3), true})); });
  b.add("instruments", "a matured deposit settled by its obligor", 1, [](Chain& c) {
    auto d = state::get_deposit(*c.answering.db, instrument(0xD1, 1));
    EXPECT_TRUE(d && *d);
    // The amount due is read from the stored deposit, so the interest is not computed a second
    // time here. A missing deposit fails the expectation above and gives 0 instead of
    // dereferencing an empty value.
    const std::uint64_t due = d && *d ? static_cast<std::uint64_t>((*d)->total_due_velkins) : 0;
    return one(Action(SettleDepositAction{c.key(1).public_key, instrument(0xD1, 1), due}));
  }, 86'401);
  // One second more than the 604,800 of a week, the grace period that applies once the setting has
  // been removed.
  b.add("instruments", "an unpaid deposit declared in default", 0,
        [](Chain&) { return one(Action(DepositDefault{instrument(0xD1, 2)})); }, 604'801);
  b.add("instruments", "an escalation filed", 2, [](Chain& c) {
    return one(Action(EscalateConditionalAction{"anything", c.key(2).public_key, "DisputeFiled", Bytes{1, 2}, "memo"}));
  });
  Step& failure = b.add("instruments", "an attestor group's failure declared", 0, [](Chain& c) {
    return one(Action(DeclareAttestorFailureAction{"group-a", c.key(0).id.to_b58(), "Dissolution", Bytes{9}, "gone"}));
  });
  // The value depends on key 0's address, so the hook has to be made from the chain; key 0 also
  // sends the declaration.
  failure.plant = [](Chain& c) -> std::function<void(World&)> {
    return meta("governance_wallet", c.key(0).id.to_b58());  // as the genesis seal writes it
  };
  for (Action a : {Action(BondSlashCascadeAction{"bond-7", 55, false, "m"}), Action(StagedVaultDeposit{10, {}, std::nullopt}),
                   Action(StagedVaultWithdraw{}), Action(CreateSavingsDeposit{200'000'000}), Action(WithdrawSavings{1})}) {
    const std::string verb(a.verb_name());
    // The action is captured by value because the lambda outlives this loop's variable.
    b.add("instruments", verb + " refused", 0, [a](Chain&) { return one(a); }).applies = false;
  }
  // A member of a local is not moved implicitly on return; without the move the steps would be
  // copied.
  return std::move(b.steps);
}

}  // namespace
}  // namespace instruments_corpus_cases

Corpus instruments_corpus() { return instruments_corpus_cases::corpus(); }

namespace instruments_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheInstrumentVerbs) {
  Chain c;
  c.settle_genesis();
  // The steps use seats 0 to 2.
  ASSERT_GE(c.answering.keys.size(), 3u);
  for (const Step& s : corpus()) {
    c.run(s);
    // A fatal assertion inside a step's hook leaves only that hook, so the loop must stop here or
    // later steps would run without the state they need.
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("instruments") << "\n";
}

}  // namespace
}  // namespace instruments_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
