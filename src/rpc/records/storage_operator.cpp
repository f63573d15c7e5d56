#include "rpc/records/storage_operator.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcStorageStatus)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcStorageHonestyFacts)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcPendingRewards)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::OperatorOverview)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::OperatorStatusUnconfigured)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::OperatorStatusConfigured)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcOperatorCommsSent)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcCommsRecordSubmitted)
