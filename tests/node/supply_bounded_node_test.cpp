// Start-up reads the state once: the boot supply check's walk gives the migration its look at
// every account and the engine its supply totals, so a start after a clean stop reads each
// account once (a row the migration rewrites included), and the first transaction walks
// nothing. The supply auditor reads at one
// committed state pinned for it: a transaction applied while it walks is neither held up nor
// the cause of a second walk, and a bracket open across the whole audit does not leave it
// without an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "node/dev_transfer.hpp"
#include "node/ledger_engine.hpp"
#include "node/startup.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/records/account.hpp"
#include "state/supply.hpp"

namespace tesmir::node {
namespace supply_bounded_node_cases {
namespace {

using engine::testing::DevKey;
using engine::testing::kGenesisTs;
using engine::testing::transfer;
using engine::testing::World;

// Reads of the accounts tree, counted by the thread that makes them.
struct AccountReadCount {
  std::shared_ptr<std::atomic<std::uint64_t>> n = std::make_shared<std::atomic<std::uint64_t>>(0);
  void install(state::StateDb& db) {
    db.set_store_fault(state::StoreFault({}, [n = n](state::Tree t, state::ByteView) -> std::optional<std::string> {
      if (t == state::Tree::accounts) ++*n;
      return std::nullopt;
    }));
  }
  std::uint64_t take() { return n->exchange(0); }
};

// A development chain a few transactions past genesis, left in its directory for a start-up.
struct StoppedChain {
  World w;
  Timestamp ts = kGenesisTs + 100;
  std::uint64_t rows = 0;
  Bytes stale;

  explicit StoppedChain(bool clean) {
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_TRUE(engine::apply_transaction(*w.engine, w.tx(w.keys[i % 2], {transfer(w.keys[(i + 1) % 2].id, 5)},
                                                            ts += 7)));
    // A row stored with bytes after its record: it reads as the account it holds, and the
    // start-up migration rewrites it in the current encoding.
    const records::Account a = w.db->get_account(w.keys[2].id).value().value();
    stale = records::encode_account(a);
    stale.push_back(0x07);
    EXPECT_TRUE(state::raw_store(*w.db).insert(state::Tree::accounts, a.account_id.bytes, stale));
    rows = w.db->account_entry_count().value();
    // A clean shutdown keeps the account tree for the next open; a kill keeps nothing.
    if (clean) {
      EXPECT_TRUE(w.db->save_account_tree_for_restart().value_or(false));
    }
    w.close();
  }
};

// The node's start-up over a stopped chain, with the account reads counted from the open on;
// then its first transaction.
void start_and_apply(StoppedChain& chain, bool clean) {
  AccountReadCount reads;
  Args args;
  args.data_dir = chain.w.dir.path;
  args.offline = true;
  auto ledger = start_ledger(args, [](const char*) -> const char* { return nullptr; },
                             [&](state::StateDb& db) { reads.install(db); });
  ASSERT_TRUE(ledger) << ledger.error().message;
  warm_apply_caches(*ledger);
  EXPECT_EQ(ledger->db->took_saved_account_tree(), clean);
  // The boot check's walk is the one pass over the accounts; only a tree that was not kept is
  // built from a second. The one rewritten row is read twice more: for its journal entry as it
  // is written, and by the supply totals following that write.
  EXPECT_EQ(reads.take(), (clean ? chain.rows : 2 * chain.rows) + 2);
  ledger->db->set_store_fault({});
  const auto migrated = ledger->db->get(state::Tree::accounts, chain.w.keys[2].id.bytes).value().value();
  EXPECT_EQ(migrated.size(), chain.stale.size() - 1) << "the migration wrote what the boot pass found";

  engine::StateEngine& e = state_engine(*ledger->engine);
  e.skip_pow_requirement = true;
  e.supply_tracker.verify_with_walks = true;
  const Transaction tx = test::sign_actions_on(*ledger->db, e, chain.w.keys[0], {transfer(chain.w.keys[1].id, 9)},
                                               chain.ts += 7);
  ASSERT_TRUE(engine::apply_transaction(e, tx));
  EXPECT_EQ(e.supply_tracker.walks(), 0u) << e.supply_tracker.last_walk_cause();
  EXPECT_EQ(e.supply_tracker.verify_mismatches(), 0u) << e.supply_tracker.first_mismatch();
  auto kept = e.supply_tracker.kept_breakdown(*ledger->db);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->first, state::compute_qv_supply_breakdown(*ledger->db).value());
}

TEST(SupplyBoundedStartup, AfterACleanStopEachAccountIsReadOnceAndTheFirstTransactionWalksNothing) {
  StoppedChain chain(true);
  start_and_apply(chain, true);
}

TEST(SupplyBoundedStartup, AfterAKillOnlyTheTreeBuildReadsTheAccountsAgain) {
  StoppedChain chain(false);
  start_and_apply(chain, false);
}

// ---------------------------------------------------------------------------------------
// The auditor beside the apply path

struct SupplyBoundedAuditor : ::testing::Test {
  World w;
  std::shared_ptr<LedgerEngine> node_engine;
  Timestamp ts = kGenesisTs + 100;
  std::uint64_t rows = 0;

  void SetUp() override {
    auto e = build_engine(w.db, 0);
    ASSERT_TRUE(e);
    node_engine = *e;
    rows = w.db->account_entry_count().value();
  }
  Result<void> pay() {
    return engine::apply_transaction(*w.engine, w.tx(w.keys[0], {transfer(w.keys[1].id, 3)}, ts += 7));
  }
};

TEST_F(SupplyBoundedAuditor, ATransactionAppliedWhileTheAuditWalksIsNotHeldAndCausesNoSecondWalk) {
  // The audit's thread stops at its first account read until the transaction has been applied.
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false, go = false;
  std::atomic<std::thread::id> auditor{};
  std::atomic<std::uint64_t> audit_reads{0};
  w.db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView) -> std::optional<std::string> {
    if (t != state::Tree::accounts || std::this_thread::get_id() != auditor.load()) return std::nullopt;
    if (audit_reads++ == 0) {
      std::unique_lock l(mu);
      parked = true;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
    }
    return std::nullopt;
  }));
  SupplyAudit result{SupplyAudit::Outcome::Unreadable, "the audit did not run"};
  std::thread audit([&] {
    auditor = std::this_thread::get_id();
    result = audit_supply(*node_engine);
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return parked; });
  }
  // The audit is parked inside its walk: the whole transaction, commit included, runs now.
  const auto applied = pay();
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  audit.join();
  w.db->set_store_fault({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(result.outcome, SupplyAudit::Outcome::Verified) << result.text;
  EXPECT_EQ(audit_reads.load(), rows) << "one walk, of the state committed when it began";
}

TEST_F(SupplyBoundedAuditor, ABracketOpenAcrossTheWholeAuditIsAnsweredForTheStateItOpenedOn) {
  ASSERT_TRUE(w.db->begin_atomic());
  // Inside the open bracket a balance grows out of nothing; the audit reads the state before it.
  records::Account a = w.db->get_account(w.keys[0].id).value().value();
  a.balance += 1;
  ASSERT_TRUE(w.db->put_account(a));
  SupplyAudit result{SupplyAudit::Outcome::Unreadable, "the audit did not run"};
  std::thread([&] { result = audit_supply(*node_engine); }).join();
  EXPECT_EQ(result.outcome, SupplyAudit::Outcome::Verified) << result.text;
  ASSERT_TRUE(w.db->rollback_atomic());
  w.engine->supply_tracker.forget();
}

}  // namespace
}  // namespace supply_bounded_node_cases
}  // namespace tesmir::node
