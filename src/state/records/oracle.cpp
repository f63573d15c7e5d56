#include "state/records/oracle.hpp"

TESMIR_WIRE_INSTANTIATE(::tesmir::records::OracleSubmission)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::OracleSnapshot)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::OracleCacheEntry)
