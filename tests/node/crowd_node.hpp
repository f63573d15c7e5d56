#pragma once
// An offline node on the development genesis, six minutes past genesis, with its peers' and its
// RPC listeners on 127.0.0.1: the subject of the tests that send hostile crowds at a running
// node. Its names and address are read from its own log once it is ready.
#include <chrono>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transaction_record.hpp"
#include "node/process.hpp"
#include "p2p/hostile_peer.hpp"

namespace tesmir::node::test {

struct CrowdNode {
  TempDir tmp;
  std::uint16_t rpc_port = free_port();
  std::unique_ptr<Child> child;
  p2p::ProtocolIdentity names;
  std::string multiaddr;
  std::optional<libp2p::PeerId> id;

  // On a data directory of its own, or on `data` when one is given; `extra` after the usual
  // arguments. Offline unless `online` (then the caller gives it a DHT router of the test's
  // own in `env`, and its peers in `extra`). Its wall clock is at `clock`.
  explicit CrowdNode(const std::string& name, std::map<std::string, std::string> env = {},
                     const std::filesystem::path& data = {}, const std::vector<std::string>& extra = {},
                     bool online = false, std::int64_t clock = 1789040036 + 364)
      : tmp(name) {
    std::vector<std::string> argv{node_binary(), "--data-dir", (data.empty() ? tmp.path / "d" : data).string(),
                                  "--genesis-params", kDevManifest, "--no-emitter", "--no-telemetry", "--rpc-addr",
                                  "127.0.0.1:" + std::to_string(rpc_port)};
    if (!online) argv.push_back("--offline");
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(on_loopback(std::move(argv)), era_env_at(clock, std::move(env)));
  }
  ~CrowdNode() {
    child->signal(SIGTERM);
    child->wait(std::chrono::seconds(60));
  }
  // Waits for the node to be ready and reads its names, identity and address from its log.
  bool ready() {
    if (!child->wait_for_output("node ready", kNodeStartLimit)) return false;
    const std::string& log = child->out;
    names.protocol_version = log_field(log, "P2P identity bound to genesis root", "protocol");
    names.topic = log_field(log, "P2P identity bound to genesis root", "topic");
    names.chain_tag = log_field(log, "P2P identity bound to genesis root", "chain_tag");
    names.meshsub_prefix = "/tesmir/meshsub/" + names.chain_tag;
    multiaddr = listen_address(*child) + "/p2p/" + log_field(log, "P2P identity", "peer_id");
    if (auto parsed = libp2p::PeerId::from_text(log_field(log, "P2P identity", "peer_id"))) id = *parsed;
    return !names.protocol_version.empty() && id && multiaddr.starts_with("/ip4/127.0.0.1/tcp/");
  }
  // The node's protocol version with its chain tag overwritten: what a peer of another chain
  // says it speaks. Empty when the version does not carry the tag.
  std::string other_chain_protocol() const {
    std::string v = names.protocol_version;
    const auto at = v.find(names.chain_tag);
    if (names.chain_tag.empty() || at == std::string::npos) return {};
    v.replace(at, names.chain_tag.size(), std::string(names.chain_tag.size(), 'f'));
    return v;
  }
  libp2p::Multiaddr address() const { return *libp2p::Multiaddr::parse(multiaddr); }
  std::string peers() const { return rpc_post(rpc_port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getPeers"})"); }
  // Whether the node lists `peer` as active with the chain's protocol version (identified).
  bool identified(const libp2p::PeerId& peer) const {
    const std::string list = peers();
    const std::string mark =
        R"("peer_id":")" + peer.to_text() + R"(","protocol_version":")" + names.protocol_version + "\"";
    const auto at = list.find(mark);
    return at != std::string::npos && list.compare(list.rfind('{', at), 15, R"({"active":true,)") == 0;
  }
  // Reads the child's output while `busy` holds, so that its log never waits on the pipe.
  template <class F>
  void pump_while(F&& busy) {
    while (busy()) child->pump(50);
    child->pump(0);
  }
};

// An honest peer of the test: it subscribes to the chain's topic and notes each vertex the node
// sends it (gossiped, or in a back-fill batch), by id, with when it came.
class HonestPeer {
 public:
  explicit HonestPeer(CrowdNode& node) : client_(node.names) {
    p2p::hostile::on(client_.io, [&] {
      client_.swarm->set_handler(node.names.meshsub_v11(), [this](libp2p::InboundStream in) -> asio::awaitable<void> {
        std::unique_ptr<libp2p::ByteStream> st = std::move(in.stream);
        for (;;) {
          auto body = co_await libp2p::read_length_prefixed(*st, 1 << 20);
          if (!body) co_return;
          auto rpc = libp2p::rpc_decode(*body);
          if (!rpc) continue;
          for (const auto& m : rpc->messages) {
            auto msg = p2p::decode_message(m.data);
            if (!msg) continue;
            std::vector<const Bytes*> vertices;
            if (const auto* v = std::get_if<p2p::NewVertex>(&*msg)) vertices.push_back(&v->payload);
            if (const auto* b = std::get_if<p2p::BackfillBatch>(&*msg))
              for (const Bytes& e : b->vertices) vertices.push_back(&e);
            for (const Bytes* bytes : vertices) {
              if (auto tx = decode_wire(*bytes)) {
                std::lock_guard lock(mu_);
                seen_.emplace_back(tx->tx_id, std::chrono::steady_clock::now());
              }
            }
          }
        }
      });
      return 0;
    });
    ok_ = client_.connect(node.address()) && client_.open_gossip(*node.id);
    if (!ok_) return;
    auto sub = client_.subscribe_frame();
    client_.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (sub.empty()) return std::nullopt;
      return std::exchange(sub, {});
    }, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  bool ok() const { return ok_; }
  // Sends `m`, with `tag` after it when given: the message decodes the same, but gossip takes
  // it for a new one.
  void send(const p2p::P2pMessage& m, std::optional<std::uint8_t> tag = std::nullopt) {
    Bytes bytes = p2p::encode_message(m);
    if (tag) bytes.push_back(*tag);
    auto frame = client_.message_frame(bytes);
    client_.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (frame.empty()) return std::nullopt;
      return std::exchange(frame, {});
    }, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  // Sends `frame` as it is: messages other authors signed, which this peer relays.
  void relay(std::vector<std::uint8_t> frame) {
    client_.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (frame.empty()) return std::nullopt;
      return std::exchange(frame, {});
    }, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  bool got_since(const TxId& id, std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mu_);
    return std::any_of(seen_.begin(), seen_.end(), [&](const auto& s) { return s.first == id && s.second >= since; });
  }
  // When the node last sent it the vertex `id`, if it ever has.
  std::optional<std::chrono::steady_clock::time_point> last_got(const TxId& id) {
    std::lock_guard lock(mu_);
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& s : seen_)
      if (s.first == id && (!last || s.second > *last)) last = s.second;
    return last;
  }

 private:
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::pair<TxId, std::chrono::steady_clock::time_point>> seen_;
  // Last, so that it goes first: its thread, which notes what comes in `seen_`, has ended
  // before `seen_` and its lock go.
  p2p::hostile::HostileClient client_;
};

}  // namespace tesmir::node::test
