// The apply loop at scale. A development chain is grown to S senders already seen (1k, 10k,
// 100k and 1M), each with an account and its "rl:tx:" rate-limit window, and signed
// one-Transfer transactions are driven through the real apply loop with group commits: from
// returning senders (their window is patched) and from new ones (their window is a new meta
// key). Then refused and applied transactions alternate, and the node is stopped and started
// again: its start-up, the build of the state root's caches and the first transaction after it.
//
// Reported per S, beside the references of the same run: the size of the enforced-meta text
// and one SHA-256 pass over it (the hashing bound of a state root), the state root per
// transaction and its ratio to that pass, transactions per second, the refused/applied time
// ratio, the node's start-up to its first transaction (after a clean shutdown that kept the
// account tree, and after a SIGKILL of a child process mid-stream) and the peak resident size so far; and
// one core's ML-DSA-44 verification rate; and the loop's time beside apply_transaction's
// profiled parts, split into what apply_transaction spends outside them, the group syncs and
// the loop's own part. The data directory is TESMIR_BENCH_DIR (default ./apply-scale-bench-data),
// on the disk being measured. Each S is built once per process, so run the 1M point alone
// (--benchmark_filter='(senders:|/)1000000/'): it needs several GB of disk and memory.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "bench_main.hpp"
#include "ledger_references.hpp"
#include "core/clock.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "node/apply_loop.hpp"
#include "node/ledger_engine.hpp"
#include "node/pipeline.hpp"
#include "node/preverify.hpp"
#include "node/runtime.hpp"
#include "node/startup.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Timestamp kGenesisTs = 1789040036;
// Senders whose keys the bench holds: the returning ones send in turn, each new one once.
constexpr std::size_t kReturning = 64;
constexpr std::size_t kRun = 200;

fs::path bench_dir() { return bench::data_dir("apply-scale-bench-data"); }
using bench::must;

double since_us(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Seconds of processor time the process has used, every thread's.
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Signer {
  AccountId id;
  crypto::mldsa44::KeyPair keys;
  Nonce nonce = 0;
};

Signer make_signer(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 4; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  seed[31] = 0x5C;
  auto kp = crypto::mldsa44::keygen(seed);
  must(kp.has_value(), "keygen");
  return Signer{AccountId{crypto::blake3(kp->public_key)}, *kp, 0};
}

std::string window_key(const AccountId& id) { return "rl:tx:" + id.to_b58(); }
state::ByteView bytes_of(std::string_view s) {
  return state::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The enforced-meta text as the digest hashes it, laid out from a scan of the store.
Bytes meta_text(const state::StateDb& db) {
  const std::string_view tag = "tesmir.enforced-meta-digest.v1";
  std::vector<std::pair<Bytes, Bytes>> rows = db.scan_prefix_collect(state::Tree::meta, {}).value();
  std::erase_if(rows, [](const auto& r) {
    const std::string_view k(reinterpret_cast<const char*>(r.first.data()), r.first.size());
    return k == "latest_state_root" || k == "genesis_manifesto" || k == "genesis_params_root" ||
           k == "kerta_x25519_pubkey";
  });
  Bytes text(tag.begin(), tag.end());
  auto be = [&](std::uint64_t n) {
    for (int i = 7; i >= 0; --i) text.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  be(rows.size());
  for (const auto& [k, v] : rows) {
    be(k.size());
    text.insert(text.end(), k.begin(), k.end());
    be(v.size());
    text.insert(text.end(), v.begin(), v.end());
  }
  return text;
}

// Where the chain time's entry starts in that text: every byte from there on is hashed again
// by the first transaction of each second.
std::size_t chain_time_byte(const state::StateDb& db) {
  std::size_t at = std::string_view("tesmir.enforced-meta-digest.v1").size() + 8;
  bool found = false;
  must(db.scan_prefix(state::Tree::meta, {},
                      [&](state::ByteView k, state::ByteView v) {
                        const std::string_view key(reinterpret_cast<const char*>(k.data()), k.size());
                        if (key == "chain_time_high_water") return !(found = true);
                        if (key != "latest_state_root" && key != "genesis_manifesto" && key != "genesis_params_root" &&
                            key != "kerta_x25519_pubkey")
                          at += 16 + k.size() + v.size();
                        return true;
                      })
           .has_value(),
       "meta scan");
  must(found, "a chain time");
  return at;
}

// One grown chain per sender count, built once.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::shared_ptr<node::LedgerEngine> engine;
  std::unique_ptr<node::Runtime> rt;
  std::vector<Signer> returning;
  std::vector<Signer> fresh;
  std::size_t next_returning = 0, next_fresh = 0;
  Timestamp ts = kGenesisTs + 100;
  // Transactions a second: the timestamp rises at the first of each `per_second`.
  std::size_t per_second = 1, in_second = 0;
  std::vector<TxId> tips;
  double build_s = 0;

  explicit Chain(std::size_t senders) {
    const auto start = Clock::now();
    dir = bench_dir() / ("senders-" + std::to_string(senders));
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    open_store();
    FixedClock clock(kGenesisTs + 10);
    must(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock)
             .has_value(),
         "genesis");
    std::optional<records::Account> rich;
    const std::vector<records::Account> genesis_accounts = db->iter_all_accounts().value();
    for (const auto& a : genesis_accounts)
      if (std::holds_alternative<auth_policy::SingleSig>(a.auth_policy) && (!rich || a.balance > rich->balance)) rich = a;
    const std::size_t fresh_count = 2 * kRun + 8;
    must(rich && rich->balance > Balance{kReturning + fresh_count} * 1'000'000'000, "a rich account");
    auto fund = [&](Signer& s) {
      records::Account a;
      a.account_id = s.id;
      a.balance = 1'000'000'000;
      a.auth_policy = auth_policy::SingleSig{Bytes(s.keys.public_key.begin(), s.keys.public_key.end())};
      rich->balance -= a.balance;
      must(db->put_account(a).has_value(), "signer");
    };
    for (std::uint32_t i = 0; i < kReturning; ++i) {
      returning.push_back(make_signer(i));
      fund(returning.back());
      // Seen long ago: the window's one entry drops out and the new one takes its place.
      must(db->put_meta(window_key(returning.back().id), bytes_of("[1789040040]")).has_value(), "window");
    }
    for (std::uint32_t i = 0; i < fresh_count; ++i) {
      fresh.push_back(make_signer(1'000'000 + i));
      fund(fresh.back());
    }
    must(db->put_account(*rich).has_value(), "funder");
    // The other senders already seen: an account and a window each, written straight to the
    // store; they hold nothing, so the supply stays whole.
    auto raw = state::raw_store(*db);
    for (std::size_t n = kReturning; n < senders; ++n) {
      records::Account a;
      Bytes32 id{};
      for (int b = 0; b < 8; ++b) id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
      a.account_id = AccountId{crypto::blake3(id)};
      a.nonce = 1;
      Bytes pk(1312);
      for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(n * 131 + i);
      a.auth_policy = auth_policy::SingleSig{std::move(pk)};
      must(raw.insert(state::Tree::accounts, a.account_id.bytes, records::encode_account(a)).has_value(), "sender");
      must(raw.insert(state::Tree::meta, bytes_of(window_key(a.account_id)), bytes_of("[1789040050]")).has_value(),
           "sender window");
    }
    must(db->flush().has_value(), "flush");
    // The rows written behind the account tree's back: it is built again from the store.
    db->invalidate_account_tree();
    open_engine();
    tips = db->get_dag_tips().value();
    build_s = std::chrono::duration<double>(Clock::now() - start).count();
  }

  void open() {
    open_store();
    open_engine();
  }
  void open_store() {
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    if (!rt) {
      auto r = node::Runtime::build(2);
      must(r.has_value(), "runtime");
      rt = std::move(*r);
    }
    // As the node does: the state root's halves and its leaves on the runtime's workers.
    db->set_parallel(rt->parallel_for());
  }
  // The engine reads the sealed genesis parameters, so only a store past genesis has one.
  void open_engine() {
    auto le = node::build_engine(db, 20);
    must(le.has_value(), "node engine");
    engine = *le;
    node::state_engine(*engine).skip_pow_requirement = true;  // the sender's cost, not the node's
  }
  void close() {
    engine.reset();
    db->set_parallel({});
    db.reset();
  }
  engine::StateEngine& eng() { return node::state_engine(*engine); }

  Transaction next_tx(Signer& from, const AccountId& to, Balance amount) {
    Transaction tx;
    tx.parents = tips;
    if (in_second++ % per_second == 0) ++ts;
    tx.timestamp = ts;
    tx.nonce = from.nonce;
    tx.from = from.id;
    Transfer t;
    t.to = to;
    t.amount = amount;
    tx.actions = {Action(std::move(t))};
    tx.tx_id = tx.compute_tx_id();
    auto sig = crypto::mldsa44::sign(from.keys.secret_key, tx.sighash(eng().genesis_params_root_or_zero()));
    must(sig.has_value(), "sign");
    tx.signatures = {TaggedSignature{1, Bytes(from.keys.public_key.begin(), from.keys.public_key.end()),
                                     Bytes(sig->begin(), sig->end())}};
    return tx;
  }
  // A chain of `n` transfers, each on the one before, as if every one were applied.
  std::vector<Transaction> batch(std::size_t n, bool new_senders) {
    std::vector<Transaction> out;
    for (std::size_t i = 0; i < n; ++i) {
      Signer& from = new_senders ? fresh[next_fresh++] : returning[next_returning++ % returning.size()];
      const AccountId& to = returning[(next_returning + 7) % returning.size()].id;
      out.push_back(next_tx(from, to, 1));
      ++from.nonce;
      tips = {out.back().tx_id};
    }
    return out;
  }

  // Through the apply loop with group commits, as the node runs it; seconds taken.
  double run_loop(const std::vector<Transaction>& txs) {
    node::PipelineChannels ch = node::make_pipeline_channels();
    node::ApplyLoopContext ctx;
    ctx.engine = engine.get();
    ctx.inbound = std::move(ch.inbound.receiver);
    ctx.gossip = ch.gossip.sender;
    ctx.commands = ch.commands.sender;
    ctx.origins = std::make_shared<node::VertexOrigins>();
    ctx.budget = std::make_shared<p2p::RejectionBudget>();
    ctx.group_commits = true;
    std::atomic<bool> drain_stop{false};
    std::thread drain([&drain_stop, g = std::move(ch.gossip.receiver)]() mutable {
      while (!drain_stop.load()) (void)g.receive_within(std::chrono::milliseconds(5));
      while (g.try_receive()) {
      }
    });
    const auto start = Clock::now();
    std::thread feeder([&txs, s = std::move(ch.inbound.sender)]() mutable {
      for (const auto& tx : txs) s.send_blocking(node::plain_inbound(tx));
    });
    node::ApplyLoop loop(std::move(ctx));
    loop.run();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    feeder.join();
    drain_stop = true;
    drain.join();
    auto tip = db->get_dag_tips();
    must(tip.has_value() && tip->size() == 1 && tip->front() == txs.back().tx_id, "every transaction applied");
    return secs;
  }
};

Chain& chain(std::size_t senders) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[senders];
  if (!c) c = std::make_unique<Chain>(senders);
  return *c;
}

// SHA-256 passes over the meta text, right after the run and on the same loaded machine:
// the best of them and their mean (the state root per transaction is a mean too).
struct ShaPass {
  double best_us = 1e300, mean_us = 0;
};
ShaPass sha_pass_us(const Bytes& text) {
  constexpr int kPasses = 20;
  ShaPass p;
  for (int i = 0; i < kPasses; ++i) {
    const auto t = Clock::now();
    benchmark::DoNotOptimize(crypto::sha256(text));
    const double us = since_us(t);
    p.best_us = std::min(p.best_us, us);
    p.mean_us += us / kPasses;
  }
  return p;
}

// range(0): senders; range(1): 0 returning senders, 1 new senders.
void BM_ApplyLoopAtScale(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  const bool new_senders = state.range(1) == 1;
  // The first transaction after the build pays for the caches; it is not measured here.
  c.run_loop(c.batch(1, false));
  double secs = 0;
  engine::ApplyProfile profile;
  for (auto _ : state) {
    state.PauseTiming();
    const auto txs = c.batch(kRun, new_senders);
    engine::set_apply_profile(c.eng(), &profile);
    state.ResumeTiming();
    secs += c.run_loop(txs);
    state.PauseTiming();
    engine::set_apply_profile(c.eng(), nullptr);
    state.ResumeTiming();
  }
  const Bytes text = meta_text(*c.db);
  const ShaPass sha = sha_pass_us(text);
  const double sha_us = sha.mean_us;
  const double n = static_cast<double>(profile.transactions ? profile.transactions : 1);
  const double root_us = static_cast<double>(profile.state_root_ns) / n / 1000.0;
  state.counters["meta_mb"] = static_cast<double>(text.size()) / 1e6;
  state.counters["sha256_pass_us"] = sha_us;
  state.counters["sha256_best_us"] = sha.best_us;
  state.counters["root_us"] = root_us;
  state.counters["root_per_sha_pass"] = root_us / sha_us;
  state.counters["tx_per_s"] = n / secs;
  state.counters["sha_bound_tx_per_s"] = 1e6 / sha_us;
  // The loop's time per transaction against the hashing bound, and what is left of it beside
  // the state root: the transaction's own work.
  state.counters["tx_per_sha_pass"] = secs * 1e6 / n / sha_us;
  state.counters["own_us"] = secs * 1e6 / n - root_us;
  state.counters["build_s"] = c.build_s;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  bench::report_profile(state, profile);
}

// The meta half of the state root alone, beside a flat SHA-256 pass of the same text, the two
// alternating so that both meet the same machine: a returning sender's window patched, or a
// new key added, then the digest taken from the chunks.
void BM_MetaDigestBesideShaPass(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  const bool new_keys = state.range(1) == 1;
  const Bytes text = meta_text(*c.db);
  // The first digest lays the text out from the store; that is the start-up's cost, not this.
  must(c.db->enforced_meta_digest().has_value(), "digest");
  constexpr int kRounds = 20;
  double digest_us = 0, sha_us = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i, ++n) {
      const std::string key = new_keys ? "bench-digest:" + std::to_string(n)
                                       : window_key(c.returning[n % c.returning.size()].id);
      must(c.db->put_meta(key, bytes_of("[1789040077]")).has_value(), "meta write");
      auto t = Clock::now();
      must(c.db->enforced_meta_digest().has_value(), "digest");
      digest_us += since_us(t);
      t = Clock::now();
      benchmark::DoNotOptimize(crypto::sha256(text));
      sha_us += since_us(t);
    }
  }
  state.counters["digest_us"] = digest_us / static_cast<double>(n);
  state.counters["sha256_pass_us"] = sha_us / static_cast<double>(n);
  state.counters["digest_per_sha_pass"] = digest_us / sha_us;
}

// Returning senders through the apply loop, `range(1)` transactions a second, with the meta
// digest resumed from the first changed chunk and with the full pass, alternating batch by
// batch on one growing history: the two rates and their ratio. At one a second the chain
// time rises with every transaction and its key, near the head of the text, leaves nothing
// to resume; at several a second only the first of each second hashes the text whole.
void BM_ResumedDigestBesideFullPass(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.per_second = static_cast<std::size_t>(state.range(1));
  c.in_second = 0;
  c.run_loop(c.batch(1, false));
  constexpr std::size_t kBatch = 60;
  double secs[2] = {0, 0}, cpu[2] = {0, 0};
  std::size_t txs[2] = {0, 0};
  std::uint64_t bytes[2] = {0, 0};
  // Where each mode's time goes, the loop's own part beside apply_transaction.
  engine::ApplyProfile profile[2];
  int round = 0;
  for (auto _ : state) {
    // Each mode goes first in every other round.
    for (int turn = 0; turn < 2; ++turn) {
      const int full = (turn + round) % 2;
      state.PauseTiming();
      c.db->set_meta_digest_full_pass(full == 1);
      const auto batch = c.batch(kBatch, false);
      const auto before = c.db->meta_digest_passes().bytes_hashed;
      engine::set_apply_profile(c.eng(), &profile[full]);
      state.ResumeTiming();
      const double cpu_before = cpu_s();
      secs[full] += c.run_loop(batch);
      cpu[full] += cpu_s() - cpu_before;
      engine::set_apply_profile(c.eng(), nullptr);
      txs[full] += batch.size();
      bytes[full] += c.db->meta_digest_passes().bytes_hashed - before;
    }
    ++round;
  }
  c.db->set_meta_digest_full_pass(false);
  c.per_second = 1;
  const double resumed = static_cast<double>(txs[0]) / secs[0], full = static_cast<double>(txs[1]) / secs[1];
  state.counters["resumed_tx_per_s"] = resumed;
  state.counters["full_pass_tx_per_s"] = full;
  state.counters["resumed_per_full"] = resumed / full;
  // The same ratio in processor time: what a machine that is not shared would see.
  state.counters["resumed_per_full_cpu"] =
      (cpu[1] / static_cast<double>(txs[1])) / (cpu[0] / static_cast<double>(txs[0]));
  state.counters["resumed_mb_hashed_per_tx"] = static_cast<double>(bytes[0]) / 1e6 / static_cast<double>(txs[0]);
  state.counters["full_mb_hashed_per_tx"] = static_cast<double>(bytes[1]) / 1e6 / static_cast<double>(txs[1]);
  state.counters["chain_time_at_byte"] = static_cast<double>(chain_time_byte(*c.db));
  // The ratio the hashed bytes alone allow: what the text leaves to resume.
  state.counters["bytes_bound_per_full"] = static_cast<double>(bytes[1]) / static_cast<double>(txs[1]) /
                                           (static_cast<double>(bytes[0]) / static_cast<double>(txs[0]));
  for (int full = 0; full < 2; ++full) {
    const engine::ApplyProfile& p = profile[full];
    const double n = static_cast<double>(p.transactions ? p.transactions : 1);
    const double inside_us = static_cast<double>(p.admission_ns + p.supply_before_ns + p.sweeps_ns + p.actions_ns +
                                                 p.writes_ns + p.supply_ns + p.state_root_ns + p.vertex_ns +
                                                 p.commit_ns) /
                             n / 1000.0;
    const std::string mode = full ? "full_" : "resumed_";
    state.counters[mode + "outside_apply_us"] = secs[full] * 1e6 / static_cast<double>(txs[full]) - inside_us;
    state.counters[mode + "state_root_us"] = static_cast<double>(p.state_root_ns) / n / 1000.0;
    state.counters[mode + "rest_of_apply_us"] = inside_us - static_cast<double>(p.state_root_ns) / n / 1000.0;
  }
}

// Where the time of the apply loop outside apply_transaction's profiled parts goes: batches of
// returning senders, five a second, through the loop and then the same kind applied straight
// with apply_transaction, each group synced once it is 20 ms old as the loop does with a full
// queue, alternating. Reported per transaction: the loop's time beside the profiled parts
// (loop_outside_us); of the straight applies, the part of apply_transaction that no profiled
// part covers (barrier, quiescence check, bracket opening, supply seal and keep) and the
// group's sync; and what is left to the loop itself (taking, acknowledging, keeping).
void BM_TimeOutsideApply(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.per_second = 5;
  c.in_second = 0;
  c.run_loop(c.batch(1, false));
  constexpr std::size_t kBatch = 60;
  auto profiled_us = [](const engine::ApplyProfile& p) {
    return static_cast<double>(p.admission_ns + p.supply_before_ns + p.sweeps_ns + p.actions_ns + p.writes_ns +
                               p.supply_ns + p.state_root_ns + p.vertex_ns + p.commit_ns) /
           1000.0;
  };
  double loop_us = 0, loop_profiled_us = 0, straight_us = 0, straight_profiled_us = 0, sync_us = 0;
  std::size_t loop_txs = 0, straight_txs = 0, syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = c.batch(kBatch, false);
    engine::ApplyProfile lp;
    engine::set_apply_profile(c.eng(), &lp);
    state.ResumeTiming();
    loop_us += c.run_loop(batch) * 1e6;
    state.PauseTiming();
    engine::set_apply_profile(c.eng(), nullptr);
    loop_profiled_us += profiled_us(lp);
    loop_txs += batch.size();
    batch = c.batch(kBatch, false);
    engine::ApplyProfile sp;
    engine::set_apply_profile(c.eng(), &sp);
    state.ResumeTiming();
    auto group_started = Clock::now();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto t = Clock::now();
      must(engine::apply_transaction(c.eng(), batch[i]).has_value(), "straight apply");
      straight_us += since_us(t);
      // The loop's rule with a full queue: a group is synced once it is 20 ms old.
      if (Clock::now() - group_started >= std::chrono::milliseconds(20) || i + 1 == batch.size()) {
        t = Clock::now();
        must(c.db->sync_commits().has_value(), "sync");
        sync_us += since_us(t);
        ++syncs;
        group_started = Clock::now();
      }
    }
    state.PauseTiming();
    engine::set_apply_profile(c.eng(), nullptr);
    straight_profiled_us += profiled_us(sp);
    straight_txs += batch.size();
    state.ResumeTiming();
  }
  c.per_second = 1;
  const double lt = static_cast<double>(loop_txs), st = static_cast<double>(straight_txs);
  const double loop_outside = (loop_us - loop_profiled_us) / lt;
  const double unprofiled = (straight_us - straight_profiled_us) / st;
  state.counters["loop_us"] = loop_us / lt;
  state.counters["loop_outside_us"] = loop_outside;
  state.counters["unprofiled_in_apply_us"] = unprofiled;
  state.counters["group_sync_us"] = sync_us / st;
  state.counters["tx_per_group"] = st / static_cast<double>(syncs);
  state.counters["loop_own_us"] = loop_outside - unprofiled - sync_us / st;
  state.counters["straight_us"] = (straight_us + sync_us) / st;
}

// Refused and applied transactions alternating, each synced on its own: the mean time of a
// refused one against an applied one.
void BM_RefusedBesideApplied(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  engine::StateEngine& e = c.eng();
  const bool deferred = e.defer_commit_sync;
  e.defer_commit_sync = false;
  double refused_us = 0, applied_us = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      Signer& from = c.returning[c.next_returning++ % c.returning.size()];
      const AccountId& to = c.returning[(c.next_returning + 7) % c.returning.size()].id;
      state.PauseTiming();
      const Transaction bad = c.next_tx(from, to, ~Balance{0} >> 4);
      state.ResumeTiming();
      auto t = Clock::now();
      must(!engine::apply_transaction(e, bad).has_value(), "refused");
      refused_us += since_us(t);
      state.PauseTiming();
      const Transaction good = c.next_tx(from, to, 1);
      state.ResumeTiming();
      t = Clock::now();
      must(engine::apply_transaction(e, good).has_value(), "applied");
      applied_us += since_us(t);
      ++from.nonce;
      c.tips = {good.tx_id};
      ++rounds;
    }
  }
  e.defer_commit_sync = deferred;
  state.counters["refused_us"] = refused_us / static_cast<double>(rounds);
  state.counters["applied_us"] = applied_us / static_cast<double>(rounds);
  state.counters["refused_per_applied"] = refused_us / applied_us;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The child of the killed case (this program run with --apply-until-killed DIR TS): the
// node's own start-up on the chain in DIR, then one-Transfer transactions from the returning
// senders, each committed and synced, dated TS+1, TS+2, ..., the date of each applied one
// written to standard output, until it is killed.
int apply_until_killed(const char* dir, Timestamp ts) {
  spdlog::set_level(spdlog::level::err);
  node::Args args;
  args.data_dir = dir;
  args.offline = true;
  auto ledger = node::start_ledger(args, [](const char*) -> const char* { return nullptr; }, {});
  must(ledger.has_value(), "child start-up");
  auto rt = node::Runtime::build(2);
  must(rt.has_value(), "child runtime");
  ledger->db->set_parallel((*rt)->parallel_for());
  node::warm_apply_caches(*ledger);
  engine::StateEngine& e = node::state_engine(*ledger->engine);
  e.skip_pow_requirement = true;
  std::vector<Signer> signers;
  for (std::uint32_t i = 0; i < kReturning; ++i) {
    signers.push_back(make_signer(i));
    signers.back().nonce = ledger->db->get_account(signers.back().id).value()->nonce;
  }
  std::vector<TxId> tips = ledger->db->get_dag_tips().value();
  for (std::size_t n = 0;; ++n) {
    Signer& from = signers[n % signers.size()];
    Transaction tx;
    tx.parents = tips;
    tx.timestamp = ++ts;
    tx.nonce = from.nonce;
    tx.from = from.id;
    Transfer t;
    t.to = signers[(n + 7) % signers.size()].id;
    t.amount = 1;
    tx.actions = {Action(std::move(t))};
    tx.tx_id = tx.compute_tx_id();
    auto sig = crypto::mldsa44::sign(from.keys.secret_key, tx.sighash(e.genesis_params_root_or_zero()));
    must(sig.has_value(), "child sign");
    tx.signatures = {TaggedSignature{1, Bytes(from.keys.public_key.begin(), from.keys.public_key.end()),
                                     Bytes(sig->begin(), sig->end())}};
    must(engine::apply_transaction(e, tx).has_value(), "child transaction");
    ++from.nonce;
    tips = {tx.tx_id};
    std::printf("%llu\n", static_cast<unsigned long long>(ts));
    std::fflush(stdout);
  }
}

// Runs the child above on the closed chain and kills it (SIGKILL) at a random moment once it
// has applied `at_least` transactions; the date of the last one it said it applied.
Timestamp kill_child_mid_stream(const fs::path& dir, Timestamp ts, std::size_t at_least) {
  int out[2];
  must(pipe(out) == 0, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string self = fs::read_symlink("/proc/self/exe").string(), d = dir.string(), t = std::to_string(ts);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--apply-until-killed"),
                             const_cast<char*>(d.c_str()), const_cast<char*>(t.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  must(spawned == 0 && pid > 0, "spawn the child");
  std::string text;
  std::size_t lines = 0;
  Timestamp last = ts;
  char buf[4096];
  while (lines < at_least) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    must(n > 0, "the child ended before it was killed");
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        text.push_back(buf[i]);
        continue;
      }
      last = std::stoull(text);
      text.clear();
      ++lines;
    }
  }
  // Somewhere inside the next transaction.
  std::this_thread::sleep_for(std::chrono::microseconds(std::random_device{}() % 20'000));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  must(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the child was killed");
  close(out[0]);
  return last;
}

// The node stopped and started again: after a clean shutdown, and after a child process that
// ran the node's start-up and applied transactions was killed (SIGKILL) in the middle of its
// stream. Timed: the node's own start-up of the ledger (the open with its recovery, genesis
// boot, the boot supply check, the migration, the state root) and its warm-up of the apply
// caches (the account tree kept by the clean stop or the last keep, with the rows written
// since; the meta text; the supply totals), then the first transaction: the time from the
// start to the first one applied. The start-up runs on a runtime of the node's own size (a
// worker for each processor: the boot supply check reads the accounts in ranges side by side
// there), the rest of the run on the bench's. Beside it, the reads of the accounts tree the
// start made per stored account and the whole-state walks the first transaction ran.
void BM_RestartToFirstTransaction(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  // A chain past genesis, as the node's is: a store that holds only genesis is checked at
  // start-up against the sealed account root, which the rows written behind it do not give.
  c.run_loop(c.batch(1, false));
  const double rows = static_cast<double>(c.db->account_entry_count().value());
  for (auto _ : state) {
    for (const bool clean : {true, false}) {
      const std::string tag = clean ? "clean_" : "killed_";
      auto t = Clock::now();
      if (clean) must(c.db->save_account_tree_for_restart().value_or(false), "keep");
      const double keep_ms = since_us(t) / 1000.0;
      c.close();
      if (!clean) {
        t = Clock::now();
        c.ts = kill_child_mid_stream(c.dir, c.ts, 100) + 2;
        state.counters["killed_child_ms"] = since_us(t) / 1000.0;
      }
      auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
      // The node's runtime: a worker for each processor, as the node starts with.
      auto node_rt = node::Runtime::build();
      must(node_rt.has_value(), "the node's runtime");
      node::Args args;
      args.data_dir = c.dir;
      args.offline = true;
      const auto start = Clock::now();
      auto ledger = node::start_ledger(args, [](const char*) -> const char* { return nullptr; },
                                       [&](state::StateDb& db) {
                                         // As the node does: its runtime's workers from the open on.
                                         db.set_parallel((*node_rt)->parallel_for());
                                         db.set_store_fault(state::StoreFault(
                                             {}, [reads](state::Tree tree, state::ByteView) -> std::optional<std::string> {
                                               if (tree == state::Tree::accounts) ++*reads;
                                               return std::nullopt;
                                             }));
                                       });
      if (!ledger) std::fprintf(stderr, "start-up: %s\n", ledger.error().message.c_str());
      must(ledger.has_value(), "start-up");
      const double ledger_ms = since_us(start) / 1000.0;
      t = Clock::now();
      node::warm_apply_caches(*ledger);
      const double warm_ms = since_us(t) / 1000.0;
      // The rest of the run on the bench's own workers, as before the restart.
      ledger->db->set_parallel(c.rt->parallel_for());
      (*node_rt)->shutdown();
      ledger->db->set_store_fault({});
      must(ledger->db->took_saved_account_tree(), "the kept tree taken");
      c.db = ledger->db;
      c.engine = ledger->engine;
      c.eng().skip_pow_requirement = true;
      if (!clean) {
        // Where the child left the senders and the tips.
        for (Signer& s : c.returning) s.nonce = c.db->get_account(s.id).value()->nonce;
        c.tips = c.db->get_dag_tips().value();
      }
      const double marked = static_cast<double>(c.db->account_rows_marked_since_save());
      Signer& from = c.returning[c.next_returning++ % c.returning.size()];
      const Transaction tx = c.next_tx(from, c.returning[(c.next_returning + 7) % c.returning.size()].id, 1);
      t = Clock::now();
      must(engine::apply_transaction(c.eng(), tx).has_value(), "first transaction");
      const double first_ms = since_us(t) / 1000.0;
      const double total_ms = since_us(start) / 1000.0;
      ++from.nonce;
      c.tips = {tx.tx_id};
      if (clean) state.counters["keep_ms"] = keep_ms;
      state.counters[tag + "start_ledger_ms"] = ledger_ms;
      state.counters[tag + "warm_ms"] = warm_ms;
      state.counters[tag + "first_tx_ms"] = first_ms;
      state.counters[tag + "start_to_first_tx_ms"] = total_ms;
      state.counters[tag + "account_reads_per_account"] = static_cast<double>(reads->load()) / rows;
      state.counters[tag + "rows_marked_since_keep"] = marked;
      state.counters[tag + "first_tx_walks"] = static_cast<double>(c.eng().supply_tracker.walks());
    }
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

// The apply loop's longest stall around a keep of the account tree: transactions applied one
// after another, each committed and synced, with a keep begun after the tenth. "on_loop" does
// the whole keep on the applying thread, as the node did; "beside" takes only the tree's copy
// there and writes the rest on the runtime's keep lane, as the node does now, while
// the transactions go on. The two alternate; the longest transaction (with what the thread did
// for the keep) of each, its ratio, and the typical transaction beside them.
void BM_KeepStallOfTheApplyLoop(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kTxs = 80, kKeepAt = 10;
  c.run_loop(c.batch(1, false));
  c.eng().defer_commit_sync = false;
  double longest[2] = {0, 0}, longest_after[2] = {0, 0}, on_thread_ms[2] = {0, 0}, write_ms = 0;
  std::vector<double> plain;
  int rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round, ++rounds) {
      for (const int beside : {0, 1}) {
        state.PauseTiming();
        const auto txs = c.batch(kTxs, false);
        state.ResumeTiming();
        std::atomic<bool> written{false};
        std::atomic<double> wrote_ms{0};
        for (std::size_t i = 0; i < txs.size(); ++i) {
          const auto t = Clock::now();
          must(engine::apply_transaction(c.eng(), txs[i]).has_value(), "transaction");
          const double tx_ms = since_us(t) / 1000.0;
          if (i == kKeepAt) {
            const auto k = Clock::now();
            if (!beside) {
              must(c.db->save_account_tree_for_restart().value_or(false), "keep");
            } else {
              must(c.db->begin_account_tree_save(false).value_or(false), "keep begun");
              must(c.rt->post_save([&, posted = Clock::now()] {
                must(c.db->write_account_tree_save().value_or(false), "keep written");
                wrote_ms = since_us(posted) / 1000.0;
                written = true;
              }),
                   "keep posted");
            }
            on_thread_ms[beside] += since_us(k) / 1000.0;
          }
          longest[beside] = std::max(longest[beside], since_us(t) / 1000.0);
          if (i != kKeepAt) {
            plain.push_back(tx_ms);
            // While the keep is written beside them, or after the whole keep on the loop.
            if (i > kKeepAt) longest_after[beside] = std::max(longest_after[beside], tx_ms);
          }
        }
        while (beside && !written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        write_ms += wrote_ms;
      }
    }
  }
  c.eng().defer_commit_sync = true;
  std::sort(plain.begin(), plain.end());
  state.counters["on_loop_longest_ms"] = longest[0];
  state.counters["beside_longest_ms"] = longest[1];
  state.counters["longest_on_loop_per_beside"] = longest[0] / longest[1];
  // The transactions after the keep's own: what writing it beside them costs them.
  state.counters["on_loop_longest_after_ms"] = longest_after[0];
  state.counters["beside_longest_after_ms"] = longest_after[1];
  state.counters["on_loop_keep_ms"] = on_thread_ms[0] / rounds;
  state.counters["beside_copy_ms"] = on_thread_ms[1] / rounds;
  state.counters["beside_write_ms"] = write_ms / rounds;
  state.counters["median_tx_ms"] = plain[plain.size() / 2];
  state.counters["p99_tx_ms"] = plain[plain.size() * 99 / 100];
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void senders(benchmark::internal::Benchmark* b, bool two_kinds) {
  for (long s : {1'000L, 10'000L, 100'000L, 1'000'000L}) {
    if (two_kinds) {
      b->Args({s, 0});
      b->Args({s, 1});
    } else {
      b->Arg(s);
    }
  }
}

BENCHMARK(BM_ApplyLoopAtScale)
    ->Apply([](auto* b) { senders(b, true); })
    ->ArgNames({"senders", "new"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MetaDigestBesideShaPass)
    ->Apply([](auto* b) { senders(b, true); })
    ->ArgNames({"senders", "new"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ResumedDigestBesideFullPass)
    ->Apply([](auto* b) {
      for (std::int64_t s : {10'000, 100'000, 1'000'000})
        for (std::int64_t per_second : {1, 5, 10}) b->Args({s, per_second});
    })
    ->ArgNames({"senders", "per_second"})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TimeOutsideApply)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->ArgName("senders")
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RefusedBesideApplied)->Apply([](auto* b) { senders(b, false); })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestartToFirstTransaction)->Apply([](auto* b) { senders(b, false); })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeepStallOfTheApplyLoop)->Arg(100'000)->Arg(1'000'000)->ArgName("senders")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--apply-until-killed") == 0)
    return apply_until_killed(argv[2], static_cast<Timestamp>(std::stoull(argv[3])));
  return tesmir::bench::run_benchmarks(argc, argv);
}
