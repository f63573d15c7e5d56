// The node's memory at scale, from outside: a node on a store of a million accounts (the wide
// store the clean-stop bench builds, kept between runs), with two peers connected to it, under
// wallet reads of accounts drawn at random (getBalance, then getAccount, at 8, 64 and 256
// keep-alive connections), for each block cache size given. Prints the node's resident size and
// its peak (VmRSS, VmHWM) once it is ready, after each load and through its stop, which keeps the
// account tree. A bench, run from bench/memory_bound.sh; it holds nothing.
//
//   TESMIR_MEMORY_BENCH_CACHE_MIB  cache sizes, comma-separated (default 128)
//   TESMIR_MEMORY_BENCH_ACCOUNTS   accounts of the store (default 1000000)
//   TESMIR_MEMORY_BENCH_SECONDS    seconds of each load (default 5)
//   TESMIR_BENCH_DIR               where the store is built and copied (default beside the build)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../bench/rpc_load_client.hpp"
#include "node/process.hpp"
#include "wide_store.hpp"

namespace tesmir::node::test {
namespace memory_bench_process_cases {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kClock = kWideStoreGenesis + 90;

// The n-th account of the wide store, as its builder names it.
std::string wide_id(std::size_t n) {
  Bytes32 seed{};
  for (int b = 0; b < 8; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
  seed[31] = 0xA5;
  return AccountId{crypto::blake3(seed)}.to_b58();
}

// A field of /proc/<pid>/status in MiB; 0 when the process is gone.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field + ":")) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return 0;
}

struct Peer {
  std::unique_ptr<Child> child;
  Peer(const fs::path& data, const std::string& bootstrap) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params",
                     std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json", "--no-emitter", "--bootstrap",
                     bootstrap}),
        era_env_at(kClock, {{"TESMIR_LOG", "info,tesmir_p2p=debug"}}));
  }
  ~Peer() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
};

std::vector<std::size_t> list_of(const char* text, std::size_t fallback) {
  std::vector<std::size_t> out;
  for (std::string t = text != nullptr ? text : ""; !t.empty();) {
    const auto comma = t.find(',');
    out.push_back(std::stoull(t.substr(0, comma)));
    t = comma == std::string::npos ? "" : t.substr(comma + 1);
  }
  if (out.empty()) out.push_back(fallback);
  return out;
}

TEST(MemoryBench, TheNodeUnderWalletReadsAndPeersAtScale) {
  const char* caches_text = std::getenv("TESMIR_MEMORY_BENCH_CACHE_MIB");
  if (caches_text == nullptr) GTEST_SKIP() << "run from bench/memory_bound.sh";
  const std::vector<std::size_t> caches = list_of(caches_text, 128);
  const std::size_t accounts = list_of(std::getenv("TESMIR_MEMORY_BENCH_ACCOUNTS"), 1'000'000).front();
  const double seconds = static_cast<double>(list_of(std::getenv("TESMIR_MEMORY_BENCH_SECONDS"), 5).front());
  const char* dir = std::getenv("TESMIR_BENCH_DIR");
  const fs::path base = dir != nullptr ? fs::path(dir) : fs::path(TESMIR_BINARY_DIR) / "clean-stop-bench-data";
  const fs::path built = base / ("accounts-" + std::to_string(accounts));
  if (!fs::exists(built / "built")) {
    fs::remove_all(built);
    fs::create_directories(base);
    build_wide_store(built / "data", accounts, kWideStoreGenesis + 60);
    if (HasFatalFailure()) return;
    std::ofstream(built / "built") << "";
  }
  std::vector<std::string> ids(accounts);
  {
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (std::size_t n = t; n < accounts; n += 8) ids[n] = wide_id(n);
      });
    for (auto& t : ts) t.join();
  }

  for (const std::size_t cache : caches) {
    // The node runs on a copy, so that the built store stays as built; the copy is kept between
    // runs (wallet reads write nothing), so that every start but the first takes the account
    // tree its last stop kept, as a node's restart does. TESMIR_MEMORY_BENCH_FRESH=1 copies
    // afresh, for the start that builds the tree from every row.
    const fs::path data = base / "memory-run";
    if (std::getenv("TESMIR_MEMORY_BENCH_FRESH") != nullptr || !fs::exists(data / "CURRENT")) {
      fs::remove_all(data);
      fs::copy(built / "data", data, fs::copy_options::recursive);
    }
    const std::uint16_t port = free_port();
    Child node(on_loopback({node_binary(), "--data-dir", data.string(), "--no-emitter", "--identity-file",
                            (base / "memory-run.key").string(), "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
               era_env_at(kClock, {{"TESMIR_STORE_CACHE_MIB", std::to_string(cache)},
                                   {"TESMIR_LOG", "info,tesmir_p2p=debug"}}));
    ASSERT_TRUE(node.wait_for_output("node ready", tesmir::test::patient(600s))) << node.out << node.err;
    const pid_t pid = node.pid();
    std::printf("cache %zu MiB, %zu accounts: ready VmRSS %.0f MiB, VmHWM %.0f MiB\n", cache, accounts,
                status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
    const std::string id = log_field(node.out, "P2P identity", "peer_id");
    const std::string addr = log_field(node.out, "P2P listening on", "addr");
    ASSERT_FALSE(id.empty()) << node.out;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < 2; ++p) {
      const fs::path peer_data = base / ("memory-peer-" + std::to_string(p));
      fs::remove_all(peer_data);
      peers.push_back(std::make_unique<Peer>(peer_data, addr + "/p2p/" + id));
    }
    for (auto& p : peers) {
      const bool up = p->child->wait_for_output("node ready", kNodeStartLimit);
      ASSERT_TRUE(up) << p->child->out << p->child->err;
    }
    // The supply audit the start begins walks the whole state: a spell for it before the loads.
    node.pump_for(15'000);

    std::atomic<bool> loading{true};
    std::thread pump([&] {
      while (loading.load()) {
        node.pump(100);
        for (auto& p : peers) p->child->pump(10);
      }
    });
    for (const std::string method : {"getBalance", "getAccount"})
      for (const int conns : {8, 64, 256}) {
        const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_)" + method + R"(","params":[")";
        const bench::ServerThreads none;
        const bench::Figure f = bench::run_load(
            {.port = port, .conns = conns, .seconds = seconds, .request = {}, .cpus = {},
             .draw = [&](std::mt19937_64& g, std::string& out) { out = bench::http_post(head + ids[g() % accounts] + "\"]}"); }},
            none);
        std::printf("  %s at %3d connections: %8.0f req/s%s, VmRSS %.0f MiB, VmHWM %.0f MiB\n", method.c_str(), conns,
                    f.rps, f.errors ? " (errors)" : "", status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
        std::fflush(stdout);
      }
    loading = false;
    pump.join();
    // The stop keeps the account tree: its peak is read until the process is gone.
    double hwm = status_mib(pid, "VmHWM");
    node.signal(SIGTERM);
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !node.exited() && std::chrono::steady_clock::now() < until;) {
      hwm = std::max(hwm, status_mib(pid, "VmHWM"));
      node.pump(20);
    }
    std::printf("  through the stop: VmHWM %.0f MiB (cache + %.0f MiB)\n", hwm, hwm - static_cast<double>(cache));
    std::fflush(stdout);
    node.wait(60s);
  }
}

}  // namespace
}  // namespace memory_bench_process_cases
}  // namespace tesmir::node::test
