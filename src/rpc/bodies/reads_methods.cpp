// The read methods in the method table: each name, its parameters and its body. The read
// guard of each method is its table row's; the frame takes it around the body.
#include "rpc/bodies/reads_methods.hpp"

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/context.hpp"
#include "rpc/parent_choice.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

ReadsContext reads_context(const RpcServer& s) {
  ReadsContext cx;
  cx.db = s.db.get();
  cx.engine = s.engine.get();
  if (s.wall_clock_unix) cx.now_unix = s.wall_clock_unix;
  cx.pow_difficulty = s.pow_difficulty;
  cx.local_multiaddr = s.local_multiaddr;
  cx.operator_wallet = s.operator_wallet;
  if (s.operator_key) cx.operator_key_account = s.operator_key->account;
  cx.connection_count = [&s] { return s.connection_count(); };
  // The connected-peer registry with its address groups, chain hints and connection log
  // comes with the network; until then it is empty.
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
  auto check = [](std::string_view name, RpcResult<void> r) {
    if (!r) spdlog::error("RPC method {} not registered: {}", name, r.error().message);
  };
  using S = const RpcServer&;
  using Text = const std::string&;

  check("tesmir_getBalance", reg.add<std::string>("tesmir_getBalance", [](S s, Text id) { return get_balance(*s.db, id); }));
  check("tesmir_getAccount", reg.add<std::string>("tesmir_getAccount", [](S s, Text id) { return get_account(*s.db, id); }));
  check("tesmir_listAccounts", reg.add<>("tesmir_listAccounts", [](S s) { return list_accounts(*s.db); }));

  check("tesmir_getVersion", reg.add<>("tesmir_getVersion", [](S) -> RpcResult<RpcVersion> { return get_version(); }));
  check("tesmir_getDagTips", reg.add<>("tesmir_getDagTips", [](S s) { return get_dag_tips(*s.db); }));
  check("tesmir_getStateRoot", reg.add<>("tesmir_getStateRoot", [](S s) { return get_state_root(*s.db); }));
  check("tesmir_getChainStats", reg.add<>("tesmir_getChainStats", [](S s) { return get_chain_stats(*s.db); }));
  check("tesmir_getGenesisInfo", reg.add<>("tesmir_getGenesisInfo", [](S s) -> RpcResult<RpcGenesisInfo> {
          return get_genesis_info(*s.db, s.pow_difficulty);
        }));
  check("tesmir_getKertaPubkey", reg.add<>("tesmir_getKertaPubkey", [](S s) { return get_kerta_pubkey(*s.db); }));
  check("tesmir_getNetworkInfo", reg.add<>("tesmir_getNetworkInfo", [](S s) -> RpcResult<RpcNetworkInfo> {
          return get_network_info(reads_context(s));
        }));
  check("tesmir_foreignChains",
        reg.add<>("tesmir_foreignChains", [](S s) -> RpcResult<ForeignChains> { return foreign_chains(*s.db); }));
  check("tesmir_getNodeHealth", reg.add<>("tesmir_getNodeHealth", [](S s) -> RpcResult<NodeHealth> {
          return get_node_health(reads_context(s));
        }));

  check("tesmir_getTransaction",
        reg.add<std::string>("tesmir_getTransaction", [](S s, Text id) { return get_transaction(*s.db, id); }));
}

}  // namespace tesmir::rpc
