#pragma once
// An open bilateral contract, kept in the meta tree under "contract:" and its id text, as one
// compact JSON object. 128-bit amounts are bare JSON integers of any size. The reader checks
// no relation between the collateral mode and the amounts: a record is returned as stored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/actions/groups.hpp"
#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir::records {

struct ContractRecord {
  std::string contract_id;  // the opening transaction's id, as text
  std::string party;
  std::string counterparty;
  std::string opened_by;
  std::optional<std::string> opened_under_grant;
  Bytes32 terms_hash{};  // recorded, never read by the ledger
  u128 max_exposure = 0;
  Timestamp close_by = 0;
  CollateralMode collateral_mode = CollateralMode::Uncollateralised;
  u128 collateral_each = 0;
  u128 settlement_bond_each = 0;
  Timestamp opened_at = 0;
  std::optional<Bytes32> membership_set;
  std::optional<ContractSubject> subject;
  TESMIR_FIELDS(ContractRecord, contract_id, party, counterparty, opened_by, opened_under_grant, terms_hash,
                max_exposure, close_by, collateral_mode, collateral_each, settlement_bond_each, opened_at,
                membership_set, subject)
  TESMIR_JSON_DEFAULTS(membership_set, subject)
};

inline constexpr std::string_view kContractKeyPrefix = "contract:";

// The writer cannot fail: every member has a JSON form.
std::string encode_contract_record_json(const ContractRecord& c);
json::Result<ContractRecord> decode_contract_record_json(std::span<const std::uint8_t> value);
json::Result<ContractRecord> decode_contract_record_json(std::string_view value);
std::string contract_record_key(std::string_view contract_id);

}  // namespace tesmir::records
