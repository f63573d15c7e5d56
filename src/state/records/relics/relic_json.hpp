#pragma once
// The typed JSON codec of the relic record, for the sources that read or write its JSON form; the record header
// itself stays free of the codec. Compiled once, in relic.cpp.
#include "core/json/codec.hpp"
#include "state/records/relics/relic.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::RelicRecord)
