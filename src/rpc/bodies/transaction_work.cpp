// The work quote: how much proof of work a transaction naming these parents must carry,
// from the same ancestry walk and derivation admission then applies. The quote reads
// strictly where admission is lenient (a difficulty bound that is not one byte, an ancestor
// that is not stored): on a sound store both give the same number, and on an unsound one the
// quote says so instead of quoting what admission would not ask.
#include <fmt/format.h>

#include <map>

#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/positions.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::size_t kMaxParents = engine::DAG_MAX_PARENTS;

using body_helpers::storage_text;
TesmirError inconsistent() { return storage_text("work ancestry has inconsistent identity or parent count"); }

// One stored vertex as the walk keeps it; nothing when it is not stored.
Result<std::optional<engine::PowAncestor>> load_work_ancestor(const state::StateDb& db, const TxId& id) {
  auto v = TESMIR_TRY(db.get_vertex(id));
  if (!v) return std::optional<engine::PowAncestor>{};
  Transaction& tx = v->transaction;
  if (tx.tx_id != id || tx.parents.size() > kMaxParents) return fail(inconsistent());
  return std::optional<engine::PowAncestor>(engine::PowAncestor{tx.timestamp, std::move(tx.parents)});
}

// A difficulty bound from meta: absent keeps `fallback`; anything but one byte refuses.
Result<std::uint8_t> one_byte_bound(const state::StateDb& db, std::string_view key, std::uint8_t fallback) {
  const auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  if (raw->size() != 1) return fail(storage_text(fmt::format("{} must contain one byte", key)));
  return (*raw)[0];
}

ReadResult<std::vector<TxId>> parse_parents(const std::vector<std::string>& texts) {
  if (texts.empty() || texts.size() > kMaxParents)
    return std::unexpected(read_invalid_params(fmt::format("parents must contain 1..={} IDs", kMaxParents)));
  std::vector<TxId> ids;
  ids.reserve(texts.size());
  for (const std::string& t : texts) {
    TxId id;
    if (t.size() != 64 || !crypto::hex_decode_into(t, id.bytes))
      return std::unexpected(read_invalid_params("parent ID must be 32-byte hex"));
    if (std::find(ids.begin(), ids.end(), id) != ids.end())
      return std::unexpected(read_invalid_params("duplicate parent ID"));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

WorkDeps work_deps_of(const state::StateDb& db, const engine::StateEngine* engine) {
  WorkDeps d{db};
  if (engine) {
    d.has_engine = true;
    d.same_store = &engine->db() == &db;
    d.floor = engine->pow_difficulty_floor;
    d.ceiling = engine->pow_difficulty_ceiling;
    d.max_step = engine->pow_max_step_per_epoch;
  }
  return d;
}

ReadResult<void> check_transaction_work_params(const std::vector<std::string>& parents) {
  return params_refusal(parse_parents(parents));
}

ReadResult<RpcTransactionWork> get_transaction_work(const WorkDeps& d, const std::vector<std::string>& parents) {
  const std::vector<TxId> ids = TESMIR_TRY(parse_parents(parents));
  if (!d.has_engine) return std::unexpected(internal_error("this node carries no state engine"));
  if (!d.same_store) return std::unexpected(internal_error("RPC and engine use different state databases"));

  const state::StateDb& db = d.db;
  RpcTransactionWork out;
  std::map<TxId, engine::PowAncestor> ancestry;
  for (const TxId& id : ids) {
    auto a = load_work_ancestor(db, id);
    if (!a) return std::unexpected(read_internal(a.error()));
    if (!*a) return std::unexpected(read_invalid_params("unknown parent " + crypto::hex_encode(id.bytes)));
    out.parents.push_back(RpcWorkParent{json::Hex32{id.bytes}, (*a)->timestamp});
    ancestry.emplace(id, std::move(**a));
  }

  auto quote = [&]() -> Result<void> {
    const std::uint8_t floor = TESMIR_TRY(one_byte_bound(db, "pow_difficulty_floor", d.floor));
    const std::uint8_t ceiling = TESMIR_TRY(one_byte_bound(db, "pow_difficulty_ceiling", d.ceiling));
    const auto stamps = TESMIR_TRY(engine::pow_ancestry_timestamps(
        ids, [&](const TxId& id) -> Result<std::optional<engine::PowAncestor>> {
          if (auto it = ancestry.find(id); it != ancestry.end()) return std::optional<engine::PowAncestor>(it->second);
          auto a = TESMIR_TRY(load_work_ancestor(db, id));
          if (!a) return fail(storage_text("work ancestry is missing a retained vertex"));
          ancestry.emplace(id, *a);
          return a;
        }));
    // The derivation alone: the engine's ceiling flag belongs to the engine's own
    // difficulty, which a caller's question must not set.
    out.l1_difficulty = engine::derive_pow_difficulty(floor, ceiling, d.max_step, stamps).difficulty;
    out.chain_domain.bytes = TESMIR_TRY(state::committed_chain_identity(db));
    out.stored_state_root = TESMIR_TRY(read_latest_state_root(db));
    return {};
  }();
  if (!quote) return std::unexpected(read_internal(quote.error()));
  return out;
}

}  // namespace tesmir::rpc
