/*
 * Emits the codec code of the ten lock view records in one place; a record added to the header's
 * extern list needs its matching line here to link.
 */
#include "rpc/records/lock_views.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcLockStats)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcCascadeDetails)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcIncomingTransfer)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcOutgoingTransfer)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcClaimStateView)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcSignOfLifeStatus)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcVerifierEntry)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcInvestablePromise)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcSchema)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcProvider)
