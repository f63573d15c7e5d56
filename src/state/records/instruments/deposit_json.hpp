#pragma once
// The typed JSON codec of the deposit record, for the sources that read or write the JSON form; the record header
// itself stays free of the codec. Compiled once, in deposit.cpp.
#include "core/json/codec.hpp"
#include "state/records/instruments/deposit.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::DepositRecord)
