// A running loan's servicing through signed transactions on the development genesis:
// default records and cures, write-offs, payer updates and lender memos, payoff, completion
// and exit. The third development seat serves as the network's executor.
#include "state/db_trees.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/loan_world.hpp"

namespace tesmir::engine::testing {
namespace {
namespace loan_servicing_cases {

// Runs loans through their servicing by sending signed actions and reading back status, balances
// and stored records. A case opens a loan by offer and acceptance, then may rewrite the stored
// document to reach a state, such as an overdue stage, without living through it. Lender, borrower
// and a third wallet, named here as executor, send the actions, and the exact refusal text shows
// which rule stopped one. The store and the clock carry over between steps, so their order
// matters. Servicing actions state whole QV while balances are in velkins, 1'000'000 to the QV.
class ServicingWorld : public LoanWorld {
 protected:
  void SetUp() override {
    LoanWorld::SetUp();
    put_meta("kerta_executor_wallet", third().id.to_b58());
  }
  // An active loan of `principal` velkins accepted by the borrower, below the de minimis line.
  void active_loan(std::uint8_t n, u128 principal, std::uint32_t rate = 0) {
    // Offer and acceptance go through real transactions, so the document holds what they write,
    // such as accepted_at, which the payoff case reads back. With the default rate of 0, later
    // balance checks see principal alone.
    ok(lender(), {Action(offer(n, principal, rate))});
    ok(borrower(), {Action(accept(n))});
    ASSERT_EQ(records::member_text(doc(n), "status"), "active");
  }
  // One stage due at `due` with a grace period of `grace_days`.
  void give_stage(std::uint8_t n, std::uint64_t due, std::uint64_t grace_days) {
    json::Value d = doc(n);
    auto stage = json::parse("[{\"amount_qv\":1,\"due_at\":" + std::to_string(due) +
                             ",\"pay_as\":\"FixedQV\",\"payment_type\":\"BulletFinal\",\"stage_index\":0}]");
    ASSERT_TRUE(stage);
    records::set_member(d, "stages", *stage);
    records::set_member(d, "grace_period_days", json::Value(grace_days));
    put_doc(n, d);
  }
  // The 77 cannot be mistaken for the test's clock, so a status that shows it proves that the
  // default time is taken from the record itself.
  static DefaultRecord default_of(std::uint8_t n) {
    DefaultRecord r;
    r.loan_id = loan_id_of(n);
    r.days_overdue = 3;
    r.defaulted_at = 77;
    return r;
  }
  void set_status(std::uint8_t n, std::string_view json_status) {
    json::Value d = doc(n);
    // The status comes as JSON text because it has two shapes: a plain string, quotes included, or
    // an object such as {"Defaulted":{"defaulted_at":1}}. Writing it here changes the document
    // alone and leaves no default record behind.
    auto s = json::parse(json_status);
    ASSERT_TRUE(s);
    records::set_member(d, "status", *s);
    put_doc(n, d);
  }
  Bytes sign(const DevKey& k, const Bytes32& digest) {
    auto sig = crypto::mldsa44::sign(k.secret_key, digest);
    EXPECT_TRUE(sig);
    return sig ? Bytes(sig->begin(), sig->end()) : Bytes{};
  }
};

// ---------------------------------------------------------------------------------------

// The daily servicer is held back: it would collect the due bullet from the borrower's
// balance before the default record could name it.
VerbResult servicer_held(const SweepArgs&) { return {}; }
class LoanDefaultRecords : public ServicingWorld {
 protected:
  void SetUp() override {
    ServicingWorld::SetUp();
    // With the sweep replaced by one that does nothing, an overdue stage stays unpaid until a
    // default record can name it. The other servicing cases keep the real sweep.
    ASSERT_TRUE(w.engine->override_sweep("sweep_loan_rules", &servicer_held));
  }
};

TEST_F(LoanDefaultRecords, DelinquencyTheDailyStampAndTheExactCure) {
  active_loan(1, 1'000'000'000);
  const Timestamp due = now + 1'000;
  give_stage(1, static_cast<std::uint64_t>(due), 1);
  // Due plus grace is not yet past due; one second later it is.
  auto r = send_at(third(), {Action(default_of(1))}, due + 86'400);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TesmirError::DefaultNotYetDelinquent());
  EXPECT_EQ(refused(lender(), {Action(default_of(1))}), "action restricted to KERTA executor wallet");
  DefaultRecord early = default_of(1);
  early.days_overdue = 0;
  EXPECT_EQ(refused(third(), {Action(early)}), TesmirError::DefaultNotOverdue().message());
  DefaultRecord wide = default_of(1);
  // Stages count from 0, so on a loan with one stage the index 1 is the first out of range.
  wide.missed_stage_index = 1;
  EXPECT_EQ(refused(third(), {Action(wide)}), "missed_stage_index 1 out of range (loan has 1 stages)");
  ASSERT_TRUE(send_at(third(), {Action(default_of(1))}, due + 86'401));
  // send_at leaves its time in now, so this keeps the moment of the first default, from which the
  // one-day limit is counted further down.
  const Timestamp first = now;
  EXPECT_EQ(status(1), "{\"Defaulted\":{\"defaulted_at\":77}}");
  auto stored = state::get_loan_default(*w.db, loan_id_of(1));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->days_overdue, 3u);

  // A cure one velkin off the outstanding principal is refused; the exact one reinstates.
  LoanReinstatement cure;
  cure.loan_id = loan_id_of(1);
  cure.cure_amount_qv = 999;
  // The new stage keeps the old due date, which has already passed. The reinstated loan is thus
  // overdue again at once, and the second default below is held back by the daily limit alone.
  cure.new_stages = {LoanPaymentStage{static_cast<std::uint64_t>(due), 1, PayAsDenomination::FixedQV,
                                      LoanPaymentType::BulletFinal, 0}};
  EXPECT_EQ(refused(borrower(), {Action(cure)}), "exact cure amount required");
  cure.cure_amount_qv = 1'000;
  // The cure of 1'000 QV is 1'000'000'000 velkins, the whole principal, and goes from borrower to
  // lender in one step. The equalities are exact, so a fee taken from either balance would fail
  // them.
  const Balance l0 = balance(lender()), b0 = balance(borrower());
  ok(borrower(), {Action(cure)});
  EXPECT_TRUE(status(1).starts_with("{\"Reinstated\":")) << status(1);
  EXPECT_EQ(balance(lender()), l0 + 1'000'000'000);
  EXPECT_EQ(balance(borrower()), b0 - 1'000'000'000);

  // The next default of the loan waits a whole day after the first.
  r = send_at(third(), {Action(default_of(1))}, first + 86'399);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TesmirError::DefaultRateLimited());
  ASSERT_TRUE(send_at(third(), {Action(default_of(1))}, first + 86'400));
  // The row holds the time of the latest accepted default, so the day starts anew from there. Had
  // the refused attempt at 86'399 moved it, the send one second later would have been refused too.
  EXPECT_EQ(meta("rl:default:" + crypto::hex_encode(loan_id_of(1))), std::to_string(first + 86'400));

  // The cure is named in whole QV and the principal kept in velkins: a principal one velkin
  // past a whole QV matches no cure, neither the QV that falls one velkin short nor the next.
  active_loan(2, 1'000'000'001);
  // Planting the status skips the default record and leaves the amount as the ground for refusal:
  // 1'000 QV is 1 velkin short and 1'001 QV is 999'999 too many.
  set_status(2, "{\"Defaulted\":{\"defaulted_at\":77}}");
  LoanReinstatement odd = cure;
  odd.loan_id = loan_id_of(2);
  for (std::uint64_t qv : {1'000u, 1'001u}) {
    odd.cure_amount_qv = qv;
    EXPECT_EQ(refused(borrower(), {Action(odd)}), "exact cure amount required") << qv;
  }
  expect_supply_whole();
}

TEST_F(LoanDefaultRecords, AServicerWhoIsTheLenderCannotRecordADefault) {
  active_loan(1, 1'000'000);
  give_stage(1, static_cast<std::uint64_t>(now - 200'000), 0);
  json::Value d = doc(1);
  // With a servicer named in the document, the lender no longer gets the executor text but is
  // turned away for servicing its own loan.
  records::set_member(d, "servicer", json::Value(lender().id.to_b58()));
  put_doc(1, d);
  EXPECT_EQ(refused(lender(), {Action(default_of(1))}),
            "Servicer independence: lender cannot self-service a default record");
  // d still holds the earlier document, so this write replaces the lender as servicer and adds the
  // suspension. The borrower, now the servicer, gets as far as the forbearance check; no reason
  // was stored, hence "(no reason)".
  records::set_member(d, "servicer", json::Value(borrower().id.to_b58()));
  records::set_member(d, "suspended", json::Value(true));
  put_doc(1, d);
  EXPECT_EQ(refused(borrower(), {Action(default_of(1))}),
            "Default record publication blocked: loan is under forbearance (no reason)");
}

// ---------------------------------------------------------------------------------------

class LoanWriteOffs : public ServicingWorld {};

TEST_F(LoanWriteOffs, AV1WriteOffStatesTheRoundedUpBalance) {
  open_loan_rules(now);
  ok(lender(), {Action(v1_offer(1, 3))});
  ok(borrower(), {Action(accept(1))});
  json::Value d = doc(1);
  // Of 3 QV, 999'999 velkins are marked repaid, which leaves 2'000'001, one velkin above 2 QV.
  // Rounding up gives 3, so stating 2 is refused; with 1'000'000 repaid, 2 would be exact.
  records::set_member(d, "principal_repaid_velkins", json::Value(std::uint64_t{999'999}));
  records::set_member(d, "status", json::Value("defaulted"));
  put_doc(1, d);
  LoanWriteOff off{loan_id_of(1), 2, 5, std::nullopt};
  EXPECT_EQ(refused(lender(), {Action(off)}),
            "loan_rules_v1: the write-off states 2 QV outstanding; the loan owes 3 QV (rounded up)");
  off.outstanding_balance_qv = 3;
  EXPECT_EQ(refused(borrower(), {Action(off)}), "operation not permitted under current auth policy");
  ok(lender(), {Action(off)});
  // A v1 write-off is stamped with the clock, and the 5 given in the action does not show up. The
  // earlier-rules case below keeps its 5.
  EXPECT_EQ(status(1), "{\"WrittenOff\":{\"outstanding_qv\":3,\"written_off_at\":" + std::to_string(now) + "}}");
  // v1 loans have their defaults and completions recorded by the network's own rule.
  EXPECT_EQ(refused(third(), {Action(default_of(1))}),
            "loan_rules_v1: DefaultRecord does not apply to this loan: its default, cure and completion are recorded "
            "by the network's own rule");
}

TEST_F(LoanWriteOffs, AnEarlierRulesWriteOffKeepsTheStatedFigures) {
  active_loan(1, 1'000'000);
  EXPECT_EQ(refused(lender(), {Action(LoanWriteOff{loan_id_of(1), 1, 5, std::nullopt})}), "loan is not in default");
  set_status(1, "{\"Defaulted\":{\"defaulted_at\":1}}");
  // 9 QV is stated on a loan of 1 QV and goes through: under the earlier rules the stated balance
  // is not held against the principal, and the date is kept as given.
  ok(lender(), {Action(LoanWriteOff{loan_id_of(1), 9, 5, std::string("gone")})});
  EXPECT_EQ(status(1), "{\"WrittenOff\":{\"outstanding_qv\":9,\"written_off_at\":5}}");
  EXPECT_EQ(records::member_text(doc(1), "memo"), "gone");
}

// A secured v1 loan: only its borrower accepts it, posting the collateral, and a write-off
// gives the collateral back; a borrower who could never spend it again keeps the loan in
// default with its collateral held, refused with a loan-rules text.
TEST_F(LoanWriteOffs, ASecuredLoansCollateralGoesBackToItsBorrower) {
  open_loan_rules(now);
  auto secured = [&](std::uint8_t n) {
    LoanOffer o = v1_offer(n, 5);
    // The terms travel inside the memo: a header, then JSON with one payment of 5 QV, the offered
    // amount, and 2 QV of collateral. The payment is due 1'000'000 s ahead, so nothing is overdue
    // while the case runs.
    o.memo = std::string(records::kLoanTermsHeader) + "{\"payments\":[[" + std::to_string(now + 1'000'000) +
             ",5]],\"collateral_qv\":2}";
    return o;
  };
  ok(lender(), {Action(secured(1)), Action(secured(2))});
  EXPECT_EQ(refused(third(), {Action(accept(1))}),
            "loan_rules_v1: a secured loan is accepted by the borrower, who posts the collateral");
  ok(borrower(), {Action(accept(1)), Action(accept(2))});
  // Both loans hold their own 2 QV before either is written off. Loan 1 is then settled while the
  // borrower can take the collateral back, loan 2 after the borrower's account has been changed.
  for (std::uint8_t n : {1, 2}) {
    auto held = state::read_loan_collateral(*w.db, loan_id_of(n));
    ASSERT_TRUE(held && *held) << int(n);
    EXPECT_EQ((*held)->owner, borrower().id.to_b58());
    EXPECT_EQ((*held)->amount_velkins, 2'000'000u);
    set_status(n, "{\"Defaulted\":{\"defaulted_at\":1}}");
  }
  const Balance b0 = balance(borrower());
  ok(lender(), {Action(LoanWriteOff{loan_id_of(1), 5, 0, std::nullopt})});
  EXPECT_EQ(balance(borrower()), b0 + 2'000'000);
  auto gone = state::read_loan_collateral(*w.db, loan_id_of(1));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  auto sealed = w.db->get_account(borrower().id);
  ASSERT_TRUE(sealed && *sealed);
  records::Account locked = **sealed;
  locked.auth_policy = auth_policy::SingleSig{Bytes(1'312, 0)};
  ASSERT_TRUE(w.db->put_account(locked));
  w.engine->supply_tracker.forget();
  EXPECT_EQ(refused(lender(), {Action(LoanWriteOff{loan_id_of(2), 5, 0, std::nullopt})}),
            "loan_rules_v1: the collateral's owner is unreleasable: " + borrower().id.to_b58());
  // The refusal must leave nothing half done: the collateral is still held, the status is still
  // Defaulted and the supply still adds up.
  auto kept = state::read_loan_collateral(*w.db, loan_id_of(2));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(status(2), "{\"Defaulted\":{\"defaulted_at\":1}}");
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class LoanPayerChanges : public ServicingWorld {};

TEST_F(LoanPayerChanges, LenderMemosAreCutAtFiveHundredTwelveCharacters) {
  active_loan(1, 1'000'000);
  std::string memo;
  for (int i = 0; i < 600; ++i) memo += "\xC3\xA9";  // 600 two-byte characters
  LenderMemo m{loan_id_of(1), loan_id_of(9), memo, {}};
  EXPECT_EQ(refused(borrower(), {Action(m)}), "operation not permitted under current auth policy");
  ok(lender(), {Action(m)});
  const std::string key = state::lender_memo_key(loan_id_of(1), loan_id_of(9));
  auto raw = w.db->get(state::Tree::loan_memos, Bytes(key.begin(), key.end()));
  ASSERT_TRUE(raw && *raw);
  auto stored = json::parse(std::string((*raw)->begin(), (*raw)->end()));
  ASSERT_TRUE(stored);
  // 512 characters of two bytes each are 1'024 bytes. A cut at 512 bytes would keep just 256 of
  // them, so two-byte characters tell the two limits apart.
  EXPECT_EQ(records::member_text(*stored, "memo"), memo.substr(0, 1'024));
  EXPECT_EQ(records::member_text(*stored, "default_record_id"), crypto::hex_encode(loan_id_of(9)));
  EXPECT_EQ(refused(lender(), {Action(m)}), "duplicate lender memo for this default record");
}

TEST_F(LoanPayerChanges, BothPartiesSignAPayerUpdate) {
  active_loan(1, 1'000'000);
  LoanPayerUpdate u;
  u.loan_id = loan_id_of(1);
  u.update = payer_update_action::Add{third().id, std::string("aunt")};
  const std::string text = records::payer_update_json(u.update);
  // The digest covers the loan id, the update as JSON text, and an optional text as a presence
  // flag followed by the text. Both parties sign this one digest, so a change in how the JSON is
  // written would void both signatures.
  const Bytes32 digest =
      typed_signing_digest(*w.db, "payer_update", {u.loan_id, loans::text_view(text), loans::flag_of(false),
                                                          loans::text_view("")});
  u.lender_signature = sign(lender(), digest);
  // The borrower sends this transaction, yet that does not replace the signature field: consent is
  // read from the action itself.
  EXPECT_EQ(refused(borrower(), {Action(u)}), "Invalid borrower signature on payer update");
  u.borrower_signature = sign(borrower(), digest);
  ok(borrower(), {Action(u)});
  const std::string once = records::loan_document_text(*doc(1).find("authorized_payers"));
  EXPECT_EQ(once, "[{\"description\":\"aunt\",\"wallet\":\"" + third().id.to_b58() + "\"}]");
  ok(lender(), {Action(u)});  // adding a listed wallet changes nothing
  EXPECT_EQ(records::loan_document_text(*doc(1).find("authorized_payers")), once);

  set_status(1, "\"declined\"");
  EXPECT_EQ(refused(lender(), {Action(u)}), "LoanPayerUpdate requires loan status active or pending, got 'declined'");
  // An object status has no text to show, so the message ends in got '', and the update is refused
  // all the same.
  set_status(1, "{\"Defaulted\":{\"defaulted_at\":1}}");
  EXPECT_EQ(refused(lender(), {Action(u)}), "LoanPayerUpdate requires loan status active or pending, got ''");
}

TEST_F(LoanPayerChanges, DeclineAndWithdrawalNeedTheirPartysConsent) {
  ok(lender(), {Action(offer(1, 5'000'000)), Action(offer(2, 5'000'000))});
  LoanDecline decline{loan_id_of(1), std::nullopt, 9, {}};
  EXPECT_EQ(refused(borrower(), {Action(decline)}), "Invalid borrower signature");
  EXPECT_EQ(refused(third(), {Action(decline)}), "operation not permitted under current auth policy");
  decline.borrower_signature = sign(borrower(), typed_signing_digest(
                                                    *w.db, "loan_decline",
                                                    {decline.loan_id, le64(9), loans::flag_of(false), loans::text_view("")}));
  ok(borrower(), {Action(decline)});
  EXPECT_EQ(records::member_text(doc(1), "status"), "declined");
  EXPECT_FALSE(doc(1).find("decline_reason"));
  // An unknown loan declines as a no-op that still counts against the sender's day.
  ok(borrower(), {Action(LoanDecline{loan_id_of(7), std::nullopt, 1, {}})});
  auto window = state::read_loan_rate_window(*w.db, borrower().id.to_b58());
  ASSERT_TRUE(window);
  // The two entries are the accepted decline and the no-op; the borrower's unsigned decline,
  // refused at the start, is not counted.
  EXPECT_EQ(window->size(), 2u);

  LoanOfferWithdrawn back{loan_id_of(1), std::string("late"), 4, {}};
  back.lender_signature = sign(lender(), typed_signing_digest(
                                             *w.db, "loan_offer_withdrawn",
                                             {back.loan_id, le64(4), loans::flag_of(true), loans::text_view("late")}));
  const std::string before = doc_text(1);
  ok(lender(), {Action(back)});  // a declined offer stays as it is
  EXPECT_EQ(doc_text(1), before);
  // The digest covers the loan id, so the withdrawal signed for loan 1 has to be signed again for
  // loan 2.
  back.loan_id = loan_id_of(2);
  back.lender_signature = sign(lender(), typed_signing_digest(
                                             *w.db, "loan_offer_withdrawn",
                                             {back.loan_id, le64(4), loans::flag_of(true), loans::text_view("late")}));
  ok(lender(), {Action(back)});
  EXPECT_EQ(records::member_text(doc(2), "status"), "withdrawn");
  // Here the signature made for loan 1 is kept, and the decline of loan 2 fails on it.
  decline.loan_id = loan_id_of(2);
  EXPECT_EQ(refused(borrower(), {Action(decline)}), "Invalid borrower signature");
}

// ---------------------------------------------------------------------------------------

class LoanPayoffs : public ServicingWorld {};

TEST_F(LoanPayoffs, APayoffSettlesPrincipalAndInterestWithTheCreditor) {
  active_loan(1, 1'000'000'000, 500);
  // Interest runs from the acceptance, so the payoff is sent 31'536'000 s, or 365 days, after it.
  // 1'000'000'000 velkins at rate 500, which works out as 5%, then bear 50'000'000 of interest.
  const Timestamp accepted = *records::member_i64(doc(1), "accepted_at");
  const Balance l0 = balance(lender()), b0 = balance(borrower());
  EXPECT_EQ(refused(borrower(), {Action(LoanEarlyPayoff{loan_id_of(1), 999, std::nullopt})}),
            "loan early payoff amount mismatch");
  // The action states the principal, 1'000 QV, and the interest is taken from the borrower on top
  // of it. The repaid figure checked below stops at the principal as well.
  auto r = send_at(borrower(), {Action(LoanEarlyPayoff{loan_id_of(1), 1'000, std::string("done")})}, accepted + 31'536'000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(balance(lender()), l0 + 1'050'000'000);
  EXPECT_EQ(balance(borrower()), b0 - 1'050'000'000);
  EXPECT_EQ(status(1), "{\"EarlyPayoff\":{\"paid_off_at\":" + std::to_string(now) + "}}");
  EXPECT_EQ(records::member_u64(doc(1), "principal_repaid_velkins"), 1'000'000'000u);
  EXPECT_EQ(refused(borrower(), {Action(LoanEarlyPayoff{loan_id_of(1), 0, std::nullopt})}), "loan is not active");
  expect_supply_whole();
}

TEST_F(LoanPayoffs, OnlyTheExecutorCompletesALoan) {
  active_loan(1, 1'000'000);
  LoanCompletion c{loan_id_of(1), 1, 55, 1, ""};
  EXPECT_EQ(refused(lender(), {Action(c)}), "action restricted to KERTA executor wallet");
  ok(third(), {Action(c)});
  EXPECT_EQ(status(1), "{\"Completed\":{\"completed_at\":55}}");
  // A payoff of a loan whose principal is not whole QV can never match.
  active_loan(2, 1'500'000);
  // 1 QV falls 500'000 velkins short of the 1'500'000 owed, and 2 QV goes 500'000 over.
  EXPECT_EQ(refused(borrower(), {Action(LoanEarlyPayoff{loan_id_of(2), 1, std::nullopt})}),
            "loan early payoff amount mismatch");
  EXPECT_EQ(refused(borrower(), {Action(LoanEarlyPayoff{loan_id_of(2), 2, std::nullopt})}),
            "loan early payoff amount mismatch");
}

// ---------------------------------------------------------------------------------------

class LoanExits : public ServicingWorld {};

TEST_F(LoanExits, ExitRightsDecideWhoMayEndTheLoan) {
  LoanOffer mutual = offer(1, 1'000'000);
  loan_type::Revolving rev;
  // rev is copied into each offer, so changing its exit rights for the second leaves the first on
  // mutual consent. Offer 3 keeps its own loan type, under which either party may exit.
  rev.exit_rights = exit_rights::MutualConsent{};
  mutual.loan_type = rev;
  LoanOffer lender_only = offer(2, 1'000'000);
  rev.exit_rights = exit_rights::LenderOnly{CallValuationBasis::Par};
  lender_only.loan_type = rev;
  ok(lender(), {Action(mutual), Action(lender_only), Action(offer(3, 2'000'000))});
  ok(borrower(), {Action(accept(1)), Action(accept(2)), Action(accept(3))});
  EXPECT_EQ(refused(lender(), {Action(LoanExit{loan_id_of(1), {}})}),
            "ExitRights violation: mutual consent required — unilateral exit not permitted");
  // This refusal leaves loan 2 open, so the lender's exit at the end still has a loan to close.
  EXPECT_EQ(refused(borrower(), {Action(LoanExit{loan_id_of(2), {}})}),
            "ExitRights violation: only the lender may exit this loan");
  EXPECT_EQ(refused(third(), {Action(LoanExit{loan_id_of(3), {}})}), "operation not permitted under current auth policy");
  // Either party: the lender's exit takes the borrower's principal without its signature.
  const Balance l0 = balance(lender()), b0 = balance(borrower());
  ok(lender(), {Action(LoanExit{loan_id_of(3), {}})});
  EXPECT_EQ(balance(lender()), l0 + 2'000'000);
  EXPECT_EQ(balance(borrower()), b0 - 2'000'000);
  EXPECT_EQ(status(3), "{\"Closed\":{\"closed_at\":" + std::to_string(now) + "}}");
  ok(lender(), {Action(LoanExit{loan_id_of(2), {}})});
  expect_supply_whole();
}

}  // namespace loan_servicing_cases
}  // namespace
}  // namespace tesmir::engine::testing
