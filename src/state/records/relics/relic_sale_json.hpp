#pragma once
// The typed JSON codec of the relic sale and custody records, for the sources that read or write their JSON form;
// the record header stays free of the codec. Compiled once, in relic_sale.cpp.
#include "core/json/codec.hpp"
#include "state/records/relics/relic_sale.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::RelicSaleRecord)
TESMIR_JSON_EXTERN(::tesmir::records::RelicCustodyRecord)
