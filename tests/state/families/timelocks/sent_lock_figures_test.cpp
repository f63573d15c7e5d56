// The kept figures of each account's pending sent locks against the strict walk they replace,
// over random histories on the development genesis: locks created, claimed, cancelled, sold
// and bought, reclaimed once expired, moved on by the sweeps as the clock jumps, planted in
// every status, with brackets rolled back, a restart, and a store written before the figures
// existed. After every step each account's kept figures are the walk's, and no read fell
// back to the walk.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace sent_lock_figures_cases {

namespace st = records::timelock_status;

template <std::size_t... I>
records::TimeLockStatus nth_status(std::size_t n, std::index_sequence<I...>) {
  records::TimeLockStatus out;
  ((n == I ? (out = records::TimeLockStatus(std::in_place_index<I>), 0) : 0), ...);
  return out;
}
constexpr std::size_t kStatuses = std::variant_size_v<records::TimeLockStatus>;

TimeLockId lock_id(const Bytes32& id) { return TimeLockId{TxId{id}}; }

class History {
 public:
  explicit History(std::uint64_t seed) : rng_(seed) {}
  World w;
  Timestamp now = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  std::uint8_t jumps = 0;

  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  const DevKey& key() { return w.keys[pick(4)]; }

  // Every account that sends or may send, and one that never does.
  std::vector<AccountId> accounts() const {
    std::vector<AccountId> out;
    for (const auto& k : w.keys) out.push_back(k.id);
    out.push_back(AccountId{Bytes32{0x77}});
    return out;
  }
  std::vector<Bytes32> lock_ids() const {
    std::vector<Bytes32> out;
    auto all = state::iter_readable_timelocks(*w.db);
    EXPECT_TRUE(all);
    if (all)
      for (const auto& l : *all) out.push_back(l.id.bytes);
    return out;
  }

  void jump(Timestamp t) {
    Transaction tx;
    tx.tx_id = TxId{crypto::blake3(std::string_view("figures jump"))};
    tx.tx_id.bytes[0] = ++jumps;
    tx.tx_id.bytes[1] = static_cast<std::uint8_t>(t);
    tx.timestamp = t;
    tx.parents = parents ? *parents : w.tips();
    dag::Vertex v;
    v.transaction = tx;
    ASSERT_TRUE(w.db->put_vertex(v));
    parents = std::vector<TxId>{tx.tx_id};
    now = t;
  }
  // One signed transaction through the driver; a refusal is part of a history too.
  void send(const DevKey& from, Action a) {
    now += 1;
    const Transaction tx = w.tx(from, {std::move(a)}, now, parents);
    if (apply_transaction(*w.engine, tx)) parents = std::vector<TxId>{tx.tx_id};
  }

  // A lock of any status written by the store's writer, as the family's other verbs and the
  // sweeps write them, in a bracket that commits.
  void plant(int i) {
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string_view("figures lock"));
    l.id.bytes[0] = static_cast<std::uint8_t>(pick(256));
    l.id.bytes[1] = static_cast<std::uint8_t>(i);
    l.sender = key().id;
    l.recipient_account_id = pick(5) == 0 ? l.sender : key().id;
    l.recipient_key = Bytes(1312, 0x42);
    l.amount = 1 + pick(90'000);
    l.created_at = now - static_cast<Timestamp>(pick(100));
    l.unlock_at = now + static_cast<Timestamp>(pick(400));
    if (pick(3) == 0) l.claim_window_secs = pick(300);
    l.status = pick(2) == 0 ? records::TimeLockStatus(st::Pending{}) : nth_status(pick(kStatuses), std::make_index_sequence<kStatuses>{});
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(l.sender);
    ASSERT_TRUE(a && *a);
    records::Account acc = **a;
    acc.balance -= l.amount;
    ASSERT_TRUE(w.db->put_account(acc));
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }

  // One random step of a history.
  void step(int i) {
    const auto ids = lock_ids();
    const Bytes32 some = ids.empty() ? Bytes32{} : ids[pick(ids.size())];
    switch (pick(9)) {
      case 0:
      case 1: {
        TimeLockCreate c;
        const DevKey& to = key();
        c.recipient = to.public_key;
        c.amount = 1 + pick(50'000);
        c.unlock_at = now + 2 + static_cast<Timestamp>(pick(300));
        if (pick(2) == 0) c.cancellation_window_secs = static_cast<std::uint32_t>(pick(600));
        send(key(), Action(std::move(c)));
        break;
      }
      case 2: send(key(), Action(TimeLockClaim{lock_id(some)})); break;
      case 3: send(key(), Action(CancelTimeLock{lock_id(some)})); break;
      case 4: send(key(), Action(ReclaimExpiredLock{lock_id(some)})); break;
      case 5: send(key(), Action(TimeLockSell{lock_id(some), 1 + pick(1'000)})); break;
      case 6: send(key(), Action(TimeLockBuy{lock_id(some), key().public_key})); break;
      case 7: plant(i); break;
      default: {
        // The clock moves on: the sweeps of the next transaction find what fell due.
        jump(now + 1 + static_cast<Timestamp>(pick(250)));
        Transfer t;
        t.to = key().id;
        t.amount = 1;
        send(key(), Action(std::move(t)));
        break;
      }
    }
  }

  void expect_figures_are_the_walk(std::string_view phase) {
    SCOPED_TRACE(phase);
    for (const AccountId& a : accounts()) {
      auto kept = state::sent_lock_figures(*w.db, a);
      auto walked = state::walk_sent_lock_figures(*w.db, a);
      ASSERT_TRUE(kept) << kept.error().message();
      ASSERT_TRUE(walked) << walked.error().message();
      ASSERT_EQ(*kept, *walked) << a.to_b58();
      pending += kept->pending_count;
    }
  }

  std::uint64_t pending = 0;

 private:
  std::mt19937_64 rng_;
};

// Drops every kept figure and their mark, as a store written before the figures existed.
void drop_figures(state::StateDb& db) {
  std::vector<Bytes> keys;
  ASSERT_TRUE(db.scan_prefix(state::Tree::timelock_by_account, Bytes{0x02}, [&](state::ByteView k, state::ByteView) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  ASSERT_FALSE(keys.empty());
  for (const Bytes& k : keys) ASSERT_TRUE(state::raw_store(db).remove(state::Tree::timelock_by_account, k));
}

TEST(RpcScaleSentLockFigures, DerivedFiguresAreTheWalkOverRandomHistories) {
  for (std::uint64_t seed : {5u, 6u}) {
    SCOPED_TRACE(seed);
    History h(seed);
    ASSERT_GE(h.w.keys.size(), 4u);
    // As the node's start-up does.
    ASSERT_TRUE(state::ensure_lock_account_index(*h.w.db));
    // Counted by the store, over both of its openings.
    std::uint64_t walks = 0, since = state::sent_lock_figure_walks(*h.w.db);
    h.expect_figures_are_the_walk("genesis");
    for (int i = 0; i < 120; ++i) {
      h.step(i);
      if (::testing::Test::HasFatalFailure()) return;
      h.expect_figures_are_the_walk("step " + std::to_string(i));

      if (i == 40) {
        // A bracket rolled back takes its figures with it.
        ASSERT_TRUE(h.w.db->begin_atomic());
        for (const Bytes32& id : h.lock_ids())
          ASSERT_TRUE(state::transition_timelock(*h.w.db, id, [](state::ByteView) { return state::AtomicRewrite::remove(); }));
        ASSERT_TRUE(h.w.db->rollback_atomic());
        h.expect_figures_are_the_walk("after a rollback");
      }
      if (i == 60) {
        walks += state::sent_lock_figure_walks(*h.w.db) - since;
        h.w.close();
        h.w.open();
        since = state::sent_lock_figure_walks(*h.w.db);
        h.expect_figures_are_the_walk("after a restart");
      }
      if (i == 80) {
        // The next lock write builds them again, in its bracket.
        drop_figures(*h.w.db);
        ASSERT_FALSE(*state::sent_lock_figures_built(*h.w.db));
        ASSERT_TRUE(state::ensure_lock_account_index(*h.w.db));
        ASSERT_TRUE(*state::sent_lock_figures_built(*h.w.db));
        h.expect_figures_are_the_walk("rebuilt");
      }
    }
    walks += state::sent_lock_figure_walks(*h.w.db) - since;
    EXPECT_EQ(walks, 0u) << "a read walked the locks";
    EXPECT_GT(h.pending, 100u) << "the histories held pending locks";
  }
}

}  // namespace sent_lock_figures_cases
}  // namespace
}  // namespace tesmir::engine::testing
