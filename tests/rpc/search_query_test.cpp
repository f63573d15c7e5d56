// The search query record as a parameter, and the scheduled-time reading of the meta tree.
#include <gtest/gtest.h>

#include "rpc/params.hpp"
#include "rpc/search_query.hpp"
#include "state/db.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

RpcResult<std::tuple<RpcSearchQuery>> read(std::string_view params) {
  static const std::vector<ParamSpec> specs = {{"query", "query", false, "Record"}};
  return decode_params<RpcSearchQuery>(specs, params);
}

std::string failure(std::string_view params) {
  auto r = read(params);
  return r ? "<read>" : r.error().data.value_or("");
}

TEST(SearchQuery, FormsDefaultsAndRefusals) {
  auto q = std::get<0>(read(R"([{"account_id":"A","limit":1000,"offset":null,"extra":1}])").value());
  EXPECT_EQ(q.account_id, "A");
  EXPECT_EQ(q.page_size(), 200u);
  EXPECT_EQ(q.skip(), 0u);
  q = std::get<0>(read(R"({"query":["A","Claimed",["a","b"],-5,7,3,0]})").value());
  EXPECT_EQ(q.status, "Claimed");
  EXPECT_EQ(q.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.unlock_from, -5);
  EXPECT_EQ(q.page_size(), 0u);
  EXPECT_EQ(q.skip(), 3u);
  EXPECT_EQ(std::get<0>(read(R"([{"account_id":"A"}])").value()).page_size(), 50u);

  EXPECT_EQ(failure(R"({})"), R"("missing field `query` at line 1 column 2")");
  EXPECT_EQ(failure(R"([{"status":"x"}])"), R"("missing field `account_id` at line 1 column 14")");
  EXPECT_EQ(failure(R"([{"account_id":"A","limit":1,"limit":2}])"), R"("duplicate field `limit` at line 1 column 35")");
  EXPECT_EQ(failure(R"([["A",null,null,null,null,null]])"),
            R"("invalid length 6, expected struct RpcSearchQuery with 7 elements at line 1 column 30")");
  EXPECT_NE(failure(R"([{"account_id":"A","limit":-1}])").find("invalid value: integer `-1`, expected u32"),
            std::string::npos);
  EXPECT_NE(failure(R"([{"account_id":"A","offset":4294967296}])").find("expected u32"), std::string::npos);
  EXPECT_NE(failure(R"([{"account_id":"A","unlock_to":1.5}])").find("invalid type: floating point `1.5`, expected i64"),
            std::string::npos);
}

TEST(SearchQuery, ScheduledTimesFromTheMetaTree) {
  tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "rpc-meta");
  auto db = state::StateDb::open(dir.path);
  ASSERT_TRUE(db);
  auto put = [&](std::string_view key, std::string_view text) {
    ASSERT_TRUE((*db)->put_meta(key, state::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  };
  put("scheduled_verb_enable:a", R"({"activation_time":-5})");
  put("scheduled_verb_enable:b", R"({"activation_time":1.5})");
  put("scheduled_verb_enable:c", "17");
  put("scheduled_verb_enable:d", "not json");
  put("scheduled_verb_enable:e", R"({"activation_time":9223372036854775808})");
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"a", -5}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", std::nullopt}, {"z", std::nullopt}};
  for (const auto& [id, want] : cases) EXPECT_EQ(read_meta_json(**db, "scheduled_verb_enable:", id).value(), want) << id;
}

}  // namespace
}  // namespace tesmir::rpc
