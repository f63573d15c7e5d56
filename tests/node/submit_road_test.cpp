// The road of a wallet's transfer through the running node: signed and mined by the test,
// sent with tesmir_sendTransaction over HTTP on 127.0.0.1, applied by the apply loop, kept
// across a restart, refused when sent again, and refused while the frontier is stalled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "dag/vertex.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
const std::string kManifest = std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json";
const std::string kToken = "road-token";

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// faketime's start instant for a Unix time.
std::string faketime_at(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  std::strftime(buf, sizeof buf, "@%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

struct RunningNode {
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  RunningNode(const std::filesystem::path& data, std::int64_t clock) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params", kManifest, "--offline",
                     "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
        clean_env({{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
                   {"FAKETIME", faketime_at(clock)},
                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                   {"TZ", "UTC"},
                   {"TESMIR_RPC_AUTH_TOKEN", kToken}}));
  }
  bool ready() { return child->wait_for_output("RPC server started", 240s); }
  ~RunningNode() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
  std::string send(const std::string& hex) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendTransaction","params":[")" + hex + R"(",")" + kToken + R"("]})";
    return run({"curl", "-s", "-S", "--max-time", "60", "-H", "Content-Type: application/json", "--data-binary", body,
                "http://127.0.0.1:" + std::to_string(port) + "/"},
               clean_env(), 90s)
        .out;
  }
};

// A transfer between two development accounts on the stored tips, mined to the difficulty
// admission will ask and signed over the chain's domain.
struct Signed {
  Transaction tx;
  std::string hex;
  AccountId to;
  Balance to_balance_before = 0;
};

Signed sign_transfer(const std::filesystem::path& data, Timestamp ts) {
  Signed out;
  auto opened = state::StateDb::open(data);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  if (!opened) return out;
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  auto engine = engine::read_sealed_admission_params(engine::StateEngine(db, true));
  EXPECT_TRUE(engine);
  auto keys = engine::testing::dev_keys(*db, 100'000'000);
  EXPECT_GE(keys.size(), 2u);
  if (!engine || keys.size() < 2) return out;
  Transaction& tx = out.tx;
  tx.parents = db->get_dag_tips().value();
  tx.timestamp = ts;
  tx.nonce = db->get_account(keys[0].id).value()->nonce;
  tx.from = keys[0].id;
  tx.actions = {engine::testing::transfer(keys[1].id, 12'345)};
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), engine->required_pow_difficulty(tx.parents)));
  tx.tx_id = tx.compute_tx_id();
  auto sig = crypto::mldsa44::sign(keys[0].secret_key, tx.sighash(engine->genesis_params_root_or_zero()));
  EXPECT_TRUE(sig);
  tx.signatures = {TaggedSignature{1, keys[0].public_key, Bytes(sig->begin(), sig->end())}};
  out.hex = crypto::hex_encode(encode_transaction_wire(tx));
  out.to = keys[1].id;
  out.to_balance_before = db->get_account(keys[1].id).value()->balance;
  return out;
}

TEST(SubmitRoad, TransferOverHttpIsAppliedKeptAndNotTakenTwice) {
  TempDir tmp("submit-road");
  const auto data = tmp.path / "data";
  {
    RunningNode boot(data, kGenesis + 30);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  const Signed s = sign_transfer(data, kGenesis + 60);
  ASSERT_FALSE(s.hex.empty());
  const std::string id = crypto::hex_encode(s.tx.tx_id.bytes);
  const std::string accepted = R"({"jsonrpc":"2.0","id":1,"result":")" + id + R"("})";
  {
    RunningNode node(data, kGenesis + 90);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(s.hex), accepted);
    EXPECT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + id, 120s)) << node.child->out;
  }
  {
    RunningNode again(data, kGenesis + 100);
    ASSERT_TRUE(again.ready()) << again.child->out << again.child->err;
    const std::string resent = again.send(s.hex);
    EXPECT_NE(resent.find(R"("code":-32003,"message":"invalid nonce: expected )" + std::to_string(s.tx.nonce + 1)),
              std::string::npos)
        << resent;
  }
  {
    auto db = state::StateDb::open(data);
    ASSERT_TRUE(db);
    EXPECT_TRUE((*db)->get_vertex(s.tx.tx_id).value().has_value());
    EXPECT_EQ((*db)->get_account(s.to).value()->balance, s.to_balance_before + 12'345);
  }
  {
    // The newest tip is the transfer, dated genesis + 60: a clock 301 s and more past it.
    RunningNode stalled(data, kGenesis + 60 + 301);
    ASSERT_TRUE(stalled.ready()) << stalled.child->out << stalled.child->err;
    const std::string refused = stalled.send(s.hex);
    EXPECT_NE(refused.find(R"("code":-32003,"message":"feature not active: node frontier is stalled ()"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("s behind); nothing was submitted"), std::string::npos) << refused;
  }
}

}  // namespace
}  // namespace tesmir::node::test
