// A spend lock stops the value-out verbs of this family like every other debit: the operator
// bond and the storage term escrow, at creation and at top-up. Each is refused with the lock's
// own error and moves nothing; once the owner unlocks, the same action goes through.
#include <gtest/gtest.h>

#include "core/actions/accounts.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/json/value.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace spend_lock_fault_cases {
namespace {

struct FamilyFaultsSpendLock : ChildChainWorld {
  const DevKey& owner() const { return keys[1]; }
  static Action term_create(std::uint8_t subject) {
    json::Object o;
    const std::string s = crypto::hex_encode(b32(subject));
    o.set("subject_id", s);
    o.set("mode", "REPLACE");
    o.set("funding", "TERM");
    o.set("size_ceiling_bytes", json::Value(std::uint64_t{1'048'576}));
    o.set("content_root", crypto::hex_encode(b32(0xa1)));
    o.set("escrow_velkins", json::Value(std::uint64_t{1'000'000}));
    o.set("funding_term_years", json::Value(std::uint64_t{1}));
    return record("storage_commitment", s, json::to_string(json::Value(std::move(o))));
  }
  static Action top_up(std::uint8_t subject) {
    json::Object o;
    o.set("operation", "top_up");
    o.set("subject_id", crypto::hex_encode(b32(subject)));
    o.set("additional_velkins", json::Value(std::uint64_t{5}));
    return record("storage_commitment", "op", json::to_string(json::Value(std::move(o))));
  }
};

TEST_F(FamilyFaultsSpendLock, EveryValueOutOfTheFamilyStopsAtTheLock) {
  const DevKey& k = owner();
  ASSERT_EQ(outcome(send(k, {term_create(0x31)})), "ok");  // a commitment to top up later
  ASSERT_EQ(outcome(send(k, {Action(SetSpendLock{true})})), "ok");
  const struct {
    const char* what;
    Action action;
  } cases[] = {
      {"operator bond", Action(EnrollOperator{1'000'000'000, {}})},
      {"term escrow at creation", term_create(0x32)},
      {"term escrow top-up", top_up(0x31)},
  };
  const std::string locked = TesmirError::AccountLocked().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Balance before = w.balance_of(k.id);
    EXPECT_EQ(outcome(send(k, {c.action})), locked);
    EXPECT_EQ(w.balance_of(k.id), before);
  }
  EXPECT_FALSE(state::is_node_rewards_enrolled(*w.db, k.id).value_or(true));
  auto refused = state::get_storage_commitment(*w.db, b32(0x32));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ((*state::get_storage_commitment(*w.db, b32(0x31)))->escrow_velkins, 1'000'000u);

  // Unlocked, the same actions debit the balance.
  ASSERT_EQ(outcome(send(k, {Action(SetSpendLock{false})})), "ok");
  const Balance before = w.balance_of(k.id);
  for (const auto& c : cases) ASSERT_EQ(outcome(send(k, {c.action})), "ok") << c.what;
  EXPECT_EQ(w.balance_of(k.id), before - 1'000'000'000 - 1'000'000 - 5);
}

}  // namespace
}  // namespace spend_lock_fault_cases
}  // namespace tesmir::engine::testing
