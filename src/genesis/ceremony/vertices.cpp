/*
 * Scans the vertices tree from its first key, decoding each value until the limit is met or one
 * fails.
 */
#include "genesis/ceremony/vertices.hpp"
#include "state/db_trees.hpp"
#include "state/engine/refusals.hpp"

#include <optional>
#include <string>

namespace tesmir::genesis {

Result<std::vector<dag::Vertex>> first_stored_vertices(const state::StateDb& db, std::size_t limit) {
  std::vector<dag::Vertex> out;
  // A limit of 0 must leave here, as the callback appends before it compares sizes.
  if (limit == 0) return out;
  std::optional<std::string> bad;
  auto r = db.scan_prefix(state::Tree::vertices, {}, [&](state::ByteView, state::ByteView v) {
    auto vx = dag::decode_vertex_wire(v);
    if (!vx) {
      bad = vx.error().message();
      return false;
    }
    out.push_back(std::move(*vx));
    return out.size() < limit;
  });
  // Returning false merely stops the scan, so the decode failure travels out in `bad` and is
  // tested first.
  if (bad) return fail(TesmirError::Storage(engine::refusal_message<engine::Refusal::StoredVertexUndecodable>(*bad)));
  if (!r) return fail(r.error());
  return out;
}

}  // namespace tesmir::genesis
