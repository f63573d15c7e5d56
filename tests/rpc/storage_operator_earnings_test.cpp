// tesmir_getOperatorEarnings on the real node against an earnings service the test starts on
// 127.0.0.1 over HTTPS (a certificate made for the test, trusted through SSL_CERT_FILE): the
// query carries the operator wallet percent-encoded, a 2xx JSON answer is the result and any
// other status or a page that is not JSON is an error, a service that does not answer is
// given up after 10 s, and under --offline, under --no-telemetry and without an operator
// wallet the service sees no request at all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json/json.hpp"
#include "node/process.hpp"

namespace tesmir::rpc {
namespace {
namespace storage_operator_earnings {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using node::test::Child;
using node::test::clean_env;
using node::test::node_binary;
using node::test::run;
namespace fs = std::filesystem;

constexpr Timestamp kEra = 1'789'040'036 + 60;
// The operator's setting as given: the characters that would change the query travel encoded.
const std::string kWallet = "CcdLQLmnMybaVjqPR1re9tX1f22xRoXw67VSCeJzwSvB&x=1 y";
const std::string kEncoded = "CcdLQLmnMybaVjqPR1re9tX1f22xRoXw67VSCeJzwSvB%26x%3D1%20y";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RpcStorageOperatorEarnings : public ::testing::Test {
 protected:
  node::test::TempDir tmp{"storage-operator-earnings"};
  fs::path data = tmp.path / "data";
  fs::path requests = tmp.path / "requests";
  fs::path reply = tmp.path / "reply.json";
  std::unique_ptr<Child> service;
  std::uint16_t service_port = 0;

  void SetUp() override {
    fs::create_directories(requests);
    // The certificate is made at the chain's era, with the same wall-clock shift the node
    // runs under, so that the node finds it already valid; it lasts past today as well.
    const std::string cmd = "LD_PRELOAD=" + node::test::wallclock_shift_library() +
                            " TESMIR_WALLCLOCK_SHIFT=" + std::to_string(node::test::wallclock_shift_to(kEra - 86'400)) +
                            " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 800 "
                            "-subj /CN=tesmir-test -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (tmp.path / "key.pem").string() + " -out " + (tmp.path / "cert.pem").string() +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    answer_with(200, "application/json", R"({"wallet":"w","earned_velkins":"5"})");
    const fs::path port_file = tmp.path / "port";
    service = std::make_unique<Child>(
        std::vector<std::string>{"python3", std::string(TESMIR_SOURCE_DIR) + "/tests/rpc/earnings_service.py", "--cert",
                                 (tmp.path / "cert.pem").string(), "--key", (tmp.path / "key.pem").string(),
                                 "--out-dir", requests.string(), "--reply-file", reply.string(), "--port-file",
                                 port_file.string()},
        clean_env());
    for (int i = 0; i < 1200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(port_file)) << "the earnings service did not start";
    service_port = static_cast<std::uint16_t>(std::stoi(slurp(port_file)));
  }

  void answer_with(long status, const std::string& content_type, const std::string& body) {
    json::Object o;
    o.set("status", json::Value(static_cast<std::int64_t>(status)));
    o.set("content_type", json::Value(content_type));
    o.set("body", json::Value(body));
    std::ofstream(reply) << json::to_string(json::Value(std::move(o)));
  }
  void hang() { std::ofstream(reply) << R"({"hang":true})"; }

  // The earnings queries the service has seen, in order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (int k = 1; fs::exists(requests / ("request-" + std::to_string(k) + ".txt")); ++k)
      out.push_back(slurp(requests / ("request-" + std::to_string(k) + ".txt")));
    return out;
  }

  struct Node {
    std::uint16_t port = node::test::free_port();
    std::unique_ptr<Child> child;
    ~Node() {
      if (!child) return;
      child->signal(SIGTERM);
      child->wait(60s);
    }
    std::string call(const std::string& method) const {
      return node::test::rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[]})");
    }
  };
  std::unique_ptr<Node> start(std::vector<std::string> flags, bool with_wallet = true) {
    auto n = std::make_unique<Node>();
    std::vector<std::string> argv = {node_binary(), "--data-dir", data.string(), "--genesis-params",
                                     node::test::kDevManifest, "--no-emitter", "--rpc-addr",
                                     "127.0.0.1:" + std::to_string(n->port)};
    if (with_wallet) argv.insert(argv.end(), {"--operator-wallet", kWallet});
    argv.insert(argv.end(), flags.begin(), flags.end());
    n->child = std::make_unique<Child>(
        node::test::on_loopback(argv),
        node::test::era_env_at(kEra, {{"TESMIR_SERVICE_BASE_URL", "https://127.0.0.1:" + std::to_string(service_port)},
                                      {"SSL_CERT_FILE", (tmp.path / "cert.pem").string()}}));
    EXPECT_TRUE(n->child->wait_for_output("RPC server started", node::test::kNodeStartLimit)) << n->child->out << n->child->err;
    return n;
  }
  static std::string error(int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           json::encode(message) + "}}";
  }
};

TEST_F(RpcStorageOperatorEarnings, TheServicesAnswerThroughTheOutboundGate) {
  {
    auto node = start({});
    EXPECT_EQ(node->call("tesmir_getOperatorEarnings"),
              R"({"jsonrpc":"2.0","id":1,"result":{"earned_velkins":"5","wallet":"w"}})");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0], "/api/earnings.php?wallet=" + kEncoded);

    answer_with(500, "application/json", R"({"earned_velkins":"999"})");
    EXPECT_EQ(node->call("tesmir_getOperatorEarnings"), error(-32603, "earnings service answered HTTP status 500"));
    answer_with(200, "text/html", "<html><body>earnings</body></html>");
    const std::string html = node->call("tesmir_getOperatorEarnings");
    EXPECT_NE(html.find(R"("code":-32603,"message":"earnings answer is not JSON: )"), std::string::npos) << html;

    hang();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string late = node->call("tesmir_getOperatorEarnings");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(late.find(R"("code":-32603)"), std::string::npos) << late;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 40s);
    EXPECT_EQ(seen().size(), 4u);
  }
  answer_with(200, "application/json", "{}");
  for (const char* flag : {"--offline", "--no-telemetry"}) {
    SCOPED_TRACE(flag);
    auto node = start({flag});
    EXPECT_EQ(node->call("tesmir_getOperatorEarnings"), error(-32603, "outbound suppressed"));
    EXPECT_TRUE(node->child->wait_for_output("outbound suppressed path=operator-earnings", 10s)) << node->child->out;
    node.reset();
    EXPECT_EQ(seen().size(), 4u) << "the service was asked under " << flag;
  }
  {
    auto node = start({}, false);
    EXPECT_EQ(node->call("tesmir_getOperatorEarnings"), error(-32603, "operator wallet not configured"));
    node.reset();
    EXPECT_EQ(seen().size(), 4u);
  }
}

}  // namespace storage_operator_earnings
}  // namespace
}  // namespace tesmir::rpc
