// The chain and node information reads. None takes a read guard: each value is read from
// the store as it stands at that moment.
#include <cstdlib>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/bodies/walk_stop.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::int64_t kSealedGenesisEpoch = 1'789'040'036;

// Every item the walk of a tree yields. A walk the store breaks off is its error: counted to
// where it reached, a failing disk would answer the figures of a smaller chain.
Result<std::uint64_t> entry_count(const state::StateDb& db, state::Tree tree, const std::atomic<bool>* stop) {
  std::uint64_t n = 0;
  bool cut = false;
  TESMIR_TRY(db.scan_prefix(tree, {}, [&](state::ByteView, state::ByteView) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    ++n;
    return true;
  }));
  if (cut) return fail(walk_stopped_error());
  return n;
}

// The latest state root when meta holds exactly 32 bytes under it.
Result<std::optional<Bytes32>> latest_state_root(const state::StateDb& db) {
  const auto raw = TESMIR_TRY(db.get_meta("latest_state_root"));
  if (!raw || raw->size() != 32) return std::optional<Bytes32>{};
  Bytes32 root{};
  std::copy(raw->begin(), raw->end(), root.begin());
  return std::optional<Bytes32>(root);
}

Result<ForeignChainGate> chain_gate(std::uint64_t confirmations, const char* env, std::string param, std::string id,
                                    const state::StateDb& db) {
  ForeignChainGate g;
  g.confirmations_default = confirmations;
  g.daemon_configured = std::getenv(env) != nullptr;
  g.gate_enabled = TESMIR_TRY(read_meta_flag(db, param));
  g.gate_param = std::move(param);
  g.id = std::move(id);
  return g;
}

}  // namespace

RpcVersion get_version() { return {}; }

ReadResult<RpcStateRoot> get_state_root(const state::StateDb& db, const std::atomic<bool>* stop) {
  const auto root = latest_state_root(db);
  if (!root) return std::unexpected(read_internal(root.error()));
  RpcStateRoot r;
  if (*root) r.root.bytes = **root;
  const auto vertices = entry_count(db, state::Tree::vertices, stop);
  if (!vertices) return std::unexpected(read_internal(vertices.error()));
  r.vertex_count = *vertices;
  return r;
}

ReadResult<RpcChainStats> get_chain_stats(const state::StateDb& db, const std::atomic<bool>* stop) {
  RpcChainStats r;
  for (auto [tree, out] : {std::pair{state::Tree::accounts, &r.total_accounts},
                           std::pair{state::Tree::timelocks, &r.total_timelocks},
                           std::pair{state::Tree::vertices, &r.total_vertices}}) {
    const auto n = entry_count(db, tree, stop);
    if (!n) return std::unexpected(read_internal(n.error()));
    *out = *n;
  }
  const auto tips = db.get_dag_tips();
  if (!tips) return std::unexpected(read_internal(tips.error()));
  r.dag_tip_count = tips->size();
  for (const TxId& tip : *tips) {
    // A tip whose vertex is missing or does not decode is passed over; one the store cannot
    // read is its error, never a depth short of the chain's.
    const state::StoreFaultMark mark;
    auto v = db.get_vertex(tip);
    if (!v && mark.moved()) return std::unexpected(read_internal(v.error()));
    if (v && *v) r.dag_depth = std::max(r.dag_depth, (*v)->depth);
  }
  const auto root = latest_state_root(db);
  if (!root) return std::unexpected(read_internal(root.error()));
  if (*root) r.state_root = json::Hex32{**root};
  return r;
}

ReadResult<std::int64_t> stored_genesis_timestamp(const state::StateDb& db) {
  const auto raw = db.get_meta("genesis_timestamp");
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return kSealedGenesisEpoch;
  const auto ts = json::decode<std::int64_t>(std::span<const std::uint8_t>(**raw));
  return ts ? *ts : kSealedGenesisEpoch;
}

ReadResult<RpcGenesisInfo> get_genesis_info(const state::StateDb& db, std::uint8_t pow_difficulty) {
  RpcGenesisInfo r;
  const auto ts = stored_genesis_timestamp(db);
  if (!ts) return std::unexpected(ts.error());
  r.genesis_timestamp = r.treasury_start = r.node_rewards_start = *ts;
  r.pow_difficulty = pow_difficulty;
  return r;
}

ReadResult<KertaPubkey> get_kerta_pubkey(const state::StateDb& db) {
  const auto raw = db.get_meta("kerta_x25519_pubkey");
  if (!raw) return std::unexpected(read_internal(raw.error()));
  KertaPubkey r;
  if (*raw) r.pubkey_hex = utf8::lossy(**raw);
  return r;
}

Result<bool> read_meta_flag(const state::StateDb& db, std::string_view key) {
  const auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return false;
  const auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  return v->is_u64() && v->as_u64() > 0;
}

RpcNetworkInfo get_network_info(const NodeDeps& cx) {
  RpcNetworkInfo r;
  r.peer_multiaddr = cx.local_multiaddr ? cx.local_multiaddr->value_or("") : "";
  // The shared counter is read once for each member that reports it.
  r.peer_count = cx.connections();
  for (const auto& g : cx.registry().groups())
    if (g.active) ++r.distinct_peers;
  r.connection_count = cx.connections();
  return r;
}

ReadResult<ForeignChains> foreign_chains(const state::StateDb& db) {
  ForeignChains r;
  for (auto gate : {chain_gate(12, "TESMIR_LITECOIND_RPC_URL", "ltc_verifier_enabled", "ltc", db),
                    chain_gate(6, "TESMIR_BITCOIND_RPC_URL", "btc_verifier_enabled", "btc", db)}) {
    if (!gate) return std::unexpected(read_internal(gate.error()));
    r.chains.push_back(std::move(*gate));
  }
  return r;
}

}  // namespace tesmir::rpc
