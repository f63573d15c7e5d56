/*
 * Builds the meta keys of agent grants and memberships, and compiles their JSON codecs beside the
 * wire codecs of agents, custody and groups.
 */
#include "state/records/groups/agent_standing_json.hpp"

#include "state/records/groups/agent_group.hpp"

namespace tesmir::records {

std::string agent_grant_key(std::string_view principal, std::string_view agent_hex) {
  std::string k = "agent_grant:";
  k += principal;
  k += ':';
  k += agent_hex;
  return k;
}

// The set comes first, so one set's keys share a prefix: "ab" and "X" give "membership:ab:X".
std::string membership_key(std::string_view set_hex, std::string_view member) {
  std::string k = "membership:";
  k += set_hex;
  k += ':';
  k += member;
  return k;
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::AgentGrantRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::MembershipRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::AgentRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::AgentCustodyRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::GroupRecord)
