// The price of persisted bytes is judged against the sender's balance first and then leaves
// through the one debit routine: a sender short of the price is told so, locked or not, and a
// spend-locked sender who holds the price is told it is locked.
#include <gtest/gtest.h>

#include "core/action.hpp"
#include "core/actions/transfer.hpp"
#include "core/transaction.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::testing {
namespace outside_faults_persisted_bytes_cases {
namespace {

struct OutsideFaultsPersistedBytes : DispatchDb {};

TEST_F(OutsideFaultsPersistedBytes, TheBalanceIsJudgedBeforeTheSpendLock) {
  const struct {
    const char* what;
    bool locked;
    Balance balance;
    std::string want;
  } cases[] = {
      {"locked and short of the floor", true, 10, TesmirError::InsufficientBalance(1000, 10).message()},
      {"locked with enough", true, 5'000, "account is spend-locked; all value-out operations are blocked"},
      {"unlocked and short of the floor", false, 10, TesmirError::InsufficientBalance(1000, 10).message()},
      {"unlocked with enough", false, 5'000, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records::Account sender = account(1, c.balance);
    if (c.locked) sender.lock_marker = Bytes{1};
    const records::Account before = sender;
    Staging staging(*db);
    Transaction tx;
    tx.from = sender.account_id;
    const TxId id{};
    const VerbSite site{id, 0, 1'800'000'000, 1'800'000'000};
    const Action action(Transfer{});
    auto r = charge_persisted_bytes(VerbCtx{*db, sender, staging, site, nullptr, nullptr, tx, action}, 10, "test bytes",
                                    "test bytes to the pool");
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want);
    if (r) {
      EXPECT_EQ(sender.balance, before.balance - 1000);
    } else {
      EXPECT_EQ(sender, before) << "a refusal changed the working copy";
    }
  }
}

}  // namespace
}  // namespace outside_faults_persisted_bytes_cases
}  // namespace tesmir::engine::testing
