// Loans end to end on the development genesis: offers, acceptance, rescission, the daily
// activation sweep and the refused verbs, through signed transactions between development
// seats, with loan rules v1 closed (the genesis default) and opened by claiming slot 50.
// The driver's conservation check runs after every transaction.
#include <limits>
#include <set>

#include "state/db_trees.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/loans/loan_world.hpp"

namespace tesmir::engine::testing {
namespace {
namespace loan_chain_cases {

// The cancel and waive actions take the loan id as hex text, while the offer and the acceptance
// take its raw bytes. This bridges the two and also builds the text expected in documents and
// refusals.
std::string hex_of(std::uint8_t n) { return crypto::hex_encode(loan_id_of(n)); }

// ---------------------------------------------------------------------------------------

class LoanOfferChain : public LoanWorld {};

TEST_F(LoanOfferChain, TheDocumentAndTheOffersRefusals) {
  // The amount is one velkin short of two QV. The document rounds down to 1 QV (1,999,999 /
  // 1,000,000) but keeps the exact velkins beside it, so the remainder is not lost.
  ok(lender(), {Action(offer(1, 1'999'999))});
  const json::Value d = doc(1);
  EXPECT_EQ(records::member_u64(d, "principal_qv"), 1u);
  EXPECT_EQ(records::member_u64(d, "principal_velkins"), 1'999'999u);
  EXPECT_EQ(records::member_text(d, "status"), "pending");
  EXPECT_EQ(records::member_text(d, "lender_wallet"), lender().id.to_b58());
  EXPECT_EQ(records::member_text(d, "borrower_wallet"), borrower().id.to_b58());
  EXPECT_EQ(records::member_text(d, "loan_id_hex"), hex_of(1));
  EXPECT_EQ(records::member_i64(d, "created_at"), now);
  EXPECT_EQ(doc_text(1), records::loan_document_text(d));  // stored in byte order
  // With loan rules v1 closed, an applied offer writes its document and no v1 rules row.
  EXPECT_FALSE(meta(state::loan_rules_v1_key(loan_id_of(1))));

  // The second offer differs in amount, so the refusal rests on the id alone.
  EXPECT_EQ(refused(lender(), {Action(offer(1, 5))}), "duplicate loan_id: " + hex_of(1));
  LoanOffer other = offer(2, 5);
  // The sender signs correctly but names another wallet as lender. An offer may not commit someone
  // else's funds.
  other.lender_wallet = third().id;
  EXPECT_EQ(refused(lender(), {Action(other)}), "operation not permitted under current auth policy");
  expect_supply_whole();
}

TEST_F(LoanOfferChain, TheRateCeilingReadsTheDepositMaximum) {
  struct Case {
    std::optional<std::string> ceiling;  // nothing: the key removed
    std::uint32_t rate;
    bool admitted;
  };
  // The first two cases rely on the genesis ceiling, so a changed default is caught here before
  // the table runs.
  ASSERT_EQ(meta("deposit_max_rate_basis_points"), "2000");
  // The ceiling is inclusive: 2,000 passes and 2,001 fails. With the key removed a built-in
  // ceiling of 100,000 applies, again inclusive, so an absent key does not mean an unlimited rate.
  const Case cases[] = {
      {"2000", 2'000, true}, {"2000", 2'001, false}, {"1", 0, true},
      {std::nullopt, 100'000, true}, {std::nullopt, 100'001, false},
  };
  std::uint8_t n = 10;
  for (const Case& k : cases) {
    if (k.ceiling) put_meta("deposit_max_rate_basis_points", *k.ceiling);
    else ASSERT_TRUE(w.db->remove_meta("deposit_max_rate_basis_points"));
    // The id is advanced before use, giving 11 to 15, so no case can be refused as a duplicate of
    // an earlier one.
    auto r = send(lender(), {Action(offer(++n, 5, k.rate))});
    EXPECT_EQ(static_cast<bool>(r), k.admitted) << k.rate;
    if (!k.admitted && !r) {
      EXPECT_EQ(r.error(), TesmirError::LoanRateTooHigh());
    }
  }
  // The same offer is sent twice, first without a rate index and then with one. The second send is
  // admitted under the same id, which shows that the refusal stored no loan.
  LoanOffer variable = offer(40, 5);
  variable.interest_rate = interest_rate::Variable{0, 60, std::nullopt, std::nullopt, rate_source::LenderProvided{}};
  EXPECT_EQ(refused(lender(), {Action(variable)}), "variable-rate loan rejected: no rate index available");
  put_meta("rate_index_bps", "300");
  ok(lender(), {Action(variable)});
}

TEST_F(LoanOfferChain, TheHundredAndFirstActionOfADayIsRefused) {
  // The test writes the lender's window itself, a JSON array of action times, instead of sending a
  // hundred offers.
  const std::string key = "rl:loan:" + lender().id.to_b58();
  const Timestamp t = now + 50;
  std::string full = "[";
  // An entry aged 86,399 seconds is still inside the day, so these hundred entries fill the limit
  // exactly.
  for (int i = 0; i < 100; ++i) full += (i ? "," : "") + std::to_string(t - 86'399);
  full += "]";
  put_meta(key, full);
  auto r = send_at(lender(), {Action(offer(1, 5))}, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TesmirError::RateLimitExceeded());
  // A refused offer must leave the window as it was. If refusals were recorded too, repeated
  // attempts would keep the lender locked out.
  EXPECT_EQ(meta(key), full);
  // The oldest entry exactly a day old no longer counts.
  const Timestamp u = t + 1;
  // One entry is exactly 86,400 seconds old and the other 99 are a second younger. The first drops
  // out, 99 remain, and the new offer makes 100 again with its own time at the end.
  std::string aged = "[" + std::to_string(u - 86'400);
  for (int i = 1; i < 100; ++i) aged += "," + std::to_string(u - 86'399);
  put_meta(key, aged + "]");
  ASSERT_TRUE(send_at(lender(), {Action(offer(1, 5))}, u));
  auto window = state::read_loan_rate_window(*w.db, lender().id.to_b58());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), 100u);
  EXPECT_EQ(window->back(), u);
  // A window that does not parse is a storage error. Reading it as empty would lift the limit for
  // this lender.
  put_meta(key, "[1,\"x\"]");
  EXPECT_TRUE(refused(lender(), {Action(offer(2, 5))}).starts_with("storage error: loan rate-limit window for "));
}

TEST_F(LoanOfferChain, UnderLoanRulesV1TheOfferCarriesItsRulesAndStages) {
  open_loan_rules(now);
  LoanOffer o = v1_offer(1, 5);
  o.offer_expiry_seconds = 3'600;
  ok(lender(), {Action(o)});
  const auto rules = state::load_loan_rules_v1(*w.db, loan_id_of(1));
  // The first test covers the read itself and the second the presence of a row; both must hold
  // before the rules are dereferenced.
  ASSERT_TRUE(rules && *rules);
  EXPECT_EQ((*rules)->offered_at, now);
  // The relative expiry in the offer is stored as an absolute time, counted from the moment the
  // offer was applied.
  EXPECT_EQ((*rules)->expires_at, now + 3'600);
  ASSERT_EQ((*rules)->payments.size(), 1u);
  EXPECT_EQ((*rules)->payments[0].amount_qv, 5u);
  const json::Value d = doc(1);
  // The due date is taken from the rules row, so this also checks that the document and the row
  // agree on the schedule.
  EXPECT_EQ(records::loan_document_text(*d.find("stages")),
            "[{\"amount_qv\":5,\"due_at\":" + std::to_string((*rules)->payments[0].due_at) +
                ",\"pay_as\":\"FixedQV\",\"payment_type\":\"PrincipalOnly\",\"stage_index\":0}]");

  // The refusals run in their table's order: a revolving variable-rate offer names the line.
  LoanOffer both = v1_offer(2, 5);
  both.interest_rate = interest_rate::Variable{};
  both.loan_type = loan_type::Revolving{};
  // With a rate index present the variable rate cannot be refused for want of one, which leaves
  // the v1 table to decide which refusal is named.
  put_meta("rate_index_bps", "1");
  EXPECT_EQ(refused(lender(), {Action(both)}),
            "loan_rules_v1: a revolving line's renewal, fee, notice, term and exit terms are not enforced; v1 admits a "
            "plain (FixedSchedule) loan only");
  LoanOffer late = v1_offer(3, 5);
  // Counted from now + 7, this expiry falls at 4102444801, one second past the limit and so the
  // smallest excess that is refused.
  late.offer_expiry_seconds = static_cast<std::uint64_t>(4'102'444'800 - (now + 7)) + 1;
  EXPECT_EQ(refused(lender(), {Action(late)}), "loan_rules_v1: the offer would expire after 4102444800");
  LoanOffer unscheduled = offer(4, 5'000'000);
  // Only the maturity mode is changed on an offer from the plain helper, so the loan claims a
  // schedule that it does not carry.
  unscheduled.maturity = MaturityMode::Scheduled;
  EXPECT_TRUE(refused(lender(), {Action(unscheduled)}).starts_with("loan_rules_v1: a Scheduled loan must carry"));
}

// ---------------------------------------------------------------------------------------

class LoanAcceptanceChain : public LoanWorld {};

TEST_F(LoanAcceptanceChain, TheDeMinimisLineSplitsRescissionFromImmediateDisbursement) {
  // The two principals straddle the line by one velkin. A loan of exactly 3,135,000,000 waits for
  // rescission, and one of 3,134,999,999 is paid out at once.
  constexpr u128 kLine = 3'135'000'000;
  ok(lender(), {Action(offer(1, kLine)), Action(offer(2, kLine - 1))});
  // Taken after the offers and before the acceptances, so the differences below come from the
  // acceptances.
  const Balance l0 = balance(lender()), b0 = balance(borrower());
  ok(borrower(), {Action(accept(1))});
  const Timestamp accepted = now;
  EXPECT_EQ(records::member_text(doc(1), "status"), "accepted_pending_rescission");
  // The window is 259,200 seconds, three days, counted from the acceptance.
  EXPECT_EQ(records::member_i64(doc(1), "rescission_expires_at"), accepted + 259'200);
  auto e = escrow(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(records::loan_document_text(*e), "{\"amount_velkins\":\"3135000000\",\"expires_at\":" +
                                                 std::to_string(accepted + 259'200) + ",\"lender_wallet\":\"" +
                                                 lender().id.to_b58() + "\"}");
  // The principal leaves the lender at acceptance, not at activation, and sits in escrow
  // meanwhile. The borrower has nothing to spend until the window ends or is waived.
  EXPECT_EQ(balance(lender()), l0 - kLine);
  EXPECT_EQ(balance(borrower()), b0);

  ok(borrower(), {Action(accept(2))});
  EXPECT_EQ(records::member_text(doc(2), "status"), "active");
  EXPECT_EQ(records::member_i64(doc(2), "activated_at"), now);
  EXPECT_TRUE(records::member_u64(doc(2), "accepted_at"));
  // An immediate disbursement moves the principal straight from lender to borrower, so no escrow
  // row is left behind.
  EXPECT_FALSE(escrow(2));
  EXPECT_EQ(balance(borrower()), b0 + kLine - 1);
  // The lender has now paid both loans, one into escrow and one to the borrower.
  EXPECT_EQ(balance(lender()), l0 - kLine - (kLine - 1));
  EXPECT_EQ(refused(borrower(), {Action(accept(2))}), "loan is not active");
  expect_supply_whole();
}

TEST_F(LoanAcceptanceChain, AThirdPartyNeedsTheBorrowersSignature) {
  ok(lender(), {Action(offer(1, 5'000'000))});
  LoanAcceptance a = accept(1);
  // Anyone may carry the acceptance, but a sender who is not the borrower must attach the
  // borrower's own signature.
  EXPECT_EQ(refused(third(), {Action(a)}), "invalid borrower signature");
  // The signature covers a digest bound to the "loan_accept" purpose, the loan id and the
  // acceptance flag. Changing any of these inputs calls for a new signature.
  const Bytes32 digest = typed_signing_digest(*w.db, "loan_accept", {a.loan_id, loans::flag_of(true)});
  auto sig = crypto::mldsa44::sign(borrower().secret_key, digest);
  ASSERT_TRUE(sig);
  a.borrower_signature = Bytes(sig->begin(), sig->end());
  const Balance b0 = balance(borrower());
  // The third party signs the transaction, while the principal still goes to the borrower named in
  // the loan.
  ok(third(), {Action(a)});
  EXPECT_EQ(balance(borrower()), b0 + 5'000'000);
}

TEST_F(LoanAcceptanceChain, OnlyAV1OfferExpires) {
  LoanOffer plain = offer(1, 5'000'000);
  plain.offer_expiry_seconds = 10;
  ok(lender(), {Action(plain)});
  // The acceptance comes a million seconds after an offer with a ten-second expiry and still
  // succeeds, because under the earlier rules the expiry has no effect.
  ok(borrower(), {Action(accept(1))}, 1'000'000);
  EXPECT_EQ(records::member_text(doc(1), "status"), "active");

  open_loan_rules(now);
  LoanOffer v1 = v1_offer(2, 5, 500);
  v1.offer_expiry_seconds = 100;
  ok(lender(), {Action(v1)});
  const Timestamp offered = now;
  // At its expiry the offer is gone, and the expiry is named before the first payment date.
  auto r = send_at(borrower(), {Action(accept(2))}, offered + 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loan_rules_v1: the offer expired at " + std::to_string(offered + 100) +
                                     "; the lender may make a new one");
  r = send_at(borrower(), {Action(accept(2))}, offered + 600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("loan_rules_v1: the offer expired at")) << r.error().message();
  // The expired offer does not block the same parties. A new offer under a fresh id is accepted as
  // usual.
  ok(lender(), {Action(v1_offer(3, 5, 500))});
  ok(borrower(), {Action(accept(3))});
  EXPECT_EQ(records::member_text(doc(3), "status"), "active");
}

// ---------------------------------------------------------------------------------------

// Times placed inside a day whose loan sweep already ran, so that the exact seconds of a
// window are reached without the sweep acting first.
class LoanRescissionChain : public LoanWorld {
 protected:
  // The last second at which a cancel or a waive is still accepted.
  Timestamp window_end = 0;
  // Accepts four loans in one transaction, so that they share one window end, and then uses up
  // that day's sweep. Each principal of 4,000,000,000 is above the de minimis line, so the loans
  // wait in escrow.
  void accept_four() {
    constexpr u128 kBig = 4'000'000'000;
    ok(lender(), {Action(offer(1, kBig)), Action(offer(2, kBig)), Action(offer(3, kBig)), Action(offer(4, kBig))});
    ok(borrower(), {Action(accept(1)), Action(accept(2)), Action(accept(3)), Action(accept(4))});
    window_end = now + 259'200;
    // The end's day has had its sweep by the time the window closes.
    tick_at(window_end - (window_end % 86'400) + 1);
  }
  // Sends an action unrelated to loans from a wallet that is no party to them. Its purpose is to
  // move the clock and let a due sweep run.
  void tick_at(Timestamp t) {
    SetReceivePolicy s;
    s.new_policy = 1;
    ASSERT_TRUE(send_at(third(), {Action(s)}, t));
  }
  void require_same_day() {
    if ((window_end % 86'400) < 10 || (window_end % 86'400) > 86'390) GTEST_SKIP() << "window ends at a day edge";
  }
};

TEST_F(LoanRescissionChain, CancelAndWaiveUpToTheWindowsLastSecond) {
  accept_four();
  require_same_day();
  // The escrows were funded before this point, so any change to the lender below is money coming
  // back.
  const Balance l0 = balance(lender()), b0 = balance(borrower());
  // The name is free text recorded as given, not derived from the sender: the borrower sends both
  // actions, yet the waive is filed as "the lender".
  LoanRescissionCancel cancel{hex_of(1), "the borrower", std::nullopt};
  LoanRescissionWaive waive{hex_of(2), "the lender"};
  ASSERT_TRUE(send_at(borrower(), {Action(cancel), Action(waive)}, window_end));
  EXPECT_EQ(records::member_text(doc(1), "status"), "declined");
  EXPECT_EQ(records::member_text(doc(1), "rescission_cancelled_by"), "the borrower");
  EXPECT_EQ(records::member_text(doc(2), "status"), "active");
  EXPECT_EQ(records::member_text(doc(2), "rescission_waived_by"), "the lender");
  EXPECT_FALSE(escrow(1));
  EXPECT_FALSE(escrow(2));
  // The cancel returns loan 1 to the lender and the waive releases loan 2 to the borrower. Neither
  // party is touched by the other's loan.
  EXPECT_EQ(balance(lender()), l0 + 4'000'000'000);
  EXPECT_EQ(balance(borrower()), b0 + 4'000'000'000);

  // One second later both actions are refused, although the sweep has not yet moved loans 3 and 4
  // out of their waiting status. The window is judged by the clock, not by the status alone.
  auto r = send_at(borrower(), {Action(LoanRescissionCancel{hex_of(3), "b", std::nullopt})}, window_end + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Rescission window has closed. Loan is now active.");
  r = send_at(borrower(), {Action(LoanRescissionWaive{hex_of(4), "b"})}, window_end + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Rescission window expired at " + std::to_string(window_end) +
                                     " (now=" + std::to_string(window_end + 1) + "). Waive denied.");
  struct Case {
    const DevKey* from;
    std::string loan_id;
    std::string want;
  };
  // These run after the window closed, so they also fix the order of the checks. A stranger is
  // named as such before the closed window is mentioned, and so is loan 1, which was already
  // declined. "zz" is not hex, while "abcd" is valid hex of only two bytes.
  const Case cases[] = {
      {&third(), hex_of(3), "Only loan parties may cancel during rescission."},
      {&borrower(), "zz", "Bad loan_id hex"},
      {&borrower(), "abcd", "loan_id must be 32 bytes"},
      {&borrower(), hex_of(9), "Loan not found"},
      {&borrower(), hex_of(1), "Loan is not in rescission window."},
  };
  for (const Case& k : cases) {
    auto c = send_at(*k.from, {Action(LoanRescissionCancel{k.loan_id, "x", std::nullopt})}, window_end + 1);
    ASSERT_FALSE(c) << k.want;
    EXPECT_EQ(c.error().message(), k.want);
  }
  expect_supply_whole();
}

// A zero amount moves no money and its escrow row is not consumed, but the loan must still leave
// the window, or it would wait forever.
TEST_F(LoanRescissionChain, AnEscrowOfZeroStaysWhileTheStatusMoves) {
  ok(lender(), {Action(offer(1, 0)), Action(offer(2, 0))});
  // With the line at 0, a principal of 0 is not below it, so the acceptance opens a rescission
  // window instead of disbursing.
  put_meta("loan_deminimis_velkins", "0");
  ok(borrower(), {Action(accept(1)), Action(accept(2))});
  ASSERT_EQ(records::member_text(doc(1), "status"), "accepted_pending_rescission");
  // The zero escrows are planted directly, so the cases below do not depend on whether the
  // acceptance writes such a row.
  for (std::uint8_t n : {1, 2})
    ASSERT_TRUE(state::put_rescission_escrow(*w.db, loan_id_of(n), lender().id.to_b58(), 0, now + 259'200));
  const Balance l0 = balance(lender()), b0 = balance(borrower());
  ok(borrower(), {Action(LoanRescissionCancel{hex_of(1), "b", std::nullopt}), Action(LoanRescissionWaive{hex_of(2), "b"})});
  EXPECT_EQ(records::member_text(doc(1), "status"), "declined");
  EXPECT_EQ(records::member_text(doc(2), "status"), "active");
  EXPECT_TRUE(escrow(1));
  EXPECT_TRUE(escrow(2));
  EXPECT_EQ(balance(lender()), l0);
  EXPECT_EQ(balance(borrower()), b0);
}

// ---------------------------------------------------------------------------------------

class LoanDailySweepChain : public LoanWorld {};

TEST_F(LoanDailySweepChain, TheFirstTransactionAfterTheWindowActivatesTheLoan) {
  constexpr u128 kBig = 4'000'000'000;
  ok(lender(), {Action(offer(1, kBig)), Action(offer(2, kBig))});
  ok(borrower(), {Action(accept(1))});
  const Timestamp expires = now + 259'200;
  const Balance b0 = balance(borrower());
  // One day into a three-day window, the sweep runs and must leave the loan alone.
  tick(86'400);  // a later day, window still open
  EXPECT_EQ(records::member_text(doc(1), "status"), "accepted_pending_rescission");
  SetReceivePolicy s;
  s.new_policy = 1;
  // The first transaction of the day after the window closed.
  ASSERT_TRUE(send_at(third(), {Action(s)}, expires - (expires % 86'400) + 86'400 + 5));
  EXPECT_EQ(records::member_text(doc(1), "status"), "active");
  // The activation carries the time of the transaction that ran the sweep, not the time at which
  // the window ended.
  EXPECT_EQ(records::member_i64(doc(1), "activated_at"), now);
  EXPECT_FALSE(escrow(1));
  EXPECT_EQ(balance(borrower()), b0 + kBig);
  // Loan 2 was offered but not accepted. The sweep must not take a pending loan for a waiting one.
  EXPECT_EQ(records::member_text(doc(2), "status"), "pending");
  expect_supply_whole();
}

TEST_F(LoanDailySweepChain, AnEscrowWithNoBorrowerIsLeftWithItsValue) {
  constexpr u128 kBig = 4'000'000'000;
  ok(lender(), {Action(offer(1, kBig))});
  ok(borrower(), {Action(accept(1))});
  json::Value d = doc(1);
  // Without a borrower wallet the sweep has nobody to pay. It must skip the loan and keep the
  // escrow, since dropping the row would destroy its value.
  d.as_object().erase("borrower_wallet");
  put_doc(1, d);
  // 400,000 seconds is well past the 259,200 of the window, so the loan is due and only the
  // missing borrower holds it back.
  tick(400'000);
  EXPECT_EQ(records::member_text(doc(1), "status"), "accepted_pending_rescission");
  ASSERT_TRUE(escrow(1));
  EXPECT_EQ(records::member_text(*escrow(1), "amount_velkins"), "4000000000");
  expect_supply_whole();
  // A legacy loan without an escrow moves the principal from the lender.
  ok(lender(), {Action(offer(2, 2'000'000))});
  json::Value legacy = doc(2);
  // The waiting state is written by hand because an acceptance of this size would disburse at
  // once. No escrow row exists, so the lender has not yet been debited.
  records::set_member(legacy, "status", json::Value("accepted_pending_rescission"));
  records::set_member(legacy, "rescission_expires_at", json::Value(now));
  put_doc(2, legacy);
  const Balance b0 = balance(borrower());
  tick(86'400);
  EXPECT_EQ(records::member_text(doc(2), "status"), "active");
  EXPECT_EQ(balance(borrower()), b0 + 2'000'000);
  // The debit of the lender must match the credit to the borrower. Paying out without an escrow or
  // a debit would create new supply.
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class LoanRefusedVerbsChain : public LoanWorld {};

TEST_F(LoanRefusedVerbsChain, EachDormantVerbRefusesWithItsText) {
  const std::string kFacility = "feature not active: QVGC CreditFacility not yet active (unbounded credit - post-cut enforcement)";
  const std::string kDraws = "feature not active: Milestone draw loans require governance activation.";
  const std::string kAccredited = "feature not active: Accredited lender registry requires governance activation.";
  // The acknowledgement is checked before the activation gate, so the same verb gives two
  // different refusals depending on this flag.
  CreditHistoryPurge unacknowledged;
  CreditHistoryPurge acknowledged;
  acknowledged.acknowledged_irreversible = true;
  CreditFacilityTerminate terminate;
  // The actions are mostly default-constructed: the dormant refusal comes before their empty ids
  // and wallets are looked at.
  const std::pair<Action, std::string> cases[] = {
      {Action(ChannelOpen{}), "feature not active: payment_channels"},
      {Action(ChannelClose{}), "feature not active: payment_channels"},
      {Action(LoanTransfer{}),
       "Loan transfer requires governance activation. Secondary loan market pending governance activation."},
      {Action(CreditVisibilityUpdate{}), "Credit visibility requires governance activation."},
      {Action(LoanFlagPost{}), "feature not active: Loan flag post requires governance activation (loan_flag_post_enabled)."},
      {Action(unacknowledged), "Must acknowledge irreversibility before purging credit history."},
      {Action(acknowledged),
       "feature not active: Credit history purge requires governance activation (credit_history_purge_enabled)."},
      {Action(AccreditedLenderRegister{}), kAccredited},
      {Action(AccreditedLenderRevoke{}), kAccredited},
      {Action(DrawRequest{}), kDraws},
      {Action(DrawApproval{}), kDraws},
      {Action(DrawDecline{}), kDraws},
      {Action(CreditFacilityCreate{}), kFacility},
      {Action(CreditFacilityDraw{}), kFacility},
      {Action(CreditFacilityRepay{}), kFacility},
      {Action(terminate), kFacility},
  };
  for (const auto& [action, want] : cases) {
    EXPECT_EQ(refused(lender(), {action}), want) << action.verb_name();
  }
  // One byte of ext changes the refusal from the channel gate to the ext check, so the ext is
  // examined first.
  ChannelOpen with_ext;
  with_ext.ext = Bytes{1};
  EXPECT_TRUE(refused(lender(), {Action(with_ext)}).starts_with("ChannelOpen.ext must be empty: 1 bytes supplied."));
}

// Walks the whole ordinal range, so a loan verb added to the family without a table entry fails
// here by name.
TEST(LoanRefusedVerbsTable, NoLoanOrdinalIsLeftWithoutAHandler) {
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o)
    if (is_loan_family_verb(o)) {
      EXPECT_NE(verb_table()[o].handler, nullptr) << ACTION_VERB_NAMES[o];
    }
}

// ---------------------------------------------------------------------------------------

// Random offers, replies, rescissions, settlements and day changes, under the earlier rules
// and under loan rules v1: whatever is applied or refused, the supply stays whole, the kept
// totals match a full walk, and the rescission index the document writes keep names exactly
// the loans whose documents wait for their rescission window to end.
class LoanChainRandom : public LoanWorld {
 protected:
  // Runs 120 random steps and checks the supply after each send, then compares the waiting
  // documents with the index. A fixed seed repeats the random draws from run to run.
  void random_sequence(bool v1) {
    std::mt19937_64 rng(39);
    const DevKey* parties[] = {&lender(), &borrower(), &third()};
    // The id for the next offer. It advances only when an offer is applied, so ids 1 to next - 1
    // exist. With 120 steps it cannot pass 121, which fits the eight-bit type.
    std::uint8_t next = 1;
    int applied = 0;
    for (int i = 0; i < 120; ++i) {
      // Picks an existing loan. Before the first applied offer next - 1 is zero, and the modulo
      // must not be evaluated.
      const std::uint8_t n = next > 1 ? static_cast<std::uint8_t>(1 + rng() % (next - 1)) : 1;
      // The sender is drawn without regard to its role, so many actions come from the wrong party.
      // Those refusals are part of what is tested.
      const DevKey& from = *parties[rng() % 3];
      std::vector<Action> actions;
      // An offer is forced until one has been applied. After that, seven of the eight draws build
      // an action and the last one moves the clock.
      switch (next == 1 ? 0 : rng() % 8) {
        case 0: {
          const bool small = rng() % 2;
          // The two ranges fall on either side of the de minimis line, 1 to 9 QV and 3,135 to
          // 4,134 QV, so both immediate disbursement and rescission occur.
          const std::uint64_t qv = small ? 1 + rng() % 9 : 3'135 + rng() % 1'000;
          LoanOffer o = v1 ? v1_offer(next, qv)
                           : offer(next, small ? 1'000'000 + rng() % 9'000'000 : 3'135'000'000 + rng() % 1'000'000,
                                   static_cast<std::uint32_t>(rng() % 1'500));
          if (rng() % 2) o.borrower_wallet = third().id;
          o.lender_wallet = from.id;
          // The random sender may match the chosen borrower. Another development wallet then takes
          // the borrower's place, so the offer is not a loan to oneself.
          if (o.borrower_wallet == o.lender_wallet) o.borrower_wallet = lender().id == from.id ? borrower().id : lender().id;
          actions.emplace_back(o);
          break;
        }
        case 1: actions.emplace_back(accept(n)); break;
        case 2: actions.emplace_back(LoanRescissionCancel{hex_of(n), "c", std::nullopt}); break;
        case 3: actions.emplace_back(LoanRescissionWaive{hex_of(n), "w"}); break;
        case 4: {
          const json::Value d = doc(n);
          const u128 out = records::outstanding_principal(d);
          // The payoff is given in whole QV, rounded down. An outstanding 1,999,999 velkins gives
          // a payoff of 1, so the amount does not always match the debt.
          actions.emplace_back(LoanEarlyPayoff{loan_id_of(n), static_cast<std::uint64_t>(out / 1'000'000), std::nullopt});
          break;
        }
        case 5: actions.emplace_back(LoanExit{loan_id_of(n), {}}); break;
        case 6: actions.emplace_back(LoanDecline{loan_id_of(n), std::nullopt, 1, {}}); break;
        // Steps of 40,000 to 129,999 seconds cross a day boundary often but not always. The
        // continue skips the checks below, so a sweep started here is examined after the next
        // send.
        default: tick(40'000 + static_cast<Timestamp>(rng() % 90'000)); continue;
      }
      // Read before the vector is moved into the send, after which its front may no longer be
      // used.
      const bool is_offer = actions.front().holds<LoanOffer>();
      auto r = send(from, std::move(actions));
      auto full = walk_supply_totals(*w.db);
      ASSERT_TRUE(full);
      // Checked for refused transactions as well, since a refusal that left a partial write behind
      // would show here.
      ASSERT_EQ(full->qv, TOTAL_SUPPLY_VELKINS) << i;
      if (!r) {
        // Ordinary refusals are expected, but a conservation violation means a handler unbalanced
        // the supply and only the final check caught it. The kinds are compared because the
        // amounts in the error vary.
        EXPECT_NE(r.error().kind(), TesmirError::ConservationViolation(0, 0, 0).kind()) << r.error().message();
        continue;
      }
      ++applied;
      if (is_offer) ++next;
      ASSERT_TRUE(w.engine->applied_totals);
      // The totals kept along the way must equal the full walk, or an error in them would carry
      // into later conservation checks.
      EXPECT_EQ(*w.engine->applied_totals, *full) << i;
    }
    // Guards against an empty success: a sequence refused almost throughout would satisfy the
    // supply checks without testing anything.
    EXPECT_GT(applied, 20);
    EXPECT_GT(next, 10);

    // The documents say which loans wait for their window; the index must say the same.
    std::set<Bytes32> waiting;
    std::set<std::string> statuses;
    for (std::uint8_t k = 1; k < next; ++k) {
      const std::string st = records::member_text(doc(k), "status");
      statuses.insert(st);
      if (st == "accepted_pending_rescission") waiting.insert(loan_id_of(k));
    }
    ASSERT_TRUE(w.db->begin_atomic());
    // The latest possible time makes every filed loan count as due, so this returns the whole
    // index. The surrounding atomic section is rolled back and leaves nothing behind.
    auto filed = state::loans_rescission_due(*w.db, std::numeric_limits<Timestamp>::max());
    ASSERT_TRUE(w.db->rollback_atomic());
    ASSERT_TRUE(filed) << filed.error().message();
    // Equality catches both directions: a waiting loan missing from the index would be passed over
    // by the indexed sweep, and a leftover entry would point to a loan that no longer waits.
    EXPECT_EQ(std::set<Bytes32>(filed->begin(), filed->end()), waiting);
    EXPECT_GE(statuses.size(), 3u) << "the sequence reached several states";
  }
};

TEST_F(LoanChainRandom, SequencesUnderTheEarlierRulesKeepSupplyAndTheRescissionIndexTrue) { random_sequence(false); }

TEST_F(LoanChainRandom, SequencesUnderLoanRulesV1KeepSupplyAndTheRescissionIndexTrue) {
  open_loan_rules(now);
  random_sequence(true);
}

}  // namespace loan_chain_cases
}  // namespace
}  // namespace tesmir::engine::testing

namespace tesmir::engine::testing {
namespace {
namespace loan_sweep_index_cases {

// The same signed history on two copies of the chain, one sweeping from the rescission
// index and one walking the whole loans tree: every document, escrow and balance agrees.
std::vector<std::string> sweep_history(bool full_walk) {
  World w;
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    // The genesis marks verbs as disabled through these keys. They are removed for the loan family
    // so that the signed actions reach their handlers.
    if (is_loan_family_verb(o)) {
      EXPECT_TRUE(w.db->remove_meta("verb_disabled:" + std::string(ACTION_VERB_NAMES[o])));
    }
  }
  // The only difference between the two runs. The history below must stay deterministic, or a
  // mismatch would say nothing about the sweep.
  w.engine->sweep_full_walks = full_walk;
  const DevKey& lender = w.keys[0];
  const DevKey& borrower = w.keys[1];
  Timestamp now = kGenesisTs + 100;
  std::optional<std::vector<TxId>> parents;
  std::uint8_t planted = 0;
  // Advances the clock by step and chains the transaction onto the previous one, so the history is
  // a single line of parents.
  auto send = [&](const DevKey& from, std::vector<Action> actions, Timestamp step) {
    now += step;
    if (step > 200) {
      // Far ahead of the parents: reached through a planted vertex of the time before.
      Transaction j;
      j.tx_id = TxId{crypto::blake3(std::string_view("loan jump"))};
      // The hash is the same for each jump, so the first byte is overwritten with a counter to
      // keep the planted ids distinct.
      j.tx_id.bytes[0] = ++planted;
      // For a step of 50,000 seconds the planted vertex sits at 49,999, and the real transaction
      // follows its parent by one second.
      j.timestamp = now - 1;
      j.parents = parents ? *parents : w.tips();
      dag::Vertex v;
      v.transaction = j;
      EXPECT_TRUE(w.db->put_vertex(v));
      parents = std::vector<TxId>{j.tx_id};
    }
    Transaction t = w.tx(from, std::move(actions), now, parents);
    t.sender_public_key = from.public_key;
    auto r = apply_transaction(*w.engine, t);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    parents = std::vector<TxId>{t.tx_id};
  };
  auto offer = [&](std::uint8_t n) {
    LoanOffer o;
    o.loan_id = loan_id_of(n);
    o.lender_wallet = lender.id;
    o.borrower_wallet = borrower.id;
    // The principals exceed the de minimis line and differ by loan, so the final balances also
    // reveal which loans were paid out.
    o.principal_velkins = 3'200'000'000 + n;
    o.interest_rate = interest_rate::Fixed{0};
    return Action(o);
  };
  auto accept = [](std::uint8_t n) {
    LoanAcceptance a;
    a.loan_id = loan_id_of(n);
    return Action(a);
  };
  send(lender, {offer(1), offer(2), offer(3), offer(4), offer(5)}, 7);
  // Loan 3 is accepted before loan 1, so acceptance order differs from id order. Loan 4 is not
  // accepted at all and must stay pending in both runs.
  send(borrower, {accept(3), accept(1)}, 7);
  send(borrower, {accept(2)}, 50'000);
  send(borrower, {Action(LoanRescissionCancel{crypto::hex_encode(loan_id_of(1)), "b", std::nullopt})}, 7);
  send(borrower, {accept(5)}, 90'000);
  // In seconds from the start, the windows of loans 3, 2 and 5 end at 259,214, 309,214 and
  // 399,221, while these ticks run from 210,021 to 560,021. The last three ticks span more than a
  // day, so a sweep is certain after the final window ends.
  for (int day = 0; day < 6; ++day) {
    SetReceivePolicy s;
    s.new_policy = 1;
    send(w.keys[2], {Action(s)}, 70'000);
  }
  // Two entries per loan, document then escrow, followed by the balances. Loan n's document is
  // therefore at index 2 * (n - 1), which puts loan 3 at 4.
  std::vector<std::string> out;
  for (std::uint8_t n = 1; n <= 5; ++n) {
    auto raw = w.db->get(state::Tree::loans, loan_id_of(n));
    out.push_back(raw && *raw ? std::string((*raw)->begin(), (*raw)->end()) : "absent");
    auto e = state::get_escrow_deposit(*w.db, loan_id_of(n));
    out.push_back(e && *e ? json::to_string(**e) : "no escrow");
  }
  for (const DevKey& k : w.keys) out.push_back(to_decimal(w.balance_of(k.id)));
  return out;
}

// Equal results alone could mean that neither sweep did anything, so the statuses of an activated
// and a cancelled loan are checked as well.
TEST(LoanDailySweepIndex, TheIndexActivatesWhatTheFullWalkActivates) {
  const auto indexed = sweep_history(false);
  EXPECT_EQ(indexed, sweep_history(true));
  EXPECT_NE(indexed[4].find("\"status\":\"active\""), std::string::npos);  // loan 3 activated
  EXPECT_NE(indexed[0].find("\"status\":\"declined\""), std::string::npos);
}

}  // namespace loan_sweep_index_cases
}  // namespace
}  // namespace tesmir::engine::testing


namespace tesmir::engine::testing {
namespace {
namespace loan_acceptance_rig_cases {

class LoanAcceptanceRig : public LoanWorld {};

// A borrower with no stored account accepts a de minimis loan in the transaction that
// opens its account: the principal reaches the new account's working copy.
TEST_F(LoanAcceptanceRig, ADeMinimisLoanToABorrowerWithoutAnAccountOpensIt) {
  AccountId fresh;
  fresh.bytes.fill(0x5E);
  ASSERT_FALSE(*w.db->get_account(fresh));
  LoanOffer o = offer(1, 7'000'000);
  o.borrower_wallet = fresh;
  ok(lender(), {Action(o)});
  const Balance l0 = balance(lender());
  // The rig runs the handler directly, so the sender's working copy and the staged accounts can be
  // inspected before anything is committed.
  VerbRig rig(*w.db);
  records::Account sender = account_opened_by_receipt(fresh);
  const TxId tx_id{};
  const VerbSite site{tx_id, 0, now + 5, now + 5};
  ASSERT_TRUE(w.db->begin_atomic());
  auto r = rig.run(sender, Action(accept(1)), site);
  ASSERT_TRUE(r) << r.error().message();
  // The credit must land on the sender's working copy. Staged as a separate account, it would
  // compete with that copy when the sender is written back, so the staged list holds the lender
  // alone.
  EXPECT_EQ(sender.balance, 7'000'000u);
  ASSERT_EQ(rig.staged().size(), 1u);
  EXPECT_EQ(rig.staged()[0].account_id, lender().id);
  EXPECT_EQ(rig.staged()[0].balance, l0 - 7'000'000);
  EXPECT_TRUE(w.db->rollback_atomic());
}

}  // namespace loan_acceptance_rig_cases
}  // namespace
}  // namespace tesmir::engine::testing

namespace tesmir::engine::testing {
namespace {
namespace loan_mend_cases {

std::string hex_id(std::uint8_t n) { return crypto::hex_encode(loan_id_of(n)); }

// Reads of one loan's row in `tree` fail as a failing disk would.
state::StoreFault failing_reads_of(state::Tree tree, const Bytes32& id) {
  // The hook returns an error text to fail a read and nothing to let it through. The tree and id
  // are captured by value because the fault outlives this call. The length is checked first, so
  // the comparison cannot run past the 32 bytes of the id.
  return state::StoreFault{{}, [tree, id](state::Tree t, state::ByteView key) -> std::optional<std::string> {
                             if (t == tree && key.size() == 32 && std::equal(key.begin(), key.end(), id.begin()))
                               return "disk read failed";
                             return std::nullopt;
                           }};
}

class LoanRescissionMends : public LoanWorld {};

// A failed read of the escrow is an error on a loan of the earlier rules too: read as "no
// record", the waive would debit the lender a second time and strand the escrow, and the
// cancel would decline the loan without returning it.
TEST_F(LoanRescissionMends, AnEscrowThatCannotBeReadRefusesTheCancelAndTheWaive) {
  ok(lender(), {Action(offer(1, 4'000'000'000))});
  ok(borrower(), {Action(accept(1))});
  const Balance l0 = balance(lender());
  // Installed after the offer and the acceptance, so those run on a healthy store and only the
  // escrow read of the two actions fails.
  w.db->set_store_fault(failing_reads_of(state::Tree::escrow_deposits, loan_id_of(1)));
  for (Action a : {Action(LoanRescissionWaive{hex_id(1), "b"}), Action(LoanRescissionCancel{hex_id(1), "b", std::nullopt})}) {
    auto r = send(borrower(), {a});
    ASSERT_FALSE(r) << a.verb_name();
    EXPECT_NE(r.error().message().find("disk read failed"), std::string::npos) << r.error().message();
  }
  // Cleared before the checks below, because the escrow read there would fail as well.
  w.db->set_store_fault({});
  EXPECT_EQ(records::member_text(doc(1), "status"), "accepted_pending_rescission");
  EXPECT_TRUE(escrow(1));
  // The balance was taken with the escrow already funded, so an unchanged value rules out both a
  // second debit and a refund.
  EXPECT_EQ(balance(lender()), l0);
}

class LoanOfferDeclineMends : public LoanWorld {};

// A decline whose loan cannot be read is an error, not a no-op applied on this node alone.
TEST_F(LoanOfferDeclineMends, ALoanThatCannotBeReadRefusesTheDecline) {
  ok(lender(), {Action(offer(1, 5'000'000))});
  w.db->set_store_fault(failing_reads_of(state::Tree::loans, loan_id_of(1)));
  auto r = send(borrower(), {Action(LoanDecline{loan_id_of(1), std::nullopt, 1, {}})});
  w.db->set_store_fault({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("disk read failed"), std::string::npos) << r.error().message();
}

// A rate setting the store fails to read is an error: read as absent, the ceiling would be
// the built-in 100,000 basis points and admit an offer that the governed ceiling refuses, and
// a variable rate would be refused as having no index.
TEST_F(LoanOfferDeclineMends, ARateSettingThatCannotBeReadRefusesTheOffer) {
  struct Case {
    const char* key;
    LoanOffer offer;
  };
  // The rate is one above the genesis ceiling of 2,000. Read correctly it is refused as too high,
  // and read as absent it would be admitted, so only the read error gives the expected text.
  LoanOffer fixed = offer(1, 5, 2'001);
  LoanOffer variable = offer(2, 5);
  variable.interest_rate = interest_rate::Variable{0, 60, std::nullopt, std::nullopt, rate_source::LenderProvided{}};
  // With the index stored, the variable offer fails for no other reason than the faulted read.
  put_meta("rate_index_bps", "300");
  const Case cases[] = {{"deposit_max_rate_basis_points", fixed}, {"rate_index_bps", variable}};
  for (const Case& k : cases) {
    const std::string key = k.key;
    // Only the one meta key fails. Other settings that the offer needs are still read, so the
    // error can be traced to this key.
    w.db->set_store_fault(state::StoreFault{{}, [key](state::Tree t, state::ByteView b) -> std::optional<std::string> {
      if (t == state::Tree::meta && std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == key)
        return "disk read failed";
      return std::nullopt;
    }});
    auto r = send(lender(), {Action(k.offer)});
    w.db->set_store_fault({});
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().message().find("disk read failed"), std::string::npos) << key << ": " << r.error().message();
  }
}

class LoanDailySweepMends : public LoanWorld {};

// A borrower that could never spend what the sweep would release is found before the
// transition: its loan stays in its window with its escrow, and the loans after it in key
// order are still activated.
TEST_F(LoanDailySweepMends, AnUnreleasableBorrowerLeavesItsLoanAndNotTheRest) {
  // Two borrowers are used so that one can be made unpayable without affecting the other's loan.
  LoanOffer first = offer(1, 4'000'000'000);
  first.borrower_wallet = third().id;
  ok(lender(), {Action(first), Action(offer(2, 4'000'000'000))});
  ok(third(), {Action(accept(1))});
  ok(borrower(), {Action(accept(2))});
  auto sealed = w.db->get_account(third().id);
  ASSERT_TRUE(sealed && *sealed);
  // The account is altered only after its owner has accepted, since the acceptance has to be
  // signed under the old policy.
  records::Account locked = **sealed;
  locked.auth_policy = auth_policy::SingleSig{Bytes(1'312, 0)};
  ASSERT_TRUE(w.db->put_account(locked));
  // The account was written around the engine, so what the tracker holds is dropped before the
  // next transaction relies on it.
  w.engine->supply_tracker.forget();
  const Balance b0 = balance(borrower());
  SetReceivePolicy s;
  s.new_policy = 1;
  // The lender sends the transaction that triggers the sweep, because the third wallet can no
  // longer sign. The step of 400,000 seconds takes both loans past their windows.
  ok(lender(), {Action(s)}, 400'000);
  EXPECT_EQ(records::member_text(doc(1), "status"), "accepted_pending_rescission");
  EXPECT_TRUE(escrow(1));
  // Loan 2 comes after the blocked loan, so its activation shows that the sweep went on instead of
  // stopping or failing the whole transaction.
  EXPECT_EQ(records::member_text(doc(2), "status"), "active");
  EXPECT_EQ(balance(borrower()), b0 + 4'000'000'000);
  expect_supply_whole();
}

}  // namespace loan_mend_cases
}  // namespace
}  // namespace tesmir::engine::testing
