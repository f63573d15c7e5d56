// SetReceivePolicy and SetSpendLock on the sender's working copy, against the registry that
// genesis writes.
#include <gtest/gtest.h>

#include "core/actions/accounts.hpp"
#include "core/actions/transfer.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"

namespace tesmir::engine {
namespace {

using testing::b32;
using testing::text;

// Each test begins with the four-key registry in place and a sender holding 100. The verbs change
// `sender` directly, so the checks read it without loading anything back.
struct ReceivePolicyTest : testing::DispatchDb {
  records::Account sender = account(1, 100);
  testing::VerbRig rig{*db};
  const TxId tx_id{};
  const VerbSite site{tx_id};
  void SetUp() override {
    meta("receive_policies", R"({"1":"auto_accept","2":"offer_only","3":"invoice_only","4":"require_match"})");
  }
  Result<void> set(SetReceivePolicy a) { return rig.run(sender, Action(a), site); }
  void spend_lock(bool locked) { ASSERT_TRUE(rig.run(sender, Action(SetSpendLock{locked}), site).has_value()); }
  // Sets the policy alone and leaves the optional match fields absent, which the verb reads as "do
  // not change".
  static SetReceivePolicy policy(std::uint32_t p) {
    SetReceivePolicy a;
    a.new_policy = p;
    return a;
  }
};

TEST_F(ReceivePolicyTest, OnlyRegistryKeysAreAccepted) {
  for (std::uint32_t p : {1u, 2u, 3u, 4u}) {
    ASSERT_TRUE(set(policy(p)).has_value()) << p;
    EXPECT_EQ(sender.receive_policy, p);
  }
  // The keys just below and just above the registry's range.
  for (std::uint32_t p : {0u, 5u}) {
    auto r = set(policy(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()),
              fmt::format("invalid receive_policy value {}: must be a key in the receive_policies registry", p));
  }
  // 4 was the last value accepted, and neither refusal replaced it.
  EXPECT_EQ(sender.receive_policy, 4u);
}

TEST_F(ReceivePolicyTest, MissingOrMalformedRegistryRefusesEveryChange) {
  // Valid JSON that lists the same four numbers, but as an array: the registry must be an object
  // whose keys are the policies. The cut-off "{" below gets the same answer, while an absent row
  // has its own.
  meta("receive_policies", "[1,2,3,4]");
  EXPECT_EQ(text(set(policy(1)).error()), "Failed to parse receive_policies registry");
  meta("receive_policies", "{");
  EXPECT_EQ(text(set(policy(1)).error()), "Failed to parse receive_policies registry");
  drop_meta("receive_policies");
  EXPECT_EQ(text(set(policy(1)).error()), "receive_policies registry not found in genesis params");
}

TEST_F(ReceivePolicyTest, RequireMatchSettingsChangeOnlyWhenPresent) {
  SetReceivePolicy a = policy(4);
  a.matched_disposition = 2;
  auto bad = set(a);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text(bad.error()), "matched_disposition must be 0 (credit) or 1 (park)");
  // The request also asked for policy 4, so the disposition is checked before the policy is
  // written.
  EXPECT_EQ(sender.receive_policy, 1u);  // a refusal leaves the copy as it was

  a.matched_disposition = 1;
  // The field is an optional of an optional: the outer one says whether the change speaks of the
  // reference, the inner one holds its value or none.
  a.expected_reference = std::optional<Bytes32>(b32(5));
  a.match_sender_group = std::optional<Bytes32>(b32(6));
  ASSERT_TRUE(set(a).has_value());
  EXPECT_EQ(sender.matched_disposition, 1u);
  EXPECT_EQ(sender.expected_reference, b32(5));
  EXPECT_EQ(sender.match_sender_group, b32(6));

  // Exhausted, then untouched by a change that leaves the reference absent...
  sender.expected_reference.reset();
  // Set by hand to stand for a reference already used up; the next change must not reset it by
  // accident.
  sender.reference_exhausted = true;
  ASSERT_TRUE(set(policy(4)).has_value());
  EXPECT_TRUE(sender.reference_exhausted);
  EXPECT_EQ(sender.match_sender_group, b32(6));
  EXPECT_EQ(sender.matched_disposition, 1u);
  // ...and re-armed by one that states it, even as none.
  SetReceivePolicy clear = policy(4);
  // The outer optional is filled and the inner one empty, which means "set it to none" and differs
  // from leaving the field out.
  clear.expected_reference = std::optional<Bytes32>{};
  ASSERT_TRUE(set(clear).has_value());
  EXPECT_FALSE(sender.reference_exhausted);
  EXPECT_FALSE(sender.expected_reference);
}

TEST_F(ReceivePolicyTest, SpendLockBlocksValueOutAndUnlockClearsAnyMarker) {
  spend_lock(true);
  // Locking writes the one-byte marker 1; an absent marker means unlocked.
  EXPECT_EQ(sender.lock_marker, Bytes{1});
  Transfer t;
  t.to = testing::acct(2);
  t.amount = 5;
  auto r = rig.run(sender, Action(t), site);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()), "account is spend-locked; all value-out operations are blocked");

  // A marker that cannot be read does not count as unlocked: the transfer is still refused, with a
  // different error kind.
  sender.lock_marker = Bytes{7, 7};  // does not decode
  EXPECT_EQ(rig.run(sender, Action(t), site).error().kind(), ErrorKind::LockMarkerUnreadable);
  // Unlocking removes the marker without having to decode it, so an unreadable one cannot hold the
  // account for good.
  spend_lock(false);
  EXPECT_FALSE(sender.lock_marker);
  // The same transfer of 5 out of 100 now passes, so both refusals above came from the marker.
  EXPECT_TRUE(rig.run(sender, Action(t), site).has_value());
}

}  // namespace
}  // namespace tesmir::engine
