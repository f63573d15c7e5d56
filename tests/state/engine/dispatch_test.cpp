// The dispatch frame end to end: every action through apply_action against a real store, in
// the frame's gate order, with the table's routing and its one refusal for verbs this node
// does not apply yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/all.hpp"
#include "core/transaction_record.hpp"
#include "state/engine/dispatch.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/offers/offers.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {
namespace {

using testing::acct;
using testing::b32;
using testing::text;

// Sends actions through the dispatch frame and judges them by refusal text, sender balance and
// staged records. Most tests call run_action_frame with no engine; the last calls apply_action
// with a real one. Breakers, slots and policies are written to the store first, while the sender
// and the staging context carry effects from one call to the next. A context stands for one
// transaction and keeps the breaker answers it has read, so a test that changes a breaker must
// mind which context is in use. A separate test compares the verb table with the families' own
// tables.
constexpr Timestamp kDispatchNow = 1789040036 + 100;

struct Frame : testing::DispatchDb {
  records::Account sender = account(1, 1'000);
  // Held by pointer so that next_transaction can replace it; the sender and the store stay as they
  // were.
  std::unique_ptr<Staging> ctx = std::make_unique<Staging>(*db);
  Transaction tx;
  TxId tx_id{b32(0xCD)};

  Result<void> apply(const Action& a, std::uint32_t index = 0) {
    const VerbSite site{tx_id, index, kDispatchNow, kDispatchNow};
    // The two null pointers are the engine's figures and memos, which the frame must do without
    // here.
    return run_action_frame(VerbCtx{*db, sender, *ctx, site, nullptr, nullptr, tx, a});
  }
  void next_transaction() { ctx = std::make_unique<Staging>(*db); }
  // This really applies the action at index 0. When it returns an empty string, the effects remain
  // in sender and ctx.
  std::string refusal(const Action& a) {
    auto r = apply(a);
    return r ? "" : text(r.error());
  }
};

// The ordinals each family's own table binds or names as not built yet, read from the tables
// one by one: every ordinal is owned once, and the verb table routes it to that family's row.
TEST(VerbTable, RoutesTheBuiltVerbsAndNamesEveryOtherFamily) {
  struct Owner {
    std::string_view family;
    VerbHandler handler = nullptr;
    int claims = 0;
  };
  std::vector<Owner> owner(ACTION_COUNT);
  const auto claim = [&](std::uint32_t o, std::string_view family, VerbHandler handler) {
    // The check comes before the vector is indexed. A failed ASSERT leaves only this lambda, so
    // the walk goes on with the next ordinal.
    ASSERT_LT(o, ACTION_COUNT) << family;
    owner[o].family = family;
    owner[o].handler = handler;
    ++owner[o].claims;
  };
  for (const FamilyEntry& fam : verb_families()) {
    const FamilyTable table = fam.table();
    for (const VerbRows& rows : table.verbs)
      for (const VerbBinding& b : rows) {
        EXPECT_NE(b.handler, nullptr) << fam.name << " " << b.ordinal;
        claim(b.ordinal, fam.name, b.handler);
      }
    // The list holds single ordinals and inclusive ranges split by commas. For "81-85,90" the
    // first pass takes "81-85" and drops six characters, and the second takes "90" and empties the
    // list.
    std::string_view list = table.unbuilt;
    while (!list.empty()) {
      const std::string_view item = list.substr(0, list.find(','));
      // The last item has no comma after it, so the length is capped at what is left.
      list.remove_prefix(std::min(list.size(), item.size() + 1));
      const std::size_t dash = item.find('-');
      const std::uint32_t lo = static_cast<std::uint32_t>(std::stoul(std::string(item.substr(0, dash))));
      const std::uint32_t hi =
          dash == std::string_view::npos ? lo : static_cast<std::uint32_t>(std::stoul(std::string(item.substr(dash + 1))));
      // Unbuilt ordinals are claimed with a null handler, so the verb table must hold null for
      // them too.
      for (std::uint32_t o = lo; o <= hi; ++o) claim(o, fam.name, nullptr);
    }
  }
  std::size_t bound = 0;
  for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
    const VerbRow& row = verb_table()[o];
    EXPECT_EQ(row.name, ACTION_VERB_NAMES[o]);
    // Exactly one claim rules out both an ordinal no family owns (0) and one that two families own
    // (2).
    EXPECT_EQ(owner[o].claims, 1) << o << " " << row.name;
    EXPECT_EQ(row.family, owner[o].family) << o << " " << row.name;
    EXPECT_EQ(row.handler, owner[o].handler) << o << " " << row.name;
    bound += row.handler != nullptr;
  }
  // If every handler were null on both sides, the comparisons above would still agree; this rules
  // that out.
  EXPECT_NE(bound, 0u);
  EXPECT_EQ(verb_table()[93].family, "relics");
}

TEST_F(Frame, BreakerRefusesWithItsTextAndExemptLanesPassIt) {
  meta("verb_disabled:Transfer", "1");
  Transfer t;
  t.to = acct(2);
  t.amount = 5;
  EXPECT_EQ(refusal(t), "feature not active: Transfer disabled by governance");
  // The breaker answers before any value moves.
  EXPECT_EQ(sender.balance, 1'000u);
  meta("verb_disabled:GovernanceParamUpdate", "1");
  meta("verb_disabled:HaltOrder", "1");
  // Past the breaker, each reaches its own authority check (no authority is seated here).
  EXPECT_EQ(refusal(GovernanceParamUpdate{}), TesmirError::GovernanceAuthorityNotSet().message());
  EXPECT_EQ(refusal(HaltOrder{}), TesmirError::HaltAuthorityNotSet().message());
  // Not every governance verb is exempt: this one stays under its breaker.
  meta("verb_disabled:SetGovernanceAuthority", "1");
  EXPECT_EQ(refusal(SetGovernanceAuthority{}), "feature not active: SetGovernanceAuthority disabled by governance");
}

TEST_F(Frame, BreakerIsReportedBeforeTheExtension) {
  AnchorCreate a;
  // One byte of extension, which the error must later report as 1 in its "got" field. With the
  // breaker also set, the first refusal shows which gate comes first.
  a.ext = Bytes{1};
  meta("verb_disabled:AnchorCreate", "1");
  EXPECT_EQ(refusal(a), "feature not active: AnchorCreate disabled by governance");
  drop_meta("verb_disabled:AnchorCreate");
  next_transaction();  // a new transaction reads the breaker again
  auto r = apply(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ReservedVerbExtensionForbidden);
  EXPECT_EQ(*r.error().field("got")->as_uint(), 1u);
}

TEST_F(Frame, ReservedOrdinalsRefuseWithTheirOwnError) {
  for (std::uint32_t o : {210u, 215u, 223u, 225u, 226u}) {
    auto r = apply(Action(Action::ZeroOf{o}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()),
              fmt::format("ordinal {} ({}) is a reserved slot with no implementation "
                          "(reserved_ordinal_no_implementation) — the handler runs no code and writes nothing. This is "
                          "NOT the seeded-disable breaker: if you are seeing this, the verb is ENABLED and there is "
                          "still nothing behind it. Only a binary change adds one",
                          o, ACTION_VERB_NAMES[o]));
  }
  // An extension of zero bytes is not refused as an extension, so the action gets as far as the
  // reserved-slot error.
  AnchorCreate empty_ext;
  empty_ext.ext = Bytes{};
  EXPECT_EQ(apply(empty_ext).error().kind(), ErrorKind::ReservedOrdinalNotImplemented);
}

TEST_F(Frame, DeedFundingMeetsTheCreationMinimumFirst) {
  slot("reserved_u64_03", "account_creation_min_velkins_v1", 1'000);
  NativeQvDeedFund f;
  f.funding.beneficiary = acct(8);
  // One velkin short of the 1'000 minimum set above, for a beneficiary that has no account.
  f.funding.amount_velkins = 999;
  EXPECT_EQ(refusal(f), "existential minimum: " + acct(8).to_b58() +
                            " has no account, and creating one by receipt needs at least 1000 velkins; this vertex "
                            "sends it 999. Nothing was moved.");
}

TEST_F(Frame, AllowlistRefusesTheGatedOrdinalsAndAdmitsTheStrategyRecord) {
  EXPECT_EQ(refusal(FaucetDonate{}),
            "Action rejected: ordinal 113 (FaucetDonate) not in genesis-core allowlist (fail-closed gate)");
  EXPECT_EQ(refusal(BindingOfferCreate{}),
            "Action rejected: ordinal 105 (BindingOfferCreate) not in genesis-core allowlist (fail-closed gate)");
  EXPECT_EQ(refusal(Action(Action::ZeroOf{234})),
            "Action rejected: ordinal 234 (LineageCovenant) not in genesis-core allowlist (fail-closed gate)");
  // This storage error lies past the allowlist, so reaching it shows the ordinal was admitted. The
  // test opens no atomic bracket, which is what the write then asks for.
  EXPECT_EQ(refusal(NativeReferenceStrategyRecord{}),
            "storage error: native portfolio write requires its outer atomic bracket");
}

TEST_F(Frame, RetiredFamilyIsRefusedOnceLoanRulesOpenEvenWithItsBreakerClear) {
  // Before loan rules open the verb's own checks answer.
  EXPECT_EQ(refusal(FriendlyLoanCreate{}), "friendly loan term 0 days outside 1-30 range");
  // The activation time equals the time of the call, so the rules are already open at that very
  // second.
  slot("reserved_activation_ts_50", "loan_rules_v1", kDispatchNow);
  EXPECT_EQ(refusal(FriendlyLoanCreate{}),
            "loan_rules_v1: FriendlyLoanCreate belongs to the retired cents-pegged loan family (81-85); it is never "
            "enabled");
}

TEST_F(Frame, ActiveLockModelLetsAPermittedLockVerbPastItsBreaker) {
  meta("verb_disabled:TimeLockClaim", "1");
  const TimeLockId lock = tesmir::test::lock(4);
  EXPECT_EQ(refusal(TimeLockClaim{lock}), "feature not active: TimeLockClaim disabled by governance");
  // The context is not replaced after the refusal above, so the breaker answer it may have kept
  // must not stop the permitted verb either.
  meta_bytes("lock_model_activated_at", Bytes{0, 0, 0, 0, 0, 0, 0, 1});
  records::TimeLockContract c;
  c.id = lock.id;
  // The lock is written and committed before the claim, so the claim finds it in the store.
  ASSERT_TRUE(db->begin_atomic().has_value());
  ASSERT_TRUE(state::put_timelock(*db, c).has_value());
  ASSERT_TRUE(db->commit_atomic().has_value());
  // Past the breaker, the host judges the claim: nobody holds this lock's empty recipient key.
  EXPECT_EQ(refusal(TimeLockClaim{lock}), "operation not permitted under current auth policy");
}

TEST_F(Frame, BreakerAnswersAreKeptForTheTransactionUntilAGovernanceLaneRuns) {
  Transfer t;
  t.to = acct(2);
  t.amount = 5;
  // This first call reads the breaker while it is clear, and the context keeps that answer.
  ASSERT_TRUE(apply(t, 0).has_value());
  meta("verb_disabled:Transfer", "1");
  EXPECT_TRUE(apply(t, 1).has_value());  // this transaction already read the breaker
  (void)apply(GovernanceParamUpdate{}, 2);
  // The governance action's own result is ignored above. What counts is that running it drops the
  // kept answers, so this call reads the store and finds the breaker set.
  EXPECT_EQ(refusal(t), "feature not active: Transfer disabled by governance");
  next_transaction();
  EXPECT_EQ(refusal(t), "feature not active: Transfer disabled by governance");
}

TEST_F(Frame, TransferRunsThroughTheFrameWithTheTransactionsPlace) {
  meta("receive_policies", R"({"1":"auto_accept","2":"offer_only","3":"invoice_only","4":"require_match"})");
  records::Account r = account(2, 0);
  // Policy 2 is "offer_only" in the table stored above, so the transfer must stage an offer for
  // the recipient to answer.
  r.receive_policy = 2;
  store(r);
  Transfer t;
  t.to = acct(2);
  t.amount = 7;
  ASSERT_TRUE(apply(t, 3).has_value());
  const auto* offers_staged = ctx->pending_if<records::OfferRecord>();
  ASSERT_NE(offers_staged, nullptr);
  const auto& offers = *offers_staged;
  ASSERT_EQ(offers.size(), 1u);
  // The offer id is derived from the transaction id and action index. Using index 3 instead of the
  // default 0 shows that the real place is passed through.
  EXPECT_EQ(offers[0].offer_id, receive_consent_offer_id(tx_id, 3));
  EXPECT_EQ(offers[0].created_at, static_cast<std::uint64_t>(kDispatchNow));
  SetReceivePolicy p;
  p.new_policy = 3;
  ASSERT_TRUE(apply(p).has_value());
  EXPECT_EQ(sender.receive_policy, 3u);
  // The lock is set last because it blocks every later send from this account.
  ASSERT_TRUE(apply(SetSpendLock{true}).has_value());
  EXPECT_EQ(refusal(t), "account is spend-locked; all value-out operations are blocked");
}

}  // namespace
}  // namespace tesmir::engine

namespace tesmir::engine {
namespace {

// The entry the transaction driver calls, with a real engine over its own store.
TEST(ApplyAction, RunsTheFrameOnTheEnginesStore) {
  // Declared before the store and the engine, so it is destroyed after both and the directory
  // outlives the open database.
  state::dbtest::TempDir dir;
  std::shared_ptr<state::StateDb> db = state::dbtest::open_ok(dir.path);
  StateEngine engine(db, false);
  records::Account sender;
  sender.account_id = acct(1);
  sender.balance = 50;
  Staging ctx(*db);
  Transaction tx;
  const TxId id{b32(1)};
  const VerbSite site{id, 0, kDispatchNow, kDispatchNow};
  auto apply = [&](const Action& a) {
    // The figures are taken again for each call and held in a local, so the pointer in the context
    // stays valid until apply_action returns.
    const EngineFigures figures = engine.figures();
    return apply_action(VerbCtx{*db, sender, ctx, site, &figures, &engine.memos(), tx, a});
  };
  Transfer t;
  t.to = acct(2);
  t.amount = 20;
  ASSERT_TRUE(apply(t).has_value());
  EXPECT_EQ(sender.balance, 30u);
  // Only the recipient is staged, newly created with the 20 it received. The sender's 50 - 20 = 30
  // is kept in the record passed by the caller.
  ASSERT_EQ(ctx.staged_accounts().size(), 1u);
  EXPECT_EQ(ctx.staged_accounts()[0].balance, 20u);
  EXPECT_EQ(apply(FaucetDonate{}).error().kind(), ErrorKind::ActionGatedAtGenesis);
  // The engine's test-only switch lets an action past the allowlist to its handler, which
  // refuses every donation with its own text.
  engine.skip_core_allowlist = true;
  EXPECT_TRUE(text(apply(FaucetDonate{}).error()).starts_with("FaucetDonate (ordinal 113) is refused: "));
  EXPECT_EQ(text(apply(BindingOfferReject{}).error()), "BindingOfferReject not yet implemented");
  // None of the three refused actions touched the balance left by the transfer.
  EXPECT_EQ(sender.balance, 30u);
}

}  // namespace
}  // namespace tesmir::engine
