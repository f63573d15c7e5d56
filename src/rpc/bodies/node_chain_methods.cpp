// The node and chain reads in the method table: each row's body and the dependencies of its
// group. The read guard of each method is its row's; the frame takes it around the body.
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/context.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::rpc {

namespace {

using body_helpers::no_store;

// Connects the node and chain reads to the method table. A dependency function narrows the server
// to the few things a group's bodies need, and where that includes the store it refuses with the
// no-store error when there is none. The registered lambda then unpacks that struct into a plain
// function call. Methods added with a check also carry a function that judges the parameters
// alone. The structs mostly borrow from the server, so they must not outlive it.
RpcResult<WorkDeps> work_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(no_store());
  return work_deps_of(*s.db, s.engine.get());
}

// The store and clock are borrowed, while the operator wallet is copied into the struct.
RpcResult<InfoDeps> info_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(no_store());
  return InfoDeps{*s.db, s.wall_clock(), s.operator_wallet};
}

// The status read also answers what the apply refused.
struct TxStatusDeps {
  const state::StateDb& db;
  // Borrowed from the server's own pointer, and null when the server keeps no such record.
  const RefusedTransactions* refused = nullptr;
};
RpcResult<TxStatusDeps> tx_status_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(no_store());
  return TxStatusDeps{*s.db, s.refused.get()};
}

struct PeerDeps {
  const PeerRegistryView& registry;
  std::uint64_t connections = 0;
};
// Needs no store, so it never refuses and the peer listing can answer without one. The connection
// count is taken here, while the registry is read later in the body, so the two may differ by a
// connection that changed in between.
RpcResult<PeerDeps> peer_deps(const RpcServer& s) { return PeerDeps{s.peer_registry, s.connection_count()}; }

}  // namespace

void register_node_chain(MethodRegistry& reg) {
  using Text = const std::string&;
  // A walk of every vertex or of every container of value is a whole-state read: one at a
  // time, on the blocking pool's low-priority lane.
  constexpr BodyOptions whole_state{.blocking = true, .whole_state = true};

  auto store = reg.group(&store_deps);
  // The guarded reads refuse a malformed parameter before the guard, as they do without it.
  store.add_checked<std::string>(
      Method::tesmir_getAccountAuthority, [](const StoreDeps& d, Text id) { return get_account_authority(d.db, id); },
      [](Text id) { return check_account_authority_params(id); });
  store.add<std::string>(Method::tesmir_getAccountPublicKey,
                         [](const StoreDeps& d, Text id) { return get_account_public_key(d.db, id); });
  // The selection is spelled out, though it is the default, because the stop flag comes after it
  // in the parameter list. Without the flag the walk would run to its end even after a stop was
  // raised.
  store.add<std::uint32_t>(
      Method::tesmir_getRecentTransactions,
      [](const StoreDeps& d, const std::uint32_t& limit) {
        return get_recent_transactions(d.db, limit, RecentSelection::Bounded, d.stop);
      },
      whole_state);
  store.add<std::uint32_t>(
      Method::tesmir_getRecentTransactionsDetailed,
      [](const StoreDeps& d, const std::uint32_t& limit) {
        return get_recent_transactions_detailed(d.db, limit, RecentSelection::Bounded, d.stop);
      },
      whole_state);
  store.add<>(Method::tesmir_getGenesisVertexRoot,
              [](const StoreDeps& d) { return get_genesis_vertex_root(d.db, d.stop); }, whole_state);
  store.add<>(Method::tesmir_verifySupplyInvariant,
              [](const StoreDeps& d) { return verify_supply_invariant(d.db, d.stop); }, whole_state);
  // This read and the four after it keep the default options: they are given no stop flag and are
  // not marked as whole-state work.
  store.add<>(Method::tesmir_getChainTimeTimestamp, [](const StoreDeps& d) { return get_chain_time_timestamp(d.db); });
  // The two constants methods share one body and differ in the meta key fixed here, so a caller
  // cannot choose another key.
  store.add<>(Method::tesmir_getGenesis7Constants,
              [](const StoreDeps& d) { return get_genesis_constants(d.db, "genesis_7_constants"); });
  store.add<>(Method::tesmir_getGenesis8Constants,
              [](const StoreDeps& d) { return get_genesis_constants(d.db, "genesis_8_constants"); });
  store.add<>(Method::tesmir_getHumanityStakeBalance,
              [](const StoreDeps& d) { return get_humanity_stake_balance(d.db); });
  store.add<std::string>(Method::tesmir_getOracleSnapshot,
                         [](const StoreDeps& d, Text pair) { return get_oracle_snapshot(d.db, pair); });

  // The check keeps just the failure of the parse and drops the parsed id; the body is handed the
  // original text again.
  reg.group(&tx_status_deps).add_checked<std::string>(
      Method::tesmir_getTransactionStatus,
      [](const TxStatusDeps& d, Text id) { return get_transaction_status(d.db, id, d.refused); },
      [](Text id) { return params_refusal(parse_tx_id(id)); });

  reg.group(&work_deps).add_checked<std::vector<std::string>>(
      Method::tesmir_getTransactionWork,
      [](const WorkDeps& d, const std::vector<std::string>& parents) { return get_transaction_work(d, parents); },
      [](const std::vector<std::string>& parents) { return check_transaction_work_params(parents); });

  reg.group(&info_deps).add<>(Method::tesmir_getInfo, [](const InfoDeps& d) { return get_info(d); });

  // The body returns a plain value because it cannot fail, so the lambda names its return type to
  // have that value wrapped as a result.
  reg.group(&peer_deps).add<>(Method::tesmir_getPeers, [](const PeerDeps& d) -> RpcResult<RpcPeers> {
    return get_peers(d.registry, d.connections);
  });

  // These two answer from their parameters or from built-in data, so they have no dependency that
  // could refuse and they work without a store.
  auto fixed = reg.group(&no_deps);
  fixed.add<>(Method::tesmir_getSerializationSourceProfile,
              [](const NoDeps&) { return get_serialization_source_profile(); });
  // A bound the caller leaves out reaches the body as an empty optional, not as zero, so the body
  // can tell the two apart.
  fixed.add<std::optional<std::uint32_t>, std::optional<std::uint32_t>>(
      Method::tesmir_getActionOrdinalDigest,
      [](const NoDeps&, const std::optional<std::uint32_t>& start, const std::optional<std::uint32_t>& end) {
        return get_action_ordinal_digest(start, end);
      });
}

}  // namespace tesmir::rpc
