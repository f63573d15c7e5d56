#pragma once
// Registration of the account, chain, node-health and transaction-lookup reads.
#include <string_view>
#include <vector>

#include "rpc/bodies/outcome.hpp"
#include "core/json/hex_text.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

// The bodies of tesmir_getBalance, tesmir_getAccount, tesmir_listAccounts, tesmir_getVersion,
// tesmir_getDagTips, tesmir_getStateRoot, tesmir_getChainStats, tesmir_getGenesisInfo,
// tesmir_getKertaPubkey, tesmir_getNetworkInfo, tesmir_foreignChains, tesmir_getNodeHealth and
// tesmir_getTransaction, in three groups: the store alone, the chain figures, the node view.
void register_reads(MethodRegistry& reg);

// The parents a new vertex would take, as hexadecimal ids.
ReadResult<std::vector<json::Hex32>> get_dag_tips(const state::StateDb& db);

}  // namespace tesmir::rpc
