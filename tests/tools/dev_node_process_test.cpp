// The road of a new user, as whole processes: scripts/dev-node.sh starts a node on a scratch
// directory, tools/send-transfer sends it the README's transfer, the balances move, and
// SIGTERM to the PID the script printed stops the node with status 0. A second start finds
// the chain and sets its clock just after the transfer.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

const std::string kSource = TESMIR_SOURCE_DIR;
const std::string kKeys = kSource + "/tests/genesis/fixtures/dev-keys/";
// The README's transfer: one QV from the Quorbel bond seat to the treasury seat.
const std::string kFromKey = kKeys + "quorbel_key.json";
const std::string kFrom = "CcdLQLmnMybaVjqPR1re9tX1f22xRoXw67VSCeJzwSvB";
const std::string kTo = "3tYZjXHYAf6SfjPYV424HeyepfhVLZDJghgnLo5oRnAc";

std::string balance(std::uint16_t port, const std::string& account) {
  const std::string answer =
      rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":[")" + account + R"("]})");
  std::smatch m;
  return std::regex_search(answer, m, std::regex(R"("result":"([0-9]+)\")")) ? m[1].str() : "no balance in " + answer;
}

std::string plus(const std::string& decimal, long long delta) {
  return std::to_string(std::stoll(decimal) + delta);
}

struct DevNode {
  std::filesystem::path data;
  std::uint16_t rpc = free_port(), p2p = free_port();
  pid_t pid = -1;
  RunResult started;

  // The script returns once the node is ready; the node then runs on as an orphan, which this
  // process (a subreaper) takes in, so that its exit status can be read.
  void start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{"bash", kSource + "/scripts/dev-node.sh", data.string(), "--", "--rpc-addr",
                                  "127.0.0.1:" + std::to_string(rpc), "--p2p-listen",
                                  "/ip4/127.0.0.1/tcp/" + std::to_string(p2p)};
    argv.insert(argv.end(), more.begin(), more.end());
    started = run(argv, env(), 600s);
    std::smatch m;
    pid = std::regex_search(started.out, m, std::regex(R"(tesmir dev node ready: pid ([0-9]+)\n)")) ? std::stoi(m[1])
                                                                                                   : -1;
  }
  // SIGTERM, and the status the node ends with (-1 when it did not end in time).
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 600; ++i) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
  ~DevNode() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // NO_COLOR unset: the log goes to a file, and a file gets no colour anyway.
  static std::map<std::string, std::string> env() {
    return clean_env({{"TESMIR_BUILD_DIR", TESMIR_BINARY_DIR}, {"NO_COLOR", "\x01unset"}});
  }
  std::string log() const { return read_file_text(data / "node.log"); }
};

TEST(DevNode, TheReadmeTransferMovesBalancesAndSigtermStopsTheNode) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp("dev-node");
  DevNode node;
  node.data = tmp.path / "dev";

  node.start();
  ASSERT_EQ(node.started.status, 0) << node.started.out << node.started.err;
  ASSERT_GT(node.pid, 0) << node.started.out;
  const std::string& out = node.started.out;
  EXPECT_NE(out.find("  rpc         http://127.0.0.1:" + std::to_string(node.rpc) + "/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  token file  " + (node.data / ".rpc-token").string() + "\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("  peer        /ip4/127.0.0.1/tcp/" + std::to_string(node.p2p) +
                                                "/p2p/12D3Koo[1-9A-HJ-NP-Za-km-z]+\n")))
      << out;
  EXPECT_NE(out.find("stop it with: kill " + std::to_string(node.pid) + "\n"), std::string::npos) << out;
  const std::string log = node.log();
  EXPECT_NE(log.find("sealed genesis durably reproduced"), std::string::npos) << "the first run seals genesis";
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a log file gets no colour";

  const std::string from_before = balance(node.rpc, kFrom), to_before = balance(node.rpc, kTo);
  const auto sent = run({kSource + "/tools/send-transfer", "--node", node.data.string(), "--key", kFromKey, "--to",
                         kTo, "--amount", "1000000"},
                        DevNode::env(), 300s);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err << node.log();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(sent.out, id, std::regex("transaction ([0-9a-f]{64})\n"))) << sent.out;
  EXPECT_EQ(balance(node.rpc, kFrom), plus(from_before, -1'000'000));
  // The first transaction of the chain also delivers the seat's matured genesis locks.
  constexpr long long kMatured = 1'979'084'346'915 + 10'000'000'000'000;
  EXPECT_EQ(balance(node.rpc, kTo), plus(to_before, 1'000'000 + kMatured));
  EXPECT_NE(node.log().find("applied transaction tx_id=" + id[1].str()), std::string::npos);

  // The directory is the running node's.
  const auto again = run({"bash", kSource + "/scripts/dev-node.sh", node.data.string()}, DevNode::env(), 300s);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a node (pid " + std::to_string(node.pid) + ") already runs on " + node.data.string()),
            std::string::npos)
      << again.err;

  EXPECT_EQ(node.stop(), 0) << node.log();
  EXPECT_NE(node.log().find("shutdown: complete — exiting cleanly"), std::string::npos);

  // A later start finds the chain (checked against the manifest) and sets its clock 10 s after
  // the transfer, whose timestamp is the node's own clock when it was sent.
  const auto frontier = run({std::string(TESMIR_BINARY_DIR) + "/tools/tesmir-tx", "frontier", node.data.string()},
                            DevNode::env());
  ASSERT_EQ(frontier.status, 0) << frontier.err;
  EXPECT_GT(std::stoll(frontier.out), 1789040036) << "the transfer is newer than genesis";
  node.start();
  ASSERT_EQ(node.started.status, 0) << node.started.out << node.started.err;
  const time_t at = static_cast<time_t>(std::stoll(frontier.out) + 10);
  char clock[64];
  std::strftime(clock, sizeof clock, "  wall clock  %Y-%m-%d %H:%M:%S UTC at start", std::gmtime(&at));
  EXPECT_NE(node.started.out.find(clock), std::string::npos) << node.started.out;
  EXPECT_NE(node.log().find("existing genesis identity checked"), std::string::npos);
  EXPECT_EQ(balance(node.rpc, kTo), plus(to_before, 1'000'000 + kMatured));
  EXPECT_EQ(node.stop(), 0) << node.log();
}

// Starts that end before the node is ready leave the directory fit for the next one. Each of
// them finds the log of a run that got as far as "node ready": the script must wait for this
// start's lines, not take the old ones before the node has replaced them. That is a race
// between the script and its own background launch, so it is run several times. The first
// good start then seals genesis in a directory that is not empty but holds no chain.
TEST(DevNode, AFailedStartLeavesNothingStaleForTheNext) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp("dev-node-failed");
  DevNode node;
  node.data = tmp.path / "dev";
  const std::string earlier_run =
      "2026-09-10T11:34:06.000000Z  INFO tesmir_node: Tesmir node starting version=9.5.0\n"
      "2026-09-10T11:34:07.000000Z  INFO tesmir_rpc::server: RPC server started addr=127.0.0.1:1\n"
      "2026-09-10T11:34:07.000000Z  INFO tesmir_node: node ready\n";
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::filesystem::create_directories(node.data);
    std::ofstream(node.data / "node.log") << earlier_run;
    node.start({"--pow-difficulty", "256"});
    EXPECT_EQ(node.started.status, 2) << node.started.out << node.started.err;
    EXPECT_NE(node.started.err.find("dev-node: the node stopped during start-up (status 2)"), std::string::npos)
        << node.started.err;
    EXPECT_EQ(node.started.out, "");
    if (::testing::Test::HasFailure()) break;
  }

  node.start();
  ASSERT_EQ(node.started.status, 0) << node.started.out << node.started.err << node.log();
  EXPECT_NE(node.log().find("sealed genesis durably reproduced"), std::string::npos) << node.log();
  EXPECT_EQ(balance(node.rpc, kTo), "0");
  EXPECT_EQ(node.stop(), 0) << node.log();
}

}  // namespace
}  // namespace tesmir::node::test
