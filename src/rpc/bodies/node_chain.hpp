#pragma once
// The bodies of the node and chain reads: account authority and public key, the work
// quote, transaction status, the recent-transaction lists, node information, the peer
// listing, the chain constants and roots, the humanity stake pool and the oracle snapshot.
// Plain functions over the store and the small views the node gives the RPC side; none
// writes anything. A store read that fails is an error; a record that is absent gets the
// method's own answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/hex_text.hpp"
#include "core/json/value.hpp"
#include "core/types.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/method_table.hpp"
#include "rpc/peer_view.hpp"
#include "rpc/records/node_chain.hpp"
#include "rpc/records/transaction.hpp"

namespace tesmir {
class Clock;
class RefusedTransactions;
}
namespace tesmir::state {
class StateDb;
}
namespace tesmir::engine {
class StateEngine;
}

namespace tesmir::rpc {

// ---- account authority and key
// The authority view runs under the committed-read guard, which the frame takes; the key
// read takes none.
ReadResult<std::optional<RpcAccountAuthority>> get_account_authority(const state::StateDb& db,
                                                                     std::string_view account_id);
// What the authority view refuses before it reads (its own opening parse).
ReadResult<void> check_account_authority_params(std::string_view account_id);
ReadResult<std::optional<json::HexBytes>> get_account_public_key(const state::StateDb& db, std::string_view account_id);

// ---- the work quote
// What the quote reads beyond the store: the engine's sealed bounds, when the node carries
// an engine, and whether that engine stands on the store the server reads.
struct WorkDeps {
  const state::StateDb& db;
  bool has_engine = false;
  bool same_store = false;
  std::uint8_t floor = 0;
  std::uint8_t ceiling = 0;
  std::uint8_t max_step = 0;
};
WorkDeps work_deps_of(const state::StateDb& db, const engine::StateEngine* engine);
// Under the committed-read guard (the frame takes it). Never touches the engine's
// ceiling flag: a quote is a question, not the engine's own derivation.
ReadResult<RpcTransactionWork> get_transaction_work(const WorkDeps& d, const std::vector<std::string>& parents);
// What the quote refuses of its parents before it looks at the engine or the store.
ReadResult<void> check_transaction_work_params(const std::vector<std::string>& parents);

// ---- transaction status (under the generation-checked read the frame runs)
// `refused`: the transactions the apply refused (none: no such answer).
ReadResult<RpcTransactionStatus> get_transaction_status(const state::StateDb& db, std::string_view tx_id,
                                                        const RefusedTransactions* refused = nullptr);

// ---- the recent-transaction lists
inline constexpr std::uint32_t kRecentCap = 200;
inline constexpr std::uint32_t kRecentDetailedCap = 500;
// How the newest vertices are found: keeping only the newest `limit` while walking the tree
// once, or sorting every decoded vertex (the reference the bounded walk is checked against).
enum class RecentSelection : std::uint8_t { Bounded, SortAll };
// Both walk every vertex, looking at `stop` at every row; they fail once it is raised.
ReadResult<std::vector<RpcRecentTransaction>> get_recent_transactions(
    const state::StateDb& db, std::uint32_t limit, RecentSelection how = RecentSelection::Bounded,
    const std::atomic<bool>* stop = nullptr);
ReadResult<std::vector<RpcTransactionSummary>> get_recent_transactions_detailed(
    const state::StateDb& db, std::uint32_t limit, RecentSelection how = RecentSelection::Bounded,
    const std::atomic<bool>* stop = nullptr);

// ---- node information
struct InfoDeps {
  const state::StateDb& db;
  const Clock& clock;
  std::optional<std::string> operator_wallet;
};
ReadResult<RpcNodeInfo> get_info(const InfoDeps& d);
ReadResult<SerializationProfileView> get_serialization_source_profile();

// ---- peers
RpcPeers get_peers(const PeerRegistryView& registry, std::uint64_t connection_count);

// ---- chain constants and roots
// The walk of every vertex looks at `stop` at every row.
ReadResult<RpcGenesisVertexRoot> get_genesis_vertex_root(const state::StateDb& db, const std::atomic<bool>* stop = nullptr);
ReadResult<std::int64_t> get_chain_time_timestamp(const state::StateDb& db);
// Its own walk of the accounts looks at `stop` at every row; the supply check it then runs
// walks to its end.
ReadResult<RpcSupplyInvariant> verify_supply_invariant(const state::StateDb& db, const std::atomic<bool>* stop = nullptr);
// The stored document under `key` ("genesis_7_constants", "genesis_8_constants"), or null.
ReadResult<std::optional<json::Value>> get_genesis_constants(const state::StateDb& db, std::string_view key);
ReadResult<RpcOrdinalDigest> get_action_ordinal_digest(std::optional<std::uint32_t> start,
                                                       std::optional<std::uint32_t> end);

// ---- pools and oracles
ReadResult<RpcHumanityStakeBalance> get_humanity_stake_balance(const state::StateDb& db);
ReadResult<std::optional<RpcOracleSnapshot>> get_oracle_snapshot(const state::StateDb& db, std::string_view pair);

// The seventeen methods above, in their groups.
void register_node_chain(MethodRegistry& reg);

}  // namespace tesmir::rpc
