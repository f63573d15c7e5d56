#pragma once
// The typed JSON codec of the relic offer, for the sources that read or write the JSON form; the record header
// itself stays free of the codec. Compiled once, in relic_sale.cpp.
#include "core/json/codec.hpp"
#include "state/records/relics/relic_offer.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::RelicOfferRecord)
