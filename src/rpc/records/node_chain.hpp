#pragma once
// The answers of the node and chain reads: account authority, the work quote, transaction
// status, the recent-transaction entries, node information, the peer listing, the chain
// constants and roots, the humanity stake pool and the oracle snapshot. Records are written
// in their declared order; the peer listing is a generic object, so its fields are declared
// in ascending name order (checked below). Integers the answers carry as text are marked
// quoted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"
#include "rpc/records/account.hpp"
#include "rpc/records/node_info.hpp"
#include "rpc/records/record_order.hpp"

namespace tesmir {
struct SerializationSourceProfile;
}

namespace tesmir::rpc {

// ---- account authority

// Written only (its policy member has no reader), so its codec is made where it is written.
struct RpcAccountAuthority {
  std::uint16_t schema_version = 1;
  std::uint16_t account_version = 0;
  AccountId account_id;
  json::Hex32 chain_domain;
  std::optional<json::Hex32> stored_state_root;
  std::int64_t chain_time_high_water_unix = 0;
  bool chain_time_high_water_present = false;
  std::uint64_t nonce = 0;
  u128 balance_velkins = 0;
  std::uint16_t key_scheme = 0;
  AuthPolicyView auth_policy;
  std::uint32_t receive_policy = 0;
  bool require_payment_reference = false;
  std::uint8_t matched_disposition = 0;
  std::optional<json::Hex32> expected_reference;
  std::optional<json::Hex32> match_sender_group;
  bool reference_exhausted = false;
  std::vector<TitheSplitView> tithe_splits;
  bool spend_locked = false;
  bool spend_lock_marker_present = false;
  bool type_k_enabled = false;
  std::uint64_t type_k_delay_secs = 0;
  std::optional<AccountId> deadman_principal;
  std::optional<std::uint64_t> deadman_period_secs;
  std::optional<std::uint64_t> deadman_cure_window_secs;
  std::uint64_t last_active_secs = 0;
  std::uint64_t last_active_epoch = 0;
  std::optional<PostRecoveryRestrictionView> post_recovery_restriction;
  bool savings_lock_present = false;
  TESMIR_FIELDS(RpcAccountAuthority, schema_version, account_version, account_id, chain_domain, stored_state_root,
                chain_time_high_water_unix, chain_time_high_water_present, nonce, balance_velkins, key_scheme,
                auth_policy, receive_policy, require_payment_reference, matched_disposition, expected_reference,
                match_sender_group, reference_exhausted, tithe_splits, spend_locked, spend_lock_marker_present,
                type_k_enabled, type_k_delay_secs, deadman_principal, deadman_period_secs, deadman_cure_window_secs,
                last_active_secs, last_active_epoch, post_recovery_restriction, savings_lock_present)
  TESMIR_JSON_QUOTED(chain_time_high_water_unix, nonce, balance_velkins, type_k_delay_secs, deadman_period_secs,
                     deadman_cure_window_secs, last_active_secs, last_active_epoch)
};

// ---- the work quote

struct RpcWorkParent {
  json::Hex32 tx_id;
  std::int64_t timestamp_unix = 0;
  TESMIR_FIELDS(RpcWorkParent, tx_id, timestamp_unix)
  TESMIR_JSON_QUOTED(timestamp_unix)
};

struct RpcTransactionWork {
  std::uint16_t schema_version = 1;
  json::Hex32 chain_domain;
  std::optional<json::Hex32> stored_state_root;
  std::vector<RpcWorkParent> parents;
  std::uint8_t l1_difficulty = 0;
  TESMIR_FIELDS(RpcTransactionWork, schema_version, chain_domain, stored_state_root, parents, l1_difficulty)
};

// ---- transactions

struct RpcTransactionStatus {
  json::Hex32 tx_id;
  std::string status;
  bool applied = false;
  std::optional<json::Hex32> vertex_id;
  std::optional<std::uint64_t> depth;
  std::optional<std::int64_t> timestamp;
  std::optional<json::Hex32> state_root_after;
  std::optional<json::Hex32> latest_state_root;
  // Status "refused": the text of the refusal the apply met. Written only then, so that every
  // other answer is what it was.
  std::optional<std::string> refusal;
  // With "refused", when known: the transaction applied here with the same sender and nonce,
  // and the parent refused here that this one waits on.
  std::optional<json::Hex32> conflicting_tx_id;
  std::optional<json::Hex32> refused_parent;
  TESMIR_FIELDS(RpcTransactionStatus, tx_id, status, applied, vertex_id, depth, timestamp, state_root_after,
                latest_state_root, refusal, conflicting_tx_id, refused_parent)
  TESMIR_JSON_OMIT_ABSENT(refusal, conflicting_tx_id, refused_parent)
};

struct RpcRecentTransaction {
  json::Hex32 tx_id;
  std::int64_t timestamp = 0;
  AccountId from;
  std::uint64_t action_count = 0;
  std::uint64_t depth = 0;
  TESMIR_FIELDS(RpcRecentTransaction, tx_id, timestamp, from, action_count, depth)
};

// ---- node information

struct RpcKindEntry {
  std::uint32_t kind_id = 0;
  std::string name;
  std::uint32_t schema_ver = 0;
  TESMIR_FIELDS(RpcKindEntry, kind_id, name, schema_ver)
};

struct RpcNodeInfo {
  json::Hex32 chain_id;
  json::Hex32 schema_digest;
  std::vector<RpcKindEntry> kinds;
  json::Hex32 kinds_digest;
  std::string testnet_relic_id = "testnet";
  std::vector<AnchorAssetView> anchor_assets;
  std::uint64_t current_epoch = 0;
  std::uint64_t current_chain_day = 0;
  std::string epoch_day_relation = "epoch == chain_day == chain_now / 86400";
  StoragePricingView storage;
  std::int64_t frontier_lag_secs = 0;
  std::string emitter;
  std::optional<std::string> serialization_build_profile_blake3;
  ReservedSlotActivation lock_model_activation;
  ReservedSlotActivation swap_lock_v2_activation;
  ReservedSlotActivation heartbeat_rail_activation;
  ReservedSlotActivation funding_policy_activation;
  ReservedSlotActivation typed_readers_activation;
  ReservedSlotActivation anchor_exit_rules_activation;
  ReservedSlotActivation escort_return_activation;
  ReservedSlotActivation loan_rules_activation;
  TESMIR_FIELDS(RpcNodeInfo, chain_id, schema_digest, kinds, kinds_digest, testnet_relic_id, anchor_assets,
                current_epoch, current_chain_day, epoch_day_relation, storage, frontier_lag_secs, emitter,
                serialization_build_profile_blake3, lock_model_activation, swap_lock_v2_activation,
                heartbeat_rail_activation, funding_policy_activation, typed_readers_activation,
                anchor_exit_rules_activation, escort_return_activation, loan_rules_activation)
};

// The embedded serialization source profile as the answer writes it (the toolchain release
// under `toolchain_release`).
struct SourceManifestView {
  std::string path;
  std::string normalized_bytes;
  std::string blake3;
  TESMIR_FIELDS(SourceManifestView, path, normalized_bytes, blake3)
};
struct SerializationDependencyView {
  std::string name;
  std::string version;
  std::string source;
  std::string checksum;
  std::vector<std::string> features;
  TESMIR_FIELDS(SerializationDependencyView, name, version, source, checksum, features)
};
struct BuildProvenanceView {
  std::uint16_t format_version = 0;
  std::string source_digest;
  std::vector<std::string> core_features;
  std::vector<SerializationDependencyView> serialization_dependencies;
  CompilerView compiler;
  std::string artifact_receipt_sha256;
  TESMIR_FIELDS(BuildProvenanceView, format_version, source_digest, core_features, serialization_dependencies, compiler,
                artifact_receipt_sha256)
};
struct SerializationProfileView {
  std::uint16_t source_format_version = 0;
  std::string source_digest;
  std::vector<SourceManifestView> source_manifest;
  std::optional<BuildProvenanceView> dependency_build_provenance;
  TESMIR_FIELDS(SerializationProfileView, source_format_version, source_digest, source_manifest,
                dependency_build_provenance)
  static SerializationProfileView from(const SerializationSourceProfile& profile);
};

// ---- peers (a generic object: every level in name order)

struct RpcPeerEntry {
  bool active = false;
  std::optional<std::string> agent_version;
  std::optional<std::uint64_t> chain_day;
  std::optional<std::string> chain_id_prefix;
  std::optional<std::uint64_t> connected_since;
  std::uint32_t connection_count = 0;
  std::uint64_t last_seen = 0;
  std::string multiaddr;
  std::optional<std::string> node_name;
  std::string peer_id;
  std::optional<std::string> protocol_version;
  std::optional<std::string> remote_ip;
  TESMIR_FIELDS(RpcPeerEntry, active, agent_version, chain_day, chain_id_prefix, connected_since, connection_count,
                last_seen, multiaddr, node_name, peer_id, protocol_version, remote_ip)
};

struct RpcDistinctNode {
  bool active = false;
  std::optional<std::uint64_t> chain_day;
  std::optional<std::string> chain_id_prefix;
  std::optional<std::uint64_t> connected_since;
  std::uint32_t connection_count = 0;
  std::uint64_t last_seen = 0;
  std::optional<std::string> node_name;
  std::string peer_id;
  std::vector<std::string> peer_ids;
  std::optional<std::string> protocol_version;
  std::optional<std::string> remote_ip;
  TESMIR_FIELDS(RpcDistinctNode, active, chain_day, chain_id_prefix, connected_since, connection_count, last_seen,
                node_name, peer_id, peer_ids, protocol_version, remote_ip)
};

struct RpcPeers {
  std::uint64_t connection_count = 0;
  std::vector<RpcDistinctNode> distinct_nodes;
  std::uint64_t distinct_peers = 0;
  std::vector<RpcPeerEntry> peers;
  TESMIR_FIELDS(RpcPeers, connection_count, distinct_nodes, distinct_peers, peers)
};

static_assert(declared_in_name_order<RpcPeerEntry>());
static_assert(declared_in_name_order<RpcDistinctNode>());
static_assert(declared_in_name_order<RpcPeers>());

// ---- chain constants and roots

struct RpcGenesisVertexRoot {
  std::optional<json::Hex32> vertex_id;
  std::optional<json::Hex32> vertex_genesis_params_root;
  // Every stored byte, whatever their number.
  std::optional<json::HexBytes> meta_genesis_params_root;
  bool agrees = false;
  std::string status;
  std::uint64_t genesis_vertex_count = 0;
  TESMIR_FIELDS(RpcGenesisVertexRoot, vertex_id, vertex_genesis_params_root, meta_genesis_params_root, agrees, status,
                genesis_vertex_count)
};

struct RpcSupplyInvariant {
  u128 total_spendable_velkins = 0;
  u128 total_locked_velkins = 0;
  u128 total_velkins = 0;
  u128 expected_velkins = 0;
  bool invariant_holds = false;
  TESMIR_FIELDS(RpcSupplyInvariant, total_spendable_velkins, total_locked_velkins, total_velkins, expected_velkins,
                invariant_holds)
  TESMIR_JSON_QUOTED(total_spendable_velkins, total_locked_velkins, total_velkins, expected_velkins)
};

struct RpcOrdinalDigest {
  json::Hex32 digest;
  std::uint32_t variant_count = 0;
  std::string covers;
  TESMIR_FIELDS(RpcOrdinalDigest, digest, variant_count, covers)
};

// ---- pools and oracles

struct RpcHumanityStakeBalance {
  std::string balance_velkins;
  std::string balance_qv;
  TESMIR_FIELDS(RpcHumanityStakeBalance, balance_velkins, balance_qv)
};

struct RpcOracleSnapshot {
  std::string pair;
  std::uint64_t price_cents = 0;
  std::uint32_t num_submissions = 0;
  std::int64_t updated_at = 0;
  TESMIR_FIELDS(RpcOracleSnapshot, pair, price_cents, num_submissions, updated_at)
};

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcTransactionWork)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcTransactionStatus)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcRecentTransaction)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcNodeInfo)
TESMIR_JSON_EXTERN(::tesmir::rpc::SerializationProfileView)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcPeers)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcGenesisVertexRoot)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcSupplyInvariant)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcOrdinalDigest)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcHumanityStakeBalance)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcOracleSnapshot)
