// The read methods in the method table: each row's body and the dependencies of its group.
// The read guard of each method is its row's; the frame takes it around the body.
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/reads_methods.hpp"

#include "rpc/bodies/reads.hpp"
#include "rpc/context.hpp"
#include "rpc/parent_choice.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

namespace {
using body_helpers::no_store;
}  // namespace

RpcResult<StoreDeps> store_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(no_store());
  return StoreDeps{*s.db, s.stop};
}

RpcResult<ChainDeps> chain_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(no_store());
  return ChainDeps{*s.db, s.pow_difficulty};
}

RpcResult<NodeDeps> node_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(no_store());
  NodeDeps cx;
  cx.db = s.db.get();
  cx.engine = s.engine.get();
  cx.clock = &s.wall_clock();
  cx.local_multiaddr = &s.local_multiaddr;
  cx.operator_wallet = &s.operator_wallet;
  if (s.operator_key) cx.operator_key_account = s.operator_key->account;
  cx.established = s.established_connections.get();
  cx.peers = &s.peer_registry;
  cx.refused = s.refused.get();
  return cx;
}

ReadResult<std::vector<json::Hex32>> get_dag_tips(const state::StateDb& db) {
  auto parents = choose_parents(db);
  if (!parents) return std::unexpected(read_internal(parents.error()));
  std::vector<json::Hex32> out;
  out.reserve(parents->size());
  for (const TxId& id : *parents) out.push_back(json::Hex32{id.bytes});
  return out;
}

void register_reads(MethodRegistry& reg) {
  using Text = const std::string&;
  // A walk of every account or every vertex is a whole-state read: one at a time, on the
  // blocking pool's low-priority lane.
  constexpr BodyOptions whole_state{.blocking = true, .whole_state = true};

  auto store = reg.group(&store_deps);
  store.add<std::string>(Method::tesmir_getBalance, [](const StoreDeps& d, Text id) { return get_balance(d.db, id); });
  // The guarded reads refuse a malformed parameter before the guard, as they do without it.
  // The id is parsed once, as the parameter is read: the check refuses what the parse refused,
  // and the body reads the id the parse made.
  store.add_checked<AccountParam>(
      Method::tesmir_getAccount,
      [](const StoreDeps& d, const AccountParam& p) -> ReadResult<std::optional<RpcAccount>> {
        if (!p.id) return std::unexpected(p.id.error());
        return get_account(d.db, *p.id);
      },
      [](const AccountParam& p) { return params_refusal(p.id); });
  store.add<>(Method::tesmir_listAccounts,
              [](const StoreDeps& d) { return list_accounts(d.db, std::size_t(10) * 1024 * 1024, d.stop); }, whole_state);
  store.add<>(Method::tesmir_getDagTips, [](const StoreDeps& d) { return get_dag_tips(d.db); });
  store.add<>(Method::tesmir_getStateRoot, [](const StoreDeps& d) { return get_state_root(d.db, d.stop); }, whole_state);
  store.add<>(Method::tesmir_getChainStats, [](const StoreDeps& d) { return get_chain_stats(d.db, d.stop); },
              whole_state);
  store.add<>(Method::tesmir_getKertaPubkey, [](const StoreDeps& d) { return get_kerta_pubkey(d.db); });
  store.add<>(Method::tesmir_foreignChains,
              [](const StoreDeps& d) -> RpcResult<ForeignChains> { return foreign_chains(d.db); });
  store.add_checked<std::string>(
      Method::tesmir_getTransaction, [](const StoreDeps& d, Text id) { return get_transaction(d.db, id); },
      [](Text id) { return params_refusal(parse_tx_id(id)); });

  reg.group(&no_deps).add<>(Method::tesmir_getVersion, [](const NoDeps&) -> RpcResult<RpcVersion> { return get_version(); });

  auto chain = reg.group(&chain_deps);
  chain.add<>(Method::tesmir_getGenesisInfo, [](const ChainDeps& d) -> RpcResult<RpcGenesisInfo> {
    return get_genesis_info(d.db, d.pow_difficulty);
  });

  auto node = reg.group(&node_deps);
  node.add<>(Method::tesmir_getNetworkInfo,
             [](const NodeDeps& d) -> RpcResult<RpcNetworkInfo> { return get_network_info(d); });
  node.add<>(Method::tesmir_getNodeHealth, [](const NodeDeps& d) -> RpcResult<NodeHealth> { return get_node_health(d); });
}

}  // namespace tesmir::rpc
