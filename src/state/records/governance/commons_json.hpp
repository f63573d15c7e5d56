#pragma once
// The typed JSON codecs of the commons proposals and ballots, for the sources that read or write the JSON form; the
// record header itself stays free of the codec. Compiled once, in commons.cpp.
#include "core/json/codec.hpp"
#include "state/records/governance/commons.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::ProposalRecord)
TESMIR_JSON_EXTERN(::tesmir::records::BallotRecord)
