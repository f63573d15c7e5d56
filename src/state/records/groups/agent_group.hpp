#pragma once
// The registry records of agents and groups: an agent's registration, an agent's custody of
// a lock, and a group of keys with its spend and admin thresholds.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// 72 bytes plus the eight texts. The registry reader's JSON uses the same names and order.
struct AgentRecord {
  std::string agent_name;
  std::string agent_wallet;
  std::string agent_code_hash;
  std::string kyber_public_key_hex;
  std::string operator_wallet;
  std::string jurisdiction;
  std::string status;
  std::uint64_t registered_at = 0;
  std::string governance_tx_id;
  TESMIR_FIELDS(AgentRecord, agent_name, agent_wallet, agent_code_hash, kyber_public_key_hex, operator_wallet,
                jurisdiction, status, registered_at, governance_tx_id)

  static CodecResult<AgentRecord> decode(std::span<const std::uint8_t> value) {
    return decode_record<AgentRecord>(value);
  }
};

// 88 bytes when every text is empty.
struct AgentCustodyRecord {
  std::string lock_id;
  std::string agent_name;
  std::string agent_wallet;
  std::string agent_code_hash;
  std::string operator_wallet;
  std::string axiom_version_hash;
  std::uint64_t grantor_consent_at = 0;
  std::uint64_t agent_consent_at = 0;
  std::uint64_t released_at = 0;
  std::uint64_t amount_velkins = 0;
  std::string statement;
  TESMIR_FIELDS(AgentCustodyRecord, lock_id, agent_name, agent_wallet, agent_code_hash, operator_wallet,
                axiom_version_hash, grantor_consent_at, agent_consent_at, released_at, amount_velkins, statement)

  static CodecResult<AgentCustodyRecord> decode(std::span<const std::uint8_t> value) {
    return decode_record<AgentCustodyRecord>(value);
  }
};

TESMIR_ENUM(GroupStatus, Active, Dissolved)

// 117 bytes plus the owner key and, per member, 8 bytes and the member's key. Every field is
// required.
struct GroupRecord {
  Bytes32 group_id{};
  DilithiumPublicKey owner_pubkey;
  Bytes32 name_hash{};
  std::vector<DilithiumPublicKey> members;
  std::uint64_t member_count = 0;
  std::uint64_t created_at = 0;
  GroupStatus status = GroupStatus::Active;
  std::uint32_t spend_threshold = 0;  // 1 ..= member_count
  std::uint32_t admin_threshold = 0;  // 1 ..= member_count
  std::uint64_t last_active_epoch = 0;  // day number of the last member-signed spend
  bool dissolvable = false;             // fixed at creation
  TESMIR_FIELDS(GroupRecord, group_id, owner_pubkey, name_hash, members, member_count, created_at, status,
                spend_threshold, admin_threshold, last_active_epoch, dissolvable)
};

}  // namespace tesmir::records

// Compiled once, in agent_standing.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::AgentRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::AgentCustodyRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::GroupRecord)
