// The node's memory at scale, from outside: a node on a store of a million accounts (the wide
// store the clean-stop bench builds, kept between runs), with two peers connected to it, under
// wallet reads of accounts drawn at random (getBalance, then getAccount, at 8, 64 and 256
// keep-alive connections), for each block cache size given, while transfers signed beforehand go
// in over RPC and the account tree is saved after every two rows written (so that the save of the
// whole tree runs beside the writes over and over). Prints the node's resident size and its peak
// (VmRSS, VmHWM) once it is ready, after each load, once the transfers are in and through its
// stop, which saves the account tree; the peak is read at ready and then started afresh, so that
// the peak of the running node is its own figure. A bench, run from bench/memory_bound.sh; it
// holds nothing.
//
//   TESMIR_MEMORY_BENCH_CACHE_MIB  cache sizes, comma-separated (default 128)
//   TESMIR_MEMORY_BENCH_ACCOUNTS   accounts of the store (default 1000000)
//   TESMIR_MEMORY_BENCH_SECONDS    seconds of each load (default 5)
//   TESMIR_MEMORY_BENCH_TRANSFERS  transfers sent during the loads (default 60, at most 100; 0: none)
//   TESMIR_MEMORY_BENCH_NODE       the node binary to run (default the build's; a build of an
//                                  earlier commit, for the figures before a change)
//   TESMIR_BENCH_DIR               where the store is built and copied (default beside the build)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../bench/rpc_load_client.hpp"
#include "dev_transfer.hpp"
#include "node/process.hpp"
#include "node/startup.hpp"
#include "support/proc_status.hpp"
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
double status_mib(pid_t pid, const char* field) {
  return static_cast<double>(::tesmir::test::status_kib(field, pid)) / 1024.0;
}

std::string bench_node() {
  const char* n = std::getenv("TESMIR_MEMORY_BENCH_NODE");
  return n != nullptr && *n != '\0' ? std::string(n) : node_binary();
}

struct Peer {
  std::unique_ptr<Child> child;
  Peer(const fs::path& data, const std::string& bootstrap, std::int64_t clock) {
    child = std::make_unique<Child>(
        on_loopback({bench_node(), "--data-dir", data.string(), "--genesis-params",
                     std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json", "--no-emitter", "--bootstrap",
                     bootstrap}),
        era_env_at(clock, {{"TESMIR_LOG", "info,tesmir_p2p=debug"}}));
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
  const std::size_t transfers = std::min<std::size_t>(list_of(std::getenv("TESMIR_MEMORY_BENCH_TRANSFERS"), 60).front(), 100);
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
    // The chain time of the copy's last transfer: the next transfers follow it, and the node's
    // clock is set so that they all fall inside its window.
    const fs::path chain_time = base / "memory-run.chain-time";
    if (std::getenv("TESMIR_MEMORY_BENCH_FRESH") != nullptr || !fs::exists(data / "CURRENT")) {
      fs::remove_all(data);
      fs::copy(built / "data", data, fs::copy_options::recursive);
      std::ofstream(chain_time) << kWideStoreGenesis + 60;
    }
    std::int64_t last = kWideStoreGenesis + 60;
    std::ifstream(chain_time) >> last;
    // Each development account sends to the other in turn, one every 8 seconds of chain time
    // (inside the per-minute ceiling), the first right after the copy's last transfer.
    constexpr std::int64_t kStep = 4;
    std::vector<SignedTransfer> chain;
    if (transfers > 0) {
      const fs::path scratch = base / "memory-scratch";
      fs::remove_all(scratch);
      fs::copy(data, scratch, fs::copy_options::recursive);
      {
        Opened o = open(scratch);
        ASSERT_TRUE(o.db && o.engine);
        ASSERT_GE(o.keys.size(), 2u);
        for (std::size_t i = 0; i < transfers; ++i) {
          const auto& from = o.keys[i % 2];
          SignedTransfer t;
          t.tx = sign_actions_on(*o.db, *o.engine, from, {engine::testing::transfer(o.keys[(i + 1) % 2].id, 1'000)},
                                 last + 1 + static_cast<std::int64_t>(i) * kStep);
          t.hex = hex_of(t.tx);
          t.id = crypto::hex_encode(t.tx.tx_id.bytes);
          auto applied = engine::apply_transaction(*o.engine, t.tx);
          ASSERT_TRUE(applied) << applied.error().message();
          chain.push_back(std::move(t));
        }
      }
      fs::remove_all(scratch);
    }
    const std::int64_t end = last + 1 + static_cast<std::int64_t>(transfers) * kStep;
    // The node's clock starts 250 s before the last transfer's time (inside the window ahead of
    // it a transaction may be dated) and so 4 s a transfer less 250 after the copy's last vertex:
    // at most 100 transfers keep that under the 300 s a submission may trail the frontier by.
    const std::int64_t clock = std::max(kClock, end - 250);
    const std::string token = "memory-bench";
    const std::uint16_t port = free_port();
    Child node(on_loopback({bench_node(), "--data-dir", data.string(), "--no-emitter", "--identity-file",
                            (base / "memory-run.key").string(), "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
               era_env_at(clock, {{"TESMIR_STORE_CACHE_MIB", std::to_string(cache)},
                                  {"TESMIR_RPC_AUTH_TOKEN", token},
                                  {kAccountTreeSaveRowsEnv, "2"},
                                  {"TESMIR_LOG", "info,tesmir_p2p=debug"}}));
    ASSERT_TRUE(node.wait_for_output("node ready", tesmir::test::patient(600s))) << node.out << node.err;
    const pid_t pid = node.pid();
    std::printf("cache %zu MiB, %zu accounts: ready VmRSS %.0f MiB, VmHWM %.0f MiB\n", cache, accounts,
                status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"));
    const std::string id = log_field(node.out, "P2P identity", "peer_id");
    const std::string addr = listen_address(node);
    ASSERT_FALSE(id.empty()) << node.out;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < 2; ++p) {
      const fs::path peer_data = base / ("memory-peer-" + std::to_string(p));
      fs::remove_all(peer_data);
      peers.push_back(std::make_unique<Peer>(peer_data, addr + "/p2p/" + id, clock));
    }
    for (auto& p : peers) {
      const bool up = p->child->wait_for_output("node ready", kNodeStartLimit);
      ASSERT_TRUE(up) << p->child->out << p->child->err;
    }
    // The supply audit the start begins walks the whole state: a spell for it before the loads.
    node.pump_for(15'000);
    const double start_hwm = status_mib(pid, "VmHWM");
    ::tesmir::test::reset_peak(pid);
    std::printf("  before the loads: VmHWM %.0f MiB (cache + %.0f MiB); the peak starts afresh\n", start_hwm,
                start_hwm - static_cast<double>(cache));

    std::atomic<bool> loading{true};
    std::thread pump([&] {
      while (loading.load()) {
        node.pump(100);
        for (auto& p : peers) p->child->pump(10);
      }
    });
    // The transfers go in one after another while the loads run; each is applied as it comes.
    std::size_t accepted_count = 0;
    std::string refused;
    std::thread sender([&] {
      for (const SignedTransfer& t : chain) {
        // Each is on the one before from the same sender: one sent before that one is applied
        // is refused for its nonce, and sent again.
        std::string answer;
        for (int tries = 0; tries < 600; ++tries) {
          answer = rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendTransaction","params":[")" + t.hex +
                                      R"(",")" + token + R"("]})");
          if (answer.find("invalid nonce") == std::string::npos) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (answer == accepted(t.tx)) ++accepted_count;
        else if (refused.empty()) refused = answer;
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
    sender.join();
    loading = false;
    pump.join();
    if (!chain.empty()) {
      const bool in = node.wait_for_output("NewVertex enqueued tx_id=" + chain.back().id, 300s);
      std::size_t saves = 0;
      for (std::size_t at = 0; (at = node.out.find("account state tree kept", at)) != std::string::npos; ++at) ++saves;
      std::printf("  %zu transfers sent, %zu accepted, the last %s; %zu saves written: VmRSS %.0f MiB, VmHWM %.0f MiB\n",
                  chain.size(), accepted_count, in ? "applied" : "not seen applied", saves, status_mib(pid, "VmRSS"),
                  status_mib(pid, "VmHWM"));
      if (!refused.empty()) std::printf("  the first refusal: %s\n", refused.c_str());
      // The next run follows the last transfer only once the copy holds it.
      if (in) std::ofstream(chain_time) << end;
    }
    // The stop keeps the account tree: its peak is read until the process is gone.
    double hwm = status_mib(pid, "VmHWM");
    node.signal(SIGTERM);
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !node.exited() && std::chrono::steady_clock::now() < until;) {
      hwm = std::max(hwm, status_mib(pid, "VmHWM"));
      node.pump(20);
    }
    std::printf("  through the stop: VmHWM %.0f MiB (cache + %.0f MiB); with the start's, cache + %.0f MiB\n", hwm,
                hwm - static_cast<double>(cache), std::max(hwm, start_hwm) - static_cast<double>(cache));
    std::fflush(stdout);
    node.wait(60s);
  }
}

}  // namespace
}  // namespace memory_bench_process_cases
}  // namespace tesmir::node::test
