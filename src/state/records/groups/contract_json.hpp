#pragma once
// The typed JSON codec of a contract record, for the sources that read or write its JSON form; the record header
// itself stays free of the codec. Compiled once, in contract.cpp.
#include "core/json/codec.hpp"
#include "state/records/groups/contract.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::ContractRecord)
