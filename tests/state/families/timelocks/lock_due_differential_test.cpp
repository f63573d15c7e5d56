// The older lock sweeps reading their due indexes against the full walks they replace: the
// same random lock histories (deliveries, rolls, acceptance and claim windows, e-mail locks,
// cancellation notices, executor withdrawals, destinations that cannot be paid) planted in two
// copies of the development genesis, one of them walking every lock and every withdrawal on
// every transaction. Both must write the same records, byte for byte, in key order.
#include <gtest/gtest.h>

#include <random>

#include "dag/vertex.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/engine/due_indexes.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace lock_due_differential_cases {

namespace st = records::timelock_status;

Bytes marker(std::uint8_t first) {
  Bytes m(33, 0x21);
  m[0] = first;
  return m;
}

// One random lock (and, for an executor-managed one, its pending withdrawal) of a history.
void plant(World& w, std::mt19937_64& rng, Timestamp t0, int i, const AccountId& zero_key,
           const std::optional<AccountId>& recipient = std::nullopt) {
  const DevKey& from = w.keys[static_cast<std::size_t>(i) % 2];
  records::TimeLockContract l;
  l.id.bytes = crypto::blake3(std::string_view("differential lock"));
  l.id.bytes[0] = static_cast<std::uint8_t>(rng());
  l.id.bytes[1] = static_cast<std::uint8_t>(i);
  l.sender = from.id;
  l.recipient_key = Bytes(1312, 0x42);
  l.amount = 1 + rng() % 90'000;
  l.created_at = t0 - static_cast<Timestamp>(rng() % 200);
  l.unlock_at = t0 + static_cast<Timestamp>(rng() % 1'500);
  l.status = st::Pending{};
  const std::uint64_t kind = rng() % 9;
  const std::uint64_t to = rng() % 6;
  l.recipient_account_id = to == 0 ? zero_key : to == 1 ? AccountId{Bytes32{0x77}} : w.keys[2 + to % 2].id;
  if (recipient) l.recipient_account_id = *recipient;
  if (rng() % 3 == 0) l.maturity_acceptance_window_secs = rng() % 400;
  if (rng() % 3 == 0) l.claim_window_secs = rng() % 3 == 0 ? 0 : rng() % 600;
  if (rng() % 4 == 0) {
    const std::uint64_t u = rng() % 4;
    if (u == 0) l.unclaimed_action = unclaimed_action::RevertToSender{};
    else if (u == 1) l.unclaimed_action = unclaimed_action::Escheat{};
    else l.unclaimed_action = unclaimed_action::ForwardTo{u == 2 ? w.keys[3].id : zero_key};
  }
  std::optional<records::ExecutorWithdrawalRecord> withdrawal;
  switch (kind) {
    case 0:
      l.auto_renew = true;
      if (rng() % 5 != 0) l.term_seconds = 1 + rng() % 300;
      break;
    case 1:
      l.lock_marker = marker(0xC5);
      l.claim_window_secs = rng() % 500;
      if (rng() % 5 != 0) l.unclaimed_action = unclaimed_action::RevertToSender{};
      break;
    case 2: l.lock_marker = marker(0xC6); break;
    case 3: l.claim_policy = 5; break;
    case 4: {
      const Timestamp given = t0 - static_cast<Timestamp>(rng() % 100);
      l.auto_renew = true;
      l.term_seconds = 60;
      l.status = st::CancelNoticeGiven{given, given + static_cast<Timestamp>(rng() % 1'200)};
      break;
    }
    case 5: {
      l.lock_type = "M";
      const Timestamp fin = t0 + static_cast<Timestamp>(rng() % 1'200);
      l.status = st::PendingExecutor{t0, fin};
      records::ExecutorWithdrawalRecord r;
      r.lock_id = crypto::hex_encode(l.id.bytes);
      r.destination = (rng() % 5 == 0 ? AccountId{Bytes32{0x78}} : w.keys[2].id).to_b58();
      r.amount_velkins = static_cast<std::uint64_t>(l.amount) / (1 + rng() % 2);
      r.submitted_at = t0;
      r.finalize_at = fin;
      r.status = rng() % 6 == 0 ? "Finalized" : "PendingExecutor";
      withdrawal = r;
      break;
    }
    default: break;
  }
  auto a = w.db->get_account(from.id);
  ASSERT_TRUE(a && *a);
  records::Account acc = **a;
  acc.balance -= l.amount;
  ASSERT_TRUE(w.db->put_account(acc));
  ASSERT_TRUE(state::put_timelock(*w.db, l));
  if (withdrawal) {
    const Bytes key(withdrawal->lock_id.begin(), withdrawal->lock_id.end());
    ASSERT_TRUE(state::put_executor_withdrawal(*w.db, key, *withdrawal));
  }
}

AccountId place_zero_key(World& w) {
  records::Account z;
  z.account_id.bytes.fill(0x5A);
  z.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  EXPECT_TRUE(w.db->put_account(z));
  return z.account_id;
}

// The node-rewards seat of the development genesis.
AccountId seat_of(const World& w) {
  auto raw = w.db->get_meta("node_rewards_seat_account_id");
  EXPECT_TRUE(raw && *raw && (*raw)->size() == 32);
  AccountId seat{};
  if (raw && *raw && (*raw)->size() == 32) std::copy((*raw)->begin(), (*raw)->end(), seat.bytes.begin());
  return seat;
}

// Planted histories of `count` locks (every `seat_every`-th one to the node-rewards seat when
// set), then forty transactions each applied to both worlds, which must end every step alike.
// A store written before the seat's index existed: the index tree empty, its built mark gone.
void drop_seat_index(World& w) {
  std::vector<Bytes> keys;
  ASSERT_TRUE(w.db->scan_prefix(state::Tree::seat_lock_due, {}, [&](state::ByteView k, state::ByteView) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  for (const Bytes& k : keys) ASSERT_TRUE(w.db->journaled_remove(state::Tree::seat_lock_due, k));
}

void run_differential(std::uint64_t seed, int count, int seat_every, World& indexed, World& walked,
                      bool drop_seat = false) {
  ASSERT_GE(indexed.keys.size(), 4u);
  walked.engine->sweep_full_walks = true;
  Timestamp now = kGenesisTs + 20;
  for (World* w : {&indexed, &walked}) {
    std::mt19937_64 rng(seed);
    const AccountId zero_key = place_zero_key(*w);
    const AccountId seat = seat_of(*w);
    for (int i = 0; i < count; ++i)
      plant(*w, rng, now, i, zero_key, seat_every && i % seat_every == 0 ? std::optional(seat) : std::nullopt);
    w->engine->supply_tracker.forget();
  }
  if (drop_seat) drop_seat_index(indexed);
  ASSERT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*walked.db));

  std::mt19937_64 rng(seed * 7);
  std::optional<std::vector<TxId>> parents;
  for (int step = 0; step < 40; ++step) {
    now += 1 + static_cast<Timestamp>(rng() % 70);
    const DevKey& from = indexed.keys[2 + rng() % 2];
    Transaction jump;
    jump.tx_id = TxId{crypto::blake3(std::string_view("differential jump"))};
    jump.tx_id.bytes[0] = static_cast<std::uint8_t>(step);
    jump.timestamp = now;
    jump.parents = parents ? *parents : indexed.tips();
    dag::Vertex v;
    v.transaction = jump;
    ASSERT_TRUE(indexed.db->put_vertex(v));
    ASSERT_TRUE(walked.db->put_vertex(v));
    parents = std::vector<TxId>{jump.tx_id};
    const Transaction tx = indexed.tx(from, {transfer(indexed.keys[1].id, 1 + rng() % 10)}, now, parents);
    auto ri = apply_transaction(*indexed.engine, tx);
    auto rw = apply_transaction(*walked.engine, tx);
    ASSERT_EQ(ri.has_value(), rw.has_value()) << step;
    if (!ri) {
      EXPECT_EQ(ri.error().message(), rw.error().message());
      continue;
    }
    parents = std::vector<TxId>{tx.tx_id};
    ASSERT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*walked.db)) << "after step " << step;
  }
}

TEST(LockSweepDueIndex, RandomLockHistoriesWriteTheSameRecordsAsTheFullWalks) {
  for (std::uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    World indexed, walked;
    run_differential(seed, 120, 0, indexed, walked);
    if (HasFatalFailure()) return;
    // Something of every kind moved on the way.
    auto locks = state::iter_all_timelocks(*indexed.db);
    ASSERT_TRUE(locks);
    std::set<std::size_t> statuses;
    for (const auto& l : *locks) statuses.insert(l.status.index());
    for (std::size_t s : {1u, 10u, 11u, 13u}) EXPECT_TRUE(statuses.contains(s)) << "no lock ended in status " << s;
  }
}

// Locks to the node-rewards seat of every kind (claim windows, claim policies, e-mail markers,
// notices) are claimed into the pool when the full walk claims them.
TEST(LockSweepDueIndex, SeatLocksOfEveryKindAreClaimedAsTheFullWalkClaimsThem) {
  for (std::uint64_t seed : {21u, 22u}) {
    SCOPED_TRACE(seed);
    World indexed, walked;
    // The second history starts from a store whose seat index was never built.
    run_differential(seed, 80, 2, indexed, walked, seed == 22);
    if (HasFatalFailure()) return;
    const AccountId seat = seat_of(indexed);
    auto locks = state::iter_all_timelocks(*indexed.db);
    ASSERT_TRUE(locks);
    std::size_t claimed_for_seat = 0;
    for (const auto& l : *locks)
      if (l.recipient_account_id == seat && std::holds_alternative<st::Claimed>(l.status)) ++claimed_for_seat;
    EXPECT_GT(claimed_for_seat, 10u);
  }
}

}  // namespace lock_due_differential_cases
}  // namespace
}  // namespace tesmir::engine::testing
