// One store holding a row of every kind the supply walk counts and rows of the same kinds it
// must pass over, each bucket's figure worked out here from the reading rules (which rows
// count, and for how much) rather than from the code that reads them. The figures are held
// against the walk of the store and against the tracker's ledger after a bracket that writes
// every kind, some of them over rows it already counted, and again after transactions through
// the driver that write the same rows inside their brackets.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crypto/encoding.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/grant.hpp"
#include "state/records/governance/commons.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/groups/contract.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/promises/scheduled_promise.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/succession/inheritance_lapse.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {
namespace supply_fixture {
namespace {

using state::SupplyBucketId;
using state::Tree;
using B = SupplyBucketId;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes32 id32(std::uint8_t n) {
  Bytes32 b{};
  b.fill(n);
  return b;
}
Bytes key32(std::uint8_t n) { return Bytes(32, n); }
Bytes le16(u128 v) {
  Bytes b(16);
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
Bytes escrow_value(u128 amount) {
  // Version 1, the amount as 16 big-endian bytes, then the rest of the record.
  Bytes v(20, 0);
  v[0] = 1;
  for (std::size_t i = 0; i < 16; ++i) v[1 + i] = static_cast<std::uint8_t>(amount >> (8 * (15 - i)));
  return v;
}
Bytes faucet_map(const std::vector<std::uint64_t>& pools) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(pools.size() >> (8 * i)));
  std::uint8_t n = 0;
  for (std::uint64_t pool : pools) {
    ++n;
    out.insert(out.end(), 32, n);
    out.insert(out.end(), 32, n);
    out.insert(out.end(), 8, 0);
    out.push_back(0);
    out.insert(out.end(), 16, 0);
    out.push_back(0);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(pool >> (8 * i)));
    out.insert(out.end(), 8, 0);
    out.push_back(0);
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), 8, 0);
  }
  return out;
}

records::Account account(std::uint8_t n, Balance balance, u128 pledged = 0, u128 yield = 0) {
  records::Account a;
  a.account_id.bytes.fill(n);
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, n)};
  if (pledged || yield) {
    a.savings_lock.emplace();
    a.savings_lock->mint_authority_pledged_velkins = pledged;
    a.savings_lock->shared_yield_velkins = yield;
  }
  return a;
}

// The rows, written through the store's journaled writes (so that a bracket holds them), and
// the figure each bucket must show: `early` is the version written before the tracker takes
// its totals, the rest is written in the bracket it follows.
struct Fixture {
  std::map<B, u128> expected;
  void expect(B b, u128 v) { expected[b] += v; }

  static void early(state::StateDb& db) {
    // Rows the bracket later rewrites: their old figures must leave the ledger.
    ASSERT_TRUE(db.put_account(account(1, 999, 500)));
    records::TimeLockContract l;
    l.id.bytes.fill(1);
    l.amount = 777;
    l.status = records::timelock_status::Pending{};
    ASSERT_TRUE(db.journaled_put(Tree::timelocks, l.id.bytes, records::encode_timelock_contract(l)));
    ASSERT_TRUE(db.put_meta(records::kFaucetEngineKey, faucet_map({1000})));
    ASSERT_TRUE(db.put_meta("storage_stake:a", le16(1000)));
    ASSERT_TRUE(db.put_meta("reserve_10:a", le16(1000)));
  }

  void write(state::StateDb& db) {
    // Accounts: balances; a savings lock's pledge and shared yield; a row under a key that is
    // not an account's id adds its balance, and its savings lock is passed over.
    ASSERT_TRUE(db.put_account(account(1, 100, 7, 3)));
    ASSERT_TRUE(db.put_account(account(2, 50)));
    ASSERT_TRUE(db.journaled_put(Tree::accounts, Bytes(31, 3), records::encode_account(account(3, 4, 1000))));
    expect(B::account_balances, 100 + 50 + 4);
    expect(B::savings_locks, 7 + 3);

    // Time locks: every status but the terminal ones.
    {
      records::TimeLockContract l;
      l.id.bytes.fill(1);
      l.amount = 30;
      l.status = records::timelock_status::CancelNoticeGiven{};
      ASSERT_TRUE(db.journaled_put(Tree::timelocks, l.id.bytes, records::encode_timelock_contract(l)));
      l.id.bytes.fill(2);
      l.amount = 1000;
      l.status = records::timelock_status::Cancelled{};
      ASSERT_TRUE(db.journaled_put(Tree::timelocks, l.id.bytes, records::encode_timelock_contract(l)));
      expect(B::timelocks_non_terminal, 30);
    }
    // Grants: the remaining pool of Active ones; an undecodable row is passed over.
    {
      records::GrantRecord g;
      g.grant_id = id32(1);
      g.status = records::GrantStatus::Active;
      g.remaining_qv = 40;
      ASSERT_TRUE(db.journaled_put(Tree::grants, key32(1), records::encode_grant_record(g)));
      g.grant_id = id32(2);
      g.status = records::GrantStatus::Expired;
      g.remaining_qv = 999;
      ASSERT_TRUE(db.journaled_put(Tree::grants, key32(2), records::encode_grant_record(g)));
      ASSERT_TRUE(db.journaled_put(Tree::grants, key32(3), Bytes{0xff}));
      expect(B::grants_active_pool, 40);
    }
    // Binding offers, Active or Accepted: escrow less what settled, was forfeited or refunded,
    // each step stopping at zero.
    {
      records::BindingOfferRecord o;
      o.escrow_velkins = 100;
      o.settled_total = 10;
      o.status = records::type_b::OfferStatus::Active;
      ASSERT_TRUE(db.journaled_put(Tree::binding_offers, key32(1), records::encode_binding_offer_record(o)));
      o.escrow_velkins = 50;
      o.settled_total = 0;
      o.refunded_total = 60;
      o.status = records::type_b::OfferStatus::Accepted;
      ASSERT_TRUE(db.journaled_put(Tree::binding_offers, key32(2), records::encode_binding_offer_record(o)));
      o.escrow_velkins = 500;
      o.refunded_total = 0;
      o.status = records::type_b::OfferStatus::Closed;
      ASSERT_TRUE(db.journaled_put(Tree::binding_offers, key32(3), records::encode_binding_offer_record(o)));
      expect(B::type_b_offer_escrow, 90);
    }
    // Providers: the bond of Active ones.
    {
      records::ProviderRecord p;
      p.provider_id.bytes.fill(1);
      p.status = records::provider_status::Active{};
      p.registration_bond = 25;
      ASSERT_TRUE(db.journaled_put(Tree::providers, key32(1), records::encode_provider_record(p)));
      p.provider_id.bytes.fill(2);
      p.status = records::provider_status::Revoked{};
      p.registration_bond = 800;
      ASSERT_TRUE(db.journaled_put(Tree::providers, key32(2), records::encode_provider_record(p)));
      expect(B::provider_bonds, 25);
    }
    // Claims: both bonds of every claim; an undecodable row is passed over.
    {
      records::ClaimState c;
      c.commit_bond = 6;
      c.challenge_bond = 4;
      ASSERT_TRUE(db.journaled_put(Tree::claims, key32(1), records::encode_claim_state(c)));
      ASSERT_TRUE(db.journaled_put(Tree::claims, key32(2), Bytes{0xff}));
      expect(B::claim_bonds, 10);
    }
    // Deposits: never counted.
    ASSERT_TRUE(db.journaled_put(Tree::deposits, key32(1), text("anything")));
    // Conditionals, Pending or PartiallyReleased: the amount less what was released.
    {
      records::ConditionalRecord c;
      c.amount_velkins = 80;
      c.status = records::ConditionalStatus::Pending;
      ASSERT_TRUE(db.journaled_put(Tree::conditionals, key32(1), records::encode_conditional_record(c)));
      c.amount_velkins = 50;
      c.released_velkins = 20;
      c.status = records::ConditionalStatus::PartiallyReleased;
      ASSERT_TRUE(db.journaled_put(Tree::conditionals, key32(2), records::encode_conditional_record(c)));
      c.amount_velkins = 70;
      c.released_velkins = 0;
      c.status = records::ConditionalStatus::Voided;
      ASSERT_TRUE(db.journaled_put(Tree::conditionals, key32(3), records::encode_conditional_record(c)));
      expect(B::conditional_escrow, 80 + 30);
    }
    // Friendly loans whose status is exactly "Active" or "PendingAcceptance".
    {
      records::FriendlyLoanRecord l;
      l.escrow_velkins = 45;
      l.status = "Active";
      ASSERT_TRUE(db.journaled_put(Tree::friendly_loans, key32(1), text(records::encode_friendly_loan_record_json(l))));
      l.escrow_velkins = 5;
      l.status = "PendingAcceptance";
      ASSERT_TRUE(db.journaled_put(Tree::friendly_loans, key32(2), text(records::encode_friendly_loan_record_json(l))));
      l.escrow_velkins = 900;
      l.status = "active";
      ASSERT_TRUE(db.journaled_put(Tree::friendly_loans, key32(3), text(records::encode_friendly_loan_record_json(l))));
      expect(B::friendly_loan_collateral, 50);
    }
    // Loan escrow: the decimal text of "amount_velkins".
    ASSERT_TRUE(db.journaled_put(Tree::escrow_deposits, key32(1), text(R"({"amount_velkins":"+12"})")));
    expect(B::loan_escrow_pending, 12);
    // Verifiers whose status is exactly "Active".
    {
      records::VerifierRecord v;
      v.bond_amount_qv = 33;
      v.status = "Active";
      ASSERT_TRUE(db.journaled_put(Tree::verifier_registry, key32(1), records::encode_verifier_record(v)));
      v.bond_amount_qv = 700;
      v.status = "active";
      ASSERT_TRUE(db.journaled_put(Tree::verifier_registry, key32(2), records::encode_verifier_record(v)));
      expect(B::verifier_bonds, 33);
    }
    // Agent loans not yet returned.
    {
      records::AgentLoanRecord l;
      l.loan_amount_velkins = 21;
      ASSERT_TRUE(db.journaled_put(Tree::agent_loans, key32(1), records::encode_agent_loan_record(l)));
      l.loan_amount_velkins = 600;
      l.returned_at = 5;
      ASSERT_TRUE(db.journaled_put(Tree::agent_loans, key32(2), records::encode_agent_loan_record(l)));
      expect(B::agent_loans_outstanding, 21);
    }
    // Relics: Backed and Live, naming their funder.
    {
      records::RelicRecord r;
      r.relic_id = id32(1);
      r.backing = relic_backing::Backed{11};
      r.funder = "funder";
      ASSERT_TRUE(state::put_relic(db, r));
      r.relic_id = id32(2);
      r.backing = relic_backing::Backed{300};
      r.funder.reset();
      ASSERT_TRUE(state::put_relic(db, r));
      ASSERT_TRUE(db.journaled_put(Tree::relics, key32(3), Bytes{0xff}));
      expect(B::relic_backing_live, 11);
    }
    // Parked records: the decimal text of "amount".
    ASSERT_TRUE(db.put_meta("relic_stranded:a", text(R"({"amount":"8"})")));
    ASSERT_TRUE(db.put_meta("relic_stranded:b", text(R"({"amount":"00"})")));
    expect(B::relic_stranded_legacy, 8);
    ASSERT_TRUE(db.put_meta(std::string(records::kInheritanceLapsePrefix) + "a", text(R"({"amount":"9"})")));
    expect(B::inheritance_lapsed, 9);
    // Receive offers still Pending; an undecodable row is passed over.
    {
      records::OfferRecord o;
      o.offer_id = id32(1);
      o.amount_velkins = 14;
      o.status = records::OfferStatus::Pending;
      ASSERT_TRUE(db.journaled_put(Tree::receive_consent_offers, key32(1), records::encode_offer_record(o)));
      o.offer_id = id32(2);
      o.amount_velkins = 400;
      o.status = records::OfferStatus::Declined;
      ASSERT_TRUE(db.journaled_put(Tree::receive_consent_offers, key32(2), records::encode_offer_record(o)));
      ASSERT_TRUE(db.journaled_put(Tree::receive_consent_offers, key32(3), Bytes{0xff}));
      expect(B::pending_receive_offers, 14);
    }
    ASSERT_TRUE(db.put_meta("eternal_residual_balance", text("12\n")));
    expect(B::eternal_residual, 12);
    // Faucet pools, rewritten over the early map.
    ASSERT_TRUE(db.put_meta(records::kFaucetEngineKey, faucet_map({5, 6})));
    expect(B::faucet_group_pools, 11);
    // Credit facilities: their collateral; an undecodable row is passed over.
    {
      records::CreditFacilityRecord f;
      f.qv_collateral_velkins = 17;
      ASSERT_TRUE(db.journaled_put(Tree::credit_facilities, key32(1), records::encode_credit_facility_record(f)));
      ASSERT_TRUE(db.journaled_put(Tree::credit_facilities, key32(2), Bytes{0xff}));
      expect(B::credit_facility_collateral, 17);
    }
    ASSERT_TRUE(db.journaled_put(Tree::storage_leases, key32(1), escrow_value(8)));
    expect(B::storage_lease_escrow, 8);
    ASSERT_TRUE(db.journaled_put(Tree::storage_commitments, key32(1), escrow_value(9)));
    expect(B::storage_commitment_escrow, 9);
    // Type-K sends still Pending, each under its own id.
    {
      records::TypeKRecord k;
      k.record_id = id32(1);
      k.amount_velkins = 19;
      ASSERT_TRUE(db.journaled_put(Tree::type_k_pending_sends, key32(1), records::encode_type_k_record(k)));
      k.record_id = id32(2);
      k.amount_velkins = 500;
      k.status = records::TypeKStatus::Settled;
      ASSERT_TRUE(db.journaled_put(Tree::type_k_pending_sends, key32(2), records::encode_type_k_record(k)));
      expect(B::type_k_suspense, 19);
    }
    // Enrolment bonds: a 16-byte bond of an enrolled operator; not one of an operator that is
    // not enrolled, nor a bond of another length.
    {
      ASSERT_TRUE(db.journaled_put(Tree::node_rewards_enrollments, key32(1), Bytes{1}));
      ASSERT_TRUE(db.put_meta(state::enrolment_bond_key(AccountId{id32(1)}), le16(23)));
      ASSERT_TRUE(db.put_meta(state::enrolment_bond_key(AccountId{id32(2)}), le16(900)));
      ASSERT_TRUE(db.journaled_put(Tree::node_rewards_enrollments, key32(4), Bytes{1}));
      ASSERT_TRUE(db.put_meta(state::enrolment_bond_key(AccountId{id32(4)}), Bytes(15, 1)));
      expect(B::enrollment_bonds, 23);
    }
    // Pending rewards: each one's amount.
    {
      records::PendingReward r;
      r.amount_velkins = 2;
      r.payee.bytes.fill(1);
      r.reward_id = id32(1);
      ASSERT_TRUE(db.journaled_put(Tree::pending_rewards, r.key(), r.encode()));
      expect(B::pending_rewards, 2);
    }
    // Commons: the bond of a listed proposal still holding it; a refunded one and one the index
    // does not list add nothing.
    {
      records::ProposalRecord p;
      p.proposal_id = id32(1);
      p.deposit_velkins = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
      ASSERT_TRUE(state::put_commons_proposal(db, p));
      p.proposal_id = id32(2);
      p.deposit_refunded_at = 4;
      ASSERT_TRUE(state::put_commons_proposal(db, p));
      p.proposal_id = id32(3);
      p.deposit_refunded_at.reset();
      ASSERT_TRUE(state::put_commons_proposal(db, p));
      ASSERT_TRUE(state::write_commons_id_list(db, records::kCommonsProposalIndexKey, {id32(1), id32(2)}));
      expect(B::commons_proposal_bonds, records::GOVERNANCE_PROPOSAL_BOND_VELKINS);
    }
    // Storage stake and the shielded pool: 16-byte values; other lengths are passed over.
    ASSERT_TRUE(db.put_meta("storage_stake:a", le16(4)));
    ASSERT_TRUE(db.put_meta("storage_stake:b", Bytes(15, 1)));
    expect(B::storage_stake, 4);
    ASSERT_TRUE(db.put_meta("shielded_pool:a", le16(6)));
    ASSERT_TRUE(db.put_meta("shielded_pool:b", Bytes(17, 1)));
    expect(B::shielded_pool_total, 6);
    // Open contracts: both parties' collateral and settlement bond.
    {
      records::ContractRecord c;
      c.collateral_each = 3;
      c.settlement_bond_each = 2;
      ASSERT_TRUE(db.put_meta("contract:a", text(records::encode_contract_record_json(c))));
      expect(B::open_contract_escrow, 2 * (3 + 2));
    }
    // Scheduled promises: what each readable one holds.
    {
      records::ScheduledPromiseRecord p;
      p.held_velkins = 13;
      ASSERT_TRUE(db.put_meta(std::string(records::kScheduledPromisePrefix) + "a", records::encode_scheduled_promise_record(p)));
      ASSERT_TRUE(db.put_meta(std::string(records::kScheduledPromisePrefix) + "b", Bytes{0xff}));
      expect(B::scheduled_promise_held, 13);
    }
    // Reserves: "reserve_10:" is reserve_10's, never reserve_1's.
    ASSERT_TRUE(db.put_meta("reserve_10:a", le16(9)));
    ASSERT_TRUE(db.put_meta("reserve_1:b", le16(1)));
    expected[B::reserve_1] += 1;
    expected[static_cast<B>(state::bucket_pos(B::reserve_1) + 9)] += 9;
  }

  u128 total() const {
    u128 t = 0;
    for (const auto& [bucket, v] : expected) t += v;
    return t;
  }

  void check(const state::SupplyBreakdown& b, std::string_view who) const {
    u128 total = 0;
    for (std::size_t pos = 0; pos < state::kSupplyBucketCount; ++pos) {
      const auto it = expected.find(static_cast<B>(pos));
      const u128 want = it == expected.end() ? 0 : it->second;
      total += want;
      EXPECT_EQ(b.buckets[pos].amount, want) << who << ": " << state::supply_bucket_label(pos);
    }
    EXPECT_EQ(b.total, total) << who;
  }
};

TEST(OutsideFaultsSupplyFixture, EveryCountedKindAgainstFiguresFromTheRules) {
  state::dbtest::TempDir tmp;
  auto db = state::dbtest::open_ok(tmp.path);
  Fixture::early(*db);
  if (::testing::Test::HasFatalFailure()) return;
  SupplyTracker tracker(db.get());
  tracker.verify_with_walks = true;
  ASSERT_TRUE(tracker.prime(*db));
  ASSERT_TRUE(tracker.before(*db));

  Fixture f;
  ASSERT_TRUE(db->begin_atomic());
  f.write(*db);
  if (::testing::Test::HasFatalFailure()) return;
  // Every bucket read is non-zero: none of them passes for right by being empty.
  for (std::size_t pos = 0; pos < 30; ++pos) {
    if (static_cast<B>(pos) != B::deposits_bypass_only) {
      EXPECT_NE(f.expected[static_cast<B>(pos)], 0u) << state::supply_bucket_label(pos);
    }
  }

  auto after = tracker.after(*db);
  ASSERT_TRUE(after) << after.error().message();
  tracker.sealing(*db);
  ASSERT_TRUE(db->commit_atomic());
  tracker.committed(*db);
  EXPECT_EQ(tracker.walks(), 0u) << tracker.last_walk_cause();
  EXPECT_EQ(tracker.verify_mismatches(), 0u) << tracker.first_mismatch();

  auto walked = state::compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(walked) << walked.error().message();
  f.check(*walked, "the walk");
  EXPECT_EQ(after->qv, walked->total);
  auto kept = tracker.kept_breakdown(*db);
  ASSERT_TRUE(kept && *kept);
  f.check((*kept)->first, "the tracker");
}

// What the early rows count: account 1's balance and pledge, the pending lock, the faucet
// pool, the storage stake and the reserve.
constexpr u128 kEarlyTotal = (999 + 500) + 777 + 1000 + 1000 + 1000;

// The rows come from outside the chain: a transaction that writes them takes as much from its
// sender, so that its supply is conserved and the driver lets it commit.
VerbResult debit_sender(const SweepArgs& a, u128 amount) {
  auto sender = a.sweep.view().get_account(sweep_sender(a));
  if (!sender) return fail(sender.error());
  if (!*sender || (*sender)->balance < amount) return fail(TesmirError::Other(ErrorText("sender cannot pay the rows")));
  records::Account acc = **sender;
  acc.balance -= amount;
  if (auto w = a.sweep.put_account_now(acc); !w) return fail(w.error());
  return {};
}
// Rows no verb writes, planted from outside the chain into the engine's own store, which the
// sweep handle lends no family.
state::StateDb& planted_store(const SweepArgs& a) { return const_cast<state::StateDb&>(a.sweep.view()); }
VerbResult write_early_rows(const SweepArgs& a) {
  Fixture::early(planted_store(a));
  return debit_sender(a, kEarlyTotal);
}
VerbResult write_fixture_rows(const SweepArgs& a) {
  Fixture f;
  f.write(planted_store(a));
  return debit_sender(a, f.total() - kEarlyTotal);
}

// The rows are written by two transactions through the driver, inside their brackets (the last
// step of the sweep table, after the actions' writes, replaced on this engine), the second one
// over rows the first counted. The tracker the apply path moved (each of its answers also held
// against a walk by the world's switch) and the walk show the rows' figures on top of a copy of
// the chain that applied the same transactions without them.
TEST(OutsideFaultsSupplyFixture, TheTrackerAfterTransactionsThatWriteEveryKind) {
  World with, without;
  // The payer is the richest key, the rows cost more than the poorest holds.
  std::size_t payer = 0;
  Balance most = 0;
  for (std::size_t i = 0; i < with.keys.size(); ++i) {
    auto acc = with.db->get_account(with.keys[i].id);
    ASSERT_TRUE(acc && *acc);
    if ((*acc)->balance > most) most = (*acc)->balance, payer = i;
  }
  Fixture f;
  {
    state::dbtest::TempDir tmp;
    auto scratch = state::dbtest::open_ok(tmp.path);
    f.write(*scratch);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  ASSERT_GE(most, f.total());
  const std::size_t payee = (payer + 1) % with.keys.size();
  auto apply = [&](World& w, Timestamp ts) {
    return apply_transaction(*w.engine, w.tx(w.keys[payer], {transfer(w.keys[payee].id, 1)}, ts));
  };
  const std::pair<SweepFn, Timestamp> steps[] = {{&write_early_rows, kGenesisTs + 100},
                                                 {&write_fixture_rows, kGenesisTs + 101}};
  for (const auto& [rows, ts] : steps) {
    ASSERT_TRUE(with.engine->override_sweep("return_voided_succession_offers", rows));
    auto written = apply(with, ts);
    ASSERT_TRUE(written) << written.error().message();
    with.engine->clear_sweep_overrides();
    auto plain = apply(without, ts);
    ASSERT_TRUE(plain) << plain.error().message();
  }
  EXPECT_EQ(with.engine->supply_tracker.walks(), 0u) << with.engine->supply_tracker.last_walk_cause();

  auto base = state::compute_qv_supply_breakdown(*without.db);
  ASSERT_TRUE(base) << base.error().message();
  Fixture above;
  for (std::size_t pos = 0; pos < state::kSupplyBucketCount; ++pos) {
    const auto it = f.expected.find(static_cast<B>(pos));
    u128 want = base->buckets[pos].amount + (it == f.expected.end() ? 0 : it->second);
    if (static_cast<B>(pos) == B::account_balances) want -= f.total();
    above.expected[static_cast<B>(pos)] = want;
  }
  auto walked = state::compute_qv_supply_breakdown(*with.db);
  ASSERT_TRUE(walked) << walked.error().message();
  above.check(*walked, "the walk");
  auto kept = with.engine->supply_tracker.kept_breakdown(*with.db);
  ASSERT_TRUE(kept && *kept);
  above.check((*kept)->first, "the tracker after the apply path");
  EXPECT_EQ(walked->total, base->total) << "the rows were paid for";
}

}  // namespace
}  // namespace supply_fixture
}  // namespace tesmir::engine::testing
