// The newest applied transactions, newest first: every stored vertex ordered by its
// transaction's timestamp, largest first, equal timestamps in ascending id order (the tree's
// own order), and the first `limit` of them. The walk keeps only the newest `limit` while it
// reads the tree, so its memory is bounded by the answer, not by the store.
//
// Exactness: the bounded walk reads each vertex's timestamp from the front of its stored
// value (vertex_front.hpp), so a value whose front does not read is one the whole decode
// refuses too. The kept vertices are then decoded whole; should one
// of them not decode, the walk is made again without it, so that the answer is the one a
// sort of every decodable vertex gives.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "dag/vertex.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/bodies/vertex_front.hpp"
#include "rpc/bodies/walk_stop.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {

namespace {

// A vertex that does not decode drops out of the list; it is reported once for each store,
// not on every call that passes it over again.
void note_skipped(const state::StateDb& db, state::ByteView key, const std::string& why) {
  std::string topic = "recent transactions skip ";
  topic.append(reinterpret_cast<const char*>(key.data()), key.size());
  if (!db.reader_notes().first_report(topic)) return;
  spdlog::warn("[db] Skipping vertex with deserialization error: {}", why);
}

struct Candidate {
  Timestamp timestamp = 0;
  std::uint64_t seq = 0;  // position in the tree's key order
  Bytes key;
};
// Whether `a` comes before `b` in the list.
bool listed_before(const Candidate& a, const Candidate& b) {
  return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.seq < b.seq;
}

// The newest `n` vertices among those whose key is not in `refused`, in list order.
Result<std::vector<Candidate>> newest_candidates(const state::StateDb& db, std::size_t n, const std::set<Bytes>& refused,
                                                 WalkStop stop) {
  std::vector<Candidate> heap;  // its front is the last kept in list order
  heap.reserve(n);
  VertexFront front;
  std::uint64_t seq = 0;
  bool cut = false;
  TESMIR_TRY(db.scan_prefix(state::Tree::vertices, {}, [&](state::ByteView key, state::ByteView value) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    const std::uint64_t at = seq++;
    if (!read_vertex_front(value, front)) {
      const auto full = dag::decode_vertex_wire(value);
      note_skipped(db, key, full ? std::string("vertex front unreadable") : full.error().message());
      return true;
    }
    const Timestamp ts = front.timestamp;
    // Equal timestamps: the earlier key stays.
    if (heap.size() == n && !(ts > heap.front().timestamp)) return true;
    if (!refused.empty() && refused.contains(Bytes(key.begin(), key.end()))) return true;
    if (heap.size() == n) {
      std::pop_heap(heap.begin(), heap.end(), listed_before);
      heap.pop_back();
    }
    heap.push_back(Candidate{ts, at, Bytes(key.begin(), key.end())});
    std::push_heap(heap.begin(), heap.end(), listed_before);
    return true;
  }));
  if (cut) return fail(walk_stopped_error());
  std::sort_heap(heap.begin(), heap.end(), listed_before);
  return heap;
}

// The newest `n` vertices, decoded whole, in list order.
Result<std::vector<dag::Vertex>> newest_bounded(const state::StateDb& db, std::size_t n, WalkStop stop) {
  std::set<Bytes> refused;
  for (;;) {
    const auto kept = TESMIR_TRY(newest_candidates(db, n, refused, stop));
    std::vector<dag::Vertex> out;
    out.reserve(kept.size());
    bool again = false;
    for (const Candidate& c : kept) {
      const auto raw = TESMIR_TRY(db.get(state::Tree::vertices, c.key));
      // Gone since the walk (a bracket rolled back): as if the walk had not met it.
      if (!raw) continue;
      auto v = dag::decode_vertex_wire(*raw);
      if (!v) {
        note_skipped(db, c.key, v.error().message());
        refused.insert(c.key);
        again = true;
        break;
      }
      out.push_back(std::move(*v));
    }
    if (!again) return out;
  }
}

// The reference: every decodable vertex, sorted whole (stable, so equal timestamps keep
// the tree's order), then cut.
Result<std::vector<dag::Vertex>> newest_sort_all(const state::StateDb& db, std::size_t n, WalkStop stop) {
  std::vector<dag::Vertex> all;
  bool cut = false;
  TESMIR_TRY(db.scan_prefix(state::Tree::vertices, {}, [&](state::ByteView key, state::ByteView value) {
    if (walk_stop_raised(stop)) {
      cut = true;
      return false;
    }
    auto v = dag::decode_vertex_wire(value);
    if (!v) note_skipped(db, key, v.error().message());
    else all.push_back(std::move(*v));
    return true;
  }));
  if (cut) return fail(walk_stopped_error());
  std::stable_sort(all.begin(), all.end(), [](const dag::Vertex& a, const dag::Vertex& b) {
    return a.transaction.timestamp > b.transaction.timestamp;
  });
  if (all.size() > n) all.resize(n);
  return all;
}

ReadResult<std::vector<dag::Vertex>> newest(const state::StateDb& db, std::uint32_t limit, std::uint32_t cap,
                                            RecentSelection how, WalkStop stop) {
  const std::size_t n = std::min(limit, cap);
  if (n == 0) return std::vector<dag::Vertex>{};
  auto v = how == RecentSelection::Bounded ? newest_bounded(db, n, stop) : newest_sort_all(db, n, stop);
  if (!v) return std::unexpected(read_internal(v.error()));
  return std::move(*v);
}

}  // namespace

ReadResult<std::vector<RpcRecentTransaction>> get_recent_transactions(const state::StateDb& db, std::uint32_t limit,
                                                                      RecentSelection how, const std::atomic<bool>* stop) {
  const auto vertices = TESMIR_TRY(newest(db, limit, kRecentCap, how, stop));
  std::vector<RpcRecentTransaction> out;
  out.reserve(vertices.size());
  for (const dag::Vertex& v : vertices) {
    const Transaction& tx = v.transaction;
    out.push_back(RpcRecentTransaction{json::Hex32{tx.tx_id.bytes}, tx.timestamp, tx.from, tx.actions.size(), v.depth});
  }
  return out;
}

ReadResult<std::vector<RpcTransactionSummary>> get_recent_transactions_detailed(const state::StateDb& db,
                                                                                std::uint32_t limit,
                                                                                RecentSelection how,
                                                                                const std::atomic<bool>* stop) {
  const auto vertices = TESMIR_TRY(newest(db, limit, kRecentDetailedCap, how, stop));
  std::vector<RpcTransactionSummary> out;
  out.reserve(vertices.size());
  for (const dag::Vertex& v : vertices) out.push_back(summarize_transaction(v));
  return out;
}

}  // namespace tesmir::rpc
