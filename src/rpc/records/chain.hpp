#pragma once
// The answers of the chain and node information reads. The version, genesis, state-root,
// chain-statistics and network records are written in their declared order; the foreign
// chains, maker key and node health answers are generic objects whose members go out in
// ascending name order, so their fields are declared in that order (checked below).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "rpc/records/record_order.hpp"

namespace tesmir::rpc {

struct RpcVersion {
  std::string node_version = "1.0.0";
  std::string protocol_version = "3.3";
  std::string api_version = "3";
  TESMIR_FIELDS(RpcVersion, node_version, protocol_version, api_version)
};

struct RpcGenesisInfo {
  std::string protocol = "Tesmir";
  std::string ticker = "QV";
  std::string base_unit = "Velkin";
  std::uint64_t velkins_per_qv = 1'000'000;
  std::string total_supply_qv = "8270000000";
  std::int64_t genesis_timestamp = 0;
  std::int64_t treasury_start = 0;
  std::int64_t humanity_unlock = 4'922'899'200;
  std::uint8_t pow_difficulty = 0;
  std::string node_rewards_qv = "1000000000";
  std::int64_t node_rewards_start = 0;
  TESMIR_FIELDS(RpcGenesisInfo, protocol, ticker, base_unit, velkins_per_qv, total_supply_qv, genesis_timestamp,
                treasury_start, humanity_unlock, pow_difficulty, node_rewards_qv, node_rewards_start)
};

struct RpcStateRoot {
  json::Hex32 root;
  std::uint64_t vertex_count = 0;
  TESMIR_FIELDS(RpcStateRoot, root, vertex_count)
};

struct RpcChainStats {
  std::uint64_t total_accounts = 0;
  std::uint64_t total_timelocks = 0;
  std::uint64_t total_vertices = 0;
  std::uint64_t dag_tip_count = 0;
  std::uint64_t dag_depth = 0;
  std::string total_supply_velkins = "8270000000000000";
  std::string total_supply_qv = "8270000000";
  std::optional<json::Hex32> state_root;
  TESMIR_FIELDS(RpcChainStats, total_accounts, total_timelocks, total_vertices, dag_tip_count, dag_depth,
                total_supply_velkins, total_supply_qv, state_root)
};

struct RpcNetworkInfo {
  std::string peer_multiaddr;
  std::uint64_t peer_count = 0;
  std::uint64_t distinct_peers = 0;
  std::uint64_t connection_count = 0;
  TESMIR_FIELDS(RpcNetworkInfo, peer_multiaddr, peer_count, distinct_peers, connection_count)
};

struct KertaPubkey {
  std::optional<std::string> pubkey_hex;
  TESMIR_FIELDS(KertaPubkey, pubkey_hex)
};

struct ForeignChainGate {
  std::uint64_t confirmations_default = 0;
  bool daemon_configured = false;
  bool gate_enabled = false;
  std::string gate_param;
  std::string id;
  TESMIR_FIELDS(ForeignChainGate, confirmations_default, daemon_configured, gate_enabled, gate_param, id)
};

struct ForeignChains {
  std::vector<ForeignChainGate> chains;
  bool module_loaded = true;
  TESMIR_FIELDS(ForeignChains, chains, module_loaded)
};

struct HealthSignal {
  std::string color;
  std::string detail;
  std::string id;
  TESMIR_FIELDS(HealthSignal, color, detail, id)
};

// What the node knows of its own store's failures (state/store_health.hpp): times are unix
// seconds (0: never), the counts those of the standing fault, or of the last one when none
// stands; the error is the store's text with every local path taken out. The disk's free space
// and floor are bytes as last seen (0: no floor watched); `restart_needed` says why only a
// restart brings the store back (empty: this process can).
struct NodeStoreFault {
  std::int64_t answered_at = 0;
  std::uint64_t disk_floor_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  bool disk_full = false;
  bool failing = false;
  std::uint64_t failures = 0;
  std::uint64_t faults = 0;
  std::uint64_t given_up = 0;
  std::string last_error;
  std::int64_t last_failed_at = 0;
  std::uint64_t refused = 0;
  std::string restart_needed;
  std::uint64_t resumes = 0;
  std::uint64_t retries = 0;
  std::int64_t since = 0;
  std::string store;
  std::string where;
  TESMIR_FIELDS(NodeStoreFault, answered_at, disk_floor_bytes, disk_free_bytes, disk_full, failing, failures, faults,
                given_up, last_error, last_failed_at, refused, restart_needed, resumes, retries, since, store, where)
};

struct NodeHealth {
  std::uint64_t chain_day = 0;
  std::string chain_id_prefix;
  std::uint64_t churn_closes = 0;
  std::uint64_t churn_establishes = 0;
  std::string color;
  std::uint64_t connection_count = 0;
  std::uint64_t distinct_nodes = 0;
  std::vector<std::string> divergent_peers;
  std::uint64_t frontier_lag_secs = 0;
  bool halt_record_unreadable = false;
  bool pow_ceiling_clamp_bound = false;
  std::string primary_reason;
  std::vector<HealthSignal> signals;
  NodeStoreFault store_fault;
  bool supply_halt_latched = false;
  bool sweep_pass_failed = false;
  TESMIR_FIELDS(NodeHealth, chain_day, chain_id_prefix, churn_closes, churn_establishes, color, connection_count,
                distinct_nodes, divergent_peers, frontier_lag_secs, halt_record_unreadable, pow_ceiling_clamp_bound,
                primary_reason, signals, store_fault, supply_halt_latched, sweep_pass_failed)
};

static_assert(declared_in_name_order<KertaPubkey>());
static_assert(declared_in_name_order<ForeignChainGate>());
static_assert(declared_in_name_order<ForeignChains>());
static_assert(declared_in_name_order<HealthSignal>());
static_assert(declared_in_name_order<NodeStoreFault>());
static_assert(declared_in_name_order<NodeHealth>());

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcVersion)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcGenesisInfo)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcStateRoot)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcChainStats)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcNetworkInfo)
TESMIR_JSON_EXTERN(::tesmir::rpc::KertaPubkey)
TESMIR_JSON_EXTERN(::tesmir::rpc::ForeignChains)
TESMIR_JSON_EXTERN(::tesmir::rpc::NodeHealth)
