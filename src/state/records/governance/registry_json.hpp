#pragma once
// The typed JSON codecs of the registry records, for the sources that read or write the JSON form; the record
// header itself stays free of the codec. Compiled once, in registry.cpp.
#include "core/json/codec.hpp"
#include "state/records/governance/registry.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::RegistryDefinition)
TESMIR_JSON_EXTERN(::tesmir::records::RegistryRow)
TESMIR_JSON_EXTERN(::tesmir::records::RegistryAccountIndex)
