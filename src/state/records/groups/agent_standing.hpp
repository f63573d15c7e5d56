#pragma once
// Two kinds of standing kept in the meta tree as compact JSON objects: an agent grant (key
// "agent_grant:" + principal Base58 + ":" + agent key hex), which lets an agent key bind its
// principal in bilateral contracts up to a lifetime ceiling, and a membership record (key
// "membership:" + set hex + ":" + member Base58) stating whether an account is in good
// standing in a set.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace tesmir::records {

struct AgentGrantRecord {
  std::string principal;  // Base58
  std::string agent;      // lower-case hex of the agent's key
  u128 max_total = 0;
  u128 max_per_contract = 0;
  Timestamp expiry = 0;
  Bytes32 counterparty_set{};
  u128 used_total = 0;  // never decreases while the row lives
  Timestamp granted_at = 0;
  TESMIR_FIELDS(AgentGrantRecord, principal, agent, max_total, max_per_contract, expiry, counterparty_set, used_total,
                granted_at)
};

struct MembershipRecord {
  std::string set;     // lower-case hex of the group id
  std::string member;  // Base58
  Timestamp admitted_at = 0;
  std::optional<Timestamp> expelled_at;  // none while in good standing
  TESMIR_FIELDS(MembershipRecord, set, member, admitted_at, expelled_at)
};

std::string agent_grant_key(std::string_view principal, std::string_view agent_hex);
std::string membership_key(std::string_view set_hex, std::string_view member);

}  // namespace tesmir::records
