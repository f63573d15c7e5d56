#pragma once
// Running the real node binary (and the test's own helper servers) as child processes:
// output captured, environment given explicitly, every wait bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizer.hpp"

extern char** environ;

namespace tesmir::node::test {

// The development genesis manifest in the source tree.
inline const std::string kDevManifest = std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json";

// How long a node may take to start and say so ("RPC server started", "node ready"): its store
// opened, its chain booted and checked. Generous for a loaded machine, and scaled for the
// sanitizer's slowdown, which every start-up runs through.
inline constexpr std::chrono::milliseconds kNodeStartLimit = tesmir::test::patient(std::chrono::milliseconds(240'000));

inline std::string node_binary() { return std::string(TESMIR_BINARY_DIR) + "/src/node/tesmir-node"; }

// The environment of this process minus the variables the node reads, plus `extra`.
inline std::map<std::string, std::string> clean_env(const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.starts_with("TESMIR_") || k == "NO_COLOR" || k == "KERTA_X25519_PUBKEY" || k.starts_with("SSL_CERT") ||
        k.find("proxy") != std::string::npos || k.find("PROXY") != std::string::npos || k.starts_with("FAKETIME"))
      continue;
    env[k] = kv.substr(eq + 1);
  }
  env["NO_COLOR"] = "1";
  // Unless a test says otherwise, the DHT knows only a local router nobody serves, so no run
  // reaches a public one.
  env["TESMIR_DHT_ROUTERS"] = "127.0.0.1:1";
  for (const auto& [k, v] : extra) {
    if (v == "\x01unset") env.erase(k);
    else env[k] = v;
  }
  return env;
}

// The node's arguments with free loopback ports for peers and (unless the test names one)
// for RPC, so that runs side by side never clash on the default ports nor listen beyond this
// machine.
inline std::vector<std::string> on_loopback(std::vector<std::string> argv) {
  const auto given = [&](const char* option) { return std::find(argv.begin(), argv.end(), option) != argv.end(); };
  if (!given("--p2p-listen")) argv.insert(argv.end(), {"--p2p-listen", "/ip4/127.0.0.1/tcp/0"});
  if (!given("--rpc-addr")) argv.insert(argv.end(), {"--rpc-addr", "127.0.0.1:0"});
  return argv;
}

// A port of a loopback address that nothing listens on right now.
// A port for a test server to listen on. It is drawn below the kernel's ephemeral range
// (32768 and up), so an outbound connection elsewhere on the machine cannot take it while a
// node under test is stopped and started again on it. Both TCP and UDP must be free. It is also
// claimed for as long as this process lives (a lock on a file named for it, which the kernel
// drops when the process ends), so that tests running at the same time, from any build tree on
// the machine, never pick the same port in the moments before their servers bind it.
inline std::uint16_t free_port(const std::string& host = "127.0.0.1") {
  static unsigned state = static_cast<unsigned>(::getpid()) * 2654435761u ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  static const std::string claims = [] {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec) / "tesmir-test-ports";
    std::filesystem::create_directories(dir, ec);
    return dir.string();
  }();
  auto claim = [&](std::uint16_t port) {
    const int fd = ::open((claims + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no claim to be had: the binds alone decide
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // kept open: held until the process ends
    ::close(fd);
    return false;
  };
  auto free_for = [&](int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 10000; ++attempt) {
    state = state * 1103515245u + 12345u;
    const auto port = static_cast<std::uint16_t>(20000 + (state >> 8) % 12000);
    if (free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port) && claim(port)) return port;
  }
  return 0;
}

// The wall-clock shift library every node of a process test is run with.
inline std::string wallclock_shift_library() {
  return std::string(TESMIR_BINARY_DIR) + "/tools/libtesmir_wallclock_shift.so";
}

// The shift that makes this machine's wall clock read `unix_seconds` now.
inline std::int64_t wallclock_shift_to(std::int64_t unix_seconds) {
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  return unix_seconds - static_cast<std::int64_t>(real.tv_sec);
}

// The environment of a node whose wall clock reads `unix_seconds` now and runs on at the real
// rate: the project's wall-clock shift preloaded into the node itself, so that the node's own
// PID takes the test's signals. Only the wall clock moves; the monotonic clock that paces the
// node's timers, and every wait on it, is left alone.
inline std::map<std::string, std::string> era_env_at(std::int64_t unix_seconds,
                                                     std::map<std::string, std::string> extra = {}) {
  extra.emplace("LD_PRELOAD", wallclock_shift_library());
  extra.emplace("TESMIR_WALLCLOCK_SHIFT", std::to_string(wallclock_shift_to(unix_seconds)));
  // A sanitized node would otherwise refuse to run with a library loaded ahead of its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra.emplace("ASAN_OPTIONS", (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                                    "verify_asan_link_order=0");
  extra.emplace("TZ", "UTC");
  return clean_env(extra);
}

// The whole content of a file; empty when it cannot be read.
inline std::string read_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processor time a process has used, user and system, in seconds; 0 when it cannot be read.
inline double process_cpu_seconds(pid_t pid) {
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The value of the field `name` in the first log line of `message`, or "".
inline std::string log_field(const std::string& log, const std::string& message, const std::string& name) {
  const std::regex re(std::regex_replace(message, std::regex(R"([()|.*+?\[\]^$\\])"), R"(\$&)") + ".* " + name +
                      "=(\\S+)");
  std::smatch m;
  return std::regex_search(log, m, re) ? m[1].str() : std::string();
}

// Whether a node's log shows its tip announcement gone out to a peer, or refused because a peer
// had already sent it the same bytes (gossip knows a message by its bytes, and two nodes with
// one tip announce it in the same bytes). Either way a peer is on the gossip topic with it.
inline bool tips_announced(const std::string& log) {
  return log.find("gossipsub published kind=SyncTips(") != std::string::npos ||
         log.find("gossipsub publish failed error=Duplicate kind=SyncTips(") != std::string::npos;
}

inline const std::string kClosedPipe = "<closed pipe>";

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& stdout_path = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int broken[2] = {-1, -1};
    if (stdout_path == kClosedPipe) {
      // A pipe whose reader is already gone: every write to it fails (or raises SIGPIPE).
      if (pipe2(broken, O_CLOEXEC) != 0) std::abort();
      close(broken[0]);
      posix_spawn_file_actions_adddup2(&fa, broken[1], 1);
    } else if (stdout_path.empty()) {
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (broken[1] >= 0) close(broken[1]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads what is available for up to `ms` milliseconds.
  void pump(int ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      for (;;) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) break;
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Reads what comes for `ms` milliseconds in all, however often the child writes.
  void pump_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
      pump(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
  }
  // Waits until standard output holds `text` or the deadline passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out.find(text) != std::string::npos) return true;
      if (exited()) {
        pump(50);
        return out.find(text) != std::string::npos;
      }
      pump(50);
    }
    return false;
  }
  bool exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status (-1 when killed by a signal or still running at the deadline).
  int wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < end) pump(50);
    pump(0);
    if (!exited()) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      status_ = st;
      return -1;
    }
    for (int i = 0; i < 5; ++i) pump(10);
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  // Whether the process has installed a handler for `signo` (its SigCgt mask in /proc).
  bool catches(int signo) const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (f == nullptr) return false;
    char line[256];
    bool caught = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "SigCgt:", 7) == 0) {
        unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
        caught = (mask >> (signo - 1)) & 1;
      }
    }
    std::fclose(f);
    return caught;
  }
  // Sends the signal once the process handles it (or after the deadline).
  void signal_when_handled(int s, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!catches(s) && !exited() && std::chrono::steady_clock::now() < end) pump(20);
    if (pid_ > 0) kill(pid_, s);
  }
  // A child that could not be spawned has no pid: signalling -1 would reach every process.
  void signal(int s) {
    if (pid_ > 0) kill(pid_, s);
  }
  pid_t pid() const { return pid_; }
  // How the process ended, for failure messages: "exit N", "signal N" or "running".
  std::string end_text() const {
    if (!status_) return "running";
    return WIFEXITED(*status_) ? "exit " + std::to_string(WEXITSTATUS(*status_))
                               : "signal " + std::to_string(WTERMSIG(*status_));
  }

  std::string out, err;

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// The P2P address a node listens on, from its whole "P2P listening on" line, or "" when none
// comes in time. The line follows the swarm's own listen event, which may come after "node ready".
inline std::string listen_address(Child& c,
                                  std::chrono::milliseconds limit = tesmir::test::patient(std::chrono::seconds(60))) {
  const std::string text = "P2P listening on addr=";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t at = c.out.find(text);
    if (at != std::string::npos && c.out.find('\n', at) != std::string::npos)
      return log_field(c.out, "P2P listening on", "addr");
    if (c.exited() || std::chrono::steady_clock::now() >= end) return {};
    c.pump(50);
  }
}

struct RunResult {
  int status;
  std::string out, err;
};

inline RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child c(argv, env);
  int st = c.wait(limit);
  return {st, c.out, c.err};
}

// One JSON-RPC request posted over HTTP to a node on 127.0.0.1: the answer's text.
inline std::string rpc_post(std::uint16_t port, const std::string& body) {
  return run({"curl", "-s", "-S", "--max-time", "60", "-H", "Content-Type: application/json", "--data-binary", body,
              "http://127.0.0.1:" + std::to_string(port) + "/"},
             clean_env(), std::chrono::seconds(90))
      .out;
}

// Whether an answer is the retryable "busy" refusal (a commit under way, a budget another caller
// holds): it says nothing of what was asked, so it is asked again, never taken as the result.
inline bool rpc_busy(const std::string& answer) { return answer.find(R"("code":-32001)") != std::string::npos; }

// `ask` until its answer is not "busy", for at most `limit`: the last answer.
template <class Ask>
std::string unless_busy(Ask&& ask, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + tesmir::test::patient(limit);
  std::string answer = ask();
  while (rpc_busy(answer) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = ask();
  }
  return answer;
}

// rpc_post for a caller that wants the answer to what it asked: a "busy" answer is asked again.
inline std::string rpc_read(std::uint16_t port, const std::string& body) {
  return unless_busy([&] { return rpc_post(port, body); });
}

// A fresh directory under the build tree, removed when the value goes.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name) {
    path = std::filesystem::path(TESMIR_BINARY_DIR) / "tests-tmp" / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A node on the development genesis, offline, its RPC on a free loopback port behind `token`,
// started with the wall clock shifted to `clock`; stopped with SIGTERM when the value goes.
struct OfflineRpcNode {
  std::string token;
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  OfflineRpcNode(const std::filesystem::path& data, std::int64_t clock, std::string rpc_token)
      : token(std::move(rpc_token)) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params", kDevManifest, "--offline",
                     "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
        era_env_at(clock, {{"TESMIR_RPC_AUTH_TOKEN", token}}));
  }
  OfflineRpcNode(const OfflineRpcNode&) = delete;
  OfflineRpcNode& operator=(const OfflineRpcNode&) = delete;
  bool ready() { return child->wait_for_output("RPC server started", kNodeStartLimit); }
  ~OfflineRpcNode() {
    child->signal(SIGTERM);
    child->wait(std::chrono::seconds(60));
  }
  // tesmir_sendTransaction of one transaction's wire hex: the answer's text.
  std::string send(const std::string& hex) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendTransaction","params":[")" + hex + R"(",")" + token + R"("]})";
    return rpc_read(port, body);
  }
};

}  // namespace tesmir::node::test
