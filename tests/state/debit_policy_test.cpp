// The account debit funding policy: spend lock, balance, and Protected Send by route.
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

records::Account protected_account(std::uint64_t delay) {
  records::Account a;
  a.account_id.bytes.fill(1);
  a.balance = 1000;
  a.type_k_enabled = true;
  a.type_k_delay_secs = delay;
  return a;
}

debit_route::TypeK type_k(std::uint32_t index) {
  debit_route::TypeK r;
  r.tx_id.bytes.fill(9);
  r.action_index = index;
  r.recipient.bytes.fill(2);
  r.now = 1000;
  return r;
}

TEST(DebitPolicy, LockAndBalanceComeFirst) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto a = protected_account(0);
  EXPECT_FALSE(debit_with_funding_policy(*db, a, 1000, debit_route::OwnValue{"a savings deposit"})->has_value());
  EXPECT_EQ(a.balance, 0u);
  a.balance = 1000;
  auto over = debit_with_funding_policy(*db, a, 1001, debit_route::Tariff{"x"});
  ASSERT_FALSE(over);
  EXPECT_EQ(err(over.error()), "insufficient balance: need 1001 Velkins, have 1000");
  a.lock_marker = Bytes{1};
  auto locked = debit_with_funding_policy(*db, a, 1, debit_route::OwnValue{"x"});
  EXPECT_EQ(err(locked.error()), "account is spend-locked; all value-out operations are blocked");
  a.lock_marker = Bytes{7};  // unreadable: refused before the balance is looked at
  auto unreadable = debit_with_funding_policy(*db, a, 5000, debit_route::OwnValue{"x"});
  EXPECT_TRUE(unreadable.error().is(ErrorKind::LockMarkerUnreadable));
  EXPECT_EQ(a.balance, 1000u);
}

TEST(DebitPolicy, TypeKDefersOnlyForProtectedAccounts) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto off = protected_account(0);  // enabled with a zero delay: Protected Send is off
  EXPECT_FALSE(debit_with_funding_policy(*db, off, 10, type_k(0))->has_value());
  EXPECT_EQ(off.balance, 990u);

  auto a = protected_account(3600);
  std::vector<records::TypeKRecord> pending;
  for (const auto& [amount, index] : {std::pair<Balance, std::uint32_t>{10, 0}, {20, 1}}) {
    auto deferred = debit_with_funding_policy(*db, a, amount, type_k(index));
    ASSERT_TRUE(deferred && *deferred);
    pending.push_back(**deferred);
  }
  EXPECT_EQ(a.balance, 970u);
  const std::string pre = std::string(32, '\x09') + "type_k" + std::string(4, '\0');
  EXPECT_EQ(pending[0].record_id, crypto::blake3(pre));
  EXPECT_NE(pending[0].record_id, pending[1].record_id);
  EXPECT_EQ(pending[0].sender, a.account_id);
  EXPECT_EQ(pending[0].created_at, 1000u);
  EXPECT_EQ(pending[0].settle_at, 4600u);
  EXPECT_EQ(pending[0].status, records::TypeKStatus::Pending);
  EXPECT_EQ(records::encode_type_k_record(pending[0]).size(), 136u);

  // A delay that would run past the end of time settles at the end, never wraps.
  auto far = protected_account(UINT64_MAX);
  auto never = debit_with_funding_policy(*db, far, 1, type_k(2));
  ASSERT_TRUE(never && *never);
  EXPECT_EQ((*never)->settle_at, UINT64_MAX);
}

TEST(DebitPolicy, ToPartyIsRefusedFromTheActivationTime) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto a = protected_account(60);
  // Slot unclaimed: paid at once.
  EXPECT_FALSE(debit_with_funding_policy(*db, a, 1, debit_route::ToParty{"a loan payoff", 5000})->has_value());
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_41_claim", v("\"debit_funding_policy_v1\"")));
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_41", v("5000")));
  EXPECT_FALSE(debit_with_funding_policy(*db, a, 1, debit_route::ToParty{"a loan payoff", 4999})->has_value());
  const auto before = a.balance;
  auto refused = debit_with_funding_policy(*db, a, 1, debit_route::ToParty{"a loan payoff", 5000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()),
            "Protected Send is on for this account: a loan payoff would move value to another party at once, around "
            "the account's 60-second protected delay. Refused. Turn Protected Send off (a delayed change) or use a "
            "route that honours the delay.");
  EXPECT_EQ(a.balance, before);
  // Unprotected accounts never read the slot, and the commons bond is a ToParty payment.
  engine::Staging staging(*db);
  auto plain = protected_account(0);
  plain.balance = COMMONS_BOND_VELKINS;
  EXPECT_TRUE(staging.debit_commons_bond(plain, 6000));
  EXPECT_EQ(plain.balance, 0u);
  auto guarded = protected_account(60);
  guarded.balance = COMMONS_BOND_VELKINS;
  EXPECT_NE(err(staging.debit_commons_bond(guarded, 6000).error()).find("a commons bond would move value"),
            std::string::npos);
  // An unreadable slot claim passes through.
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_41_claim", v("7")));
  EXPECT_TRUE(debit_with_funding_policy(*db, a, 1, debit_route::ToParty{"x", 1}).error().is(ErrorKind::Storage));
}

}  // namespace
}  // namespace tesmir::state
