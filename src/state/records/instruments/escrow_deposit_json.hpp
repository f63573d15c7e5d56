#pragma once
// The typed JSON codec of the escrow deposit, for the sources that read or write the JSON form; the record header
// itself stays free of the codec. Compiled once, in deposit.cpp.
#include "core/json/codec.hpp"
#include "state/records/instruments/escrow_deposit.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::EscrowDeposit)
