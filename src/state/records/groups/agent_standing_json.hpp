#pragma once
// The typed JSON codec of the agent grant and membership records, for the sources that read or write their JSON
// form; the record header stays free of the codec. Compiled once, in agent_standing.cpp.
#include "core/json/codec.hpp"
#include "state/records/groups/agent_standing.hpp"

TESMIR_JSON_EXTERN(::tesmir::records::AgentGrantRecord)
TESMIR_JSON_EXTERN(::tesmir::records::MembershipRecord)
