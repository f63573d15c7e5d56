// The lender's charge-off, forbearance and servicers on the three kinds of loan an id can
// name, through signed transactions: the switch and the minimum age, the eligible statuses,
// the escrow a friendly loan still holds, the reason's text form, forbearance capped at the
// governed maximum and honoured by the write-off, and the servicer's narrow authority.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/engine/meta_read_fault.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/loan_service_world.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine::testing {
namespace charge_off_cases {

namespace {

// Signed 64-bit, so products such as 400 * kDay can be taken from a Timestamp without changing
// sign. 365 * kDay is 31'536'000 seconds, the same figure the forbearance cap is checked against.
constexpr std::int64_t kDay = 86'400;

// Gives a distinct id for each n by filling the array and then fixing the first byte: id_of(1) is
// C0 01 01 and so on. The fixed byte keeps the id from being one repeated value.
Bytes32 id_of(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  b[0] = 0xC0;
  return b;
}

// Plants loans straight into the store, so that a test picks the status and age it needs instead
// of living through them; the verbs under test still arrive as transactions. The forbearance and
// servicer fixtures derive from it for the same helpers.
class LoanChargeOffChain : public LoanServiceWorld {
 protected:
  // The status goes into the document as raw JSON. A plain status must therefore bring its own
  // quotes, as "\"active\"" does, while an object such as {"Defaulted":{...}} is passed as it
  // stands. The doubled braces are literal braces to fmt.
  void plant_loan(std::uint8_t n, std::string_view status, std::int64_t created_at) {
    put_doc_id(id_of(n), fmt::format(R"({{"borrower_wallet":"{}","created_at":{},"lender_wallet":"{}","status":{}}})",
                                     borrower().id.to_b58(), created_at, lender().id.to_b58(), status));
  }
  // The action names no lender: who is charging off is decided by the key that sends it, which is
  // how the tests try a wrong party. The amount 123 is arbitrary but fixed, so that the stored
  // record can be compared with it.
  static LoanChargeOff charge(const Bytes32& id, ChargeOffReason reason = charge_off_reason::InsolvencyConfirmed{}) {
    LoanChargeOff c;
    c.loan_id = id;
    c.charged_off_amount_qv_velkins = 123;
    c.reason = std::move(reason);
    return c;
  }
  // Returns JSON text, so a plain status keeps its quotes in comparisons and an object status
  // shows its members.
  std::string status_of(const Bytes32& id) { return records::status_json_text(doc_id(id)); }
};

TEST_F(LoanChargeOffChain, TheMinimumAgeCountsFromCreationOrDefault) {
  // One instant serves both for planting and for sending, which makes the ages exact to the
  // second: loan 1 is 365 days old when its charge-off applies and passes, so the limit is
  // inclusive.
  const Timestamp at = now + 100;
  plant_loan(1, "\"active\"", at - 365 * kDay);
  plant_loan(2, "\"active\"", at - 364 * kDay);
  // Defaulted 364 days ago, created long before: the age counts from the default.
  plant_loan(3, fmt::format(R"({{"Defaulted":{{"defaulted_at":{}}}}})", at - 364 * kDay), at - 900 * kDay);
  ASSERT_TRUE(send_at(lender(), {Action(charge(id_of(1)))}, at));
  // Kept before further sends, so that the record is compared with the transaction that charged
  // loan 1 off.
  const TxId charged_by = last.tx_id;
  // Loan 2 is one day short from its creation. Loan 3 would pass on its creation, 900 days back,
  // so its refusal shows that the default time takes precedence when the status carries one.
  for (std::uint8_t n : {2, 3}) {
    auto r = send_at(lender(), {Action(charge(id_of(n)))}, at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Charge-off too early: must wait 365 days from default/delinquency event");
  }
  EXPECT_EQ(status_of(id_of(1)), fmt::format(R"({{"ChargedOff":{{"charged_off_at":{}}}}})", at));
  EXPECT_EQ(records::member_text(doc_id(id_of(1)), "charge_off_reason"), "InsolvencyConfirmed");
  // Two tests in one: the outer value says that the read worked, the inner one that a record was
  // found. Reading further without both would dereference nothing.
  auto record = state::get_charge_off(*w.db, id_of(1));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->charged_off_amount_qv_velkins, 123u);
  EXPECT_EQ((*record)->lender_wallet, lender().id.to_b58());
  EXPECT_EQ((*record)->tx_id, hex(charged_by.bytes));
  // A repeated charge-off is stopped by the status the first one wrote, so a second record cannot
  // replace the first.
  EXPECT_EQ(refused(lender(), {Action(charge(id_of(1)))}),
            "Loan status 'ChargedOff' is not eligible for charge-off (must be Active/Overdue/Defaulted)");
}

// A switch the store cannot read fails the charge-off with the store's error, never reads as
// the sealed default or as off, and the loan stays as it was.
class ReadErrorsLoans : public LoanChargeOffChain {};

TEST_F(ReadErrorsLoans, AChargeOffWhoseSwitchCannotBeReadFailsWithTheStoresError) {
  // At 400 days the loan is old enough and its status is eligible, which leaves the switch as the
  // cause of the failure.
  plant_loan(1, "\"active\"", now - 400 * kDay);
  now += 7;
  // Put together by hand instead of through send_at, because the injected read failure has to be
  // in force while the transaction is applied, after its admission.
  Transaction t = w.tx(lender(), {Action(charge(id_of(1)))}, now, parents_for(w, now));
  t.sender_public_key = lender().public_key;
  MetaReadFault switch_read{"loan_chargeoff_enabled", "switch read failed"};
  auto r = apply_failing_after_admission(*w.engine, switch_read, t);
  ASSERT_FALSE(r);
  // The kind separates a store that failed from a rule that refused; the text is searched, not
  // compared whole, because the store's message may be wrapped in more words.
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find("switch read failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(status_of(id_of(1)), "\"active\"");
}

TEST_F(LoanChargeOffChain, TheSwitchTheLenderAndTheReasonText) {
  plant_loan(1, "\"active\"", now - 400 * kDay);
  plant_loan(2, "\"active\"", now - 400 * kDay);
  // The switch goes through three states in order: off, unreadable as a boolean, and absent. The
  // later cases need it absent, so the steps cannot be reordered freely.
  put_meta("loan_chargeoff_enabled", "false");
  EXPECT_EQ(refused(lender(), {Action(charge(id_of(1)))}), "feature not active: Loan charge-off is not enabled");
  // The stored value is JSON text, five bytes with its quotes. It must give an error and not pass
  // for either true or false.
  put_meta("loan_chargeoff_enabled", "\"yes\"");
  EXPECT_EQ(refused(lender(), {Action(charge(id_of(1)))}),
            "serialization error: loan_chargeoff_enabled is present (5 byte(s)) but is not the sealed JSON boolean "
            "genesis writes: not a JSON boolean");
  // With no stored switch the charge-offs at the end of the test go through, so absence reads as
  // enabled.
  ASSERT_TRUE(w.db->remove_meta("loan_chargeoff_enabled"));
  EXPECT_EQ(refused(borrower(), {Action(charge(id_of(1)))}), "Only the original lender may charge off a loan");
  EXPECT_EQ(refused(lender(), {Action(charge(id_of(9)))}), "Loan not found: " + hex(id_of(9)));
  // Both charge-offs travel in one transaction. The empty reason is accepted and still keeps its
  // parentheses, giving "Other()" and not "Other".
  ok(lender(), {Action(charge(id_of(1), charge_off_reason::Other{"court order"})),
                Action(charge(id_of(2), charge_off_reason::Other{""}))});
  EXPECT_EQ(records::member_text(doc_id(id_of(1)), "charge_off_reason"), "Other(court order)");
  EXPECT_EQ(records::member_text(doc_id(id_of(2)), "charge_off_reason"), "Other()");
}

TEST_F(LoanChargeOffChain, AFriendlyLoanIsChargedOffOnlyWhenActiveAndPaysItsEscrow) {
  // One record serves as the template for both loans: the status, the id and the write-off time
  // are changed between the two plantings, and the escrow stays 7'000.
  records::FriendlyLoanRecord r;
  r.lender = lender().id.to_b58();
  r.escrow_velkins = 7'000;
  r.repayment_base_address = "0xrepay";
  r.status = "PendingAcceptance";
  r.loan_id = id_of(5);
  plant_friendly(r);
  r.status = "Active";
  r.loan_id = id_of(6);
  r.write_off_at = static_cast<std::uint64_t>(now) + 400 * kDay;  // the sweep leaves it alone
  plant_friendly(r);
  // With a minimum age of zero the age cannot refuse, so the status alone separates the two loans.
  put_meta("loan_chargeoff_min_age_days", "0");
  EXPECT_EQ(refused(lender(), {Action(charge(id_of(5)))}),
            "Loan status 'PendingAcceptance' is not eligible for charge-off (must be Active/Overdue/Defaulted)");
  const Balance before = balance(lender());
  ok(lender(), {Action(charge(id_of(6)))});
  EXPECT_EQ(friendly(id_of(6)).status, "ChargedOff");
  // The lender's balance rises by exactly the escrow, so the 7'000 arrives whole.
  EXPECT_EQ(balance(lender()), before + 7'000);
}

class LoanForbearanceChain : public LoanChargeOffChain {};

TEST_F(LoanForbearanceChain, TheEndIsCappedAndTheReasonRequiredOnlyToActivate) {
  plant_loan(1, "\"active\"", now);
  plant_loan(2, "\"completed\"", now);
  // Columns of the action are the hex id, the on or off flag, the reason and an optional end.
  // Three spaces count as no reason. Cutting the 64-digit id to 62 leaves 31 whole bytes and fails
  // on length, while 63 digits make no whole number of bytes and fail as hex.
  const struct {
    LoanForbearanceSet action;
    std::string text;
  } refusals[] = {
      {{hex(id_of(1)), true, "   ", std::nullopt}, "Suspension reason required when activating forbearance"},
      {{hex(id_of(2)), true, "flood", std::nullopt},
       "Institutional loan must be Active/Overdue/Defaulted to set forbearance (current: \"completed\")"},
      {{hex(id_of(1)).substr(0, 62), true, "flood", std::nullopt}, "loan_id must be 32 bytes"},
      {{hex(id_of(1)).substr(0, 63), true, "flood", std::nullopt}, "Invalid loan_id hex"},
      {{hex(id_of(9)), true, "flood", std::nullopt}, "Loan not found: " + hex(id_of(9))},
  };
  for (const auto& c : refusals) EXPECT_EQ(refused(lender(), {Action(c.action)}), c.text);
  EXPECT_EQ(refused(third(), {Action(LoanForbearanceSet{hex(id_of(1)), true, "flood", std::nullopt})}),
            "operation not permitted under current auth policy");

  // The requested end, 4'000'000'000, lies beyond the maximum, so the stored end is the present
  // plus 31'536'000 seconds, or 365 days. The request is shortened, not refused.
  ok(lender(), {Action(LoanForbearanceSet{hex(id_of(1)), true, "flood", std::uint64_t{4'000'000'000}})});
  json::Value d = doc_id(id_of(1));
  EXPECT_EQ(records::member_u64(d, "suspension_until"), static_cast<std::uint64_t>(now) + 31'536'000);
  EXPECT_EQ(records::member_text(d, "suspension_reason"), "flood");
  // Lifting forbearance takes a blank reason. The end and the reason stay in the document as null
  // instead of disappearing, so the finds below have a value to look at.
  ok(lender(), {Action(LoanForbearanceSet{hex(id_of(1)), false, "   ", std::nullopt})});
  d = doc_id(id_of(1));
  EXPECT_TRUE(d.find("suspension_until")->is_null());
  EXPECT_TRUE(d.find("suspension_reason")->is_null());
  EXPECT_FALSE(d.find("suspended")->as_bool());
}

TEST_F(LoanForbearanceChain, AWriteOffAndAChargeOffWaitForItsEnd) {
  // A default at time 0 puts the loan far past any waiting period used here, which leaves
  // forbearance as the thing that blocks.
  plant_loan(1, R"({"Defaulted":{"defaulted_at":0}})", now - 400 * kDay);
  // No end is given, and the hold still blocks both verbs. Each refusal quotes the stored reason.
  ok(lender(), {Action(LoanForbearanceSet{hex(id_of(1)), true, "court stay", std::nullopt})});
  LoanWriteOff off;
  off.loan_id = id_of(1);
  EXPECT_EQ(refused(lender(), {Action(off)}), "Loan write-off blocked: loan is under forbearance (court stay)");
  EXPECT_EQ(refused(lender(), {Action(charge(id_of(1)))}), "Loan charge-off blocked: loan is under forbearance (court stay)");
  ok(lender(), {Action(LoanForbearanceSet{hex(id_of(1)), false, "", std::nullopt})});
  // The same write-off that was refused now applies, with nothing changed but the lifted
  // forbearance.
  ok(lender(), {Action(off)});
}

class LoanServicerChain : public LoanChargeOffChain {};

TEST_F(LoanServicerChain, AServicerSetsForbearanceButAppointsNobody) {
  plant_loan(1, "\"active\"", now);
  const std::string id = hex(id_of(1));
  // A stranger cannot appoint itself: the assignment has to come from the lender before the third
  // key gains any authority.
  EXPECT_EQ(refused(third(), {Action(LoanServicerAssign{id, third().id.to_b58()})}),
            "operation not permitted under current auth policy");
  ok(lender(), {Action(LoanServicerAssign{id, third().id.to_b58()})});
  EXPECT_EQ(records::member_text(doc_id(id_of(1)), "servicer"), third().id.to_b58());
  ok(third(), {Action(LoanForbearanceSet{id, true, "relief", std::nullopt})});
  EXPECT_EQ(refused(third(), {Action(LoanServicerAssign{id, borrower().id.to_b58()})}),
            "operation not permitted under current auth policy");
  EXPECT_EQ(refused(third(), {Action(LoanServicerRevoke{id})}), "operation not permitted under current auth policy");
  // Revocation leaves the servicer member as null and ends the authority at once: the former
  // servicer can no longer lift even the forbearance it set.
  ok(lender(), {Action(LoanServicerRevoke{id})});
  EXPECT_TRUE(doc_id(id_of(1)).find("servicer")->is_null());
  EXPECT_EQ(refused(third(), {Action(LoanForbearanceSet{id, false, "", std::nullopt})}),
            "operation not permitted under current auth policy");
}

}  // namespace
}  // namespace charge_off_cases
}  // namespace tesmir::engine::testing
