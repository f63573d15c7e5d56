/*
 * Emits the single compiled copy of the record's JSON codec.
 */
#include "state/records/child_chains/child_chain_record_json.hpp"

TESMIR_JSON_INSTANTIATE(::tesmir::records::ChildChainRecordEntry)
