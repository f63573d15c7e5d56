// The guarded account, transaction, time-lock and deed reads refuse a malformed parameter
// before their read guard: while a bracket is open a bad parameter answers the same -32602 the
// method gives on a quiet store, and a well-formed call still meets the guard's refusal.
#include <gtest/gtest.h>

#include "rpc/bodies/deed_reads.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/node_chain_fixture.hpp"

namespace tesmir::rpc::test {
namespace {
namespace guarded_params_cases {

const std::string kCommittedRefusal =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"storage error: committed read: atomic work or recovery active"}})";
const std::string kBusy =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"busy: a commit is in progress on this node, or its recovery is unfinished; retry the read","data":{"retryable":true}}})";

class RpcGuardedReadParameters : public NodeChainDb {
 protected:
  void SetUp() override {
    NodeChainDb::SetUp();
    // The literal walks: the ones that hold the retrying guard for the whole read.
    register_timelock_reads(reg, /*snapshot_walks=*/false);
    register_deed_reads(reg);
  }
};

std::string q(std::string_view s) { return json::encode(std::string(s)); }

TEST_F(RpcGuardedReadParameters, ParametersAreRefusedBeforeTheGuard) {
  const std::string account = q(filled_id(0x21).to_b58()), bad_account = q("0OIl");
  const std::string id = q(hex(nth_id(7))), zero = q(std::string(64, '0'));
  const std::string deed = q(std::string(64, 'd'));
  const struct {
    std::string method, bad, message, good;
    bool retrying;
  } cases[] = {
      {"tesmir_getAccount", "[" + bad_account + "]", "invalid account id: ", "[" + account + "]", false},
      {"tesmir_getAccountAuthority", "[" + bad_account + "]", "invalid account id: ", "[" + account + "]", false},
      {"tesmir_getTransactionWork", "[[]]", "parents must contain 1..=", "[[" + id + "]]", false},
      {"tesmir_getTransactionWork", "[[" + id + "," + id + "]]", "duplicate parent ID", "[[" + id + "]]", false},
      {"tesmir_getTransaction", R"(["abc"])", "invalid tx id: ", "[" + id + "]", true},
      {"tesmir_getTransactionStatus", R"(["ab"])", "invalid tx id: ", "[" + id + "]", true},
      {"tesmir_getLocks", "[" + bad_account + "]", "invalid account id: ", "[" + account + "]", true},
      {"tesmir_getPendingIncoming", "[" + bad_account + "]", "invalid account id: ", "[" + account + "]", true},
      {"tesmir_getLocksPaged", "[" + bad_account + ",0,5]", "invalid account id: ", "[" + account + ",0,5]", true},
      {"tesmir_getLockById", R"(["zz"])", "invalid lock id: ", "[" + id + "]", true},
      {"tesmir_getReferenceDeedV2", "[" + zero + "]", "the deed id cannot be zero", "[" + deed + "]", false},
      // The deed id is refused before the range, and the range before any read.
      {"tesmir_getReferenceDeedV2Fills", R"(["x",5,4])", "invalid deed id: ", "[" + deed + ",0,4]", false},
      {"tesmir_getReferenceDeedV2Fills", "[" + deed + ",5,4]", "from_slot is after to_slot", "[" + deed + ",0,4]",
       false},
      {"tesmir_getReferenceDeedV2Fills", "[" + deed + ",0,100000]", "at most ", "[" + deed + ",0,4]", false},
      // The deed id is refused before the limit.
      {"tesmir_getDeliveries", R"(["ab",null,0])", "deed id must be 32 bytes of hex", "[" + deed + "]", false},
      {"tesmir_getDeliveries", "[" + deed + ",null,0]", "limit must be at least 1", "[" + deed + "]", false},
      {"tesmir_getCorpusReceipts", "[" + deed + ",null,101]", "at most 100 records per page", "[" + deed + "]", false},
      {"tesmir_getFundingIntent", R"(["ab"])", "deed id must be 32 bytes of hex", "[" + deed + "]", false},
      {"tesmir_getPlainFundingIntent", "[" + zero + "]", "the deed id cannot be zero", "[" + deed + "]", false},
  };
  std::vector<std::string> quiet;
  for (const auto& c : cases) quiet.push_back(call(c.method, c.bad));
  with_bracket_open(kUntilDone, [&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.method + " " + c.bad);
      const std::string answer = call(c.method, c.bad);
      EXPECT_EQ(answer.rfind(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + c.message, 0), 0u)
          << answer;
      // The same refusal as on a quiet store: the check is the body's own.
      EXPECT_EQ(answer, quiet[i]);
      EXPECT_EQ(call(c.method, c.good), c.retrying ? kBusy : kCommittedRefusal);
    }
  });
}

}  // namespace guarded_params_cases
}  // namespace
}  // namespace tesmir::rpc::test
