// The executor withdrawals by submission time: the rate window read from the index counts
// exactly what the walk of every withdrawal record counts. Random submissions (a lock keeps one
// record, so a resubmission moves it), status changes, rollbacks, records an older store holds
// without entries and a rebuild midway; then the entries a faulty store can leave.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores_fixture.hpp"

namespace tesmir::state::test {
namespace {

using records::ExecutorWithdrawalRecord;
constexpr Timestamp kDay = 86'400;

std::string counted(const Result<std::uint32_t>& n) { return n ? std::to_string(*n) : "error " + n.error().message(); }

std::vector<std::pair<Bytes, Bytes>> rate_entries(const StateDb& db) {
  auto all = db.scan_prefix_collect(Tree::executor_withdrawal_submitted, ByteView{});
  EXPECT_TRUE(all);
  return all ? *all : std::vector<std::pair<Bytes, Bytes>>{};
}
void drop_rate_index(StateDb& db) {
  for (const auto& [k, v] : rate_entries(db)) ASSERT_TRUE(raw_store(db).remove(Tree::executor_withdrawal_submitted, k));
}
void build_rate_index(StateDb& db) {
  ASSERT_TRUE(db.begin_atomic());
  auto r = ensure_executor_rate_index(db);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(db.commit_atomic());
}

TEST(ExecutorRateIndex, TheWindowMatchesTheWalkOnRandomHistories) {
  StoreDb db;
  std::mt19937_64 rng(36);
  const Timestamp t0 = 1'800'000'000;
  std::vector<std::string> keys;
  for (std::uint8_t i = 1; i <= 12; ++i) keys.push_back(crypto::hex_encode(id32(i)));
  std::vector<Timestamp> times;  // every submission time ever stored
  Timestamp clock = t0;
  const auto record = [&](const std::string& key) {
    ExecutorWithdrawalRecord w;
    w.lock_id = key;
    w.destination = "executor";
    w.amount_velkins = rng() % 1'000 + 1;
    w.submitted_at = clock - static_cast<Timestamp>(rng() % 3'000);
    w.finalize_at = w.submitted_at + kDay;
    w.status = "PendingExecutor";
    return w;
  };
  const auto compare = [&](const char* phase) {
    std::vector<std::uint64_t> nows = {0, 100, static_cast<std::uint64_t>(kDay), static_cast<std::uint64_t>(clock),
                                       static_cast<std::uint64_t>(clock + 3 * kDay),
                                       static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::min() + 5)};
    // A record exactly a day old counts, one a second older does not.
    for (Timestamp t : times)
      for (Timestamp d : {kDay - 1, kDay, kDay + 1}) nows.push_back(static_cast<std::uint64_t>(t + d));
    for (std::uint64_t now : nows)
      ASSERT_EQ(counted(executor_withdrawals_in_rate_window(*db, now)), counted(iter_executor_withdrawals(*db, now)))
          << phase << " at " << static_cast<Timestamp>(now);
  };
  int moved = 0;
  for (int step = 0; step < 150; ++step) {
    clock += static_cast<Timestamp>(rng() % 40'000);
    // Steps 0-14 and 80-99: a store written before the index, whose rows carry no entries.
    const bool older = step < 15 || (step >= 80 && step < 100);
    if (step == 80) drop_rate_index(*db);
    if (step == 15 || step == 100) build_rate_index(*db);
    const std::string& key = keys[rng() % keys.size()];
    ExecutorWithdrawalRecord w = record(key);
    if (older) {
      ASSERT_TRUE(raw_store(*db).insert(Tree::executor_withdrawals, v(key), wire::encode(w)));
      times.push_back(w.submitted_at);
    } else if (rng() % 4 == 0) {
      // The veto or the sweep: the status changes, the submission time stays.
      auto stored = get_executor_withdrawal(*db, v(key));
      ASSERT_TRUE(stored);
      if (*stored) {
        w = **stored;
        w.status = rng() % 2 ? "Cancelled" : "Finalized";
      }
      ASSERT_TRUE(put_executor_withdrawal(*db, v(key), w));
      times.push_back(w.submitted_at);
    } else {
      const bool rolled_back = rng() % 5 == 0;
      ASSERT_TRUE(db->begin_atomic());
      if (auto stored = get_executor_withdrawal(*db, v(key)); stored && *stored) ++moved;
      ASSERT_TRUE(put_executor_withdrawal(*db, v(key), w));
      std::optional<ExecutorWithdrawalRecord> second;
      if (rng() % 2) {
        const std::string& other = keys[rng() % keys.size()];
        second = record(other);
        ASSERT_TRUE(put_executor_withdrawal(*db, v(other), *second));
      }
      if (rolled_back) {
        ASSERT_TRUE(db->rollback_atomic());
      } else {
        ASSERT_TRUE(db->commit_atomic());
        times.push_back(w.submitted_at);
        if (second) times.push_back(second->submitted_at);
      }
    }
    compare(older ? "older" : "indexed");
  }
  EXPECT_GT(moved, 20) << "locks were resubmitted";
  // The writer kept exactly what a build files.
  const auto kept = rate_entries(*db);
  EXPECT_GT(kept.size(), 10u);
  drop_rate_index(*db);
  build_rate_index(*db);
  EXPECT_EQ(rate_entries(*db), kept);
}

TEST(ExecutorRateIndex, AFaultyEntryInTheWindowIsAStorageError) {
  const Timestamp now = 1'800'000'000;
  const std::string key = crypto::hex_encode(id32(1));
  const std::string fault = "error storage error: executor withdrawal rate index entry does not match its record";
  struct Case {
    const char* name;
    std::function<void(StateDb&)> corrupt;
    std::string indexed;
    bool walk_refuses;
  };
  const Case cases[] = {
      {"the record is gone", [&](StateDb& d) { ASSERT_TRUE(raw_store(d).remove(Tree::executor_withdrawals, v(key))); },
       fault, false},
      {"the record does not decode", [&](StateDb& d) { ASSERT_TRUE(raw_store(d).insert(Tree::executor_withdrawals, v(key), b("x"))); },
       fault, true},
      {"the record names another time",
       [&](StateDb& d) {
         ExecutorWithdrawalRecord w;
         w.lock_id = key;
         w.submitted_at = now - 10;
         ASSERT_TRUE(raw_store(d).insert(Tree::executor_withdrawals, v(key), wire::encode(w)));
       },
       fault, false},
      // Outside the window the index reads nothing, where the walk meets every record.
      {"an old record elsewhere does not decode",
       [&](StateDb& d) { ASSERT_TRUE(raw_store(d).insert(Tree::executor_withdrawals, v("old"), b("x"))); }, "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDb db;
    build_rate_index(*db);
    ExecutorWithdrawalRecord w;
    w.lock_id = key;
    w.submitted_at = now - 5;
    ASSERT_TRUE(put_executor_withdrawal(*db, v(key), w));
    w.lock_id = crypto::hex_encode(id32(2));
    ASSERT_TRUE(put_executor_withdrawal(*db, v(w.lock_id), w));
    c.corrupt(*db);
    EXPECT_EQ(counted(executor_withdrawals_in_rate_window(*db, static_cast<std::uint64_t>(now))), c.indexed);
    EXPECT_EQ(!iter_executor_withdrawals(*db, static_cast<std::uint64_t>(now)), c.walk_refuses);
  }
}

}  // namespace
}  // namespace tesmir::state::test
