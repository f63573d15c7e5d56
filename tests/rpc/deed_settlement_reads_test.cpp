// The two settlement reads through the frame: a native QV cash deed in both snapshot forms,
// funded and redeemed, with a digest an outside BLAKE3 reproduces from `snapshot_hex`, and an
// investment portfolio book; both refuse while atomic work is open and answer a missing book
// as the error it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "investment/portfolio.hpp"
#include "native_qv_cash/cash_fixture.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/settlement_barrier.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "support/b3sum.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_settlement_reads_cases {

namespace cash = native_qv_cash;
namespace ct = native_qv_cash::testing;

// Requests go through the registered method and the blocking call path, so the tests can compare
// whole JSON-RPC answers, errors included, with what was committed to the fixture's own database.
class RpcDeedsSettlement : public ReadsDb {
 protected:
  void SetUp() override {
    ReadsDb::SetUp();
    // The server wants a shared_ptr, but the fixture's `db` keeps ownership. The empty deleter
    // stops the last shared copy from destroying the store a second time.
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    register_deed_reads(reg);
    // These 32 bytes of 1 are the chain domain that the expected answers spell as `hex(1)`; the
    // portfolio test files its book under the same id.
    committed([&] { ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 1))); });  // ct::kIdentity's chain
  }
  // The request id is fixed at 1, hence the `"id":1` in each expected envelope. The registry
  // lookup is dereferenced unchecked, so `method` must be one that SetUp registered.
  std::string call(std::string_view method, std::string_view params) const {
    return call_blocking(server, *reg.find(method), "1", params).text;
  }
  // An error envelope has no `result`, so it records a test failure showing the answer and yields
  // nullopt; callers assert on the optional before reading members. A `"result":null` answer still
  // counts as a result.
  std::optional<json::Value> result(std::string_view method, std::string_view params) const {
    auto a = json::parse(call(method, params));
    if (!a || !a->find("result")) {
      ADD_FAILURE() << call(method, params);
      return std::nullopt;
    }
    return *a->find("result");
  }
  // Storing a second ledger for the same deed replaces the first, which is how a funded deed turns
  // into a redeemed one below.
  void store(const cash::Ledger& l) {
    committed([&] { ASSERT_TRUE(state::store_native_qv_deed(*db, l)); });
  }
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

// Positional parameters naming one 32-byte id. The portfolio read is given the same text in
// places, where no book exists under that id.
const std::string kDeed = "[\"" + crypto::hex_encode(ct::id(2)) + "\"]";

TEST_F(RpcDeedsSettlement, NativeQvDeedFundedThenRedeemed) {
  // A deed that was never stored is a null result, not an error; a missing portfolio book, by
  // contrast, is answered as an error.
  EXPECT_EQ(call("tesmir_getNativeQvDeed", kDeed), R"({"jsonrpc":"2.0","id":1,"result":null})");
  store(ct::funded_ledger());
  const auto hex = [](std::uint8_t b) { return crypto::hex_encode(ct::id(b)); };
  const std::string snapshot = crypto::hex_encode(cash::snapshot::encode(ct::funded_ledger()).value());
  // The hash covers the raw snapshot bytes, not their hex text, and is computed by the test's own
  // helper under the tag of the first form.
  const std::string digest = ::tesmir::test::b3sum_tagged("tesmir:native-qv-deed:snapshot:v1",
                                                          cash::snapshot::encode(ct::funded_ledger()).value());
  // Comparing the whole text also pins the member order and the number style: format versions are
  // JSON numbers, while amounts, times and the revision are decimal strings.
  EXPECT_EQ(call("tesmir_getNativeQvDeed", kDeed),
            R"({"jsonrpc":"2.0","id":1,"result":{"format_version":1,"snapshot_format_version":1,"chain_domain":")" +
                hex(1) + R"(","deed_id":")" + hex(2) + R"(","revision":"1","digest":")" + digest +
                R"(","cash_state":"funded","grantor":")" + AccountId{ct::id(3)}.to_b58() + R"(","beneficiary":")" +
                AccountId{ct::id(4)}.to_b58() + R"(","maturity_unix":"1000","policy_commitment":")" + hex(5) +
                R"(","original_principal_velkins":"500","principal_cash_velkins":"500","realized_cash_velkins":"0",)"
                R"("reserve_velkins":"500","funding_execution_id":")" + hex(6) +
                R"(","funded_at_unix":"100","funding_bound_at_unix":"100","snapshot_hex":")" + snapshot + R"("}})");

  // Redemption moves the revision from 1 to 2 and takes both the principal cash and the reserve
  // from 500 to 0.
  store(ct::redeemed_ledger());
  auto redeemed = result("tesmir_getNativeQvDeed", kDeed);
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->find("revision")->as_string(), "2");
  EXPECT_EQ(redeemed->find("cash_state")->as_string(), "redeemed");
  EXPECT_EQ(redeemed->find("principal_cash_velkins")->as_string(), "0");
  EXPECT_EQ(redeemed->find("reserve_velkins")->as_string(), "0");
  // The digest is the snapshot's own, under the tag of its form.
  EXPECT_EQ(redeemed->find("digest")->as_string(),
            ::tesmir::test::b3sum_tagged("tesmir:native-qv-deed:snapshot:v1",
                                         *crypto::hex_decode(redeemed->find("snapshot_hex")->as_string())));
}

TEST_F(RpcDeedsSettlement, TheTwoClockFormAndItsSigns) {
  store(cash::Ledger::from_parts(ct::clocked_parts()));
  auto v = result("tesmir_getNativeQvDeed", kDeed);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("format_version")->as_u64(), 2u);
  EXPECT_EQ(v->find("snapshot_format_version")->as_u64(), 2u);
  // The second form leaves this member out altogether instead of sending null, so the lookup finds
  // nothing.
  EXPECT_EQ(v->find("funding_bound_at_unix"), nullptr);
  EXPECT_FALSE(v->find("protected_funding_admission_available")->as_bool());
  // Sorting the members makes this comparison independent of their order in the answer. Between
  // creation and processing both clocks advance by 100: active seconds from 40 to 140, wall time
  // from 100 to 200.
  EXPECT_EQ(json::to_string(*v->find("funding_provenance"), json::Order::Sorted),
            R"({"cancel_until_active":"80","clock_policy_version":1,"creation_clock":{"active_seconds":"40",)"
            R"("halt_ledger_commitment":")" + crypto::hex_encode(ct::id(11)) + R"(","history_reference":")" +
                crypto::hex_encode(ct::id(10)) + R"(","is_halted":false,"wall_unix":"100"},"original_execution_id":")" +
                crypto::hex_encode(ct::id(8)) + R"(","original_intent":")" + crypto::hex_encode(ct::id(9)) +
                R"(","processing_clock":{"active_seconds":"140","halt_ledger_commitment":")" +
                crypto::hex_encode(ct::id(11)) + R"(","history_reference":")" + crypto::hex_encode(ct::id(12)) +
                R"(","is_halted":false,"wall_unix":"200"},"protected_record_id":")" + crypto::hex_encode(ct::id(7)) +
                R"("})");
  EXPECT_EQ(v->find("digest")->as_string(),
            ::tesmir::test::b3sum_tagged("tesmir:native-qv-deed:snapshot:v2",
                                         *crypto::hex_decode(v->find("snapshot_hex")->as_string())));
  // The members come in the record's order, `snapshot_hex` last.
  const std::string text = call("tesmir_getNativeQvDeed", kDeed);
  // Order is checked on the raw text, by comparing the positions at which the names appear.
  EXPECT_LT(text.find("\"funded_at_unix\""), text.find("\"protected_funding_admission_available\""));
  EXPECT_LT(text.find("\"funding_provenance\""), text.find("\"snapshot_hex\""));

  // A committed ledger is funded at a time not before 1970 and matures after it, so a
  // negative maturity reaches the view's record only; it keeps its sign there.
  RpcNativeQvDeed negative;
  // One day before 1970. The record is encoded directly, with no store or call involved.
  negative.maturity_unix = -86'400;
  EXPECT_NE(json::encode(negative).find(R"("maturity_unix":"-86400")"), std::string::npos);
}

TEST_F(RpcDeedsSettlement, AtomicWorkRefusesBothReadsWithoutTheBusyError) {
  store(ct::funded_ledger());
  // The atomic work stays open across both calls. The reads answer at once with a storage error,
  // and the portfolio read puts its own `storage failed: ` before the same message.
  ASSERT_TRUE(db->begin_atomic());
  EXPECT_EQ(call("tesmir_getNativeQvDeed", kDeed),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: atomic work or recovery already active"}})");
  EXPECT_EQ(call("tesmir_getInvestmentPortfolio", kDeed),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage failed: storage error: atomic work or recovery already active"}})");
  // The refusal lasts only as long as the atomic work: after the rollback the same deed reads
  // normally.
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_NE(call("tesmir_getNativeQvDeed", kDeed).find("\"result\":{"), std::string::npos);
}

// The barrier is the apply loop's: a read waits while a vertex is being processed, and a
// barrier poisoned by a fault refuses both reads for as long as the store is open.
TEST_F(RpcDeedsSettlement, BothReadsWaitForTheBarrierAndRefuseItPoisoned) {
  store(ct::funded_ledger());
  {
    auto held = state::settlement_host_barrier_lock(*db);
    ASSERT_TRUE(held);
    // `std::launch::async` is needed here: a deferred call would not start until `get()`, and
    // `wait_for` would report deferred instead of timeout.
    auto deed = std::async(std::launch::async, [&] { return call("tesmir_getNativeQvDeed", kDeed); });
    auto book = std::async(std::launch::async, [&] { return call("tesmir_getInvestmentPortfolio", kDeed); });
    // Both calls are already running, so the 200 ms given to the first serve the second too, which
    // is then only polled.
    EXPECT_EQ(deed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(book.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    { auto released = std::move(*held); }
    // The guard has just been moved into a scope of its own and released there. Were it still held
    // until the outer brace, `get()` would block forever.
    EXPECT_NE(deed.get().find(R"("result":{"format_version":1)"), std::string::npos);
    EXPECT_NE(book.get().find("settlement book is missing"), std::string::npos);
  }
  // Poisoning comes last because nothing in this test lifts it. Unlike the wait above, the reads
  // now return an error immediately.
  db->settlement_barrier().poison();
  EXPECT_EQ(call("tesmir_getNativeQvDeed", kDeed),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: settlement host barrier poisoned; recovery required"}})");
  EXPECT_EQ(call("tesmir_getInvestmentPortfolio", kDeed),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage failed: settlement host barrier poisoned; recovery required"}})");
}

TEST_F(RpcDeedsSettlement, APortfolioBookAsCommitted) {
  // 0x0B has a letter in hex, so upper-casing the id at the end really changes the parameter.
  const Bytes32 book = ct::id(0x0B);
  const std::string params = "[\"" + crypto::hex_encode(book) + "\"]";
  EXPECT_EQ(call("tesmir_getInvestmentPortfolio", params),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"settlement book is missing"}})");
  investment::PortfolioSnapshot snapshot;
  snapshot.identity = investment::PortfolioId{ct::id(1), book};
  snapshot.revision = 7;
  snapshot.chain_time = 3;
  const std::string record = *investment::encode_portfolio_record(snapshot);
  committed([&] {
    // The encoded record is written straight under its book key, so the read meets exactly these
    // bytes.
    ASSERT_TRUE(db->put_meta(investment::portfolio_book_key(snapshot.identity), Bytes(record.begin(), record.end())));
  });
  // The snapshot's text is the one the committed record holds.
  const std::string_view head = R"({"version":1,"portfolio":)";
  // This must hold before the cut below, which trusts the length of `head` and the closing brace.
  ASSERT_TRUE(record.starts_with(head) && record.ends_with("}")) << record;
  // Drops the wrapper and its last brace: `{"version":1,"portfolio":X}` leaves `X`.
  const std::string inner = record.substr(head.size(), record.size() - head.size() - 1);
  // The digest covers the whole record with its wrapper, while `snapshot_json` carries only the
  // inner text, encoded once more as a JSON string. The revision is the string "7" here but the
  // number 7 inside the snapshot.
  EXPECT_EQ(call("tesmir_getInvestmentPortfolio", params),
            R"({"jsonrpc":"2.0","id":1,"result":{"format_version":1,"chain_domain":")" + crypto::hex_encode(ct::id(1)) +
                R"(","book_id":")" + crypto::hex_encode(book) + R"(","revision":"7","digest":")" +
                crypto::hex_encode(investment::portfolio_record_digest(record)) + R"(","snapshot_json":)" +
                json::encode(inner) + R"(,"last_execution_id":null}})");
  EXPECT_NE(inner.find(R"("revision":7,"chain_time":3,"last_execution_id":null)"), std::string::npos) << inner;
  // Inside the snapshot an id is an array of byte values, not the hex text used in the answer
  // around it.
  EXPECT_TRUE(inner.starts_with(R"({"identity":{"chain_domain":[1,1,)")) << inner;
  // Asked in upper case, answered in lower case.
  std::string upper = crypto::hex_encode(book);
  // The cast to unsigned char matters because `toupper` is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The named parameter `bookId` and the positional form must give identical answers.
  EXPECT_EQ(call("tesmir_getInvestmentPortfolio", R"({"bookId":")" + upper + "\"}"),
            call("tesmir_getInvestmentPortfolio", params));
}

}  // namespace deed_settlement_reads_cases
}  // namespace
}  // namespace tesmir::rpc::test
