#pragma once
// A promise to pay a fixed total in equal windows, kept in the meta tree under
// "scheduled_promise:" and the promise id in lower-case hex (so keys sort by id). The codec
// takes the kinds, modes and amounts as stored; the sweep and the handler give them meaning.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

struct ScheduledPromiseRecord {
  Bytes32 promise_id{};
  AccountId creator{};
  std::uint64_t total_amount_velkins = 0;
  std::uint64_t held_velkins = 0;
  std::uint64_t per_window_velkins = 0;
  std::uint8_t schedule_kind = 0;  // 0: a fixed amount per window
  std::uint32_t num_distributions = 0;
  std::uint64_t period_secs = 0;
  std::uint64_t first_distribution_epoch = 0;
  std::uint8_t recipient_mode = 0;  // 0: `recipient`; 1: the members of the set `set_tag`
  std::optional<Bytes32> recipient;
  std::optional<std::string> set_tag;
  std::uint32_t windows_paid = 0;
  std::uint32_t window_aux = 0;
  std::uint64_t created_at = 0;
  AccountId residual{};
  TESMIR_FIELDS(ScheduledPromiseRecord, promise_id, creator, total_amount_velkins, held_velkins, per_window_velkins,
                schedule_kind, num_distributions, period_secs, first_distribution_epoch, recipient_mode, recipient,
                set_tag, windows_paid, window_aux, created_at, residual)
};

inline constexpr std::string_view kScheduledPromisePrefix = "scheduled_promise:";

Bytes encode_scheduled_promise_record(const ScheduledPromiseRecord& p);
// Bytes after `residual` are ignored.
CodecResult<ScheduledPromiseRecord> decode_scheduled_promise_record(std::span<const std::uint8_t> value);
std::string scheduled_promise_key(const Bytes32& promise_id);

// Every promise among the meta pairs (ascending key order) whose key has the prefix and whose
// value decodes; an unreadable value behaves as if it did not exist.
std::vector<ScheduledPromiseRecord> scan_scheduled_promises(
    std::span<const std::pair<std::string, Bytes>> meta_in_key_order);

}  // namespace tesmir::records

// Compiled once, in scheduled_promise.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::ScheduledPromiseRecord)
