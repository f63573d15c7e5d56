// The foreign-chain methods on the running node: the three groups by position and by name,
// the daemon probe against a stand-in on 127.0.0.1, and the two header-verification
// permits under concurrent 4096-header segments while other calls keep answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>

#include "crypto/encoding.hpp"
#include "node/process.hpp"
#include "node/standin_daemon.hpp"
#include "support/foreign_headers.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using foreign::ChainKind;

const std::string kBusyError =
    R"("error":{"code":-32001,"message":"busy: header verification capacity is in use; retry","data":{"retryable":true}})";
constexpr std::string_view kBitcoinGenesis =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";

// One request over a fresh connection (bodies here pass the command-line length a curl
// argument may have): the answer's body.
std::string post(std::uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest = req;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto at = in.find("\r\n\r\n");
  return at == std::string::npos ? in : in.substr(at + 4);
}

std::string call(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

std::string string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

struct Node {
  TempDir tmp;
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;

  Node(const std::string& name, std::map<std::string, std::string> env) : tmp(name) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", (tmp.path / "data").string(), "--genesis-params", kDevManifest,
                     "--offline", "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
        era_env_at(1789040036 + 364, std::move(env)));
  }
  bool ready() { return child->wait_for_output("RPC server started", kNodeStartLimit); }
  std::string rpc(const std::string& method, const std::string& params) { return post(port, call(method, params)); }
  ~Node() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
};

TEST(ForeignChainProcess, GroupsAnswerByPositionAndByNameAndTheProbeReachesTheStandIn) {
  StandinDaemon litecoind;
  StandinDaemon bitcoind;
  Node node("tesmir-foreign-groups", {{"TESMIR_LITECOIND_RPC_URL", litecoind.url("u:p@")},
                                      {"TESMIR_BITCOIND_RPC_URL", bitcoind.url()}});
  ASSERT_TRUE(node.ready()) << node.child->err;

  const std::string hashlock = R"("hashlock_h160_hex":"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb")";
  EXPECT_NE(node.rpc("ltc_hashlockFromPreimage", R"([""])").find(hashlock), std::string::npos);
  EXPECT_NE(node.rpc("ltc_hashlockFromPreimage", R"({"preimage_hex":""})").find(hashlock), std::string::npos);
  EXPECT_NE(node.rpc("ltc_hashlockFromPreimage", R"({"preimageHex":""})").find(hashlock), std::string::npos);
  const std::string genesis = "\"" + std::string(kBitcoinGenesis) + "\"";
  const std::string pow = R"("pow_hash_hex":"6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000")";
  EXPECT_NE(node.rpc("btc_verifyHeader", "[" + genesis + "]").find(pow), std::string::npos);
  EXPECT_NE(node.rpc("btc_verifyHeader", R"({"header_hex":)" + genesis + "}").find(pow), std::string::npos);
  EXPECT_NE(node.rpc("btc_verifyHeaderChain", R"({"headers_hex":[)" + genesis + "]}").find(R"("headers":1)"),
            std::string::npos);
  const std::string terms =
      R"({"hashlock_h160_hex":"1111111111111111111111111111111111111111","locktime":1700000000,)"
      R"("beneficiary_pubkey_hex":"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",)"
      R"("gifter_pubkey_hex":"02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"})";
  const std::string spk = R"("script_pubkey_hex":"00208d17154bd9d4246cfa554084cc483a60b0ff30844e1028291adc72f84474e13c")";
  const std::string swap = node.rpc("swap_composeLtcHtlc", "[" + terms + "]");
  EXPECT_NE(swap.find(spk), std::string::npos) << swap;
  EXPECT_NE(swap.find(R"("chain":"ltc","confirmations_required":12)"), std::string::npos) << swap;
  EXPECT_NE(node.rpc("btc_buildGiftLock", R"({"params":)" + terms + "}").find(spk), std::string::npos);
  EXPECT_NE(node.rpc("swap_getCapabilities", "[]").find(R"("watch_broadcast":true)"), std::string::npos);
  EXPECT_NE(node.rpc("ltc_verifyHeader", "[]").find(R"("code":-32602)"), std::string::npos);

  // The probe: one request to the URL without its user information, Basic credentials.
  const std::string ltc = node.rpc("ltc_getInfo", "[]");
  EXPECT_NE(ltc.find(R"("daemon_connected":true,"daemon_rpc_url_configured":true)"), std::string::npos) << ltc;
  const auto seen = litecoind.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos) << seen[0];
  EXPECT_TRUE(seen[0].ends_with(R"({"id":"tesmir-probe","jsonrpc":"1.0","method":"getblockchaininfo","params":[]})"));
  const std::string btc = node.rpc("btc_getInfo", "[]");
  EXPECT_NE(btc.find(R"("daemon_connected":false,"daemon_rpc_url_configured":true)"), std::string::npos) << btc;
  EXPECT_TRUE(bitcoind.requests().empty());
}

TEST(ForeignChainProcess, TwoPermitsForTheWholeProcessAndTheWorkersStayFree) {
  const auto segment = tesmir::test::mine_segment(ChainKind::Litecoin, foreign::MAX_HEADER_SEGMENT);
  const std::string chain = call("ltc_verifyHeaderChain", "[" + string_list(tesmir::test::hex_list(segment)) + "]");
  const std::string unread_list = call("ltc_verifyHeaderChain", "[" + string_list(std::vector<std::string>(4097, "zz")) + "]");
  std::string spv = R"({"txid":")" + crypto::hex_encode(tesmir::test::txid_for(0)) + R"(","block_hash":")" +
                    crypto::hex_encode(foreign::header_identity_hash(segment[0])) +
                    R"(","block_height":1,"event":"refund","header_segment":)" +
                    string_list(tesmir::test::hex_list(segment)) + "}";
  spv = call("ltc_validateSpv", "[" + spv + "]");

  Node node("tesmir-foreign-permits", {});
  ASSERT_TRUE(node.ready()) << node.child->err;
  const auto launch = [&](const std::string& body) { return std::async(std::launch::async, [&, body] { return post(node.port, body); }); };
  const std::string accepted = R"("cumulative_work_hex":")" + std::string(60, '0') + R"(2000","headers":4096,"valid":true)";

  // Three at once: two run, the third is refused at once. On a loaded machine the three may
  // not overlap (one ends before the last takes its permit): three that all ran are launched
  // again.
  {
    int busy = 0, ran = 0;
    for (int round = 0; round < 5 && (round == 0 || (ran == 3 && busy == 0)); ++round) {
      std::vector<std::future<std::string>> calls;
      for (int i = 0; i < 3; ++i) calls.push_back(launch(chain));
      busy = 0, ran = 0;
      for (auto& c : calls) {
        const std::string answer = c.get();
        if (answer.find(kBusyError) != std::string::npos) ++busy;
        else if (answer.find(accepted) != std::string::npos) ++ran;
        else ADD_FAILURE() << answer.substr(0, 300);
      }
      ASSERT_EQ(ran + busy, 3);
    }
    EXPECT_EQ(busy, 1) << "three segment checks were never seen running at once";
    EXPECT_EQ(ran, 2);
  }

  // While two run: a list that would be refused is refused as busy before it is read, so is
  // a long SPV proof, and the node's other methods answer.
  // On a loaded machine the two may not overlap: a pair that both ended unseen is checked and
  // launched again.
  std::future<std::string> first, second;
  bool saw_busy = false;
  for (int round = 0; round < 5 && !saw_busy; ++round) {
    if (first.valid()) {
      EXPECT_NE(first.get().find(accepted), std::string::npos);
      EXPECT_NE(second.get().find(accepted), std::string::npos);
    }
    first = launch(chain);
    second = launch(chain);
    auto ended = [&] {
      return first.wait_for(0s) == std::future_status::ready && second.wait_for(0s) == std::future_status::ready;
    };
    while (!saw_busy && !ended()) {
      const std::string answer = post(node.port, unread_list);
      saw_busy = answer.find(kBusyError) != std::string::npos;
      if (!saw_busy) {
        ASSERT_NE(answer.find("4097 headers exceed the 4096-header segment bound"), std::string::npos) << answer;
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ASSERT_TRUE(saw_busy) << "two segment checks were never seen running at once";
  const std::string spv_answer = post(node.port, spv);
  const std::string version = node.rpc("tesmir_getVersion", "[]");
  const bool both_still_running = first.wait_for(0s) != std::future_status::ready &&
                                  second.wait_for(0s) != std::future_status::ready;
  EXPECT_NE(version.find("\"result\""), std::string::npos) << version;
  if (both_still_running) {
    EXPECT_NE(spv_answer.find(kBusyError), std::string::npos) << spv_answer.substr(0, 300);
  }
  EXPECT_NE(first.get().find(accepted), std::string::npos);
  EXPECT_NE(second.get().find(accepted), std::string::npos);

  // Once a job has ended its permit is free again.
  EXPECT_NE(post(node.port, unread_list).find("4097 headers exceed the 4096-header segment bound"), std::string::npos);
  const std::string spv_free = post(node.port, spv);
  EXPECT_NE(spv_free.find(R"("terms":null,"valid":true)"), std::string::npos) << spv_free.substr(0, 300);
}

}  // namespace
}  // namespace tesmir::node::test
