#pragma once
// The parameter record of the time-lock search, with the defaults and bounds the search
// applies, and the reading of a scheduled activation time from a JSON record of the meta
// tree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/wire.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

// Read from an object (other members ignored, a repeated one refused) or from an array of
// exactly seven elements; null counts as absent.
struct RpcSearchQuery {
  std::string account_id;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> unlock_from;
  std::optional<std::int64_t> unlock_to;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
  TESMIR_FIELDS(RpcSearchQuery, account_id, status, tags, unlock_from, unlock_to, offset, limit)

  static constexpr std::uint32_t kDefaultLimit = 50;
  static constexpr std::uint32_t kMaxLimit = 200;
  std::uint32_t page_size() const { return limit ? std::min(*limit, kMaxLimit) : kDefaultLimit; }
  std::uint32_t skip() const { return offset.value_or(0); }
};

// The integer `activation_time` of the JSON object stored under prefix + id in the meta
// tree; absent when there is no such key, the bytes are not JSON, or the member is missing
// or not an integer in the signed 64-bit range. Store errors are returned as they are.
Result<std::optional<std::int64_t>> read_meta_json(const state::StateDb& db, std::string_view prefix,
                                                   std::string_view id);

}  // namespace tesmir::rpc
