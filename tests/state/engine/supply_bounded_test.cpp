// The supply totals the apply path keeps without a walk of the whole state: where every tree
// and meta key counts (held against the rows the walk actually reads), the walk counter and
// what makes it move, writes outside any bracket, a walk that reads each account once, and
// random runs of several verb families with rows of every reading rule planted between them,
// the tracker's totals and bucket list held against a walk after every transaction.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/actions/bound_anchors.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/actions/promises.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/timelocks.hpp"
#include "core/binding_message.hpp"
#include "core/json/value.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/commons.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/state_root_recomputed.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "core/reserved_slots.hpp"
#include "state/supply.hpp"
#include "support/checked.hpp"

namespace tesmir::engine::testing {
namespace supply_bounded_cases {
namespace {

using state::SupplyPlace;
using state::Tree;
using tesmir::test::b32;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes le16(u128 v) {
  Bytes b(16);
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
std::string text(state::ByteView k) { return std::string(k.begin(), k.end()); }

// ---------------------------------------------------------------------------------------
// The table

TEST(SupplyBoundedTable, EveryTreeHasExactlyOneRow) {
  std::map<std::size_t, int> rows;
  for (const auto& r : state::supply_tree_rows()) ++rows[static_cast<std::size_t>(r.tree)];
  for (std::size_t t = 0; t < state::kTreeCount; ++t)
    EXPECT_EQ(rows[t], 1) << state::kTreeNames[t];
  EXPECT_EQ(rows.size(), state::kTreeCount);
}

TEST(SupplyBoundedTable, KeysFindTheirBuckets) {
  const std::string op = AccountId{b32(0x42)}.to_b58();
  const struct {
    Tree tree;
    std::string key;
    SupplyPlace::Role role;
    std::string_view bucket;  // the bucket's label when counted
  } cases[] = {
      {Tree::accounts, std::string(32, 'a'), SupplyPlace::Role::counted, "account_balances"},
      {Tree::accounts, std::string(31, 'a'), SupplyPlace::Role::counted, "account_balances"},
      {Tree::timelocks, "x", SupplyPlace::Role::counted, "timelocks_non_terminal"},
      {Tree::escrow_deposits, "x", SupplyPlace::Role::counted, "loan_escrow_pending"},
      {Tree::deposits, "x", SupplyPlace::Role::neutral, {}},
      {Tree::claim_bonds, "x", SupplyPlace::Role::neutral, {}},
      {Tree::promise_chains, "x", SupplyPlace::Role::neutral, {}},
      {Tree::node_rewards_enrollments, std::string(32, 'o'), SupplyPlace::Role::counted, "enrollment_bonds"},
      {Tree::node_rewards_enrollments, std::string(31, 'o'), SupplyPlace::Role::neutral, {}},
      {Tree::meta, "reserve_1:x", SupplyPlace::Role::counted, "reserve_1"},
      {Tree::meta, "reserve_10:x", SupplyPlace::Role::counted, "reserve_10"},
      {Tree::meta, "reserve_32:", SupplyPlace::Role::counted, "reserve_32"},
      {Tree::meta, "reserve_33:x", SupplyPlace::Role::unnamed, {}},
      {Tree::meta, "reserve_01:x", SupplyPlace::Role::unnamed, {}},
      {Tree::meta, "reserve_1", SupplyPlace::Role::unnamed, {}},
      {Tree::meta, "enrollment_bond:" + op, SupplyPlace::Role::counted, "enrollment_bonds"},
      {Tree::meta, "enrollment_bond:not-an-id", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "commons/v1/proposal_index", SupplyPlace::Role::counted, "commons_proposal_bonds"},
      {Tree::meta, "commons/v1/proposal/ab", SupplyPlace::Role::counted, "commons_proposal_bonds"},
      {Tree::meta, "commons/v1/personhood/x", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "contract:x", SupplyPlace::Role::counted, "open_contract_escrow"},
      {Tree::meta, "faucet_engine", SupplyPlace::Role::counted, "faucet_group_pools"},
      {Tree::meta, "faucet_engine2", SupplyPlace::Role::unnamed, {}},
      {Tree::meta, "eternal_residual_balance", SupplyPlace::Role::counted, "eternal_residual"},
      {Tree::meta, "inheritance_lapsed:x", SupplyPlace::Role::counted, "inheritance_lapsed"},
      {Tree::meta, "scheduled_promise:x", SupplyPlace::Role::counted, "scheduled_promise_held"},
      {Tree::meta, "latest_state_root", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "rl:tx:x", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "no_writer_writes_this", SupplyPlace::Role::unnamed, {}},
      // Written by a maturing governed change, a claim with a secret under the lock model and
      // an anchor created under the exit rule.
      {Tree::meta, "node_reward_pos_recency_days", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "beacon_finality_epochs", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "node_reward_pos_recency_days_x", SupplyPlace::Role::unnamed, {}},
      {Tree::meta, "lock_claim_tx:v1:ab", SupplyPlace::Role::neutral, {}},
      {Tree::meta, "bound_anchor_refund_due:00000000000000ff:ab", SupplyPlace::Role::neutral, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state::tree_name(c.tree)) + " " + c.key);
    const SupplyPlace p = state::supply_place(c.tree, bytes(c.key));
    EXPECT_EQ(p.role, c.role);
    if (c.role == SupplyPlace::Role::counted) {
      EXPECT_EQ(state::supply_bucket_label(p.bucket), c.bucket);
    }
  }
}

// Every parameter governance may change is written under its own name when the change
// matures: each has a row, so no maturing change makes the transaction that carries it walk.
TEST(SupplyBoundedTable, EveryGovernedParameterHasARow) {
  for (const auto& p : governance_params::TUNABLE_PARAMS)
    EXPECT_NE(state::supply_place(Tree::meta, bytes(std::string(p.name))).role, SupplyPlace::Role::unnamed) << p.name;
  for (const std::string& slot : reserved_slots::all_slot_keys())
    EXPECT_NE(state::supply_place(Tree::meta, bytes(slot)).role, SupplyPlace::Role::unnamed) << slot;
}

// One row at a time in an otherwise empty store: the walk reads it exactly when the table
// says a bucket counts it. A row the table calls neutral but the walk read would be counted
// by the walk and never followed; a counted row the walk never read would move the tracked
// totals and not the walk's.
TEST(SupplyBoundedTable, TheWalkReadsExactlyTheRowsTheTableCounts) {
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  std::set<std::pair<Tree, std::string>> read;
  db->set_store_fault(state::StoreFault({}, [&](Tree t, state::ByteView k) -> std::optional<std::string> {
    read.emplace(t, text(k));
    return std::nullopt;
  }));
  auto raw = state::raw_store(*db);
  auto probe = [&](Tree t, const std::string& key, const std::function<void()>& also = {}) {
    read.clear();
    ASSERT_TRUE(raw.insert(t, bytes(key), bytes("not a record")));
    if (also) also();
    (void)state::walk_supply_ledger(*db);
    const bool was_read = read.count({t, key}) != 0;
    const SupplyPlace p = state::supply_place(t, bytes(key));
    EXPECT_EQ(was_read, p.role == SupplyPlace::Role::counted)
        << state::tree_name(t) << " " << key << (was_read ? " was read" : " was not read");
    ASSERT_TRUE(raw.remove(t, bytes(key)));
  };
  for (const auto& row : state::supply_tree_rows())
    if (row.tree != Tree::meta && row.tree != Tree::undo_durable) probe(row.tree, std::string(32, '\x11'));
  const std::string op(32, '\x42');
  for (const auto& row : state::supply_meta_rows()) {
    std::string key(row.text);
    if (!row.prefix) {
      probe(Tree::meta, key);
      continue;
    }
    if (row.record == state::SupplyRecord::reserve) {
      for (int n : {1, 9, 10, 32}) probe(Tree::meta, "reserve_" + std::to_string(n) + ":k");
      continue;
    }
    if (row.record == state::SupplyRecord::enrolment_bond) {
      // Read for enrolled operators only: the operator's row beside it.
      probe(Tree::meta, key + AccountId{b32(0x42)}.to_b58(), [&] {
        ASSERT_TRUE(raw.insert(Tree::node_rewards_enrollments, bytes(op), bytes("x")));
      });
      ASSERT_TRUE(raw.remove(Tree::node_rewards_enrollments, bytes(op)));
      continue;
    }
    if (row.record == state::SupplyRecord::commons_proposals) {
      // Read for proposals the index lists only.
      const std::string id(64, 'a');
      probe(Tree::meta, key + id, [&] {
        std::string index = "[[";
        for (int i = 0; i < 32; ++i) index += (i ? ",170" : "170");
        index += "]]";
        ASSERT_TRUE(raw.insert(Tree::meta, bytes("commons/v1/proposal_index"), bytes(index)));
      });
      ASSERT_TRUE(raw.remove(Tree::meta, bytes("commons/v1/proposal_index")));
      continue;
    }
    probe(Tree::meta, key + "k");
  }
}

// ---------------------------------------------------------------------------------------
// The walk

// Each accounts row is read once for the balances, the savings locks and the xQV holdings
// together; a second reading per account would double the reads.
TEST(SupplyBoundedWalk, EachAccountIsReadOnce) {
  World w;
  constexpr std::uint32_t kExtra = 500;
  for (std::uint32_t n = 0; n < kExtra; ++n) {
    records::Account a;
    for (int i = 0; i < 4; ++i) a.account_id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    a.account_id.bytes[31] = 0xEE;
    a.balance = n % 3;
    if (n % 5 == 0) {
      a.savings_lock.emplace();
      a.savings_lock->mint_authority_pledged_velkins = n;
    }
    a.xqv_amount = n % 7;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 3)};
    ASSERT_TRUE(w.db->put_account(a));
  }
  const std::uint64_t rows = w.db->account_entry_count().value();
  state::recomputed::AccountReads reads(*w.db);
  auto totals = walk_supply_totals(*w.db);
  ASSERT_TRUE(totals);
  EXPECT_EQ(reads.take(), rows);
  w.db->set_store_fault({});
  // The same figures as the walks each bucket had of its own.
  auto xqv = compute_total_xqv_in_existence(*w.db);
  ASSERT_TRUE(xqv);
  EXPECT_EQ(totals->xqv, *xqv);
  auto b = state::compute_qv_supply_breakdown(*w.db);
  ASSERT_TRUE(b);
  u128 savings = 0;
  const auto all = w.db->iter_all_accounts().value();
  for (const auto& a : all)
    if (a.savings_lock) savings += a.savings_lock->mint_authority_pledged_velkins + a.savings_lock->shared_yield_velkins;
  EXPECT_EQ(b->buckets[state::bucket_pos(state::SupplyBucketId::savings_locks)].amount, savings);
}

// A row under a malformed key is listed with the all-zero id, which the savings step passes
// over: the zero account's own savings lock counts once, in the walk and in the tracker alike,
// and the odd rows add their balances alone.
TEST(OutsideFaultsSupplyWalk, AMalformedAccountKeyAddsItsBalanceAndNoSavings) {
  World w;
  records::Account zero;
  zero.auth_policy = auth_policy::SingleSig{Bytes(1312, 1)};
  zero.savings_lock.emplace();
  zero.savings_lock->mint_authority_pledged_velkins = 11;
  auto raw = state::raw_store(*w.db);
  ASSERT_TRUE(raw.insert(Tree::accounts, zero.account_id.bytes, records::encode_account(zero)));
  records::Account odd = zero;
  odd.savings_lock->mint_authority_pledged_velkins = 1000;
  odd.balance = 3;
  ASSERT_TRUE(raw.insert(Tree::accounts, Bytes(31, 0x07), records::encode_account(odd)));
  ASSERT_TRUE(raw.insert(Tree::accounts, Bytes(33, 0x07), records::encode_account(odd)));
  w.engine->supply_tracker.forget();
  auto bucket = [&](state::SupplyBucketId b) {
    return state::compute_qv_supply_breakdown(*w.db).value().buckets[state::bucket_pos(b)].amount;
  };
  EXPECT_EQ(bucket(state::SupplyBucketId::savings_locks), 11u);
  const u128 balances = bucket(state::SupplyBucketId::account_balances);
  // The zero account's pledge grows by taking from a balance outside any bracket, and an odd
  // row's balance and pledge change: the tracker follows both as the walk counts them.
  auto a = w.db->get_account(w.keys[0].id).value().value();
  a.balance -= 4;
  zero.savings_lock->mint_authority_pledged_velkins = 15;
  ASSERT_TRUE(w.db->put_account(a));
  ASSERT_TRUE(w.db->put_account(zero));
  odd.balance = 5;
  odd.savings_lock->mint_authority_pledged_velkins = 7;
  ASSERT_TRUE(w.db->journaled_put(Tree::accounts, Bytes(31, 0x07), records::encode_account(odd)));
  EXPECT_EQ(bucket(state::SupplyBucketId::savings_locks), 15u);
  EXPECT_EQ(bucket(state::SupplyBucketId::account_balances), balances - 4 + 2);
  auto kept = w.engine->supply_tracker.kept_breakdown(*w.db);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->first, state::compute_qv_supply_breakdown(*w.db).value());
}

// ---------------------------------------------------------------------------------------
// The walk counter

struct SupplyBoundedWalks : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 100;
  const DevKey& key(std::size_t i) { return w.keys[i % 3]; }
  Result<void> send(std::size_t from, std::vector<Action> actions) {
    return apply_transaction(*w.engine, w.tx(key(from), std::move(actions), now += 7));
  }
  Result<void> pay(std::size_t from = 0) { return send(from, {transfer(key(from + 1).id, 1)}); }
  std::uint64_t walks() const { return w.engine->supply_tracker.walks(); }
  void expect_kept_is_walked() {
    auto kept = w.engine->supply_tracker.kept_breakdown(*w.db);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->first, state::compute_qv_supply_breakdown(*w.db).value());
  }
};

std::optional<Bytes> g_sweep_value;
std::string g_sweep_key;
Result<void> writing_sweep(const SweepArgs& a) {
  if (!g_sweep_value) return {};
  return a.sweep.put_meta_now(g_sweep_key, *g_sweep_value);
}

TEST_F(SupplyBoundedWalks, TransactionsOfEveryKindOfWriteHereWalkNothing) {
  ASSERT_TRUE(pay());
  ASSERT_TRUE(send(1, {Action([&] {
                     TimeLockCreate c;
                     c.recipient = key(2).public_key;
                     c.amount = 5;
                     c.unlock_at = now + 100;
                     return c;
                   }())}));
  ASSERT_TRUE(send(2, {Action(EnrollOperator{1'000'000'000, {}})}));
  EXPECT_EQ(walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
  expect_kept_is_walked();
}

TEST_F(SupplyBoundedWalks, AWriteTheTableDoesNotNameWalksOnceThenTheTotalsAreKeptAgain) {
  w.expect_no_supply_walks = false;
  ASSERT_TRUE(w.engine->override_sweep("sweep_genesis8_expiry", &writing_sweep));
  g_sweep_key = "no_writer_writes_this";
  g_sweep_value = Bytes{1};
  ASSERT_TRUE(pay());
  EXPECT_EQ(walks(), 1u);
  EXPECT_EQ(w.engine->supply_tracker.last_walk_cause(), "meta no_writer_writes_this");
  g_sweep_value.reset();
  ASSERT_TRUE(pay(1));
  EXPECT_EQ(walks(), 1u) << "the walked state was kept";
  expect_kept_is_walked();
  EXPECT_EQ(w.engine->supply_tracker.verify_mismatches(), 0u) << w.engine->supply_tracker.first_mismatch();
}

TEST_F(SupplyBoundedWalks, ARowTheWalkRefusesIsRefusedWithTheWalksOwnError) {
  w.expect_no_supply_walks = false;
  ASSERT_TRUE(pay());
  ASSERT_TRUE(w.engine->override_sweep("sweep_genesis8_expiry", &writing_sweep));
  g_sweep_key = "reserve_2:bad";
  g_sweep_value = Bytes(15, 0);
  auto r = pay(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: conservation bucket reserve_2 has a reserve value of 15 bytes; expected 16");
  EXPECT_EQ(walks(), 1u);
  // Rolled back: the kept totals still describe the store.
  g_sweep_value.reset();
  ASSERT_TRUE(pay(1));
  EXPECT_EQ(walks(), 1u);
  expect_kept_is_walked();
}

// What writes outside a bracket (a background pass between transactions, an operator's tool,
// a bracket of someone else's) the tracker follows: the next transaction walks nothing.
TEST_F(SupplyBoundedWalks, WritesOutsideTheApplyPathAreFollowed) {
  ASSERT_TRUE(pay());
  // As the daily anchor pass writes a promise chain.
  ASSERT_TRUE(w.db->journaled_put(Tree::promise_chains, b32(0x31), Bytes{1, 2, 3}));
  ASSERT_TRUE(pay());
  // Value moved into a reserve bucket from an account, and back out, outside any bracket.
  auto a = w.db->get_account(key(0).id).value().value();
  a.balance -= 1000;
  ASSERT_TRUE(w.db->put_account(a));
  ASSERT_TRUE(w.db->put_meta("reserve_3:tool", le16(1000)));
  ASSERT_TRUE(pay(1));
  // Another's bracket, committed, and another rolled back.
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_meta("reserve_3:tool", le16(400)));
  a = w.db->get_account(key(0).id).value().value();
  a.balance += 600;
  ASSERT_TRUE(w.db->put_account(a));
  ASSERT_TRUE(w.db->commit_atomic());
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->remove_meta("reserve_3:tool"));
  ASSERT_TRUE(w.db->rollback_atomic());
  ASSERT_TRUE(pay(2));
  EXPECT_EQ(walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
  EXPECT_EQ(state::compute_qv_supply_breakdown(*w.db).value().buckets[state::bucket_pos(state::SupplyBucketId::reserve_1) + 2].amount,
            400u);
  expect_kept_is_walked();
}

TEST_F(SupplyBoundedWalks, AStoreChangedBeyondWhatTheStoreLogsWalksOnce) {
  w.expect_no_supply_walks = false;
  ASSERT_TRUE(pay());
  // A pass of more rows than the log holds, none of which any bucket reads: followed, outside
  // a bracket and in another's.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(w.db->put_meta("rl:tx:many" + std::to_string(i), Bytes{'[', ']'}));
  ASSERT_TRUE(pay());
  ASSERT_TRUE(w.db->begin_atomic());
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(w.db->put_meta("rl:tx:more" + std::to_string(i), Bytes{'[', ']'}));
  ASSERT_TRUE(w.db->commit_atomic());
  ASSERT_TRUE(pay(1));
  EXPECT_EQ(walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
  // As many counted rows are more than the log holds.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(w.db->put_meta("reserve_6:many" + std::to_string(i), le16(0)));
  ASSERT_TRUE(pay());
  EXPECT_EQ(walks(), 1u);
  EXPECT_EQ(w.engine->supply_tracker.last_walk_cause(), "the store changed where the tracker could not follow it");
  ASSERT_TRUE(pay(1));
  EXPECT_EQ(walks(), 1u);
  // A write no journal saw: the fixture's own plant, after which it takes the totals again.
  auto a = w.db->get_account(key(0).id).value().value();
  a.balance -= 5;
  ASSERT_TRUE(state::raw_store(*w.db).insert(Tree::accounts, a.account_id.bytes, records::encode_account(a)));
  ASSERT_TRUE(state::raw_store(*w.db).insert(Tree::meta, bytes("reserve_4:x"), le16(5)));
  w.engine->supply_tracker.forget();
  ASSERT_TRUE(pay(2));
  EXPECT_EQ(walks(), 1u);
  expect_kept_is_walked();
}

TEST_F(SupplyBoundedWalks, TheSwitchedOffTrackerCountsItsWalks) {
  w.expect_no_supply_walks = false;
  w.engine->incremental_supply = false;
  ASSERT_TRUE(pay());
  EXPECT_EQ(walks(), 2u);
  EXPECT_EQ(w.engine->supply_tracker.last_walk_cause(), "incremental totals switched off");
}

// The Commons proposals as the Commons writes them: each one's record, and the index listing
// the open ones. A ballot rewrites its proposal's record alone.
std::string id_json(std::uint8_t n) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(n);
  return out + "]";
}
Bytes proposal_json(std::uint8_t n, int tally, bool refunded, u128 deposit = state::GOVERNANCE_PROPOSAL_BOND_VELKINS) {
  records::ProposalRecord p;
  p.proposal_id = b32(n);
  p.deposit_velkins = deposit;
  if (refunded) p.deposit_refunded_at = 77;
  p.ballot_count = static_cast<std::uint64_t>(tally);
  // In notice until long after the test ends: the Commons sweep has nothing to do with it.
  p.voting_opens_at = kGenesisTs + 100'000'000;
  p.voting_closes_at = p.voting_opens_at + 1'000'000;
  p.activation_at = p.voting_closes_at + 1'000'000;
  return bytes(records::encode_proposal_json(p));
}
Bytes index_json(const std::vector<std::uint8_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + id_json(ids[i]);
  return bytes(out + "]");
}
std::string proposal_key(std::uint8_t n) { return state::commons_proposal_key(b32(n)); }

TEST_F(SupplyBoundedWalks, CommonsProposalsAndBallotsMoveTheBondsByTheProposalWritten) {
  const std::string index = "commons/v1/proposal_index";
  std::vector<std::uint8_t> listed;
  ASSERT_TRUE(pay());
  // Proposals opened one by one, some written in another's bracket.
  for (std::uint8_t n = 1; n <= 40; ++n) {
    const bool bracket = n % 3 == 0;
    if (bracket) {
      ASSERT_TRUE(w.db->begin_atomic());
    }
    ASSERT_TRUE(w.db->put_meta(proposal_key(n), proposal_json(n, 0, false)));
    listed.push_back(n);
    ASSERT_TRUE(w.db->put_meta(index, index_json(listed)));
    if (bracket) {
      ASSERT_TRUE(w.db->commit_atomic());
    }
    auto paid = pay(n);
    ASSERT_TRUE(paid) << paid.error().message();
    expect_kept_is_walked();
  }
  EXPECT_EQ(state::compute_qv_supply_breakdown(*w.db).value().buckets[state::bucket_pos(state::SupplyBucketId::commons_proposal_bonds)].amount,
            40 * state::GOVERNANCE_PROPOSAL_BOND_VELKINS);
  // Ballots, refunds, a proposal taken out of the index with its record and one without, one
  // put back, and a record the index does not list.
  for (int r = 0; r < 60; ++r) {
    const std::uint8_t n = static_cast<std::uint8_t>(1 + (r * 7) % 40);
    switch (r % 10) {
      case 3: ASSERT_TRUE(w.db->put_meta(proposal_key(n), proposal_json(n, r, true))); break;
      case 5:
        std::erase(listed, n);
        ASSERT_TRUE(w.db->put_meta(index, index_json(listed)));
        if (r % 20 == 5) {
          ASSERT_TRUE(w.db->remove_meta(proposal_key(n)));
        }
        break;
      case 7:
        if (!std::count(listed.begin(), listed.end(), n)) {
          if (!w.db->get_meta(proposal_key(n)).value()) {
            ASSERT_TRUE(w.db->put_meta(proposal_key(n), proposal_json(n, r, false)));
          }
          listed.insert(listed.begin(), n);
          ASSERT_TRUE(w.db->put_meta(index, index_json(listed)));
        }
        break;
      case 8: ASSERT_TRUE(w.db->put_meta(proposal_key(200), proposal_json(200, r, false))); break;
      default: ASSERT_TRUE(w.db->put_meta(proposal_key(n), proposal_json(n, r, n % 11 == 0))); break;
    }
    ASSERT_TRUE(pay(r)) << r;
    expect_kept_is_walked();
  }
  // A listed record the walk refuses, and a repeated id: refused as the walk refuses them,
  // and followed again once mended.
  ASSERT_TRUE(w.db->put_meta(proposal_key(listed[0]), proposal_json(listed[0], 1, false, 7)));
  auto refused = pay();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), state::sum_commons_proposal_bonds(*w.db).error().message());
  ASSERT_TRUE(w.db->put_meta(proposal_key(listed[0]), proposal_json(listed[0], 2, false)));
  ASSERT_TRUE(pay());
  expect_kept_is_walked();
  auto twice = listed;
  twice.push_back(listed[1]);
  ASSERT_TRUE(w.db->put_meta(index, index_json(twice)));
  refused = pay();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "storage error: duplicate Commons proposal index");
  ASSERT_TRUE(w.db->put_meta(index, index_json(listed)));
  ASSERT_TRUE(pay());
  expect_kept_is_walked();

  // A ballot reads its one proposal, however many the index lists.
  ASSERT_GT(listed.size(), 30u);
  std::set<std::string> read;
  int reads = 0;
  ASSERT_TRUE(w.db->put_meta(proposal_key(listed[3]), proposal_json(listed[3], 99, false)));
  w.db->set_store_fault(state::StoreFault({}, [&](Tree t, state::ByteView k) {
    if (t == Tree::meta && text(k).starts_with("commons/v1/proposal/")) ++reads, read.insert(text(k));
    return std::optional<std::string>{};
  }));
  ASSERT_TRUE(pay());
  w.db->set_store_fault(state::StoreFault{});
  EXPECT_EQ(read, std::set<std::string>{proposal_key(listed[3])});
  EXPECT_LE(reads, 2);
  expect_kept_is_walked();
  EXPECT_EQ(walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
  EXPECT_EQ(w.engine->supply_tracker.verify_mismatches(), 0u) << w.engine->supply_tracker.first_mismatch();
}

// ---------------------------------------------------------------------------------------
// Random runs against the walk

const Bytes kSecret{'k', 'e', 'y'};

struct SupplyBoundedDifferential : ChildChainWorld {
  std::mt19937_64 rng;
  std::uint64_t pick(std::uint64_t n) { return rng() % n; }
  const DevKey& key(std::size_t i) { return keys[1 + i % 3]; }
  Bytes32 group{}, faucet{};
  std::vector<TxId> contracts;
  std::vector<Bytes32> anchors;
  std::set<std::string> meta_written;
  std::map<std::string, int> applied, planted;
  std::uint64_t expected_walks = 0;

  void SetUp() override {
    ChildChainWorld::SetUp();
    ASSERT_TRUE(w.db->remove_meta("verb_disabled:ScheduledPromise"));
    ASSERT_TRUE(w.db->put_meta("bound_anchor_activation_ts", Bytes{'1'}));
    // Every meta key written from here on, by a verb, a sweep or a plant.
    w.db->set_store_fault(state::StoreFault([this](state::StoreFault::Op, std::optional<Tree> t, state::ByteView k) {
      if (t == Tree::meta) meta_written.insert(text(k));
      return std::optional<std::string>{};
    }));
  }

  Transaction signed_tx(std::size_t from, std::vector<Action> actions, std::optional<std::size_t> cosigner = {}) {
    const Timestamp ts = now += 7;
    if (ts > parent_max + 200) jump(ts - 1);
    Transaction t = w.tx(key(from), std::move(actions), ts, parents);
    t.sender_public_key = key(from).public_key;
    w.sign(t, key(from));
    if (cosigner) {
      const auto sig = tesmir::test::checked(crypto::mldsa44::sign(key(*cosigner).secret_key, t.sighash(w.engine->genesis_params_root_or_zero())), "signing");
      t.signatures.push_back(TaggedSignature{1, key(*cosigner).public_key, Bytes(sig.begin(), sig.end())});
    }
    return t;
  }
  Result<void> run(Transaction t) {
    auto r = apply_transaction(*w.engine, t);
    if (r) {
      parents = std::vector<TxId>{t.tx_id};
      parent_max = std::max(parent_max, t.timestamp);
    }
    return r;
  }

  Action anchor(std::size_t s, std::size_t o) {
    BoundAnchorCreate a;
    a.creator_pubkey = key(s).public_key;
    a.release_condition = release_condition::Time{static_cast<std::uint64_t>(now + 7 + 20 + pick(60))};
    a.anchor_kind = AnchorKind::None;
    const auto h = crypto::sha256(kSecret);
    std::copy(h.begin(), h.end(), a.anchor_hash.begin());
    a.secret_custody = SecretCustody{1, 1, {"v"}, 0};
    a.release_currency = ReleaseCurrency::Qv;
    a.beneficiary.address = key(o).id;
    a.promise_id = b32(static_cast<std::uint8_t>(0x40 + pick(30)));
    a.income_delivery = IncomeDelivery::OnChainQV;
    a.proof_deadline = static_cast<std::uint64_t>(now + 7 + 10);
    const auto message = tesmir::test::checked(bound_anchor_binding_message(a), "binding message");
    const Bytes32 domain = w.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(key(s).secret_key, signed_bytes), "signing");
    a.pq_binding_sig = Bytes(sig.begin(), sig.end());
    anchors.push_back(a.promise_id);
    return Action(a);
  }

  // One random transaction of one family.
  std::pair<std::string, Result<void>> step() {
    const std::size_t s = pick(3), o = (s + 1 + pick(2)) % 3;
    switch (pick(12)) {
      case 0: {
        TimeLockCreate c;
        c.recipient = key(o).public_key;
        c.amount = 1 + pick(500);
        c.unlock_at = now + 20 + static_cast<Timestamp>(pick(200));
        return {"lock", run(signed_tx(s, {Action(c)}))};
      }
      case 1: {
        auto locks = state::timelocks_by_recipient(*w.db, key(s).id).value();
        for (const auto& l : locks)
          if (l.unlock_at <= now && std::holds_alternative<records::timelock_status::Pending>(l.status))
            return {"claim lock", run(signed_tx(s, {Action(TimeLockClaim{l.id})}))};
        break;
      }
      case 2: {
        const std::uint64_t n = 1 + pick(30);
        return {"fund faucet", run(signed_tx(s, {Action(GroupFaucetFund{faucet, n})}))};
      }
      case 3: {
        GroupFaucetClaim c;
        c.faucet_id = faucet;
        c.amount_velkins = 1 + pick(12);
        return {"faucet claim", run(signed_tx(s, {Action(c)}))};
      }
      case 4: {
        ContractOpen c;
        c.counterparty = key(o).id;
        c.max_exposure = 1 + pick(40);
        c.collateral_mode = CollateralMode::Full;
        c.collateral = c.max_exposure;
        c.settlement_bond = 1 + pick(5);
        c.close_by = now + 7 + static_cast<Timestamp>(pick(60));
        Transaction t = signed_tx(s, {Action(c)}, o);
        const TxId id = t.tx_id;
        auto r = run(std::move(t));
        if (r) contracts.push_back(id);
        return {"contract", std::move(r)};
      }
      case 5: {
        if (contracts.empty()) break;
        const TxId id = contracts[pick(contracts.size())];
        return {"force close", run(signed_tx(s, {Action(ContractForceClose{id})}))};
      }
      case 6: {
        ScheduledPromise p;
        p.promise_id = b32(static_cast<std::uint8_t>(0xC0 + pick(60)));
        p.total_amount_velkins = 3 + pick(30);
        p.num_distributions = 3;
        p.period_secs = 20;
        p.first_distribution_epoch = static_cast<std::uint64_t>(now + 7 + static_cast<Timestamp>(pick(40)));
        p.recipient = key(o).id;
        p.residual = key(s).id;
        return {"promise", run(signed_tx(s, {Action(p)}))};
      }
      case 7:
        return {"anchor", run(signed_tx(s, {anchor(s, o)}))};
      case 8: {
        if (anchors.empty()) break;
        const Bytes32 id = anchors[pick(anchors.size())];
        return {"release", run(signed_tx(s, {Action(BoundAnchorRelease{id, kSecret, key(o).id})}))};
      }
      case 9:
        return {"enrol", run(signed_tx(s, {pick(2) ? Action(EnrollOperator{1'000'000'000 + pick(1000), {}})
                                                   : Action(WithdrawOperatorEnrollment{})}))};
      case 10: {
        const std::string id = crypto::hex_encode(b32(static_cast<std::uint8_t>(pick(250))));
        json::Object o2;
        o2.set("subject_id", id);
        o2.set("mode", "SAFETY");
        o2.set("funding", "TERM");
        o2.set("size_ceiling_bytes", json::Value(std::uint64_t{100}));
        o2.set("content_root", crypto::hex_encode(b32(0xcc)));
        o2.set("escrow_velkins", json::Value(std::uint64_t{1 + pick(5000)}));
        o2.set("funding_term_years", json::Value(std::uint64_t{1}));
        return {"storage", run(signed_tx(s, {record("storage_commitment", id, json::to_string(json::Value(std::move(o2))))}))};
      }
      default: break;
    }
    return {"transfer", run(signed_tx(s, {transfer(key(o).id, 1 + pick(100))}))};
  }

  // Rows of every reading rule written between transactions, outside any bracket: what the
  // walk skips (lenient and tolerant rows, odd lengths in the prefix collections), what it
  // counts, and what it refuses (which the tracker leaves to a walk).
  void plant() {
    const Bytes junk{0xFF, 0x00, 0x13};
    const Bytes32 k = b32(static_cast<std::uint8_t>(pick(256)));
    switch (pick(9)) {
      case 0: ASSERT_TRUE(w.db->journaled_put(Tree::grants, k, junk)); ++planted["lenient"]; break;
      case 1: ASSERT_TRUE(w.db->journaled_put(Tree::claims, k, junk)); ++planted["lenient"]; break;
      case 2: ASSERT_TRUE(w.db->journaled_put(Tree::credit_facilities, k, junk)); ++planted["lenient"]; break;
      case 3: ASSERT_TRUE(w.db->journaled_put(Tree::relics, k, junk)); ++planted["tolerant"]; break;
      case 4: ASSERT_TRUE(w.db->journaled_put(Tree::receive_consent_offers, k, junk)); ++planted["tolerant"]; break;
      case 5: ASSERT_TRUE(w.db->put_meta("storage_stake:odd" + std::to_string(pick(9)), Bytes(15, 1))); ++planted["odd length"]; break;
      case 6: ASSERT_TRUE(w.db->put_meta("scheduled_promise:odd", junk)); ++planted["tolerant"]; break;
      case 7: {
        // A strict row the walk refuses: the transaction after it is refused with the walk's
        // refusal, and the one after the row is gone again takes the totals from a walk.
        ASSERT_TRUE(w.db->journaled_put(Tree::providers, k, junk));
        auto r = run(signed_tx(0, {transfer(key(1).id, 1)}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
        ASSERT_TRUE(w.db->journaled_remove(Tree::providers, k));
        ASSERT_TRUE(run(signed_tx(0, {transfer(key(1).id, 1)})));
        expected_walks += 2;
        ++planted["strict"];
        break;
      }
      default: {
        // Value moved from an account into a reserve bucket.
        auto a = w.db->get_account(key(0).id).value().value();
        const u128 v = 1 + pick(100);
        a.balance -= v;
        ASSERT_TRUE(w.db->put_account(a));
        ASSERT_TRUE(w.db->put_meta("reserve_" + std::to_string(1 + pick(32)) + ":p" + std::to_string(pick(4)), le16(v)));
        ++planted["counted"];
      }
    }
  }

  // The tracker's breakdown and xQV total of the store as it is, against the walks': equal,
  // or refused alike (the QV walk's refusal first).
  void expect_tracker_is_walk(const std::string& where) {
    auto kept = w.engine->supply_tracker.kept_breakdown(*w.db);
    ASSERT_TRUE(kept) << where << ": nothing kept";
    auto walked = state::compute_qv_supply_breakdown(*w.db);
    auto xqv = compute_total_xqv_in_existence(*w.db);
    if (!walked || !xqv) {
      ASSERT_FALSE(*kept) << where;
      EXPECT_EQ(kept->error(), walked ? xqv.error() : walked.error()) << where;
      return;
    }
    ASSERT_TRUE(*kept) << where << ": " << kept->error().message();
    EXPECT_EQ((*kept)->first, *walked) << where;
    EXPECT_EQ((*kept)->second, *xqv) << where;
  }
};

TEST_F(SupplyBoundedDifferential, RandomRunsOfSeveralFamiliesKeepTheWalksTotalsAfterEveryTransaction) {
  w.expect_no_supply_walks = false;  // counted here: only the refused rows walk
  CreateGroupAction g;
  g.group_id = group = b32(0x81);
  for (std::size_t i = 0; i < 3; ++i) g.members.push_back(key(i).public_key);
  g.spend_threshold = g.admin_threshold = 1;
  g.dissolvable = true;
  ASSERT_TRUE(run(signed_tx(0, {Action(g)})));
  GroupFaucetCreate f;
  f.faucet_id = faucet = b32(0x11);
  f.owner_pubkey = key(0).public_key;
  f.membership_group = group;
  f.per_member_ration_velkins = 25;
  f.ration_epoch_seconds = 300;
  ASSERT_TRUE(run(signed_tx(0, {Action(f)})));
  std::map<bool, int> outcomes;
  for (std::uint64_t seed : {7u, 8u}) {
    rng.seed(seed);
    for (int n = 0; n < 90; ++n) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(n);
      if (pick(4) == 0) {
        plant();
        expect_tracker_is_walk(where + " after a plant");
      }
      auto [kind, r] = step();
      ++outcomes[r.has_value()];
      if (r) ++applied[kind];
      expect_tracker_is_walk(where + " " + kind + (r ? " applied" : " refused: " + r.error().message()));
    }
  }
  EXPECT_EQ(w.engine->supply_tracker.walks(), expected_walks) << w.engine->supply_tracker.last_walk_cause();
  EXPECT_EQ(w.engine->supply_tracker.verify_mismatches(), 0u) << w.engine->supply_tracker.first_mismatch();
  EXPECT_GT(outcomes[true], 60);
  for (const char* kind : {"lock", "claim lock", "fund faucet", "faucet claim", "contract", "force close", "promise",
                           "anchor", "release", "enrol", "storage", "transfer"})
    EXPECT_GT(applied[kind], 0) << kind << " was never applied";
  for (const char* kind : {"lenient", "tolerant", "odd length", "strict", "counted"})
    EXPECT_GT(planted[kind], 0) << kind << " was never planted";
  // Every meta key the run wrote is one the table names.
  for (const std::string& k : meta_written)
    EXPECT_NE(state::supply_place(Tree::meta, bytes(k)).role, SupplyPlace::Role::unnamed) << k;
  EXPECT_GT(meta_written.size(), 20u);
}

// At the top of the range: a saturating bucket clamps the running total, later saturating
// buckets record nothing, and the first overflow-checked bucket with anything in it refuses;
// the tracker answers each state as the walk does, refusal text included.
TEST_F(SupplyBoundedDifferential, TheSaturatingAndCheckedModesAtTheTopOfTheRange) {
  w.expect_no_supply_walks = false;
  ASSERT_TRUE(run(signed_tx(0, {transfer(key(1).id, 1)})));
  records::Account huge;
  huge.account_id = AccountId{b32(0xE7)};
  huge.auth_policy = auth_policy::SingleSig{Bytes(1312, 9)};
  huge.balance = U128_MAX - 1'000;
  huge.xqv_amount = U128_MAX - 5;
  records::Account second = huge;
  second.account_id = AccountId{b32(0xE8)};
  second.balance = 0;
  second.xqv_amount = 6;
  ASSERT_TRUE(w.db->put_account(huge));
  ASSERT_TRUE(w.db->put_account(second));
  expect_tracker_is_walk("a balance at the top");
  auto b = state::compute_qv_supply_breakdown(*w.db).value();
  EXPECT_EQ(b.total, U128_MAX);
  EXPECT_EQ(b.buckets[state::bucket_pos(state::SupplyBucketId::timelocks_non_terminal)].amount, 0u);
  // The xQV total overflows: the walk refuses, and so does the tracker, after the QV total.
  auto refused = run(signed_tx(0, {transfer(key(1).id, 1)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "arithmetic overflow: account xQV holdings sum (xQV bucket 1) would overflow");
  second.xqv_amount.reset();
  ASSERT_TRUE(w.db->put_account(second));
  // Saturated, the total holds still: a transfer keeps it.
  ASSERT_TRUE(run(signed_tx(0, {transfer(key(1).id, 1)})));
  expect_tracker_is_walk("saturated");
  // Anything in an overflow-checked bucket now refuses.
  ASSERT_TRUE(w.db->put_meta("reserve_5:top", le16(1)));
  expect_tracker_is_walk("a reserve above the top");
  refused = run(signed_tx(0, {transfer(key(1).id, 1)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "arithmetic overflow: conservation bucket reserve_5 reserve sum would overflow");
  // Both gone again: the run goes on as before.
  ASSERT_TRUE(w.db->remove_meta("reserve_5:top"));
  ASSERT_TRUE(w.db->journaled_remove(Tree::accounts, huge.account_id.bytes));
  ASSERT_TRUE(w.db->journaled_remove(Tree::accounts, second.account_id.bytes));
  ASSERT_TRUE(run(signed_tx(0, {transfer(key(1).id, 1)})));
  expect_tracker_is_walk("back in range");
  EXPECT_EQ(w.engine->supply_tracker.walks(), 0u) << w.engine->supply_tracker.last_walk_cause();
  EXPECT_EQ(w.engine->supply_tracker.verify_mismatches(), 0u) << w.engine->supply_tracker.first_mismatch();
}

}  // namespace
}  // namespace supply_bounded_cases
}  // namespace tesmir::engine::testing
