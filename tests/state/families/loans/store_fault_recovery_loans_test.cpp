// The read-fault differential (state/engine/store_fault_differential.hpp) over every loan
// verb under the earlier loan rules: offers and their replies (acceptance at once and in the
// rescission window, decline, withdrawal, rescission cancelled and waived), servicing (payer
// update, lender memo, default record and cure, write-off, payoff, completion, exit), the
// charge-off, forbearance and servicers, authority grants and obligation edits, friendly loans
// repaid, cancelled and written off, and each refused loan and credit verb. Seat 0 lends, seat
// 1 borrows and seat 2 serves as the network's executor.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>

#include "core/json/json.hpp"
#include "state/engine/services.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/families/loans/common.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace loans_corpus_cases {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

Bytes32 loan(std::uint8_t n) {
  Bytes32 b{};
  b[0] = 0x4C;
  b[1] = n;
  b[31] = 0x39;
  return b;
}
std::string hex_loan(std::uint8_t n) { return crypto::hex_encode(loan(n)); }

LoanOffer offer(const Chain& c, std::uint8_t n, std::uint64_t principal) {
  LoanOffer o;
  o.loan_id = loan(n);
  o.lender_wallet = c.key(0).id;
  o.borrower_wallet = c.key(1).id;
  o.principal_velkins = principal;
  o.interest_rate = interest_rate::Fixed{0};
  o.loan_type = loan_type::FixedSchedule{};
  o.payment_source_policy = payment_source_policy::Open{};
  o.maturity = MaturityMode::Perpetual;
  return o;
}
Action accept(std::uint8_t n) {
  LoanAcceptance a;
  a.loan_id = loan(n);
  a.age_confirmed = true;
  return Action(a);
}
Bytes sign(const DevKey& k, const Id32& digest) {
  auto sig = crypto::mldsa44::sign(k.secret_key, digest);
  EXPECT_TRUE(sig);
  return sig ? Bytes(sig->begin(), sig->end()) : Bytes{};
}
Id32 digest(const Chain& c, std::string_view domain, std::initializer_list<std::span<const std::uint8_t>> values) {
  auto d = typed_signing_digest(*c.answering.db, domain, values);
  EXPECT_TRUE(d);
  return d ? *d : Id32{};
}

// A loan document as a planted record leaves it: the two parties, its creation and status.
std::function<std::function<void(World&)>(Chain&)> plant_doc(Bytes32 id, std::string status, std::int64_t age_days = 0,
                                                             std::string extra = "") {
  return [=](Chain& c) -> std::function<void(World&)> {
    const std::string text = fmt::format(R"({{"borrower_wallet":"{}","created_at":{},"lender_wallet":"{}","status":{}{}}})",
                                         c.key(1).id.to_b58(), c.now - age_days * 86'400, c.key(0).id.to_b58(), status, extra);
    return [id, text](World& w) {
      auto d = json::parse(text);
      ASSERT_TRUE(d) << text;
      ASSERT_TRUE(state::put_loan_bytes(*w.db, id, records::loan_document_bytes(*d)));
    };
  };
}

// The running loan `n` given one stage of 1 QV due long ago with no grace: past due at once.
std::function<std::function<void(World&)>(Chain&)> overdue_stage(std::uint8_t n) {
  return [n](Chain& c) -> std::function<void(World&)> {
    const std::uint64_t due = static_cast<std::uint64_t>(c.now - 200'000);
    return [n, due](World& w) {
      auto raw = w.db->get(state::Tree::loans, loan(n));
      ASSERT_TRUE(raw && *raw);
      auto d = records::parse_loan_document(**raw);
      ASSERT_TRUE(d);
      auto stage = json::parse("[{\"amount_qv\":1,\"due_at\":" + std::to_string(due) +
                               ",\"pay_as\":\"FixedQV\",\"payment_type\":\"BulletFinal\",\"stage_index\":0}]");
      ASSERT_TRUE(stage);
      records::set_member(*d, "stages", *stage);
      records::set_member(*d, "grace_period_days", json::Value(std::uint64_t{0}));
      ASSERT_TRUE(state::put_loan_bytes(*w.db, loan(n), records::loan_document_bytes(*d)));
    };
  };
}

FriendlyLoanCreate friendly(const Chain& c) {
  FriendlyLoanCreate f;
  f.borrower_email_hash.fill(0xE1);
  f.borrower_wallet = c.key(1).id;
  f.principal_anchor_cents = 1;
  f.locked_qv_anchor_rate_cents = 7;
  f.term_days = 5;
  f.escrow_velkins = 214'286;
  f.repayment_base_address = "0xrepay";
  f.claim_token = std::string(kToken);
  return f;
}

Corpus corpus() {
  CorpusBuilder b;
  // Offers: 1 accepted at once and serviced, 2 declined, 3 withdrawn, 4 and 5 in their
  // rescission window (past the de minimis line), 6 paid off, 7 completed, 8 exited, 9
  // defaulted and cured.
  Step& offers = b.add("loans", "offers for every reply", 0, [](Chain& c) {
    std::vector<Action> v;
    for (std::uint8_t n : {1, 2, 3, 6, 7, 9}) v.push_back(Action(offer(c, n, 1'000'000)));
    for (std::uint8_t n : {4, 5}) v.push_back(Action(offer(c, n, 4'000'000'000)));
    LoanOffer either = offer(c, 8, 2'000'000);
    v.push_back(Action(either));
    return v;
  });
  offers.before = [](World& w) {
    const auto executor = w.keys[2].id.to_b58();
    ASSERT_TRUE(w.db->put_meta("kerta_executor_wallet", text(executor)));
  };
  b.add("loans", "the offers accepted", 1, [](Chain&) {
    std::vector<Action> v;
    for (std::uint8_t n : {1, 4, 5, 6, 7, 8, 9}) v.push_back(accept(n));
    return v;
  });
  b.add("loans", "an offer declined", 1, [](Chain& c) {
    LoanDecline d{loan(2), std::nullopt, 9, {}};
    d.borrower_signature = sign(c.key(1), digest(c, "loan_decline", {d.loan_id, le64(9), loans::flag_of(false),
                                                                      loans::text_view("")}));
    return one(Action(d));
  });
  b.add("loans", "an offer withdrawn", 0, [](Chain& c) {
    LoanOfferWithdrawn w{loan(3), std::string("late"), 4, {}};
    w.lender_signature = sign(c.key(0), digest(c, "loan_offer_withdrawn", {w.loan_id, le64(4), loans::flag_of(true),
                                                                            loans::text_view("late")}));
    return one(Action(w));
  });
  b.add("loans", "a rescission cancelled and another waived", 1, [](Chain&) {
    std::vector<Action> v;
    v.push_back(Action(LoanRescissionCancel{hex_loan(4), "the borrower", std::nullopt}));
    v.push_back(Action(LoanRescissionWaive{hex_loan(5), "the borrower"}));
    return v;
  });
  b.add("loans", "a payer added by both parties", 1, [](Chain& c) {
    LoanPayerUpdate u;
    u.loan_id = loan(1);
    u.update = payer_update_action::Add{c.key(2).id, std::string("aunt")};
    const std::string update = records::payer_update_json(u.update);
    const Id32 d = digest(c, "payer_update", {u.loan_id, loans::text_view(update), loans::flag_of(false), loans::text_view("")});
    u.lender_signature = sign(c.key(0), d);
    u.borrower_signature = sign(c.key(1), d);
    return one(Action(u));
  });
  b.add("loans", "a lender memo", 0, [](Chain&) { return one(Action(LenderMemo{loan(1), loan(99), "note", {}})); });
  b.add("loans", "a loan paid off early", 1, [](Chain&) { return one(Action(LoanEarlyPayoff{loan(6), 1, std::string("done")})); });
  b.add("loans", "a loan completed by the executor", 2,
        [](Chain&) { return one(Action(LoanCompletion{loan(7), 1, 55, 1, ""})); });
  b.add("loans", "a loan exited by its lender", 0, [](Chain&) { return one(Action(LoanExit{loan(8), {}})); });
  b.add("loans", "a default recorded by the executor", 2, [](Chain&) {
    DefaultRecord r;
    r.loan_id = loan(9);
    r.days_overdue = 3;
    r.defaulted_at = 77;
    return one(Action(r));
  }).plant = overdue_stage(9);
  b.add("loans", "the default cured", 1, [](Chain& c) {
    LoanReinstatement cure;
    cure.loan_id = loan(9);
    cure.cure_amount_qv = 1;
    cure.new_stages = {LoanPaymentStage{static_cast<std::uint64_t>(c.now + 1'000'000), 1, PayAsDenomination::FixedQV,
                                        LoanPaymentType::BulletFinal, 0}};
    return one(Action(cure));
  });
  b.add("loans", "a defaulted loan written off", 0, [](Chain&) {
    return one(Action(LoanWriteOff{loan(10), 9, 5, std::string("gone")}));
  }).plant = plant_doc(loan(10), R"({"Defaulted":{"defaulted_at":1}})");
  b.add("loans", "a year-old loan charged off", 0, [](Chain&) {
    LoanChargeOff o;
    o.loan_id = loan(11);
    o.charged_off_amount_qv_velkins = 123;
    o.reason = charge_off_reason::InsolvencyConfirmed{};
    return one(Action(o));
  }).plant = plant_doc(loan(11), "\"active\"", 366);
  b.add("loans", "a servicer assigned", 0, [](Chain& c) {
    return one(Action(LoanServicerAssign{hex_loan(12), c.key(2).id.to_b58()}));
  }).plant = plant_doc(loan(12), "\"active\"");
  b.add("loans", "forbearance set by the servicer", 2,
        [](Chain&) { return one(Action(LoanForbearanceSet{hex_loan(12), true, "relief", std::nullopt})); });
  b.add("loans", "the servicer revoked", 0, [](Chain&) { return one(Action(LoanServicerRevoke{hex_loan(12)})); });

  // Obligation edits on planted documents.
  b.add("loans", "an obligation transferred", 0, [](Chain& c) {
    ObligationTransfer t;
    t.obligation_id = TxId{loan(13)};
    t.from_wallet = c.key(0).id;
    t.to_wallet = c.key(2).id;
    t.consideration_qv = 5;
    t.signed_by = c.key(0).id;
    return one(Action(t));
  }).plant = plant_doc(loan(13), "\"active\"");
  b.add("loans", "an obligation tranched, made public and freed", 0, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(Action(ObligationTranche{TxId{loan(14)}, 12, 100, {}, c.key(0).id}));
    v.push_back(Action(TermsVisibilityUpdate{TxId{loan(14)}, c.key(0).id, TermsVisibility::Public}));
    v.push_back(Action(TransferFlagUpdate{TxId{loan(14)}, c.key(0).id, transfer_flag::Free{}}));
    return v;
  }).plant = plant_doc(loan(14), "\"active\"");
  b.add("loans", "a defaulted obligation retired", 1, [](Chain& c) {
    return one(Action(ObligationRetire{TxId{loan(15)}, c.key(1).id, 6'000, std::string("settled out of court")}));
  }).plant = plant_doc(loan(15), "\"defaulted\"");
  Step& grant = b.add("loans", "a tier-one authority grant", 0, [](Chain& c) {
    AuthorityGrantAction g;
    g.grantee_wallet = c.key(2).id;
    g.authority_type = AuthorityType::Tier1;
    g.max_coverage_ratio_bp = 1'000'000;
    g.max_investable_bp = 5'000;
    g.can_subgrant = true;
    g.subgrant_max_coverage_bp = 40'000;
    g.subgrant_max_invest_bp = 2'000;
    g.revocation_notice_seconds = 600;
    return one(Action(g));
  });
  grant.plant = [](Chain& c) -> std::function<void(World&)> {
    const std::string wallet = "\"" + c.key(0).id.to_b58() + "\"";
    return [wallet](World& w) { ASSERT_TRUE(w.db->put_meta("qvgc_bond_wallet", text(wallet))); };
  };
  b.add("loans", "the grant revoked", 0, [](Chain& c) {
    return one(Action(AuthorityRevokeAction{c.tx_of("a tier-one authority grant"), "limits breached"}));
  });

  // Friendly loans: one repaid through its servicer, one cancelled, one written off.
  for (const char* what : {"a friendly loan to repay", "a friendly loan to write off", "a friendly loan to cancel"})
    b.add("loans", what, 0, [](Chain& c) { return one(Action(friendly(c))); });
  b.add("loans", "two friendly loans accepted", 1, [](Chain& c) {
    std::vector<Action> v;
    for (const char* what : {"a friendly loan to repay", "a friendly loan to write off"}) {
      FriendlyLoanAccept a;
      a.loan_id = c.tx_of(what).bytes;
      a.claim_token = std::string(kToken);
      a.disbursement_election = disbursement_election::Usdc{"0x" + std::string(40, 'a')};
      v.push_back(Action(a));
    }
    return v;
  });
  b.add("loans", "a servicer for the friendly loan", 0,
        [](Chain& c) { return one(Action(LoanServicerAssign{crypto::hex_encode(c.tx_of("a friendly loan to repay").bytes), c.key(2).id.to_b58()})); });
  b.add("loans", "the friendly loan repaid through its servicer", 2,
        [](Chain& c) { return one(Action(FriendlyLoanRepay{c.tx_of("a friendly loan to repay").bytes, 1, "0xhash"})); });
  b.add("loans", "the unaccepted friendly loan cancelled", 0,
        [](Chain& c) { return one(Action(FriendlyLoanCancel{c.tx_of("a friendly loan to cancel").bytes, std::string("changed my mind")})); });
  b.add("loans", "the friendly loan past its date written off", 0,
        [](Chain& c) { return one(Action(FriendlyLoanWriteOff{c.tx_of("a friendly loan to write off").bytes})); }, 30 * 86'400);

  // The loan and credit verbs that refuse every instance, each with its own text.
  CreditHistoryPurge purge;
  purge.acknowledged_irreversible = true;
  for (Action a : {Action(ChannelOpen{}), Action(ChannelClose{}), Action(LoanTransfer{}), Action(CreditVisibilityUpdate{}),
                   Action(LoanFlagPost{}), Action(purge), Action(AccreditedLenderRegister{}),
                   Action(AccreditedLenderRevoke{}), Action(DrawRequest{}), Action(DrawApproval{}), Action(DrawDecline{}),
                   Action(PartialExit{hex_loan(1), 1, {}}), Action(CreditFacilityCreate{}), Action(CreditFacilityDraw{}),
                   Action(CreditFacilityRepay{}), Action(CreditFacilityTerminate{})}) {
    const std::string verb(a.verb_name());
    b.add("loans", verb + " refused", 0, [a](Chain&) { return one(a); }).applies = false;
  }
  return std::move(b.steps);
}

}  // namespace
}  // namespace loans_corpus_cases

Corpus loans_corpus() { return loans_corpus_cases::corpus(); }

namespace loans_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, EveryLoanVerb) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 3u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("loans") << "\n";
}

}  // namespace
}  // namespace loans_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
