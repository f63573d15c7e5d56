// The admission steps between the chain time and the sender's checks, in the loop's order.
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "state/engine/driver.hpp"

namespace tesmir::node::test {
namespace {

// Key 0 supplies the one applied transaction and key 1 all the others, so the refusals and the
// final acceptance can share the single nonce n1.
TEST(ApplyAdmission, ParentlessDuplicateExpiredAndFeeBearingTransactionsAreRefused) {
  LoopWorld w;
  engine::StateEngine& eng = state_engine(*w.engine);
  const Nonce n0 = w.world.nonce_of(w.key(0).id);
  const Transaction applied = w.transfer_tx(0, n0, kGenesisTs + 20);
  ASSERT_TRUE(engine::apply_transaction(eng, applied));

  // transfer_tx has already signed its result, so a field edited afterwards needs a new signature;
  // key 1 matches the sender of these transactions.
  auto resign = [&](Transaction t) {
    w.world.sign(t, w.key(1));
    return t;
  };
  const Nonce n1 = w.world.nonce_of(w.key(1).id);
  // An engaged but empty vector gives no parents; leaving the argument out would select the
  // current tips.
  Transaction parentless = w.transfer_tx(1, n1, kGenesisTs + 21, std::vector<TxId>{});
  Transaction expired = w.transfer_tx(1, n1, kGenesisTs + 21);
  expired.expires_at = kGenesisTs + 20;
  Transaction not_yet = w.transfer_tx(1, n1, kGenesisTs + 21);
  // The boundary case: expiry 21 equals timestamp 21 and passes, while 20 against 21 above is
  // refused.
  not_yet.expires_at = kGenesisTs + 21;
  Transaction fee = w.transfer_tx(1, n1, kGenesisTs + 21);
  fee.fee_velkins = 1;
  // The duplicate is refused before its (now stale) nonce is looked at.
  struct Case {
    const char* what;
    Transaction tx;
    std::string error;
  } cases[] = {
      {"parentless", resign(parentless), "parentless transactions are not allowed after genesis seal"},
      {"duplicate", applied, "vertex already exists: " + applied.tx_id.to_hex()},
      {"expired", resign(expired), "transaction has expired (expires_at is in the past)"},
      {"fee", resign(fee), "nonzero fee_velkins rejected: Tesmir has no transaction fees (storage-rent only)"},
  };
  for (auto& c : cases) {
    auto r = engine::apply_transaction(eng, c.tx);
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // This also shows that the refusals left n1 unspent.
  EXPECT_TRUE(engine::apply_transaction(eng, resign(not_yet))) << "expiring at its own chain time is still in time";
}

}  // namespace
}  // namespace tesmir::node::test
