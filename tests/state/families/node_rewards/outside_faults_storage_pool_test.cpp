// A storage commitment funded from the pool checks the pool's balance as the transaction sees
// it: with every change that earlier actions staged for the pool, not only the first.
#include <gtest/gtest.h>

#include "core/actions/transfer.hpp"
#include "core/json/value.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace outside_faults_storage_pool_cases {
namespace {

struct OutsideFaultsStoragePool : ChildChainWorld {
  static Action endowed(std::uint8_t fill, std::uint64_t escrow) {
    const std::string subject = crypto::hex_encode(b32(fill));
    json::Object o;
    o.set("subject_id", subject);
    o.set("mode", "REPLACE");
    o.set("funding", "ENDOWMENT");
    o.set("size_ceiling_bytes", json::Value(std::uint64_t{1'048'576}));
    o.set("content_root", crypto::hex_encode(b32(0xa1)));
    o.set("escrow_velkins", json::Value(escrow));
    return record("storage_commitment", subject, json::to_string(json::Value(std::move(o))));
  }
  // The storage pool holding `amount`, taken from the richest account so that supply is kept.
  void fund_storage_pool(Balance amount) {
    auto from = w.db->get_account(rich().id);
    ASSERT_TRUE(from && *from && (*from)->balance >= amount);
    records::Account f = **from;
    f.balance -= amount;
    auto stored = w.db->get_account(state::storage_pool_account());
    ASSERT_TRUE(stored);
    records::Account pool;
    if (*stored) {
      pool = **stored;
    } else {
      pool.account_id = state::storage_pool_account();
      pool.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    }
    pool.balance += amount;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(f));
    ASSERT_TRUE(w.db->put_account(pool));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }
  Balance pool_balance() {
    auto a = w.db->get_account(state::storage_pool_account());
    EXPECT_TRUE(a && *a);
    return a && *a ? (*a)->balance : 0;
  }
};

// The pool holds 100; the first commitment takes 60, a transfer in the same transaction pays
// the pool 50, and the second commitment's 80 is covered by the 90 the pool then holds.
TEST_F(OutsideFaultsStoragePool, TheBalanceCheckSeesEveryStagedChange) {
  fund_storage_pool(100);
  ASSERT_FALSE(HasFatalFailure());
  std::string endowment(8, '\0');
  endowment[0] = static_cast<char>(200);
  meta("storage_endowment_velkins", endowment);
  const DevKey& k = keys[1];
  EXPECT_EQ(outcome(send(k, {endowed(0x61, 60), transfer(state::storage_pool_account(), 50), endowed(0x62, 80)})),
            "ok");
  EXPECT_EQ(pool_balance(), 10u);
  EXPECT_TRUE(*state::get_storage_commitment(*w.db, b32(0x62)));
  // Beyond what the pool holds as the transaction sees it, the commitment is refused.
  EXPECT_EQ(outcome(send(k, {transfer(state::storage_pool_account(), 5), endowed(0x63, 16)})),
            "StorageCommitment: storage pool balance insufficient");
  EXPECT_EQ(pool_balance(), 10u);
}

}  // namespace
}  // namespace outside_faults_storage_pool_cases
}  // namespace tesmir::engine::testing
