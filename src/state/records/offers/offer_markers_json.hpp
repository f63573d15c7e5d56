#pragma once
// The typed JSON codecs of the offer markers, for the sources that read or write the JSON form; the record header
// itself stays free of the codec. Compiled once, in offer_markers.cpp.
#include "core/json/codec.hpp"
#include "state/records/offers/offer_markers.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::SuccessionOfferMeta)
TESMIR_JSON_EXTERN(::tesmir::records::WaterfallMeta)
