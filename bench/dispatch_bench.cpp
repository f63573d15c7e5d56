// The cost of the dispatch frame around the most common verb. Reference: the Transfer
// handler (its row of the verb table) called directly with the same store, sender and
// staging handle. The frame adds a table
// row lookup, the breaker (three meta reads the first time a verb is met in a transaction,
// nothing after that) and the flag tests; the "first action" case runs on a new staging handle
// each time, as every transaction's first Transfer meets it and as the reference does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "core/actions/transfer.hpp"
#include "core/transaction_record.hpp"
#include "state/db.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;

struct Setup {
  std::filesystem::path dir;
  std::unique_ptr<state::StateDb> db;
  records::Account sender;
  Transaction tx;
  Action action;
  Setup() {
    std::string tmpl = "/tmp/dispatch-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    db = std::move(*state::StateDb::open(dir));
    sender.account_id.bytes.fill(1);
    sender.auth_policy = auth_policy::SingleSig{Bytes(1312, 1)};
    Transfer t;
    t.to.bytes.fill(2);
    t.amount = 1;
    action = t;
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_TransferHandlerDirect(benchmark::State& st) {
  Setup& s = setup();
  const TxId id{};
  const engine::VerbSite site{id};
  const engine::VerbHandler handler = engine::verb_table()[0].handler;
  for (auto _ : st) {
    engine::Staging staging(*s.db);
    s.sender.balance = 1'000;
    auto r = handler(engine::VerbCtx{*s.db, s.sender, staging, site, nullptr, nullptr, s.tx, s.action});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TransferHandlerDirect);

// A first action runs on a staging handle of its own, as the reference does; a later one on a
// handle whose breaker answers an earlier action already read, renewed (untimed) every
// kLaterActions actions so that what it stages stays small.
void run_frame(benchmark::State& st, bool first_action) {
  constexpr int kLaterActions = 1024;
  Setup& s = setup();
  const TxId id{};
  const engine::VerbSite site{id};
  const auto frame = [&](engine::Staging& staging) {
    s.sender.balance = 1'000;
    return engine::run_action_frame(engine::VerbCtx{*s.db, s.sender, staging, site, nullptr, nullptr, s.tx, s.action});
  };
  std::unique_ptr<engine::Staging> later;
  int left = 0;
  for (auto _ : st) {
    if (first_action) {
      engine::Staging staging(*s.db);
      benchmark::DoNotOptimize(frame(staging));
      continue;
    }
    if (left == 0) {
      st.PauseTiming();
      later = std::make_unique<engine::Staging>(*s.db);
      (void)frame(*later);
      left = kLaterActions;
      st.ResumeTiming();
    }
    --left;
    benchmark::DoNotOptimize(frame(*later));
  }
}
void BM_FrameTransferFirstAction(benchmark::State& st) { run_frame(st, true); }
void BM_FrameTransferLaterAction(benchmark::State& st) { run_frame(st, false); }
BENCHMARK(BM_FrameTransferFirstAction);
BENCHMARK(BM_FrameTransferLaterAction);

}  // namespace

BENCHMARK_MAIN();
