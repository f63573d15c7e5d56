// Authority grants and the obligation edits of a loan document, through signed
// transactions: who may issue each tier and within which limits, the revocation notice,
// the owner and the transfer flag a transfer must satisfy (a Restricted flag with
// conditions no reader evaluates refuses), and retirement that never closes a loan in good
// standing or in its rescission window.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/engine/services.hpp"
#include "state/families/loans/loan_service_world.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::engine::testing {
namespace claim_cases {

namespace {

// Same scheme as a repeated byte with a fixed first one, so id_of(1) is 0B 01 01 and so on, and
// distinct n give distinct ids.
Bytes32 id_of(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  b[0] = 0x0B;
  return b;
}

// Plants loan documents with chosen statuses and builds the obligation actions with values that
// agree with each other, so that a test can spoil one member and know which rule answered.
class ObligationChain : public LoanServiceWorld {
 protected:
  // The extra text is spliced in directly after the status, so it must start with its own comma,
  // as in ,"retired_basis_points":1. An empty extra leaves a valid document.
  void plant(std::uint8_t n, std::string_view status, std::string_view extra = "") {
    put_doc_id(id_of(n), fmt::format(R"({{"borrower_wallet":"{}","lender_wallet":"{}","status":{}{}}})",
                                     borrower().id.to_b58(), lender().id.to_b58(), status, extra));
  }
  // A loan comes under v1 through a rules record stored under its id, next to the document, which
  // is not touched. The same planted loan can thus be tried before and after. A failed ASSERT here
  // leaves this helper only; the calling test goes on.
  void make_v1(std::uint8_t n) {
    records::LoanRulesV1 rules;
    rules.offered_at = now;
    ASSERT_TRUE(state::put_loan_rules_v1(*w.db, id_of(n), rules));
  }
  // The sender side is filled in twice, as from_wallet and as signed_by. They agree here, and a
  // test that wants them to differ changes one of them afterwards.
  ObligationTransfer transfer(std::uint8_t n, const DevKey& from, const DevKey& to, std::uint64_t consideration = 0) const {
    ObligationTransfer t;
    t.obligation_id = TxId{id_of(n)};
    t.from_wallet = from.id;
    t.to_wallet = to.id;
    t.consideration_qv = consideration;
    t.signed_by = from.id;
    return t;
  }
  // The retiring wallet is the borrower whoever sends the action, so sending this from the lender
  // tests the sender's permission and not the choice of wallet.
  ObligationRetire retire(std::uint8_t n, std::uint64_t bps) const {
    return ObligationRetire{TxId{id_of(n)}, borrower().id, bps, std::string("settled out of court")};
  }
};

TEST_F(ObligationChain, RetirementAccumulatesAndNeverClosesALoanInGoodStanding) {
  // Loan 1 is the one that may be retired; loans 2 to 4 hold the three standings that refuse: the
  // rescission window, reinstated and active.
  plant(1, "\"defaulted\"");
  plant(2, "\"accepted_pending_rescission\"");
  plant(3, R"({"Reinstated":{"reinstated_at":1}})");
  plant(4, "\"active\"");
  ok(borrower(), {Action(retire(1, 6'000))});
  EXPECT_EQ(records::member_text(doc_id(id_of(1)), "retirement_status"), "PartiallyRetired");
  EXPECT_EQ(records::member_u64(doc_id(id_of(1)), "retired_basis_points"), 6'000u);
  // 6,000 and 6,000 make 12,000 basis points, which is held at 10,000. Reaching the full share
  // changes the retirement status and also closes the loan at the time of this transaction.
  ok(borrower(), {Action(retire(1, 6'000))});
  EXPECT_EQ(records::member_text(doc_id(id_of(1)), "retirement_status"), "FullyRetired");
  EXPECT_EQ(records::member_u64(doc_id(id_of(1)), "retired_basis_points"), 10'000u);
  EXPECT_EQ(records::status_json_text(doc_id(id_of(1))), fmt::format(R"({{"Closed":{{"closed_at":{}}}}})", now));
  // A stored share at the top of its range caps at 10,000; the sum never wraps to a small one.
  plant(5, "\"defaulted\"", R"(,"retired_basis_points":18446744073709551615)");
  // Plain 64-bit addition would turn 18446744073709551615 + 1 into 0, and the loan would look as
  // if nothing had been retired.
  ok(borrower(), {Action(retire(5, 1))});
  EXPECT_EQ(records::member_u64(doc_id(id_of(5)), "retired_basis_points"), 10'000u);
  EXPECT_EQ(records::member_text(doc_id(id_of(5)), "retirement_status"), "FullyRetired");
  // One basis point is the smallest share that can be asked for, so the refusal depends on the
  // standing and not on the size.
  for (std::uint8_t n : {2, 3, 4})
    EXPECT_EQ(refused(borrower(), {Action(retire(n, 1))}),
              "OBLIGATION_RETIRE: cannot retire an active or in-good-standing obligation")
        << int(n);
  // Here the lender names itself, which satisfies the sender check, and the verb's own comparison
  // with the borrower refuses. The next case names the borrower but is sent by the lender, and the
  // auth policy refuses it.
  EXPECT_EQ(refused(lender(), {Action(ObligationRetire{TxId{id_of(1)}, lender().id, 1, std::nullopt})}),
            "OBLIGATION_RETIRE: retiring_wallet is not the borrower");
  EXPECT_EQ(refused(lender(), {Action(retire(1, 1))}), "operation not permitted under current auth policy");
  // Adding the rules record is enough to turn the verb off: the borrower sends the same kind of
  // action as before and gets the v1 text.
  make_v1(1);
  EXPECT_EQ(refused(borrower(), {Action(retire(1, 1))}),
            "loan_rules_v1: ObligationRetire is refused on this loan: it closes the debt without payment, at the "
            "borrower's word");
}

TEST_F(ObligationChain, ATransferFollowsTheOwnerAndTheRulesOfItsLoan) {
  plant(1, "\"active\"");
  plant(2, "\"active\"");
  make_v1(2);
  // The planted document has no current_owner, so the lender counts as the owner for the first
  // transfer. The price of 5 is written to the history entry.
  ok(lender(), {Action(transfer(1, lender(), third(), 5))});
  json::Value d = doc_id(id_of(1));
  EXPECT_EQ(records::member_text(d, "current_owner"), third().id.to_b58());
  ASSERT_TRUE(d.find("transfer_history") && d.find("transfer_history")->is_array());
  EXPECT_EQ(records::member_u64(d.find("transfer_history")->as_array()[0], "consideration_qv"), 5u);
  // After the transfer the lender is still the document's lender_wallet but no longer its owner,
  // and ownership is what decides. The new owner can then pass the loan back.
  EXPECT_EQ(refused(lender(), {Action(transfer(1, lender(), borrower()))}),
            "OBLIGATION_TRANSFER: signed_by does not match current_owner");
  ok(third(), {Action(transfer(1, third(), lender()))});

  // The price is what refuses here: the same transfer between the same wallets with consideration
  // 0 goes through on the next line.
  EXPECT_EQ(refused(lender(), {Action(transfer(2, lender(), third(), 5))}),
            "loan_rules_v1: the chain does not settle a transfer price; transfer with consideration 0 and settle any "
            "price separately");
  ok(lender(), {Action(transfer(2, lender(), third()))});
}

// On a loan under loan rules v1 each verb that would act outside the chain's figures is
// refused with its own reason, and a transfer must name the owner and a payee that exists
// and can spend.
TEST_F(ObligationChain, AV1LoanRefusesEachVerbWithItsReason) {
  // An active loan with its lender as owner, so that an unpriced transfer to an existing account
  // would be in order and each case below departs from that.
  plant(1, "\"active\"");
  make_v1(1);
  // An id that is not given an account, against the next one, which has an account that cannot
  // spend. The two must be refused with different texts.
  AccountId fresh{};
  fresh.bytes.fill(0x77);
  const AccountId unspendable = plant_unspendable(0x78);
  // Amount and reason are left at their defaults, since the v1 rule is expected to answer whatever
  // they hold.
  LoanChargeOff off;
  off.loan_id = id_of(1);
  ObligationTransfer priced = transfer(1, lender(), third());
  // The consideration stays 0 and a currency alone is set; that too counts as naming a price.
  priced.consideration_currency = std::string("EUR");
  ObligationTransfer not_owner = transfer(1, lender(), third());
  // Only from_wallet changes. The signer remains the lender, so the refusal comes from the
  // comparison with the current owner.
  not_owner.from_wallet = third().id;
  ObligationTransfer to_fresh = transfer(1, lender(), third());
  to_fresh.to_wallet = fresh;
  ObligationTransfer to_unspendable = transfer(1, lender(), third());
  to_unspendable.to_wallet = unspendable;
  const struct {
    Action action;
    std::string text;
  } cases[] = {
      {Action(off),
       "loan_rules_v1: LoanChargeOff is refused on this loan: a v1 lender forgives a defaulted loan with LoanWriteOff "
       "(48), at the chain's figures"},
      {Action(ObligationTranche{TxId{id_of(1)}, 2, 100, {}, lender().id}),
       "loan_rules_v1: ObligationTranche is refused on this loan: it marks a loan tranched and creates no tranche "
       "claims"},
      {Action(TermsVisibilityUpdate{TxId{id_of(1)}, lender().id, TermsVisibility::Public}),
       "loan_rules_v1: TermsVisibilityUpdate is refused on this loan: every term of a loan is public on the ledger"},
      {Action(priced),
       "loan_rules_v1: the chain does not settle a transfer price; transfer with consideration 0 and settle any "
       "price separately"},
      {Action(not_owner), "loan_rules_v1: from_wallet is not the current owner of the loan"},
      {Action(to_fresh), "loan_rules_v1: the new owner must be an existing account"},
      {Action(to_unspendable), "loan_rules_v1: the new owner cannot receive: " + unspendable.to_b58()},
  };
  // Taken as text before the refusals and compared after them, so a verb that wrote part of its
  // change before refusing would show up.
  const std::string before = records::loan_document_text(doc_id(id_of(1)));
  for (const auto& c : cases) EXPECT_EQ(refused(lender(), {c.action}), c.text);
  EXPECT_EQ(records::loan_document_text(doc_id(id_of(1))), before);
}

TEST_F(ObligationChain, TheTransferFlagInEveryStoredForm) {
  // The flag is stored either as text, with its conditions in the separate transfer_conditions
  // member, or as an object that holds them itself. An unlock time of 99999999999 lies in the
  // future and 1 in the past, so the last case shows that an unlock already reached lets the
  // transfer through.
  const struct {
    std::string flag;
    std::string conditions;
    std::string text;  // empty: the transfer goes through
  } cases[] = {
      {"\"Locked\"", "", "OBLIGATION_TRANSFER: obligation is not transferable (Locked)"},
      {"\"Free\"", "", ""},
      {"\"Restricted\"", R"({"governance_unlock_at":99999999999})", "OBLIGATION_TRANSFER: governance unlock date not reached"},
      {R"({"Restricted":{"accredited_only":false,"borrower_consent_required":false,"governance_unlock_at":99999999999,"jurisdiction_blacklist":[],"jurisdiction_whitelist":[],"lender_consent_required":false,"min_hold_period_secs":0}})",
       "", "OBLIGATION_TRANSFER: governance unlock date not reached"},
      {R"({"Restricted":{"accredited_only":false,"borrower_consent_required":true,"governance_unlock_at":null,"jurisdiction_blacklist":[],"jurisdiction_whitelist":[],"lender_consent_required":false,"min_hold_period_secs":0}})",
       "",
       "OBLIGATION_TRANSFER: obligation is Restricted and no reader evaluates its transfer conditions, so the transfer "
       "cannot be shown to satisfy them"},
      {R"({"Restricted":{"accredited_only":false,"borrower_consent_required":false,"governance_unlock_at":1,"jurisdiction_blacklist":[],"jurisdiction_whitelist":[],"lender_consent_required":false,"min_hold_period_secs":0}})",
       "", ""},
  };
  // Raised before each planting, so the six cases get ids 11 to 16 in table order. The steps after
  // the loop name loans 15 and 12 by these numbers, so a case inserted in the table shifts them.
  std::uint8_t n = 10;
  for (const auto& c : cases) {
    std::string extra = ",\"transferable\":" + c.flag;
    // The conditions member is left out altogether when the case has none, which is a different
    // document from one with empty conditions.
    if (!c.conditions.empty()) extra += ",\"transfer_conditions\":" + c.conditions;
    plant(++n, "\"active\"", extra);
    auto r = send(lender(), {Action(transfer(n, lender(), third()))});
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.flag << ": " << (r ? "" : r.error().message());
    } else {
      // A transfer that applies where a refusal is due shows as "(applied)" in the failure, and no
      // error is read from a result that has none.
      EXPECT_EQ(r ? std::string("(applied)") : r.error().message(), c.text) << c.flag;
    }
  }
  // The lender may still free the obligation; under v1 only Locked is allowed.
  TransferFlagUpdate free{TxId{id_of(15)}, lender().id, transfer_flag::Free{}};
  // Loan 15 was refused in the loop for its consent condition, so the lender still owns it. Once
  // the flag is Free the same transfer succeeds.
  ok(lender(), {Action(free)});
  ok(lender(), {Action(transfer(15, lender(), third()))});
  // Loan 12 was Free from the start, so under v1 even an update that would leave the flag as it is
  // gets refused.
  make_v1(12);
  EXPECT_EQ(refused(lender(), {Action(TransferFlagUpdate{TxId{id_of(12)}, lender().id, transfer_flag::Free{}})}),
            "loan_rules_v1: the transfer flag of an accepted term may only change to Locked");
}

TEST_F(ObligationChain, TrancheAndVisibilityAreMarksOnTheDocument) {
  plant(1, "\"active\"");
  // The development genesis seals 12 tranches of at least 100 QV.
  ObligationTranche t{TxId{id_of(1)}, 12, 100, {}, lender().id};
  // 12 tranches of 100 meet both limits exactly, so both are inclusive; the next cases step one
  // past each in turn.
  ok(lender(), {Action(t)});
  EXPECT_TRUE(doc_id(id_of(1)).find("tranched")->as_bool());
  EXPECT_EQ(records::member_u64(doc_id(id_of(1)), "tranche_count"), 12u);
  t.tranche_count = 13;
  EXPECT_EQ(refused(lender(), {Action(t)}), "OBLIGATION_TRANCHE: tranche_count 13 exceeds max 12");
  // The count goes back within its limit first, so that the face value of 99 is the one thing
  // wrong.
  t.tranche_count = 2;
  t.face_value_per_tranche_qv = 99;
  EXPECT_EQ(refused(lender(), {Action(t)}), "OBLIGATION_TRANCHE: face_value 99 below minimum 100");
  // Without the sealed limit the verb falls back to 1000 tranches, not to unlimited, and 1001 is
  // the first count refused. The face value returns to 100 so that it cannot be what refuses.
  ASSERT_TRUE(w.db->remove_meta("max_tranches_per_obligation"));
  t.face_value_per_tranche_qv = 100;
  t.tranche_count = 1'001;
  EXPECT_EQ(refused(lender(), {Action(t)}), "OBLIGATION_TRANCHE: tranche_count 1001 exceeds max 1000");
  TermsVisibilityUpdate pub{TxId{id_of(1)}, lender().id, TermsVisibility::Public};
  // The same update twice in one transaction gives two log entries, though the second changes
  // nothing. The first starts from Private, which is how a document without the member reads, and
  // the second sees the Public that the first wrote.
  ok(lender(), {Action(pub), Action(pub)});
  const json::Value d = doc_id(id_of(1));
  const json::Value* log = d.find("visibility_change_log");
  ASSERT_TRUE(log && log->is_array());
  ASSERT_EQ(log->as_array().size(), 2u);
  EXPECT_EQ(records::member_text(log->as_array()[0], "from"), "Private");
  EXPECT_EQ(records::member_text(log->as_array()[1], "from"), "Public");
  // The third key names itself as the wallet and signs for itself, so the refusal comes from its
  // not being the lender.
  EXPECT_EQ(refused(third(), {Action(TermsVisibilityUpdate{TxId{id_of(1)}, third().id, TermsVisibility::Private})}),
            "TERMS_VISIBILITY_UPDATE: only the original lender may update terms visibility");
}

// Builds grants and reads them back from the store, where a grant is kept under the id of the
// transaction that issued it.
class AuthorityGrantChain : public LoanServiceWorld {
 protected:
  // The callers choose the grantee, the tier and the coverage; the rest is fixed. The tests rely
  // on the investable limit of 5,000 and the notice of 600 seconds.
  AuthorityGrantAction grant(const DevKey& to, AuthorityType tier, std::uint64_t coverage) const {
    AuthorityGrantAction g;
    g.grantee_wallet = to.id;
    g.authority_type = tier;
    g.max_coverage_ratio_bp = coverage;
    g.max_investable_bp = 5'000;
    g.can_subgrant = true;
    g.subgrant_max_coverage_bp = 40'000;
    g.subgrant_max_invest_bp = 2'000;
    g.revocation_notice_seconds = 600;
    return g;
  }
  // A failed read or an absent grant is reported and then returned as a null value, so the test
  // goes on to a plain mismatch instead of dereferencing nothing.
  json::Value grant_doc(const TxId& id) {
    auto raw = state::get_authority_grant(*w.db, id.bytes);
    EXPECT_TRUE(raw && *raw);
    return raw && *raw ? records::parse_loan_document(**raw).value_or(json::Value()) : json::Value();
  }
};

TEST_F(AuthorityGrantChain, TiersLimitsAndTheRevocationNotice) {
  // The wallet is stored as JSON text, hence the quotes around the address. The lender plays this
  // role for the rest of the test.
  put_meta("qvgc_bond_wallet", "\"" + lender().id.to_b58() + "\"");
  EXPECT_EQ(refused(third(), {Action(grant(borrower(), AuthorityType::Tier1, 50'000))}),
            "TYPE_A_TIER1_REQUIRES_QVGC: Only the QVGC bond wallet may issue Tier 1 authority grants.");
  // The lender may issue Tier 1, so the coverage is what refuses: one above the limit of
  // 1,000,000, a value that is accepted further down.
  EXPECT_EQ(refused(lender(), {Action(grant(borrower(), AuthorityType::Tier1, 1'000'001))}),
            "TYPE_A: max_coverage_ratio_bp must be <= 1000000 (100x coverage)");
  // The order matters: the third key holds no grant yet. After it receives the Tier 1 grant below
  // it can issue Tier 2.
  EXPECT_EQ(refused(third(), {Action(grant(borrower(), AuthorityType::Tier2, 100))}),
            "TYPE_A_TIER2_REQUIRES_TIER1: Sender has no active Tier 1 grant with can_subgrant=true.");
  ok(lender(), {Action(grant(third(), AuthorityType::Tier1, 1'000'000))});
  const TxId tier1 = last.tx_id;
  EXPECT_EQ(records::member_text(grant_doc(tier1), "status"), "Active");
  EXPECT_EQ(records::member_text(grant_doc(tier1), "grant_vertex_id"), hex(tier1.bytes));

  // Within the Tier 1 grant's own limits (coverage 1,000,000, investable 5,000).
  AuthorityGrantAction sub = grant(borrower(), AuthorityType::Tier2, 1'000'000);
  // Compared with the 5,000 that the Tier 1 grant has as max_investable_bp. 5,001 is one too many,
  // and 5,000 itself passes.
  sub.subgrant_max_invest_bp = 5'001;
  EXPECT_EQ(refused(third(), {Action(sub)}),
            "TYPE_A_SUBGRANT_EXCEEDS_INVEST: subgrant_max_invest 5001 bp exceeds grantor limit 5000 bp");
  sub.subgrant_max_invest_bp = 5'000;
  ok(third(), {Action(sub)});

  AuthorityRevokeAction revoke{tier1, "limits breached"};
  // The third key received this grant and has issued one under it, yet neither gives it the right
  // to revoke.
  EXPECT_EQ(refused(third(), {Action(revoke)}), "TYPE_A_REVOKE: only the original grantor may revoke");
  EXPECT_EQ(refused(lender(), {Action(AuthorityRevokeAction{tier1, ""})}), "TYPE_A_REVOKE: reason required (1-512 bytes)");
  ok(lender(), {Action(revoke)});
  json::Value g = grant_doc(tier1);
  // Revocation does not end the grant at once: it waits in PendingRevocation until the
  // transaction's time plus the grant's 600 seconds.
  EXPECT_EQ(records::member_text(g, "status"), "PendingRevocation");
  EXPECT_EQ(records::member_u64(g, "revocation_executes_at"), static_cast<std::uint64_t>(now) + 600);
  // A second notice restarts the period from its own time.
  ok(lender(), {Action(revoke)}, 50);
  EXPECT_EQ(records::member_u64(grant_doc(tier1), "revocation_executes_at"), static_cast<std::uint64_t>(now) + 600);
  // The final status is written into the stored grant directly, without waiting out the notice, to
  // show that a revoked grant takes no further notice.
  json::Value revoked = grant_doc(tier1);
  records::set_member(revoked, "status", json::Value(std::string("Revoked")));
  ASSERT_TRUE(state::put_authority_grant(*w.db, tier1.bytes, records::loan_document_bytes(revoked)));
  EXPECT_EQ(refused(lender(), {Action(revoke)}), "TYPE_A_REVOKE: grant status is 'Revoked', cannot revoke");
}

TEST_F(AuthorityGrantChain, PartialExitRefusesWithItsOwnText) {
  // "00" is one byte and no loan's id, yet the answer is the activation text: the verb refuses
  // before it looks at the loan.
  PartialExit p;
  p.loan_id = "00";
  EXPECT_EQ(refused(lender(), {Action(p)}), "feature not active: Partial loan exit requires governance activation.");
}

TEST(AuthorityGrantTable, EveryServicingOrdinalHasItsHandler) {
  // Walks the whole range of action ordinals and uses EXPECT, so one run names every servicing
  // verb that lacks a handler instead of stopping at the first.
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    if (is_servicing_verb(o)) {
      EXPECT_NE(verb_table()[o].handler, nullptr) << ACTION_VERB_NAMES[o];
    }
  }
  EXPECT_EQ(verb_table()[87].family, "loans");
  EXPECT_EQ(verb_table()[141].family, "loans");
  EXPECT_EQ(verb_table()[68].family, "loans");
  EXPECT_EQ(verb_table()[83].family, "loans");
}

}  // namespace
}  // namespace claim_cases
}  // namespace tesmir::engine::testing
