#pragma once
// The summary of one applied transaction: the transaction's own members and one short
// entry per action. `claim_secret` is left out of an entry without one; every other absent
// member of an entry is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"

namespace tesmir::rpc {

struct RpcActionSummary {
  std::string action_type;
  std::optional<std::string> to_address;
  std::optional<std::string> amount_velkins;
  std::optional<std::string> amount_qv;
  std::optional<std::int64_t> lock_until;
  std::optional<std::string> memo;
  std::optional<json::Hex32> email_hash;
  std::optional<std::string> lock_id;
  std::optional<std::string> claim_secret;
  TESMIR_FIELDS(RpcActionSummary, action_type, to_address, amount_velkins, amount_qv, lock_until, memo, email_hash,
                lock_id, claim_secret)
  TESMIR_JSON_OMIT_ABSENT(claim_secret)
};

struct RpcTransactionSummary {
  json::Hex32 tx_id;
  std::int64_t timestamp = 0;
  AccountId from;
  std::uint64_t action_count = 0;
  std::uint64_t depth = 0;
  std::vector<RpcActionSummary> actions;
  std::optional<std::string> memo;
  TESMIR_FIELDS(RpcTransactionSummary, tx_id, timestamp, from, action_count, depth, actions, memo)
};

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcActionSummary)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcTransactionSummary)
