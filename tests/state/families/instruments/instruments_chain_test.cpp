// The payment instruments end to end on copies of the development genesis: invoices, credit
// lines, deposits, conditional payments with their escalations, ledger entries and the sweeps
// that settle them, through signed transactions and the driver, whose conservation check runs
// after every one.
#include <gtest/gtest.h>

#include "core/actions/authority.hpp"
#include "core/actions/instruments.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/instruments/common.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::engine::testing {
namespace instruments_chain_tests {

namespace {

using state::ByteView;

using records::ConditionalStatus;
using records::CreditStatus;
using records::DepositStatus;
using records::InvoiceStatus;

// Every one of the 32 bytes is `n`, so `id_of(1)` prints as "01" repeated 32 times. Two records of
// the same kind in one test need different `n`, unless the test is about the duplicate itself.
Bytes32 id_of(std::uint8_t n) {
  Bytes32 b;
  b.fill(n);
  return b;
}

// The view borrows the characters and copies nothing, so the string behind it must outlive the
// call that reads it. A temporary such as `key_bytes(d.id.to_b58())` is good for the one full
// expression it appears in and must not be kept in a variable.
ByteView key_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Base of the chain fixtures below. GoogleTest builds a new object for each test, so each starts
// from its own world and clock. `send` is the one place that moves `now`; `ok`, `refused` and
// `tick_at` go through it, and `now` is therefore the time of the last transaction sent, whether
// it applied or not.
class Instruments : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;
  Transaction last;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 4u) << "four funded development seats are needed";
    // A `verb_disabled:<verb>` row switches that verb off, so these rows are removed for the four
    // deposit verbs; otherwise the deposit tests could meet the switch instead of the handler they
    // are about.
    for (const char* verb : {"CreateDeposit", "SettleDeposit", "DepositDefault", "DepositSetAutoRenew"})
      ASSERT_TRUE(w.db->remove_meta(std::string("verb_disabled:") + verb));
    // Terms run to years: a vertex may be dated that far past its parents on this copy.
    const std::uint32_t skew = 400'000'000;
    // The setting is stored as four bytes, lowest first: 400,000,000 is 0x17D78400 and goes in as
    // 00 84 D7 17. It comes to more than twelve years, above the ten-year limit on a deposit's
    // term.
    ASSERT_TRUE(w.db->put_meta("max_future_skew_seconds",
                               Bytes{std::uint8_t(skew), std::uint8_t(skew >> 8), std::uint8_t(skew >> 16),
                                     std::uint8_t(skew >> 24)}));
  }
  // The index is not checked here. `SetUp` requires four seats, so 0 to 3 are the indexes a test
  // may use.
  const DevKey& k(int i) const { return w.keys[static_cast<std::size_t>(i)]; }
  // The time of the next transaction sent with the default step.
  Timestamp next(Timestamp step = 7) const { return now + step; }
  // The same time as `next`, in the unsigned type the actions use for expiries. Arguments are
  // evaluated before `send` advances the clock, so `unext() + 3'600` written inside a call with
  // the default step is exactly 3,600 seconds after that transaction's own time. A call with
  // another step must pass that step here too.
  std::uint64_t unext(Timestamp step = 7) const { return static_cast<std::uint64_t>(next(step)); }

  // The clock moves before the transaction is built and stays moved if it is refused. A test that
  // aims at an exact second must therefore compute its step from the current `now`, not from the
  // time of the last transaction that applied.
  Result<void> send(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    now += step;
    last = w.tx(from, std::move(actions), now);
    return apply_transaction(*w.engine, last);
  }
  // The fatal assertion leaves only this helper. The calling test runs on after a failure here, so
  // later failures in the same test may just be consequences of the first one.
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    auto r = send(from, std::move(actions), step);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Success comes back as the text "applied", which lets one table hold accepted and refused cases
  // side by side. An accepted transaction has really changed the world, so a later case must not
  // reuse its id.
  std::string refused(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    auto r = send(from, std::move(actions), step);
    return r ? std::string("applied") : r.error().message();
  }
  // Any transaction at `at`: the sweeps before its actions run at that time.
  void tick_at(Timestamp at) { ok(k(3), {transfer(k(2).id, 1)}, at - now); }
  // The text is stored exactly as given, with no JSON quotes added; a test that wants the quoted
  // form writes the quotes itself, as the attestor seat cases do.
  void meta(std::string_view key, std::string_view value) { ASSERT_TRUE(w.db->put_meta(key, key_bytes(value))); }
  // Reads a copy of the account, lets the caller change it and writes it back past the engine,
  // which is why the supply tracker is told to forget what it holds. The account must already
  // exist, since the read is dereferenced without a check.
  template <class F>
  void edit_account(const AccountId& id, F&& edit) {
    records::Account copy = **w.db->get_account(id);
    edit(copy);
    ASSERT_TRUE(w.db->put_account(copy));
    w.engine->supply_tracker.forget();
  }
  // The same read, change and write for a stored conditional, which must exist. The supply tracker
  // is left as it is, so this suits edits that move no value, such as the fallback text and the
  // escalation wallet changed below.
  template <class F>
  void edit_conditional(const Bytes32& id, F&& edit) {
    records::ConditionalRecord c = **state::get_conditional(*w.db, id);
    edit(c);
    ASSERT_TRUE(state::put_conditional(*w.db, c));
  }
  // Adds up the store from the beginning instead of relying on the running tracker. The tests call
  // it while value sits in pending sends and half-released conditionals, so those holdings have to
  // count towards the total as well as the balances.
  void expect_supply_whole() {
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }
  Balance bal(const DevKey& d) const { return w.balance_of(d.id); }
  // Replaces the sweep with one that does nothing. Sweeps run before a transaction's actions, so
  // with the real one in place an invoice paid at its expiry would already be Lapsed and the
  // payment's own time check would not be reached.
  void no_expiry_sweep() {
    ASSERT_TRUE(w.engine->override_sweep("sweep_genesis8_expiry", [](const SweepArgs&) -> VerbResult { return {}; }));
  }
};

// ---- invoices

CreateInvoiceAction invoice(const DevKey& issuer, std::uint8_t n, std::uint64_t amount, std::uint64_t expiry,
                            std::optional<Bytes> payer = std::nullopt) {
  CreateInvoiceAction a;
  a.issuer_pubkey = issuer.public_key;
  // Without a payer the invoice is open and another wallet may pay it, as
  // `PaymentMovesExactlyTheAmountOnce` does with k(1). Naming one is what gives that wallet the
  // right to reject it.
  a.payer_pubkey = std::move(payer);
  a.amount_velkins = amount;
  a.invoice_id = id_of(n);
  a.expiry = expiry;
  return a;
}
// The payer's key goes into the action, while the wallet that signs is chosen by the caller of
// `ok` or `refused`. Keeping the two apart lets a test send k(1)'s key from k(2) and see it
// refused.
Action pay(const DevKey& payer, std::uint8_t n, std::uint64_t amount) {
  return Action(FulfillInvoiceAction{payer.public_key, id_of(n), amount});
}

class InvoiceChain : public Instruments {
 protected:
  records::InvoiceRecord stored(std::uint8_t n) { return **state::get_invoice(*w.db, id_of(n)); }
};

// The window runs from the transaction's own time to the expiry. Both ends belong to it: 3,600
// seconds is accepted and 3,599 is not, 31,536,000 (365 days) is accepted and one second more is
// not.
TEST_F(InvoiceChain, ExpiryWindowIsOneHourToOneYearInclusive) {
  struct Case {
    std::uint64_t window;
    bool accepted;
  };
  const Case cases[] = {{3'599, false}, {3'600, true}, {31'536'000, true}, {31'536'001, false}};
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    const std::string r = refused(k(0), {Action(invoice(k(0), n, 10, unext() + c.window))});
    if (c.accepted) {
      EXPECT_EQ(r, "applied") << c.window;
      EXPECT_EQ(stored(n).status, InvoiceStatus::Open);
    } else {
      EXPECT_EQ(r, "invoice expiry out of range") << c.window;
    }
    // The id advances after refused cases too, so case two, the first accepted one, owns id 2. The
    // check after the loop depends on that: k(1) asks for id 2 and is refused although k(0) issued
    // it, so ids are shared between issuers.
    ++n;
  }
  EXPECT_EQ(refused(k(1), {Action(invoice(k(1), 2, 10, unext() + 4'000))}),
            "invoice already exists: " + crypto::hex_encode(id_of(2)));
}

// A payment has to match the amount exactly; 4,999 and 5,001 against 5,000 are both refused and
// leave the invoice open for the right payment. Once fulfilled, it refuses a second payer by its
// status.
TEST_F(InvoiceChain, PaymentMovesExactlyTheAmountOnce) {
  ok(k(0), {Action(invoice(k(0), 1, 5'000, unext() + 3'600))});
  for (std::uint64_t off : {4'999ull, 5'001ull})
    EXPECT_EQ(refused(k(1), {pay(k(1), 1, off)}), "invoice amount mismatch") << off;
  // Read after the two refusals, so the differences below belong to the one good payment. They are
  // exactly 5,000 on each side, which means nothing else is taken from either balance.
  const Balance issuer = bal(k(0)), payer = bal(k(1));
  ok(k(1), {pay(k(1), 1, 5'000)});
  EXPECT_EQ(bal(k(0)), issuer + 5'000);
  EXPECT_EQ(bal(k(1)), payer - 5'000);
  EXPECT_EQ(stored(1).status, InvoiceStatus::Fulfilled);
  EXPECT_EQ(stored(1).paid_by_pubkey, k(1).public_key);
  EXPECT_EQ(stored(1).fulfilled_at, static_cast<std::uint64_t>(now));
  EXPECT_EQ(refused(k(2), {pay(k(2), 1, 5'000)}), "invoice is not open");
  // Another's key is not the sender's.
  ok(k(0), {Action(invoice(k(0), 2, 5'000, unext() + 3'600))});
  EXPECT_EQ(refused(k(2), {pay(k(1), 2, 5'000)}), "operation not permitted under current auth policy");
  expect_supply_whole();
}

// An invoice can be paid up to the second before its expiry and no later. The first payment is
// stepped 3,599 seconds past creation and applies; the second is stepped 3,600, lands on the
// expiry itself and is refused.
TEST_F(InvoiceChain, PayingAtExpiryIsLapsed) {
  no_expiry_sweep();
  ok(k(0), {Action(invoice(k(0), 1, 10, unext() + 3'600))});
  const Timestamp expiry = now + 3'600;
  EXPECT_EQ(refused(k(1), {pay(k(1), 1, 10)}, expiry - 1 - now), "applied");
  ok(k(0), {Action(invoice(k(0), 2, 10, unext() + 3'600))});
  EXPECT_EQ(refused(k(1), {pay(k(1), 2, 10)}, 3'600), "invoice has lapsed (expired)");
}

// The issuer's policy is changed only after the invoice exists, because k(0) has to sign its
// creation. The payment is then refused as a whole: the payer keeps the 10 and the invoice stays
// Open.
TEST_F(InvoiceChain, AnIssuerThatCanNeverSpendIsNotPaid) {
  ok(k(0), {Action(invoice(k(0), 1, 10, unext() + 3'600))});
  edit_account(k(0).id, [](records::Account& a) { a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)}; });
  const Balance payer = bal(k(1));
  EXPECT_EQ(refused(k(1), {pay(k(1), 1, 10)}), "invoice issuer is unreleasable: " + k(0).id.to_b58());
  EXPECT_EQ(bal(k(1)), payer);
  EXPECT_EQ(stored(1).status, InvoiceStatus::Open);
}

// Rejecting belongs to the named payer and cancelling to the issuer. Invoice 1 names nobody, so
// even its issuer cannot reject it and has to cancel; invoice 2 names k(1), so k(2) is turned away
// and k(1) succeeds.
TEST_F(InvoiceChain, RejectionIsForTheNamedPayerOnly) {
  ok(k(0), {Action(invoice(k(0), 1, 10, unext() + 3'600)), Action(invoice(k(0), 2, 10, unext() + 3'600, k(1).public_key))});
  EXPECT_EQ(refused(k(0), {Action(RejectInvoice{id_of(1), std::nullopt})}),
            "open invoice (no designated payer) cannot be rejected by a third party; only the issuer may cancel");
  EXPECT_EQ(refused(k(2), {Action(RejectInvoice{id_of(2), std::nullopt})}), "invoice payer mismatch");
  ok(k(1), {Action(RejectInvoice{id_of(2), std::nullopt})});
  EXPECT_EQ(stored(2).status, InvoiceStatus::Rejected);
  EXPECT_EQ(refused(k(1), {Action(CancelInvoiceAction{k(1).public_key, id_of(1)})}),
            "operation not permitted under current auth policy");
  ok(k(0), {Action(CancelInvoiceAction{k(0).public_key, id_of(1)})});
  EXPECT_EQ(stored(1).status, InvoiceStatus::Cancelled);
}

// Two invoices one second apart fix the boundary: at creation + 3,600 the first lapses and the
// second, due at 3,601, stays Open. The late payment then fails on the stored status, not on the
// time, which is why its message differs from the one in `PayingAtExpiryIsLapsed`.
TEST_F(InvoiceChain, TheExpirySweepLapsesAnInvoiceAtItsExpiry) {
  ok(k(0), {Action(invoice(k(0), 1, 10, unext() + 3'600)), Action(invoice(k(0), 2, 10, unext() + 3'601))});
  const Timestamp expiry = now + 3'600;
  tick_at(expiry);
  EXPECT_EQ(stored(1).status, InvoiceStatus::Lapsed);
  EXPECT_EQ(stored(2).status, InvoiceStatus::Open);
  EXPECT_EQ(refused(k(1), {pay(k(1), 1, 10)}), "invoice is not open");
}

// ---- credit lines

CreateCreditAction credit(const DevKey& grantor, const DevKey& beneficiary, std::uint8_t n, std::uint64_t ceiling,
                          std::uint64_t expiry) {
  CreateCreditAction a;
  a.grantor_pubkey = grantor.public_key;
  a.beneficiary_pubkey = beneficiary.public_key;
  a.ceiling_velkins = ceiling;
  a.expiry = expiry;
  a.credit_id = id_of(n);
  return a;
}
// The beneficiary's key is carried in the action and has to be the one the credit line names. A
// stranger who sends its own key, as k(2) does below, is refused.
Action draw(const DevKey& beneficiary, std::uint8_t n, std::uint64_t amount) {
  return Action(DrawCreditAction{beneficiary.public_key, id_of(n), amount});
}

class CreditLineChain : public Instruments {
 protected:
  records::CreditRecord stored(std::uint8_t n) { return **state::get_credit(*w.db, id_of(n)); }
};

// The expiry must lie after the transaction's time, so an offset of 0 is refused, and at most
// 94,608,000 seconds (three years of 365 days) ahead, inclusive. The ceiling may equal the minimum
// but not fall below it.
TEST_F(CreditLineChain, CreationBounds) {
  struct Case {
    std::uint64_t ceiling;
    std::int64_t expiry_offset;
    std::string outcome;
  };
  // The chain's own minimum first, then a governed one.
  const auto sealed_min = static_cast<std::uint64_t>(meta_u128_or(*w.db, "credit_min_ceiling_velkins", 0).value());
  // Keeps `sealed_min - 1` in the table from wrapping: with a minimum of zero it would become the
  // largest 64-bit value, and the case would no longer test a ceiling that is too small.
  ASSERT_GT(sealed_min, 0u);
  const Case cases[] = {
      {sealed_min, 0, "credit expiry out of range"},
      {sealed_min, 94'608'000, "applied"},
      {sealed_min, 94'608'001, "credit expiry out of range"},
      {sealed_min - 1, 1'000, "credit ceiling below minimum"},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases)
    EXPECT_EQ(refused(k(0), {Action(credit(k(0), k(1), n++, c.ceiling, unext() + c.expiry_offset))}), c.outcome)
        << c.ceiling << " " << c.expiry_offset;
  // The minimum is read from the store when a credit is created, so a new setting governs the very
  // next transaction without the engine being rebuilt.
  meta("credit_min_ceiling_velkins", "500");
  EXPECT_EQ(refused(k(0), {Action(credit(k(0), k(1), 9, 500, unext() + 10))}), "applied");
}

// The limit applies to the sum of the draws. After 400,000 of 1,000,000, a draw of 600,001 would
// make 1,000,001 and is refused, while 600,000 reaches the ceiling exactly and turns the line
// Exhausted. After that a draw of 1 is refused by status, before the ceiling matters.
TEST_F(CreditLineChain, DrawsReachTheCeilingAndNoFurther) {
  meta("credit_min_ceiling_velkins", "1000000");
  ok(k(0), {Action(credit(k(0), k(1), 1, 1'000'000, unext() + 10'000))});
  const Balance grantor = bal(k(0)), beneficiary = bal(k(1));
  EXPECT_EQ(refused(k(2), {draw(k(2), 1, 10)}), "operation not permitted under current auth policy");
  ok(k(1), {draw(k(1), 1, 400'000)});
  EXPECT_EQ(refused(k(1), {draw(k(1), 1, 600'001)}), "credit draw would exceed ceiling");
  ok(k(1), {draw(k(1), 1, 600'000)});
  EXPECT_EQ(stored(1).status, CreditStatus::Exhausted);
  EXPECT_EQ(stored(1).drawn_velkins, 1'000'000u);
  EXPECT_EQ(stored(1).outstanding_velkins, 1'000'000u);
  EXPECT_EQ(bal(k(0)), grantor - 1'000'000);
  EXPECT_EQ(bal(k(1)), beneficiary + 1'000'000);
  EXPECT_EQ(refused(k(1), {draw(k(1), 1, 1)}), "credit is not open");
  expect_supply_whole();
}

// A credit line may promise more than its grantor holds; cover is needed only when a draw is made.
// The ceiling is set 1,000,000 above the balance so that a draw of one more than the grantor has
// fails for lack of funds and not for the ceiling.
TEST_F(CreditLineChain, AShortGrantorKeepsEverything) {
  meta("credit_min_ceiling_velkins", "1000000");
  const Balance grantor = bal(k(0));
  // `Balance` can hold more than 64 bits while the ceiling cannot, so this guards the narrowing
  // cast below.
  ASSERT_LT(grantor, Balance{UINT64_MAX});
  const auto ceiling = static_cast<std::uint64_t>(grantor) + 1'000'000;
  ok(k(0), {Action(credit(k(0), k(1), 1, ceiling, unext() + 10'000))});
  const Balance g = bal(k(0)), b = bal(k(1));
  const std::string r = refused(k(1), {draw(k(1), 1, static_cast<std::uint64_t>(g) + 1)});
  EXPECT_NE(r.find("insufficient"), std::string::npos) << r;
  EXPECT_EQ(bal(k(0)), g);
  EXPECT_EQ(bal(k(1)), b);
  EXPECT_EQ(stored(1).drawn_velkins, 0u);
}

// With the delay enabled on the grantor, a draw takes the value from the grantor at once but files
// it as a pending send instead of paying it out. The credit already counts it as drawn, so the
// beneficiary cannot draw the same 2,000,000 again while it waits.
TEST_F(CreditLineChain, AProtectedGrantorQueuesTheDrawToTheBeneficiary) {
  meta("credit_min_ceiling_velkins", "1000000");
  ok(k(0), {Action(credit(k(0), k(1), 1, 5'000'000, unext() + 10'000))});
  // Switched on after the credit was opened, which shows that the draw goes by the grantor's
  // account as it stands at that moment, not as it stood at creation.
  edit_account(k(0).id, [](records::Account& a) {
    a.type_k_enabled = true;
    a.type_k_delay_secs = 3'600;
  });
  const Balance grantor = bal(k(0)), beneficiary = bal(k(1));
  ok(k(1), {draw(k(1), 1, 2'000'000)});
  EXPECT_EQ(bal(k(0)), grantor - 2'000'000);
  EXPECT_EQ(bal(k(1)), beneficiary) << "the value waits in the pending send";
  EXPECT_EQ(stored(1).drawn_velkins, 2'000'000u);
  auto sends = state::load_type_k_pending_sends(*w.db);
  ASSERT_TRUE(sends);
  ASSERT_EQ(sends->size(), 1u);
  EXPECT_EQ((*sends)[0].sender, k(0).id);
  EXPECT_EQ((*sends)[0].recipient, k(1).id);
  EXPECT_EQ((*sends)[0].amount_velkins, 2'000'000u);
  expect_supply_whole();
}

// ---- deposits

TEST(DepositTotalDueTable, FiguresOfEachCompounding) {
  // `periods` is the number of compoundings a year, with no value meaning simple interest. An
  // empty `due` means that the function reports no figure because the total or a product on the
  // way does not fit.
  struct Case {
    const char* name;
    std::uint64_t base, rate, days;
    std::optional<std::uint64_t> periods;
    std::optional<std::uint64_t> due;
  };
  const std::uint64_t p = 1'000'000;
  // 83 bps a month, twelve times a year for one year, in the scale of the computation.
  std::uint64_t monthly = 0;
  {
    unsigned __int128 v = static_cast<unsigned __int128>(p) * 1'000'000'000'000ull;
    const unsigned __int128 f = 1'000'000'000'000ull + 83ull * 100'000'000ull;
    for (int i = 0; i < 12; ++i) v = v * f / 1'000'000'000'000ull;
    monthly = static_cast<std::uint64_t>(v / 1'000'000'000'000ull);
  }
  // Compounding rows earn only for whole periods: 364 days at an annual rate return the bare
  // principal, and 365 days return 1,050,000. Two years at 100 % double twice, hence `4 * p`. The
  // last two rows expect no value instead of a wrapped number.
  const Case cases[] = {
      {"simple, 10 % for a year", p, 1'000, 365, std::nullopt, 1'100'000},
      {"simple, 100 % on 1,000", 1'000, 10'000, 365, std::nullopt, 2'000},
      {"monthly, 29 days earn nothing", p, 1'000, 29, 12, p},
      {"annually, 364 days earn nothing", p, 500, 364, 1, p},
      {"annually, 5 % for a year", p, 500, 365, 1, 1'050'000},
      {"annually, two years at 100 %", p, 10'000, 730, 1, 4 * p},
      {"monthly at 1,000 bps uses 83 a period", p, 1'000, 365, 12, monthly},
      {"a principal and rate whose product does not fit", UINT64_MAX, 100'000, 3'650, 1, std::nullopt},
      {"simple, a total that does not fit 64 bits", UINT64_MAX, 10'000, 365, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deposit_total_due(c.base, c.rate, c.days * 86'400, c.periods), c.due) << c.name;
  // Ten years daily is capped at 3,650 steps: the same figure as a longer term.
  EXPECT_EQ(deposit_total_due(p, 365, 3'650 * 86'400, 365), deposit_total_due(p, 365, 7'300 * 86'400, 365));
  // Shows that the cap is not below 3,650 steps. At 365 bps over 365 periods each step adds one
  // basis point, so the last permitted day still has to raise the figure.
  EXPECT_LT(deposit_total_due(p, 365, 3'649 * 86'400, 365), deposit_total_due(p, 365, 3'650 * 86'400, 365));
  EXPECT_EQ(monthly, 1'104'274u) << "a check of the fixture's own arithmetic";
}

CreateDepositAction deposit(const DevKey& depositor, const DevKey& obligor, std::uint8_t n, std::uint64_t principal,
                            std::uint64_t rate, std::uint64_t term, Compounding c = Compounding::Simple) {
  CreateDepositAction a;
  a.depositor_pubkey = depositor.public_key;
  a.obligor_pubkey = obligor.public_key;
  a.principal_velkins = principal;
  a.rate_basis_points = rate;
  a.term_seconds = term;
  a.compounding = c;
  a.deposit_id = id_of(n);
  return a;
}

class DepositChain : public Instruments {
 protected:
  records::DepositRecord stored(std::uint8_t n) { return **state::get_deposit(*w.db, id_of(n)); }
};

// Terms run from one day (86,400) to 3,650 days (315,360,000), both inclusive, and the highest
// rate is itself allowed. The last row compounds the largest 64-bit principal at 10 % for ten
// years; the total cannot be stored, so creation is refused and no deposit with a wrapped debt
// exists.
TEST_F(DepositChain, TermBoundsAndAnOverflowingTotal) {
  struct Case {
    std::uint64_t principal, rate, term;
    std::string outcome;
  };
  // Read from the store, with 100,000 used when the setting is absent, so the rate rows sit on the
  // boundary whatever the genesis governs.
  const auto max_rate = static_cast<std::uint64_t>(meta_u128_or(*w.db, "deposit_max_rate_basis_points", 100'000).value());
  const Case cases[] = {
      {1'000, 100, 86'399, "deposit term out of range"},
      {1'000, 100, 86'400, "applied"},
      {1'000, 100, 315'360'000, "applied"},
      {1'000, 100, 315'360'001, "deposit term out of range"},
      {1'000, max_rate, 86'400, "applied"},
      {1'000, max_rate + 1, 86'400, "deposit rate exceeds maximum"},
      {UINT64_MAX, 1'000, 315'360'000, "arithmetic overflow: deposit total due would overflow"},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases)
    EXPECT_EQ(refused(k(0), {Action(deposit(k(0), k(1), n++, c.principal, c.rate, c.term, Compounding::Annually))}),
              c.outcome)
        << c.term;
}

// Creation hands the principal to the obligor at once and fixes the debt: 10 % of 1,000,000 over
// 365 days makes 1,100,000. The sweep then turns the deposit Matured in the second of its maturity
// and Defaulted exactly 604,800 seconds later. Settlement is refused from then on.
TEST_F(DepositChain, ANewDepositMaturesThenDefaultsAfterTheGrace) {
  ASSERT_TRUE(w.db->remove_meta("deposit_grace_period_seconds"));  // the built-in seven days
  const Balance depositor = bal(k(0)), obligor = bal(k(1));
  ok(k(0), {Action(deposit(k(0), k(1), 1, 1'000'000, 1'000, 365 * 86'400))});
  EXPECT_EQ(bal(k(0)), depositor - 1'000'000);
  EXPECT_EQ(bal(k(1)), obligor + 1'000'000);
  const records::DepositRecord d = stored(1);
  EXPECT_FALSE(d.auto_renew);
  EXPECT_EQ(d.total_due_velkins, 1'100'000u);
  EXPECT_EQ(d.compounding, "Simple");
  const auto maturity = static_cast<Timestamp>(d.maturity_timestamp);
  tick_at(maturity - 1);
  EXPECT_EQ(stored(1).status, DepositStatus::Active);
  tick_at(maturity);
  EXPECT_EQ(stored(1).status, DepositStatus::Matured);
  EXPECT_EQ(refused(k(2), {Action(DepositDefault{id_of(1)})}), "Only depositor or obligor can declare default");
  // One second before the grace ends. The 1 in the message is what is left of it, 604,800 -
  // 604,799.
  EXPECT_EQ(refused(k(0), {Action(DepositDefault{id_of(1)})}, maturity + 604'799 - now),
            "Cannot declare default until 1 seconds after maturity");
  // The refused declaration already moved the clock to this second, so this tick has a step of
  // zero. It is needed because its sweep is the one that gets committed, and it must leave the
  // deposit Matured.
  tick_at(maturity + 604'799);
  EXPECT_EQ(stored(1).status, DepositStatus::Matured);
  tick_at(maturity + 604'800);
  EXPECT_EQ(stored(1).status, DepositStatus::Defaulted) << "the sweep defaults it at maturity + 604,800";
  ok(k(1), {Action(DepositDefault{id_of(1)})});  // already Defaulted: nothing changes
  EXPECT_EQ(refused(k(1), {Action(SettleDepositAction{k(1).public_key, id_of(1), 1'100'000})}),
            "deposit is not active or matured");
  expect_supply_whole();
}

// With auto-renew on, the deposit passes its maturity without becoming Matured: it stays Active
// for another term of equal length. The new debt starts from the old one, 1,100,000 plus 10 % is
// 1,210,000, while the accrued yield is counted from the first principal and so reads 210,000.
TEST_F(DepositChain, RenewalCompoundsOnThePreviousTotalDue) {
  ok(k(0), {Action(deposit(k(0), k(1), 1, 1'000'000, 1'000, 365 * 86'400))});
  EXPECT_EQ(refused(k(1), {Action(DepositSetAutoRenew{id_of(1), true})}), "only the depositor can toggle auto-renew");
  ok(k(0), {Action(DepositSetAutoRenew{id_of(1), true})});
  const records::DepositRecord before = stored(1);
  tick_at(static_cast<Timestamp>(before.maturity_timestamp));
  const records::DepositRecord after = stored(1);
  EXPECT_EQ(after.status, DepositStatus::Active);
  EXPECT_EQ(after.renewal_count, 1u);
  EXPECT_EQ(after.maturity_timestamp, before.maturity_timestamp + 365 * 86'400);
  EXPECT_EQ(after.total_due_velkins, 1'210'000u);
  EXPECT_EQ(after.accrued_yield_velkins, 210'000u);
  // Settled by the obligor for exactly the amount due, before the new maturity.
  EXPECT_EQ(refused(k(1), {Action(SettleDepositAction{k(1).public_key, id_of(1), 1'209'999})}),
            "deposit settlement amount mismatch");
  const Balance depositor = bal(k(0));
  ok(k(1), {Action(SettleDepositAction{k(1).public_key, id_of(1), 1'210'000})});
  EXPECT_EQ(stored(1).status, DepositStatus::Settled);
  EXPECT_EQ(bal(k(0)), depositor + 1'210'000);
  expect_supply_whole();
}

// The deposit is Active from its creation although the obligor has not yet received the principal.
// The 700,000 has left the depositor and is held in one pending send, which must still count
// towards the supply.
TEST_F(DepositChain, AProtectedDepositorQueuesThePrincipalToTheObligor) {
  edit_account(k(0).id, [](records::Account& a) {
    a.type_k_enabled = true;
    a.type_k_delay_secs = 3'600;
  });
  const Balance depositor = bal(k(0)), obligor = bal(k(1));
  ok(k(0), {Action(deposit(k(0), k(1), 1, 700'000, 1'000, 86'400))});
  EXPECT_EQ(bal(k(0)), depositor - 700'000);
  EXPECT_EQ(bal(k(1)), obligor) << "the principal waits in the pending send";
  EXPECT_EQ(stored(1).status, DepositStatus::Active);
  auto sends = state::load_type_k_pending_sends(*w.db);
  ASSERT_TRUE(sends);
  ASSERT_EQ(sends->size(), 1u);
  EXPECT_EQ((*sends)[0].sender, k(0).id);
  EXPECT_EQ((*sends)[0].recipient, k(1).id);
  EXPECT_EQ((*sends)[0].amount_velkins, 700'000u);
  expect_supply_whole();
}

TEST_F(DepositChain, EveryVerbOfTheFamilyIsBoundAndStagedVaultsRefuse) {
  // With the switch row gone, the refusal comes from the verb itself and not from the general
  // check on disabled verbs.
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:StagedVaultDeposit"));
  EXPECT_EQ(refused(k(0), {Action(StagedVaultDeposit{10, {}, std::nullopt})}),
            "feature not active: Staged vault not yet activated (Module 6)");
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    const bool bound = verb_table()[o].handler != nullptr;
    // The ordinals of this family's actions, used as indexes into the verb table. They are written
    // out by hand, so an action that changes its ordinal has to be changed here too. Ordinals
    // outside the list are passed over without a check.
    const bool ours = (o >= 24 && o <= 34) || o == 40 || (o >= 74 && o <= 80) || o == 119 || o == 120;
    if (ours) {
      EXPECT_TRUE(bound) << o;
    }
  }
}

// ---- conditional payments

CreateConditionalAction conditional(const DevKey& sender, const DevKey& recipient, std::uint8_t n,
                                    std::uint64_t amount, std::vector<Bytes> attestors, std::uint32_t min,
                                    std::uint64_t valid_until, ConditionalFallback f = ConditionalFallback::Void) {
  CreateConditionalAction a;
  a.sender_pubkey = sender.public_key;
  a.recipient_pubkey = recipient.public_key;
  a.amount_velkins = amount;
  a.attestor_pubkeys = std::move(attestors);
  a.min_attestors = min;
  a.valid_until = valid_until;
  a.fallback = f;
  a.type_v_id = id_of(n);
  return a;
}
// Without a release amount the attestation asks for everything still locked; with one it asks for
// that part. The tests below use both forms on the same kind of conditional.
Action attest(const DevKey& attestor, std::uint8_t n, std::optional<std::uint64_t> release = std::nullopt) {
  return Action(AttestConditionalAction{attestor.public_key, id_of(n), std::nullopt, release});
}

class ConditionalChain : public Instruments {
 protected:
  records::ConditionalRecord stored(std::uint8_t n) { return **state::get_conditional(*w.db, id_of(n)); }
  // Reads the row filed under the raw 32-byte id, which each release overwrites. It must exist, so
  // call this only after a partial release.
  json::Value history(std::uint8_t n) {
    auto raw = w.db->get(state::Tree::partial_release_history, id_of(n));
    EXPECT_TRUE(raw && *raw);
    return *json::parse(std::string((*raw)->begin(), (*raw)->end()));
  }
  // Every release of the conditional, in order, as the release-history read finds them: the
  // array under the id's 64 lower-case hex characters.
  std::string releases(std::uint8_t n) {
    // The same tree also holds a row under the id's hex text, and that one grows with each
    // release. The two keys differ in length, 32 bytes against 64, so they do not collide.
    const std::string key = crypto::hex_encode(id_of(n));
    auto raw = w.db->get(state::Tree::partial_release_history,
                         state::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    EXPECT_TRUE(raw) << raw.error().message();
    if (!raw || !*raw) return "absent";
    return std::string((*raw)->begin(), (*raw)->end());
  }
  // Compares the index as the engine kept it, step by step, with one rebuilt from the records. A
  // settlement that forgot to remove or add a position for one of the seats would show up as a
  // difference here.
  void expect_positions_rebuild_equal() {
    std::vector<std::vector<Bytes>> filed;
    for (const DevKey& d : w.keys) filed.push_back(w.db->account_positions(state::PositionKind::Conditional, d.id).value());
    ASSERT_TRUE(w.db->rebuild_position_index());
    for (std::size_t i = 0; i < w.keys.size(); ++i)
      EXPECT_EQ(w.db->account_positions(state::PositionKind::Conditional, w.keys[i].id).value(), filed[i]);
  }
};

// The refused cases can share id 1 because a refused creation leaves nothing behind. Ten attestors
// at most are allowed for, the minimum cannot exceed the list, and a deadline equal to the
// transaction's own time is already too late.
TEST_F(ConditionalChain, CreationChecks) {
  std::vector<Bytes> eleven(11, k(2).public_key);
  EXPECT_EQ(refused(k(0), {Action(conditional(k(0), k(1), 1, 10, eleven, 1, unext() + 100))}),
            "attestor count out of range");
  EXPECT_EQ(refused(k(0), {Action(conditional(k(0), k(1), 1, 10, {k(2).public_key}, 2, unext() + 100))}),
            "min_attestors exceeds attestor count");
  EXPECT_EQ(refused(k(0), {Action(conditional(k(0), k(1), 1, 10, {k(2).public_key}, 1, unext()))}),
            "valid_until must be in the future");
  // The key that gets the value back must be the sender's own.
  EXPECT_EQ(refused(k(0), {Action(conditional(k(3), k(1), 1, 10, {k(2).public_key}, 1, unext() + 100))}),
            "operation not permitted under current auth policy");
  // An oracle trigger is released by a price and not by people, so an empty attestor list with a
  // minimum of 0 is accepted.
  auto oracle = conditional(k(0), k(1), 2, 10, {}, 0, unext() + 100);
  oracle.condition_type = "OracleTrigger";
  ok(k(0), {Action(oracle)});
  auto verified = conditional(k(0), k(1), 3, 10, {k(2).public_key}, 1, unext() + 100);
  verified.require_verified_attestors = true;
  const std::string r = refused(k(0), {Action(verified)});
  EXPECT_NE(r.find(k(2).id.to_b58()), std::string::npos) << r;
}

// A minimum of 0 does not release the value by itself: it stays locked until one listed attestor
// has spoken, and an unlisted one is still refused. The sender pays at creation, so the release
// only adds to the recipient.
TEST_F(ConditionalChain, ZeroMinimumReleasesEverythingAtTheFirstAttestation) {
  const Balance sender = bal(k(0)), recipient = bal(k(1));
  ok(k(0), {Action(conditional(k(0), k(1), 1, 70'000, {k(2).public_key}, 0, unext() + 1'000))});
  EXPECT_EQ(bal(k(0)), sender - 70'000);
  EXPECT_EQ(refused(k(3), {attest(k(3), 1)}), "attestor not authorized for this conditional");
  ok(k(2), {attest(k(2), 1)});
  EXPECT_EQ(bal(k(1)), recipient + 70'000);
  const records::ConditionalRecord c = stored(1);
  EXPECT_EQ(c.status, ConditionalStatus::Released);
  EXPECT_EQ(c.released_velkins, 70'000u) << "a full release records the whole amount as released";
  EXPECT_EQ(c.release_count, 1u);
  EXPECT_EQ(refused(k(2), {attest(k(2), 1)}), "conditional is not pending");
  expect_supply_whole();
  expect_positions_rebuild_equal();
}

// Each release closes a round. The first 40,000 of 80,000 leaves the status PartiallyReleased and
// clears the attestations, so with a minimum of 1 the same attestor can release the remaining
// 40,000 alone. Requests for 0 or 80,001 are refused and write no history.
TEST_F(ConditionalChain, TwoHalfReleases) {
  ok(k(0), {Action(conditional(k(0), k(1), 1, 80'000, {k(2).public_key, k(3).public_key}, 1, unext() + 1'000))});
  const Balance recipient = bal(k(1));
  EXPECT_EQ(refused(k(2), {attest(k(2), 1, 0)}), "amount must be greater than zero");
  EXPECT_EQ(refused(k(2), {attest(k(2), 1, 80'001)}), "release amount exceeds remaining locked balance");
  EXPECT_EQ(releases(1), "absent");
  ok(k(2), {attest(k(2), 1, 40'000)});
  records::ConditionalRecord c = stored(1);
  EXPECT_EQ(c.status, ConditionalStatus::PartiallyReleased);
  EXPECT_TRUE(c.attestations.empty());
  EXPECT_EQ(history(1).find("release_number")->as_u64(), 1u);
  EXPECT_EQ(history(1).find("remaining")->as_u64(), 40'000u);
  expect_supply_whole();
  ok(k(2), {attest(k(2), 1, 40'000)});  // a fresh round: the same attestor counts again
  c = stored(1);
  EXPECT_EQ(c.status, ConditionalStatus::Released);
  EXPECT_EQ(c.released_velkins, 80'000u);
  EXPECT_EQ(c.release_count, 2u);
  EXPECT_EQ(history(1).find("release_number")->as_u64(), 2u);
  EXPECT_EQ(history(1).find("remaining")->as_u64(), 0u);
  // The history keeps both releases; the row under the raw id holds only the latest.
  const std::string first = R"({"release_amount":40000,"release_number":1,"released_at":)";
  // The text is checked by its beginning, middle and end, which skips the two `released_at` times.
  // Field order matters in these comparisons, because they match the stored text and not parsed
  // values.
  const std::string releases_text = releases(1);
  EXPECT_TRUE(releases_text.starts_with("[" + first)) << releases_text;
  EXPECT_NE(releases_text.find(R"(,"remaining":40000},{"release_amount":40000,"release_number":2,"released_at":)"),
            std::string::npos)
      << releases_text;
  EXPECT_TRUE(releases_text.ends_with(R"(,"remaining":0}])")) << releases_text;
  EXPECT_EQ(bal(k(1)), recipient + 80'000);
  expect_supply_whole();
  expect_positions_rebuild_equal();
}

// At the deadline Void and Return both give the value back to the sender and differ only in the
// final status, while Escrow pays the governed vault. So the sender regains 10,000 + 20,000 and
// the vault gains 40,000; the fourth payment's 80,000 stays locked.
TEST_F(ConditionalChain, FallbacksAtTheDeadline) {
  const DevKey& vault = k(3);
  meta("quorbel_vault_address", vault.id.to_b58());
  const std::uint64_t until = unext() + 500;
  ok(k(0), {Action(conditional(k(0), k(1), 1, 10'000, {k(2).public_key}, 1, until, ConditionalFallback::Void)),
            Action(conditional(k(0), k(1), 2, 20'000, {k(2).public_key}, 1, until, ConditionalFallback::Return)),
            Action(conditional(k(0), k(1), 3, 40'000, {k(2).public_key}, 1, until, ConditionalFallback::Escrow)),
            Action(conditional(k(0), k(1), 4, 80'000, {k(2).public_key}, 1, until, ConditionalFallback::Void))});
  // The action carries an enum and could not produce this spelling, so the stored text is edited.
  // The comparison respects case, and "void" matches none of the known fallbacks.
  edit_conditional(id_of(4), [](records::ConditionalRecord& c) { c.fallback = "void"; });
  const Balance sender = bal(k(0)), before_vault = bal(vault);
  // Lands exactly on `valid_until`, which already counts as expired. `tick_at` is not used because
  // it pays from k(3), the vault here, and would disturb the balance being compared.
  ok(k(2), {transfer(k(1).id, 1)}, static_cast<Timestamp>(until) - now);
  EXPECT_EQ(refused(k(2), {attest(k(2), 1)}), "conditional is not pending");
  EXPECT_EQ(stored(1).status, ConditionalStatus::Voided);
  EXPECT_EQ(stored(2).status, ConditionalStatus::Returned);
  EXPECT_EQ(stored(3).status, ConditionalStatus::Escrowed);
  EXPECT_EQ(stored(4).status, ConditionalStatus::Pending) << "a lower-case fallback is never settled";
  EXPECT_EQ(bal(k(0)), sender + 30'000);
  EXPECT_EQ(bal(vault), before_vault + 40'000);
  expect_supply_whole();
  expect_positions_rebuild_equal();
}

class OracleTriggerChain : public ConditionalChain {};

// The three payments share one threshold check but differ in direction or deadline. The first,
// which sets no direction, fires when the price falls to 150, and "Above" fires at 300; equality
// is enough for both. The third also meets its price, yet is returned to the sender because its
// deadline has passed.
TEST_F(OracleTriggerChain, BelowFiresAtTheThresholdAndExpiryComesFirst) {
  meta("oracle_price_qv_usd_cents", "200");
  auto fire = conditional(k(0), k(1), 1, 2'500'000, {}, 0, unext() + 5'000);
  fire.condition_type = "OracleTrigger";
  fire.oracle_trigger_threshold_cents = 150;
  auto above = fire;
  above.type_v_id = id_of(2);
  above.oracle_trigger_direction = "Above";
  above.oracle_trigger_threshold_cents = 300;
  auto late = fire;
  late.type_v_id = id_of(3);
  late.valid_until = unext() + 100;
  late.fallback = ConditionalFallback::Return;
  ok(k(0), {Action(fire), Action(above), Action(late)});
  EXPECT_EQ(stored(1).oracle_creation_price_cents, 200u);
  meta("oracle_price_qv_usd_cents", "150");
  tick_at(now + 10);
  EXPECT_EQ(stored(1).status, ConditionalStatus::Pending) << "the switch is off";
  meta("hedgeqv_oracle_trigger_enabled", "true");
  const Balance recipient = bal(k(1)), sender = bal(k(0));
  tick_at(now + 200);  // past the deadline of the third: it pays back before any trigger
  EXPECT_EQ(stored(1).status, ConditionalStatus::Released);
  EXPECT_EQ(stored(2).status, ConditionalStatus::Pending);
  EXPECT_EQ(stored(3).status, ConditionalStatus::Returned);
  EXPECT_EQ(bal(k(1)), recipient + 2'500'000);
  EXPECT_EQ(bal(k(0)), sender + 2'500'000);
  // The sweep accepts a leading plus sign, so this reads as 300 and meets the "Above" threshold
  // exactly.
  meta("oracle_price_qv_usd_cents", "+300");
  tick_at(now + 10);
  EXPECT_EQ(stored(2).status, ConditionalStatus::Released);
  expect_supply_whole();
}

// A price text that cannot be read does not stop the creation; the conditional is stored without a
// creation price. A leading space, a fraction and 2^64, one above the largest 64-bit value, all
// count as unreadable, while a leading plus sign is accepted.
TEST_F(OracleTriggerChain, TheCreationPriceIsReadAsTheSweepReadsIt) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> kept;
  };
  const Case cases[] = {
      {"200", 200}, {"+180", 180}, {" 180", std::nullopt}, {"12.5", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    meta("oracle_price_qv_usd_cents", c.text);
    auto a = conditional(k(0), k(1), n, 1'000, {}, 0, unext() + 5'000);
    a.condition_type = "OracleTrigger";
    a.oracle_trigger_threshold_cents = 150;
    ok(k(0), {Action(a)});
    EXPECT_EQ(stored(n).oracle_creation_price_cents, c.kept) << c.text;
    ++n;
  }
  // A conditional created under a "+" price fires like any other once the price crosses.
  meta("hedgeqv_oracle_trigger_enabled", "true");
  meta("oracle_price_qv_usd_cents", "+150");
  tick_at(now + 10);
  EXPECT_EQ(stored(2).status, ConditionalStatus::Released);
  EXPECT_EQ(stored(3).status, ConditionalStatus::Pending) << "no creation price: it never fires";
  expect_supply_whole();
}

// ---- escalation and attestor failure

class EscalationChain : public ConditionalChain {};

// The id is free text here and need not name a conditional, which is why the test below can record
// an escalation for "anything".
Action escalate(const DevKey& by, std::string id) {
  return Action(EscalateConditionalAction{std::move(id), by.public_key, "DisputeFiled", Bytes{1, 2}, "memo"});
}
// The declaring wallet is named in the action by its address. It must be the sender and must also
// hold one of the two seats, as the attestor failure tests show.
Action declare(std::string group, const DevKey& as) {
  return Action(DeclareAttestorFailureAction{std::move(group), as.id.to_b58(), "Dissolution", Bytes{9}, "gone"});
}

// Two kinds of escalation record share one store. One sent by a wallet can be replaced by another
// wallet's; one written by an attestor-failure declaration is marked `auto_generated` and refuses
// replacement.
TEST_F(EscalationChain, AnyoneRecordsButACascadeRecordStands) {
  ok(k(2), {escalate(k(2), "anything")});
  auto rec = state::get_escalation(*w.db, key_bytes("anything"));
  ASSERT_TRUE(rec && *rec);
  ok(k(3), {escalate(k(3), "anything")});  // an ordinary record is replaced

  meta("governance_wallet", k(0).id.to_b58());  // as the genesis seal and SetGovernanceAuthority write it
  ok(k(0), {Action(conditional(k(0), k(1), 1, 5'000, {k(2).public_key}, 1, unext() + 10'000))});
  // Gives the conditional k(3) as its escalation wallet. k(3) is not in the attestor list, so its
  // attestation at the end can count only because of the escalation, and from then on k(2), the
  // listed attestor, is refused.
  edit_conditional(id_of(1), [&](records::ConditionalRecord& c) { c.escalated_to = k(3).id.to_b58(); });
  ok(k(0), {declare("group-a", k(0))});
  // The cascade files its record under the id's hex text, not its raw bytes, so the same text has
  // to be used to look it up and to try to replace it.
  const std::string hex_id = crypto::hex_encode(id_of(1));
  auto cascade = state::get_escalation(*w.db, key_bytes(hex_id));
  ASSERT_TRUE(cascade && *cascade);
  EXPECT_NE(std::string((*cascade)->begin(), (*cascade)->end()).find("\"auto_generated\":true"), std::string::npos);
  EXPECT_TRUE(stored(1).escalated);
  EXPECT_TRUE(stored(1).escalation_routed);
  EXPECT_EQ(refused(k(2), {escalate(k(2), hex_id)}),
            "escalation record for " + hex_id + " was written by an attestor-failure cascade and cannot be replaced");
  // Only the escalation wallet attests an escalated conditional now.
  EXPECT_EQ(refused(k(2), {attest(k(2), 1)}), "attestor not authorized for this conditional");
  ok(k(3), {attest(k(3), 1)});
  EXPECT_EQ(stored(1).status, ConditionalStatus::Released);
}

class AttestorFailureChain : public EscalationChain {};

// Two conditions are tested apart: first no seat names k(0), then k(0) is seated but declares in
// k(1)'s name. Only the third attempt meets both. With no conditionals to affect it still files
// one draw request, locked for 2,592,000 seconds, which is 30 days.
TEST_F(AttestorFailureChain, OnlyTheNamedWalletsDeclareAndAnEmptyStoreAffectsNothing) {
  EXPECT_EQ(refused(k(0), {declare("g", k(0))}), "operation not permitted under current auth policy");
  meta("governance_wallet", k(0).id.to_b58());
  EXPECT_EQ(refused(k(0), {Action(DeclareAttestorFailureAction{"g", k(1).id.to_b58(), "x", {}, "m"})}),
            "operation not permitted under current auth policy");
  ok(k(0), {declare("g", k(0))});
  // The key is built from the group and the time of the declaration; `now` is that time because
  // `ok` has just advanced to it.
  const std::string key = "dr:g:" + std::to_string(now);
  auto drs = state::iter_pending_drawrequests(*w.db);
  ASSERT_TRUE(drs);
  ASSERT_EQ(drs->size(), 1u);
  EXPECT_EQ((*drs)[0].first, key);
  EXPECT_EQ((*drs)[0].second.find("affected")->as_u64(), 0u);
  EXPECT_EQ((*drs)[0].second.find("lock_until")->as_u64(), static_cast<std::uint64_t>(now) + 2'592'000);
}

// A seat is read in either form: the bare Base58 text its writers leave, or a JSON string; a
// text that names no account, or a JSON value that is no string, seats nobody.
TEST_F(AttestorFailureChain, EachSeatReadsInEitherFormAndNothingElseSeatsAWallet) {
  struct Case {
    const char* seat;
    std::string value;
    bool seated;
  };
  const std::string me = k(0).id.to_b58();
  const Case cases[] = {
      {"governance_wallet", me, true},
      {"governance_wallet", "\"" + me + "\"", true},
      {"qvgc_bond_wallet", me, true},
      {"qvgc_bond_wallet", "\"" + me + "\"", true},
      {"governance_wallet", me + " ", false},
      {"qvgc_bond_wallet", "[\"" + me + "\"]", false},
      {"governance_wallet", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Both seats are cleared before each case. Otherwise a seat filled by an earlier case would
    // still authorise k(0), and the cases that expect a refusal would be accepted.
    for (const char* seat : {"governance_wallet", "qvgc_bond_wallet"}) ASSERT_TRUE(w.db->remove_meta(seat));
    meta(c.seat, c.value);
    const std::string group = "g" + std::to_string(++n);
    if (c.seated) ok(k(0), {declare(group, k(0))});
    else EXPECT_EQ(refused(k(0), {declare(group, k(0))}), "operation not permitted under current auth policy");
    EXPECT_EQ(w.db->get(state::Tree::attestor_failures, key_bytes(group)).value().has_value(), c.seated)
        << c.seat << " = " << c.value;
  }
}

// The verb refuses whether its flag is on or off, and only the message changes. The flag is
// compared exactly: "TRUE" is treated as not set and gives the first message, "true" gives the
// second.
TEST_F(AttestorFailureChain, BondSlashCascadeRefusesInBothBranches) {
  const Action slash(BondSlashCascadeAction{"bond-7", 55, false, "m"});
  const std::string tomb =
      "feature not active: BondSlashCascade is tombstoned: it recorded a slash that never happened and moved no value. "
      "Bond bond-7 amount 55 rejected. Governance may set bond_slash_cascade_enabled once a real slashing mechanism "
      "exists.";
  EXPECT_EQ(refused(k(0), {slash}), tomb);
  meta("bond_slash_cascade_enabled", "TRUE");
  EXPECT_EQ(refused(k(0), {slash}), tomb);
  meta("bond_slash_cascade_enabled", "true");
  EXPECT_EQ(refused(k(0), {slash}),
            "feature not active: bond_slash_cascade_enabled is set but no slashing mechanism is implemented. Clear "
            "the flag or implement the mechanism; do not reinstate the record-only handler.");
}

// ---- ledger entries

class LedgerEntryChain : public Instruments {
 protected:
  // Puts the record straight into the store under the wallet's address, so a test can choose the
  // status freely without going through any registration.
  void verifier(const DevKey& d, std::string status) {
    records::VerifierRecord v;
    v.wallet_address = d.id.to_b58();
    v.status = std::move(status);
    ASSERT_TRUE(state::put_verifier(*w.db, key_bytes(v.wallet_address), v));
  }
  static Action entry(const DevKey& author, std::uint8_t n, LedgerEntryType t, std::string summary) {
    CreateLedgerEntryAction a;
    a.author_pubkey = author.public_key;
    a.entry_type = t;
    a.content_summary = Bytes(summary.begin(), summary.end());
    a.entry_id = id_of(n);
    return Action(std::move(a));
  }
  // No value means that there is no row for the wallet or that it could not be read.
  std::optional<json::Value> blackout(const DevKey& d) {
    auto raw = w.db->get(state::Tree::badge_blackouts, key_bytes(d.id.to_b58()));
    if (!raw || !*raw) return std::nullopt;
    return *json::parse(std::string((*raw)->begin(), (*raw)->end()));
  }
};

// An author needs an active verifier record, and the summary is limited to 500 bytes inclusive.
// The two refused attempts leave id 1 free for the accepted entry; afterwards the id is taken even
// for an entry of another type.
TEST_F(LedgerEntryChain, SummarySizeAndAuthorStanding) {
  EXPECT_EQ(refused(k(0), {entry(k(0), 1, LedgerEntryType::Decision, "x")}), "author is not a bonded agent");
  verifier(k(0), "Active");
  EXPECT_EQ(refused(k(0), {entry(k(0), 1, LedgerEntryType::Decision, std::string(501, 'a'))}),
            "content summary exceeds maximum size of 500 bytes");
  ok(k(0), {entry(k(0), 1, LedgerEntryType::Decision, std::string(500, 'a'))});
  EXPECT_EQ(refused(k(0), {entry(k(0), 1, LedgerEntryType::Audit, "x")}),
            "ledger entry already exists: " + crypto::hex_encode(id_of(1)));
}

// A verifier record alone is not enough: k(2) has one with status "Exited" and is refused like a
// stranger. The later steps each use a different wallet or entry id, so one revocation cannot hide
// the effect of another.
TEST_F(LedgerEntryChain, IdentityEntriesNeedAnActiveVerifier) {
  const std::string about = "{\"display\":\"Bee\",\"wallet\":\"" + k(1).id.to_b58() + "\"}";
  verifier(k(2), "Exited");
  EXPECT_EQ(refused(k(2), {entry(k(2), 1, LedgerEntryType::IdentityVerified, about)}), "author is not a bonded agent");
  verifier(k(0), "Active");
  ok(k(0), {entry(k(0), 1, LedgerEntryType::IdentityVerified, about)});
  const std::string wallet = k(1).id.to_b58();
  auto view = state::get_verified_identity(*w.db, key_bytes(wallet), static_cast<std::uint64_t>(now));
  ASSERT_TRUE(view && *view);
  EXPECT_TRUE((*view)->verified);
  EXPECT_EQ((*view)->display_name, "Bee");

  const std::string fraud = "{\"revocation_type\":\"fraud\",\"wallet\":\"" + wallet + "\"}";
  ok(k(0), {entry(k(0), 2, LedgerEntryType::IdentityRevoked, fraud)});
  auto b = blackout(k(1));
  ASSERT_TRUE(b);
  // Fraud without a stated length blacks the wallet out for 157,680,000 seconds, five years of 365
  // days, counted from the entry's transaction.
  EXPECT_EQ(b->find("blackout_until")->as_u64(), static_cast<std::uint64_t>(now) + 157'680'000);
  EXPECT_EQ(b->find("reason")->as_string(), "fraud");

  const std::string huge = "{\"blackout_years\":18446744073709551615,\"revocation_type\":\"impersonation\",\"wallet\":\"" +
                           k(3).id.to_b58() + "\"}";
  ok(k(0), {entry(k(0), 3, LedgerEntryType::IdentityRevoked, huge)});
  EXPECT_EQ(blackout(k(3))->find("blackout_until")->as_u64(), static_cast<std::uint64_t>(INT64_MAX))
      << "a blackout ends at the largest timestamp, never at a wrapped time";

  // A revocation for an error is listed for the wallet like the others but starts no blackout.
  const std::string error = "{\"revocation_type\":\"error\",\"wallet\":\"" + k(2).id.to_b58() + "\"}";
  ok(k(0), {entry(k(0), 4, LedgerEntryType::IdentityRevoked, error)});
  EXPECT_FALSE(blackout(k(2)));
  auto listed = state::list_identity_entries(*w.db, key_bytes(k(2).id.to_b58()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // The summary of an identity entry need not be JSON: the entry is accepted all the same.
  ok(k(0), {entry(k(0), 5, LedgerEntryType::IdentityVerified, "not json")});
}

// ---- draw requests

class DrawRequestSweepChain : public Instruments {
 protected:
  // Plants the request directly in the pending store, which allows bodies that lack a wallet or
  // carry a zero amount.
  void request(std::string key, std::string json_text) {
    ASSERT_TRUE(state::put_pending_drawrequest(*w.db, key_bytes(key), key_bytes(json_text)));
  }
  bool has(std::string_view key) { return w.db->get(state::Tree::pending_drawrequests, key_bytes(key)).value().has_value(); }
};

// A due request pays from the bond wallet to its destination and is then removed. Requests with a
// zero amount or no bond wallet are removed as well, without moving anything, while one whose lock
// ends a second later stays.
TEST_F(DrawRequestSweepChain, ADueRequestMovesTheBondOnTheNextDay) {
  // Whole-number division drops the time of day, and adding one gives the start of the following
  // day. A `now` of 100,000, for example, gives (1 + 1) * 86,400 = 172,800.
  const Timestamp next_day = (now / 86'400 + 1) * 86'400;
  const DevKey &bond = k(2), &dest = k(1);
  tick_at(next_day - 10);
  // Read after the tick, which itself pays the bond wallet 1. The request is for this whole
  // balance, so the wallet must end at exactly zero.
  const Balance amount = bal(bond);
  const std::string body = "{\"amount_velkins\":" + to_decimal(amount) + ",\"bond_wallet\":\"" + bond.id.to_b58() +
                           "\",\"destination_wallet\":\"" + dest.id.to_b58() +
                           "\",\"lock_until\":" + std::to_string(next_day) + "}";
  request("a-due", body);
  request("b-zero", "{\"amount_velkins\":0,\"bond_wallet\":\"" + bond.id.to_b58() + "\"}");
  request("c-no-bond", "{\"amount_velkins\":5}");
  request("d-later", "{\"amount_velkins\":5,\"bond_wallet\":\"x\",\"lock_until\":" + std::to_string(next_day + 1) + "}");
  const Balance before_dest = bal(dest);
  // Seven seconds on, still before the new day. This transfer and the next go from k(0) to k(3),
  // since `tick_at` would pay the bond wallet and leave it with more than zero at the end.
  ok(k(0), {transfer(k(3).id, 1)});
  EXPECT_TRUE(has("a-due")) << "not before its day";
  ok(k(0), {transfer(k(3).id, 1)}, next_day - now);
  EXPECT_FALSE(has("a-due"));
  EXPECT_EQ(bal(bond), 0u);
  EXPECT_EQ(bal(dest), before_dest + amount);
  EXPECT_FALSE(has("b-zero"));
  EXPECT_FALSE(has("c-no-bond"));
  EXPECT_TRUE(has("d-later"));
  expect_supply_whole();
}

}  // namespace
}  // namespace instruments_chain_tests
}  // namespace tesmir::engine::testing
