// The work a wallet must do before it signs: the evaluations an account's birth and a claim
// from a faucet must show (the claim's rising as the faucet's pool drains below its
// high-water mark), on top of the layer-1 difficulty of a transaction built on today's tips;
// the faucets anyone may claim from; and an account's savings lock. The faucets are read from
// the one stored map through its store, the governed thresholds through the engine.
#include <algorithm>
#include <limits>
#include <mutex>

#include "core/error.hpp"
#include "core/int128.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/bodies/faucet_anchor_reads.hpp"
#include "rpc/parent_choice.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/faucet_dispense.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/accounts/birth_evals.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::uint64_t kEvalsMax = 64;
constexpr std::uint16_t kPublicFaucetScheme = 2;
constexpr u128 kBasisPoints = 10'000;

RpcError no_engine() { return internal_error("this node carries no state engine"); }

std::uint64_t doubled(std::uint64_t e) {
  return e > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : e * 2;
}

using body_helpers::or_internal;

// The layer-1 difficulty a transaction naming the parents the submission path would choose
// must meet now.
ReadResult<std::uint8_t> l1_difficulty(const FaucetAnchorDeps& d) {
  const auto parents = TESMIR_TRY(or_internal(choose_parents(d.db)));
  std::unique_lock<std::mutex> lock;
  if (d.engine_mutex) lock = std::unique_lock<std::mutex>(*d.engine_mutex);
  return or_internal(d.engine->required_pow_difficulty(parents));
}

}  // namespace

DispenseWork dispense_work(std::uint64_t pool_balance, std::uint64_t high_water_mark,
                           std::span<const std::uint64_t> zone_thresholds_bps, std::uint64_t evals_base,
                           std::uint64_t evals_ceiling) {
  if (high_water_mark == 0) return {0, std::max<std::uint64_t>(std::min(evals_base, evals_ceiling), 1)};
  // The pool left, in basis points of its high-water mark (128 bits: a pool above its mark
  // still has a ratio).
  const u128 ratio = u128{pool_balance} * kBasisPoints / high_water_mark;
  std::uint64_t e = std::max<std::uint64_t>(evals_base, 1);
  const std::uint64_t c = std::max<std::uint64_t>(evals_ceiling, 1);
  DispenseWork w;
  for (std::uint64_t t : zone_thresholds_bps) {
    if (ratio >= t) continue;
    e = doubled(e);
    ++w.zone;
  }
  // Each halving of the smallest threshold the pool is still below doubles the work again.
  if (e < c && !zone_thresholds_bps.empty()) {
    for (std::uint64_t x = zone_thresholds_bps.back(); x >= 2;) {
      x /= 2;
      if (ratio >= x) break;
      e = doubled(e);
      if (e >= c) break;
    }
  }
  w.evals_required = std::min(e, c);
  return w;
}

ReadResult<RpcBirthRequirement> get_birth_requirement(const FaucetAnchorDeps& d) {
  if (d.engine == nullptr) return std::unexpected(no_engine());
  RpcBirthRequirement r;
  r.l1_difficulty = TESMIR_TRY(l1_difficulty(d));
  r.evals_required = TESMIR_TRY(or_internal(state::account_birth_evals(d.db)));
  const auto minimum =
      TESMIR_TRY(or_internal(reserved::account_creation_min_velkins.read_value(d.db)));
  r.account_creation_min_velkins = std::to_string(minimum.value_or(0));
  r.evals_max = kEvalsMax;
  r.scheme = kPublicFaucetScheme;
  return r;
}

ReadResult<RpcFaucetDispenseRequirement> get_faucet_dispense_requirement(const FaucetAnchorDeps& d,
                                                                         std::string_view faucet_id) {
  auto bytes = crypto::hex_decode(faucet_id);
  if (!bytes) return std::unexpected(read_invalid_params("invalid faucet id: " + bytes.error().message()));
  if (bytes->size() != 32) return std::unexpected(read_invalid_params("faucet id must be 32 bytes"));
  if (d.engine == nullptr) return std::unexpected(no_engine());
  Bytes32 id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  const auto faucets = TESMIR_TRY(or_internal(state::read_faucet_engine(d.db)));
  const records::GroupFaucet* f = faucets->find(id);
  if (f == nullptr) return std::unexpected(read_internal(TesmirError::FaucetNotFound()));
  engine::FaucetDispenseParams params;
  {
    std::unique_lock<std::mutex> lock;
    if (d.engine_mutex) lock = std::unique_lock<std::mutex>(*d.engine_mutex);
    params = TESMIR_TRY(or_internal(d.engine->faucet_dispense_params()));
  }
  const DispenseWork work = dispense_work(f->pool_balance_velkins, f->pool_high_water_velkins,
                                          params.zone_thresholds_bps, params.evals_base, params.evals_ceiling);
  RpcFaucetDispenseRequirement r;
  r.faucet_id = std::string(faucet_id);
  r.pool_balance_velkins = f->pool_balance_velkins;
  r.high_water_mark_velkins = f->pool_high_water_velkins;
  r.zone = work.zone;
  r.evals_required = work.evals_required;
  r.l1_difficulty = TESMIR_TRY(l1_difficulty(d));
  r.scheme = kPublicFaucetScheme;
  return r;
}

ReadResult<std::vector<RpcPublicFaucet>> list_public_faucets(const FaucetAnchorDeps& d) {
  if (d.engine == nullptr) return std::unexpected(no_engine());
  const auto faucets = TESMIR_TRY(or_internal(state::read_faucet_engine(d.db)));
  std::vector<RpcPublicFaucet> out;
  // The map is kept in ascending id order, the order of the answer.
  for (const auto& [id, f] : faucets->faucets) {
    if (f.membership_group || f.requires_owner_approval) continue;
    out.push_back(RpcPublicFaucet{json::Hex32{id}, f.pool_balance_velkins, f.per_member_ration_velkins,
                                  f.ration_epoch_seconds});
  }
  return out;
}

ReadResult<json::Value> get_savings_balance(const state::StateDb& db, std::string_view wallet_b58) {
  const AccountId id = TESMIR_TRY(parse_wallet(wallet_b58, "Invalid wallet: "));
  const auto account = TESMIR_TRY(or_internal(db.get_account(id)));
  json::Object o;
  o.set("annual_rate_pct", json::Value(nullptr));
  o.set("daily_yield_qv", json::Value(nullptr));
  o.set("daily_yield_velkins", json::Value(nullptr));
  o.set("wallet", json::Value(std::string(wallet_b58)));
  o.set("yield_status", json::Value("(rolling out)"));
  const records::SavingsLock none;
  const records::SavingsLock& lock = account && account->savings_lock ? *account->savings_lock : none;
  // Both legs of custody; the sum stops at the largest amount rather than wrap.
  const u128 total = checked_add(lock.mint_authority_pledged_velkins, lock.shared_yield_velkins).value_or(U128_MAX);
  o.set("invested", json::Value(lock.invested));
  o.set("withdrawal_pending", json::Value(lock.withdrawal_pending));
  o.set("savings_velkins", json::Value(to_decimal(total)));
  o.set("savings_qv", json::Value(qv_whole_u64(total)));
  if (account) {
    o.set("mint_authority_pledged_velkins", json::Value(to_decimal(lock.mint_authority_pledged_velkins)));
    o.set("proven_shard_bytes", json::Value(lock.proven_shard_bytes));
    o.set("shared_yield_velkins", json::Value(to_decimal(lock.shared_yield_velkins)));
  }
  return json::Value(std::move(o));
}

}  // namespace tesmir::rpc
