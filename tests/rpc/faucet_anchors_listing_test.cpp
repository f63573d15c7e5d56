// The bound anchors of an account over planted records: each member derived from the record,
// its lock and its exit view, the role rule, the anchors passed over, the order, both
// versions of the listing, the bound of the answer and every store failure under it.
#include <gtest/gtest.h>

#include <map>

#include "rpc/faucet_anchors_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test::faucet_anchor_fixture {
namespace {
namespace anchor_listing_cases {

constexpr std::string_view kV1 = "tesmir_getAnchorsByWallet";
constexpr std::string_view kV2 = "tesmir_getAnchorsByWalletV2";

std::string escort_marker() {
  Bytes m{0xE5};
  m.resize(33, 0x07);
  return crypto::hex_encode(m);
}

struct RpcFaucetAnchorsListing : FaucetAnchorsDb {
  const AccountId me = filled_id(0x01);
  const AccountId other = filled_id(0x02);
  const std::string a = me.to_b58();
  const std::string b = other.to_b58();

  // A record with the members the anchor verbs write; `extra` is spliced in as JSON members.
  std::string record(std::string_view creator, std::string_view beneficiary, std::int64_t created_at,
                     std::string_view extra = {}) const {
    std::string s = "{";
    if (!creator.empty()) s += R"("creator":)" + json::encode(std::string(creator)) + ",";
    if (!beneficiary.empty()) s += R"("beneficiary":)" + json::encode(std::string(beneficiary)) + ",";
    s += R"("status":"Created","lock_status":"AnchorHeld","release_kind":"Time","anchor_kind":"None",)"
         R"("release_currency":"Qv","created_at":)" +
         std::to_string(created_at);
    if (!extra.empty()) s += "," + std::string(extra);
    return s + "}";
  }
  void anchor(const std::string& id, const std::string& text) {
    index(a, id);
    anchor_record(id, text);
  }
  std::map<std::string, json::Value> by_id(const json::Value& list) {
    std::map<std::string, json::Value> out;
    for (const auto& e : list.as_array()) out.emplace(e.find("promise_id")->as_string(), e);
    return out;
  }
};

TEST_F(RpcFaucetAnchorsListing, EachMemberComesFromTheRecordItsLockOrNothing) {
  const std::string deed = hex(filled32(0xa1)), minus = hex(filled32(0xa2)), letter = hex(filled32(0xa3)),
                    neither = hex(filled32(0xa4)), plus = hex(filled32(0xa5)), gone = hex(filled32(0xa6)),
                    not_json = hex(filled32(0xa7)), array = hex(filled32(0xa8)), short_id = "a1a1";
  anchor(deed, record(a, b, 110,
                      R"("deed_velkins":"2500000","funder":")" + a +
                          R"(","foreign_binding":{"chain_id":2,"network":1,"binding":"5a5a"})"));
  deed_lock(filled32(0xa1), me, 7'000'000, 5'000);
  anchor(minus, record(b, a, 120, R"("deed_velkins":"-5","foreign_binding":{"chain_id":-1,"network":3})"));
  deed_lock(filled32(0xa2), other, 7'000'000, 6'000);
  anchor(letter, record(b, b, 130,
                        R"("deed_velkins":"12a","funder":")" + a + R"(","foreign_binding":{"chain_id":"7"})"));
  deed_lock(filled32(0xa3), other, 7'000'000, 7'000);
  anchor(neither, record(a, a, 140, R"("funder":5)"));
  anchor(plus, record("", a, -5, R"("deed_velkins":"+0012","foreign_binding":{"chain_id":4294967297,"network":257})"));
  anchor(short_id, record(a, b, 150, R"("deed_velkins":"1")"));
  index(a, gone);
  anchor(not_json, "{not json");
  anchor(array, "[1,2]");

  const json::Value list = result_of(call1(kV2, a));
  auto got = by_id(list);
  EXPECT_EQ(got.count(gone), 0u);
  EXPECT_EQ(got.count(not_json), 0u);
  ASSERT_EQ(got.size(), 7u) << json::encode(list);

  struct Case {
    std::string id;
    std::string velkins, qv;
    std::optional<std::int64_t> maturity;
    std::string lock_id, role, creator;
    std::optional<std::string> funder;
    std::optional<std::uint64_t> chain_id, network;
    std::uint64_t created_at;
  };
  const std::string lock_a1 = hex(deed_lock_id(filled32(0xa1)));
  const Case cases[] = {
      {deed, "2500000", "2", 5'000, lock_a1, "creator", a, a, 2, 1, 110},
      {minus, "7000000", "7", 6'000, hex(deed_lock_id(filled32(0xa2))), "beneficiary", b, std::nullopt, std::nullopt,
       3, 120},
      {letter, "7000000", "7", 7'000, hex(deed_lock_id(filled32(0xa3))), "funder", b, a, std::nullopt, std::nullopt,
       130},
      {neither, "0", "0", std::nullopt, "", "creator", a, std::nullopt, std::nullopt, std::nullopt, 140},
      {plus, "12", "0", std::nullopt, "", "beneficiary", "", std::nullopt, 1, 1, 0},
      {short_id, "1", "0", std::nullopt, "", "creator", a, std::nullopt, std::nullopt, std::nullopt, 150},
      {array, "0", "0", std::nullopt, "", "funder", "", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(got.count(c.id), 1u);
    const json::Value& e = got.at(c.id);
    auto number_or_null = [&](std::string_view key) -> std::optional<std::uint64_t> {
      const json::Value* m = e.find(key);
      EXPECT_NE(m, nullptr) << key;
      return m && !m->is_null() ? std::optional<std::uint64_t>(m->as_u64()) : std::nullopt;
    };
    EXPECT_EQ(e.find("amount_velkins")->as_string(), c.velkins);
    EXPECT_EQ(e.find("amount_qv")->as_string(), c.qv);
    const json::Value* maturity = e.find("maturity_ts");
    ASSERT_NE(maturity, nullptr);
    EXPECT_EQ(maturity->is_null() ? std::nullopt : std::optional<std::int64_t>(maturity->as_u64()), c.maturity);
    EXPECT_EQ(e.find("lock_id")->as_string(), c.lock_id);
    EXPECT_EQ(e.find("role")->as_string(), c.role);
    EXPECT_EQ(e.find("creator")->as_string(), c.creator);
    const json::Value* funder = e.find("funder");
    ASSERT_NE(funder, nullptr);
    EXPECT_EQ(funder->is_null() ? std::nullopt : std::optional<std::string>(funder->as_string()), c.funder);
    EXPECT_EQ(number_or_null("chain_id"), c.chain_id);
    EXPECT_EQ(number_or_null("network"), c.network);
    EXPECT_EQ(e.find("created_at")->as_u64(), c.created_at);
  }

  // Newest first; equal times (0) keep the index's ascending order.
  std::vector<std::string> order;
  for (const auto& e : list.as_array()) order.push_back(e.find("promise_id")->as_string());
  EXPECT_EQ(order, (std::vector<std::string>{short_id, neither, letter, minus, deed, plus, array}));

  // The first version lists the same anchors with the same members.
  EXPECT_EQ(call1(kV1, a), call1(kV2, a));
}

TEST_F(RpcFaucetAnchorsListing, TheDeedLockIdIsTheDigestOfTheTagAndTheAnchorId) {
  // b3sum over "bound_anchor_lock" followed by 32 bytes of 0xa1.
  EXPECT_EQ(hex(deed_lock_id(filled32(0xa1))), "0637f655763de2f73418e93466e53b5f70014cf9edad1e481092204829b57ca7");
  const std::string id = hex(filled32(0xa1));
  anchor(id, record(a, b, 1));
  deed_lock(filled32(0xa1), me, 9, 77);
  const json::Value list = result_of(call1(kV2, a));
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].find("lock_id")->as_string(),
            "0637f655763de2f73418e93466e53b5f70014cf9edad1e481092204829b57ca7");
  EXPECT_EQ(list.as_array()[0].find("maturity_ts")->as_u64(), 77u);
}

TEST_F(RpcFaucetAnchorsListing, TheExitMembersAreTheSecondVersionsAloneAndWrittenOnlyWithAValue) {
  const std::string refunded = hex(filled32(0xb1)), open = hex(filled32(0xb2)), lockless = hex(filled32(0xb3));
  const std::string rules = R"("exit_rules":"refund_v1","refund_at":9000,"refund_grace_secs":604800)";
  anchor(refunded, record(a, b, 200, rules + R"(,"refunded_at":9500,"refund_recipient":")" + b + "\""));
  deed_lock(filled32(0xb1), me, 3'000'000, 8'000, crypto::hex_decode(escort_marker()).value());  // escorted
  anchor(open, record(a, b, 100, rules));
  deed_lock(filled32(0xb2), me, 2'000'000, 8'000);
  anchor(lockless, record(a, b, 50, rules));  // no lock to refund from

  const std::string head = R"({"promise_id":")" + refunded +
                           R"(","chain_id":null,"network":null,"asset":null,"amount_velkins":"3000000","amount_qv":"3",)"
                           R"("maturity_ts":8000,"status":"Created","lock_status":"AnchorHeld","role":"creator",)"
                           R"("release_kind":"Time","anchor_kind":"None","release_currency":"Qv","creator":")" +
                           a + R"(","beneficiary":")" + b + R"(","funder":null,"created_at":200,"lock_id":")" +
                           hex(deed_lock_id(filled32(0xb1))) + "\"";
  const std::string refund = R"(,"exit_rules":"refund_v1","refund_at":9000,"refund_grace_secs":604800,"refund_to":")" +
                             b + R"(","refund_velkins":"2999999","refund_escort_velkins":"1","refunded_at":9500)";
  const std::string open_head = R"({"promise_id":")" + open +
                                R"(","chain_id":null,"network":null,"asset":null,"amount_velkins":"2000000",)"
                                R"("amount_qv":"2","maturity_ts":8000,"status":"Created","lock_status":"AnchorHeld",)"
                                R"("role":"creator","release_kind":"Time","anchor_kind":"None","release_currency":"Qv",)"
                                R"("creator":")" +
                                a + R"(","beneficiary":")" + b + R"(","funder":null,"created_at":100,"lock_id":")" +
                                hex(deed_lock_id(filled32(0xb2))) + "\"";
  const std::string open_refund = R"(,"exit_rules":"refund_v1","refund_at":9000,"refund_grace_secs":604800,)"
                                  R"("refund_to":")" +
                                  a + R"(","refund_velkins":"2000000","refund_escort_velkins":"0")";
  const std::string lockless_entry = R"({"promise_id":")" + lockless +
                                     R"(","chain_id":null,"network":null,"asset":null,"amount_velkins":"0",)"
                                     R"("amount_qv":"0","maturity_ts":null,"status":"Created",)"
                                     R"("lock_status":"AnchorHeld","role":"creator","release_kind":"Time",)"
                                     R"("anchor_kind":"None","release_currency":"Qv","creator":")" +
                                     a + R"(","beneficiary":")" + b +
                                     R"(","funder":null,"created_at":50,"lock_id":""})";
  EXPECT_EQ(call1(kV2, a),
            result("[" + head + refund + "}," + open_head + open_refund + "}," + lockless_entry + "]"));
  EXPECT_EQ(call1(kV1, a), result("[" + head + "}," + open_head + "}," + lockless_entry + "]"));
  // The beneficiary's listing names the same anchors, under its own role.
  index(b, refunded);
  const json::Value theirs = result_of(call1(kV1, b));
  ASSERT_EQ(theirs.as_array().size(), 1u);
  EXPECT_EQ(theirs.as_array()[0].find("role")->as_string(), "beneficiary");
}

TEST_F(RpcFaucetAnchorsListing, TheAccountIsDecodedAndItsCanonicalTextKeysTheIndex) {
  EXPECT_EQ(call1(kV2, a), result("[]"));
  for (std::string_view method : {kV1, kV2}) {
    const std::string bad = "0OIl";
    EXPECT_EQ(call1(method, bad),
              error(-32602, "invalid account id: " + AccountId::from_b58(bad).error().message()));
    EXPECT_EQ(call1(method, "3yZe7d"),
              error(-32602, "invalid account id: " + AccountId::from_b58("3yZe7d").error().message()));
  }
  anchor(hex(filled32(0xc1)), record(a, b, 1));
  // Named parameters under either spelling.
  EXPECT_EQ(call(kV2, R"({"accountId":")" + a + R"("})"), call1(kV2, a));
  EXPECT_EQ(call(kV1, R"({"account_id":")" + a + R"("})"), call1(kV1, a));
}

TEST_F(RpcFaucetAnchorsListing, AnAnswerThatCouldNotBeSentIsRefusedNotShortened) {
  // Many anchors, all listed, newest first.
  for (int i = 0; i < 300; ++i) {
    Bytes32 id = filled32(0xd0);
    id[0] = static_cast<std::uint8_t>(i >> 8);
    id[1] = static_cast<std::uint8_t>(i);
    anchor(hex(id), record(a, b, i));
  }
  const json::Value list = result_of(call1(kV1, a));
  ASSERT_EQ(list.as_array().size(), 300u);
  EXPECT_EQ(list.as_array()[0].find("created_at")->as_u64(), 299u);
  auto small = list_bound_anchors_by_account(*db, a, AnchorListForm::WithoutExitRules, 10'000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, code::kResponseTooBig);
}

TEST_F(RpcFaucetAnchorsListing, AStoreFailureAnywhereUnderTheListingIsTheAnswer) {
  const std::string id = hex(filled32(0xe1));
  anchor(id, record(a, b, 1));
  deed_lock(filled32(0xe1), me, 5, 5);
  ASSERT_EQ(result_of(call1(kV2, a)).as_array().size(), 1u);
  struct Case {
    state::Tree tree;
    std::string prefix;
  };
  const Case cases[] = {{state::Tree::meta, "anchor_by_account:"},
                        {state::Tree::meta, "bound_anchor:"},
                        {state::Tree::timelocks, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    fail_reads(c.tree, c.prefix);
    for (std::string_view method : {kV1, kV2}) EXPECT_EQ(call1(method, a), error(-32603, "storage error: the node's store could not be read"));
    heal();
  }
}

}  // namespace anchor_listing_cases
}  // namespace
}  // namespace tesmir::rpc::test::faucet_anchor_fixture
