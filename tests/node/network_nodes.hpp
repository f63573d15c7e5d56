#pragma once
// Nodes of a whole-process network test: each the real binary, its wall clock shifted near
// genesis, every address on 127.0.0.1, the DHT's one router run by the test itself. A node's
// data directory, identity and ports stay the same across its restarts; every running node's
// output is read while the test waits, and a failed test keeps every node's whole output
// beside the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "p2p/identity_file.hpp"
#include "p2p/libp2p/peer_id.hpp"
#include "p2p/rendezvous.hpp"
#include "support/link_proxy.hpp"

namespace tesmir::node::test::net {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr std::int64_t kGenesis = 1789040036;
inline const std::string kToken = "sync-token";

inline std::string peer_id_of(const fs::path& identity_file) {
  auto id = p2p::load_or_create_identity(identity_file);
  EXPECT_TRUE(id);
  return id ? libp2p::PeerId::from_public_key(id->key.public_key()).to_text() : std::string();
}

// A node of a test: data directory, identity and ports stay the same across its restarts.
struct NodeSetup {
  std::string name;
  fs::path data;
  fs::path identity;
  std::uint16_t p2p_port = free_port();
  std::uint16_t rpc_port = free_port();
  std::string peer_id;
  std::string addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(p2p_port) + "/p2p/" + peer_id; }
};

// The seconds of the day in a log line's leading timestamp ("2026-09-10T11:35:38.153709Z").
inline double log_clock(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 16) return -1;
  return std::stoi(line.substr(t + 1, 2)) * 3600.0 + std::stoi(line.substr(t + 4, 2)) * 60.0 +
         std::stod(line.substr(t + 7, 9));
}

// Every whole line of `log` from offset `from` on that contains `text`.
inline std::vector<std::string> lines_with(const std::string& log, const std::string& text, std::size_t from = 0) {
  std::vector<std::string> out;
  for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) {
    const auto begin = log.rfind('\n', at);
    const auto start = begin == std::string::npos ? 0 : begin + 1;
    const auto end = log.find('\n', at);
    if (end == std::string::npos) break;  // not whole yet
    out.push_back(log.substr(start, end - start));
  }
  return out;
}

class NetworkNodes : public ::testing::Test {
 protected:
  TempDir tmp{std::string("net-") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()};

  // The development genesis sealed by one offline start; every node of the test copies it.
  const fs::path& sealed() {
    if (!sealed_.empty()) return sealed_;
    const fs::path data = tmp.path / "sealed";
    Child c(on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params", kDevManifest, "--offline"}),
            era_env_at(kGenesis + 30));
    EXPECT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.err;
    sealed_ = data;
    return sealed_;
  }

  NodeSetup setup(const std::string& name) {
    NodeSetup s;
    s.name = name;
    s.data = tmp.path / name;
    s.identity = tmp.path / (name + ".key");
    fs::copy(sealed(), s.data, fs::copy_options::recursive);
    s.peer_id = peer_id_of(s.identity);
    return s;
  }

  // Starts (or starts again) the node of `s`, its wall clock at `clock` when it starts.
  Child& start(const NodeSetup& s, const std::vector<std::string>& extra, std::int64_t clock = kGenesis + 90) {
    std::vector<std::string> argv = {node_binary(), "--data-dir", s.data.string(), "--identity-file",
                                     s.identity.string(), "--genesis-params", kDevManifest, "--no-emitter",
                                     "--no-telemetry", "--p2p-listen",
                                     "/ip4/127.0.0.1/tcp/" + std::to_string(s.p2p_port), "--rpc-addr",
                                     "127.0.0.1:" + std::to_string(s.rpc_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto& slot = running_[s.name];
    slot.reset();
    slot = std::make_unique<Child>(on_loopback(std::move(argv)),
                                   era_env_at(clock, {{"TESMIR_RPC_AUTH_TOKEN", kToken},
                                                      {"TESMIR_LOG", "info,tesmir_p2p=debug"},
                                                      {"TESMIR_DHT_ROUTERS", dht_router()}}));
    return *slot;
  }

  // A DHT router that answers, so that each node's DHT bootstraps at once instead of waiting out
  // its bound for a router that never does.
  std::string dht_router() {
    if (!router_) {
      p2p::DhtSettings s;
      s.routers = "";
      s.port = 0;
      auto r = p2p::DhtNode::create(s, 1000ms);
      EXPECT_TRUE(r && (*r)->udp_port() != 0);
      if (r) router_ = *r;
    }
    return "127.0.0.1:" + std::to_string(router_ ? router_->udp_port() : 1);
  }

  // Reads every running node's output, so that none of them stalls on a full pipe, until
  // `done` holds or `limit` has passed; whether it holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      for (auto& [_, c] : running_)
        if (c) c->pump(c->exited() ? 0 : 10);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Waits until `c` has logged `text` at or after offset `from`: the offset of the text, or npos
  // (also when `c` ends without it).
  std::size_t wait_for(Child& c, const std::string& text, std::size_t from = 0, std::chrono::seconds limit = 120s) {
    std::size_t at = std::string::npos;
    pump_until([&] { return (at = c.out.find(text, from)) != std::string::npos || c.exited(); }, limit);
    if (at == std::string::npos && c.exited()) {
      c.pump(50);
      at = c.out.find(text, from);
    }
    return at;
  }

  std::string call(const NodeSetup& s, const std::string& method, const std::string& params = "[]") {
    return rpc_read(s.rpc_port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  std::string send(const NodeSetup& s, const SignedTransfer& t) {
    return call(s, "tesmir_sendTransaction", R"([")" + t.hex + R"(",")" + kToken + R"("])");
  }

  void stop_all() {
    for (auto& [_, c] : running_) {
      if (!c || c->exited()) continue;
      c->signal_when_handled(SIGTERM);
      EXPECT_EQ(c->wait(60s), 0) << c->end_text() << c->err;
    }
  }

  // A failed run keeps every node's whole output beside the build tree, where the test's own
  // directory no longer is.
  void TearDown() override {
    if (!HasFailure()) return;
    const fs::path dir = fs::path(TESMIR_BINARY_DIR) / "tests-logs";
    fs::create_directories(dir);
    for (auto& [name, c] : running_) {
      if (!c) continue;
      c->pump(0);
      const fs::path file = dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                   "-" + name + ".log");
      std::ofstream(file, std::ios::binary) << c->out << "\n--- stderr ---\n" << c->err;
      std::fprintf(stderr, "output of node %s: %s\n", name.c_str(), file.c_str());
    }
  }

  std::map<std::string, std::unique_ptr<Child>> running_;

 private:
  fs::path sealed_;
  std::shared_ptr<p2p::DhtNode> router_;
};


// Whether a tesmir_getPeers answer lists `peer_id` as active; none when it does not list it.
inline std::optional<bool> peer_active(const std::string& answer, const std::string& peer_id) {
  auto doc = json::parse(answer);
  if (!doc) return std::nullopt;
  const json::Value* result = doc->find("result");
  const json::Value* peers = result ? result->find("peers") : nullptr;
  if (!peers || !peers->is_array()) return std::nullopt;
  for (const json::Value& p : peers->as_array()) {
    const json::Value* id = p.find("peer_id");
    const json::Value* active = p.find("active");
    if (id && id->is_string() && id->as_string() == peer_id && active && active->is_bool()) return active->as_bool();
  }
  return std::nullopt;
}

// Three nodes a, b and c, each link between two of them through a relay of its own (link_proxy.hpp):
// b dials a, and c dials a and b, each only at the relay's address (its bootstrap peers), so
// that a test cuts, holds and heals any one link, or all of one node's (a split of one from two).
// A node also learns its peers' own listening addresses, from identify and peer exchange; a
// test that restarts a node during a cut checks that it did not dial one of those instead.
class ThreeNodes : public NetworkNodes {
 protected:
  NodeSetup a, b, c;

  // Sets up and starts the three, each with `extra` arguments, and waits until every link is
  // up at both ends and each node shows both others active; whether they were.
  bool start_three(const std::vector<std::string>& extra = {}) {
    a = setup("a");
    b = setup("b");
    c = setup("c");
    ab_ = std::make_unique<tesmir::test::LinkProxy>(a.p2p_port);
    ac_ = std::make_unique<tesmir::test::LinkProxy>(a.p2p_port);
    bc_ = std::make_unique<tesmir::test::LinkProxy>(b.p2p_port);
    if (!ab_->listening() || !ac_->listening() || !bc_->listening()) return false;
    const auto with = [&](std::vector<std::string> more) {
      more.insert(more.end(), extra.begin(), extra.end());
      return more;
    };
    args_ = {{"a", extra}, {"b", with({"--bootstrap", via(*ab_, a)})},
             {"c", with({"--bootstrap", via(*ac_, a) + "," + via(*bc_, b)})}};
    Child& na = start(a, extra);
    if (wait_for(na, "P2P listening on addr=/ip4/127.0.0.1/tcp/" + std::to_string(a.p2p_port), 0, 240s) ==
        std::string::npos)
      return false;
    Child& nb = start(b, with({"--bootstrap", via(*ab_, a)}));
    if (wait_for(nb, "P2P listening on addr=/ip4/127.0.0.1/tcp/" + std::to_string(b.p2p_port), 0, 240s) ==
        std::string::npos)
      return false;
    start(c, with({"--bootstrap", via(*ac_, a) + "," + via(*bc_, b)}));
    for (const NodeSetup* n : nodes())
      for (const NodeSetup* peer : nodes())
        if (n != peer && wait_for(child(*n), "connection established peer=" + peer->peer_id, 0, 240s) == std::string::npos)
          return false;
    if (ab_->open_pairs() == 0 || ac_->open_pairs() == 0 || bc_->open_pairs() == 0) return false;
    return pump_until([&] {
      for (const NodeSetup* n : nodes())
        for (const NodeSetup* peer : nodes())
          if (n != peer && shows_active(*n, *peer) != true) return false;
      return true;
    }, 60s);
  }

  // Stops `n` (its stop waited for) and starts it again as start_three() started it.
  Child& restart(const NodeSetup& n) {
    Child& old = child(n);
    old.signal_when_handled(SIGTERM);
    EXPECT_EQ(old.wait(60s), 0) << old.end_text() << old.err;
    return start(n, args_.at(n.name));
  }

  std::vector<const NodeSetup*> nodes() const { return {&a, &b, &c}; }
  Child& child(const NodeSetup& n) { return *running_.at(n.name); }
  // The relay of the link between `x` and `y`, either way round.
  tesmir::test::LinkProxy& relay(const NodeSetup& x, const NodeSetup& y) {
    const auto is = [&](const NodeSetup& p, const NodeSetup& q) { return &x == &p && &y == &q; };
    if (is(a, b) || is(b, a)) return *ab_;
    if (is(a, c) || is(c, a)) return *ac_;
    return *bc_;
  }
  // Every link of `n` set to `state`: Blackholed or Refusing cuts it off from both others.
  void isolate(const NodeSetup& n, tesmir::test::LinkState state) {
    for (const NodeSetup* peer : nodes())
      if (peer != &n) relay(n, *peer).set(state);
  }
  // Whether `of` lists `peer` as active now (none: not listed at all).
  std::optional<bool> shows_active(const NodeSetup& of, const NodeSetup& peer) {
    return peer_active(call(of, "tesmir_getPeers"), peer.peer_id);
  }

 private:
  static std::string via(const tesmir::test::LinkProxy& relay, const NodeSetup& to) {
    return relay.multiaddr() + "/p2p/" + to.peer_id;
  }
  std::unique_ptr<tesmir::test::LinkProxy> ab_, ac_, bc_;
  std::map<std::string, std::vector<std::string>> args_;  // each node's own arguments
};

}  // namespace tesmir::node::test::net
