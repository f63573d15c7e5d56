#include "node/onchain_heartbeat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/json/json.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "node/fleet_state.hpp"
#include "node/heartbeat.hpp"
#include "node/log.hpp"
#include "node/runtime_impl.hpp"
#include "node/submit_lane.hpp"
#include "node/supply_halt.hpp"
#include "state/records/node_rewards/heartbeat.hpp"
#include "state/records/node_rewards/heartbeat_json.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

constexpr std::int64_t kRailBound = 300;
constexpr std::int64_t kPreRailBound = 14'400;
constexpr std::int64_t kLagLimit = 150;

std::int64_t lag_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t stamp_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// An 8-byte big-endian meta value, or nothing (absent, another length, or unreadable).
std::optional<std::uint64_t> meta_u64_be(const FleetState& state, std::string_view key) {
  auto raw = state.meta(key);
  if (!raw || !*raw || (*raw)->size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t b : **raw) v = v << 8 | b;
  return v;
}

}  // namespace

std::int64_t heartbeat_stamp_bound(const FleetState& state, std::int64_t high_water) {
  auto slot = state.reserved_slot_value(reserved::heartbeat_rail.slot, reserved::heartbeat_rail.purpose);
  // An unreadable slot takes the tighter bound.
  if (!slot) return kRailBound;
  if (*slot && high_water >= 0 && static_cast<std::uint64_t>(high_water) >= **slot) return kRailBound;
  return kPreRailBound;
}

std::int64_t heartbeat_stamp_margin(std::int64_t bound) { return std::min<std::int64_t>(bound * 6554 / 65536, 300); }

Timestamp clamp_heartbeat_stamp(Timestamp stamp, Timestamp newest_parent, std::int64_t bound) {
  const Timestamp ceiling = stamp_add(newest_parent, bound - heartbeat_stamp_margin(bound));
  return std::min(std::max(stamp, newest_parent), ceiling);
}

ChildChainRecord heartbeat_action(const records::HeartbeatRecord& hb, const ::tesmir::KeyPair& key) {
  ChildChainRecord a;
  a.namespace_ = "heartbeat";
  a.record_id = fmt::format("heartbeat:hb:{}:{}", hb.epoch, key.account_id().to_b58());
  a.payload = json::encode(hb);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(a.payload.data()), a.payload.size());
  a.payload_hash = crypto::blake3(bytes);
  // A secret key out of range was refused when the key file was loaded; an empty signature
  // here would only be refused on apply.
  if (auto sig = key.sign(bytes)) a.owner_signature = std::move(*sig);
  a.previous_record_id = std::nullopt;
  return a;
}

asio::awaitable<bool> HeartbeatEmitter::pass() {
  if (h_.lane && h_.lane->halted()) {
    log::event(Level::Error, kOnchainHeartbeatTarget,
               "on-chain heartbeat: STOPPED — this node latched a supply halt. It will not report itself alive to "
               "peers whose `apply` is not latched. Only a corrected binary rolled through the release path resumes "
               "it.");
    co_return false;
  }
  const FleetState& state = *h_.state;
  TaskClock& clock = *h_.clock;
  const AccountId op = h_.key->account_id();
  const std::int64_t wall_now = clock.wall_seconds();
  const std::int64_t high_water = static_cast<std::int64_t>(meta_u64_be(state, "chain_time_high_water").value_or(0));
  const std::int64_t lag_secs = lag_sub(wall_now, high_water);
  auto enrolled_read = state.node_rewards_enrolled(op);
  const bool enrolled = enrolled_read && *enrolled_read;

  std::uint64_t epoch = 0;
  if (enrolled && lag_secs <= kLagLimit) {
    const std::uint64_t raw = meta_u64_be(state, "last_rotated_epoch").value_or(0);
    const auto rotated = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw & 0xffff'ffffu));
    if (rotated <= 0) co_return true;
    epoch = static_cast<std::uint64_t>(rotated);
  } else {
    epoch = static_cast<std::uint64_t>(wall_now / 60);
  }
  if (epoch <= last_sent_epoch_) co_return true;

  const auto mode_fields = {Field("high_water", static_cast<long long>(high_water)),
                            Field("wall_now", static_cast<long long>(wall_now)),
                            Field("lag_secs", static_cast<long long>(lag_secs)), Field("epoch", epoch)};
  if (!enrolled)
    log::event(Level::Warn, kOnchainHeartbeatTarget, "on-chain heartbeat: unenrolled clock sustain (allowed until enroll funded)",
               mode_fields);
  else if (lag_secs > kLagLimit)
    log::event(Level::Warn, kOnchainHeartbeatTarget, "on-chain heartbeat: lagging sustain slot", mode_fields);

  const std::uint32_t peer_count =
      static_cast<std::uint32_t>(h_.peer_count ? h_.peer_count->load(std::memory_order_relaxed) : 0);
  const TipHealth health = tip_health(state);
  Timestamp stamp = wall_now;

  AttemptHook hook = [&](const std::vector<TxId>& parents) -> std::expected<AttemptBuild, std::string> {
    const std::int64_t bound = heartbeat_stamp_bound(state, high_water);
    std::optional<Timestamp> newest;
    for (const TxId& p : parents) {
      auto ts = state.vertex_timestamp(p);
      if (ts && *ts) newest = std::max(newest.value_or(**ts), **ts);
    }
    if (newest) stamp = clamp_heartbeat_stamp(stamp, *newest, bound);

    records::HeartbeatRecord hb;
    hb.operator_wallet = op.bytes;
    hb.peer_id = h_.peer_id;
    hb.epoch = epoch;
    hb.vertex_count = health.vertex_count;
    hb.peer_count = peer_count;
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - h_.started).count();
    hb.uptime_seconds = up < 0 ? 0 : static_cast<std::uint64_t>(up);
    hb.binary_sha256 = h_.binary_sha256;
    hb.invariant_holds = health.invariant_holds;
    hb.version = h_.version;
    hb.ts = stamp < 0 ? 0 : static_cast<std::uint64_t>(stamp);

    // A brand-new operator key would need the birth witness, whose faucet proof of work this
    // node does not carry: nothing is sent rather than a transaction no node accepts.
    auto evals = state.account_birth_evals();
    if (!evals) return std::unexpected(evals.error().message());
    if (*evals > 0) {
      auto account = state.account(op);
      if (!account) return std::unexpected(account.error().message());
      if (!*account) return std::unexpected(std::string(kBirthWitnessUnavailable));
    }
    AttemptBuild b;
    b.actions.emplace_back(heartbeat_action(hb, *h_.key));
    b.timestamp = stamp;
    return b;
  };
  auto applied = co_await h_.lane->submit("on-chain heartbeat", {}, h_.key, h_.pow_difficulty, std::move(hook));
  if (!applied) {
    log::event(Level::Error, kOnchainHeartbeatTarget, "on-chain heartbeat failed (will retry next tick)",
               {Field("epoch", epoch), Field("error", applied.error())});
    co_return true;
  }
  last_sent_epoch_ = epoch;
  log::event(Level::Info, kOnchainHeartbeatTarget, "on-chain heartbeat submitted",
             {Field("epoch", epoch), Field("stamp_ts", static_cast<long long>(stamp)), Field("clamped", stamp != wall_now),
              Field("lag_secs", static_cast<long long>(lag_secs)), Field("enrolled", enrolled)});
  co_return true;
}

asio::awaitable<void> run_onchain_heartbeat(OnchainHeartbeat h) {
  TaskClock& clock = *h.clock;
  if (!co_await clock.sleep_for(std::chrono::seconds(clock.random_upto(29)))) co_return;
  HeartbeatEmitter emitter(std::move(h));
  Interval ticks(clock, std::chrono::seconds(60));
  for (;;) {
    if (!co_await ticks.tick()) co_return;
    if (!co_await emitter.pass()) co_return;
  }
}

void spawn_onchain_heartbeat(Runtime& rt, OnchainHeartbeat h) {
  asio::co_spawn(asio::make_strand(rt.impl().workers), run_onchain_heartbeat(std::move(h)), asio::detached);
}

}  // namespace tesmir::node
