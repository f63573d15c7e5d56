// The loan document's pure layer: the terms block of a v1 offer, the offer's JSON form and
// the payer update's text, and the readers the loan verbs share (status, creditor, rate,
// unpaid interest, accrual, the rules record), with the document's bytes kept exactly.
#include <gtest/gtest.h>

#include "core/int128.hpp"
#include "state/records/loans/loan_document.hpp"

namespace tesmir::records {
namespace {
namespace loan_document_cases {

// An offer with only its three variant fields chosen; every other field keeps its default. The
// default maturity is Scheduled, as the JSON test below shows, so a case with no payment dates has
// to set Perpetual itself.
LoanOffer bare_offer() {
  LoanOffer o;
  o.interest_rate = interest_rate::Fixed{0};
  o.loan_type = loan_type::FixedSchedule{};
  o.payment_source_policy = payment_source_policy::Open{};
  return o;
}

// Stands for the chain clock in seconds. It has to stay well below 4102444800, the last date a
// payment may carry, or the `kChain + n` dates would be refused for being too late.
constexpr std::uint64_t kChain = 1'800'000'000;

// Folds success and failure into one string, so a table row can compare either outcome with a
// single check and a mismatch prints the message actually given.
std::string terms_error(const LoanOffer& o) {
  auto t = parse_loan_terms_block(o, kChain);
  return t ? std::string("(accepted)") : t.error().message();
}

// ---- the terms block

TEST(LoanTermsBlock, HeaderSchedulesAndTotalsAsATable) {
  const std::string head(kLoanTermsHeader);
  // One payment of 5 QV, one second after the chain clock. A QV is 1,000,000 velkins, so this
  // schedule balances only against a principal of 5,000,000.
  const std::string pay5 = "{\"payments\":[[" + std::to_string(kChain + 1) + ",5]],\"pay_as\":\"QV\"}";
  std::string many = "{\"payments\":[";
  // Each payment here is also zero and dated before the clock. Getting the count message instead
  // of one about payment 1 shows that the length is checked before any entry.
  for (int i = 0; i < 121; ++i) many += (i ? "," : "") + std::string("[0,0]");
  many += "]}";
  struct Case {
    const char* what;
    MaturityMode maturity;
    std::optional<std::string> memo;
    std::uint64_t principal;
    std::string want;  // "" accepted
  };
  // Shared by the two rows whose header ends in something other than a line feed. Such a memo is
  // not taken as a malformed block but as an ordinary memo, so the Scheduled loan is refused for
  // having no dates.
  const std::string scheduled_needs =
      "loan_rules_v1: a Scheduled loan must carry its payment dates (a `tesmir-loan-terms/v1` block in the memo); use "
      "`maturity: Perpetual` for a loan with no dates";
  // Rows set the other figures so that one rule decides. The zero payment goes with a zero
  // principal, so the total still agrees. In the size rows 21 is the header with its line feed and
  // 15 is `{"payments":[]}`, so 4096 - 21 - 15 = 4060 spaces fill the memo exactly; the row also
  // shows that trailing spaces are accepted. An empty schedule on a Perpetual loan skips the total
  // check, since its principal of 1 passes against no payments.
  const Case cases[] = {
      {"one payment equal to the principal", MaturityMode::Scheduled, head + pay5, 5'000'000, ""},
      {"one velkin more than the payments", MaturityMode::Scheduled, head + pay5, 5'000'001,
       "loan_rules_v1: the payments add up to 5000000 velkins, the principal is 5000001"},
      {"carriage return in place of the line feed", MaturityMode::Scheduled,
       "tesmir-loan-terms/v1\r" + pay5, 5'000'000, scheduled_needs},
      {"space in place of the line feed", MaturityMode::Scheduled, "tesmir-loan-terms/v1 " + pay5, 5'000'000,
       scheduled_needs},
      {"no block on a Perpetual loan", MaturityMode::Perpetual, "hello", 5'000'000, ""},
      {"no memo on a Perpetual loan", MaturityMode::Perpetual, std::nullopt, 5'000'000, ""},
      {"121 payments, refused before any is read", MaturityMode::Scheduled, head + many, 1,
       "loan_rules_v1: a schedule has 1..=120 payments, not 121"},
      {"empty schedule, Perpetual", MaturityMode::Perpetual, head + "{\"payments\":[]}", 1, ""},
      {"empty schedule, Scheduled", MaturityMode::Scheduled, head + "{\"payments\":[]}", 1,
       "loan_rules_v1: a schedule has 1..=120 payments, not 0"},
      {"two payments on one date", MaturityMode::Scheduled,
       head + "{\"payments\":[[" + std::to_string(kChain + 5) + ",1],[" + std::to_string(kChain + 5) + ",1]]}",
       2'000'000, "loan_rules_v1: payment 2 is not after the one before it"},
      {"first payment at the chain time", MaturityMode::Scheduled,
       head + "{\"payments\":[[" + std::to_string(kChain) + ",1]]}", 1'000'000,
       "loan_rules_v1: the first payment date is not after the chain clock"},
      {"a zero payment", MaturityMode::Scheduled, head + "{\"payments\":[[" + std::to_string(kChain + 1) + ",0]]}", 0,
       "loan_rules_v1: payment 1 is zero QV"},
      {"dated after 2100", MaturityMode::Scheduled, head + "{\"payments\":[[4102444801,1]]}", 1'000'000,
       "loan_rules_v1: payment 1 is dated after 4102444800"},
      {"dated at 2100 exactly", MaturityMode::Scheduled, head + "{\"payments\":[[4102444800,1]]}", 1'000'000, ""},
      {"pay_as in dollars", MaturityMode::Scheduled, head + "{\"payments\":[],\"pay_as\":\"USD\"}", 0,
       "loan_rules_v1: pay_as \"USD\": an on-chain loan (41-57) is repaid in QV only; the chain enforces a QV count "
       "and prices nothing, so a dollar obligation is never put on this instrument"},
      {"pay_as null", MaturityMode::Perpetual, head + "{\"payments\":[],\"pay_as\":null}", 0, ""},
      {"zero collateral", MaturityMode::Perpetual, head + "{\"payments\":[],\"collateral_qv\":0}", 0,
       "loan_rules_v1: collateral_qv of zero: omit it for an unsecured loan"},
      {"a Perpetual loan with a default period", MaturityMode::Perpetual,
       head + "{\"payments\":[],\"default_after_days\":3}", 0,
       "loan_rules_v1: default_after_days needs payment dates; a Perpetual loan has none"},
      {"default period past a year", MaturityMode::Scheduled,
       head + "{\"payments\":[[" + std::to_string(kChain + 1) + ",1]],\"default_after_days\":366}", 1'000'000,
       "loan_rules_v1: default_after_days is at most 365, not 366"},
      {"the array form", MaturityMode::Scheduled, head + "[[[" + std::to_string(kChain + 1) + ",1]],30]", 1'000'000,
       ""},
      {"memo of 4097 bytes", MaturityMode::Perpetual, head + "{\"payments\":[]}" + std::string(4097 - 21 - 15, ' '), 0,
       "loan_rules_v1: the terms block is 4097 bytes; at most 4096"},
      {"memo of 4096 bytes", MaturityMode::Perpetual, head + "{\"payments\":[]}" + std::string(4096 - 21 - 15, ' '), 0,
       ""},
  };
  for (const Case& k : cases) {
    LoanOffer o = bare_offer();
    o.maturity = k.maturity;
    o.memo = k.memo;
    o.principal_velkins = k.principal;
    const std::string got = terms_error(o);
    // An empty `want` becomes the marker that `terms_error` returns on success, so a row expecting
    // acceptance fails with the refusal text in its output.
    EXPECT_EQ(got, k.want.empty() ? "(accepted)" : k.want) << k.what;
  }
}

TEST(LoanTermsBlock, MisspelledKeysAndObjectPaymentsDoNotParse) {
  // In turn: a key that is not `payments`, payments written as objects instead of pairs, the same
  // key twice, and text after the closing brace.
  for (const std::string body : {"{\"payment\":[]}", "{\"payments\":[{\"due_at\":1,\"amount_qv\":1}]}",
                                 "{\"payments\":[],\"payments\":[]}", "{\"payments\":[]} x"}) {
    LoanOffer o = bare_offer();
    // A Perpetual loan may have an empty schedule, so the refusal can come only from parsing and
    // not from the payment count.
    o.maturity = MaturityMode::Perpetual;
    o.memo = std::string(kLoanTermsHeader) + body;
    // Only the start is compared, because the text in the parentheses is the parser's own detail
    // and differs from body to body.
    EXPECT_TRUE(terms_error(o).starts_with("loan_rules_v1: the terms block does not parse (")) << body << ": "
                                                                                              << terms_error(o);
  }
}

TEST(LoanTermsBlock, TheResultKeepsTheScheduleAndTheBlocksTerms) {
  LoanOffer o = bare_offer();
  o.maturity = MaturityMode::Scheduled;
  o.principal_velkins = 3'000'000;
  // The payments are 1 and 2 QV, which is the 3,000,000 velkins of principal set above; any other
  // principal would be refused before the result could be looked at. A default period of zero days
  // is accepted here, unlike a collateral of zero.
  o.memo = std::string(kLoanTermsHeader) + "{\"payments\":[[" + std::to_string(kChain + 10) + ",1],[" +
           std::to_string(kChain + 20) + ",2]],\"default_after_days\":0,\"collateral_qv\":7,\"note\":\"hi\"}";
  auto t = parse_loan_terms_block(o, kChain);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->payments.size(), 2u);
  EXPECT_EQ(t->payments[1].due_at, kChain + 20);
  EXPECT_EQ(t->payments[1].amount_qv, 2u);
  EXPECT_EQ(t->default_after_days, 0u);
  EXPECT_EQ(t->collateral_qv, 7u);
}

// ---- the offer's JSON form

TEST(LoanOfferJsonForm, AnOfferWithEveryOptionAbsentHasAllKeysInByteOrder) {
  LoanOffer o = bare_offer();
  // Marks the first byte, so the array check below can tell that the wallet is written from byte 0
  // onward.
  o.lender_wallet.bytes[0] = 9;
  const json::Value v = loan_offer_to_json(o);
  ASSERT_TRUE(v.is_object());
  // The count includes the absent options: they are written as null, not left out, so an offer has
  // the same keys whatever it sets.
  EXPECT_EQ(v.as_object().size(), 38u);
  // Testing `find` before `is_null` makes a missing key a failed check, where a null dereference
  // would end the run. Missing and null are different results here.
  for (const char* k : {"pay_as", "rate_source_description", "payment_match", "collateral_lock_id", "escrow_id",
                        "offer_expiry_seconds", "memo", "channel_id", "lender_identity", "transferable",
                        "current_owner", "transfer_history", "retired_basis_points", "tranche_info"})
    EXPECT_TRUE(v.find(k) && v.find(k)->is_null()) << k;
  // Empty lists are written as `[]`, not as the null used for absent options.
  EXPECT_EQ(loan_document_text(*v.find("default_triggers")), "[]");
  EXPECT_EQ(loan_document_text(*v.find("authorized_payers")), "[]");
  // A variant that carries a value becomes an object with one member, while one without a value,
  // such as `FixedSchedule`, becomes a plain string.
  EXPECT_EQ(loan_document_text(*v.find("interest_rate")), "{\"Fixed\":0}");
  EXPECT_EQ(loan_document_text(*v.find("loan_type")), "\"FixedSchedule\"");
  EXPECT_EQ(loan_document_text(*v.find("maturity")), "\"Scheduled\"");
  const json::Value& lender = *v.find("lender_wallet");
  ASSERT_TRUE(lender.is_array());
  EXPECT_EQ(lender.as_array().size(), 32u);
  EXPECT_EQ(lender.as_array()[0], json::Value(std::uint64_t{9}));
  const std::string text = loan_document_text(v);
  EXPECT_TRUE(text.starts_with("{\"authorized_payers\":[]")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(",\"transferable\":null}")) << text.substr(text.size() - 40);
}

TEST(LoanOfferJsonForm, NestedVariantsTakeTheirOneMemberForms) {
  LoanOffer o = bare_offer();
  // The fields are given as spread, adjustment period, cap, floor and source, but the expected
  // text lists them in byte order, with the absent floor as null.
  o.interest_rate = interest_rate::Variable{200, 60, 900, std::nullopt, rate_source::ExternalOracle{"idx"}};
  loan_type::Revolving r;
  r.exit_rights = exit_rights::LenderOnly{CallValuationBasis::Market};
  o.loan_type = r;
  o.payment_match = payment_match::WithinBps{25};
  o.default_triggers = {default_trigger::MissedPayment{86'400}};
  const json::Value v = loan_offer_to_json(o);
  EXPECT_EQ(loan_document_text(*v.find("interest_rate")),
            "{\"Variable\":{\"adjustment_period_seconds\":60,\"cap_bps\":900,\"floor_bps\":null,\"rate_source\":{"
            "\"ExternalOracle\":\"idx\"},\"spread_bps\":200}}");
  EXPECT_EQ(loan_document_text(*v.find("payment_match")), "{\"WithinBps\":25}");
  EXPECT_EQ(loan_document_text(*v.find("default_triggers")), "[{\"MissedPayment\":{\"grace_period_seconds\":86400}}]");
  EXPECT_EQ(loan_document_text(*v.find("loan_type")->find("Revolving")->find("exit_rights")),
            "{\"LenderOnly\":{\"call_basis\":\"Market\"}}");
}

TEST(LoanOfferJsonForm, PayerUpdatesAreWrittenInDeclarationOrderWithoutSpaces) {
  AccountId a;
  // Two wallets with different bytes, so that a Replace that swapped the old wallet and the new
  // one would give different text.
  a.bytes.fill(1);
  AccountId b;
  b.bytes.fill(2);
  std::string ones = "[", twos = "[";
  for (int i = 0; i < 32; ++i) {
    ones += (i ? ",1" : "1");
    twos += (i ? ",2" : "2");
  }
  ones += "]";
  twos += "]";
  EXPECT_EQ(payer_update_json(payer_update_action::Remove{a}), "{\"Remove\":{\"wallet\":" + ones + "}}");
  // `wallet` comes before `description` here, the reverse of byte order. This text is therefore
  // not what writing the same members through a sorted JSON object would give. An absent
  // description is still written, as null.
  EXPECT_EQ(payer_update_json(payer_update_action::Add{a, std::nullopt}),
            "{\"Add\":{\"wallet\":" + ones + ",\"description\":null}}");
  EXPECT_EQ(payer_update_json(payer_update_action::Replace{b, a, "x"}),
            "{\"Replace\":{\"old_wallet\":" + twos + ",\"new_wallet\":" + ones + ",\"description\":\"x\"}}");
}

// ---- readers

json::Value parsed(std::string_view text) {
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. Bad text is recorded as a failure and the caller goes on with a
  // default value.
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(LoanReadersStatus, MatchingCreditorAndNames) {
  struct Case {
    const char* doc;
    bool active_or_reinstated;
    std::optional<std::string> name;
  };
  // `activeX` matches while `inactive` does not, so a match is made from the start of the status
  // and ignores case. An object status is matched by its keys: with both `Closed` and `Reinstated`
  // present it still matches, but it has no single name, so `loan_status_name` gives nothing.
  const Case cases[] = {
      {"{\"status\":\"active\"}", true, "active"},
      {"{\"status\":\"Active\"}", true, "active"},
      {"{\"status\":\"activeX\"}", true, "activex"},
      {"{\"status\":\"inactive\"}", false, "inactive"},
      {"{\"status\":\"pending\"}", false, "pending"},
      {"{\"status\":{\"Reinstated\":{\"reinstated_at\":1}}}", true, "reinstated"},
      {"{\"status\":{\"Defaulted\":{\"defaulted_at\":1}}}", false, "defaulted"},
      {"{\"status\":{\"Closed\":{},\"Reinstated\":{}}}", true, std::nullopt},
      {"{\"status\":3}", false, std::nullopt},
      {"{}", false, std::nullopt},
  };
  for (const Case& k : cases) {
    const json::Value d = parsed(k.doc);
    EXPECT_EQ(status_matches(d, {"active", "reinstated"}), k.active_or_reinstated) << k.doc;
    EXPECT_EQ(loan_status_name(d), k.name) << k.doc;
  }
  EXPECT_EQ(loan_creditor(parsed("{\"current_owner\":\"\",\"lender_wallet\":\"L\"}")), "L");
  // The current owner wins over the lender once the loan has one; the lender is the creditor
  // otherwise. With neither, as in the next check, there is no creditor.
  EXPECT_EQ(loan_creditor(parsed("{\"current_owner\":\"O\",\"lender_wallet\":\"L\"}")), "O");
  EXPECT_EQ(loan_creditor(parsed("{\"current_owner\":null}")), std::nullopt);
}

TEST(LoanReadersRate, EffectiveRateAsATable) {
  struct Case {
    const char* rate;
    std::uint64_t ceiling;
    std::optional<std::uint64_t> index;
    std::optional<std::uint64_t> want;  // nothing: VariableRateNoIndex
  };
  // With an index of 800 the sum is 800 + 200 = 1000, cut to the cap of 900; with 50 it is 250,
  // raised to the floor of 300.
  const char* var = "{\"Variable\":{\"spread_bps\":200,\"cap_bps\":900,\"floor_bps\":300}}";
  // The ceiling comes last: 1000 is capped to 900, then cut to 600. With a cap of 100 and a floor
  // of 700 the floor wins, and the ceiling of 650 cuts the result. The ceiling does not touch a
  // fixed rate, so 250000 passes a ceiling of 5000. Adding the spread to the largest index
  // saturates, and a negative or null rate reads as zero.
  const Case cases[] = {
      {"{\"Fixed\":250000}", 5'000, std::nullopt, 250'000},
      {var, 5'000, 800, 900},
      {var, 5'000, 50, 300},
      {var, 5'000, std::nullopt, std::nullopt},
      {var, 600, 800, 600},
      {"{\"Variable\":{\"spread_bps\":0,\"cap_bps\":100,\"floor_bps\":700}}", 650, 10, 650},
      {"{\"Variable\":{\"spread_bps\":5}}", ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}},
      {"{\"Fixed\":-1}", 5'000, std::nullopt, 0},
      {"null", 5'000, std::nullopt, 0},
  };
  for (const Case& k : cases) {
    const json::Value d = parsed(std::string("{\"interest_rate\":") + k.rate + "}");
    auto r = effective_rate_bps(d, k.ceiling, k.index);
    // Only a variable rate without an index is an error; it is not treated as an index of zero,
    // which would give a rate nobody set.
    if (!k.want) {
      ASSERT_FALSE(r) << k.rate;
      EXPECT_EQ(r.error(), TesmirError::VariableRateNoIndex());
    } else {
      ASSERT_TRUE(r) << k.rate;
      EXPECT_EQ(*r, *k.want) << k.rate;
    }
  }
}

TEST(LoanReadersInterest, AccrualUnpaidInterestAndOutstanding) {
  // 10,000 QV at a fixed 500 bps over a 365-day year accrues 500 QV.
  const json::Value d = parsed("{\"principal_velkins\":10000000000,\"accepted_at\":100}");
  EXPECT_EQ(accrued_interest(d, outstanding_principal(d), 500, 100 + 31'536'000), u128{500'000'000});
  // A time before the start of accrual gives zero, where an unsigned subtraction would wrap to a
  // huge elapsed time.
  EXPECT_EQ(accrued_interest(d, outstanding_principal(d), 500, 50), u128{0});
  // A settlement time wins over the acceptance; the product saturates instead of wrapping.
  const json::Value s = parsed("{\"last_settlement_at\":1000,\"accepted_at\":1}");
  // 10,000 bps is 100 percent, so one year from the settlement accrues exactly the principal.
  // Counting from `accepted_at` would add 999 seconds and give 1,000,031.
  EXPECT_EQ(accrued_interest(s, 1'000'000, 10'000, 1000 + 31'536'000), u128{1'000'000});
  // The product of the largest principal, a rate of 2 and 2 seconds stops at the 128-bit maximum
  // and is then divided by 10,000 times the seconds of a year.
  EXPECT_EQ(accrued_interest(s, ~u128{0}, 2, 1002), ~u128{0} / (u128{10'000} * 31'536'000));
  // `principal_qv` is converted to velkins before the repaid part is taken off: 3,000,000 - 1 =
  // 2,999,999. Repaying more than the principal, as in the next check, leaves zero.
  EXPECT_EQ(outstanding_principal(parsed("{\"principal_qv\":3,\"principal_repaid_velkins\":1}")), u128{2'999'999});
  EXPECT_EQ(outstanding_principal(parsed("{\"principal_velkins\":5,\"principal_repaid_velkins\":9}")), u128{0});

  // The id plays no part in reading the amount; it is there for the error message, which prints it
  // as 64 hex digits.
  const Bytes32 id{};
  EXPECT_EQ(read_interest_unpaid(parsed("{}"), id).value(), u128{0});
  EXPECT_EQ(read_interest_unpaid(parsed("{\"interest_unpaid_velkins\":\"1\"}"), id).value(), u128{1});
  // Zero has one form only, the absent member, so a stored "0" is refused. So are a leading zero,
  // a plus sign, a JSON number instead of a string, and 2^128, one more than the type can hold.
  for (const char* bad : {"\"0\"", "\"01\"", "\"+1\"", "1", "\"340282366920938463463374607431768211456\""}) {
    auto r = read_interest_unpaid(parsed(std::string("{\"interest_unpaid_velkins\":") + bad + "}"), id);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("storage error: v1 loan ") + std::string(64, '0') +
                                       ": `interest_unpaid_velkins` is " + bad + ", not a canonical nonzero velkins count");
  }
  json::Value e = parsed("{\"a\":1}");
  set_interest_unpaid(e, 7);
  EXPECT_EQ(loan_document_text(e), "{\"a\":1,\"interest_unpaid_velkins\":\"7\"}");
  // Setting zero removes the member instead of writing "0", which `read_interest_unpaid` would
  // refuse on the next read.
  set_interest_unpaid(e, 0);
  EXPECT_EQ(loan_document_text(e), "{\"a\":1}");
}

TEST(LoanReadersDocument, ADocumentReadAndWrittenBackKeepsItsBytes) {
  // Integers at the edges of 64 bits, a negative one, an integer wider than 64 bits and a
  // fraction keep their kind and their digits; members come out in byte order.
  const std::string stored =
      "{\"a\":[1,-9223372036854775808],\"big\":340282366920938463463374607431768211455,\"f\":1.50,\"max\":"
      "18446744073709551615,\"z\":{\"b\":true,\"a\":null}}";
  auto d = parse_loan_document(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
  ASSERT_TRUE(d);
  // The one difference from the input is in `z`, whose members were given as b, a and come back as
  // a, b. Bytes are thus kept only for a document already in byte order. `1.50` keeps its last
  // zero, so the number is not passed through a floating-point value.
  EXPECT_EQ(loan_document_text(*d),
            "{\"a\":[1,-9223372036854775808],\"big\":340282366920938463463374607431768211455,\"f\":1.50,\"max\":"
            "18446744073709551615,\"z\":{\"a\":null,\"b\":true}}");
  EXPECT_EQ(member_u64(*d, "max"), ~std::uint64_t{0});
  const std::string array = "[1]";
  // Valid JSON is not enough: the top level has to be an object.
  EXPECT_FALSE(parse_loan_document(std::span(reinterpret_cast<const std::uint8_t*>(array.data()), array.size())));
}

TEST(LoanReadersRules, TheRulesRecordInItsTwoFormsAndItsRefusals) {
  LoanRulesV1 r;
  r.offered_at = 10;
  r.expires_at = 20;
  r.payments = {{30, 1}};
  r.default_after_days = 5;
  // The members keep their declaration order, and the two collateral fields, not yet set, are left
  // out instead of being written as null.
  EXPECT_EQ(loan_rules_v1_text(r),
            "{\"version\":1,\"offered_at\":10,\"expires_at\":20,\"payments\":[{\"due_at\":30,\"amount_qv\":1}],"
            "\"default_after_days\":5}");
  r.collateral_qv = 4;
  r.liquidation_threshold_pct = 80;
  // Setting the last two fields makes the round trip cover every optional member of the record.
  EXPECT_EQ(decode_loan_rules_v1(loan_rules_v1_text(r)).value(), r);
  // The reader takes the keys in any order and treats null the same as a missing optional member.
  auto all_absent = decode_loan_rules_v1("{\"payments\":[],\"offered_at\":1,\"version\":1,\"expires_at\":null,"
                                         "\"default_after_days\":null}");
  ASSERT_TRUE(all_absent);
  EXPECT_FALSE(all_absent->expires_at || all_absent->default_after_days || all_absent->collateral_qv ||
               all_absent->liquidation_threshold_pct);
  // The array form goes by position: version, offer time, expiry, payments, default period. The
  // trailing fields may be left off, and a payment may itself be a pair.
  EXPECT_TRUE(decode_loan_rules_v1("[1,1,null,[[30,1]],null]"));
  // In turn: the required `payments` missing, an unknown key in the record, an unknown key inside
  // a payment, and a repeated key.
  for (const char* bad : {"{\"version\":1,\"offered_at\":1}", "{\"version\":1,\"offered_at\":1,\"payments\":[],\"x\":1}",
                          "{\"version\":1,\"offered_at\":1,\"payments\":[{\"due_at\":1,\"amount_qv\":1,\"y\":2}]}",
                          "{\"version\":1,\"version\":1,\"offered_at\":1,\"payments\":[]}"})
    EXPECT_FALSE(decode_loan_rules_v1(bad)) << bad;
}

}  // namespace loan_document_cases
}  // namespace
}  // namespace tesmir::records
