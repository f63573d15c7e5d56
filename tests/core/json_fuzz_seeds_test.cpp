// The JSON reader target's seed corpus: documents the writer makes, each a reading the target
// goes through to its end (a record of every field kind, in both member orders, a list of
// variants, the widest integer, an escaped text, a document of every value kind).
#include <gtest/gtest.h>

#include <limits>

#include "../../fuzz/json_fuzz_record.hpp"
#include "core/json/json.hpp"
#include "support/fuzz_seeds.hpp"

namespace tesmir::fuzz {
namespace {

FuzzRecord every_field() {
  FuzzRecord r;
  for (std::size_t i = 0; i < r.id.size(); ++i) r.id[i] = static_cast<std::uint8_t>(i);
  r.blob = {0x00, 0x01, 0x7f, 0xff};
  r.small = 255;
  r.mid = 4'000'000'000u;
  r.wide = std::numeric_limits<u128>::max();
  r.signed_wide = std::numeric_limits<i128>::min();
  r.quoted = u128{1'000'000'000'000'000'000ull} * 1'000'000'000'000ull;
  r.memo = "memo";
  r.choices = {FuzzUnit{}, FuzzPair{7, -7}, FuzzText{"t"}};
  r.kind = FuzzKind::Gamma;
  r.flags = {{"a", true}, {"b", false}};
  r.numbered = {{7, FuzzPair{1, -2}}};
  r.set = {1, 65535};
  r.extra = *json::parse(R"({"nested":[1,"x",null,{"deep":[]}]})");
  r.tail = true;
  return r;
}

TEST(FuzzSeeds, TheJsonReaderCorpusIsReadThroughByEveryReading) {
  const FuzzRecord rec = every_field();
  const std::vector<FuzzChoice> choices = rec.choices;
  const std::string document =
      json::to_string(*json::parse(R"({"numbers":[0,-1,18446744073709551615,-9223372036854775808,2.5e-3],)"
                                   R"("words":["","\u00e9\ud83d\ude00\n\"\\"],"empty":{},"none":null,"yes":true})"),
                      json::Order::Sorted);
  const std::vector<test::FuzzSeed> seeds = {
      {"record_declared", test::seed_text(json::encode(rec))},
      {"record_sorted", test::seed_text(json::encode(rec, json::Order::Sorted))},
      {"choices", test::seed_text(json::encode(choices))},
      {"widest_integer", test::seed_text(json::encode(std::numeric_limits<u128>::max()))},
      {"escaped_text", test::seed_text(json::encode(std::string("tab\t quote\" \xc3\xa9 \xe2\x80\xa8 \x01")))},
      {"document", test::seed_text(document)},
  };
  const auto text_of = [](const test::FuzzSeed& s) {
    return std::string_view(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
  };
  for (const auto& s : seeds) EXPECT_TRUE(json::parse(text_of(s))) << s.name;
  for (std::size_t i : {0u, 1u}) {  // the record in both member orders
    auto back = json::decode<FuzzRecord>(text_of(seeds[i]));
    ASSERT_TRUE(back) << seeds[i].name;
    EXPECT_EQ(*back, rec) << seeds[i].name;
  }
  auto listed = json::decode<std::vector<FuzzChoice>>(text_of(seeds[2]));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, choices);
  test::hold_fuzz_seeds("json_reader_fuzz", seeds);
}

}  // namespace
}  // namespace tesmir::fuzz
