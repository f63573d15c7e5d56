/*
 * Exercises the JSON layer from both ends: records, variants, numbers, strings and maps are
 * written to text and compared byte for byte, then read back and compared with the value they came
 * from. Refusals are compared by wording and usually by line and column, so a changed message or a
 * reader that stops one byte later fails here. Two readings are driven side by side, `decode`
 * straight from text and `from_value` from an already parsed document, and their rules differ in
 * places. The small helpers near the top build damaged documents out of a good one, and the later
 * writer tests compare fast paths with a slow model under size limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json/hex_text.hpp"
#include "core/json/json.hpp"
#include "core/types.hpp"
#include "crypto/encoding.hpp"
#include "state/records/instruments/deposit.hpp"

namespace tesmir::json {
namespace {

// The deposit is the real stored record (its declaration alone, no state code). The rest are
// look-alikes of stored JSON records: the same shapes, defaults and names, so the reading
// rules are exercised on them here.
using records::DepositRecord;
using records::DepositStatus;

// With no fields this alternative is a unit: it is written as the bare string `"Active"`, and is
// read from that or from `{"Active":null}`.
struct Active {
  TESMIR_FIELDS(Active)
};
// A struct alternative, so a bare `"Defaulted"` is refused: the name alone does not carry
// `defaulted_at`.
struct Defaulted {
  std::uint64_t defaulted_at = 0;
  TESMIR_FIELDS(Defaulted, defaulted_at)
};
// The two fields are declared in the opposite of byte order, so declared and sorted writing give
// different texts for the same value.
struct WrittenOff {
  std::uint64_t written_off_at = 0;
  std::uint64_t outstanding_qv = 0;
  TESMIR_FIELDS(WrittenOff, written_off_at, outstanding_qv)
};
// Being transparent, the struct adds no object level: as an alternative it is `{"Wrapped":"hi"}`,
// and refusals call it a newtype variant rather than a struct variant.
struct Wrapped {
  std::string text;
  TESMIR_TRANSPARENT(Wrapped, text)
};
using LoanStatus = std::variant<Active, Defaulted, WrittenOff, Wrapped>;
// The registered name turns up in refusal texts such as `struct variant LoanStatus::WrittenOff
// with 2 elements`, so renaming it changes expected messages below.
TESMIR_VARIANT_NAME(LoanStatus)

TESMIR_ENUM(CreditVisibility, Private, Public)
TESMIR_ENUM(PayAsDenomination, FixedQV)

struct Small {
  // `b` stands before `a` so that declared order and sorted order can be told apart in the written
  // text.
  std::uint32_t b = 0;
  std::string a;
  // An option that is given no default: leaving it out of an object reads as absent, while the
  // array form must hold a place for it, if only `null`.
  std::optional<bool> flag;
  LoanStatus status;
  TESMIR_FIELDS(Small, b, a, flag, status)
};

// Mixes a bare 128-bit number with quoted ones, so both spellings are tested in one record.
// `type_` travels as `type`, and the refusal of an unknown member lists that written name, not the
// C++ one.
struct Amounts {
  u128 bare = 0;
  u128 amount = 0;
  i128 delta = 0;
  std::optional<u128> cap;
  std::string type_;
  TESMIR_FIELDS(Amounts, bare, amount, delta, cap, type_)
  TESMIR_JSON_QUOTED(amount, delta, cap)
  TESMIR_JSON_RENAMES("type_=type")
  TESMIR_JSON_DENY_UNKNOWN()
};

// Builds a deposit whose figures agree: 1'797'408'000 + 2'592'000 seconds of term gives the
// maturity 1'800'000'000. The penalty, settlement, renewal and accrued fields are left at their
// defaults on purpose, because other tests drop some of them from the text and still expect an
// equal record.
DepositRecord sample_deposit() {
  DepositRecord d;
  for (std::size_t i = 0; i < 32; ++i) d.deposit_id[i] = static_cast<std::uint8_t>(i * 7);
  d.depositor_pubkey = {1, 2, 3};
  d.obligor_pubkey = {255, 0};
  d.principal_velkins = 5'000'000;
  d.rate_basis_points = 450;
  d.term_seconds = 86400 * 30;
  d.compounding = "Monthly";
  d.maturity_timestamp = 1'800'000'000;
  d.total_due_velkins = 5'018'750;
  d.status = DepositStatus::Matured;
  d.created_at = 1'797'408'000;
  return d;
}

// Gives the full refusal text, or `<ok>` when the text was accepted, so an unexpected success
// shows up as an ordinary string mismatch instead of a failed access to the error.
template <class T>
std::string refusal(std::string_view text) {
  auto r = decode<T>(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// Where in `text` the first occurrence of `what` ends: the column of its last byte on a
// one-line text.
std::size_t column_after(std::string_view text, std::string_view what) { return text.find(what) + what.size(); }

// The text passes through a parsed value, so the members come back in byte order of their names,
// not in declared order. Column expectations must therefore be worked out from the returned text
// and not from `encode(d)`.
std::string members_without(const DepositRecord& d, std::vector<std::string_view> drop) {
  Value v = *parse(encode(d));
  for (auto name : drop) v.as_object().erase(name);
  return to_string(v);
}

// The fields of a deposit as array elements, in order.
std::vector<std::string> deposit_elements(const DepositRecord& d) {
  // The parsed value has lost the declared order, so the elements are looked up one at a time by
  // the declared field names. The dereference of `find` relies on the writer emitting absent
  // options too, as `null`.
  std::string text = encode(d);
  Value v = *parse(text);
  std::vector<std::string> out;
  for (auto name : wire::field_names<DepositRecord>()) out.push_back(to_string(*v.find(name)));
  return out;
}
// Takes the first `n` elements and wraps round past the end, so asking for 17 out of 16 repeats
// element 0 as the surplus one. `elems` must not be empty unless `n` is 0, since the index is
// taken modulo its size.
std::string array_of(const std::vector<std::string>& elems, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += elems[i % elems.size()];
  }
  return out + "]";
}

TEST(JsonRecord, WriterEmitsEveryMemberInOrderAndReadsBack) {
  DepositRecord d = sample_deposit();
  const std::string text = encode(d);
  EXPECT_EQ(text.substr(0, 16), "{\"deposit_id\":[0");
  // An empty option is written as `null` and not left out, which keeps the member list the same
  // for all deposits.
  EXPECT_NE(text.find("\"penalty_basis_points\":null,\"status\":\"Matured\""), std::string::npos);
  EXPECT_NE(text.find("\"settled_at\":null,\"auto_renew\":false,\"renewal_count\":0,\"accrued_yield_velkins\":0}"), std::string::npos);
  // Holds only because no string in the sample contains a space; it shows the writer puts none
  // between members or after colons.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = decode<DepositRecord>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);

  EXPECT_EQ(encode(Bytes{}), "[]");
  // Covers one, two and three digit bytes and both sides of each change of width: 9 to 10 and 99
  // to 100.
  EXPECT_EQ(encode(Bytes{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
  EXPECT_EQ(decode<DepositRecord>(encode(DepositRecord{})).value(), DepositRecord{});

  // The fields the sample left at their defaults now get other values, so a reader that quietly
  // filled in defaults would no longer pass. `renewal_count` is the largest 32-bit value.
  d.penalty_basis_points = 25;
  d.settled_at = 1'800'000'100;
  d.auto_renew = true;
  d.renewal_count = 4'294'967'295u;
  EXPECT_EQ(decode<DepositRecord>(encode(d)).value(), d);
}

TEST(JsonRecord, ObjectFormDefaultsAndMissingMembers) {
  const DepositRecord d = sample_deposit();
  // Three of the dropped members have defaults and `settled_at` is an option. The result equals
  // `d` because the sample holds exactly those default values.
  auto without_defaults = decode<DepositRecord>(members_without(d, {"auto_renew", "renewal_count", "accrued_yield_velkins", "settled_at"}));
  ASSERT_TRUE(without_defaults) << without_defaults.error().to_string();
  EXPECT_EQ(*without_defaults, d);

  // The refusal of a missing member is placed at the closing brace.
  const std::string no_status = members_without(d, {"status"});
  EXPECT_EQ(refusal<DepositRecord>(no_status), "missing field `status` at line 1 column " + std::to_string(no_status.size()));
  // With two members missing, the one declared first is named. Only 28 characters are compared,
  // ending in the first letter of `at`, so the position is left out of the check.
  EXPECT_EQ(refusal<DepositRecord>(members_without(d, {"status", "deposit_id"})).substr(0, 28), "missing field `deposit_id` a");
}

TEST(JsonRecord, ArrayForm) {
  const DepositRecord d = sample_deposit();
  const auto elems = deposit_elements(d);
  auto full = decode<DepositRecord>(array_of(elems, 16));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, d);
  // Thirteen elements reach just past `settled_at`; the last three fields have defaults and are
  // filled in.
  auto thirteen = decode<DepositRecord>(array_of(elems, 13));
  ASSERT_TRUE(thirteen) << thirteen.error().to_string();
  EXPECT_EQ(*thirteen, d);

  // Cutting one element more removes `settled_at`. As an option it may be absent from an object,
  // but here it has no default to fill the gap, so the array is refused at its closing bracket,
  // which is the last byte of the text.
  const std::string twelve = array_of(elems, 12);
  EXPECT_EQ(refusal<DepositRecord>(twelve),
            "invalid length 12, expected struct DepositRecord with 16 elements at line 1 column " + std::to_string(twelve.size()));
  // The 17th element is refused where it starts.
  const std::string seventeen = array_of(elems, 17);
  const std::size_t start = array_of(elems, 16).size();  // the comma before element 17 sits where ']' was
  EXPECT_EQ(refusal<DepositRecord>(seventeen), "trailing characters at line 1 column " + std::to_string(start + 1));
}

TEST(JsonRecord, RefusalTexts) {
  const DepositRecord d = sample_deposit();
  const std::string base = encode(d);
  // Replaces one member's value in the sorted text. The old value is taken to end at the next
  // comma or brace, which is exact for scalars. For an array only the first element goes: putting
  // `"ab"` over `[1,2,3]` leaves `"ab",2,3]`, so such a case must be refused before the reader
  // reaches the leftovers.
  auto with = [&](std::string_view member, std::string_view value) {
    Value v = *parse(base);
    std::string text = to_string(v);
    const std::string key = "\"" + std::string(member) + "\":";
    const std::size_t at = text.find(key) + key.size();
    const std::size_t end = text.find_first_of(",}", at);
    return text.substr(0, at) + std::string(value) + text.substr(end);
  };
  struct Case {
    std::string text;
    std::string message;
    // Needs enough context to be the first match. For `auto_renew` a plain `0` would match the
    // zero of `accrued_yield_velkins`, which sorts earlier, so the key is included.
    std::string ends_after;  // the error's column is the last byte of this (first occurrence)
  };
  // The kind of refusal depends on how the number was read first. 4294967296 is a good integer too
  // big for `u32`, so its value is refused; 18446744073709551616 no longer fits 64 bits and
  // becomes a float, so its type is refused, and `-0` goes the same way.
  const std::vector<Case> cases = {
      {with("renewal_count", "4294967296"), "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {with("principal_velkins", "-1"), "invalid value: integer `-1`, expected u64", ":-1"},
      {with("principal_velkins", "16.0"), "invalid type: floating point `16.0`, expected u64", "16.0"},
      {with("principal_velkins", "18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64", "18446744073709551616"},
      {with("principal_velkins", "-0"), "invalid type: floating point `-0.0`, expected u64", ":-0"},
      {with("principal_velkins", "\"5\""), "invalid type: string \"5\", expected u64", "\"5\""},
      {with("principal_velkins", "null"), "invalid type: null, expected u64", "\"principal_velkins\":null"},
      {with("principal_velkins", "true"), "invalid type: boolean `true`, expected u64", "true"},
      {with("compounding", "5"), "invalid type: integer `5`, expected a string", "\"compounding\":5"},
      {with("auto_renew", "0"), "invalid type: integer `0`, expected a boolean", "\"auto_renew\":0"},
      {with("depositor_pubkey", "\"ab\""), "invalid type: string \"ab\", expected a sequence", "\"ab\""},
      {with("status", "\"defaulted\""), "unknown variant `defaulted`, expected one of `Active`, `Matured`, `Settled`, `Defaulted`", "\"defaulted\""},
      {with("status", "{\"Defaulted\":1}"), "invalid type: integer `1`, expected unit", "\"Defaulted\":1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<DepositRecord>(c.text), c.message + " at line 1 column " + std::to_string(column_after(c.text, c.ends_after)))
        << c.text;
  }

  // A sequence or map where a number belongs is named without being read: the position is
  // the byte before it.
  const std::string seq = with("principal_velkins", "[1]");
  EXPECT_EQ(refusal<DepositRecord>(seq),
            "invalid type: sequence, expected u64 at line 1 column " + std::to_string(column_after(seq, "\"principal_velkins\":")));

  // 32-byte ids: exactly 32 integers 0..255.
  std::string id31;
  // Makes 31 ones separated by commas, a single element short of an id, so the length is the only
  // thing wrong.
  for (int i = 0; i < 31; ++i) id31 += (i ? ",1" : "1");
  const std::string short_id = with("deposit_id", "[" + id31 + "]");
  EXPECT_EQ(refusal<DepositRecord>(short_id),
            "invalid length 31, expected an array of length 32 at line 1 column " + std::to_string(column_after(short_id, id31 + "]")));
  const std::string big_byte = with("obligor_pubkey", "[1,256]");
  // The position is the last digit of 256, not the end of the array: a byte is checked as soon as
  // it is read.
  EXPECT_EQ(refusal<DepositRecord>(big_byte),
            "invalid value: integer `256`, expected u8 at line 1 column " + std::to_string(column_after(big_byte, "[1,256")));
  // The message prefix up to the opening quote is 22 characters, and 38 letters bring it to the 60
  // compared, so the check stops inside the quoted string.
  EXPECT_EQ(refusal<DepositRecord>(with("deposit_id", "\"" + std::string(64, 'a') + "\"")).substr(0, 60),
            "invalid type: string \"" + std::string(38, 'a'));

  // Not an object or array at all.
  EXPECT_EQ(refusal<DepositRecord>("5"), "invalid type: integer `5`, expected struct DepositRecord at line 1 column 1");
  // A string is refused at its closing quote, here the third byte.
  EXPECT_EQ(refusal<DepositRecord>("\"x\""), "invalid type: string \"x\", expected struct DepositRecord at line 1 column 3");
  // Column 0 means that no byte was read at all.
  EXPECT_EQ(refusal<DepositRecord>(""), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonRecord, DuplicatesUnknownsAndTrailing) {
  const std::string base = encode(sample_deposit());
  // A repeated member is refused right after its name.
  const std::string dup = base.substr(0, base.size() - 1) + ",\"status\":\"Settled\"}";
  // `rfind` gives the 0-based start of the repeated name and `"status"` is 8 bytes, so the sum is
  // the 1-based column of its closing quote. The reader stops there without looking at the second
  // value.
  const std::size_t second = dup.rfind("\"status\"") + 8;
  EXPECT_EQ(refusal<DepositRecord>(dup), "duplicate field `status` at line 1 column " + std::to_string(second));

  // The unknown member comes first and holds nested arrays, an object and an escape, so the skip
  // has to land exactly on the comma for the real members to be read.
  const std::string unknown = "{\"zz\":[1,{\"a\":[[]],\"b\":\"\\u00e9\"}]," + base.substr(1);
  EXPECT_EQ(decode<DepositRecord>(unknown).value(), sample_deposit());
  EXPECT_TRUE(decode<DepositRecord>(base + "\n").has_value());
  // The space takes column `size + 1`, so the second document starts at `size + 2`. Trailing
  // whitespace alone, as in the line before, is accepted.
  EXPECT_EQ(refusal<DepositRecord>(base + " " + base), "trailing characters at line 1 column " + std::to_string(base.size() + 2));
  // A skipped member is still checked for syntax.
  EXPECT_EQ(refusal<DepositRecord>("{\"zz\":[1,]}"), "expected value at line 1 column 10");

  EXPECT_EQ(refusal<Amounts>(R"({"bare":1,"extra":2})"),
            "unknown field `extra`, expected one of `bare`, `amount`, `delta`, `cap`, `type` at line 1 column 17");
}

TEST(JsonVariant, ExternallyTaggedForms) {
  // Both spellings of a unit alternative are read, while the writer uses only the bare string.
  EXPECT_EQ(decode<LoanStatus>("\"Active\"").value(), LoanStatus(Active{}));
  EXPECT_EQ(decode<LoanStatus>("{\"Active\":null}").value(), LoanStatus(Active{}));
  EXPECT_EQ(decode<LoanStatus>("{\"Defaulted\":{\"defaulted_at\":5}}").value(), LoanStatus(Defaulted{5}));
  // From text, the payload of a struct alternative may be an array of its fields, with whitespace
  // allowed around each token.
  EXPECT_EQ(decode<LoanStatus>(" { \"Defaulted\" : [5] } ").value(), LoanStatus(Defaulted{5}));
  EXPECT_EQ(decode<LoanStatus>("{\"Wrapped\":\"hi\"}").value(), LoanStatus(Wrapped{"hi"}));
  EXPECT_EQ(encode(LoanStatus(Active{})), "\"Active\"");
  EXPECT_EQ(encode(LoanStatus(WrittenOff{7, 9})), "{\"WrittenOff\":{\"written_off_at\":7,\"outstanding_qv\":9}}");
  EXPECT_EQ(encode(LoanStatus(Wrapped{"x"})), "{\"Wrapped\":\"x\"}");

  struct Case {
    std::string text, want;
  };
  // Refusals raised while reading a variant get their position from the record around it;
  // inside `Small` the status is the last member.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":"","status":"Defaulted"})", "invalid type: unit variant, expected struct variant at line 1 column 35"},
      {R"({"b":1,"a":"","status":"Wrapped"})", "invalid type: unit variant, expected newtype variant at line 1 column 33"},
      {R"({"b":1,"a":"","status":{"WrittenOff":[7]}})",
       "invalid length 1, expected struct variant LoanStatus::WrittenOff with 2 elements at line 1 column 40"},
      {R"({"b":1,"a":"","status":{"Defaulted":{}}})", "missing field `defaulted_at` at line 1 column 38"},
      {R"({"b":1,"a":"","status":{"Active":{}}})", "invalid type: map, expected unit at line 1 column 33"},
      {R"({"b":1,"a":"","status":{"Defaulted":null}})", "invalid type: null, expected struct variant LoanStatus::Defaulted at line 1 column 40"},
      {R"({"b":1,"a":"","status":"Pending"})",
       "unknown variant `Pending`, expected one of `Active`, `Defaulted`, `WrittenOff`, `Wrapped` at line 1 column 32"},
      {R"({"b":1,"a":"","status":{"Active":null,"x":1}})", "expected value at line 1 column 37"},
      {R"({"b":1,"a":"","status":5})", "expected value at line 1 column 24"},
  };
  // Columns can be traced from the common prefix: `{"b":1,"a":"","status":` takes 23 bytes, so a
  // status value starts at column 24. `"Defaulted"` then fills 24 to 34, and its refusal sits at
  // 35, the brace closing the record. In `{"Active":null,"x":1}` the `null` ends at 37, and the
  // comma where a closing brace belongs is refused from there.
  for (const auto& c : cases) EXPECT_EQ(refusal<Small>(c.text), c.want) << c.text;

  // The list of names is worded by its length: two are joined with `or`, a single one stands
  // alone, and longer lists start with `one of`.
  EXPECT_EQ(refusal<CreditVisibility>("\"Restricted\""), "unknown variant `Restricted`, expected `Private` or `Public` at line 1 column 12");
  EXPECT_EQ(refusal<PayAsDenomination>("\"Usd\""), "unknown variant `Usd`, expected `FixedQV` at line 1 column 5");
  // An enum also reads the object form with a `null` payload, like a unit alternative of a
  // variant.
  EXPECT_EQ(refusal<DepositStatus>("{\"Defaulted\":null}").substr(0, 4), "<ok>");
  EXPECT_EQ(refusal<DepositStatus>("\"defaulted\"").substr(0, 27), "unknown variant `defaulted`");
}

TEST(JsonRecord, SmallRecordBothFormsAndOrders) {
  Small s{7, "x\"y", true, WrittenOff{1, 2}};
  EXPECT_EQ(encode(s), R"({"b":7,"a":"x\"y","flag":true,"status":{"WrittenOff":{"written_off_at":1,"outstanding_qv":2}}})");
  // Sorting reaches inside the variant payload too: `outstanding_qv` moves ahead of
  // `written_off_at`.
  EXPECT_EQ(encode(s, Order::Sorted), R"({"a":"x\"y","b":7,"flag":true,"status":{"WrittenOff":{"outstanding_qv":2,"written_off_at":1}}})");
  EXPECT_EQ(decode<Small>(encode(s)).value(), s);
  EXPECT_EQ(decode<Small>(encode(s, Order::Sorted)).value(), s);
  // The array form works at both levels at once, for the record and for the payload inside the
  // variant.
  EXPECT_EQ(decode<Small>(R"([7,"x\"y",true,{"WrittenOff":[1,2]}])").value(), s);
  // An absent option member reads as absent; in the array form it must be there.
  EXPECT_EQ(decode<Small>(R"({"status":"Active","a":"","b":0})").value(), (Small{0, "", std::nullopt, Active{}}));
  EXPECT_EQ(refusal<Small>(R"([0,""])"), "invalid length 2, expected struct Small with 4 elements at line 1 column 6");
}

// The decimal text of a 128-bit integer, chunked through 64-bit arithmetic, is the digit-at-a-time
// one, around each chunk's edge and over random widths.
TEST(JsonNumbers, DecimalTextIsTheDigitAtATimeOne) {
  // The slow reference takes digits from the low end and inserts each at the front. The loop tests
  // after its body so that zero gives `0` and not an empty string.
  const auto digit_at_a_time = [](u128 v) {
    std::string out;
    do {
      out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return out;
  };
  std::vector<u128> values = {0, 1, 9, 10, UINT64_MAX, u128{UINT64_MAX} + 1, U128_MAX, U128_MAX - 1};
  u128 power = 1;
  // Powers run from 1 to 10^38, the largest that fits 128 bits, each with its two neighbours,
  // where the digit count changes. The multiplication after the last round wraps, which is defined
  // for an unsigned type, and its result is not used.
  for (int i = 0; i <= 38; ++i, power *= 10)
    for (const u128 v : {power - 1, power, power + 1}) values.push_back(v);
  // The fixed seed makes each run test the same numbers, so a failure can be repeated.
  std::mt19937_64 rng(128);
  for (int i = 0; i < 2000; ++i) {
    const u128 wide = u128{rng()} << 64 | rng();
    // Shifting by 0 to 127 spreads the values over all widths; without it nearly all would have 38
    // or 39 digits and the short texts would hardly be tried.
    values.push_back(wide >> (rng() % 128));
  }
  for (const u128 v : values) {
    ASSERT_EQ(to_decimal(v), digit_at_a_time(v));
    // The same bits are tried as a signed number. The expected text takes the magnitude as `0 - v`
    // in unsigned arithmetic, which also works for the minimum, whose negation does not fit
    // `i128`.
    const i128 s = static_cast<i128>(v);
    ASSERT_EQ(to_decimal(s), s < 0 ? "-" + digit_at_a_time(u128{0} - v) : digit_at_a_time(v));
  }
}

TEST(JsonNumbers, Wide128BitIntegers) {
  const std::string max = "340282366920938463463374607431768211455";
  EXPECT_EQ(decode<u128>(max).value(), U128_MAX);
  EXPECT_EQ(encode(U128_MAX), max);
  // One past the maximum is refused at its 39th and last digit.
  EXPECT_EQ(refusal<u128>("340282366920938463463374607431768211456"), "number out of range at line 1 column 39");
  EXPECT_EQ(decode<u128>(" 42\n").value(), u128{42});
  EXPECT_EQ(refusal<u128>("42 x"), "trailing characters at line 1 column 4");
  // Read directly as `u128`, a negative number is out of range at its sign. The wording differs
  // from that of the 64-bit fields above, which name the integer and the expected type.
  EXPECT_EQ(refusal<u128>("-1"), "number out of range at line 1 column 1");
  EXPECT_EQ(refusal<u128>("007"), "invalid number at line 1 column 2");
  // A 128-bit read takes the digits and stops, so the `1` is accepted and the rest is reported as
  // trailing characters, not as a float.
  EXPECT_EQ(refusal<u128>("1.5"), "trailing characters at line 1 column 2");
  EXPECT_EQ(refusal<u128>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(refusal<u128>("\"5\""), "invalid number at line 1 column 1");

  const i128 imax = static_cast<i128>(U128_MAX >> 1);
  // Written as `-imax - 1` because the magnitude 2^127 is not representable in the signed type.
  const i128 imin = -imax - 1;
  EXPECT_EQ(encode(imin), "-170141183460469231731687303715884105728");
  EXPECT_EQ(encode(imax), "170141183460469231731687303715884105727");
  EXPECT_EQ(decode<i128>(encode(imin)).value(), imin);
  EXPECT_EQ(decode<i128>(encode(imax)).value(), imax);
  EXPECT_EQ(refusal<i128>("-170141183460469231731687303715884105729"), "number out of range at line 1 column 40");

  Amounts a{U128_MAX, U128_MAX, imin, u128{17}, "t"};
  const std::string text = encode(a);
  EXPECT_EQ(text, "{\"bare\":" + max + ",\"amount\":\"" + max + "\",\"delta\":\"-170141183460469231731687303715884105728\",\"cap\":\"17\",\"type\":\"t\"}");
  EXPECT_EQ(decode<Amounts>(text).value(), a);
  // A quoted amount may carry a plus sign, and the absent `cap` reads as empty.
  EXPECT_EQ(decode<Amounts>(R"({"bare":0,"amount":"+17","delta":"0","type":""})").value().amount, u128{17});
  EXPECT_EQ(refusal<Amounts>(R"({"amount":""})"), "cannot parse integer from empty string at line 1 column 12");
  EXPECT_EQ(refusal<Amounts>(R"({"amount":"-3"})"), "invalid digit found in string at line 1 column 14");
  // The quoted text has 40 digits, so with its quotes it fills columns 11 to 52, and the refusal
  // is placed at the closing quote.
  EXPECT_EQ(refusal<Amounts>("{\"amount\":\"" + max + "0\"}"), "number too large to fit in target type at line 1 column 52");
  EXPECT_EQ(refusal<Amounts>(R"({"amount":12})"), "invalid type: integer `12`, expected a string at line 1 column 12");
}

TEST(JsonNumbers, DocumentNumberKinds) {
  // Each element sits at an edge: the largest `u64` stays an integer and one more becomes a float;
  // the smallest `i64` stays and one less becomes a float. `-0` is a float so that its sign
  // survives.
  auto v = parse("[0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-0,1.5,1e2,2E-2]").value();
  const auto& a = v.as_array();
  EXPECT_TRUE(a[0].is_u64());
  EXPECT_EQ(a[1].as_u64(), UINT64_MAX);
  EXPECT_TRUE(a[2].is_float());
  EXPECT_EQ(a[3].as_i64(), INT64_MIN);
  EXPECT_TRUE(a[4].is_float());
  EXPECT_TRUE(a[5].is_float());
  // Numbers are written in one normal form, so `1e2` comes out as `100.0` and `2E-2` as `0.02`; a
  // float keeps a fraction or an exponent and therefore reads back as a float.
  EXPECT_EQ(to_string(v), "[0,18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18,-0.0,1.5,100.0,0.02]");
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> refusals = {
      {"01", "invalid number at line 1 column 2"},     {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},    {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},   {"1e400", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"}, {"-a", "invalid number at line 1 column 2"},
      {"1e99999999999", "number out of range at line 1 column 12"},
  };
  // Most columns point at the byte that broke the number or at the end of the input. The long
  // exponent is refused at column 12, its tenth digit, before the whole run has been read.
  for (const auto& c : refusals) EXPECT_EQ(parse(c.text).error().to_string(), c.want) << c.text;
  // A zero mantissa is zero whatever the exponent, so the same huge exponent is accepted here.
  EXPECT_EQ(parse("0e99999999999").value().as_f64(), 0.0);
  // An integer past 64 bits is a float, but its literal stays and gives it exactly.
  EXPECT_EQ(a[2].float_literal(), "18446744073709551616");
  EXPECT_EQ(a[2].exact_u128(), u128{1} << 64);
  EXPECT_EQ(parse("340282366920938463463374607431768211455")->exact_u128(), U128_MAX);
  // 2^128 is one past what the type holds, so the exact reading gives nothing instead of a rounded
  // number.
  EXPECT_EQ(parse("340282366920938463463374607431768211456")->exact_u128(), std::nullopt);
  EXPECT_EQ(parse("-170141183460469231731687303715884105728")->exact_i128(), -static_cast<i128>(U128_MAX >> 1) - 1);
  EXPECT_EQ(a[6].exact_u128(), std::nullopt);  // 1.5
  EXPECT_EQ(a[5].exact_i128(), i128{0});       // -0
  // Underflow goes to zero and is accepted, unlike overflow such as `1e400`.
  EXPECT_EQ(parse("1e-400").value().as_f64(), 0.0);
}

TEST(JsonNumbers, FloatText) {
  struct Case {
    double v;
    std::string text;
  };
  // The cases close in on the two switches of notation: 1e15 is written out with `.0` while 1e16
  // takes an exponent, and 1.2345e-5 is written out while 1.2345e-6 is not. Whole numbers keep a
  // `.0`.
  const std::vector<Case> cases = {{16.0, "16.0"}, {0.1, "0.1"},           {1e20, "1e20"},      {1.5e-7, "1.5e-7"},
                                   {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {0.001234, "0.001234"}, {-2.5, "-2.5"},
                                   {0.0, "0.0"},   {123456789.125, "123456789.125"}, {1.2345e-5, "0.000012345"}, {1.2345e-6, "1.2345e-6"}};
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text);
}

// A string's plain run ends at its first quote, backslash or control byte wherever it falls in
// the words the reader takes at a time, and at no byte beside them (the neighbours of each, a
// byte above 0x7f): read, skipped and refused exactly where the byte is.
TEST(JsonText, PlainRunsEndAtEveryStopByteWherever) {
  // Holds the neighbours of the stop bytes: space after 0x1f, `!` and `#` around the quote, `[`
  // and `]` around the backslash. It is nine bytes long, so it shifts against words of eight as it
  // repeats.
  const std::string filler = "a !#[]~z\x7f";  // no stop byte
  const std::vector<std::string> plain = {" ", "!", "#", "[", "]", "\x7f", "\xc3\xa9"};
  // All lengths to 40 with the probe at all offsets put the stop byte in each place of a word, in
  // later words and in a short tail.
  for (std::size_t length = 0; length <= 40; ++length)
    for (std::size_t at = 0; at <= length; ++at) {
      std::string body(length, 'a');
      for (std::size_t i = 0; i < length; ++i) body[i] = filler[i % filler.size()];
      const std::string head = body.substr(0, at), tail = body.substr(at);
      struct Probe {
        std::string bytes;
        bool ok;
        std::string read;   // what a read gives
        std::size_t index;       // where a read leaves the reader
        std::size_t skip_index;  // where a skip does (a skip refuses before the byte)
      };
      std::vector<Probe> probes;
      // After the opening quote and `at` plain bytes, a read has also consumed the control byte,
      // giving `at + 2`, while a skip stops in front of it at `at + 1`.
      for (const char c : {'\0', '\x01', '\n', '\x1f'})
        probes.push_back({std::string(1, c), false, "", at + 2, at + 1});
      // A quote closes the string early, so only `head` is read and `tail` stays unread.
      probes.push_back({"\"", true, head, at + 2, at + 2});
      // The escape is two bytes of text but one byte of result: two quotes, `length` plain bytes
      // and the escape make `length + 4`.
      probes.push_back({"\\n", true, head + "\n" + tail, length + 4, length + 4});
      for (const auto& p : plain)
        probes.push_back({p, true, head + p + tail, length + p.size() + 2, length + p.size() + 2});
      for (const auto& probe : probes) {
        // The comma after the closing quote gives the readers something beyond the string, so
        // running past its end would show in the index.
        const std::string text = "\"" + head + probe.bytes + tail + "\",";
        Reader skip(text), read(text), view(text);
        // The string readers start after the opening quote, which `eat` consumes, so the indices
        // below count it.
        skip.eat(), read.eat(), view.eat();
        std::string out;
        std::string_view ref;
        const bool skipped = skip.ignore_str(), parsed = read.parse_str(out), viewed = view.parse_str_ref(ref);
        ASSERT_EQ(skipped, probe.ok) << length << " " << at << " " << debug_quote(probe.bytes);
        ASSERT_EQ(parsed, probe.ok) << length << " " << at << " " << debug_quote(probe.bytes);
        ASSERT_EQ(viewed, probe.ok) << length << " " << at << " " << debug_quote(probe.bytes);
        ASSERT_EQ(skip.index(), probe.skip_index) << length << " " << at << " " << debug_quote(probe.bytes);
        ASSERT_EQ(read.index(), probe.index) << length << " " << at << " " << debug_quote(probe.bytes);
        ASSERT_EQ(view.index(), probe.index) << length << " " << at << " " << debug_quote(probe.bytes);
        // The output is compared only for accepted strings; what a refused read leaves in `out` or
        // `ref` is not fixed by this test.
        if (probe.ok) {
          ASSERT_EQ(out, probe.read) << length << " " << at;
          ASSERT_EQ(ref, probe.read) << length << " " << at;
        }
      }
      // A string cut off before its closing quote runs to the end.
      const std::string open = "\"" + body;
      Reader cut(open);
      cut.eat();
      ASSERT_FALSE(cut.ignore_str());
      ASSERT_EQ(cut.index(), open.size());
    }
}

TEST(JsonText, EscapesRoundTrip) {
  // The zero byte is added as a `char`, since a string literal would be cut off at it.
  const std::string text = std::string("q\"b\\s/\b\f\n\r\t") + '\0' + "\x01\x1f\x7f" + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string out;
  Writer w(out);
  w.string(text);
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"");
  EXPECT_EQ(decode<std::string>(out).value(), text);
  // The reader accepts `\/` although the writer does not produce it. The surrogate pair combines
  // as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, one four-byte character.
  EXPECT_EQ(decode<std::string>(R"("\u00e9\/\ud83d\ude00")").value(), "\xc3\xa9/\xf0\x9f\x98\x80");

  struct Case {
    std::string text, want;
  };
  const std::vector<Case> refusals = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : refusals) EXPECT_EQ(parse(c.text).error().to_string(), c.want) << c.text;
  EXPECT_EQ(debug_quote("a\"b\\c\nd\x01\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\nd\\u{1}\\u{7f}\xc3\xa9\"");
}

TEST(JsonText, LinesColumnsAndSyntax) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"[1]\n", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // An empty `want` stands for an accepted document, which the last case uses to show that a
    // final newline is allowed. Columns start again after each newline.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.want) << c.text;
  }
}

TEST(JsonText, DepthLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // The refusal comes at the opening bracket that goes too deep, column 128, before any closing
  // bracket is seen.
  EXPECT_EQ(parse(deep).error().to_string(), "recursion limit exceeded at line 1 column 128");
  using Nested = std::vector<std::vector<std::vector<std::uint8_t>>>;
  EXPECT_TRUE(decode<Nested>("[[[1]]]").has_value());
  // Objects count too, and the typed reading counts as the generic one does.
  std::string objs;
  // Only the message is compared for objects, so the `{"a":` prefix length does not matter to the
  // check.
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += "1" + std::string(128, '}');
  EXPECT_EQ(parse(objs).error().message, "recursion limit exceeded");
  // A skipped member of any depth is only walked, not counted.
  const std::string skipped = "{\"zz\":" + std::string(10000, '[') + std::string(10000, ']') + "," + encode(sample_deposit()).substr(1);
  EXPECT_TRUE(decode<DepositRecord>(skipped).has_value());
}

TEST(JsonValue, CanonicalSortedForm) {
  const auto v = parse(R"({"b":1,"a":[true,null,"x",{"d":0,"c":-2}]})").value();
  const std::string canon = to_string(v, Order::Sorted);
  EXPECT_EQ(canon, R"({"a":[true,null,"x",{"c":-2,"d":0}],"b":1})");
  EXPECT_EQ(canon.size(), 42u);
  // A repeated name keeps its last value; names sort by bytes.
  const auto d = parse(R"({"k":1,"K":2,"k":3,"ka":4,"é":5})").value();
  // Order is by byte value: `K` (0x4b) comes before `k` (0x6b), a prefix before the longer name,
  // and the two-byte letter starting with 0xc3 last.
  EXPECT_EQ(to_string(d), "{\"K\":2,\"k\":3,\"ka\":4,\"\xc3\xa9\":5}");
  EXPECT_EQ(d.find("k")->as_u64(), 3u);
  // A built object keeps insertion order unless asked to sort.
  Object o;
  // `push_back` keeps the order of the calls, unlike parsing, which returned its names sorted
  // above.
  o.push_back("z", Value(1));
  o.push_back("a", Value("s"));
  EXPECT_EQ(to_string(Value(o)), R"({"z":1,"a":"s"})");
  EXPECT_EQ(to_string(Value(o), Order::Sorted), R"({"a":"s","z":1})");
}

// A look-alike of a parameters record read from a parsed manifest.
struct Suite {
  std::string name;
  bool enabled = false;
  TESMIR_FIELDS(Suite, name, enabled)
};
struct ParamsLike {
  std::uint32_t network_magic = 0;
  std::uint64_t max_group_members = 0;
  Bytes treasury_key;
  u128 comms_fee_floor_velkins = 0;
  std::int64_t genesis_timestamp = 0;
  double pay_as_max_usd = 0;
  // The one option here and not in the defaults list. In the array form it must be present, so an
  // array needs at least seven elements.
  std::optional<std::uint64_t> activation_ts;
  // Its default is not an empty string, so a test can tell a filled-in default from a field that
  // was merely cleared.
  std::string unit_name = "QV";
  std::set<std::uint16_t> schemes;
  std::map<std::uint32_t, Suite> kem_suites;
  Value axioms;
  TESMIR_FIELDS(ParamsLike, network_magic, max_group_members, treasury_key, comms_fee_floor_velkins, genesis_timestamp,
                pay_as_max_usd, activation_ts, unit_name, schemes, kem_suites, axioms)
  TESMIR_JSON_DEFAULTS(comms_fee_floor_velkins, genesis_timestamp, pay_as_max_usd, unit_name, schemes, kem_suites, axioms)
};

// The `from_value` counterpart of `refusal`. A syntax error is marked `<unparsed>` so that a
// mistyped document cannot pass for a conversion refusal.
template <class T>
std::string value_refusal(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return "<unparsed> " + doc.error().to_string();
  auto r = from_value<T>(*doc);
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(JsonFromValue, ConversionRules) {
  // Left open after a comma: each user must add the last members and the closing brace. When a
  // case repeats a member such as `network_magic`, the parsed value keeps the later one, so the
  // repeat overrides the good value instead of being refused as a duplicate.
  const std::string base = R"({"network_magic":7,"max_group_members":3,"treasury_key":[1,2],)";
  auto ok = from_value<ParamsLike>(*parse(base + R"("pay_as_max_usd":250,"genesis_timestamp":-1,"schemes":[1,1,2],"kem_suites":{"2":{"name":"b","enabled":true},"1":["a",false]},"axioms":{"x":[1]},"zz":"ignored","Unit_name":5})"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->pay_as_max_usd, 250.0);
  EXPECT_EQ(ok->genesis_timestamp, -1);
  // The list `[1,1,2]` is accepted for a set and the repeat disappears.
  EXPECT_EQ(ok->schemes, (std::set<std::uint16_t>{1, 2}));
  EXPECT_EQ(ok->kem_suites.at(1).name, "a");
  EXPECT_TRUE(ok->kem_suites.at(2).enabled);
  // Member names are matched by exact case: `Unit_name` is an unknown member, and its number is
  // ignored instead of being refused as a string.
  EXPECT_EQ(ok->unit_name, "QV");
  EXPECT_EQ(to_string(ok->axioms), R"({"x":[1]})");

  struct Case {
    std::string members, want;
  };
  const std::vector<Case> cases = {
      {R"("network_magic":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"("max_group_members":16.0})", "invalid type: floating point `16.0`, expected u64"},
      {R"("treasury_key":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"("comms_fee_floor_velkins":-1})", "invalid value: integer `-1`, expected u128"},
      {R"("comms_fee_floor_velkins":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u128"},
      {R"("unit_name":null})", "invalid type: null, expected a string"},
      {R"("kem_suites":{"x":["a",true]}})", "invalid value: expected key to be a number in quotes"},
      {R"("kem_suites":{"1x":["a",true]}})", "invalid value: expected key to be a number in quotes"},
      {R"("kem_suites":{"-1":["a",true]}})", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {R"("kem_suites":{"1":["a",true,3]}})", "invalid length 3, expected fewer elements in array"},
      {R"("kem_suites":{"1":["a"]}})", "invalid length 1, expected struct Suite with 2 elements"},
      {R"("schemes":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    Value v = *parse(base + c.members);
    // Conversion refusals carry no position, as a parsed value has none. The key `-1` is the
    // exception: its text is read as a number, and column 2 counts inside the key. A `u128` field
    // refuses 18446744073709551616 here because the document already holds it as a float.
    EXPECT_EQ(from_value<ParamsLike>(v).error().to_string(), c.want) << c.members;
  }
  EXPECT_EQ(value_refusal<ParamsLike>("{}"), "missing field `network_magic`");
  EXPECT_EQ(value_refusal<ParamsLike>("\"x\""), "invalid type: string \"x\", expected struct ParamsLike");
  // Past the end of an array defaulted fields are filled in; the refusal names the first
  // field that has no default (an option without one must be present), not the count read.
  EXPECT_EQ(value_refusal<ParamsLike>("[7,3,[]]"), "invalid length 6, expected struct ParamsLike with 11 elements");
  // Seven elements reach the option, given as `null`, and the remaining four fields have defaults.
  EXPECT_EQ(value_refusal<ParamsLike>("[7,3,[],0,0,0,null]"), "<ok>");
  EXPECT_EQ(value_refusal<ParamsLike>("[7,3]"), "invalid length 2, expected struct ParamsLike with 11 elements");
  // Twelve elements for eleven fields: the surplus is refused even though the first eleven all
  // convert.
  EXPECT_EQ(value_refusal<ParamsLike>("[7,3,[],0,0,0,null,\"QV\",[],{},null,1]"), "invalid length 12, expected fewer elements in array");
}

TEST(JsonFromValue, Variants) {
  EXPECT_EQ(from_value<LoanStatus>(*parse(R"({"Defaulted":{"defaulted_at":5}})")).value(), LoanStatus(Defaulted{5}));
  EXPECT_EQ(from_value<LoanStatus>(*parse(R"("Active")")).value(), LoanStatus(Active{}));
  // The enum takes the object form from a parsed value just as it does from text.
  EXPECT_EQ(from_value<DepositStatus>(*parse(R"({"Settled":null})")).value(), DepositStatus::Settled);
  struct Case {
    std::string text, want;
  };
  // This reading is stricter than the one from text: a struct payload must be an object, so
  // `{"WrittenOff":[1,2]}` is refused here, while text accepts an array of the fields.
  const std::vector<Case> cases = {
      {R"("Defaulted")", "invalid type: unit variant, expected struct variant"},
      {R"({"Defaulted":5})", "invalid type: integer `5`, expected struct variant"},
      {R"({"Active":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"("Pending")", "unknown variant `Pending`, expected one of `Active`, `Defaulted`, `WrittenOff`, `Wrapped`"},
      {R"({"WrittenOff":[1,2]})", "invalid type: sequence, expected struct variant"},
      {R"({"WrittenOff":{"written_off_at":1}})", "missing field `outstanding_qv`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_refusal<LoanStatus>(c.text), c.want) << c.text;
}

TEST(JsonText, IntegerKeyedMapsAndValues) {
  using Suites = std::map<std::uint32_t, Suite>;
  // Keys 2 and 10 tell the two possible orders apart: the map's numeric order writes `2` first,
  // where an order by text would write `10` first.
  const Suites m = {{2, {"b", true}}, {10, {"a", false}}};
  EXPECT_EQ(encode(m), R"({"2":{"name":"b","enabled":true},"10":{"name":"a","enabled":false}})");
  EXPECT_EQ(decode<Suites>(encode(m)).value(), m);
  EXPECT_EQ(refusal<Suites>(R"({"x":1})"), "invalid value: expected key to be a number in quotes at line 1 column 2");
  // From text the digits are read first and a closing quote is expected next, so `1x` fails at the
  // `x` in column 4. The parsed-value reading refuses the same key with its general wording.
  EXPECT_EQ(refusal<Suites>(R"({"1x":1})"), "expected `\"` at line 1 column 4");
  EXPECT_EQ(refusal<Suites>(R"({"-1":1})"), "invalid value: integer `-1`, expected u32 at line 1 column 4");
  // A member held as a generic value keeps what it holds; its text reading counts depth.
  auto p = decode<ParamsLike>(R"({"network_magic":1,"max_group_members":2,"treasury_key":[],"axioms":{"b":[true],"a":null}})");
  ASSERT_TRUE(p) << p.error().to_string();
  // The generic member comes out with its names sorted, because it went through the same kind of
  // object a parse builds.
  EXPECT_EQ(to_string(p->axioms), R"({"a":null,"b":[true]})");
  EXPECT_EQ(decode<ParamsLike>(encode(*p)).value(), *p);
}

TEST(JsonText, NameKeyedMaps) {
  using Names = std::map<std::string, std::uint32_t>;
  // One name holds a quote, so keys have to be escaped on writing and unescaped on reading.
  const Names m = {{"b", 2}, {"a\"", 1}};
  EXPECT_EQ(encode(m), R"({"a\"":1,"b":2})");
  EXPECT_EQ(decode<Names>(encode(m)).value(), m);
  EXPECT_EQ(from_value<Names>(*parse(encode(m))).value(), m);
  // A repeated name keeps its last value.
  EXPECT_EQ(decode<Names>(R"({"a":1,"a":3})").value(), (Names{{"a", 3}}));
  // Column 0 is the place before the opening bracket: the wrong kind of value is named without
  // being consumed.
  EXPECT_EQ(refusal<Names>("[1]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(refusal<Names>(R"({"a":1,})"), "trailing comma at line 1 column 8");
  EXPECT_EQ(refusal<Names>(R"({"a":"x"})"), "invalid type: string \"x\", expected u32 at line 1 column 8");
  EXPECT_EQ(refusal<Names>(R"({"a" 1})"), "expected `:` at line 1 column 6");
  EXPECT_EQ(refusal<Names>(R"({"a":1)"), "EOF while parsing an object at line 1 column 6");
  EXPECT_EQ(from_value<Names>(*parse("[1]")).error().to_string(), "invalid type: sequence, expected a map");
}

// Hex digits written without the escape scan are the escaping writer's bytes for the same
// text, and a writer with a size limit keeps and drops exactly what it would.
TEST(JsonHexText, SameBytesAsTheEscapingWriter) {
  Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  // 0x0a, 0x22 and 0x5c would need escapes as raw characters, but their hex digits do not, so both
  // writers must agree on them.
  const Bytes inputs[] = {{}, {0x00}, {0xff}, {0x0a, 0x22, 0x5c}, every, Bytes(1312, 0xa7)};
  for (const Bytes& in : inputs) {
    const std::string text = crypto::hex_encode(in);
    // "ab:", the quoted digits, a comma and a one; then limits that cut each of those pieces.
    const std::size_t whole = 3 + (text.size() + 2) + 2;
    // The limits count the three bytes already in the buffer. The first is the largest `size_t`,
    // which means no limit; 3 leaves no room for even a quote, and 0 is below what the buffer
    // already holds.
    const std::size_t limits[] = {static_cast<std::size_t>(-1), whole, whole - 1, whole - 2, 5 + text.size(),
                                  4 + text.size(), 3 + text.size(), 4, 3, 0};
    for (const std::size_t limit : limits) {
      std::string fast = "ab:", escaping = "ab:";
      Writer wf(fast, Order::Declared, limit), we(escaping, Order::Declared, limit);
      write_hex_text(wf, in);
      we.string(text);
      // These later writes show that a refusal sticks. For one input byte and limit 5, the quote
      // brings the buffer to 4 and the two digits do not fit; the comma would fit, yet must be
      // dropped too.
      wf.ch(',');
      we.ch(',');
      wf.u64(1);
      we.u64(1);
      EXPECT_EQ(fast, escaping) << in.size() << " bytes, limit " << limit;
      EXPECT_EQ(wf.overflowed(), we.overflowed()) << in.size() << " bytes, limit " << limit;
    }
  }
  // The codec writes its bytes the same way: a record holding them reads back whole.
  const HexBytes key{Bytes(1312, 0x3c)};
  const std::string out = encode(key);
  EXPECT_EQ(out, "\"" + crypto::hex_encode(key.bytes) + "\"");
  EXPECT_EQ(decode<HexBytes>(out).value(), key);
}

// The writer as it wrote strings before its fast paths: a byte at a time, each run between
// escapes, each escape and each quote a piece of its own that a size limit keeps whole or
// drops with everything after it.
struct PieceWriter {
  std::string& out;
  std::size_t limit;
  // Once set it stays set, so no later and smaller piece can slip in after a dropped one.
  bool overflow = false;
  void put(std::string_view piece) {
    // A piece is kept whole or not at all, and the limit covers the whole buffer including what
    // was there before.
    if (overflow || out.size() + piece.size() > limit) overflow = true;
    else out += piece;
  }
  void string(std::string_view s) {
    put("\"");
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Without the cast, bytes from 0x80 up could be negative where `char` is signed and would
      // pass for control bytes.
      const auto c = static_cast<unsigned char>(s[i]);
      const char* named = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\b' ? "\\b" : c == '\t' ? "\\t"
                        : c == '\n' ? "\\n" : c == '\f' ? "\\f" : c == '\r' ? "\\r" : nullptr;
      if (!named && c >= 0x20) continue;
      // The plain run goes out before its escape. It may be empty, when two escapes touch or the
      // text begins with one.
      put(s.substr(run, i - run));
      if (named) {
        put(named);
      } else {
        const char u[] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15], 0};
        put(u);
      }
      run = i + 1;
    }
    put(s.substr(run));
    put("\"");
  }
};

// Strings, member names, quoted amounts and hex digits written by the fast paths are the bytes
// the piece-by-piece writer makes, and under every limit that cuts them (the buffer already
// holding a few bytes) the same bytes are kept and the same writes refused.
TEST(JsonWriter, FastPathsWriteThePieceWritersBytesUnderEveryLimit) {
  std::vector<std::string> texts = {"", "a", "account_id", "0123456789abcdefghij", std::string(1312, 'f'),
                                    "\xc3\xa9\xe2\x82\xac/\x7f", "3vQB7B6MrGQZaxCuFg4oh"};
  // Every escaped byte at every offset of a 17-byte text (both halves of a word, and the tail).
  for (const char c : std::string("\"\\\b\t\n\f\r\x01\x1f") + '\0')
    for (std::size_t at = 0; at < 17; ++at) {
      std::string t(17, 'x');
      t[at] = c;
      texts.push_back(t);
    }
  std::string every;
  // Uses an `int` counter, since an eight-bit one could never reach 256 and end the loop.
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  texts.push_back(every);
  // Escapes that touch, then a plain run of nine, then an escape as the very last byte, which
  // leaves an empty final run.
  texts.push_back("\"\"\\\\\n\n" + std::string(9, 'q') + "\x02");

  struct Way {
    const char* name;
    std::function<void(Writer&, std::string_view)> fast;
    std::function<void(PieceWriter&, std::string_view)> pieces;
    // Marks the methods compared only on texts with nothing to escape; the expected side still
    // goes through the escaping model, which adds nothing for such texts.
    bool plain_only;
  };
  const Way ways[] = {
      {"string", [](Writer& w, std::string_view t) { w.string(t); }, [](PieceWriter& p, std::string_view t) { p.string(t); }, false},
      {"key", [](Writer& w, std::string_view t) { w.key(t); },
       [](PieceWriter& p, std::string_view t) { p.string(t), p.put(":"); }, false},
      {"plain_string", [](Writer& w, std::string_view t) { w.plain_string(t); },
       [](PieceWriter& p, std::string_view t) { p.string(t); }, true},
      {"plain_key", [](Writer& w, std::string_view t) { w.plain_key(t); },
       [](PieceWriter& p, std::string_view t) { p.string(t), p.put(":"); }, true},
      {"quoted_key", [](Writer& w, std::string_view t) { w.quoted_key("\"" + std::string(t) + "\":"); },
       [](PieceWriter& p, std::string_view t) { p.string(t), p.put(":"); }, true},
  };
  const auto plain = [](std::string_view t) {
    return std::ranges::none_of(t, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; });
  };
  for (const Way& way : ways)
    for (const std::string& t : texts) {
      if (way.plain_only && !plain(t)) continue;
      std::string whole;
      PieceWriter{whole, static_cast<std::size_t>(-1)}.string(t);
      // The full output is the 2 bytes already there, the quoted text, perhaps a colon, and a
      // comma: at most `whole.size() + 4`. The loop therefore covers all cuts and ends with limits
      // that cut nothing.
      for (std::size_t limit = 0; limit <= whole.size() + 6; ++limit) {
        std::string fast = "ab", cut = "ab";
        Writer w(fast, Order::Declared, limit);
        PieceWriter p{cut, limit};
        way.fast(w, t);
        way.pieces(p, t);
        // One more byte after the string checks that both sides agree on whether writing may go
        // on.
        w.ch(',');
        p.put(",");
        ASSERT_EQ(fast, cut) << way.name << " of " << debug_quote(t) << ", limit " << limit;
        ASSERT_EQ(w.overflowed(), p.overflow) << way.name << " of " << debug_quote(t) << ", limit " << limit;
      }
    }

  // Quoted amounts and hex digits against the quote, digits, quote pieces.
  const u128 amounts[] = {0, 7, 1'000'000, UINT64_MAX, u128{UINT64_MAX} + 1, ~u128{0}};
  for (const u128 v : amounts)
    for (std::size_t limit = 0; limit <= 46; ++limit) {
      std::string fast = "ab", cut = "ab";
      Writer w(fast, Order::Declared, limit), p(cut, Order::Declared, limit);
      w.quoted_u128(v);
      p.ch('"'), p.u128(v), p.ch('"');
      // Values that fit are written a second time by the 64-bit path into the same buffer. The
      // largest takes 22 bytes with its quotes, so 2 + 22 + 22 = 46, the last limit tried.
      if (v <= UINT64_MAX) {
        w.quoted_u64(static_cast<std::uint64_t>(v));
        p.ch('"'), p.u64(static_cast<std::uint64_t>(v)), p.ch('"');
      }
      ASSERT_EQ(fast, cut) << to_decimal(v) << ", limit " << limit;
      ASSERT_EQ(w.overflowed(), p.overflowed()) << to_decimal(v) << ", limit " << limit;
    }
  // Digits shorter than a run of sixteen bytes, and a whole run with one byte after it.
  Bytes digits = {0x00, 0x0f, 0xf0, 0xff, 0x22, 0x5c, 0x0a};
  for (const std::size_t n : {digits.size(), std::size_t{17}}) {
    while (digits.size() < n) digits.push_back(static_cast<std::uint8_t>(digits.size() * 29 + 0x90));
    // The whole text is `2 * n + 4` bytes with the two already in the buffer, so the last two
    // limits leave it uncut.
    for (std::size_t limit = 0; limit <= 2 * n + 6; ++limit) {
      std::string fast = "ab", cut = "ab";
      Writer w(fast, Order::Declared, limit);
      PieceWriter p{cut, limit};
      w.hex_string(digits.data(), digits.size());
      p.string(crypto::hex_encode(digits));
      ASSERT_EQ(fast, cut) << n << " bytes, limit " << limit;
      ASSERT_EQ(w.overflowed(), p.overflow) << n << " bytes, limit " << limit;
    }
  }
}

TEST(JsonWriter, HexTextIsThePlainDigitsAtEveryLength) {
  // Every length up to a few whole runs of sixteen and a public key's, every byte value among
  // them, beside the plain digits: the runs and the bytes after the last run alike.
  Bytes all(1312);
  // 167 is odd, so any 256 indices that share the same `i >> 8` give all 256 byte values; the
  // added term shifts the pattern from block to block.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 167 + (i >> 8));
  std::vector<std::size_t> lengths{127, 128, 129, 255, 1000, all.size()};
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    // The start moves with `n`, so inputs begin at differing offsets in the array; a third of the
    // spare room keeps the end inside it.
    const std::span<const std::uint8_t> some(all.data() + (all.size() - n) / 3, n);
    std::string text;
    Writer w(text, Order::Declared);
    w.hex_string(some.data(), some.size());
    ASSERT_EQ(text, '"' + crypto::hex_encode(some) + '"') << n << " bytes";
  }
}

// Records write their member names, quoted amounts and ids through the fast paths: the text is
// the one each member's pieces make.
struct QuotedMembers {
  u128 big = 0;
  std::uint32_t small = 0;
  std::int64_t signed_one = 0;
  AccountId owner;
  TxId tx;
  std::string note;
  TESMIR_FIELDS(QuotedMembers, big, small, signed_one, owner, tx, note)
  TESMIR_JSON_QUOTED(big, small, signed_one)
};
TEST(JsonWriter, RecordTextIsItsMembersPieces) {
  QuotedMembers a;
  a.big = ~u128{0};
  a.small = 4'000'000'000u;
  a.signed_one = -12;
  // The byte pattern wraps past 255, as 31 * 9 + 1 = 280 is stored as 24. Owner and transaction
  // get the same bytes, yet appear as base58 in one member and hex in the other.
  for (std::size_t i = 0; i < 32; ++i) a.owner.bytes[i] = a.tx.bytes[i] = static_cast<std::uint8_t>(i * 9 + 1);
  a.note = "tab\there \"quoted\"";
  // Quoted amounts and ids become strings, while only the note needs escapes; the expected text is
  // assembled from separate conversions so that it does not depend on the record writer.
  EXPECT_EQ(encode(a), R"({"big":")" + to_decimal(a.big) + R"(","small":"4000000000","signed_one":"-12","owner":")" +
                           a.owner.to_b58() + R"(","tx":")" + a.tx.to_hex() + R"(","note":"tab\there \"quoted\""})");
  EXPECT_EQ(decode<QuotedMembers>(encode(a)).value().big, a.big);
}

TEST(JsonIds, TextForms) {
  AccountId a;
  TxId t;
  for (std::size_t i = 0; i < 32; ++i) {
    a.bytes[i] = static_cast<std::uint8_t>(i + 1);
    t.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  const std::string hex = encode(t);
  EXPECT_EQ(hex, "\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\"");
  EXPECT_EQ(decode<TxId>(hex).value(), t);
  // The wrapping id adds nothing of its own to the text.
  EXPECT_EQ(encode(TimeLockId{t}), hex);
  EXPECT_EQ(decode<AccountId>(encode(a)).value(), a);
  EXPECT_EQ(from_value<AccountId>(*parse(encode(a))).value(), a);
  // Checks that the account text uses only quotes and the base58 alphabet, which leaves out `0`,
  // `O`, `I` and `l`.
  EXPECT_EQ(encode(a).find_first_not_of("\"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"), std::string::npos);
  // Refusals carry the decoder's text, placed at the end of the string.
  const auto bad = decode<TxId>("\"abc\"");
  ASSERT_FALSE(bad);
  // The text is five bytes with its quotes, so column 5 is the closing one. The message is only
  // required to be non-empty, which leaves its wording to the decoder.
  EXPECT_EQ(bad.error().column, 5u);
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_EQ(refusal<TxId>("7"), "invalid type: integer `7`, expected a string at line 1 column 1");
}

}  // namespace
}  // namespace tesmir::json
