// Who the node is connected to: every registry entry, the entries folded by remote address
// (loopback and address-less peers each alone, as the registry folds them), the live
// connection count and how many folded entries are active. Only the in-memory registry is
// read; nothing can fail.
#include "rpc/bodies/node_chain.hpp"

namespace tesmir::rpc {

RpcPeers get_peers(const PeerRegistryView& registry, std::uint64_t connection_count) {
  RpcPeers r;
  r.connection_count = connection_count;
  for (auto& e : registry.entries()) {
    RpcPeerEntry p;
    p.active = e.active;
    p.agent_version = std::move(e.agent_version);
    p.chain_day = e.chain_day;
    p.chain_id_prefix = std::move(e.chain_id_prefix);
    p.connected_since = e.connected_since;
    p.connection_count = e.connection_count;
    p.last_seen = e.last_seen;
    p.multiaddr = std::move(e.multiaddr);
    // A name is read only out of an agent version.
    if (p.agent_version) p.node_name = std::move(e.node_name);
    p.peer_id = std::move(e.peer_id);
    p.protocol_version = std::move(e.protocol_version);
    p.remote_ip = std::move(e.remote_ip);
    r.peers.push_back(std::move(p));
  }
  for (auto& g : registry.groups()) {
    if (g.active) ++r.distinct_peers;
    RpcDistinctNode n;
    n.active = g.active;
    n.chain_day = g.chain_day;
    n.chain_id_prefix = std::move(g.chain_id_prefix);
    n.connected_since = g.connected_since;
    n.connection_count = g.connection_count;
    n.last_seen = g.last_seen;
    n.node_name = std::move(g.node_name);
    n.peer_id = std::move(g.peer_id);
    n.peer_ids = std::move(g.peer_ids);
    n.protocol_version = std::move(g.protocol_version);
    n.remote_ip = std::move(g.remote_ip);
    r.distinct_nodes.push_back(std::move(n));
  }
  return r;
}

}  // namespace tesmir::rpc
