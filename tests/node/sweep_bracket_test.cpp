// A background sweep that falls due while the apply loop is inside a transaction: the sweep's
// write waits for the bracket to end, so a transaction that is rolled back takes nothing of
// the sweep with it, and the sweep's step is made exactly once.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "node/apply_fixture.hpp"
#include "node/anchor_sweep.hpp"
#include "node/guardian_sweep.hpp"
#include "state/db_trees.hpp"
#include "state/store_health.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/records/timelocks/sign_of_life.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::node::test {
namespace {

state::ByteView text_view(const std::string& s) {
  return state::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct SweepCase {
  const char* name;
  std::function<void(state::StateDb&)> plant;  // one record the pass will change
  Result<std::uint32_t> (*pass)(engine::StateEngine&);
  bool (*run)(engine::StateEngine&, const std::atomic<bool>*);  // the periodic task's pass
  std::function<bool(const state::StateDb&)> swept;  // the record shows the pass's step
};

std::vector<SweepCase> cases() {
  return {
      {"guardian transition",
       [](state::StateDb& db) {
         records::SignOfLifeRecord r;
         r.lock_id = "TL:due";
         r.grantor_pubkey = Bytes(4, 0x11);
         r.guardian_pubkey = Bytes(4, 0x22);
         r.grace_days = 1'000'000;  // a grace that outlasts the test
         r.next_due = 0;  // due at any epoch time
         ASSERT_TRUE(state::put_sign_of_life(db, text_view(r.lock_id), r));
       },
       &guardian_transition_pass, &run_guardian_pass,
       [](const state::StateDb& db) {
         auto r = state::get_sign_of_life(db, text_view("TL:due"));
         return r && *r && (*r)->status == records::SignOfLifeStatus::GracePeriod;
       }},
      {"promise-chain anchor",
       [](state::StateDb& db) {
         records::PromiseChainRecord c;
         c.promise_id.fill(0x42);
         c.entry_ids = {Bytes32{}};
         c.created_at = 0;  // due once epoch time passes its first day
         ASSERT_TRUE(state::put_promise_chain(db, c));
       },
       &promise_chain_anchor_pass, &run_promise_chain_anchor_pass,
       [](const state::StateDb& db) {
         Bytes32 id;
         id.fill(0x42);
         auto c = state::get_promise_chain(db, id);
         return c && *c && (*c)->last_anchor_hash.has_value();
       }},
  };
}

TEST(EngineMendsSweepBracket, SweepWriteDuringARolledBackTransactionSurvivesAndIsMadeOnce) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    LoopWorld w;
    ApplyLoop loop(w.context());
    state::StateDb& db = *w.world.db;
    engine::StateEngine& engine = state_engine(*w.engine);
    // The epoch day of the chain's own era, which the sweeps time themselves by.
    ASSERT_TRUE(db.put_meta("last_rotated_epoch", engine::be64_of(static_cast<std::uint64_t>(kGenesisTs / 86'400))));
    c.plant(db);

    // The transaction's last write (its vertex) fails, so it is rolled back; just before it,
    // while the bracket is open, the sweep runs on another thread until it has either written
    // or is waiting to.
    const auto apply_thread = std::this_thread::get_id();
    std::atomic<bool> sweep_done{false};
    std::optional<Result<std::uint32_t>> swept;
    std::thread sweep;
    db.set_store_fault({[&](state::StoreFault::Op op, std::optional<state::Tree> t,
                            state::ByteView) -> std::optional<std::string> {
      if (std::this_thread::get_id() != apply_thread || op != state::StoreFault::Op::Put ||
          t != state::Tree::vertices || sweep.joinable())
        return std::nullopt;
      EXPECT_TRUE(db.undo_log_snapshot().has_value()) << "the transaction's bracket is open";
      sweep = std::thread([&] {
        swept = c.pass(engine);
        sweep_done = true;
      });
      while (!sweep_done && engine.ledger_writes().waiting() == 0) std::this_thread::yield();
      return std::string("disk full");
    }});

    const Transaction tx = w.transfer_tx(0, w.world.nonce_of(w.key(0).id), kGenesisTs + 20);
    LogCapture logs;
    loop.process(tx, std::nullopt, false, nullptr);
    ASSERT_TRUE(sweep.joinable()) << "the transaction reached its vertex write";
    sweep.join();
    db.set_store_fault({});
    const std::string out = logs.take();

    EXPECT_FALSE(w.stored(tx.tx_id));
    // Refused for the store, it is kept to be tried again, not rejected.
    EXPECT_EQ(lines_with(out, "transaction rejected").size(), 0u) << out;
    EXPECT_EQ(loop.kept_len(), 1u);
    EXPECT_FALSE(db.undo_log_snapshot().has_value()) << "the bracket ended";
    ASSERT_TRUE(swept.has_value());
    ASSERT_TRUE(*swept) << swept->error().message();
    EXPECT_EQ(**swept, 1u);
    EXPECT_TRUE(c.swept(db)) << "the rollback left the sweep's write in place";

    // The step was made once: the next pass finds nothing left to do.
    auto again = c.pass(engine);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0u);
    EXPECT_TRUE(c.swept(db));
  }
}

// The sweeps time themselves by the last rotated day; a store that cannot give it fails the
// pass, where reading it as time 0 would report that nothing is due.
TEST(EngineMendsSweepBracket, ASweepWhoseClockCannotBeReadFailsItsPass) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    LoopWorld w;
    state::StateDb& db = *w.world.db;
    engine::StateEngine& engine = state_engine(*w.engine);
    ASSERT_TRUE(db.put_meta("last_rotated_epoch", engine::be64_of(static_cast<std::uint64_t>(kGenesisTs / 86'400))));
    c.plant(db);
    db.set_store_fault({{}, [](state::Tree t, state::ByteView k) -> std::optional<std::string> {
                          if (t == state::Tree::meta && std::string(k.begin(), k.end()) == "last_rotated_epoch")
                            return "disk read error";
                          return std::nullopt;
                        }});
    auto failed = c.pass(engine);
    db.set_store_fault({});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("disk read error"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(c.swept(db));
    auto ran = c.pass(engine);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(*ran, 1u);
  }
}

// A periodic pass that meets a failure of the store tells the store's health, which says it
// once for the fault; the pass writes no line of its own at each try, and the store's text stays
// out of what the health answers. Once the store answers, the pass makes its step.
TEST(StoreFaultRecoverySweeps, APassThatMeetsAStoreFailureIsTheStoresHealthWithoutALineAPass) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    LoopWorld w;
    state::StateDb& db = *w.world.db;
    engine::StateEngine& engine = state_engine(*w.engine);
    ASSERT_TRUE(db.put_meta("last_rotated_epoch", engine::be64_of(static_cast<std::uint64_t>(kGenesisTs / 86'400))));
    c.plant(db);
    db.store_health().set_local_paths({"/srv/op data/node"});
    LogCapture logs;
    db.set_store_fault({{}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
                          if (t == state::Tree::meta)
                            return "IO error: While pread offset 0 len 9: /srv/op data/node/000042.sst: Input/output error";
                          return std::nullopt;
                        }});
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(c.run(engine, nullptr));
    db.set_store_fault({});
    const std::string out = logs.take();
    const state::StoreFaultFigures f = db.store_health().figures();
    EXPECT_TRUE(f.failing);
    EXPECT_EQ(f.where, "sweep");
    EXPECT_EQ(f.faults, 1u);
    EXPECT_EQ(f.failures, 3u);
    EXPECT_EQ(f.last_error, "IO error: While pread offset 0 len 9: <file>: Input/output error");
    EXPECT_EQ(lines_with(out, "this node's store is failing").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "WARN").size(), 0u) << out;
    EXPECT_FALSE(c.swept(db));
    EXPECT_TRUE(c.run(engine, nullptr));
    EXPECT_TRUE(c.swept(db));
  }
}

// The exclusion is the engine's: while one node's apply loop holds its own, the sweep of
// another node in the same process writes at once, and the first node's own sweep waits.
TEST(OutsideFaultsWriteExclusion, OneEnginesBracketHoldsBackOnlyItsOwnSweeps) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    LoopWorld a, b;
    engine::StateEngine& held = state_engine(*a.engine);
    engine::StateEngine& other = state_engine(*b.engine);
    for (LoopWorld* w : {&a, &b}) {
      state::StateDb& db = *w->world.db;
      ASSERT_TRUE(db.put_meta("last_rotated_epoch", engine::be64_of(static_cast<std::uint64_t>(kGenesisTs / 86'400))));
      c.plant(db);
    }
    std::unique_lock exclusive(held.ledger_writes());
    auto elsewhere = std::async(std::launch::async, [&] { return c.pass(other); });
    ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the other engine's sweep waited for this engine's bracket";
    auto swept = elsewhere.get();
    ASSERT_TRUE(swept) << swept.error().message();
    EXPECT_EQ(*swept, 1u);
    EXPECT_TRUE(c.swept(*b.world.db));

    std::atomic<bool> own_done{false};
    std::thread own([&] {
      EXPECT_TRUE(c.pass(held));
      own_done = true;
    });
    while (!own_done && held.ledger_writes().waiting() == 0) std::this_thread::yield();
    EXPECT_FALSE(own_done.load()) << "the engine's own sweep wrote inside its bracket";
    EXPECT_FALSE(c.swept(*a.world.db));
    exclusive.unlock();
    own.join();
    EXPECT_TRUE(c.swept(*a.world.db));
  }
}

}  // namespace
}  // namespace tesmir::node::test
