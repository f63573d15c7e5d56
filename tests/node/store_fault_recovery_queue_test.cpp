// The apply loop keeps what this node's failing store refused: a transaction whose apply met a
// failure of the store stays, with every one after it in order, and is applied once the store
// answers; the bound and a stop let go of what they must, and the status reads say so.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "crypto/encoding.hpp"
#include "node/apply_fixture.hpp"
#include "node/kept_file_view.hpp"
#include "node/supply_halt.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "state/store_health.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

// Every read of the accounts tree fails, as a disk whose table file went bad does.
state::StoreFault failing_accounts() {
  return state::StoreFault{{}, [](state::Tree t, state::ByteView) -> std::optional<std::string> {
                             if (t != state::Tree::accounts) return std::nullopt;
                             return std::string("IO error: While pread offset 0 len 9: /srv/data/000042.sst: Input/output error");
                           }};
}

struct KeptWorld {
  LoopWorld w;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_ptr<ApplyLoop> loop;
  state::StoreHealth& health() { return w.world.db->store_health(); }

  explicit KeptWorld(std::size_t kept_max = 1'024) {
    restart([&](ApplyLoopContext& c) { c.kept_max = kept_max; });
  }
  // A new loop on the same store (what a start after a stop has), its context as `edit` makes it.
  void restart(const std::function<void(ApplyLoopContext&)>& edit) {
    ApplyLoopContext c = w.context();
    c.held_now = [this] { return now; };
    edit(c);
    loop = std::make_unique<ApplyLoop>(std::move(c));
  }
};

TEST(StoreFaultRecoveryKept, WhatTheStoreRefusedIsKeptWithWhatCameAfterAndAppliedInOrderOnceItAnswers) {
  KeptWorld k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  w.world.db->set_store_fault(failing_accounts());
  k.loop->process(first, std::nullopt, false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(w.stored(first.tx_id));
  EXPECT_TRUE(k.health().failing());
  // The same wallet's next one, relayed by a peer, waits behind it untried (tried first, its
  // nonce would be refused as early and it would be lost).
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  k.loop->process(second, std::string("12D3KooWpeer"), false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 2u);
  EXPECT_EQ(k.health().figures().refused, 1u);

  // Tried again only after its wait, which doubles while the store keeps failing.
  const auto retries = [&] { return k.health().figures().retries; };
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 0u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 1u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 1u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(retries(), 2u);
  EXPECT_EQ(k.loop->kept_len(), 2u);
  ASSERT_TRUE(k.loop->next_retry());
  EXPECT_EQ(*k.loop->next_retry(), k.now + 800ms);

  // The store answers: both apply, in order, at the next try.
  w.world.db->set_store_fault({});
  k.now += 800ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_FALSE(k.loop->next_retry());
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_TRUE(w.stored(second.tx_id));
  EXPECT_FALSE(k.health().failing());
  EXPECT_EQ(k.health().given_up(), 0u);
}

TEST(StoreFaultRecoveryKept, WhatTheBoundPushesOutOrAStopLeavesIsAnsweredAsRefusedForTheStore) {
  KeptWorld k(1);
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  const Transaction never = w.transfer_tx(2, w.world.nonce_of(w.key(2).id), kGenesisTs + 22);
  w.world.db->set_store_fault(failing_accounts());
  k.loop->process(first, std::nullopt, false, nullptr);
  k.loop->process(second, std::nullopt, false, nullptr);
  w.world.db->set_store_fault({});
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(k.health().gave_up_on(first.tx_id.bytes));
  EXPECT_TRUE(k.health().gave_up_on(second.tx_id.bytes));

  const state::StateDb& db = *w.world.db;
  const auto refused = rpc::get_transaction(db, second.tx_id.to_hex());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc::code::kAdmission);
  EXPECT_EQ(refused.error().message, rpc::kRefusedForStoreFaultText);
  const auto unknown = rpc::get_transaction(db, never.tx_id.to_hex());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // A stop lets go of what is still kept.
  k.loop->give_up_kept();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(k.health().gave_up_on(first.tx_id.bytes));
  const auto status = rpc::get_transaction_status(db, first.tx_id.to_hex());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "refused_store_fault");
  EXPECT_EQ(rpc::get_transaction_status(db, never.tx_id.to_hex())->status, "unknown");
  EXPECT_EQ(k.health().given_up(), 2u);
}

// A part of the store that cannot be read (one table file gone bad) refuses the kept
// transaction at every try, while reads of other rows answer. A read a call answered a moment
// after the last failure is no proof that the store answers the transaction it keeps: the fault
// stands, as one fault with one line, until a kept transaction applies.
TEST(StoreFaultRecoveryKept, APartOfTheStoreThatKeepsFailingStaysOneFaultWhileOtherReadsAnswer) {
  KeptWorld k;
  LoopWorld& w = k.w;
  LogCapture logs;
  const AccountId sender = w.key(1).id;
  const Transaction first = w.transfer_tx(1, w.world.nonce_of(sender), kGenesisTs + 20);
  w.world.db->set_store_fault(state::StoreFault{
      {}, [sender](state::Tree t, state::ByteView key) -> std::optional<std::string> {
        if (t != state::Tree::accounts || !std::equal(key.begin(), key.end(), sender.bytes.begin(), sender.bytes.end()))
          return std::nullopt;
        return std::string("IO error: While pread offset 0 len 9: /srv/data/000042.sst: Input/output error");
      }});
  k.loop->process(first, std::nullopt, false, nullptr);
  ASSERT_EQ(k.loop->kept_len(), 1u);
  ASSERT_TRUE(k.health().failing());

  // Another account is read (what Call::advance says of a guarded read that met no failure), a
  // moment after the last failure and before the next try.
  ASSERT_TRUE(w.world.db->get_account(w.key(2).id));
  std::this_thread::sleep_for(std::chrono::milliseconds(1'100));
  k.health().answered("tesmir_getAccount");
  EXPECT_TRUE(k.health().failing());

  k.now += 200ms;
  k.loop->retry_kept();
  ASSERT_EQ(k.loop->kept_len(), 1u);
  EXPECT_EQ(k.health().figures().faults, 1u);
  w.world.db->set_store_fault({});
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "this node's store is failing").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "this node's store answers again").size(), 0u) << out;
}

// The queue's bounds: one transaction past its bytes is let go (and remembered), and the wait
// before each try doubles from the first to the last and stays there.
TEST(StoreFaultRecoveryKept, TheQueueLetsGoWhatPassesItsBytesAndItsWaitStopsAtTheLast) {
  KeptWorld k;
  LoopWorld& w = k.w;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  k.restart([&](ApplyLoopContext& c) { c.kept_max_bytes = encode_transaction_wire(first).size() + 1; });
  w.world.db->set_store_fault(failing_accounts());
  k.loop->process(first, std::nullopt, false, nullptr);
  k.loop->process(second, std::nullopt, false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(k.health().gave_up_on(first.tx_id.bytes));
  EXPECT_TRUE(k.health().gave_up_on(second.tx_id.bytes));

  std::vector<long long> waits;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(k.loop->next_retry());
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*k.loop->next_retry() - k.now).count());
    k.now = *k.loop->next_retry();
    k.loop->retry_kept();
  }
  EXPECT_EQ(waits, (std::vector<long long>{200, 400, 800, 1'600, 2'000, 2'000}));
  EXPECT_EQ(k.health().figures().retries, 6u);
  w.world.db->set_store_fault({});
}

// A loop that writes its kept file in a directory of its own, and two transfers of one sender,
// the second on the first, that the store refuses while `keep_both` has it fail.
struct KeptFileWorld {
  tesmir::test::TempDir dir{tesmir::test::kMemoryBacked, "kept-file"};
  std::filesystem::path file = dir.path / "kept-transactions.bin";
  KeptWorld k;
  std::function<void(ApplyLoopContext&)> with_file = [this](ApplyLoopContext& c) { c.kept_file = file; };
  Nonce n = 0;
  Transaction first, second;
  KeptFileWorld() {
    k.restart(with_file);
    n = k.w.world.nonce_of(k.w.key(1).id);
    first = k.w.transfer_tx(1, n, kGenesisTs + 20);
    second = k.w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  }
  void keep_both() {
    k.w.world.db->set_store_fault(failing_accounts());
    k.loop->process(first, std::nullopt, false, nullptr);
    k.loop->process(second, std::nullopt, false, nullptr);
  }
};

// A stop writes what the store still refuses to the kept file; the next start queues it again,
// first and in order, and applies it once the store answers. A stop the store answers keeps
// nothing: the kept ones are tried once more and applied.
TEST(StoreFaultRecoveryKept, AStopWritesWhatItKeepsAndTheNextStartAppliesItInOrder) {
  KeptFileWorld f;
  KeptWorld& k = f.k;
  LoopWorld& w = k.w;
  const std::filesystem::path& file = f.file;
  const Transaction &first = f.first, &second = f.second;
  const auto& with_file = f.with_file;
  f.keep_both();
  ASSERT_EQ(k.loop->kept_len(), 2u);
  {
    LogCapture logs;
    k.loop->stop_keeping();
    const std::string out = logs.take();
    EXPECT_EQ(lines_with(out, "they are written to be queued again").size(), 1u) << out;
  }
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_EQ(ids_kept_in(file), (std::vector<TxId>{first.tx_id, second.tx_id}));
  EXPECT_FALSE(k.health().gave_up_on(first.tx_id.bytes));

  // A start while the store still fails keeps them again, in order, and so does the file.
  k.restart(with_file);
  k.loop->take_up_kept_file();
  EXPECT_EQ(k.loop->kept_len(), 2u);
  EXPECT_EQ(ids_kept_in(file), (std::vector<TxId>{first.tx_id, second.tx_id}));
  EXPECT_FALSE(w.stored(first.tx_id));
  // Its stop, once the store answers, applies them without waiting and writes nothing.
  w.world.db->set_store_fault({});
  k.loop->stop_keeping();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_TRUE(w.stored(second.tx_id));
  EXPECT_TRUE(ids_kept_in(file).empty());
  EXPECT_FALSE(k.health().failing());
}

TEST(StoreFaultRecoveryKept, AStartAfterAStopAppliesWhatTheFileHolds) {
  KeptFileWorld f;
  KeptWorld& k = f.k;
  LoopWorld& w = k.w;
  const std::filesystem::path& file = f.file;
  const Transaction &first = f.first, &second = f.second;
  const auto& with_file = f.with_file;
  const Nonce n = f.n;
  f.keep_both();
  k.loop->stop_keeping();
  w.world.db->set_store_fault({});
  k.restart(with_file);
  k.loop->take_up_kept_file();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_TRUE(w.stored(second.tx_id));
  EXPECT_EQ(w.world.nonce_of(w.key(1).id), n + 2);
  EXPECT_TRUE(ids_kept_in(file).empty());
}

// A kept file that does not decode is set aside with a line: the start goes on, and nothing of
// it is queued.
TEST(StoreFaultRecoveryKept, AKeptFileThatDoesNotDecodeIsSetAsideAndTheStartGoesOn) {
  tesmir::test::TempDir dir(tesmir::test::kMemoryBacked, "kept-file");
  const std::filesystem::path file = dir.path / "kept-transactions.bin";
  KeptWorld k;
  const Transaction tx = k.w.transfer_tx(1, k.w.world.nonce_of(k.w.key(1).id), kGenesisTs + 20);
  const Bytes wire = encode_transaction_wire(tx);
  const std::string head = "tesmir kept transactions 1\n";
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"another file", "{\"peers\":[]}"},
      {"a length cut short", head + std::string("\0\0", 2)},
      {"a transaction cut short", head + std::string("\0\0\x01\0", 4) + std::string(wire.begin(), wire.begin() + 40)},
      {"bytes that are no transaction", head + std::string("\0\0\0\x03", 4) + "abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(file, std::ios::binary) << row.bytes;
    // A start of its own for each file.
    k.restart([&](ApplyLoopContext& c) { c.kept_file = file; });
    LogCapture logs;
    k.loop->take_up_kept_file();
    const std::string out = logs.take();
    EXPECT_EQ(lines_with(out, "is damaged: the records written whole before the damage are queued again").size(), 1u)
        << out;
    EXPECT_TRUE(ids_kept_in(file).empty());
    std::filesystem::path aside = file;
    aside += ".unreadable";
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(k.loop->kept_len(), 0u);
  }
  EXPECT_FALSE(k.w.stored(tx.tx_id));
}

// What the status reads remember of the transactions let go is the latest of them: the one
// before those is forgotten.
TEST(StoreFaultRecoveryHealthFigures, TheGiveUpsRememberedAreTheLatestOnes) {
  state::StoreHealth h("state");
  const auto id = [](std::size_t i) {
    state::StoreHealth::TxKey k{};
    for (std::size_t b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return k;
  };
  for (std::size_t i = 0; i <= state::StoreHealth::kRefusedKept; ++i) h.gave_up(id(i));
  EXPECT_EQ(state::StoreHealth::kRefusedKept, 4'096u);
  EXPECT_EQ(h.given_up(), 4'097u);
  EXPECT_FALSE(h.gave_up_on(id(0)));
  EXPECT_TRUE(h.gave_up_on(id(1)));
  EXPECT_TRUE(h.gave_up_on(id(4'096)));
}

// A fault's two lines are one draw from the budget: its end line is written when its begin line
// was, and not when it was held back.
TEST(StoreFaultRecoveryHealthFigures, AFaultsEndLineIsWrittenOnlyWithItsBeginLine) {
  state::StoreHealth h("state");
  h.set_log_budget(std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 1, .window = std::chrono::hours(1)}));
  LogCapture logs;
  for (int fault = 0; fault < 2; ++fault) {
    h.failed("apply", "disk gone");
    h.answered("apply", state::StoreHealth::Answer::applied);
  }
  EXPECT_EQ(h.figures().faults, 2u);
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "this node's store is failing").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "this node's store answers again").size(), 1u) << out;
}

// A store whose writes keep failing (a full disk) refuses the first write of the bracket, its
// undo entry: nothing was written, so the rollback has nothing to put back and writes nothing.
// The node stays unlatched and keeps the transaction, which applies once the store takes writes
// again.
TEST(StoreFaultRecoveryKept, AStoreWhoseWritesKeepFailingKeepsTheTransactionUnlatched) {
  KeptWorld k;
  LoopWorld& w = k.w;
  LogCapture logs;
  const Transaction first = w.transfer_tx(1, w.world.nonce_of(w.key(1).id), kGenesisTs + 20);
  w.world.db->set_store_fault(state::StoreFault{
      [](state::StoreFault::Op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        return std::string("IO error: No space left on device: While appending to file: /srv/data/000051.log");
      }});
  k.loop->process(first, std::nullopt, false, nullptr);
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_TRUE(k.health().failing());
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));

  w.world.db->set_store_fault({});
  k.now += 400ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_FALSE(k.health().failing());
  const std::string out = logs.take();
  EXPECT_TRUE(lines_with(out, "transaction rejected").empty()) << out;
  EXPECT_TRUE(lines_with(out, "rollback failed").empty()) << out;
}

// A bracket that wrote before the store stopped taking writes cannot be put back while it fails:
// its writes are owed, nothing else is applied, and the node does not latch. The transaction and
// the one after it are kept, and once the store answers the owed rows go back and both apply in
// order (the world checks its kept totals against a walk when it closes).
TEST(StoreFaultRecoveryKept, ABracketThatWroteBeforeTheWritesFailedIsPutBackOnceTheStoreAnswers) {
  KeptWorld k;
  LoopWorld& w = k.w;
  LogCapture logs;
  const Nonce n = w.world.nonce_of(w.key(1).id);
  const Transaction first = w.transfer_tx(1, n, kGenesisTs + 20);
  const Transaction second = w.transfer_tx(1, n + 1, kGenesisTs + 21, std::vector<TxId>{first.tx_id});
  // The bracket's first entry and its write go through; from there on the store takes no write.
  bool wrote = false;
  w.world.db->set_store_fault(state::StoreFault{
      [&wrote](state::StoreFault::Op op, std::optional<state::Tree> t, state::ByteView) -> std::optional<std::string> {
        if (wrote) return std::string("IO error: While pread offset 35717 len 53: /srv/data/000040.sst: Input/output error");
        if (op == state::StoreFault::Op::Put && t != state::Tree::undo_durable) wrote = true;
        return std::nullopt;
      }});
  k.loop->process(first, std::nullopt, false, nullptr);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(w.world.db->undo_owed());
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
  k.loop->process(second, std::nullopt, false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 2u);
  k.now += 200ms;
  k.loop->retry_kept();
  EXPECT_EQ(k.loop->kept_len(), 2u);
  EXPECT_TRUE(w.world.db->undo_owed());
  EXPECT_TRUE(k.health().failing());

  w.world.db->set_store_fault({});
  k.now += 1s;
  k.loop->retry_kept();
  EXPECT_FALSE(w.world.db->undo_owed());
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_TRUE(w.stored(first.tx_id));
  EXPECT_TRUE(w.stored(second.tx_id));
  EXPECT_EQ(w.world.nonce_of(w.key(1).id), n + 2);
  EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
  EXPECT_FALSE(k.health().failing());
  const std::string out = logs.take();
  EXPECT_TRUE(lines_with(out, "FATAL").empty()) << out;
  EXPECT_TRUE(lines_with(out, "transaction rejected").empty()) << out;
  EXPECT_EQ(lines_with(out, "writes of a refused transaction the store could not undo before are undone").size(), 1u)
      << out;
}

// A group whose sync the store refused is held, unacknowledged and unlatched. Once the store,
// having said it stopped taking writes, is opened again holding what it held, a sync there makes
// the group durable and it is acknowledged in order (gossiped), and the store takes the next
// transaction. A stop before that writes the group to the kept file ahead of the rest. A store
// that said no stop failed the sync itself: tried again, the node latches and keeps the group.
TEST(StoreFaultRecoveryKept, AGroupWhoseSyncTheStoreRefusedWaitsForItsReopenAndIsAcknowledgedThen) {
  enum class Then { reopened, stopped, no_stop_said };
  for (const Then then : {Then::reopened, Then::stopped, Then::no_stop_said}) {
    SCOPED_TRACE(static_cast<int>(then));
    KeptFileWorld f;
    KeptWorld& k = f.k;
    LoopWorld& w = k.w;
    k.restart([&](ApplyLoopContext& c) {
      f.with_file(c);
      c.group_commits = true;
      c.group_max = 64;
      c.group_max_age = std::chrono::hours(1);
    });
    LogCapture logs;
    const std::string stop = "IO error: While pread offset 35717 len 53: /srv/data/000040.sst: Input/output error";
    state::StateDb& db = *w.world.db;
    db.set_store_fault(state::StoreFault{
        [&](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
          if (op != state::StoreFault::Op::Flush) return std::nullopt;
          if (then != Then::no_stop_said && !db.writes_stopped()) db.report_write_stop(stop);
          return stop;
        }});
    k.loop->process(f.first, std::nullopt, false, nullptr);
    k.loop->process(f.second, std::nullopt, false, nullptr);
    ASSERT_EQ(k.loop->pending_len(), 2u);
    k.loop->settle();
    EXPECT_EQ(k.loop->unsynced_len(), 2u);
    EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
    EXPECT_FALSE(w.ch.gossip.receiver.try_receive());
    if (then == Then::no_stop_said) {
      ASSERT_TRUE(k.loop->next_unsynced_try());
      k.now += 1s;
      k.loop->tend_store();
      EXPECT_TRUE(supply_halt_latched(engine_latches(*w.engine)));
      EXPECT_EQ(k.loop->unsynced_len(), 0u);
      EXPECT_EQ(k.loop->kept_len(), 2u);
      EXPECT_FALSE(w.ch.gossip.receiver.try_receive());
      db.set_store_fault({});
      k.loop->stop_keeping();
      EXPECT_EQ(ids_kept_in(f.file), (std::vector<TxId>{f.first.tx_id, f.second.tx_id}));
      continue;
    }
    EXPECT_FALSE(k.loop->next_unsynced_try());
    db.set_store_fault({});
    if (then == Then::stopped) {
      k.loop->stop_keeping();
      EXPECT_EQ(ids_kept_in(f.file), (std::vector<TxId>{f.first.tx_id, f.second.tx_id}));
      EXPECT_EQ(lines_with(logs.take(), "its sync refused by the stopped store when the node stopped").size(), 2u);
      continue;
    }
    ASSERT_TRUE(k.loop->next_store_try());
    k.now += 1h;
    k.loop->tend_store();
    EXPECT_FALSE(db.writes_stopped());
    EXPECT_EQ(k.loop->unsynced_len(), 0u);
    for (const Transaction* tx : {&f.first, &f.second}) {
      auto sent = w.ch.gossip.receiver.try_receive();
      ASSERT_TRUE(sent);
      EXPECT_EQ(std::get<p2p::NewVertex>(*sent).payload, encode_transaction_wire(*tx));
    }
    const Transaction third = w.transfer_tx(1, f.n + 2, kGenesisTs + 22, std::vector<TxId>{f.second.tx_id});
    k.loop->process(third, std::nullopt, false, nullptr);
    k.loop->settle();
    EXPECT_TRUE(w.stored(third.tx_id));
    EXPECT_FALSE(supply_halt_latched(engine_latches(*w.engine)));
    const std::string out = logs.take();
    EXPECT_TRUE(lines_with(out, "FATAL").empty()) << out;
    EXPECT_TRUE(lines_with(out, "latched").empty()) << out;
    EXPECT_EQ(lines_with(out, "applied transactions that waited for the store are durable and acknowledged").size(), 1u)
        << out;
  }
}

// A commit whose sync fails latches the node; the transaction it was applying was
// acknowledged and may or may not be in the store, so the loop keeps it (nothing is tried while
// latched, and no try falls due) and its stop writes it to be queued again by the next start.
// What comes once latched is refused with the latch's reason; a start that latches keeps the
// file's transactions as they are.
TEST(StoreFaultRecoveryKept, ACommitWhoseSyncFailedLatchesAndKeepsItsTransactionForTheNextStart) {
  KeptFileWorld f;
  KeptWorld& k = f.k;
  LoopWorld& w = k.w;
  LogCapture logs;
  const Transaction &first = f.first, &second = f.second;
  // Every write goes through and the commit's sync fails: whether the transaction reached the
  // disk only a start can tell.
  bool synced = false;
  w.world.db->set_store_fault(state::StoreFault{
      [&synced](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) -> std::optional<std::string> {
        if (op != state::StoreFault::Op::Flush) return std::nullopt;
        synced = true;
        return std::string("IO error: While fdatasync: /srv/data/000051.log: Input/output error");
      }});
  k.loop->process(first, std::nullopt, false, nullptr);
  w.world.db->set_store_fault({});
  ASSERT_TRUE(synced);
  EXPECT_TRUE(supply_halt_latched(engine_latches(*w.engine)));
  EXPECT_EQ(k.loop->kept_len(), 1u);
  k.loop->process(second, std::nullopt, false, nullptr);
  EXPECT_EQ(k.loop->kept_len(), 1u);
  k.now += 1h;
  k.loop->retry_kept();
  EXPECT_FALSE(k.loop->next_retry());
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_FALSE(w.stored(second.tx_id));
  k.loop->stop_keeping();
  EXPECT_EQ(k.loop->kept_len(), 0u);
  EXPECT_FALSE(k.health().gave_up_on(first.tx_id.bytes));
  ASSERT_EQ(ids_kept_in(f.file), std::vector<TxId>{first.tx_id});
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "durable commit acknowledgement uncertain").size(), 1u) << out;
  const auto written = lines_with(out, "they are written to be queued again");
  ASSERT_EQ(written.size(), 1u) << out;
  EXPECT_NE(written.front().find(" kept=1 "), std::string::npos) << written.front();
  const auto kept = lines_with(out, "this node latched while applying it");
  ASSERT_EQ(kept.size(), 1u) << out;
  EXPECT_NE(kept.front().find(first.tx_id.to_hex()), std::string::npos) << kept.front();
  const auto rejected = lines_with(out, "transaction rejected");
  ASSERT_EQ(rejected.size(), 1u) << out;
  EXPECT_NE(rejected.front().find(second.tx_id.to_hex()), std::string::npos) << out;
  EXPECT_NE(rejected.front().find("error=admission halted"), std::string::npos) << out;

  // A start still latched (here: the same engine) keeps the file's as they are.
  LogCapture again;
  k.restart(f.with_file);
  k.loop->take_up_kept_file();
  EXPECT_EQ(k.loop->kept_len(), 1u);
  EXPECT_EQ(ids_kept_in(f.file), std::vector<TxId>{first.tx_id});
  k.loop->stop_keeping();
  const std::string second_run = again.take();
  const auto rewritten = lines_with(second_run, "they are written to be queued again");
  ASSERT_EQ(rewritten.size(), 1u) << second_run;
  EXPECT_NE(rewritten.front().find(" kept=1 "), std::string::npos) << rewritten.front();
}

}  // namespace
}  // namespace tesmir::node::test
