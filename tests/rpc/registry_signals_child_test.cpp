// The child-chain reads on a scratch store: one record, the window listing walking the index
// in byte order, the approved namespaces and the figures of one namespace,
// each with the store failing under it.
#include <gtest/gtest.h>

#include "rpc/registry_signals_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/families/child_chains/child_chains.hpp"

namespace tesmir::rpc::test::registry_signals {
namespace {
namespace child_chain_cases {

class RpcRegistrySignalsChildChains : public RegistrySignalsDb {
 protected:
  std::string records(std::string_view ns, std::uint64_t from, std::uint64_t to, std::uint64_t limit) {
    return call("tesmir_getChildRecords", "[" + jtext(ns) + "," + std::to_string(from) + "," + std::to_string(to) + "," +
                                              std::to_string(limit) + "]");
  }
  // The record ids of a listing, in answer order.
  std::vector<std::string> ids(const std::string& answer) {
    auto v = json::parse(answer);
    EXPECT_TRUE(v) << answer;
    std::vector<std::string> out;
    const json::Value* r = v ? v->find("result") : nullptr;
    if (!r || !r->is_array()) {
      ADD_FAILURE() << answer;
      return out;
    }
    for (const json::Value& e : r->as_array()) out.push_back(e.find("record_id")->as_string());
    return out;
  }
  // A record and its index row planted raw, as many times over as a test needs.
  void plant_child(std::string_view ns, std::string_view id, std::uint64_t stored_at, bool with_record = true) {
    const std::string idx = "child_idx:" + std::string(ns) + ":" + std::to_string(stored_at) + ":" + std::string(id);
    plant_raw(state::Tree::child_index, view_of(idx), view_of(id));
    if (!with_record) return;
    records::ChildChainRecordEntry e;
    e.name_space = std::string(ns);
    e.record_id = std::string(id);
    e.stored_at = stored_at;
    const std::string key = "child:" + std::string(ns) + ":" + std::string(id);
    plant_raw(state::Tree::child_records, view_of(key), view_of(json::encode(e)));
  }
  void approve(std::string_view list_json) { put_meta(engine::kApprovedNamespaces, list_json); }
};

TEST_F(RpcRegistrySignalsChildChains, OneRecordByNamespaceAndId) {
  append_child("abc", "a:b:c", 1'789'040'100, "a:b");
  const std::string hash = hex_of(crypto::blake3(std::string_view("payload of a:b:c")));
  EXPECT_EQ(call("tesmir_getChildRecord", R"(["abc","a:b:c"])"),
            result(R"({"namespace":"abc","record_id":"a:b:c","payload":"payload of a:b:c","payload_hash":")" + hash +
                   R"(","dag_vertex_id":")" + std::string(64, 'd') +
                   R"(","stored_at":1789040100,"previous_record_id":"a:b"})"));
  EXPECT_EQ(call("tesmir_getChildRecord", R"({"namespace":"abc","recordId":"a:b:c"})"),
            call("tesmir_getChildRecord", R"(["abc","a:b:c"])"));
  EXPECT_EQ(call("tesmir_getChildRecord", R"(["abc","nope"])"), result("null"));
  // No record is filed under a namespace holding ':': its key is another namespace's.
  EXPECT_EQ(call("tesmir_getChildRecord", R"(["abc:a","b:c"])"), result("null"));
  const std::string twice = call("tesmir_getChildRecord", R"({"namespace":"abc","recordId":"x","record_id":"x"})");
  EXPECT_NE(twice.find(R"("code":-32602,"message":"Invalid params","data":"duplicate field `record_id`)"), std::string::npos)
      << twice;

  plant_raw(state::Tree::child_records, view_of("child:abc:bad"), view_of("{"));
  const std::string bad = call("tesmir_getChildRecord", R"(["abc","bad"])");
  EXPECT_TRUE(bad.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )")) << bad;
  fail_reads_of(state::Tree::child_records);
  EXPECT_EQ(call("tesmir_getChildRecord", R"(["abc","a:b:c"])"), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsChildChains, TheWindowRunsInByteOrderAndEndsPastTheEndTime) {
  append_child("a", "fifty", 50);
  append_child("a", "hundred", 100);
  append_child("a", "nine", 9);
  append_child("ab", "other", 60);
  append_child("a", "late", 1'789'040'100);
  const struct {
    std::uint64_t from, to, limit;
    std::vector<std::string> want;
  } cases[] = {
      {5, 1000, 10, {"fifty", "nine"}},  // "100" sorts before "5", so the walk never meets it
      {5, 99, 10, {"fifty", "nine"}},
      {10, 100, 10, {"hundred"}},  // "1789040100" ends the walk, before "50"
      {0, UINT64_MAX, 10, {"hundred", "late", "fifty", "nine"}},
      {0, UINT64_MAX, 2, {"hundred", "late"}},
      {51, 99, 10, {"nine"}},  // "50" sorts before "51"; "9" after it, and within the end
      {100, 5, 10, {}},
      {50, 40, 10, {}},  // the first key met is already past the end
      {6, 40, 10, {"nine"}},  // a start past the end as text, but "9" is within it as a number
      {0, 1000, 0, {"hundred"}},  // a limit of 0 still lists the first record
      {1'789'040'000, 1'789'040'200, 10, {"late", "fifty", "nine"}},
      {1'789'040'101, UINT64_MAX, 10, {"fifty", "nine"}},
  };
  EXPECT_EQ(ids(records("ab", 0, 1000, 10)), std::vector<std::string>{"other"});
  EXPECT_EQ(ids(records("b", 0, 1000, 10)), std::vector<std::string>{});
  // A time part that is not a number neither ends the walk nor hides its record.
  plant_child("p", "odd", 0);
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::child_index, view_of("child_idx:p:0:odd")));
  plant_raw(state::Tree::child_index, view_of("child_idx:p:7x:odd"), view_of("odd"));
  append_child("p", "eight", 8);
  EXPECT_EQ(ids(records("p", 0, 50, 10)), (std::vector<std::string>{"odd", "eight"}));
  EXPECT_EQ(ids(records("p", 0, 7, 10)), std::vector<std::string>{"odd"});
  const std::string no_limit = call("tesmir_getChildRecords", R"({"namespace":"a","fromTimestamp":5,"toTimestamp":99})");
  EXPECT_NE(no_limit.find(R"("message":"Invalid params","data":"missing field `limit`)"), std::string::npos) << no_limit;
}

TEST_F(RpcRegistrySignalsChildChains, TheListingIsCappedAndPassesOverWhatItCannotList) {
  for (int i = 0; i < 1001; ++i) plant_child("many", "r" + std::to_string(1000 + i), 1'789'000'000 + i);
  EXPECT_EQ(ids(records("many", 0, UINT64_MAX, 5000)).size(), 1000u);

  plant_child("torn", "gone", 10, false);  // an index entry whose record is missing
  plant_child("torn", "one", 11);
  plant_child("torn", "two", 12);
  plant_child("torn", "three", 13);
  EXPECT_EQ(ids(records("torn", 0, 100, 2)), (std::vector<std::string>{"one", "two"}));
  // A key of the index with no record id, or with a time no writer makes, lists nothing.
  plant_raw(state::Tree::child_index, view_of("child_idx:torn:14"), view_of("x"));
  plant_raw(state::Tree::child_index, view_of("child_idx:torn:015:zero"), view_of("x"));
  EXPECT_EQ(ids(records("torn", 0, 100, 10)), (std::vector<std::string>{"one", "two", "three"}));

  const std::string broken = "child_idx:torn:12:\xff";
  plant_raw(state::Tree::child_index, view_of(broken), view_of("x"));
  EXPECT_EQ(records("torn", 0, 100, 10),
            internal("storage error: `child_index` holds a key that is not UTF-8 (invalid at byte 18 of 19); refusing "
                     "rather than substituting the empty string and reporting a truncated or fabricated answer as if "
                     "the scan had completed"));
  plant_raw(state::Tree::child_records, view_of("child:torn:one"), view_of("not json"));
  EXPECT_TRUE(records("torn", 1, 11, 10).find(R"("code":-32603,"message":"serialization error: )") != std::string::npos);
  fail_reads_of(state::Tree::child_index);
  EXPECT_EQ(records("many", 0, 100, 10), internal("storage error: the node's store could not be read"));
  heal();
  fail_reads_of(state::Tree::child_records);
  EXPECT_EQ(records("many", 0, UINT64_MAX, 10), internal("storage error: the node's store could not be read"));
}

// A key of the namespace's index that is not text is a fault of the store wherever the walk
// meets it, also where its time or its record id could not be read and it would list nothing.
TEST_F(RpcRegistrySignalsChildChains, EveryIndexKeyTheListingMeetsIsText) {
  plant_child("torn", "one", 11);
  plant_child("torn", "two", 12);
  const struct {
    std::string key;
    std::size_t valid, size;
  } keys[] = {{"child_idx:torn:1\xff:x", 16, 19}, {"child_idx:torn:1\xff", 16, 17}, {"child_idx:torn:11:\xff", 18, 19}};
  for (const auto& c : keys) {
    plant_raw(state::Tree::child_index, view_of(c.key), view_of("x"));
    EXPECT_EQ(records("torn", 0, 100, 10),
              internal("storage error: `child_index` holds a key that is not UTF-8 (invalid at byte " +
                       std::to_string(c.valid) + " of " + std::to_string(c.size) +
                       "); refusing rather than substituting the empty string and reporting a truncated or fabricated "
                       "answer as if the scan had completed"))
        << c.key;
    ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::child_index, view_of(c.key)));
  }
  EXPECT_EQ(ids(records("torn", 0, 100, 10)), (std::vector<std::string>{"one", "two"}));
}

TEST_F(RpcRegistrySignalsChildChains, TheApprovedNamespaces) {
  EXPECT_EQ(call("tesmir_getChildNamespaces", "[]"), result("[]"));
  approve("{\"not\":\"a list\"}");
  EXPECT_EQ(call("tesmir_getChildNamespaces", "[]"), result("[]"));
  append_child("abc", "1", 10);
  append_child("abc", "2", 11);
  approve(R"([{"namespace":"abc","display_name":"ABC","description":"d","status":"active","approved_at":7},)"
          R"(7,{"namespace":"x","approved_at":-1,"status":3}])");
  EXPECT_EQ(call("tesmir_getChildNamespaces", "{}"),
            result(R"([{"namespace":"abc","display_name":"ABC","description":"d","record_count":2,"status":"active",)"
                   R"("approved_at":7},{"namespace":"","display_name":"","description":"","record_count":0,"status":"",)"
                   R"("approved_at":0},{"namespace":"x","display_name":"","description":"","record_count":0,)"
                   R"("status":"","approved_at":0}])"));
  // A list that cannot be read is a failure, never the empty list.
  fail_reads_under(state::Tree::meta, std::string(engine::kApprovedNamespaces));
  EXPECT_EQ(call("tesmir_getChildNamespaces", "[]"), internal("storage error: the node's store could not be read"));
  heal();
  fail_reads_of(state::Tree::child_records);
  EXPECT_EQ(call("tesmir_getChildNamespaces", "[]"), internal("storage error: the node's store could not be read"));
}

TEST_F(RpcRegistrySignalsChildChains, TheFiguresOfOneNamespace) {
  const std::uint64_t day = static_cast<std::uint64_t>(kNow) / 86'400 * 86'400;
  EXPECT_EQ(call("tesmir_getChildChainStats", R"(["a"])"),
            result(R"({"namespace":"a","total_records":0,"records_today":0,"oldest_record_timestamp":0,)"
                   R"("newest_record_timestamp":0,"daily_limit":100000,"daily_remaining":100000})"));
  append_child("a", "old", 50);
  append_child("a", "older", 9);
  for (int i = 0; i < 12; ++i) append_child("a", "today" + std::to_string(i), day + 60 * i);
  append_child("a", "yesterday", day - 1);
  append_child("ab", "other", day + 5);
  const auto stats = [&](std::string_view list) {
    put_meta(engine::kApprovedNamespaces, list);
    auto v = json::parse(call("tesmir_getChildChainStats", R"({"namespace":"a"})"));
    EXPECT_TRUE(v);
    return v ? *v->find("result") : json::Value();
  };
  json::Value s = stats("[]");
  EXPECT_EQ(s.find("total_records")->as_u64(), 15u);
  EXPECT_EQ(s.find("records_today")->as_u64(), 12u);
  EXPECT_EQ(s.find("oldest_record_timestamp")->as_u64(), 9u);
  EXPECT_EQ(s.find("newest_record_timestamp")->as_u64(), day + 660);
  EXPECT_EQ(s.find("daily_limit")->as_u64(), 100'000u);
  EXPECT_EQ(s.find("daily_remaining")->as_u64(), 100'000u - 12);

  const struct {
    std::string list;
    std::uint64_t limit, remaining;
  } limits[] = {
      {R"([{"namespace":"a","max_records_per_day":10}])", 10, 0},
      {R"([{"namespace":"a","max_records_per_day":20}])", 20, 8},
      {R"([{"namespace":"a","max_records_per_day":-1}])", 100'000, 100'000 - 12},
      {R"([{"namespace":"a","max_records_per_day":2.5}])", 100'000, 100'000 - 12},
      {R"([{"namespace":"A","max_records_per_day":10},{"namespace":"a "}])", 100'000, 100'000 - 12},
      {R"([5,{"namespace":"a","max_records_per_day":3},{"namespace":"a","max_records_per_day":50}])", 3, 0},
      {R"(not json)", 100'000, 100'000 - 12},
  };
  for (const auto& c : limits) {
    s = stats(c.list);
    EXPECT_EQ(s.find("daily_limit")->as_u64(), c.limit) << c.list;
    EXPECT_EQ(s.find("daily_remaining")->as_u64(), c.remaining) << c.list;
  }

  // A key without a record id still has a time; one whose time is not a number has none.
  plant_raw(state::Tree::child_index, view_of("child_idx:a:7"), view_of("x"));
  plant_raw(state::Tree::child_index, view_of("child_idx:a:soon:x"), view_of("x"));
  s = stats("[]");
  EXPECT_EQ(s.find("oldest_record_timestamp")->as_u64(), 7u);
  EXPECT_EQ(s.find("records_today")->as_u64(), 12u);

  fail_reads_of(state::Tree::child_index);
  EXPECT_EQ(call("tesmir_getChildChainStats", R"(["a"])"), internal("storage error: the node's store could not be read"));
  heal();
  fail_reads_of(state::Tree::child_records);
  EXPECT_EQ(call("tesmir_getChildChainStats", R"(["a"])"), internal("storage error: the node's store could not be read"));
  heal();
  fail_reads_under(state::Tree::meta, std::string(engine::kApprovedNamespaces));
  EXPECT_EQ(call("tesmir_getChildChainStats", R"(["a"])"), internal("storage error: the node's store could not be read"));
}

}  // namespace child_chain_cases
}  // namespace
}  // namespace tesmir::rpc::test::registry_signals
