#pragma once
// The typed JSON codec of the heartbeat record, for the sources that read or write the JSON form; the record header
// itself stays free of the codec. Compiled once, in heartbeat.cpp.
#include "core/json/codec.hpp"
#include "state/records/node_rewards/heartbeat.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::HeartbeatRecord)
