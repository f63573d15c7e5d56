/*
 * Tests a heartbeat payload against its sender and the stored counters, then writes the metadata
 * rows that later heartbeats and the day's payout selection read. Both entry points share the
 * parsing and the operator check, but the rail one counts by chain time while the legacy one keys
 * its rows by the epoch the payload states. All tests come before the first write, so a refused
 * record leaves no row. Each stores the payload under hb_payload, a day or epoch number and the
 * base58 account, the key node_reward_service_eligible looks up.
 */
#include "state/families/node_rewards/heartbeats.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/actions/child_chains.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/node_rewards/texts.hpp"
#include "state/records/account.hpp"
#include "state/records/node_rewards/heartbeat.hpp"
#include "state/records/node_rewards/heartbeat_json.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine {

namespace {

constexpr std::size_t kRailRecordIdCap = 96;
constexpr std::size_t kRailPayloadCap = 1024;
// 24 x 60 minutes. The minute slot already holds an account to this, so only a lower
// max_records_per_day refuses sooner.
constexpr std::uint64_t kDailyCap = 1440;

TesmirError heartbeat(std::string_view reason) { return refuse<NodeRewardsText::HeartbeatRefused>(reason); }

std::string cap_reason(std::string_view what, std::size_t len, std::size_t cap) {
  return fmt::format("{} is {} bytes; the cap is {}", what, len, cap);
}

Result<records::HeartbeatRecord> parse_heartbeat(const ChildChainRecord& a) {
  auto hb = json::decode<records::HeartbeatRecord>(std::string_view(a.payload));
  if (!hb) return fail(heartbeat("invalid payload: " + hb.error().to_string()));
  return std::move(*hb);
}

// The rows are keyed by the sender, so a stored payload must name that same account.
Result<void> check_operator(const VerbCtx& c, const records::HeartbeatRecord& hb) {
  if (hb.operator_wallet != c.sender.account_id.bytes) return fail(heartbeat("operator_wallet does not match signer"));
  return {};
}

// A missing row gives an empty optional, distinct from a stored zero. Another width is a storage
// error, not a refusal of the sender. Bytes 2c 01 followed by zeros read as 0x2c + (0x01 << 8) =
// 300.
Result<std::optional<std::uint64_t>> read_le_counter(const state::StateDb& db, const std::string& key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::uint64_t>{};
  if (raw->size() != 8) return fail(TesmirError::Storage(ErrorText(fmt::format("{} is {} bytes, not 8", key, raw->size()))));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{(*raw)[i]} << (8 * i);
  return std::optional<std::uint64_t>{v};
}

std::string le_bytes(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Used for last_hb_ts alone: 300 ends in 01 2c here, and read_le_counter would misread it.
std::string be_bytes(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * (7 - i))) & 0xff);
  return out;
}

}  // namespace

VerbResult apply_heartbeat_record(const VerbCtx& c, const ChildChainRecord& a, const json::Value& entry) {
  if (a.record_id.size() > kRailRecordIdCap) return fail(heartbeat(cap_reason("record_id", a.record_id.size(), kRailRecordIdCap)));
  if (a.previous_record_id) return fail(heartbeat("a heartbeat names no previous record"));
  // Tested before parsing, so the decoder never works on more than 1024 bytes.
  if (a.payload.size() > kRailPayloadCap) return fail(heartbeat(cap_reason("payload", a.payload.size(), kRailPayloadCap)));
  const records::HeartbeatRecord hb = TESMIR_TRY(parse_heartbeat(a));
  if (hb.peer_id.size() > 64) return fail(heartbeat(cap_reason("peer_id", hb.peer_id.size(), 64)));
  if (hb.binary_sha256.size() > 64) return fail(heartbeat(cap_reason("binary_sha256", hb.binary_sha256.size(), 64)));
  if (hb.version.size() > 32) return fail(heartbeat(cap_reason("version", hb.version.size(), 32)));
  TESMIR_TRY(check_operator(c, hb));

  const AccountId& who = c.sender.account_id;
  // An unenrolled sender is refused only if its account is already stored and somebody is
  // enrolled.
  if (!TESMIR_TRY(c.view.read<&state::is_node_rewards_enrolled>(who))) {
    const bool exists = TESMIR_TRY(c.view.stored_account(who)).has_value();
    const bool anyone = TESMIR_TRY(c.view.read<&state::node_rewards_enrollments_nonempty>());
    if (exists && anyone)
      return fail(heartbeat(
          "the sender is not an enrolled operator. The bootstrap exemption ended when the first operator enrolled; an "
          "unenrolled account's only heartbeat is the one that opens it"));
  }

  const std::string b58 = crypto::base58_encode(who.bytes);
  // A negative time becomes 0, since the bare cast would wrap to a huge minute. At 172861 the
  // minute is 2881 and the day 2.
  const std::uint64_t now = c.site.chain_now < 0 ? 0 : static_cast<std::uint64_t>(c.site.chain_now);
  const std::uint64_t minute = now / 60, day = now / 86'400;
  const std::string slot_key = "hb_last_slot:" + b58;
  // Using >= also refuses a minute earlier than the last accepted one.
  if (auto last = TESMIR_TRY(c.view.read<&read_le_counter>(slot_key)); last && *last >= minute)
    return fail(heartbeat(
        "duplicate record for this operator in this chain minute (the epoch is chain time, not the payload's)"));
  std::uint64_t cap = kDailyCap;
  if (const json::Value* m = entry.find("max_records_per_day")) {
    if (!m->is_u64()) return fail(TesmirError::Storage(refusal_message<NodeRewardsText::HeartbeatDailyCapNotU64>()));
    // The entry can lower the cap but not raise it; 0 refuses every heartbeat.
    cap = std::min(m->as_u64(), kDailyCap);
  }
  const std::string day_key = fmt::format("hb_day:{}:{}", day, b58);
  // The key holds the day, so a new day starts from 0 without any reset.
  const std::uint64_t count = TESMIR_TRY(c.view.read<&read_le_counter>(day_key)).value_or(0);
  if (count >= cap)
    return fail(heartbeat(fmt::format(
        "this account's daily heartbeat cap ({}) is reached; other accounts and births are unaffected", cap)));
  TESMIR_TRY(c.staging.put_meta_now(slot_key, le_bytes(minute)));
  TESMIR_TRY(c.staging.put_meta_now(day_key, le_bytes(count + 1)));
  // A later heartbeat of the same day replaces this row, so eligibility is judged on the latest.
  TESMIR_TRY(c.staging.put_meta_now(fmt::format("hb_payload:{}:{}", day, b58), json::encode(hb)));
  return c.staging.put_meta_now("last_hb_ts:" + b58, be_bytes(now));
}

VerbResult apply_legacy_heartbeat(const VerbCtx& c, const ChildChainRecord& a) {
  const AccountId& who = c.sender.account_id;
  TESMIR_TRY(c.view.read<&state::is_node_rewards_enrolled>(who));
  const records::HeartbeatRecord hb = TESMIR_TRY(parse_heartbeat(a));
  TESMIR_TRY(check_operator(c, hb));
  const std::string b58 = crypto::base58_encode(who.bytes);
  const std::string epoch_key = fmt::format("hb_epoch:{}:{}", hb.epoch, b58);
  // Only the marker's presence counts, not its byte.
  if (TESMIR_TRY(c.view.meta(epoch_key))) return fail(heartbeat("duplicate record for this operator in this epoch"));
  TESMIR_TRY(c.staging.put_meta_now(epoch_key, std::string(1, '\x01')));
  TESMIR_TRY(c.staging.put_meta_now(fmt::format("hb_payload:{}:{}", hb.epoch, b58), json::encode(hb)));
  // A self-reported time is kept only when it is not in the future of the transaction: it
  // opens reward claim windows, which no operator may push forward at will.
  const std::uint64_t at = as_record_time(c.site.chain_time);
  // With at = 1000, a ts of 900 is kept, while 1200 or 0 gives 1000.
  const std::uint64_t last = hb.ts != 0 && hb.ts <= at ? hb.ts : at;
  return c.staging.put_meta_now("last_hb_ts:" + b58, be_bytes(last));
}

}  // namespace tesmir::engine
