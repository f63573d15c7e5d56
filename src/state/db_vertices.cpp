// The vertex store and the DAG frontier. Both are written inside the applied vertex's
// bracket, so a rolled-back vertex leaves neither a stored vertex nor a moved frontier (nor its
// entry in the indexes of vertices by depth and by sender and nonce).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db_impl.hpp"
#include "state/stores/applied_nonces.hpp"
#include "state/stores/vertex_depths.hpp"

namespace tesmir::state {

Result<void> StateDb::put_vertex(const dag::Vertex& vertex) {
  const ByteView key = vertex.id().bytes;
  auto prior = TESMIR_TRY(get(Tree::vertices, key));
  // Filed first: should storing the vertex fail outside a bracket, the index names a vertex
  // the store lacks, which its reader refuses, rather than leaving one out unseen.
  TESMIR_TRY(refile_vertex_depth(*this, vertex.id(), prior ? std::optional<ByteView>(*prior) : std::nullopt,
                                 vertex.depth));
  TESMIR_TRY(file_applied_nonce(*this, vertex.transaction, prior.has_value()));
  if (auto r = record_write(Tree::vertices, key, std::move(prior)); !r) return r;
  // Sized exactly before it is written, so the value is allocated once.
  const Bytes value = dag::encode_vertex_wire(vertex);
  return insert(Tree::vertices, key, value);
}

Result<std::optional<dag::Vertex>> StateDb::get_vertex(const TxId& id) const {
  auto raw = TESMIR_TRY(get(Tree::vertices, id.bytes));
  if (!raw) return std::optional<dag::Vertex>{};
  auto v = dag::decode_vertex_wire(*raw);
  if (!v) return fail(TesmirError::Serialization(ErrorText(v.error().message())));
  return std::optional<dag::Vertex>(std::move(*v));
}

bool StateDb::has_vertex(const TxId& id) const {
  auto r = vertex_exists(id);
  return r && *r;
}

Result<bool> StateDb::vertex_exists(const TxId& id) const {
  auto raw = TESMIR_TRY(get(Tree::vertices, id.bytes));
  return raw.has_value();
}

Result<std::vector<dag::Vertex>> StateDb::load_all_vertices() const {
  std::vector<dag::Vertex> out;
  std::optional<TesmirError> undecodable;
  // The walk's own failure (an entry the store cannot read, an injected read fault) ends it
  // with the store's error: a list cut short is never handed on as the whole store. A vertex
  // whose bytes do not decode ends it too: passed over, it would be missing from the list
  // with nothing to show, and the genesis stamp, which walks this list, would leave that
  // vertex unstamped.
  TESMIR_TRY(scan_from(Tree::vertices, {}, [&](ByteView key, ByteView value) {
    auto v = dag::decode_vertex_wire(value);
    if (!v) {
      const std::string id = crypto::hex_encode(key);
      spdlog::error("[tesmir_state::db] a stored vertex does not decode id={} bytes={} error={}", id, value.size(),
                    v.error().message());
      undecodable = TesmirError::Serialization(ErrorText(fmt::format("vertex {}: {}", id, v.error().message())));
      return false;
    }
    out.push_back(std::move(*v));
    return true;
  }));
  if (undecodable) return fail(std::move(*undecodable));
  return out;
}

Result<TxId> StateDb::store_genesis_vertex(Timestamp genesis_timestamp) {
  const dag::Vertex v = dag::genesis_vertex(genesis_timestamp);
  TESMIR_TRY(put_vertex(v));
  TESMIR_TRY(add_dag_tip(v.id()));
  return v.id();
}

Result<StateDb::GenesisStamp> StateDb::stamp_genesis_vertex_root(const Bytes32& committed_root) {
  GenesisStamp out;
  std::vector<dag::Vertex> vertices = TESMIR_TRY(load_all_vertices());
  for (auto& v : vertices) {
    if (!v.transaction.parents.empty()) continue;
    ++out.parentless;
    if (v.genesis_params_root) {
      if (*v.genesis_params_root == committed_root) continue;
      return fail(TesmirError::GenesisManifestInvalid(ErrorText(fmt::format(
          "genesis vertex {} already carries genesis_params_root {} but this ceremony committed {}. Two chain "
          "identities in one datadir — refusing to overwrite.",
          crypto::hex_encode(v.id().bytes), crypto::hex_encode(*v.genesis_params_root),
          crypto::hex_encode(committed_root)))));
    }
    v.genesis_params_root = committed_root;
    TESMIR_TRY(put_vertex(v));
    ++out.stamped;
  }
  return out;
}

Result<std::uint64_t> StateDb::parent_depth(std::span<const TxId> parents) const {
  std::vector<std::optional<std::uint64_t>> depths;
  depths.reserve(parents.size());
  for (const auto& p : parents) {
    auto v = TESMIR_TRY(get_vertex(p));
    depths.push_back(v ? std::optional<std::uint64_t>(v->depth) : std::nullopt);
  }
  return dag::child_depth(depths);
}

Result<std::optional<Bytes32>> StateDb::vertex_genesis_params_root() const {
  auto raw = TESMIR_TRY(get_meta("genesis_params_root"));
  return dag::genesis_params_root_field(raw);
}

Result<void> StateDb::add_dag_tip(const TxId& id) { return journaled_put(Tree::dag_tips, id.bytes, {}); }

Result<void> StateDb::remove_dag_tip(const TxId& id) { return journaled_remove(Tree::dag_tips, id.bytes); }

Result<std::vector<TxId>> StateDb::get_dag_tips() const {
  std::vector<TxId> out;
  bool bad_key = false;
  TESMIR_TRY(scan_prefix(Tree::dag_tips, {}, [&](ByteView k, ByteView) {
    if (k.size() != 32) {
      bad_key = true;
      return false;
    }
    TxId id;
    std::copy(k.begin(), k.end(), id.bytes.begin());
    out.push_back(id);
    return true;
  }));
  if (bad_key) return fail(storage("DAG tip key is not exactly 32 bytes"));
  return out;
}

}  // namespace tesmir::state
