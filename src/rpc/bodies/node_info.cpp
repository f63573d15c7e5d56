// The node's self-description: chain identity, schema and message-kind digests, the anchor
// assets it recognises, its epoch, the sealed storage price, how far its frontier lags the
// wall clock, its emitter, its build fingerprint and eight governed activations. The sealed
// storage rate is the one input whose absence fails the answer; a stored value of the wrong
// shape reads as its default, but a store that cannot be read is an error like anywhere else.
#include <algorithm>
#include <limits>

#include "core/action.hpp"
#include "core/build_profile.hpp"
#include "core/clock.hpp"
#include "core/kind_registry.hpp"
#include "core/reserved_slots.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::rpc {

namespace {

struct SlotRow : reserved::Slot {
  ReservedSlotActivation RpcNodeInfo::*member;
};
constexpr SlotRow kSlots[] = {
    {reserved::lock_transition_model, &RpcNodeInfo::lock_model_activation},
    {reserved::swap_preimage_v2, &RpcNodeInfo::swap_lock_v2_activation},
    {reserved::heartbeat_rail, &RpcNodeInfo::heartbeat_rail_activation},
    {reserved::debit_funding_policy, &RpcNodeInfo::funding_policy_activation},
    {reserved::typed_governance_readers, &RpcNodeInfo::typed_readers_activation},
    {reserved::bound_anchor_exit, &RpcNodeInfo::anchor_exit_rules_activation},
    {reserved::escort_return_activation, &RpcNodeInfo::escort_return_activation},
    {reserved::loan_rules, &RpcNodeInfo::loan_rules_activation},
};

// An 8-byte big-endian meta value; 0 when absent or of another length.
Result<std::uint64_t> meta_be_u64_or_zero(const state::StateDb& db, std::string_view key) {
  const auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw || raw->size() != 8) return std::uint64_t{0};
  std::uint64_t v = 0;
  for (std::uint8_t b : *raw) v = v << 8 | b;
  return v;
}

// Wall clock minus the newest tip's transaction timestamp; 0 with no tip timestamp above 0.
// A tip whose vertex is not stored is passed over.
Result<std::int64_t> frontier_lag(const state::StateDb& db, const Clock& clock) {
  const auto tips = TESMIR_TRY(db.get_dag_tips());
  Timestamp newest = 0;
  for (const TxId& tip : tips) {
    const auto v = TESMIR_TRY(db.get_vertex(tip));
    if (v) newest = std::max(newest, v->transaction.timestamp);
  }
  if (newest == 0) return std::int64_t{0};
  const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds().value_or(0), 0);
  std::int64_t lag = 0;
  if (__builtin_sub_overflow(now, newest, &lag)) lag = std::numeric_limits<std::int64_t>::min();
  return lag;
}

Result<RpcNodeInfo> read_info(const InfoDeps& d) {
  const state::StateDb& db = d.db;
  RpcNodeInfo r;
  r.storage.velkins_per_mb_year = TESMIR_TRY(state::read_storage_rate(db));
  // Another length than 32 bytes is no chain identity: 64 zeros.
  if (const auto root = TESMIR_TRY(db.get_meta("genesis_params_root")); root && root->size() == 32)
    std::copy(root->begin(), root->end(), r.chain_id.bytes.begin());
  r.schema_digest.bytes = compute_schema_digest();
  for (const KindEntry& k : KIND_REGISTRY) r.kinds.push_back({k.kind_id, std::string(k.name), k.schema_ver});
  r.kinds_digest.bytes = kinds_digest();
  // Bitcoin then Litecoin, main network, UTXO binding, the native coin (no asset bytes).
  r.anchor_assets = {AnchorAssetView{2, 1, 1, ""}, AnchorAssetView{1, 1, 1, ""}};
  r.current_epoch = r.current_chain_day = TESMIR_TRY(meta_be_u64_or_zero(db, "last_rotated_epoch"));
  r.frontier_lag_secs = TESMIR_TRY(frontier_lag(db, d.clock));
  r.emitter = d.operator_wallet.value_or("none");
  const auto chain_time_high_water = TESMIR_TRY(meta_be_u64_or_zero(db, "chain_time_high_water"));
  const auto chain_time = static_cast<std::int64_t>(chain_time_high_water);
  // A latch that does not read fails the call like every other store read here; a negative
  // one does not count, and slot 40 then speaks for itself.
  std::optional<Timestamp> latch;
  if (const auto l = TESMIR_TRY(engine::lock_model_activated_at(db)); l && *l >= 0) latch = *l;
  for (const SlotRow& row : kSlots) {
    ReservedSlotActivation& view = r.*row.member;
    if (row.member == &RpcNodeInfo::lock_model_activation && latch) {
      view = ReservedSlotActivation{std::string(row.slot), std::string(row.purpose),
                                    static_cast<std::uint64_t>(*latch), "active", std::nullopt, chain_time};
      continue;
    }
    view = judge_reserved_slot(std::string(row.slot), std::string(row.purpose), chain_time,
                               db.read_reserved_slot(row.slot, row.purpose));
  }
  r.serialization_build_profile_blake3 = serialization_build_profile_blake3();
  return r;
}

}  // namespace

ReadResult<RpcNodeInfo> get_info(const InfoDeps& d) {
  auto r = read_info(d);
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

ReadResult<SerializationProfileView> get_serialization_source_profile() {
  const auto p = serialization_source_profile();
  if (!p) return std::unexpected(internal_error(p.error()));
  return SerializationProfileView::from(*p);
}

}  // namespace tesmir::rpc
