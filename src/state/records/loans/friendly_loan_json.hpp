#pragma once
// The typed JSON codec of a loan between friends, for the sources that read or write its JSON form; the record
// header itself stays free of the codec. Compiled once, in friendly_loan.cpp.
#include "core/json/codec.hpp"
#include "state/records/loans/friendly_loan.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::FriendlyLoanRecord)
