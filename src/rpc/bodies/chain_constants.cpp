// What lets a wallet check that a node stands on the expected chain and computes what it
// claims: the genesis vertex against the committed fingerprint, the chain time of the last
// epoch rotation, a live recomputation of the absolute supply invariant, the sealed constant
// documents and a digest of the action ordinal table over a range.
#include <fmt/format.h>

#include "core/int128.hpp"
#include "core/kind_registry.hpp"
#include "core/utf8.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/vertex_front.hpp"
#include "rpc/bodies/walk_stop.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/supply_check.hpp"
#include "state/records/account.hpp"
#include "state/records/frame.hpp"
#include "state/supply.hpp"

namespace tesmir::rpc {

namespace {

// One blank run of each text is part of the text.
constexpr std::string_view kCoversBlanks = "                  ";                // 18
constexpr std::string_view kRangeBlanks = "                      ";            // 22
static_assert(kCoversBlanks.size() == 18 && kRangeBlanks.size() == 22);

Result<RpcGenesisVertexRoot> read_genesis_vertex_root(const state::StateDb& db, const std::atomic<bool>* stop) {
  RpcGenesisVertexRoot r;
  const auto meta = TESMIR_TRY(db.get_meta("genesis_params_root"));
  if (meta) r.meta_genesis_params_root = json::HexBytes{*meta};
  // Only a vertex without parents can be genesis: the front of each vertex tells, and only
  // those are decoded whole (a vertex that does not decode is passed over).
  std::optional<dag::Vertex> first;
  VertexFront front;
  bool cut = false;
  TESMIR_TRY(db.scan_prefix(state::Tree::vertices, {}, [&](state::ByteView, state::ByteView value) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    if (!read_vertex_front(value, front) || !front.parents.empty()) return true;
    auto v = dag::decode_vertex_wire(value);
    if (!v) return true;
    ++r.genesis_vertex_count;
    if (!first) first = std::move(*v);
    return true;
  }));
  if (cut) return fail(walk_stopped_error());
  if (!first) {
    r.status = "no_genesis_vertex";
    return r;
  }
  r.vertex_id = json::Hex32{first->transaction.tx_id.bytes};
  if (first->genesis_params_root) r.vertex_genesis_params_root = json::Hex32{*first->genesis_params_root};
  if (!meta) r.status = "no_committed_root";
  else if (!first->genesis_params_root) r.status = "unstamped";
  else if (crypto::hex_encode(*first->genesis_params_root) == crypto::hex_encode(*meta)) r.status = "stamped";
  else r.status = "mismatched";
  r.agrees = r.status == "stamped";
  return r;
}

Result<RpcSupplyInvariant> read_supply_invariant(const state::StateDb& db, const std::atomic<bool>* stop) {
  RpcSupplyInvariant r;
  // The spendable total is summed row by row as the accounts are read: nothing of the walk is
  // held but the running sum. A row that does not decode fails it, as a sum would that read
  // every balance first.
  u128 spendable = 0;
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView, state::ByteView value) {
    if (walk_stop_raised(stop)) {
      bad = walk_stopped_error();
      return false;
    }
    auto a = records::decode_account(value);
    if (!a) {
      bad = records::serialization_error(a.error());
      return false;
    }
    const auto sum = checked_add(spendable, a->balance);
    if (!sum) {
      bad = TesmirError::ArithmeticOverflow(engine::refusal_message<engine::Refusal::RpcSpendableBalanceSum>());
      return false;
    }
    spendable = *sum;
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  const auto check = engine::assert_absolute_supply_invariant(db, engine::SupplyBanner::Limited);
  if (!check) {
    const TesmirError& e = check.error();
    if (!e.is(ErrorKind::AbsoluteSupplyViolation)) return fail(e);
    r.total_velkins = e.field("actual")->as_uint().value_or(0);
    r.expected_velkins = e.field("expected")->as_uint().value_or(0);
  } else if (*check) {
    return fail(TesmirError::Other(ErrorText(fmt::format("supply invariant could not be computed ({})", **check))));
  } else {
    r.total_velkins = r.expected_velkins = TESMIR_TRY(state::compute_qv_supply_breakdown(db)).total;
    r.invariant_holds = true;
  }
  r.total_spendable_velkins = spendable;
  r.total_locked_velkins = saturating_sub(r.total_velkins, spendable);
  return r;
}

}  // namespace

ReadResult<RpcGenesisVertexRoot> get_genesis_vertex_root(const state::StateDb& db, const std::atomic<bool>* stop) {
  auto r = read_genesis_vertex_root(db, stop);
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

ReadResult<std::int64_t> get_chain_time_timestamp(const state::StateDb& db) {
  const auto raw = db.get_meta("last_rotated_epoch");
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw || (*raw)->size() != 8) return std::int64_t{0};
  std::uint64_t epoch = 0;
  for (std::uint8_t b : **raw) epoch = epoch << 8 | b;
  // The product wraps as a two's-complement number, as the epoch's readers expect.
  return static_cast<std::int64_t>(epoch * 86'400u);
}

ReadResult<RpcSupplyInvariant> verify_supply_invariant(const state::StateDb& db, const std::atomic<bool>* stop) {
  auto r = read_supply_invariant(db, stop);
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

ReadResult<std::optional<json::Value>> get_genesis_constants(const state::StateDb& db, std::string_view key) {
  const auto raw = db.get_meta(key);
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return std::optional<json::Value>{};
  auto v = json::parse(utf8::lossy(**raw));
  if (!v) return std::unexpected(internal_error(fmt::format("failed to parse {}: {}", key, v.error().to_string())));
  return std::optional<json::Value>(std::move(*v));
}

ReadResult<RpcOrdinalDigest> get_action_ordinal_digest(std::optional<std::uint32_t> start_param,
                                                       std::optional<std::uint32_t> end_param) {
  const auto table = action_ordinal_table();
  const auto count = static_cast<std::uint32_t>(table.size());
  const std::uint32_t last = count == 0 ? 0 : count - 1;
  const std::uint32_t start = start_param.value_or(0);
  const std::uint32_t end = end_param.value_or(last);
  if (end < start || end >= count)
    return std::unexpected(read_invalid_params(fmt::format(
        "ordinal range [{}, {}] is not covered by this node:{}live ordinals are 0..={}", start, end, kRangeBlanks, last)));
  crypto::Blake3Hasher h;
  for (const auto& [ordinal, name] : table) {
    if (ordinal < start || ordinal > end) continue;
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(ordinal), static_cast<std::uint8_t>(ordinal >> 8),
                                static_cast<std::uint8_t>(ordinal >> 16), static_cast<std::uint8_t>(ordinal >> 24)};
    h.update(std::span<const std::uint8_t>(le));
    h.update(name);
  }
  RpcOrdinalDigest r;
  r.digest.bytes = h.finalize();
  r.variant_count = count;
  r.covers = fmt::format("ordinals {}..={} inclusive: ordinal-to-name mapping over that{}range; not field shapes", start,
                         end, kCoversBlanks);
  return r;
}

}  // namespace tesmir::rpc
