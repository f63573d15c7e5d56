// The verbs that refuse every instance whatever they carry: each answers its own text and
// kind, and nothing is debited or staged.
#include <gtest/gtest.h>

#include <string>

#include "core/actions/refusals.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"

namespace tesmir::engine {
namespace fixed_refusal_cases {
namespace {

constexpr Timestamp kRefusalT = 1'800'000'000;

struct FixedRefusalsTest : testing::DispatchDb {
  records::Account sender = account(1, 1000);
  testing::VerbRig rig{*db};
  TxId tx_id{};
  VerbSite site{tx_id, 0, kRefusalT, kRefusalT};

  Result<void> run(const Action& a) { return rig.run(sender, a, site); }
};

TEST_F(FixedRefusalsTest, WhateverTheyCarry) {
  FinderCommit rich;
  rich.bond_amount = 1'000'000'000;  // far above the balance
  DispositionPropose at_limit;
  at_limit.jurisdiction = std::string(64, 'j');
  DispositionPropose over;
  over.jurisdiction = "j";
  for (int i = 0; i < 32; ++i) over.jurisdiction += "\xc3\xa9";  // 65 bytes in 33 characters
  ASSERT_EQ(over.jurisdiction.size(), 65u);
  BindingOfferReject reject;
  reject.offer_id = testing::b32(4);
  FaucetDonate donate;
  donate.amount_velkins = 5;
  struct Case {
    Action a;
    ErrorKind kind;
    std::string answer;
  };
  const Case cases[] = {
      {Action(PuzzleClaim{}), TesmirError::FeatureNotActive("").kind(),
       "feature not active: Entropy puzzle claim not yet activated (Module 4)"},
      {Action(donate), TesmirError::Other("").kind(),
       "FaucetDonate (ordinal 113) is refused: the public faucet bucket it credited has been removed. It was empty, "
       "had no dispense path, and could never be given one — the Action enum is closed at 194, so no "
       "PublicFaucetClaim variant can exist. Accepting a donation would be a silent burn"},
      {Action(reject), TesmirError::Other("").kind(), "BindingOfferReject not yet implemented"},
      {Action(BindingOfferReject{}), TesmirError::Other("").kind(), "BindingOfferReject not yet implemented"},
      {Action(rich), TesmirError::FeatureNotActive("").kind(), "feature not active: v2_unclaimed_property_finder"},
      {Action(at_limit), TesmirError::FeatureNotActive("").kind(),
       "feature not active: v2_unclaimed_property_disposition"},
      {Action(over), TesmirError::JurisdictionTooLong(64, 65).kind(),
       "jurisdiction too long: 65 bytes, maximum 64. A String on a signed action is paid for once by the sender and "
       "forever by every node."},
      {Action(EstateSettle{}), TesmirError::FeatureNotActive("").kind(),
       "feature not active: v2_unclaimed_property_settlement"},
      {Action(SpendCapabilityGrant{}), TesmirError::FeatureNotActive("").kind(),
       "feature not active: v2_spend_capability"},
  };
  for (const Case& c : cases) {
    auto r = run(c.a);
    ASSERT_FALSE(r.has_value()) << c.answer;
    EXPECT_EQ(r.error().message(), c.answer);
    EXPECT_EQ(r.error().kind(), c.kind) << c.answer;
  }
  EXPECT_EQ(sender.balance, 1000u);
  EXPECT_TRUE(rig.staged().empty());
}

}  // namespace
}  // namespace fixed_refusal_cases
}  // namespace tesmir::engine
