// A record read from JSON text and the same record read from the parsed value follow one
// set of rules: the same documents are accepted with the same result, and the same ones are
// refused with the same text (the text reading adds a position, the value reading has none).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace tesmir::json {
namespace {

struct Empty {
  TESMIR_FIELDS(Empty)
  TESMIR_JSON_DENY_UNKNOWN()
};

struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::uint64_t c = 7;
  TESMIR_FIELDS(Strict, a, b, c)
  TESMIR_JSON_DEFAULTS(c)
  TESMIR_JSON_QUOTED(c)
  TESMIR_JSON_DENY_UNKNOWN()
};

struct Lenient {
  std::uint8_t x = 0;
  bool y = false;
  TESMIR_FIELDS(Lenient, x, y)
  TESMIR_JSON_RENAMES("y=why")
};

template <class T>
std::string by_text(std::string_view doc) {
  auto r = decode<T>(doc);
  return r ? "ok " + encode(*r) : r.error().message;
}
template <class T>
std::string by_value(std::string_view doc) {
  auto v = parse(doc);
  if (!v) return "unparsed";
  auto r = from_value<T>(*v);
  return r ? "ok " + encode(*r) : r.error().message;
}

TEST(JsonRecordReadings, TextAndValueAgree) {
  struct Case {
    std::string_view doc;
    std::string_view expect;  // the shared outcome
  };
  const Case empty[] = {
      {"{}", "ok {}"},
      {"[]", "ok {}"},
      {R"({"z":1})", "unknown field `z`, there are no fields"},
      {"3", "invalid type: integer `3`, expected struct Empty"},
  };
  for (const auto& c : empty) {
    EXPECT_EQ(by_text<Empty>(c.doc), c.expect) << c.doc;
    EXPECT_EQ(by_value<Empty>(c.doc), c.expect) << c.doc;
  }
  const Case strict[] = {
      {R"({"a":1})", R"(ok {"a":1,"b":null,"c":"7"})"},
      {R"({"c":"9","a":2,"b":"t"})", R"(ok {"a":2,"b":"t","c":"9"})"},
      {R"({"b":"t"})", "missing field `a`"},
      {R"({"a":1,"d":0})", "unknown field `d`, expected one of `a`, `b`, `c`"},
      {R"([1,null])", R"(ok {"a":1,"b":null,"c":"7"})"},
      {R"([1])", "invalid length 1, expected struct Strict with 3 elements"},
      {R"({"a":1,"c":9})", "invalid type: integer `9`, expected a string"},
  };
  for (const auto& c : strict) {
    EXPECT_EQ(by_text<Strict>(c.doc), c.expect) << c.doc;
    EXPECT_EQ(by_value<Strict>(c.doc), c.expect) << c.doc;
  }
  // A parsed value holds one member per name (the last), so only text can repeat one.
  EXPECT_EQ(by_text<Strict>(R"({"a":1,"a":2})"), "duplicate field `a`");
  EXPECT_EQ(by_value<Strict>(R"({"a":1,"a":2})"), R"(ok {"a":2,"b":null,"c":"7"})");

  const Case lenient[] = {
      {R"({"why":true,"x":3,"other":[1,{"q":2}]})", R"(ok {"x":3,"why":true})"},
      {R"({"y":true,"x":3})", "missing field `why`"},
  };
  for (const auto& c : lenient) {
    EXPECT_EQ(by_text<Lenient>(c.doc), c.expect) << c.doc;
    EXPECT_EQ(by_value<Lenient>(c.doc), c.expect) << c.doc;
  }
}

}  // namespace
}  // namespace tesmir::json
