#pragma once
// The typed JSON codecs of the halt intervals and authority schedules, for the sources that read or write the JSON
// form; the record header itself stays free of the codec. Compiled once, in governance.cpp.
#include "core/json/codec.hpp"
#include "state/records/governance/governance.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::HaltInterval)
TESMIR_JSON_EXTERN(::tesmir::records::AuthoritySchedule)
