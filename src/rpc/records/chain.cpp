#include "rpc/records/chain.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcVersion)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcGenesisInfo)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcStateRoot)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcChainStats)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcNetworkInfo)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::KertaPubkey)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::ForeignChains)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::NodeHealth)
