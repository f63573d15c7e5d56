/*
 * Emits the codec code of these five records once, for the extern declarations in their header.
 */
#include "rpc/records/faucet_anchor.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcBoundAnchor)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcAnchorExitRules)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcBirthRequirement)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcFaucetDispenseRequirement)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcPublicFaucet)
