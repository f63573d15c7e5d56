#pragma once
// The typed JSON codecs of the personhood records, for the sources that read or write the JSON form; the record
// header itself stays free of the codec. Compiled once, in personhood.cpp.
#include "core/json/codec.hpp"
#include "state/records/verifiers/personhood.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::PersonhoodRecord)
TESMIR_JSON_EXTERN(::tesmir::records::AttestationVoidRecord)
