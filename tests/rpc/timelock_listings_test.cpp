// The lock listings over one seeded set: A->B, B->A, A->A, an e-mail lock, a hash lock, and
// locks held for an anchor or under a cancellation notice; each listing's membership, order
// (with its ties) and paging, and the parameter refusals the frame answers before a body runs.
#include "core/json/value.hpp"
#include "rpc/timelock_reads_fixture.hpp"

namespace tesmir::rpc::test {
namespace {
namespace timelock_listings_cases {

namespace st = records::timelock_status;
const AccountId& A = kAlice;
const AccountId& B = kBob;
const AccountId& C = kCarol;
const AccountId kMany = filled_id(0xD4);

// The numbers (nth_id) of the locks a listing answered, in its order; -1 for an error.
std::vector<int> numbers(const std::string& response) {
  auto v = json::parse(response);
  if (!v) return {-2};
  const json::Value* r = v->find("result");
  if (r == nullptr || !r->is_array()) return {-1};
  std::vector<int> out;
  for (const json::Value& lock : r->as_array()) {
    const std::string& id = lock.find("lock_id")->as_string();
    out.push_back(std::stoi(id.substr(0, 4), nullptr, 16));
  }
  return out;
}

class RpcTimeLocksListings : public TimeLockReads {
 protected:
  void SetUp() override {
    TimeLockReads::SetUp();
    auto l1 = contract(1, A, B, 10, 100, 1000);
    l1.tags = std::vector<std::string>{"x", "y"};
    auto l2 = contract(2, B, A, 20, 200, 900);
    auto l3 = contract(3, A, A, 30, 150, 1000);
    auto l4 = contract(4, A, C, 40, 150, 800);
    l4.email_recipient_hash = Bytes32{};
    l4.email_recipient_hash->fill(0xE1);
    l4.lock_marker = marker(0xC5, 33, 0xE1);
    l4.tags = std::vector<std::string>{"x"};
    auto l5 = contract(5, B, A, 50, 50, 700);
    l5.status = st::AnchorHeld{};
    auto l6 = contract(6, B, A, 60, 60, 600);
    l6.status = st::CancelNoticeGiven{70, 700};
    auto l7 = contract(7, C, A, 70, 150, 500);
    auto l8 = contract(8, B, C, 80, 10, -5);
    l8.lock_marker = marker(0xC6, 33);
    put_all({l1, l2, l3, l4, l5, l6, l7, l8});
    // 250 locks received by one account, newest first by number.
    std::vector<records::TimeLockContract> many;
    for (std::uint16_t i = 0; i < 250; ++i) many.push_back(contract(1000 + i, B, kMany, 1, 10'000 - i, 5000));
    put_all(many);
  }
  std::string a() const { return "\"" + b58(A) + "\""; }
  std::string many_text() const { return "\"" + b58(kMany) + "\""; }
};

std::vector<int> first_of_many(int count, int skip = 0) {
  std::vector<int> out;
  for (int i = skip; i < skip + count && i < 250; ++i) out.push_back(1000 + i);
  return out;
}

TEST_F(RpcTimeLocksListings, MembershipOrderAndPaging) {
  const std::string acct = R"({"account_id":)" + a();
  struct Case {
    const char* method;
    std::string params;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      // Received (key order), then sent; A->A once; equal created_at keeps that order (3, 7, 4).
      {"tesmir_getLocks", "[" + a() + "]", {2, 3, 7, 4, 1, 6, 5}},
      {"tesmir_getLocks", R"({"accountId":)" + a() + "}", {2, 3, 7, 4, 1, 6, 5}},
      {"tesmir_getLocks", "[\"" + b58(filled_id(0x01)) + "\"]", {}},
      {"tesmir_searchLocks", "[" + acct + "}]", {2, 3, 7, 4, 1, 6, 5}},
      {"tesmir_getLocksPaged", "[" + a() + ",0,10]", {2, 3, 7, 4, 1, 6, 5}},
      {"tesmir_getLocksPaged", "[" + a() + ",2,3]", {7, 4, 1}},
      {"tesmir_getLocksPaged", "[" + a() + ",7,10]", {}},
      {"tesmir_getLocksPaged", "[" + a() + ",0,0]", {}},
      {"tesmir_getLocksPaged", "[" + many_text() + ",0,4294967295]", first_of_many(200)},
      {"tesmir_getLocksPaged", "[" + many_text() + ",240,4294967295]", first_of_many(10, 240)},
      // Pending only, soonest unlock first: the held and notice-running locks are left out.
      {"tesmir_getPendingIncoming", "[" + a() + "]", {7, 2, 3}},
      {"tesmir_getLocksByUnlockDate", "[-5,800]", {8, 7, 6, 5, 4}},
      {"tesmir_getLocksByUnlockDate", R"({"fromUnix":1000,"to_unix":1000})", {1, 3}},
      {"tesmir_getLocksByUnlockDate", "[800,-5]", {}},
      {"tesmir_getLocksByUnlockDate", "[-10,-5]", {8}},
      {"tesmir_searchLocks", "[" + acct + R"(,"status":"Pending"}])", {2, 3, 7, 4, 1}},
      {"tesmir_searchLocks", "[" + acct + R"(,"status":"pending"}])", {}},
      {"tesmir_searchLocks", "[" + acct + R"(,"unlock_from":1000,"unlock_to":1000}])", {3, 1}},
      {"tesmir_searchLocks", "[" + acct + R"(,"tags":["x"]}])", {4, 1}},
      {"tesmir_searchLocks", "[" + acct + R"(,"tags":["x","y"]}])", {1}},
      {"tesmir_searchLocks", "[" + acct + R"(,"tags":[]}])", {2, 3, 7, 4, 1, 6, 5}},
      {"tesmir_searchLocks", "[" + acct + R"(,"offset":5,"limit":1}])", {6}},
      {"tesmir_searchLocks", "[" + acct + R"(,"limit":0}])", {}},
      {"tesmir_searchLocks", R"({"query":{"account_id":)" + many_text() + "}}", first_of_many(50)},
      {"tesmir_searchLocks", R"([{"account_id":)" + many_text() + R"(,"limit":500}])", first_of_many(200)},
      {"tesmir_searchLocks", "[[" + many_text() + ",null,null,null,null,null,5]]", first_of_many(5)},
      {"tesmir_searchLocks", "[[" + many_text() + ",null,null,null,null,248,5]]", first_of_many(2, 248)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params);
    EXPECT_EQ(numbers(call(k.method, k.params)), k.want);
  }
}

TEST_F(RpcTimeLocksListings, Refusals) {
  struct Case {
    const char* method;
    std::string params;
    std::string response;
  };
  const std::string bad_account = "invalid account id: " + AccountId::from_b58("0OIl").error().message();
  const std::vector<Case> cases = {
      {"tesmir_getLocksPaged", "[" + a() + "]", error(-32602, "Invalid params", R"("No more params")")},
      {"tesmir_getLocksPaged", R"(["0OIl",0,0])", error(-32602, bad_account)},
      {"tesmir_getLocks", R"(["0OIl"])", error(-32602, bad_account)},
      {"tesmir_getPendingIncoming", R"(["0OIl"])", error(-32602, bad_account)},
      {"tesmir_searchLocks", R"([{"account_id":"0OIl"}])", error(-32602, bad_account)},
      {"tesmir_searchLocks", R"([{"accountId":)" + a() + "}]",
       error(-32602, "Invalid params", R"("missing field `account_id` at line 1 column 60")")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params);
    EXPECT_EQ(call(k.method, k.params), k.response);
  }
  // Out-of-range numbers are the frame's: the body never runs.
  for (const std::string& p : {"[" + std::string(R"({"account_id":)") + a() + R"(,"offset":-1}])",
                               "[" + a() + ",-1,5]", "[" + a() + ",0,4294967296]"}) {
    const std::string method = p.find("account_id") != std::string::npos ? "tesmir_searchLocks" : "tesmir_getLocksPaged";
    const std::string r = call(method, p);
    EXPECT_TRUE(r.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":")"))
        << p << " " << r;
    EXPECT_NE(r.find("expected u32"), std::string::npos) << r;
  }
}

TEST_F(RpcTimeLocksListings, PastTheResponseLimitAreRefusedWhole) {
  // The 250 locks of one account unlock at one second: far more than 4000 bytes of records.
  const std::string refused = error(-32008, "Response is too big", R"("Exceeded max limit of 4000")");
  auto body = get_locks_by_unlock_date(*db, 5000, 5000, 4000);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, -32008);
  EXPECT_EQ(call_blocking(server, *reg.find("tesmir_getLocksByUnlockDate"), "1", "[5000,5000]", 4000).text, refused);
  EXPECT_EQ(numbers(call("tesmir_getLocksByUnlockDate", "[5000,5000]")).size(), 250u);
}

}  // namespace timelock_listings_cases
}  // namespace
}  // namespace tesmir::rpc::test
