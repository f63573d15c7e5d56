// The comms builders' proof-of-work search beside the reads it must not hold up: the p50/p99
// latency of tesmir_getAccount over HTTP keep-alive (the node's server, one worker per CPU and
// a blocking pool of four, as the node runs it) with no other load, then with four clients
// calling tesmir_sendOperatorComms back to back, each build mined at the chain's own
// difficulty for its parents, in the same run. For contrast, the same builds registered
// without the blocking-pool placement, so that they mine on the workers.
//
//   rpc_storage_operator_bench [seconds per figure, default 5] [reader connections, default 4]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.hpp"
#include "core/pow.hpp"
#include "ledger_chain.hpp"
#include "rpc_load_client.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"

namespace {

using namespace tesmir;
using SteadyClock = std::chrono::steady_clock;

using bench::dial;

std::string request(const std::string& body) { return bench::http_post(body); }

// One call and its whole answer; false unless the answer holds a result.
bool roundtrip(int fd, const std::string& req, std::string& in) {
  return bench::http_roundtrip(fd, req, in) && in.find("\"result\"") != std::string::npos;
}

struct Figure {
  double p50_us = 0, p99_us = 0, rps = 0;
  std::size_t builds = 0, errors = 0;
};

// `readers` connections read the account for `seconds` while `miners` connections send
// operator messages back to back, or, with `outside`, while `miners` threads of this process
// search proofs of work at `difficulty` without the server.
Figure measure(std::uint16_t port, const std::string& account, int readers, int miners, double seconds,
               bool outside = false, std::uint8_t difficulty = 0) {
  const std::string read = request(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getAccount","params":[")" + account + "\"]}");
  // Every message is new, so that every build searches afresh (one body mined twice would
  // find the same nonce at the same cost, lucky or not).
  std::atomic<std::uint64_t> messages{0};
  auto build = [&] {
    return request(R"({"jsonrpc":"2.0","id":2,"method":"tesmir_sendOperatorComms","params":[{"to":"bench","body":"b)" +
                   std::to_string(messages++) + R"("}]})");
  };
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::size_t> builds{0}, errors{0};
  std::vector<std::vector<float>> lat(readers);
  std::vector<std::thread> threads;
  for (int i = 0; i < miners && outside; ++i)
    threads.emplace_back([&, i] {
      Bytes body(600, static_cast<std::uint8_t>(i));
      while (!go) std::this_thread::yield();
      for (std::uint64_t n = 0; !stop; ++n) {
        body[0] = static_cast<std::uint8_t>(n);
        body[1] = static_cast<std::uint8_t>(n >> 8);
        find_pow_nonce(body, difficulty);
        ++builds;
      }
    });
  for (int i = 0; i < miners && !outside; ++i)
    threads.emplace_back([&] {
      const int fd = dial(port);
      std::string in;
      while (!go) std::this_thread::yield();
      while (fd >= 0 && !stop) {
        if (!roundtrip(fd, build(), in)) {
          ++errors;
          break;
        }
        ++builds;
      }
      if (fd >= 0) ::close(fd);
    });
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&, i] {
      const int fd = dial(port);
      std::string in;
      while (!go) std::this_thread::yield();
      while (fd >= 0 && !stop) {
        const auto t0 = SteadyClock::now();
        if (!roundtrip(fd, read, in)) {
          ++errors;
          break;
        }
        lat[i].push_back(std::chrono::duration<float, std::micro>(SteadyClock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  go = true;
  // The miners' first searches start before the window, so that it sees them running.
  std::this_thread::sleep_for(std::chrono::milliseconds(miners ? 500 : 0));
  for (auto& l : lat) l.clear();
  const auto t0 = SteadyClock::now();
  const std::size_t builds0 = builds;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::size_t built = builds - builds0;
  stop = true;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  for (auto& t : threads) t.join();
  std::vector<float> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Figure f;
  f.builds = built;
  f.errors = errors;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.rps = static_cast<double>(all.size()) / elapsed;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int readers = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rpc-storage-operator-bench-" + std::to_string(::getpid()));
  constexpr Timestamp kNow = 1'789'040'036 + 100;
  auto db = bench::genesis_store(dir, kNow);
  records::Account funder = bench::richest_single_key(*db, bench::kSignerBalance * 2);
  auto signers = bench::fund_signers(*db, funder, 1, 0x50);
  bench::must(db->put_account(funder).has_value(), "funder");
  auto engine = bench::sealed_engine(db);
  engine->skip_pow_requirement = false;  // the chain's own difficulty for the chosen parents
  const std::uint8_t difficulty = engine->required_pow_difficulty(*db->get_dag_tips()).value();

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  server->engine = std::shared_ptr<engine::StateEngine>(std::move(engine));
  server->clock = std::make_shared<FixedClock>(kNow);
  auto key = std::make_shared<rpc::KeyMaterial>();
  key->public_key = signers[0].public_key();
  key->secret_key = Bytes(signers[0].keys.secret_key.begin(), signers[0].keys.secret_key.end());
  key->account = signers[0].id;
  server->operator_key = key;
  server->pow_difficulty = 1;
  server->tx_pipeline = [](Transaction) { return true; };  // queued and dropped: the build is what is measured

  const unsigned workers_n = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context workers, blocking;
  auto gw = asio::make_work_guard(workers);
  auto gb = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers_n; ++i) pool.emplace_back([&] { workers.run(); });
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { blocking.run(); });

  // The node's table, and a table whose builder mines on the workers.
  auto node_table = std::make_shared<const rpc::MethodRegistry>(rpc::build_registry());
  auto on_workers = std::make_shared<rpc::MethodRegistry>(rpc::MethodRegistry::AnyRow{});
  on_workers->group(&rpc::store_deps).add<std::string>(rpc::Method::tesmir_getAccount, [](const rpc::StoreDeps& d, const std::string& id) {
    return rpc::get_account(d.db, id);
  });
  on_workers->group(+[](const rpc::RpcServer& s) -> rpc::RpcResult<rpc::CommsBuildDeps> {
    return rpc::CommsBuildDeps{s.db.get(), s.operator_key.get(), nullptr, &s.comms_policy, s.engine.get(), s.engine_mutex.get(),
                               s.pow_difficulty, &s.wall_clock(), &s.tx_pipeline};
  }).add<json::Value>(rpc::Method::tesmir_sendOperatorComms, [](const rpc::CommsBuildDeps& d, const json::Value& p) {
    return rpc::send_operator_comms(d, p);
  });

  auto node_server = rpc::HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  auto worker_server = rpc::HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  bench::must(node_server.has_value() && worker_server.has_value(), "bind");
  (*node_server)->start(server, node_table);
  (*worker_server)->start(server, on_workers);
  const std::string account = signers[0].id.to_b58();

  std::printf("tesmir_getAccount over HTTP, %d reader connections, %.1f s a figure; %u workers, 4 blocking threads;\n"
              "builds mined at the chain's difficulty %u (the node's own setting 1)\n",
              readers, seconds, workers_n, difficulty);
  const Figure alone = measure((*node_server)->port(), account, readers, 0, seconds);
  const Figure beside = measure((*node_server)->port(), account, readers, 4, seconds);
  const Figure load = measure((*node_server)->port(), account, readers, 4, seconds, true, difficulty);
  const Figure worker_alone = measure((*worker_server)->port(), account, readers, 0, seconds);
  const Figure worker_beside = measure((*worker_server)->port(), account, readers, 4, seconds);
  auto row = [](const char* name, const Figure& f) {
    std::printf("  %-46s p50 %8.0f us  p99 %8.0f us  %9.0f reads/s  %4zu builds%s\n", name, f.p50_us, f.p99_us, f.rps,
                f.builds, f.errors ? "  (errors)" : "");
  };
  row("no builds", alone);
  row("4 builds at once, on the blocking pool", beside);
  row("4 searches outside the server (plain CPU load)", load);
  row("no builds (table with the builds on workers)", worker_alone);
  row("4 builds at once, on the workers", worker_beside);
  std::printf("p99 with the builds / without: blocking pool %.2f (goal: within 2), the same searches as outside load "
              "%.2f, on the workers %.2f\n",
              alone.p99_us > 0 ? beside.p99_us / alone.p99_us : 0.0, alone.p99_us > 0 ? load.p99_us / alone.p99_us : 0.0,
              worker_alone.p99_us > 0 ? worker_beside.p99_us / worker_alone.p99_us : 0.0);

  (*node_server)->stop();
  (*worker_server)->stop();
  workers.stop();
  blocking.stop();
  for (auto& t : pool) t.join();
  server.reset();
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
