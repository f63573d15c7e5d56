/*
 * Keeps vertex entries sorted by depth in one tree, with a vertex count under the empty key that
 * doubles as the built mark. The build, the tip check and the refiling read that mark first and
 * choose their path by it. scan_vertex_depths does not consult it, so on an unbuilt index it shows
 * whatever entries are there. Entries carry no vertex data: a caller passes one to indexed_vertex
 * to load the vertex and confirm its depth.
 */
#include "state/stores/vertex_depths.hpp"

#include <algorithm>
#include <vector>

#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/store_texts.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {

constexpr Tree kDepths = Tree::vertex_depths;
constexpr std::size_t kDepthKeyBytes = 8 + 32;

Bytes encode_vertex_count(std::uint64_t n) {
  Bytes out;
  stores::append_be(out, n);
  return out;
}

// None means not built, which differs from a stored count of 0; a mark that is not 8 bytes long is
// an error.
Result<std::optional<std::uint64_t>> read_mark(const StateDb& db) {
  auto mark = TESMIR_TRY(db.get(kDepths, ByteView{}));
  if (!mark) return std::optional<std::uint64_t>{};
  if (mark->size() != 8) return fail(TesmirError::Storage(store_message<StoreText::VertexDepthMarkNotACount>()));
  return std::optional<std::uint64_t>(stores::get_be(*mark));
}

// The depth a stored vertex's bytes give it; none when they do not decode.
std::optional<std::uint64_t> depth_of(ByteView stored) {
  auto v = dag::decode_vertex_wire(stored);
  if (!v) return std::nullopt;
  return v->depth;
}

}  // namespace

Result<std::optional<std::uint64_t>> vertex_depths_count(const StateDb& db) { return read_mark(db); }

Result<void> ensure_vertex_depths(StateDb& db) {
  if (TESMIR_TRY(read_mark(db))) return {};
  TESMIR_TRY(clear_index(db, kDepths));
  std::uint64_t count = 0;
  // The scan callback can only answer go on or stop, so the reason for stopping is carried out
  // here and checked before the mark is written.
  std::optional<TesmirError> failed;
  TESMIR_TRY(db.scan_from(Tree::vertices, ByteView{}, [&](ByteView k, ByteView v) {
    const auto depth = depth_of(v);
    Bytes32 id{};
    if (!depth || k.size() != id.size()) {
      failed = TesmirError::Storage(store_message<StoreText::VertexDepthUndecodable>(crypto::hex_encode(k)));
      return false;
    }
    std::copy(k.begin(), k.end(), id.begin());
    if (auto w = due_index_put(db, kDepths, *depth, id); !w) {
      failed = std::move(w.error());
      return false;
    }
    ++count;
    return true;
  }));
  if (failed) return fail(std::move(*failed));
  return db.journaled_put(kDepths, ByteView{}, encode_vertex_count(count));
}

Result<bool> vertex_depths_cover_tips(const StateDb& db) {
  if (!TESMIR_TRY(read_mark(db))) return false;
  for (const TxId& tip : TESMIR_TRY(db.get_dag_tips())) {
    const auto stored = TESMIR_TRY(db.get(Tree::vertices, tip.bytes));
    // A tip the store does not hold as a vertex (the genesis tip) has nothing to be filed.
    if (!stored) continue;
    const auto depth = depth_of(*stored);
    // One that does not decode has no depth to be filed at; the build would refuse it too.
    if (!depth) continue;
    // The lookup uses the depth decoded from the tip itself, so an entry filed under another depth
    // counts as missing.
    if (!TESMIR_TRY(db.get(kDepths, due_key(*depth, tip.bytes)))) return false;
  }
  return true;
}

Result<std::uint64_t> rebuild_vertex_depths(StateDb& db) {
  // The mark has to go first, because ensure_vertex_depths returns at once while it is present.
  if (TESMIR_TRY(read_mark(db))) TESMIR_TRY(db.journaled_remove(kDepths, ByteView{}));
  TESMIR_TRY(ensure_vertex_depths(db));
  return TESMIR_TRY(read_mark(db)).value_or(0);
}

Result<void> refile_vertex_depth(StateDb& db, const TxId& id, const std::optional<ByteView>& prior, std::uint64_t depth) {
  auto count = TESMIR_TRY(read_mark(db));
  if (!count) {
    // A store that holds no vertex has nothing to build the index from: it starts with this one.
    if (prior) return {};
    const auto first = TESMIR_TRY(db.first(Tree::vertices));
    if (first) return {};
    // Starts at 0 so that the write at the end stores 1 for this first vertex.
    count = 0;
  }
  if (prior) {
    const auto was = depth_of(*prior);
    // A prior that does not decode has no depth, so it never equals the new one; there is then no
    // old entry to remove and only the new one is put.
    if (was == depth) return {};
    if (was) TESMIR_TRY(due_index_remove(db, kDepths, *was, id.bytes));
  }
  TESMIR_TRY(due_index_put(db, kDepths, depth, id.bytes));
  // A replaced vertex is already in the count. With a mark of 7, moving a vertex from depth 4 to 9
  // removes (4, id), puts (9, id) and leaves 7.
  if (prior) return {};
  return db.journaled_put(kDepths, ByteView{}, encode_vertex_count(*count + 1));
}

Result<void> scan_vertex_depths(const StateDb& db, const std::function<bool(const VertexDepth&)>& visit) {
  bool bad_key = false;
  TESMIR_TRY(db.scan_from(kDepths, ByteView{}, [&](ByteView k, ByteView) {
    if (k.empty()) return true;  // the mark
    if (k.size() != kDepthKeyBytes) {
      bad_key = true;
      return false;
    }
    VertexDepth e;
    e.depth = stores::get_be(k.subspan(0, 8));
    std::copy(k.begin() + 8, k.end(), e.id.bytes.begin());
    // A false from `visit` ends the scan early, yet the result is still success; only a malformed
    // key sets the flag checked below.
    return visit(e);
  }));
  if (bad_key) return fail(TesmirError::Storage(store_message<StoreText::VertexDepthKeyShape>()));
  return {};
}

Result<dag::Vertex> indexed_vertex(const StateDb& db, const VertexDepth& entry) {
  auto v = TESMIR_TRY(db.get_vertex(entry.id));
  if (!v) return fail(TesmirError::Storage(store_message<StoreText::VertexDepthNotStored>(entry.id.to_hex())));
  if (v->depth != entry.depth)
    return fail(TesmirError::Storage(
        store_message<StoreText::VertexDepthOtherDepth>(entry.id.to_hex(), std::to_string(entry.depth), std::to_string(v->depth))));
  return std::move(*v);
}

}  // namespace tesmir::state
