// A committed deed that cannot be trusted reaches an RPC caller as an internal error whose
// text names the storage fault, never as an absent deed.
#include <gtest/gtest.h>

#include "native_qv_cash/cash_fixture.hpp"
#include "native_qv_cash/snapshot.hpp"
#include "rpc/errors.hpp"
#include "state/db_test_util.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::rpc {
namespace {
namespace cash_deed_read_faults_cases {

namespace cash = native_qv_cash;
using namespace state::dbtest;

TEST(NativeQvDeedRpcRead, UntrustworthyPairsReadAsStorageErrors) {
  const cash::Identity identity{cash::testing::id(7), cash::testing::id(2)};
  const cash::Ledger other_deed = cash::testing::funded_ledger();  // stored for another identity
  const Bytes ledger = cash::snapshot::encode(other_deed).value();
  struct Case {
    std::optional<Bytes> ledger, reserve;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, Bytes(16, 0), "storage error: native QV deed ledger/reserve pair is incomplete"},
      {ledger, Bytes(17, 0), "storage error: native QV deed reserve must be exactly16 bytes"},
      {ledger, Bytes(16, 0), "storage error: invalid committed native QV deed: WrongIdentity"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(32, 7)));
    if (c.ledger) {
      ASSERT_TRUE(db->put_meta(state::native_deed_key(state::kNativeDeedPrefix, identity), *c.ledger));
    }
    if (c.reserve) {
      ASSERT_TRUE(db->put_meta(state::native_deed_key(state::kNativeDeedReservePrefix, identity), *c.reserve));
    }
    auto r = state::read_native_qv_deed(*db, identity.deed_id);
    ASSERT_FALSE(r) << c.want;
    const RpcError e = internal_error_from_display(r.error());
    EXPECT_EQ(e.code, code::kInternal);
    EXPECT_EQ(e.message, c.want);
  }
}

}  // namespace cash_deed_read_faults_cases
}  // namespace
}  // namespace tesmir::rpc
