// The frame of the native verbs 227-231: the order of each command's gates, each command
// reaching the family that owns it.
#include <gtest/gtest.h>

#include "core/actions/deeds.hpp"
#include "core/actions/refusals.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/stores/deeds/state_keys.hpp"

namespace tesmir::engine {
namespace {
namespace deed_verbs_cases {

using testing::acct;
using testing::b32;

constexpr Timestamp kNow = 1789040036 + 5000;
const Bytes kChain(32, 7);

Bytes latch_record(std::uint64_t at) {
  Bytes out = {4, 0, 10};
  for (int i = 0; i < 8; ++i, at >>= 8) out.push_back(static_cast<std::uint8_t>(at));
  return out;
}

struct NativeQvDeedFrame : testing::DispatchDb {
  records::Account sender = account(1, 50'000'000);
  testing::VerbRig rig{*db};
  const TxId tx_id{b32(0xAB)};
  VerbSite site{tx_id, 0, kNow, kNow};
  const Bytes32 commitment = b32(0x5C);

  void SetUp() override {
    meta_bytes("genesis_params_root", kChain);
    store(sender);
    store(account(2, 10));
    rig.tx.from = sender.account_id;
    rig.tx.tx_id = tx_id;
  }
  Action fund(const AccountId& to, u128 amount = 1'000'000) const {
    return Action(NativeQvDeedFund{NativeQvDeedFunding{to, amount, kNow + 100, commitment}});
  }
  std::string refusal(const Action& a) {
    auto r = rig.run(sender, a, site);
    return r ? "applied" : r.error().message();
  }
  Bytes32 chain() const {
    Bytes32 c{};
    std::copy(kChain.begin(), kChain.end(), c.begin());
    return c;
  }
};

TEST_F(NativeQvDeedFrame, FundingMeetsTheCreationMinimumThenThePostingsThenTheShell) {
  const std::string not_posted = "native reference M4: MandateNotPosted: after deed-shell activation a 229 must name a "
                                 "funding intent a 231 posted (strategy `Post` or plain `PostPlain`); " +
                                 crypto::hex_encode(commitment) + " names none";
  // The minimum is read before any native rule: here the shell is latched as well.
  slot("reserved_u64_03", "account_creation_min_velkins_v1", 5'000'000);
  meta_bytes(state::kM4ShellLatchKey, latch_record(kNow - 10));
  EXPECT_EQ(refusal(fund(acct(9))), "existential minimum: " + acct(9).to_b58() +
                                        " has no account, and creating one by receipt needs at least 5000000 velkins; "
                                        "this vertex sends it 1000000. Nothing was moved.");
  // An open shell wants a posting: by its latch, or by its slot once the latch is gone.
  EXPECT_EQ(refusal(fund(acct(2))), not_posted);
  drop_meta(state::kM4ShellLatchKey);
  slot("reserved_activation_ts_02", "deed_shell_activation_v1", kNow);
  EXPECT_EQ(refusal(fund(acct(2))), not_posted);
  // A posting under the commitment goes to the deed engine, shell open or not, which reads
  // it as the record it must be.
  const std::string damaged = "storage error: native reference M4 state: decoding: io error: unexpected end of file";
  meta(state::m4_posted_plain_key(state::kM4Prefix, chain(), commitment), "x");
  EXPECT_EQ(refusal(fund(acct(2))), damaged);
  slot("reserved_activation_ts_02", "deed_shell_activation_v1", 4102444800);
  EXPECT_EQ(refusal(fund(acct(2))), damaged);
  drop_meta(state::m4_posted_plain_key(state::kM4Prefix, chain(), commitment));
  meta(state::m4_posted_key(state::kM4Prefix, chain(), commitment), "x");
  EXPECT_EQ(refusal(fund(acct(2))), damaged);

  // Nothing posted and the shell shut: the plain deed, inside the transaction's bracket.
  drop_meta(state::m4_posted_key(state::kM4Prefix, chain(), commitment));
  EXPECT_EQ(refusal(fund(acct(2))), "storage error: native portfolio write requires its outer atomic bracket");
  ASSERT_TRUE(db->begin_atomic());
  EXPECT_EQ(refusal(fund(acct(2))), "applied");
  EXPECT_EQ(sender.balance, 49'000'000u);
  ASSERT_TRUE(db->rollback_atomic());
}

TEST_F(NativeQvDeedFrame, TheOtherNativeVerbsReachTheirFamilies) {
  const auto record = [](Bytes payload) { return Action(NativeReferenceStrategyRecord{std::move(payload)}); };
  struct Case {
    const char* name;
    Action action;
    std::string want;
  };
  // The strategy host opens with the transaction's bracket, which the rig does not hold.
  const std::string strategy_host = "storage error: native portfolio write requires its outer atomic bracket";
  const Case shut[] = {
      // The portfolio commands reach their handler, which opens with the transaction's bracket.
      {"227", Action(AnchorPortfolioExecute{}), "storage error: native portfolio write requires its outer atomic bracket"},
      {"228", Action(AnchorPortfolioExit{}), "storage error: native portfolio write requires its outer atomic bracket"},
      // With the shell shut the version marker is not read at all.
      {"231 version 1", record({1, 0}), strategy_host},
      {"231 version 9", record({9, 0}), strategy_host},
      {"231 empty", record({}), strategy_host},
  };
  for (const Case& c : shut) EXPECT_EQ(refusal(c.action), c.want) << c.name;

  slot("reserved_activation_ts_02", "deed_shell_activation_v1", kNow);
  const Case open[] = {
      {"231 version 1", record({1, 0}), strategy_host},
      {"231 version 2", record({2, 0, 5}), "storage error: native portfolio write requires its outer atomic bracket"},
      {"231 version 9", record({9, 0}), "unsupported strategy command version 9: REFUSED WITHOUT DECODING"},
      {"231 one byte", record({2}), "strategy command is 1 byte(s), too short to carry a version marker"},
  };
  for (const Case& c : open) EXPECT_EQ(refusal(c.action), c.want) << c.name;

  // The reserved span before them is still the reserved family's.
  auto anchor = rig.run(sender, Action(AnchorCreate{}), site);
  ASSERT_FALSE(anchor);
  EXPECT_EQ(anchor.error(), TesmirError::ReservedOrdinalNotImplemented(210, ErrorText("AnchorCreate"),
                                                                        ErrorText("reserved_ordinal_no_implementation")));

  // The portfolio commands need the committed chain identity before anything else.
  drop_meta("genesis_params_root");
  EXPECT_EQ(refusal(Action(AnchorPortfolioExecute{})), "storage error: committed genesis chain identity is missing");
}

}  // namespace deed_verbs_cases
}  // namespace
}  // namespace tesmir::engine
