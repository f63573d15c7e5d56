#include "state/stores/groups/agent_standing.hpp"
#include "state/stores/store_helpers.hpp"

#include <fmt/format.h>

#include <string>

#include "state/records/groups/agent_standing_json.hpp"

namespace tesmir::state {

namespace {
using stores::bytes_of;


template <class T, class Decode>
Result<std::optional<T>> read(const StateDb& db, const std::string& key, Decode decode) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<T>{};
  auto v = decode(*raw);
  if (!v) return fail(TesmirError::Storage(fmt::format("{} does not decode: {}", key, v.error().to_string())));
  return std::optional<T>(std::move(*v));
}

}  // namespace

Result<std::optional<records::AgentGrantRecord>> get_agent_grant(const StateDb& db, std::string_view principal,
                                                                 std::string_view agent_hex) {
  return read<records::AgentGrantRecord>(db, records::agent_grant_key(principal, agent_hex), [](const Bytes& b) {
    return json::decode<records::AgentGrantRecord>(std::span<const std::uint8_t>(b));
  });
}

Result<void> put_agent_grant(StateDb& db, const records::AgentGrantRecord& grant) {
  return db.put_meta(records::agent_grant_key(grant.principal, grant.agent), bytes_of(json::encode(grant)));
}

Result<void> remove_agent_grant(StateDb& db, std::string_view principal, std::string_view agent_hex) {
  return db.remove_meta(records::agent_grant_key(principal, agent_hex));
}

Result<std::optional<records::ContractRecord>> get_contract(const StateDb& db, std::string_view contract_id) {
  return read<records::ContractRecord>(db, records::contract_record_key(contract_id), [](const Bytes& b) {
    return records::decode_contract_record_json(std::span<const std::uint8_t>(b));
  });
}

Result<void> put_contract(StateDb& db, const records::ContractRecord& contract) {
  return db.put_meta(records::contract_record_key(contract.contract_id),
                     bytes_of(records::encode_contract_record_json(contract)));
}

Result<void> remove_contract(StateDb& db, std::string_view contract_id) {
  return db.remove_meta(records::contract_record_key(contract_id));
}

Result<std::optional<records::MembershipRecord>> get_membership(const StateDb& db, std::string_view set_hex,
                                                                std::string_view member) {
  return read<records::MembershipRecord>(db, records::membership_key(set_hex, member), [](const Bytes& b) {
    return json::decode<records::MembershipRecord>(std::span<const std::uint8_t>(b));
  });
}

Result<void> put_membership(StateDb& db, const records::MembershipRecord& membership) {
  return db.put_meta(records::membership_key(membership.set, membership.member), bytes_of(json::encode(membership)));
}

}  // namespace tesmir::state
