// How the JSON-RPC server scales with its clients: tesmir_getBalance over 1, 8, 64 and 256
// keep-alive HTTP connections, through the node's own server (frame, read, envelope, the
// connection's slot and budgets), beside a floor: an HTTP server built from the same Beast
// primitives on the same thread pool (a strand per connection, one flat_buffer, a request
// parser) that answers every request with the node's own answer bytes and does nothing else.
// Both servers run in this process on 127.0.0.1, and each figure is taken for both, one after
// the other, twice (TESMIR_BENCH_ROUNDS); the best of each is kept. The ratios are what the
// figures are for.
//
//   rpc_scale_bench [seconds per figure, default 2] [server threads, default 7] [method] [conns [node|floor]]
//
// The method is "getBalance" (default), "getAccount" or "getVersion". With a connection count
// only that row (beside the one-connection row) is measured, and with a server name only that
// server, for a profiler (the threads are named "server" and "client"), over the first spread
// at random when TESMIR_BENCH_SPREAD is given. Columns: requests a
// second, p50 and p99 latency, the server threads' processor time a request, and the node's
// rate as a share of the floor's, its p50 over the floor's, and its rate over its own
// one-connection rate; under each row, the system calls the server threads make a request, the
// node's beside the floor's, where the kernel's syscall tracepoints may be opened (as root).
// Then, for getBalance and getAccount, the same rows at 8, 64 and 256 connections over accounts
// drawn at random, each request its own, from the first 1,000 and from all 1,000,000 of the
// store (TESMIR_BENCH_SPREAD, a comma-separated list of counts, replaces the two; 0 for none):
// the floor answers the one account's bytes to the same requests. Each spread's rows follow a
// pass of the method's body over its accounts, so that a cache large enough to hold them holds
// them; under getAccount's, how many of the rows' key checks were hashed and how many reads the
// account row cache answered, and under each of its
// rows the same accounts asked of getBalance on the node after the method in every round: the
// method's server processor time a request over getBalance's, the median of the rounds' pairs.
// Last, the body alone in this process on the server's processors: one thread, then as many
// threads as the server has on the one account the load reads, over 1,024 (whose balances the
// store keeps after their first read), over 10,000 (more than it keeps, so that most reads go to
// the store) and over each spread at random, on as many threads and on one; each figure the
// wall time of a read and, in brackets, the processor time it took (which leaves out the time
// the threads waited for processors the machine's other work held).
//
// The store holds 1,000,000 accounts, each with a 1,312-byte key whose hash is its id (its
// view shows the key); it is built once, taking a minute or so and about 1.5 GB of disk, and
// kept between runs in TESMIR_BENCH_STORE (default rpc-scale-bench-store beside the binary).
// A store built by a binary whose store settings differ keeps its files as they were written
// until they are compacted: build a store afresh to measure such a change.
//
// TESMIR_BENCH_SERVER_CPUS and TESMIR_BENCH_CLIENT_CPUS (lists as taskset takes them, "2-4")
// pin the server threads and the client threads: a node started under a mask of three cores
// (three server threads) beside clients on two others, as the node runs in the field.
//
// TESMIR_BENCH_CACHE_MIB sets the store's size: the block cache, the balance cache's eighth of it
// and the account row cache's quarter (default: the node's own default). For getAccount over
// 1,000,000 accounts with every row in memory, 6144: the row cache's 1,536 MiB holds the rows
// and the block cache's 3,840 the tree.
//
// TESMIR_BENCH_ROUNDS (default 2) sets how many times each figure is taken for both. On a machine
// whose other tenants move both servers' rates from one window to the next, the best of each
// can come from different windows: the last two columns are the medians over the rounds of the
// node's rate over the floor's and its p50 over the floor's, each pair taken one after the other.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/asio.hpp"
#include "crypto/blake3.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/context.hpp"
#include "rpc_load_client.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/stores/offers/type_k_senders.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"

namespace {

using namespace tesmir;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using bench::Figure;

// ---- the floor: read a request, answer fixed bytes
asio::awaitable<void> floor_session(tcp::socket s, const std::string& head, const std::string& body) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> p;
    co_await http::async_read(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> floor_accept(tcp::acceptor& acc, asio::io_context& ctx, const std::string& head,
                                   const std::string& body) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::make_strand(ctx), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true), ec);
    auto ex = s.get_executor();
    asio::co_spawn(ex, floor_session(std::move(s), head, body), asio::detached);
  }
}

// The middle of what the rounds measured (the mean of the middle two for an even count).
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// The n-th account's key: 1,312 bytes as random as an ML-DSA-44 public key's, so that the
// store compresses them no better than it would a real chain's.
Bytes nth_key(std::uint64_t n) {
  std::mt19937_64 g(n * 0x9E3779B97F4A7C15ull + 1);
  Bytes key(1312);
  for (std::size_t i = 0; i < key.size(); i += 8) {
    const std::uint64_t x = g();
    for (std::size_t j = 0; j < 8; ++j) key[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return key;
}

// Its id is its key's hash, as a single-signature account's is: the account view shows the key.
AccountId nth_id(std::uint64_t n) { return AccountId{crypto::blake3(nth_key(n))}; }

// The store the rows read: kAccounts accounts, built once and kept between runs in
// TESMIR_BENCH_STORE (default rpc-scale-bench-store beside the binary). The count is written
// last, so a build cut short is started again.
constexpr std::uint64_t kAccounts = 1'000'000;
constexpr std::string_view kBuiltKey = "rpc_scale_bench_accounts";

std::filesystem::path store_dir() {
  if (const char* d = std::getenv("TESMIR_BENCH_STORE"); d && *d) return d;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / "rpc-scale-bench-store";
}

records::Account nth_account(std::uint64_t n) {
  records::Account a;
  a.account_id = nth_id(n);
  a.balance = 1'000'000 + n;
  a.nonce = n;
  a.auth_policy = auth_policy::SingleSig{nth_key(n)};
  return a;
}

bool built(const state::StateDb& db) {
  const auto v = db.get_meta(kBuiltKey);
  return v && *v && std::string((*v)->begin(), (*v)->end()) == std::to_string(kAccounts);
}

// Every account's row, written on `threads` threads straight to the store (no journal: the
// rows are the whole state), then the count.
bool build_store(state::StateDb& db, unsigned threads) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      auto raw = state::raw_store(db);
      for (std::uint64_t n = t; n < kAccounts && !failed; n += threads) {
        const records::Account a = nth_account(n);
        if (!raw.insert(state::Tree::accounts, a.account_id.bytes, records::encode_account(a))) failed = true;
      }
    });
  for (auto& t : ts) t.join();
  if (failed || !db.flush()) return false;
  const std::string count = std::to_string(kAccounts);
  return db.put_meta(kBuiltKey, state::ByteView(reinterpret_cast<const std::uint8_t*>(count.data()), count.size()))
             .has_value() &&
         db.flush().has_value();
}

// The first `n` accounts' ids as text, worked out on `threads` threads.
std::vector<std::string> id_texts(std::uint64_t n, unsigned threads) {
  std::vector<std::string> out(n);
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (std::uint64_t i = t; i < n; i += threads) out[i] = nth_id(i).to_b58();
    });
  for (auto& t : ts) t.join();
  return out;
}

std::string cpus_text(const std::vector<int>& cpus) {
  if (cpus.empty()) return "any";
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The system calls a request of the node and of the floor, beside each other, for the names
// either makes at least once in a hundred requests.
void print_syscalls(const Figure& node, const Figure& floor) {
  if (node.syscalls.empty() && floor.syscalls.empty()) return;
  std::string line = "       system calls a request, node / floor:";
  const auto& names = bench::SyscallCounters::names();
  const auto at = [](const Figure& f, std::size_t i) { return i < f.syscalls.size() ? f.syscalls[i] : 0.0; };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (at(node, i) < 0.01 && at(floor, i) < 0.01) continue;
    char cell[96];
    std::snprintf(cell, sizeof cell, " %s %.2f / %.2f", names[i].c_str(), at(node, i), at(floor, i));
    line += cell;
  }
  std::printf("%s\n", line.c_str());
}

// The getBalance body (or getAccount's) alone, in this process: the mean time of one read and
// the processor time it took, each of `threads` threads (on the server's processors) reading
// `ids` in turn, 200,000 reads each, each thread from its own place in the list, so that no
// thread reads an account another has just read. On a machine whose other tenants share the
// server's processors the wall time also counts the time the threads waited to run; the
// processor time does not.
struct BodyCost {
  double wall_ns = 0;
  double cpu_ns = 0;
};
BodyCost body_ns(const state::StateDb& db, const std::vector<std::string>& ids, unsigned threads,
                 const std::vector<int>& cpus, bool balance) {
  constexpr int kReads = 200'000;
  std::atomic<bool> failed{false};
  std::atomic<long long> cpu_ns{0};
  std::vector<std::thread> ts;
  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      bench::pin_self(cpus);
      const std::size_t from = t * (ids.size() / threads);
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      for (int i = 0; i < kReads; ++i) {
        const std::string& id = ids[(from + i) % ids.size()];
        if (balance ? !rpc::get_balance(db, id) : !rpc::get_account(db, id)) failed = true;
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      cpu_ns.fetch_add((c1.tv_sec - c0.tv_sec) * 1'000'000'000ll + (c1.tv_nsec - c0.tv_nsec));
    });
  for (auto& t : ts) t.join();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (failed) return {};
  return {ns / kReads, static_cast<double>(cpu_ns.load()) / (static_cast<double>(kReads) * threads)};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const char* rounds_text = std::getenv("TESMIR_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 2);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 7;
  const std::string method = argc > 3 ? argv[3] : "getBalance";
  const int only_conns = argc > 4 ? std::atoi(argv[4]) : 0;
  // "node" or "floor" as a fifth argument loads only that server, at `conns`, for a profiler.
  const std::string only = argc > 5 ? argv[5] : "";
  const bool node_only = !only.empty();

  const auto dir = store_dir();
  // The store's block cache: TESMIR_BENCH_CACHE_MIB, else the node's default.
  state::StoreSettings settings;
  if (const char* c = std::getenv("TESMIR_BENCH_CACHE_MIB"); c && std::atoll(c) > 0)
    settings.block_cache_bytes = static_cast<std::size_t>(std::atoll(c)) << 20;
  auto opened = state::StateDb::open(dir.string(), settings);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), opened.error().message().c_str());
    return 1;
  }
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  if (!built(*db)) {
    std::printf("building the store of %llu accounts in %s (once)\n", static_cast<unsigned long long>(kAccounts),
                dir.c_str());
    std::fflush(stdout);
    if (!build_store(*db, std::max(1u, threads))) {
      std::fprintf(stderr, "building the store failed\n");
      return 1;
    }
  }
  // The indexes the node's start-up builds, so that getAccount finds an account's time locks
  // and pending sends as it does in the node (one point read each), not by a walk.
  if (!state::ensure_lock_account_index(*db) || !state::ensure_type_k_sender_index(*db)) {
    std::fprintf(stderr, "building the account indexes failed\n");
    return 1;
  }
  // The sizes over which accounts are drawn at random: TESMIR_BENCH_SPREAD, a comma-separated
  // list (default 1000,1000000; 0 for none).
  std::vector<std::uint64_t> spreads;
  {
    const char* t = std::getenv("TESMIR_BENCH_SPREAD");
    std::string text = t ? t : "1000,1000000";
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t comma = std::min(text.find(',', at), text.size());
      const std::uint64_t n = std::strtoull(text.substr(at, comma - at).c_str(), nullptr, 10);
      if (n > 0) spreads.push_back(std::min(n, kAccounts));
      at = comma + 1;
    }
  }
  const std::vector<std::string> ids = id_texts(spreads.empty() ? 10'000 : std::max<std::uint64_t>(
                                                                             10'000, *std::ranges::max_element(spreads)),
                                                std::max(1u, threads));
  constexpr std::uint64_t kOneAccount = 5'000;  // the account of the one-account rows

  // The servers' processors and the clients', as a node started under a mask of its own
  // beside clients elsewhere: any, when not given.
  const std::vector<int> server_cpus = bench::cpu_list(std::getenv("TESMIR_BENCH_SERVER_CPUS"));
  const std::vector<int> client_cpus = bench::cpu_list(std::getenv("TESMIR_BENCH_CLIENT_CPUS"));
  asio::io_context workers, blocking;
  auto guard_w = asio::make_work_guard(workers);
  auto guard_b = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  std::vector<std::atomic<pid_t>> tids(threads + 4);
  for (unsigned i = 0; i < threads + 4; ++i)
    pool.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "server");
      bench::pin_self(server_cpus);
      tids[i].store(::gettid());
      (i < threads ? workers : blocking).run();
    });
  bench::ServerThreads server_threads;
  for (unsigned i = 0; i < pool.size(); ++i) {
    while (tids[i].load() == 0) std::this_thread::yield();
    server_threads.add(pool[i].native_handle(), tids[i].load());
  }

  auto rpc = rpc::HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  if (!rpc) return 1;
  auto handle = std::make_shared<rpc::RpcServer>();
  handle->db = db;
  (*rpc)->start(handle, std::make_shared<const rpc::MethodRegistry>(rpc::build_registry()));

  // getVersion reads nothing and takes no parameter: the frame and the server alone.
  const std::string params = method == "getVersion" ? "[]" : "[\"" + ids[kOneAccount] + "\"]";
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_)" + method + R"(","params":)" + params + "}";
  const std::string req = bench::http_post(body);
  const auto load = [&](std::uint16_t port, int conns) {
    return bench::run_load({.port = port, .conns = conns, .seconds = seconds, .request = req, .cpus = client_cpus,
                            .draw = {}},
                           server_threads);
  };
  // The node's own answer, head and body, is what the floor sends back.
  std::string answer;
  {
    const int fd = bench::dial((*rpc)->port());
    if (fd < 0 || !bench::http_roundtrip(fd, req, answer) || answer.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "no answer: %s\n", answer.c_str());
      return 1;
    }
    ::close(fd);
  }
  const std::size_t split = answer.find("\r\n\r\n") + 4;
  const std::string floor_head = answer.substr(0, split), floor_body = answer.substr(split);

  tcp::acceptor floor(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  floor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(workers, floor_accept(floor, workers, floor_head, floor_body), asio::detached);

  std::printf("server threads %u, %.1f s per figure, tesmir_%s, answer %zu bytes, server cpus %s, client cpus %s\n",
              threads, seconds, method.c_str(), floor_body.size(), cpus_text(server_cpus).c_str(),
              cpus_text(client_cpus).c_str());
  std::printf("%6s %11s %8s %8s %8s %11s %8s %8s %8s %8s %8s %8s %8s %8s\n", "conns", "node req/s", "p50 us",
              "p99 us", "cpu us", "floor req/s", "p50 us", "p99 us", "cpu us", "of floor", "p50 x", "of 1", "pair of",
              "pair p50");
  // One row: `conns` connections on the floor, then on the node, `rounds` times; each request
  // the same bytes, or drawn by `draw`.
  double one = 0;
  double node_requests = 0;  // answered by the node in the rows so far
  // `beside`: the same accounts asked of getBalance on the node, in each round after the
  // method, for the server's processor time a request of the one against the other's.
  using Draw = std::function<void(std::mt19937_64&, std::string&)>;
  const auto row = [&](int conns, const Draw& draw, const Draw& beside = {}) {
    Figure r, f, b;
    std::vector<double> rate_pairs, p50_pairs, cpu_pairs;
    const auto take = [&](std::uint16_t port, const Draw& d) {
      return bench::run_load({.port = port, .conns = conns, .seconds = seconds, .request = req, .cpus = client_cpus,
                              .draw = d},
                             server_threads);
    };
    for (int round = 0; round < rounds; ++round) {
      const Figure fr = take(floor.local_endpoint().port(), draw);
      const Figure rr = take((*rpc)->port(), draw);
      node_requests += rr.rps * seconds;
      if (fr.rps > f.rps) f = fr;
      if (rr.rps > r.rps) r = rr;
      if (fr.rps > 0) rate_pairs.push_back(rr.rps / fr.rps);
      if (fr.p50_us > 0) p50_pairs.push_back(rr.p50_us / fr.p50_us);
      if (!beside) continue;
      const Figure br = take((*rpc)->port(), beside);
      if (br.rps > b.rps) b = br;
      if (br.cpu_us > 0) cpu_pairs.push_back(rr.cpu_us / br.cpu_us);
    }
    if (conns == 1 && !draw) one = r.rps;
    std::printf("%6d %11.0f %8.0f %8.0f %8.1f %11.0f %8.0f %8.0f %8.1f %7.0f%% %7.2fx %7.2fx %7.0f%% %7.2fx%s\n", conns,
                r.rps, r.p50_us, r.p99_us, r.cpu_us, f.rps, f.p50_us, f.p99_us, f.cpu_us,
                f.rps > 0 ? 100.0 * r.rps / f.rps : 0.0, f.p50_us > 0 ? r.p50_us / f.p50_us : 0.0,
                one > 0 ? r.rps / one : 0.0, 100.0 * median(rate_pairs), median(p50_pairs),
                r.errors + f.errors ? "  (errors)" : "");
    print_syscalls(r, f);
    if (beside)
      std::printf("       getBalance beside it: %.0f req/s, cpu %.1f us a request; the method's cpu over "
                  "getBalance's, paired: %.2fx%s\n",
                  b.rps, b.cpu_us, median(cpu_pairs), b.errors ? "  (errors)" : "");
    std::fflush(stdout);
  };
  for (int conns : {1, 8, 64, 256}) {
    if (node_only || (only_conns != 0 && conns != only_conns && conns != 1)) continue;
    row(conns, {});
  }

  // The same method over accounts drawn at random from the first `n` (the floor answers the
  // one account's bytes to the same requests): after a pass of the same method's body over all
  // of them on the server's threads, so that a cache that holds them does hold them (the
  // blocks, and what the balance cache keeps of each row: the balance, and for getAccount the
  // key's verdict; for getAccount the row itself, in the account row cache), as a node that has
  // answered the method for each account holds them.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_)" + method + R"(","params":[")";
  const std::string balance_head = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":[")";
  const auto draw_over = [&](std::uint64_t n, const std::string& h) -> Draw {
    return [&, n](std::mt19937_64& g, std::string& out) { out = bench::http_post(h + ids[g() % n] + "\"]}"); };
  };
  const auto pass = [&](std::uint64_t n) {
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        bench::pin_self(server_cpus);
        for (std::uint64_t i = t; i < n; i += threads)
          (void)(method == "getAccount" ? rpc::get_account(*db, ids[i]).has_value()
                                         : rpc::get_balance(*db, ids[i]).has_value());
      });
    for (auto& t : ts) t.join();
  };
  // One server alone, for a profiler: over the first spread at random when TESMIR_BENCH_SPREAD
  // names one, else on the one account.
  if (node_only) {
    const std::uint16_t port = only == "floor" ? floor.local_endpoint().port() : (*rpc)->port();
    const bool drawn = std::getenv("TESMIR_BENCH_SPREAD") && !spreads.empty() && method != "getVersion";
    if (drawn) pass(spreads.front());
    const Figure r = drawn ? bench::run_load({.port = port, .conns = only_conns ? only_conns : 8, .seconds = seconds,
                                              .request = req, .cpus = client_cpus, .draw = draw_over(spreads.front(), head)},
                                             server_threads)
                           : load(port, only_conns ? only_conns : 8);
    std::printf("%s only: %.0f req/s, p50 %.0f us, p99 %.0f us, mean %.0f us, cpu %.1f us\n", only.c_str(), r.rps,
                r.p50_us, r.p99_us, r.mean_us, r.cpu_us);
    print_syscalls(only == "floor" ? Figure{} : r, only == "floor" ? r : Figure{});
  }
  if (!node_only && method != "getVersion")
    for (const std::uint64_t n : spreads) {
      pass(n);
      const state::BlockCacheFigures c = db->block_cache(state::Tree::accounts);
      std::printf("over %llu accounts drawn at random (block cache %zu MiB: %zu MiB held after a pass over them, "
                  "index blocks %.1f MiB, filter blocks %.1f MiB; balance cache %.1f MiB; account row cache %.1f "
                  "MiB, %.1f MiB held)\n",
                  static_cast<unsigned long long>(n), c.capacity >> 20, c.usage >> 20, c.index_bytes / 1048576.0,
                  c.filter_bytes / 1048576.0, c.balance_cache_bytes / 1048576.0, c.row_cache_bytes / 1048576.0,
                  c.row_cache_held_bytes / 1048576.0);
      const std::uint64_t hashed = db->own_key_hashes();
      const std::uint64_t kept_rows = c.row_cache_answers;
      const double asked = node_requests;
      for (int conns : {8, 64, 256}) {
        if (only_conns != 0 && conns != only_conns) continue;
        row(conns, draw_over(n, head), method == "getAccount" ? draw_over(n, balance_head) : Draw{});
      }
      // The key checks the rows made, against those the store answered from what it keeps.
      if (method == "getAccount")
        std::printf("       key checks hashed in these rows: %llu, rows answered from the row cache: %llu, of about "
                    "%.0f reads\n",
                    static_cast<unsigned long long>(db->own_key_hashes() - hashed),
                    static_cast<unsigned long long>(db->block_cache(state::Tree::accounts).row_cache_answers - kept_rows),
                    node_requests - asked);
    }

  // What the store's read costs beside what the server adds, and what the server's threads
  // lose to one another reading the one account every connection asks for: the body alone,
  // best of three, on one thread, then on as many as the server has on that one account and
  // spread over 1,024 accounts, over 10,000 and over each of the random spreads.
  if (!node_only && method != "getVersion") {
    const bool balance = method == "getBalance";
    const std::vector<std::string> hot{ids[kOneAccount]};
    std::vector<std::string> spread;
    for (std::uint64_t i = 0; i < 1024; ++i) spread.push_back(ids[i * 7919 % 10'000]);
    std::vector<std::string> all;
    for (std::uint64_t i = 0; i < 10'000; ++i) all.push_back(ids[i * 7919 % 10'000]);
    // Best of three, each of the wall time and the processor time on its own.
    const auto best = [&](const std::vector<std::string>& of, unsigned n) {
      BodyCost b;
      for (int i = 0; i < 3; ++i) {
        const BodyCost c = body_ns(*db, of, n, server_cpus, balance);
        if (b.wall_ns == 0 || (c.wall_ns > 0 && c.wall_ns < b.wall_ns)) b.wall_ns = c.wall_ns;
        if (b.cpu_ns == 0 || (c.cpu_ns > 0 && c.cpu_ns < b.cpu_ns)) b.cpu_ns = c.cpu_ns;
      }
      return b;
    };
    // One at a time, in the order printed.
    const auto cell = [](const char* what, const BodyCost& c) {
      std::printf("%s %.0f (%.0f)", what, c.wall_ns, c.cpu_ns);
    };
    std::printf("the body alone, ns a read (processor ns a read): ");
    cell("1 thread", best(hot, 1));
    std::printf(", %u threads", threads);
    cell(" on one account", best(hot, threads));
    cell(", over 1,024", best(spread, threads));
    cell(", over 10,000", best(all, threads));
    for (const std::uint64_t n : spreads) {
      std::vector<std::string> drawn;
      std::mt19937_64 g(n);
      for (int i = 0; i < 200'000; ++i) drawn.push_back(ids[g() % n]);
      std::printf(", over %llu at random", static_cast<unsigned long long>(n));
      cell("", best(drawn, threads));
      cell(" (1 thread", best(drawn, 1));
      std::printf(")");
    }
    std::printf("\n");
  }

  (*rpc)->stop();
  floor.close();
  workers.stop();
  blocking.stop();
  for (auto& t : pool) t.join();
  db.reset();
  return 0;
}
