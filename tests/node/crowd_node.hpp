#pragma once
// An offline node on the development genesis, six minutes past genesis, with its peers' and its
// RPC listeners on 127.0.0.1: the subject of the tests that send hostile crowds at a running
// node. Its names and address are read from its own log once it is ready.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

  // On a data directory of its own, or on `data` when one is given.
  explicit CrowdNode(const std::string& name, std::map<std::string, std::string> env = {},
                     const std::filesystem::path& data = {})
      : tmp(name) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", (data.empty() ? tmp.path / "d" : data).string(), "--genesis-params", kDevManifest,
                     "--offline", "--no-emitter", "--no-telemetry", "--rpc-addr",
                     "127.0.0.1:" + std::to_string(rpc_port)}),
        era_env_at(1789040036 + 364, std::move(env)));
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
    multiaddr = log_field(log, "P2P listening on", "addr") + "/p2p/" + log_field(log, "P2P identity", "peer_id");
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

}  // namespace tesmir::node::test
