#pragma once
// The stored vertices in order of depth, filed outside the state root (vertex_depths), so that
// the shallowest vertices a peer lacks, and how many vertices are stored, are found without
// reading every stored vertex. Keys, values empty unless shown:
//   depth (8, big-endian) | vertex id (32)   a stored vertex of that depth
//   (empty)                                  -> how many vertices are stored (8, big-endian): built
// The one writer of `vertices` (StateDb::put_vertex) files a vertex here before it stores it,
// through the journal, so a rollback undoes the vertex and its entry together, and a restart or
// a recovered kill finds them as the vertices. A store whose first vertex is written by this
// binary is filed from that vertex on; one written before the index existed builds it once, at
// start-up. Until then readers are told the index is not built (and answer otherwise).
#include <cstdint>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "core/types.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {

struct VertexDepth {
  std::uint64_t depth = 0;
  TxId id{};
};

// The number of stored vertices the index counts; none when it is not built.
Result<std::optional<std::uint64_t>> vertex_depths_count(const StateDb& db);
// Files every stored vertex unless the index is built: what a build cut short left goes first,
// and the mark goes last, so a build cut short is built again. A stored vertex that does not
// decode fails the build (its depth is unknown), which leaves the index unbuilt.
Result<void> ensure_vertex_depths(StateDb& db);
// Whether the built index files every stored tip at its depth: a binary without the index that
// wrote the store after this one left its vertices out (and the mark's count short), and the
// newest of them are among the tips. False when the index is not built.
Result<bool> vertex_depths_cover_tips(const StateDb& db);
// Files every stored vertex again, whatever the mark says; the count of vertices filed.
Result<std::uint64_t> rebuild_vertex_depths(StateDb& db);
// Moves the entry of the vertex `id` from what `prior` (its stored bytes; absent: none stored)
// files to `depth`, and counts a vertex new to the store. Nothing while the index is not built,
// except on a store that holds no vertex yet, whose index starts here.
Result<void> refile_vertex_depth(StateDb& db, const TxId& id, const std::optional<ByteView>& prior, std::uint64_t depth);
// The entries from the shallowest on, in (depth, id) order, until `visit` returns false. A key
// of another shape is a Storage error, as is a failure of the store's walk.
Result<void> scan_vertex_depths(const StateDb& db, const std::function<bool(const VertexDepth&)>& visit);
// The vertex an entry names: a Storage error when the store does not hold it at that depth, and
// the store's own error (an undecodable vertex's included) when it cannot be read.
Result<dag::Vertex> indexed_vertex(const StateDb& db, const VertexDepth& entry);

}  // namespace tesmir::state

TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_vertex_depths);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_vertex_depth);
TESMIR_JOURNALED_WRITE(&tesmir::state::rebuild_vertex_depths);
