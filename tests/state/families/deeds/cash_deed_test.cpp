// Native QV cash deeds through the engine on the development genesis: a signed funding moves
// the grantor's value into the deed's reserve, the beneficiary's signed redemption at maturity
// moves all of it (and any fee reserve) back out, every refusal leaves the state root as it
// was, and the supply stays whole without a full walk.
#include <gtest/gtest.h>

#include "core/actions/deeds.hpp"
#include "native_qv_cash/cash.hpp"
#include "native_qv_cash/snapshot.hpp"
#include "state/db_test_util.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/deeds/cash_deed.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::engine::testing {
namespace {
namespace cash_deed_cases {

namespace cash = native_qv_cash;

constexpr Balance kAmount = 1'000'000;
constexpr Timestamp kFundAt = kGenesisTs + 100;
constexpr Timestamp kMaturity = kFundAt + 200;

Bytes32 filled(std::uint8_t v) {
  Bytes32 out{};
  out.fill(v);
  return out;
}

Bytes le16(u128 v) {
  Bytes out(16);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

Action fund(const AccountId& to, u128 amount, Timestamp maturity, const Bytes32& commitment = filled(0x5C)) {
  return Action(NativeQvDeedFund{NativeQvDeedFunding{to, amount, maturity, commitment}});
}
Action redeem(const Bytes32& deed, std::uint64_t revision, const Bytes32& digest) {
  return Action(NativeQvDeedRedeem{NativeQvDeedRedemption{deed, revision, digest}});
}

class NativeQvDeedEngine : public ::testing::Test {
 protected:
  World w;
  Bytes32 chain{};

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 3u) << "three funded development seats are needed";
    auto id = state::committed_chain_identity(*w.db);
    ASSERT_TRUE(id) << id.error().message();
    chain = *id;
  }
  const DevKey& grantor() const { return w.keys[0]; }
  const DevKey& beneficiary() const { return w.keys[1]; }

  std::optional<state::CommittedNativeDeed> deed(const Bytes32& id) {
    auto r = state::load_committed_native_deed(*w.db, cash::Identity{chain, id});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  Bytes32 root() {
    auto r = w.db->compute_state_root();
    EXPECT_TRUE(r);
    return r ? *r : Bytes32{};
  }
  // The refusal's text, after checking that it changed neither the state root nor the
  // sender's balance and nonce.
  std::string refused(const Transaction& tx) {
    const Bytes32 before = root();
    const Balance balance = w.balance_of(tx.from);
    const Nonce nonce = w.nonce_of(tx.from);
    auto r = apply_transaction(*w.engine, tx);
    if (r) {
      ADD_FAILURE() << "applied";
      return {};
    }
    EXPECT_EQ(root(), before) << r.error().message();
    EXPECT_EQ(w.balance_of(tx.from), balance);
    EXPECT_EQ(w.nonce_of(tx.from), nonce);
    return r.error().message();
  }
  // The funding of kAmount from the grantor to the beneficiary at kFundAt; its deed id.
  Bytes32 funded() {
    const Transaction tx = w.tx(grantor(), {fund(beneficiary().id, kAmount, kMaturity)}, kFundAt);
    auto r = apply_transaction(*w.engine, tx);
    EXPECT_TRUE(r) << r.error().message();
    return tx.tx_id.bytes;
  }
};

TEST_F(NativeQvDeedEngine, FundingStoresThePairAndRedemptionAtMaturityPaysTheReserve) {
  const Balance grantor_before = w.balance_of(grantor().id), beneficiary_before = w.balance_of(beneficiary().id);
  const Bytes32 id = funded();
  EXPECT_EQ(w.balance_of(grantor().id), grantor_before - kAmount);
  EXPECT_EQ(w.balance_of(beneficiary().id), beneficiary_before);
  auto stored = deed(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reserve, kAmount);
  EXPECT_EQ(stored->ledger.revision(), 1u);
  ASSERT_TRUE(stored->ledger.grant());
  EXPECT_EQ(*stored->ledger.grant(),
            (cash::GrantTerms{grantor().id.bytes, beneficiary().id.bytes, kMaturity, filled(0x5C)}));
  EXPECT_EQ(compute_qv_supply_total(*w.db).value(), TOTAL_SUPPLY_VELKINS);

  const Bytes32 digest = stored->snapshot_digest;
  EXPECT_EQ(refused(w.tx(beneficiary(), {redeem(id, 1, digest)}, kMaturity - 1)), "NotMatured");
  ASSERT_TRUE(apply_transaction(*w.engine, w.tx(beneficiary(), {redeem(id, 1, digest)}, kMaturity)));
  EXPECT_EQ(w.balance_of(beneficiary().id), beneficiary_before + kAmount);
  auto redeemed = deed(id);
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->ledger.revision(), 2u);
  EXPECT_EQ(redeemed->reserve, 0u);
  EXPECT_EQ(compute_qv_supply_total(*w.db).value(), TOTAL_SUPPLY_VELKINS);

  EXPECT_EQ(refused(w.tx(beneficiary(), {redeem(id, 1, digest)}, kMaturity + 1)),
            "native QV deed state changed; review the current record");
  EXPECT_EQ(refused(w.tx(beneficiary(), {redeem(id, 2, redeemed->snapshot_digest)}, kMaturity + 2)), "ZeroAmount");
  // The grantor cannot redeem what it granted.
  auto by_grantor = apply_transaction(*w.engine, w.tx(grantor(), {redeem(id, 2, redeemed->snapshot_digest)}, kMaturity + 3));
  ASSERT_FALSE(by_grantor);
  EXPECT_EQ(by_grantor.error(), TesmirError::InvalidSignature());
  EXPECT_EQ(refused(w.tx(beneficiary(), {redeem(filled(0x77), 1, digest)}, kMaturity + 4)),
            "native QV deed does not exist");
}

// The strategy deed's fee reserve under the redeemed deed's id, as stored: a non-zero one goes
// to the beneficiary with the deed's reserve and is zeroed, an absent or zero one is left as it
// was. (One of the wrong length is refused by the supply walk before any transaction, and by the
// reserve's read in the strategy deed's tests.)
TEST_F(NativeQvDeedEngine, RedemptionTakesTheFeeReserveAsStored) {
  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    Balance fee;                 // paid beyond the deed's reserve
    std::optional<Bytes> after;  // the key's bytes afterwards
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0, std::nullopt},
      {"zero", le16(0), 0, le16(0)},
      {"five hundred", le16(500), 500, le16(0)},
      {"four bytes", le16(0x0102'0304), 0x0102'0304, le16(0)},
  };
  Timestamp shift = 0;  // each round after the last
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Transaction funding =
        w.tx(grantor(), {fund(beneficiary().id, kAmount, kMaturity + shift)}, kFundAt + shift);
    auto funded = apply_transaction(*w.engine, funding);
    ASSERT_TRUE(funded) << funded.error().message();
    const Bytes32 id = funding.tx_id.bytes;
    const std::string fee_key = state::fee_reserve_key_v2(chain, id);
    if (k.stored) {
      ASSERT_TRUE(w.db->put_meta(fee_key, *k.stored));
    }
    if (k.fee != 0) {
      // The fee reserve's value comes out of an account, so that the supply stays whole.
      auto donor = w.db->get_account(w.keys[2].id).value().value();
      donor.balance -= k.fee;
      ASSERT_TRUE(w.db->put_account(donor));
    }
    auto total = compute_qv_supply_total(*w.db);
    ASSERT_TRUE(total) << total.error().message();
    ASSERT_EQ(*total, TOTAL_SUPPLY_VELKINS);

    const Balance before = w.balance_of(beneficiary().id);
    auto r = apply_transaction(
        *w.engine, w.tx(beneficiary(), {redeem(id, 1, deed(id)->snapshot_digest)}, kMaturity + shift));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(w.balance_of(beneficiary().id), before + kAmount + k.fee);
    EXPECT_EQ(deed(id)->reserve, 0u);
    EXPECT_EQ(w.db->get_meta(fee_key).value(), k.after);
    EXPECT_EQ(compute_qv_supply_total(*w.db).value(), TOTAL_SUPPLY_VELKINS);
    shift += kMaturity - kFundAt + 50;
  }
}

TEST_F(NativeQvDeedEngine, FundingRefusalsLeaveTheStateAsItWas) {
  const AccountId fresh{filled(0xE1)};
  const AccountId pool{crypto::blake3(std::string_view("tesmir:node_rewards_pool:v1"))};
  records::Account unsignable;
  unsignable.account_id = AccountId{filled(0xE2)};
  unsignable.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  ASSERT_TRUE(w.db->put_account(unsignable));
  const Balance balance = w.balance_of(grantor().id);
  const AccountId to = beneficiary().id;

  struct Case {
    const char* name;
    std::vector<Action> actions;
    std::string want;
  };
  const Case cases[] = {
      {"fresh beneficiary", {fund(fresh, kAmount, kMaturity)}, "unknown account: " + fresh.to_b58()},
      {"maturity now", {fund(to, kAmount, kFundAt)}, "InvalidTime"},
      {"zero amount", {fund(to, 0, kMaturity)}, "ZeroAmount"},
      {"zero commitment", {fund(to, kAmount, kMaturity, Bytes32{})}, "ZeroIdentity"},
      {"above the balance", {fund(to, balance + 1, kMaturity)}, "InsufficientCash"},
      {"node-rewards pool", {fund(pool, kAmount, kMaturity)},
       "native QV deed beneficiary must be an authenticating account, not an autonomous pool"},
      {"unsignable beneficiary", {fund(unsignable.account_id, kAmount, kMaturity)},
       "native QV deed beneficiary has an unsignable stored policy"},
      {"second action", {fund(to, kAmount, kMaturity), transfer(to, 1)},
       "native QV deed command must be the transaction's sole action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(w.tx(grantor(), c.actions, kFundAt)), c.want);
  }
  auto opened = w.db->get_account(fresh);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);

  // A deed already stored under this chain and transaction id.
  const Transaction tx = w.tx(grantor(), {fund(to, kAmount, kMaturity)}, kFundAt);
  const cash::Identity identity{chain, tx.tx_id.bytes};
  const cash::Ledger empty = cash::Ledger::empty(identity).value();
  const cash::GrantTerms grant{grantor().id.bytes, to.bytes, kMaturity, filled(0x5C)};
  auto debit = cash::NativeDebitPlan::prepare(grantor().id.bytes, 10, 10).value();
  auto plan = empty.prepare_funding(0, cash::Execution{filled(0x44), kFundAt - 50}, grant, debit).value();
  const cash::Ledger existing = cash::CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), empty).value();
  ASSERT_TRUE(state::store_native_qv_deed(*w.db, existing));
  EXPECT_EQ(refused(tx), "native QV deed already exists");
}

TEST_F(NativeQvDeedEngine, DeedWritesKeepTheSupplyShortcut) {
  const SupplyTotals before = walk_supply_totals(*w.db).value();
  const cash::Identity identity{chain, filled(0x31)};
  const cash::Ledger empty = cash::Ledger::empty(identity).value();
  auto debit = cash::NativeDebitPlan::prepare(grantor().id.bytes, kAmount, kAmount).value();
  auto plan = empty
                  .prepare_funding(0, cash::Execution{filled(0x32), kFundAt},
                                   cash::GrantTerms{grantor().id.bytes, beneficiary().id.bytes, kMaturity, filled(1)},
                                   debit)
                  .value();
  const cash::Ledger candidate = cash::CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), empty).value();

  struct Case {
    const char* name;
    std::string extra_key;  // a further meta write beside the deed's own
    Bytes extra_value;
    bool followed;
  };
  const Case cases[] = {
      {"the deed alone", "", {}, true},
      {"a second reserve bucket", "reserve_32:other", le16(0), true},
      {"a bucket value of 15 bytes", "reserve_2:other", Bytes(15, 0), false},
      {"a key outside the buckets", "reserve_33:other", le16(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w.db->begin_atomic());
    auto sender = w.db->get_account(grantor().id).value().value();
    sender.balance -= kAmount;
    ASSERT_TRUE(w.db->put_account(sender));
    ASSERT_TRUE(state::store_native_qv_deed(*w.db, candidate));
    if (!c.extra_key.empty()) {
      ASSERT_TRUE(w.db->put_meta(c.extra_key, c.extra_value));
    }
    auto kept = supply_after_bracket(*w.db, before);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), c.followed);
    if (c.followed) {
      EXPECT_EQ(**kept, walk_supply_totals(*w.db).value());
      EXPECT_EQ((*kept)->qv, before.qv);
    }
    ASSERT_TRUE(w.db->rollback_atomic());
  }
}

// ---- the handler's own parts

Result<bool> rerouting(Staging&, records::Account&, u128, std::int64_t) { return true; }
Result<bool> direct(Staging&, records::Account& a, u128 amount, std::int64_t) {
  a.balance -= amount;
  return false;
}

TEST(NativeQvDeedHandler, FundingDebitNeverEntersADelayedSend) {
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  Staging staging(*db);
  records::Account a;
  a.balance = 100;
  auto plain = debit_native_qv_funding(staging, a, 10, 0, rerouting);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "native QV funding unexpectedly entered protected-send routing");
  auto m4 = debit_native_qv_funding_m4(staging, a, 10, 0, rerouting);
  ASSERT_FALSE(m4);
  EXPECT_EQ(m4.error().message(), "native reference M4: native QV funding cannot be protected-send routed");
  // The twin moves nothing for a zero amount: its debit is never asked.
  EXPECT_TRUE(debit_native_qv_funding_m4(staging, a, 0, 0, rerouting));
  ASSERT_TRUE(debit_native_qv_funding(staging, a, 10, 0, direct));
  EXPECT_EQ(a.balance, 90u);
  // Without a stand-in the account's funding policy debits it.
  ASSERT_TRUE(debit_native_qv_funding(staging, a, 30, 0));
  EXPECT_EQ(a.balance, 60u);
}

TEST(NativeQvDeedHandler, OnlyTheOneOffsetOfEachVerbIsAccepted) {
  const cash::Identity identity{filled(1), filled(2)};
  const cash::GrantTerms grant{filled(3), filled(4), 1000, filled(5)};
  const cash::Ledger empty = cash::Ledger::empty(identity).value();
  const auto debit = cash::NativeDebitPlan::prepare(grant.grantor, 500, 500).value();
  const auto plan = empty.prepare_funding(0, cash::Execution{filled(6), 100}, grant, debit).value();
  EXPECT_TRUE(is_plain_funding_plan(plan, identity, grant, debit));
  const auto other_debit = cash::NativeDebitPlan::prepare(grant.grantor, 501, 500).value();
  EXPECT_FALSE(is_plain_funding_plan(plan, identity, grant, other_debit));
  cash::GrantTerms other_grant = grant;
  other_grant.maturity += 1;
  EXPECT_FALSE(is_plain_funding_plan(plan, identity, other_grant, debit));

  const cash::Ledger funded = cash::CashTransitionPlan::into_candidate_if_base_matches(plan, empty).value();
  const auto redemption = funded.prepare_cash_redemption(1, cash::Execution{filled(7), 1000}).value();
  EXPECT_TRUE(is_plain_redemption_plan(redemption, grant.beneficiary, 500));
  EXPECT_FALSE(is_plain_redemption_plan(redemption, grant.beneficiary, 499));
  EXPECT_FALSE(is_plain_redemption_plan(redemption, grant.grantor, 500));
  // A funding plan is not a redemption plan, nor the reverse.
  EXPECT_FALSE(is_plain_redemption_plan(plan, grant.beneficiary, 500));
  EXPECT_FALSE(is_plain_funding_plan(redemption, identity, grant, debit));
}

}  // namespace cash_deed_cases
}  // namespace
}  // namespace tesmir::engine::testing
