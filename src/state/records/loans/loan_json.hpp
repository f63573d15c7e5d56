#pragma once
// The typed JSON codec of the typed loan, for the sources that read or write its JSON form; the record header
// itself stays free of the codec. Compiled once, in loan.cpp.
#include "core/json/codec.hpp"
#include "state/records/loans/loan.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::LoanRecord)
