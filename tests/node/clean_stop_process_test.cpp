// The real node stopped by SIGTERM while its supply auditor walks the whole state: the stop
// waits for the walk to end (it looks at the stop at every row) and for every thread that may
// touch the store, and only then flushes and closes the store; the process ends with status 0,
// by no signal, and the next start opens the store, passes its boot checks and answers RPC.
//
// The first audit, which starts as the node does, is held on its lane until the SIGTERM has
// landed and for three seconds past it (TESMIR_TEST_HOLD_FIRST_AUDIT): the stop finds it under
// way on any machine, and must wait for it. The heavy form (a million accounts, twenty stops, the
// time of each part of the stop, no hold) runs from bench/clean_stop.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "node/process.hpp"
#include "wide_store.hpp"

namespace tesmir::node::test {
namespace clean_stop_process_cases {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kClock = kWideStoreGenesis + 90;

// Each message's position in the log, each searched after the one before; -1 from the first
// missing one on.
std::vector<long> in_order(const std::string& log, const std::vector<std::string>& messages) {
  std::vector<long> out;
  std::size_t from = 0;
  bool lost = false;
  for (const auto& m : messages) {
    const auto p = lost ? std::string::npos : log.find(m, from);
    lost = p == std::string::npos;
    out.push_back(lost ? -1 : static_cast<long>(p));
    if (!lost) from = p + m.size();
  }
  return out;
}

// The microseconds of a log line's timestamp ("...T14:46:49.124139Z") within its day.
std::optional<double> line_time_us(const std::string& log, const std::string& message) {
  const auto at = log.find(message);
  if (at == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 40);
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 16) return std::nullopt;
  const double h = std::stod(line.substr(t + 1, 2)), m = std::stod(line.substr(t + 4, 2)),
               s = std::stod(line.substr(t + 7, 9));
  return ((h * 60 + m) * 60 + s) * 1e6;
}

std::string node_path() {
  const char* other = std::getenv("TESMIR_CLEAN_STOP_NODE");
  return other != nullptr && *other != '\0' ? std::string(other) : node_binary();
}

struct Node {
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  // `cpu`: the node pinned to that one CPU (as a loaded machine gives it little).
  explicit Node(const fs::path& data, const std::string& cpu = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{node_path(), "--data-dir", data.string(), "--offline", "--no-emitter",
                                  "--rpc-addr", "127.0.0.1:" + std::to_string(port)};
    if (!cpu.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpu});
    child = std::make_unique<Child>(on_loopback(std::move(argv)), era_env_at(kClock, std::move(env)));
  }
  std::string call(const std::string& method) {
    return rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[]})");
  }
};

// One stop: SIGTERM `delay` after "node ready", while the first audit walks; the exit status
// (-1 when a signal ended it), how it ended, and its log.
struct Stop {
  int status = -1;
  std::string end, out, err;
  double signal_to_exit_ms = 0;
};

Stop stop_during_audit(Node& n, std::chrono::milliseconds delay) {
  Stop s;
  n.child->pump_for(static_cast<int>(delay.count()));
  const auto sent = std::chrono::steady_clock::now();
  n.child->signal_when_handled(SIGTERM);
  s.status = n.child->wait(600s);
  s.signal_to_exit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  s.end = n.child->end_text();
  s.out = n.child->out;
  s.err = n.child->err;
  return s;
}

// What every stop of the node must show in its log, in this order: the walk ended and every
// thread that may touch the store joined before the flush, and the store closed before the
// process's last line.
void expect_ordered_stop(const std::string& out) {
  const auto p = in_order(out, {"shutdown: signal received — beginning graceful shutdown signal=SIGTERM",
                                "shutdown: background work stopped lanes_ms=", "shutdown: flushing state database",
                                "shutdown: state database flushed elapsed_ms=", "shutdown: complete — exiting cleanly",
                                "shutdown: state database closed elapsed_ms=",
                                "shutdown: runtime stopped — process exiting"});
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_GE(p[i], 0) << "missing or out of order: line " << i << "\n" << out;
}

// A start that opens the store, passes its boot checks and answers RPC: with the state root
// the store holds when `root` is given (a read that waits for the audit's walk to end), else a
// read that answers at once.
void expect_normal_start(Node& n, const std::string& root) {
  ASSERT_TRUE(n.child->wait_for_output("node ready", tesmir::test::patient(600s))) << n.child->out << n.child->err;
  EXPECT_NE(n.child->out.find("absolute supply invariant verified at boot"), std::string::npos) << n.child->out;
  if (!root.empty()) {
    EXPECT_EQ(n.call("tesmir_getStateRoot"), root);
  } else {
    EXPECT_NE(n.call("tesmir_getVersion").find(R"("result":)"), std::string::npos);
  }
}

TEST(CleanStopProcess, ASigtermDuringTheAuditWalkEndsTheWalkBeforeTheStoreClosesAndTheNextStartIsNormal) {
  TempDir tmp("clean-stop");
  const fs::path data = tmp.path / "data";
  build_wide_store(data, 20'000, kWideStoreGenesis + 60);
  if (HasFatalFailure()) return;
  {
    Node n(data, {}, {{"TESMIR_TEST_HOLD_FIRST_AUDIT", "1"}});
    ASSERT_TRUE(n.child->wait_for_output("node ready", kNodeStartLimit)) << n.child->out << n.child->err;
    ASSERT_TRUE(n.child->wait_for_output("supply audit held until the node stops", kNodeStartLimit))
        << n.child->out << n.child->err;
    const Stop s = stop_during_audit(n, 0ms);
    // Ended by its own exit, with status 0, though a walk was cut.
    EXPECT_EQ(s.status, 0) << s.end << "\n" << s.err;
    expect_ordered_stop(s.out);
    // The stop waited for the audit without a bound: the audit ended, and was counted, before its
    // thread was joined, and the store closed only after that.
    const auto p = in_order(s.out, {"supply audit held until the node stops", "shutdown: signal received",
                                    "supply audit released after the stop", "shutdown: background work stopped",
                                    "shutdown: state database closed"});
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_GE(p[i], 0) << "missing or out of order: line " << i << "\n" << s.out;
    EXPECT_EQ(log_field(s.out, "shutdown: background work stopped", "walks_stopped"), "1") << s.out;
    // A stopped audit is no finding: neither an unreadable audit nor a violation is logged.
    EXPECT_EQ(s.out.find("supply audit UNREADABLE"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("absolute supply invariant violated after sweep"), std::string::npos) << s.out;
    EXPECT_EQ(s.err.find("SUPPLY HALT"), std::string::npos) << s.err;
  }

  Node next(data);
  expect_normal_start(next, "");
  if (HasFatalFailure()) return;
  EXPECT_NE(next.call("tesmir_getStateRoot").find(R"("result":{"root":")"), std::string::npos);
  next.child->signal_when_handled(SIGTERM);
  EXPECT_EQ(next.child->wait(120s), 0) << next.child->err;
  expect_ordered_stop(next.child->out);
}

// The threads of a running process named `name`.
std::size_t threads_named(pid_t pid, const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = read_file_text(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

TEST(CleanStopProcess, PinnedToOneCpuTheNodeRunsOneWorker) {
  TempDir tmp("clean-stop-pinned");
  Child c({"taskset", "-c", "0", node_binary(), "--data-dir", (tmp.path / "data").string(), "--genesis-params",
           kDevManifest, "--offline", "--no-emitter", "--p2p-listen", "/ip4/127.0.0.1/tcp/0", "--rpc-addr",
           "127.0.0.1:0"},
          era_env_at(kClock));
  ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
  EXPECT_EQ(threads_named(c.pid(), "tesmir-worker"), 1u);
  // The other pools do not follow the CPUs: the blocking pool keeps its four threads.
  EXPECT_EQ(threads_named(c.pid(), "tesmir-blocking"), 4u);
  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

// The goal at scale, from bench/clean_stop.sh: TESMIR_CLEAN_STOP_ACCOUNTS accounts (the store
// built once under TESMIR_BENCH_DIR and reused), TESMIR_CLEAN_STOP_ROUNDS stops (20 unless
// set), each SIGTERM a random 0 to 1 s after "node ready" while the first audit walks; the
// node binary from TESMIR_CLEAN_STOP_NODE when set (a build of another commit, whose log may
// lack the stop's parts). With TESMIR_CLEAN_STOP_PIN_CPU, the node runs pinned to that CPU
// beside a process that spins there, as on a loaded machine: the low-priority walk then gets a
// small share of the CPU and outlasts the stop by seconds. Every stop must end with status 0 by
// no signal, and every next start must be normal; the figures are printed.
TEST(CleanStopBench, StopsDuringAnAuditAtScale) {
  const char* accounts_text = std::getenv("TESMIR_CLEAN_STOP_ACCOUNTS");
  if (accounts_text == nullptr) GTEST_SKIP() << "run from bench/clean_stop.sh";
  const std::size_t accounts = std::stoull(accounts_text);
  const char* rounds_text = std::getenv("TESMIR_CLEAN_STOP_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::stoi(rounds_text) : 20;
  const char* dir = std::getenv("TESMIR_BENCH_DIR");
  const fs::path base = dir != nullptr ? fs::path(dir) : fs::path(TESMIR_BINARY_DIR) / "clean-stop-bench-data";
  const fs::path built = base / ("accounts-" + std::to_string(accounts));
  if (!fs::exists(built / "built")) {
    fs::remove_all(built);
    fs::create_directories(base);
    const auto t = std::chrono::steady_clock::now();
    build_wide_store(built / "data", accounts, kWideStoreGenesis + 60);
    if (HasFatalFailure()) return;
    std::ofstream(built / "built") << "";
    std::printf("store of %zu accounts built in %.1f s\n", accounts,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  // Each run on its own copy, so that the built store stays as built.
  const fs::path data = base / "run";
  fs::remove_all(data);
  fs::copy(built / "data", data, fs::copy_options::recursive);

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 1000);
  int clean = 0, signalled = 0, cut = 0;
  std::vector<double> exit_ms, lanes_ms, joined_ms, flush_ms, keep_ms, close_ms, total_ms;
  std::string root;
  const char* pin = std::getenv("TESMIR_CLEAN_STOP_PIN_CPU");
  const std::string cpu = pin != nullptr ? pin : "";
  for (int r = 0; r <= rounds + 1; ++r) {
    std::optional<Child> load;
    if (!cpu.empty() && r > 0 && r <= rounds)
      load.emplace(std::vector<std::string>{"taskset", "-c", cpu, "sh", "-c", "while :; do :; done"}, clean_env());
    Node n(data, cpu);
    // Every start after a stop is that stop's next start; those that are stopped in turn answer
    // a read that does not wait for the audit.
    const bool stopped_in_audit = r > 0 && r <= rounds;
    expect_normal_start(n, stopped_in_audit ? "" : root);
    if (HasFatalFailure()) return;
    if (r == 0 || r == rounds + 1) {
      // The first start keeps the account tree it builds; the last only shows the last stop's
      // next start. Neither stop is counted.
      if (root.empty()) root = n.call("tesmir_getStateRoot");
      n.child->signal_when_handled(SIGTERM);
      EXPECT_EQ(n.child->wait(600s), 0) << n.child->err;
      continue;
    }
    const Stop s = stop_during_audit(n, std::chrono::milliseconds(delay_ms(rng)));
    std::printf("stop %2d: %s in %.0f ms%s\n", r, s.end.c_str(), s.signal_to_exit_ms,
                s.end == "exit 0" ? "" : ("\n" + s.err.substr(s.err.size() > 2000 ? s.err.size() - 2000 : 0)).c_str());
    std::fflush(stdout);
    if (s.status == 0) ++clean;
    if (s.end.starts_with("signal")) ++signalled;
    EXPECT_EQ(s.status, 0) << s.end;
    exit_ms.push_back(s.signal_to_exit_ms);
    auto field = [&](const char* message, const char* name) {
      const std::string v = log_field(s.out, message, name);
      return v.empty() ? -1.0 : std::stod(v);
    };
    if (field("shutdown: background work stopped", "walks_stopped") > 0) ++cut;
    lanes_ms.push_back(field("shutdown: background work stopped", "lanes_ms"));
    joined_ms.push_back(field("shutdown: background work stopped", "elapsed_ms"));
    flush_ms.push_back(field("shutdown: state database flushed", "elapsed_ms"));
    keep_ms.push_back(field("shutdown: account state tree kept for the next start", "elapsed_ms"));
    close_ms.push_back(field("shutdown: state database closed", "elapsed_ms"));
    const auto from = line_time_us(s.out, "shutdown: signal received"),
               to = line_time_us(s.out, "shutdown: runtime stopped — process exiting");
    total_ms.push_back(from && to ? (*to - *from) / 1000.0 : -1.0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto most = [](const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("%d stops at %zu accounts: %d with status 0, %d ended by a signal, %d cut a walk short\n", rounds,
              accounts, clean, signalled, cut);
  std::printf("median (max) ms from the stop being raised: walks ended and lanes joined %.0f (%.0f), every store "
              "thread joined %.0f (%.0f); then the flush %.0f (%.0f), the keep %.0f (%.0f), the close %.0f (%.0f); "
              "signal line to last line %.0f (%.0f); SIGTERM to exit seen by the parent %.0f (%.0f)\n",
              median(lanes_ms), most(lanes_ms), median(joined_ms), most(joined_ms), median(flush_ms), most(flush_ms),
              median(keep_ms), most(keep_ms), median(close_ms), most(close_ms), median(total_ms), most(total_ms),
              median(exit_ms), most(exit_ms));
  EXPECT_EQ(clean, rounds);
  fs::remove_all(data);
}

}  // namespace
}  // namespace clean_stop_process_cases
}  // namespace tesmir::node::test
