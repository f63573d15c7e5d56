// tesmir_getAccount against the bare store read of the same account, on a store of many
// accounts, with 64 concurrent callers, in one run. Prints requests per second and the
// 50th and 99th percentile latency of each path in each of five alternating rounds (with the
// bare read taken under the committed-read guard as a third, to show what the guard costs when
// every caller takes it), and the median and spread of the rounds' ratios of their costs. Each
// request's text is made before the clock starts. Then, on the development chain, the
// CPU one caller spends per tesmir_getAccount against per tesmir_getBalance through the same
// call frame, in five alternating rounds, and what the walk of the account's sent locks that
// the view no longer makes would add. Each part ends with where one call's time goes.
//
//   rpc_reads_bench [accounts=1000000] [requests_per_caller=2000] [callers=64] [dir] [store|method]
//
// With "store" or "method" last, one thread makes requests_per_caller reads of that path alone
// on random accounts and the program ends: a run for a profiler (callgrind counts the same
// instructions however loaded the machine is).
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ctime>

#include "core/json/hex_text.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "ledger_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
using SteadyClock = std::chrono::steady_clock;

AccountId nth_id(std::uint64_t n) {
  // Spread over the key space the way hashed ids are.
  std::mt19937_64 g(n * 0x9E3779B97F4A7C15ull + 1);
  AccountId id;
  for (std::size_t i = 0; i < 32; i += 8) {
    const std::uint64_t x = g();
    for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return id;
}

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};

// One request of a caller: the account, and the params text a client sends for it. Both are
// made before the clock starts, so that neither path is timed making its input.
struct Request {
  AccountId id;
  std::string params;
};

// `callers` threads each make `per_caller` calls of `one(i)` on random accounts; all start
// together.
Figures run(std::size_t callers, std::size_t per_caller, std::uint64_t accounts,
            const std::function<bool(std::size_t caller, const Request&)>& one) {
  std::vector<std::vector<double>> lat(callers);
  std::barrier start(static_cast<std::ptrdiff_t>(callers + 1));
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937_64 g(c + 17);
      std::vector<Request> requests(per_caller);
      for (auto& r : requests) {
        r.id = nth_id(g() % accounts);
        r.params = "[\"" + r.id.to_b58() + "\"]";
      }
      lat[c].reserve(per_caller);
      start.arrive_and_wait();
      for (const auto& r : requests) {
        const auto t0 = SteadyClock::now();
        if (!one(c, r)) failures.fetch_add(1, std::memory_order_relaxed);
        lat[c].push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = SteadyClock::now();
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(all.size()) / secs;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  double sum = 0;
  for (double x : all) sum += x;
  f.mean_us = sum / static_cast<double>(all.size());
  if (failures) std::fprintf(stderr, "%llu calls failed\n", static_cast<unsigned long long>(failures.load()));
  return f;
}

// The method's path in process, as the server hands it a request: the method table's entry,
// the params text decoded, the committed-read guard, the body and the whole envelope
// written under the response limit. No HTTP.
struct AccountCaller {
  std::string description;
  std::function<bool(const std::string& params)> call;
};
AccountCaller make_account_caller(const std::shared_ptr<state::StateDb>& db) {
  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  auto registry = std::make_shared<const rpc::MethodRegistry>(rpc::build_registry());
  const rpc::RegisteredMethod* method = registry->find("tesmir_getAccount");
  if (method == nullptr) std::abort();
  return {"method table call frame (in process, no HTTP)", [server, registry, method](const std::string& params) {
            const auto r = rpc::call_blocking(server, *method, "1", params);
            return r.code == 0 && r.text.size() > 100;
          }};
}

constexpr int kRounds = 5;

// The median of a few figures and the lowest and highest of them.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const std::size_t n = xs.size();
  return {n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2, xs.front(), xs.back()};
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One caller's CPU per call of each part of the method's work, on random accounts.
void where_the_time_goes(const std::shared_ptr<state::StateDb>& db, const std::vector<AccountId>& accounts) {
  constexpr std::size_t kCalls = 20'000;
  std::vector<AccountId> ids(kCalls);
  std::mt19937_64 g(99);
  for (auto& id : ids) id = accounts[g() % accounts.size()];
  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  auto registry = std::make_shared<const rpc::MethodRegistry>(rpc::build_registry());
  const rpc::RegisteredMethod* method = registry->find("tesmir_getAccount");
  auto part = [&](const char* name, const std::function<void(const AccountId&)>& one) {
    double best = 1e18;
    for (int round = 0; round < 2; ++round) {
      const double t0 = thread_cpu_us();
      for (const auto& id : ids) one(id);
      best = std::min(best, (thread_cpu_us() - t0) / kCalls);
    }
    std::printf("  %-34s %8.2f us\n", name, best);
  };
  std::printf("one caller, CPU per call:\n");
  part("store get_account", [&](const AccountId& id) { (void)db->get_account(id); });
  // The texts a client sends, made before the clock starts: the parts below time what the node
  // does with them.
  std::vector<std::string> texts, params;
  for (const auto& id : ids) {
    texts.push_back(id.to_b58());
    params.push_back("[\"" + texts.back() + "\"]");
  }
  std::size_t next = 0;
  part("tesmir_getAccount (frame)", [&](const AccountId&) {
    (void)rpc::call_blocking(server, *method, "1", params[next++ % params.size()]);
  });
  next = 0;
  part("body alone", [&](const AccountId&) { (void)rpc::get_account(*db, texts[next++ % texts.size()]); });
  part("sent-lock figures", [&](const AccountId& id) { (void)state::sent_lock_figures(*db, id); });
  part("tip height (kept)", [&](const AccountId&) { (void)rpc::tip_height(*db); });
  part("tip height (tips and vertices read)", [&](const AccountId&) { (void)rpc::walk_tip_height(*db); });
  part("pending Type-K sends (index)", [&](const AccountId& id) { (void)state::pending_type_k_sends_of(*db, id); });
  part("pending Type-K sends (walk)", [&](const AccountId&) { (void)state::load_type_k_pending_sends(*db); });
  part("account id to text", [&](const AccountId& id) { (void)id.to_b58(); });
  const std::string some_id = ids[0].to_b58();
  part("account id from text", [&](const AccountId&) { (void)AccountId::from_b58(some_id); });
  const Bytes key(1312, 7);
  part("hash of a 1312-byte key", [&](const AccountId&) { (void)crypto::blake3(key); });
  // The accounts' own keys, hashed, and the store's read that takes the verdict it keeps with
  // the row after the row's first such read.
  {
    std::vector<Bytes> keys;
    for (const auto& id : ids) {
      auto a = db->get_account(id);
      const auto* single = a && *a ? std::get_if<auth_policy::SingleSig>(&(*a)->auth_policy) : nullptr;
      keys.push_back(single ? single->public_key : Bytes{});
    }
    std::size_t at = 0;
    part("account's key, hashed", [&](const AccountId& id) {
      (void)(crypto::blake3(keys[at++ % keys.size()]) == id.bytes);
    });
    part("store get_account with the key's verdict", [&](const AccountId& id) {
      bool own = false;
      (void)db->get_account(id, own);
    });
  }
  // The key's text as the view used to write it (made, then scanned for escapes) and as it
  // writes it now, alternating.
  std::string text;
  for (int round = 0; round < 2; ++round) {
    part("1312-byte key written, escape scan", [&](const AccountId&) {
      text.clear();
      json::Writer w(text);
      w.string(crypto::hex_encode(key));
    });
    part("1312-byte key written, clean hex", [&](const AccountId&) {
      text.clear();
      json::Writer w(text);
      json::write_hex_text(w, key);
    });
  }
  part("committed-read guard alone", [&](const AccountId&) {
    (void)db->committed_read<int>([]() -> Result<int> { return 0; });
  });
  const std::string some_params = "[\"" + some_id + "\"]";
  part("params decoded", [&](const AccountId&) { (void)method->decode(some_params); });
  auto view = rpc::get_account(*db, some_id);
  if (view && *view) part("view written as text", [&](const AccountId&) { (void)json::encode(**view); });
}

// The development chain as booted: the two reads through the method table's frame, CPU per call
// of one caller over every genesis account in turn, in alternating rounds.
void development_chain(const std::filesystem::path& dir) {
  constexpr Timestamp kGenesisTs = 1789040036;
  auto db = bench::genesis_store(dir, kGenesisTs + 10);
  bench::must(state::ensure_lock_account_index(*db).has_value(), "lock index");
  bench::must(state::ensure_type_k_sender_index(*db).has_value(), "Type-K sender index");
  auto all = db->iter_all_accounts();
  bench::must(all.has_value() && !all->empty(), "accounts");
  std::vector<std::string> params;
  for (const auto& a : *all) params.push_back("[\"" + a.account_id.to_b58() + "\"]");
  auto locks = state::iter_all_timelocks(*db);
  bench::must(locks.has_value(), "locks");

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  auto registry = std::make_shared<const rpc::MethodRegistry>(rpc::build_registry());
  const rpc::RegisteredMethod* balance = registry->find("tesmir_getBalance");
  const rpc::RegisteredMethod* account = registry->find("tesmir_getAccount");
  bench::must(balance && account, "methods");
  const std::uint64_t walks_before = state::sent_lock_figure_walks(*db);

  constexpr std::size_t kCalls = 20'000;
  auto cpu_per_call = [&](const std::function<void(const std::string&)>& one) {
    const double t0 = thread_cpu_us();
    for (std::size_t i = 0; i < kCalls; ++i) one(params[i % params.size()]);
    return (thread_cpu_us() - t0) / kCalls;
  };
  auto call = [&](const rpc::RegisteredMethod* m) {
    return [&, m](const std::string& p) {
      const auto r = rpc::call_blocking(server, *m, "1", p);
      if (r.code != 0) std::abort();
    };
  };
  // The walk the view made before its figures were kept: every lock row decoded.
  std::size_t at = 0;
  auto walk = [&](const std::string&) {
    const auto& a = (*all)[at++ % all->size()];
    if (!state::walk_sent_lock_figures(*db, a.account_id)) std::abort();
  };
  std::vector<double> bs, ms, ratios;
  double w = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    bs.push_back(cpu_per_call(call(balance)));
    ms.push_back(cpu_per_call(call(account)));
    ratios.push_back(ms.back() / bs.back());
    if (round < 2) w = std::min(w, cpu_per_call(walk));
  }
  const Spread b = spread(bs), m = spread(ms), r = spread(ratios);
  std::printf("development chain: %zu accounts, %zu time locks; CPU per call over %d alternating rounds, median "
              "(lowest-highest)\n",
              all->size(), locks->size(), kRounds);
  std::printf("  tesmir_getBalance %8.2f us (%.2f-%.2f)\n  tesmir_getAccount %8.2f us (%.2f-%.2f)\n"
              "  sent-lock walk    %8.2f us (best of 2)\n",
              b.median, b.low, b.high, m.median, m.low, m.high, w);
  std::printf("  getAccount / getBalance, each round's own: median %.2f (%.2f-%.2f); with the walk it no longer "
              "makes: %.2f; walks counted: %llu\n",
              r.median, r.low, r.high, (m.median + w) / b.median,
              static_cast<unsigned long long>(state::sent_lock_figure_walks(*db) - walks_before));
  std::vector<AccountId> ids;
  for (const auto& a : *all) ids.push_back(a.account_id);
  std::printf("the development chain's accounts, ");
  where_the_time_goes(db, ids);
  db.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t accounts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::size_t per_caller = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;
  const std::size_t callers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  const std::filesystem::path dir = argc > 4 ? std::filesystem::path(argv[4])
                                             : std::filesystem::temp_directory_path() / "tesmir-rpc-reads-bench";
  const std::string only = argc > 5 ? argv[5] : "";

  bool fresh = !std::filesystem::exists(dir / "accounts-ready");
  auto opened = state::StateDb::open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  if (fresh) {
    const auto t0 = SteadyClock::now();
    constexpr std::uint64_t kBatch = 20'000;
    for (std::uint64_t n = 0; n < accounts; n += kBatch) {
      if (!db->begin_atomic()) return 1;
      for (std::uint64_t i = n; i < std::min(accounts, n + kBatch); ++i) {
        records::Account a;
        a.account_id = nth_id(i);
        a.balance = 1'000'000 + i;
        a.nonce = i;
        a.auth_policy = auth_policy::SingleSig{Bytes(1312, static_cast<std::uint8_t>(i))};
        if (!db->put_account(a)) return 1;
      }
      if (!db->commit_atomic()) return 1;
    }
    (void)db->flush();
    std::FILE* f = std::fopen((dir / "accounts-ready").c_str(), "w");
    if (f) std::fclose(f);
    std::printf("built %llu accounts in %.1f s\n", static_cast<unsigned long long>(accounts),
                std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }

  // As the node's start-up does: the kept lock figures and the senders' index of Type-K sends.
  if (!state::ensure_lock_account_index(*db) || !state::ensure_type_k_sender_index(*db)) {
    std::fprintf(stderr, "index build failed\n");
    return 1;
  }
  const std::uint64_t walks_before = state::sent_lock_figure_walks(*db) + state::type_k_sender_walks(*db);
  auto rpc = make_account_caller(db);
  std::printf("store of %llu accounts, %zu callers x %zu requests, path: %s\n",
              static_cast<unsigned long long>(accounts), callers, per_caller, rpc.description.c_str());

  auto bare = [&](std::size_t, const Request& r) {
    auto a = db->get_account(r.id);
    return a && a->has_value();
  };
  auto method = [&](std::size_t, const Request& r) { return rpc.call(r.params); };
  // The bare read inside the committed-read guard the method's frame takes: what the guard
  // alone costs with every caller taking it at once.
  auto guarded = [&](std::size_t, const Request& q) {
    auto r = db->committed_read<bool>([&]() -> Result<bool> {
      auto a = db->get_account(q.id);
      return a && a->has_value();
    });
    return r && *r;
  };
  if (only == "store" || only == "method") {
    std::vector<Request> requests(per_caller);
    std::mt19937_64 g(5);
    for (auto& r : requests) {
      r.id = nth_id(g() % accounts);
      r.params = "[\"" + r.id.to_b58() + "\"]";
    }
    for (const auto& r : requests) (void)bare(0, r);  // the same blocks in the cache for either path
    const double t0 = thread_cpu_us();
    for (const auto& r : requests)
      if (!(only == "store" ? bare(0, r) : method(0, r))) std::abort();
    std::printf("%s: %.2f us CPU a read over %zu reads\n", only.c_str(), (thread_cpu_us() - t0) / requests.size(),
                requests.size());
    return 0;
  }
  // Where the time goes: the look into the durable journal that both read guards make, and
  // the committed-read guard around the bare read.
  {
    const auto t0 = SteadyClock::now();
    constexpr int kLooks = 200;
    for (int i = 0; i < kLooks; ++i) (void)db->first(state::Tree::undo_durable);
    std::printf("durable-journal look: %.1f us each\n",
                std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count() / kLooks);
  }

  // Warm the block cache once for both paths, then alternate them, round by round; each
  // round's ratio is its own, and the median and the spread of the rounds are reported.
  run(callers, per_caller / 4 + 1, accounts, bare);
  std::printf("%-7s %-22s %12s %10s %10s %10s\n", "round", "path", "req/s", "mean us", "p50 us", "p99 us");
  std::vector<double> cost_ratios, rate_ratios, guard_ratios;
  for (int round = 0; round < kRounds; ++round) {
    const Figures b = run(callers, per_caller, accounts, bare);
    const Figures m = run(callers, per_caller, accounts, method);
    const Figures g = run(callers, per_caller, accounts, guarded);
    std::printf("%-7d %-22s %12.0f %10.1f %10.1f %10.1f\n", round, "store get_account", b.rps, b.mean_us, b.p50_us,
                b.p99_us);
    std::printf("%-7d %-22s %12.0f %10.1f %10.1f %10.1f\n", round, "tesmir_getAccount", m.rps, m.mean_us, m.p50_us,
                m.p99_us);
    std::printf("%-7d %-22s %12.0f %10.1f %10.1f %10.1f\n", round, "store read, guarded", g.rps, g.mean_us, g.p50_us,
                g.p99_us);
    cost_ratios.push_back(m.mean_us / b.mean_us);
    rate_ratios.push_back(b.rps / m.rps);
    guard_ratios.push_back(g.mean_us / b.mean_us);
  }
  const Spread cost = spread(cost_ratios), rate = spread(rate_ratios), guard = spread(guard_ratios);
  std::printf("cost per request, method / store, over %d rounds: median %.2f (%.2f-%.2f); throughput ratio median "
              "%.2f (%.2f-%.2f); the guarded read / store: median %.2f (%.2f-%.2f)\n",
              kRounds, cost.median, cost.low, cost.high, rate.median, rate.low, rate.high, guard.median, guard.low,
              guard.high);
  {
    std::vector<AccountId> some(4096);
    std::mt19937_64 g(99);
    for (auto& id : some) id = nth_id(g() % accounts);
    where_the_time_goes(db, some);
  }
  std::printf("reads that walked instead of reading kept figures: %llu\n",
              static_cast<unsigned long long>(state::sent_lock_figure_walks(*db) + state::type_k_sender_walks(*db) -
                                              walks_before));
  db.reset();
  development_chain(std::filesystem::path(dir.string() + "-development"));
  return 0;
}
