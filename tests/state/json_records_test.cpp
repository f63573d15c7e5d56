/*
 * Checks how deposit, friendly loan, contract and loan records are written to JSON and read back,
 * and how loan records are laid out in binary. Small builders supply one valid record of each
 * kind, and text helpers encode it and then drop, replace or reorder members to make the input for
 * a reader. A changed text must either decode to an expected record or be refused with an exact
 * message. The helpers that parse the encoded text into a generic value need amounts of at most 64
 * bits, so wide amounts are tested on the text directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/records_fixture.hpp"
#include "state/records/groups/contract_json.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/loans/friendly_loan_json.hpp"
#include "state/records/loans/loan_json.hpp"

namespace tesmir::records {
namespace {

// The refusal message without its position, or "<ok>".
template <class R>
std::string message_of(const R& r) {
  // When a reader accepts text that a case expects it to refuse, the comparison shows "<ok>"
  // against the expected message.
  return r ? std::string("<ok>") : r.error().message;
}

// Removes members by name after a round trip through the generic value, which is how the tests
// find out what a reader fills in for a member that is absent. The text comes straight from the
// encoder, so the parse result is used without a check.
template <class T>
std::string without(const T& record, std::initializer_list<std::string_view> drop) {
  json::Value v = *json::parse(json::encode(record));
  for (auto name : drop) v.as_object().erase(name);
  return json::to_string(v);
}

// The new value is pasted in as raw text and never parsed here, so it may be malformed, out of
// range or wider than 64 bits. It may even bring along a further member: replacing compounding
// with "a","compounding":"b" yields a duplicate field.
template <class T>
std::string with_member(const T& record, std::string_view name, std::string_view value_text) {
  json::Value v = *json::parse(json::encode(record));
  std::string text = json::to_string(v);
  // Replace the member's value text in the compact form.
  const std::string key = "\"" + std::string(name) + "\":";
  // This finds the first place in the text where the name occurs, while the old length is taken
  // from the top-level member. If a nested member of the same name comes earlier, its value must
  // be equally long for the result to stay well formed.
  const std::size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << name;
  const std::string old = json::to_string(*v.find(name));
  text.replace(at + key.size(), old.size(), value_text);
  return text;
}

// Works on the text alone, so 128-bit amounts survive. The caller has to pass the old value
// exactly as it is written, because the name and the value are searched for together.
std::string with_text_member(std::string text, std::string_view name, std::string_view old, std::string_view now) {
  const std::string key = "\"" + std::string(name) + "\":" + std::string(old);
  const std::size_t at = text.find(key);
  EXPECT_NE(at, std::string::npos) << name;
  text.replace(at, key.size(), "\"" + std::string(name) + "\":" + std::string(now));
  return text;
}

// The record's fields as an array of its first n elements.
template <class T>
std::string as_array(const T& record, std::size_t n) {
  json::Value v = *json::parse(json::encode(record));
  std::string out = "[";
  std::size_t i = 0;
  // The names give the order of the array form, so element i is field i whatever order the generic
  // value keeps its members in.
  for (auto name : json::RecordInfo<T>::names) {
    if (i == n) break;
    if (i++) out += ",";
    out += json::to_string(*v.find(name));
  }
  // When n exceeds the number of fields, null fills the remaining places. A deposit has 16 fields,
  // so n = 17 yields one null too many, which the reader must refuse.
  for (; i < n; ++i) out += i ? ",null" : "null";
  return out + "]";
}

// The figures agree with each other: the creation time plus the term of 2,592,000 seconds (30
// days) is the maturity, and 4.5 percent of 5,000,000 for one month of twelve is 18,750, which
// gives the total due. Optional fields stay unset, so the tests can compare against this record
// after dropping them.
DepositRecord deposit() {
  DepositRecord d;
  d.deposit_id.fill(3);
  d.depositor_pubkey = {1, 2, 3};
  d.obligor_pubkey = {255};
  d.principal_velkins = 5'000'000;
  d.rate_basis_points = 450;
  d.term_seconds = 2'592'000;
  d.compounding = "Monthly";
  d.maturity_timestamp = 1'800'000'000;
  d.total_due_velkins = 5'018'750;
  d.status = DepositStatus::Matured;
  d.created_at = 1'797'408'000;
  return d;
}

// Sets no optional field, so it equals what the reader must produce once the optional members are
// gone. The escrow of 80 is the principal of 10,000 divided by the rate of 125.
FriendlyLoanRecord friendly() {
  FriendlyLoanRecord l;
  l.loan_id.fill(4);
  l.lender = "lender";
  l.borrower_email_hash = "hash";
  l.principal_anchor_cents = 10'000;
  l.locked_qv_anchor_rate_cents = 125;
  l.escrow_velkins = 80;
  l.term_days = 30;
  l.grace_days = 5;
  l.repayment_base_address = "addr";
  l.created_at = 1;
  l.due_at = 2;
  l.write_off_at = 3;
  l.status = "offered";
  return l;
}

// With amounts the generic value (64-bit integers) can carry.
ContractRecord contract() {
  ContractRecord c;
  c.contract_id = "ab01";
  c.party = "p";
  c.counterparty = "q";
  c.opened_by = "p";
  c.terms_hash.fill(7);
  c.max_exposure = 5;
  // A negative time makes the tests cover the sign, which the amounts of this record cannot have.
  c.close_by = -1;
  c.collateral_mode = CollateralMode::Full;
  c.collateral_each = 5;
  c.settlement_bond_each = 5;
  c.opened_at = 10;
  return c;
}

LoanRecord loan() {
  LoanRecord l;
  l.loan_id.fill(5);
  l.lender = "L";
  l.borrower = "B";
  l.principal_qv = 1000;
  // The last loan JSON test spells out this same stage by hand as due_at 100, amount_qv 500 and
  // stage_index 0, so a change here must be made there too.
  l.stages = {LoanPaymentStage{100, 500, PayAsDenomination::FixedQV, LoanPaymentType::BulletFinal, 0}};
  l.grace_period_days = 3;
  l.oracle_policy = {2, 6, OracleFallback::SuspendAndNotify};
  l.created_at = 7;
  return l;
}

// ---------------------------------------------------------------------------------------

TEST(DepositJson, WriterFormAndDefaults) {
  const DepositRecord d = deposit();
  const std::string text = encode_deposit_record_json(d);
  // This holds only while no text field of the sample contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Unset options are written as null, and false and zero are written out as well; the writer
  // leaves no member out for having its default value.
  EXPECT_NE(text.find("\"penalty_basis_points\":null,\"status\":\"Matured\",\"created_at\":1797408000,"
                      "\"settled_at\":null,\"auto_renew\":false,\"renewal_count\":0,\"accrued_yield_velkins\":0}"),
            std::string::npos);
  EXPECT_EQ(decode_deposit_record_json(text).value(), d);

  // The four fields differ from their defaults before they are dropped. Getting the plain deposit
  // back therefore shows that the reader supplied the defaults, and not that the values happened
  // to match.
  DepositRecord renewed = d;
  renewed.auto_renew = true;
  renewed.renewal_count = 2;
  renewed.accrued_yield_velkins = 9;
  renewed.settled_at = 4;
  EXPECT_EQ(decode_deposit_record_json(without(renewed, {"auto_renew", "renewal_count", "accrued_yield_velkins",
                                                         "settled_at"})).value(),
            d);
  // Thirteen elements end with settled_at, so only the last three fields may be left off an array.
  // In the object form settled_at may be absent too, but an array of 12 is refused.
  EXPECT_EQ(decode_deposit_record_json(as_array(d, 13)).value(), d);
  EXPECT_EQ(decode_deposit_record_json(text + "\n").value(), d);
  // A variant without data may be written as its name or as an object with that name and null.
  EXPECT_EQ(decode_deposit_record_json(with_member(d, "status", "{\"Defaulted\":null}")).value().status,
            DepositStatus::Defaulted);
  std::string extra = text;
  // Position 1 is just after the opening brace. An unknown member is skipped along with its nested
  // value.
  extra.insert(1, "\"note\":[1,{\"a\":2}],");
  EXPECT_EQ(decode_deposit_record_json(extra).value(), d);
}

TEST(DepositJson, Refusals) {
  const DepositRecord d = deposit();
  struct Case {
    std::string text;
    std::string_view message;
  };
  // With several members absent, the message names the first one in record order: deposit_id,
  // although status is dropped too. A short array is refused for its length, whereas an array with
  // a 17th element is refused for trailing characters.
  const Case cases[] = {
      {without(d, {"status"}), "missing field `status`"},
      {without(d, {"status", "deposit_id"}), "missing field `deposit_id`"},
      {with_member(d, "status", "\"defaulted\""),
       "unknown variant `defaulted`, expected one of `Active`, `Matured`, `Settled`, `Defaulted`"},
      {as_array(d, 12), "invalid length 12, expected struct DepositRecord with 16 elements"},
      {as_array(d, 17), "trailing characters"},
      {encode_deposit_record_json(d) + encode_deposit_record_json(d), "trailing characters"},
      {"\"x\"", "invalid type: string \"x\", expected struct DepositRecord"},
      {with_member(d, "compounding", "\"a\",\"compounding\":\"b\""), "duplicate field `compounding`"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(decode_deposit_record_json(c.text)), c.message) << c.text;
  // These cases check only that the value is refused, not the wording. 4294967296 is 2^32, one
  // more than an unsigned 32-bit count can hold. Only the first entry has to spell out std::pair,
  // since the others take their type from it.
  for (auto [name, value] : {std::pair{"renewal_count", "4294967296"}, {"principal_velkins", "-1"},
                             {"principal_velkins", "1.5"}, {"total_due_velkins", "\"1\""}, {"created_at", "null"}})
    EXPECT_FALSE(decode_deposit_record_json(with_member(d, name, value))) << name << " " << value;
  // An identifier must have its full number of bytes, and a key element of 256 does not fit in a
  // byte.
  EXPECT_FALSE(decode_deposit_record_json(with_member(d, "deposit_id", "[1,2]")));
  EXPECT_FALSE(decode_deposit_record_json(with_member(d, "depositor_pubkey", "[256]")));
}

TEST(FriendlyLoanJson, DefaultsAndRefusals) {
  const FriendlyLoanRecord l = friendly();
  // Five optional fields are given values so that dropping them has a visible effect; the list
  // below also names optional members that were never set.
  FriendlyLoanRecord full = l;
  full.loan_currency = "EUR";
  full.claim_token = "tok";
  full.base_address_expires_at = 9;
  full.suspended = true;
  full.servicer = "s";
  EXPECT_EQ(decode_friendly_loan_record_json(
                without(full, {"borrower_wallet", "repayment_anchor_cents", "base_tx_hash", "write_off_tx_id", "memo",
                               "loan_currency", "claim_token", "friend_address", "base_address_expires_at",
                               "base_address_provided_at", "suspended", "suspension_reason", "suspension_until",
                               "servicer"}))
                .value(),
            l);
  // The five fields set above lie beyond the first 18 elements, so this shorter array decodes to
  // the plain record. One element fewer is refused.
  EXPECT_EQ(decode_friendly_loan_record_json(as_array(full, 18)).value(), l);
  EXPECT_EQ(message_of(decode_friendly_loan_record_json(as_array(l, 17))),
            "invalid length 17, expected struct FriendlyLoanRecord with 27 elements");
  EXPECT_EQ(message_of(decode_friendly_loan_record_json(without(l, {"status", "grace_days"}))),
            "missing field `grace_days`");
  EXPECT_FALSE(decode_friendly_loan_record_json(with_member(l, "term_days", "4294967296")));
  EXPECT_FALSE(decode_friendly_loan_record_json(as_array(l, 28)));

  FriendlyLoanRecord odd = l;
  // An empty status is accepted, so the field is free text here and not checked against a list of
  // names.
  odd.status = "";
  odd.memo = std::string("say \"hi\"\\\n\t\x01");
  const std::string text = encode_friendly_loan_record_json(odd);
  EXPECT_NE(text.find(R"("memo":"say \"hi\"\\\n\t\u0001")"), std::string::npos) << text;
  EXPECT_EQ(decode_friendly_loan_record_json(text).value(), odd);
}

TEST(ContractJson, BareWideIntegersAndNestedSubject) {
  ContractRecord c = contract();
  // All 128 bits set gives the largest amount. It must appear as a bare number, and the same field
  // given as a quoted string is refused.
  c.max_exposure = c.collateral_each = ~u128{0};
  const std::string text = encode_contract_record_json(c);
  EXPECT_NE(text.find("\"max_exposure\":340282366920938463463374607431768211455,"), std::string::npos);
  EXPECT_NE(text.find("\"close_by\":-1,\"collateral_mode\":\"Full\""), std::string::npos);
  EXPECT_NE(text.find("\"membership_set\":null,\"subject\":null}"), std::string::npos);
  EXPECT_EQ(decode_contract_record_json(text).value(), c);
  EXPECT_FALSE(decode_contract_record_json(
      with_text_member(text, "max_exposure", "340282366920938463463374607431768211455", "\"1\"")));
  // The generic value used by the helpers below keeps 64-bit integers only.
  ContractRecord small = c;
  // Both wide amounts are brought down to 5 first, as the array and member helpers would otherwise
  // fail on them.
  small.max_exposure = small.collateral_each = 5;
  // Twelve of the 14 elements suffice, the last two being membership_set and subject. Dropping
  // those two by name gives the same record.
  EXPECT_EQ(decode_contract_record_json(as_array(small, 12)).value(), small);
  EXPECT_EQ(decode_contract_record_json(without(small, {"membership_set", "subject"})).value(), small);
  EXPECT_EQ(decode_contract_record_json(with_member(small, "collateral_mode", "{\"Full\":null}")).value(), small);

  // The subject's quantity is as wide as the record's own amounts, so the full range is checked
  // inside a nested record as well.
  c.subject = ContractSubject{7, {}, ~u128{0}};
  c.membership_set = Bytes32{};
  const std::string with_subject = encode_contract_record_json(c);
  EXPECT_EQ(decode_contract_record_json(with_subject).value(), c);
  EXPECT_NE(with_subject.find("\"subject\":{\"kind\":7,\"subject_id\":["), std::string::npos);

  struct Case {
    std::string text;
    std::string_view message;
  };
  // A nested subject follows the same rules as the record around it: it may be an object or an
  // array, and a missing part is reported with the subject's own field or type name.
  const Case cases[] = {
      {with_member(contract(), "collateral_mode", "\"full\""),
       "unknown variant `full`, expected one of `Uncollateralised`, `Partial`, `Full`"},
      {with_member(contract(), "subject", "{\"kind\":1,\"subject_id\":" + std::string(json::encode(Bytes32{})) + "}"),
       "missing field `quantity`"},
      {with_member(contract(), "subject", "[1]"), "invalid length 1, expected struct ContractSubject with 3 elements"},
      {as_array(contract(), 11), "invalid length 11, expected struct ContractRecord with 14 elements"},
      {"[]", "invalid length 0, expected struct ContractRecord with 14 elements"},
  };
  for (const Case& k : cases) EXPECT_EQ(message_of(decode_contract_record_json(k.text)), k.message) << k.text;
  // The limits tested are 2^128 for the exposure and 2^63 for the signed opening time, each one
  // more than the largest value that fits.
  for (auto [name, value] : {std::pair{"max_exposure", "\"5\""}, {"max_exposure", "-1"},
                             {"max_exposure", "340282366920938463463374607431768211456"}, {"opened_at", "9223372036854775808"}})
    EXPECT_FALSE(decode_contract_record_json(with_member(contract(), name, value))) << name << " " << value;
  EXPECT_FALSE(decode_contract_record_json(
      with_member(contract(), "subject", "[4294967296," + std::string(json::encode(Bytes32{})) + ",1]")));
  EXPECT_EQ(contract_record_key("ab01"), "contract:ab01");
}

TEST(LoanRecordJson, DefaultsArraysAndRequiredMembers) {
  const LoanRecord l = loan();
  LoanRecord full = l;
  full.child_chain_id = "c";
  full.age_confirmed = true;
  full.credit_visibility = CreditVisibility::Public;
  full.suspended = true;
  full.servicer = "s";
  // What remains is the set of members that the reader insists on. The servicer, the suspension
  // and the other values set above must all fall back to their defaults.
  const std::string required_only =
      without(full, {"hedge_requirement", "agreement_hash", "memo", "child_chain_id", "rescission_expires_at",
                     "age_confirmed", "credit_visibility", "last_payment_at", "prune_after_timestamp",
                     "credit_weight_at_creation", "suspended", "suspension_reason", "suspension_until", "servicer"});
  EXPECT_EQ(decode_loan_record_json(std::span(reinterpret_cast<const std::uint8_t*>(required_only.data()),
                                              required_only.size()))
                .value(),
            l);
  auto read = [](const std::string& s) {
    return decode_loan_record_json(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(read(as_array(full, 14)).value(), l);
  struct Case {
    std::string text;
    std::string_view message;
  };
  // The wording depends on how many variants there are: one is named alone, two are joined by
  // "or", and more follow "one of". A second status is refused even though its value is valid, and
  // a payload that is too short or empty is reported against the variant's own fields.
  const Case cases[] = {
      {without(l, {"lender"}), "missing field `lender`"},
      {without(l, {"status", "loan_id"}), "missing field `loan_id`"},
      {as_array(l, 13), "invalid length 13, expected struct LoanRecord with 25 elements"},
      {with_member(l, "status", "\"pending\""),
       "unknown variant `pending`, expected one of `Active`, `Defaulted`, `Reinstated`, `WrittenOff`, `Completed`, "
       "`EarlyPayoff`, `AcceptedPendingRescission`, `Closed`, `ChargedOff`"},
      {with_member(l, "status", "\"Active\",\"status\":{\"Closed\":{\"closed_at\":1}}"), "duplicate field `status`"},
      {with_member(l, "credit_visibility", "\"Restricted\""), "unknown variant `Restricted`, expected `Private` or `Public`"},
      {with_member(l, "pay_as", "\"Usd\""), "unknown variant `Usd`, expected `FixedQV`"},
      {with_member(l, "status", "{\"WrittenOff\":[7]}"),
       "invalid length 1, expected struct variant LoanStatus::WrittenOff with 2 elements"},
      {with_member(l, "status", "{\"Defaulted\":{}}"), "missing field `defaulted_at`"},
      {with_member(l, "stages", "[{\"due_at\":1,\"amount_qv\":2,\"pay_as\":\"FixedQV\",\"payment_type\":\"Custom\"}]"),
       "missing field `stage_index`"},
      {"5", "invalid type: integer `5`, expected struct LoanRecord"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(read(c.text)), c.message) << c.text;
  // A loan_id given as 64 hexadecimal digits is refused, because the reader expects the bytes as
  // numbers. Active carries no data, so an object in place of null is refused, and Defaulted
  // carries a time, so its bare name is not enough.
  for (auto [name, value] : {std::pair{"grace_period_days", "300"}, {"suspension_until", "-1"},
                             {"loan_id", "\"0505050505050505050505050505050505050505050505050505050505050505\""},
                             {"status", "{\"Active\":{}}"}, {"status", "\"Defaulted\""}})
    EXPECT_FALSE(read(with_member(l, name, value))) << name << " " << value;
  EXPECT_FALSE(read(as_array(l, 26)));
  EXPECT_NE(message_of(read(with_member(l, "status", "\"Defaulted\""))).find("unit variant"), std::string::npos);
  EXPECT_FALSE(read(with_member(l, "hedge_requirement", "{\"minimum_coverage_pct\":256,\"coverage_type\":"
                                                        "\"PrincipalOnly\",\"funding_deadline_days\":1}")));
  LoanRecord hedged = l;
  // 65535 is the largest 16-bit number of days. Unlike suspension_until, which refuses -1 above,
  // rescission_expires_at may be negative.
  hedged.hedge_requirement = HedgeRequirement{100, HedgeCoverageType::PrincipalAndInterest, 65535};
  hedged.rescission_expires_at = -1;
  hedged.status = loan_status::Defaulted{5};
  EXPECT_EQ(read(json::encode(hedged)).value(), hedged);
  // The data of a variant may be given by position as well as by name.
  EXPECT_EQ(read(with_member(hedged, "status", "{\"Defaulted\":[5]}")).value(), hedged);
  EXPECT_EQ(read(with_member(l, "status", "{\"Active\":null}")).value(), l);
  // The unknown note sits inside a stage, so unknown members are skipped in nested records too.
  std::string extra_note = with_member(
      l, "stages", "[{\"due_at\":100,\"amount_qv\":500,\"pay_as\":\"FixedQV\",\"payment_type\":\"BulletFinal\","
                   "\"stage_index\":0,\"note\":\"x\"}]");
  EXPECT_EQ(read(extra_note).value(), l);
}

TEST(LoanRecordBinary, LayoutRefusalsAndTheTwoFormReader) {
  LoanRecord minimal;
  const Bytes b = encode_loan_record(minimal);
  // The default loan takes exactly 108 bytes. One byte fewer is an unexpected end, while bytes
  // after the record are ignored.
  ASSERT_EQ(b.size(), 108u);
  EXPECT_EQ(decode_loan_record(std::span(b.data(), 107)).error().detail, "io error: unexpected end of file");
  Bytes longer = b;
  longer.push_back(1);
  EXPECT_EQ(decode_loan_record(longer).value(), minimal);

  const LoanRecord l = loan();
  const Bytes lb = encode_loan_record(l);
  // The list starts with an 8-byte count, so adding 8 gives the first stage. In the stage two
  // 8-byte numbers come first, which puts the pay_as tag at 16 and the payment_type tag at 20.
  const std::size_t stage = test::field_offset<5>(l) + 8;
  struct Case {
    std::size_t at;
    std::uint8_t byte;
    std::string_view text;
  };
  // Each byte written is the number of variants, the first index that is no longer valid. The
  // oracle policy has two single bytes before its fallback tag, hence the offset of 2.
  const Case cases[] = {
      {stage + 16, 1, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {stage + 20, 5, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {test::field_offset<11>(l), 9, "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {test::field_offset<9>(l) + 2, 3, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {test::field_offset<17>(l), 2, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const Case& c : cases) {
    Bytes v = lb;
    v[c.at] = c.byte;
    EXPECT_EQ(test::detail_of(decode_loan_record(v)), c.text) << c.at;
  }
  // WrittenOff needs 20 bytes; 19 left is an unexpected end.
  LoanRecord written = minimal;
  written.status = loan_status::WrittenOff{1, 2};
  const Bytes wb = encode_loan_record(written);
  const std::size_t status_at = test::field_offset<11>(written);
  EXPECT_EQ(test::detail_of(decode_loan_record(std::span(wb.data(), status_at + 19))), "io error: unexpected end of file");

  EXPECT_EQ(read_loan_record(lb).value(), l);
  const std::string text = json::encode(l);
  const Bytes jb(text.begin(), text.end());
  // The binary decoder alone refuses JSON bytes; read_loan_record accepts either form and yields
  // the same loan.
  EXPECT_FALSE(decode_loan_record(jb));
  EXPECT_EQ(read_loan_record(jb).value(), l);
  // Being a JSON object is not enough: one with other member names is refused by the two-form
  // reader as well.
  const std::string foreign = R"({"loan_id_hex":"ab","lender_wallet":"x","status":"pending"})";
  EXPECT_FALSE(read_loan_record(Bytes(foreign.begin(), foreign.end())));
}

}  // namespace
}  // namespace tesmir::records
