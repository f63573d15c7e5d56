#include "rpc/records/transaction.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcActionSummary)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::RpcTransactionSummary)
