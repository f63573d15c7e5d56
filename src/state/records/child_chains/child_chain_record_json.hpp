#pragma once
// The typed JSON codec of the child chain record, for the sources that read or write the JSON form; the record
// header itself stays free of the codec. Compiled once, in child_chain_record.cpp.
#include "core/json/codec.hpp"
#include "state/records/child_chains/child_chain_record.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::ChildChainRecordEntry)
