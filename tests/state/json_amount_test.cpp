// Amounts in stored JSON records: single integer values and the amounts of parked records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "state/records_fixture.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/json_amount.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::records {
namespace {

using namespace test;

// The reader takes one bare integer, allows whitespace around it, and refuses text in which
// anything else follows.
TEST(StoredJsonAmounts, SingleIntegerValues) {
  // A value comes back with a leading = and a refusal as its bare message, so one string column
  // can expect either, and a number cannot pass for an error text.
  auto read = [](std::string_view s) {
    auto r = read_json_u128(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return r ? "=" + to_decimal(*r) : r.error().message;
  };
  struct Case {
    std::string_view text;
    std::string result;
  };
  // The limits are 0 and 2^128 - 1: the value ending in 455 reads, and the next one, ending in
  // 456, is out of range. A negative number is refused for its range, not its form. In 1.5 the
  // integer ends at the point, so the rest counts as trailing characters, while the leading zeros
  // of 007 make the number itself invalid.
  const Case cases[] = {
      {" 42\n", "=42"},
      {"0", "=0"},
      {"340282366920938463463374607431768211455", "=340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", "number out of range"},
      {"-1", "number out of range"},
      {"007", "invalid number"},
      {"1.5", "trailing characters"},
      {"42 x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"\"42\"", "invalid number"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.result) << c.text;
}

TEST(StoredJsonAmounts, ParkedRecordAmounts) {
  // The whole message is returned, so the record key, the quoted amount and the label are compared
  // along with the reason. A refusal must also have the kind Other, whichever step failed.
  auto amount = [](std::string_view key, std::string_view value, std::string_view label = "bucket 16") {
    auto r = parse_json_amount(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                               std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()), label);
    if (r) return "=" + to_decimal(*r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    return r.error().message();
  };
  // The 128-bit maximum has 39 digits. Its first 38 followed by a 6 give the value ending in 456,
  // the smallest that no longer fits.
  const std::string max = "340282366920938463463374607431768211455";
  struct Case {
    std::string_view key;
    std::string value;
    std::string result;
  };
  // The amount must be a JSON string holding a decimal integer. A leading plus is accepted, but a
  // space, a minus or a lone plus is an invalid digit. A number, null, a name in another case or a
  // document that is an array share the refusal about a missing string. Broken JSON reports its
  // position: the object takes 14 characters and a space follows, so the x is at column 16.
  const Case cases[] = {
      {"k", R"({"amount":"+17"})", "=17"},
      {"k", R"( {"note":[1,{"a":2}],"amount":"0","x":null} )", "=0"},
      {"k", "{\"amount\":\"" + max + "\"}", "=" + max},
      {"relic_stranded:a", R"({"amount":""})",
       "parked record relic_stranded:a has unparseable `amount` \"\" in conservation sum (bucket 16): cannot parse "
       "integer from empty string"},
      {"k", R"({"amount":"-3"})",
       "parked record k has unparseable `amount` \"-3\" in conservation sum (bucket 16): invalid digit found in string"},
      {"k", R"({"amount":"+"})",
       "parked record k has unparseable `amount` \"+\" in conservation sum (bucket 16): invalid digit found in string"},
      {"k", R"({"amount":" 1"})",
       "parked record k has unparseable `amount` \" 1\" in conservation sum (bucket 16): invalid digit found in string"},
      {"k", "{\"amount\":\"" + max.substr(0, 38) + "6\"}",
       "parked record k has unparseable `amount` \"" + max.substr(0, 38) +
           "6\" in conservation sum (bucket 16): number too large to fit in target type"},
      {"k", "{\"amount\":\"a\\\"b\"}",
       "parked record k has unparseable `amount` \"a\\\"b\" in conservation sum (bucket 16): invalid digit found in "
       "string"},
      {"inheritance_lapsed:b", R"({"amount":12})",
       "parked record inheritance_lapsed:b has no string `amount` in conservation sum (bucket 16)"},
      {"k", R"([1])", "parked record k has no string `amount` in conservation sum (bucket 16)"},
      {"k", R"({"Amount":"1"})", "parked record k has no string `amount` in conservation sum (bucket 16)"},
      {"k", R"({"amount":null})", "parked record k has no string `amount` in conservation sum (bucket 16)"},
      {"k", R"({"amount":"1"} x)",
       "parked record k corrupt in conservation sum (bucket 16): trailing characters at line 1 column 16"},
      {"k", std::string(128, '['),
       "parked record k corrupt in conservation sum (bucket 16): recursion limit exceeded at line 1 column 128"},
      // The key is shown as UTF-8 with invalid sequences replaced.
      {"a\xff" "b\xe2\x82", "{}", "parked record a\xef\xbf\xbd" "b\xef\xbf\xbd has no string `amount` in conservation sum "
                                  "(bucket 16)"},
  };
  for (const Case& c : cases) EXPECT_EQ(amount(c.key, c.value), c.result) << c.value;
  // The label is the caller's own text, repeated in the parentheses; the other cases use the
  // default one.
  EXPECT_EQ(amount("k", "{}", "bucket 16b"), "parked record k has no string `amount` in conservation sum (bucket 16b)");
}

}  // namespace
}  // namespace tesmir::records
