#pragma once
// The typed JSON codec of the loan rules, for the sources that read or write the JSON form; the record header
// itself stays free of the codec. Compiled once, in loan_document.cpp.
#include "core/json/codec.hpp"
#include "state/records/loans/loan_document.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::LoanRulesV1)
