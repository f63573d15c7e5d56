#include "node/backfill.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/transaction_record.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"

namespace tesmir::node {

namespace {

struct TxIdHash {
  std::size_t operator()(const TxId& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace

std::vector<std::size_t> backfill_collect_batch(std::span<const BackfillItem> items, std::size_t limit) {
  std::unordered_map<TxId, std::size_t, TxIdHash> position;
  position.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) position[items[i].id] = i;

  std::vector<std::size_t> indegree(items.size(), 0);
  std::vector<std::vector<std::size_t>> children(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<std::size_t> counted;
    for (const TxId& p : items[i].parents) {
      auto it = position.find(p);
      if (it == position.end() || it->second == i) continue;
      const std::size_t j = it->second;
      if (std::find(counted.begin(), counted.end(), j) != counted.end()) continue;
      counted.push_back(j);
      ++indegree[i];
      children[j].push_back(i);
    }
  }

  using Key = std::tuple<std::uint64_t, const Bytes32*, std::size_t>;
  auto greater = [](const Key& a, const Key& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (int c = std::memcmp(std::get<1>(a)->data(), std::get<1>(b)->data(), 32); c != 0) return c > 0;
    return std::get<2>(a) > std::get<2>(b);
  };
  std::priority_queue<Key, std::vector<Key>, decltype(greater)> ready(greater);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (indegree[i] == 0) ready.emplace(items[i].depth, &items[i].id.bytes, i);
  }
  std::vector<std::size_t> out;
  while (!ready.empty() && out.size() < limit) {
    const std::size_t i = std::get<2>(ready.top());
    ready.pop();
    out.push_back(i);
    for (std::size_t c : children[i]) {
      if (--indegree[c] == 0) ready.emplace(items[c].depth, &items[c].id.bytes, c);
    }
  }
  return out;
}

BackfillAnswer plan_backfill(const state::StateDb& db, std::span<const TxId> known_tips) {
  const std::vector<dag::Vertex> all = db.load_all_vertices();

  // The requester's tips and every stored ancestor of them.
  std::set<TxId> known;
  std::deque<TxId> queue;
  for (const TxId& t : known_tips) {
    if (known.insert(t).second) queue.push_back(t);
  }
  while (!queue.empty()) {
    const TxId id = queue.front();
    queue.pop_front();
    auto v = db.get_vertex(id);
    if (!v || !*v) continue;
    for (const TxId& p : (*v)->transaction.parents) {
      if (known.insert(p).second) queue.push_back(p);
    }
  }

  std::vector<const dag::Vertex*> candidates;
  std::vector<BackfillItem> items;
  for (const auto& v : all) {
    if (known.contains(v.id())) continue;
    candidates.push_back(&v);
    items.push_back(BackfillItem{v.id(), v.transaction.parents, v.depth});
  }

  BackfillAnswer answer;
  answer.total = candidates.size();
  // Always bounded: a request naming tips this node has never seen would otherwise make it
  // send its whole history in one answer.
  const std::vector<std::size_t> order = backfill_collect_batch(items, kBackfillWindow);
  answer.window = order.size();
  for (std::size_t start = 0, k = 1; start < order.size(); start += kBackfillBatchSize, ++k) {
    p2p::BackfillBatch batch;
    const std::size_t end = std::min(order.size(), start + kBackfillBatchSize);
    for (std::size_t i = start; i < end; ++i) batch.vertices.push_back(encode_transaction_wire(candidates[order[i]]->transaction));
    const std::uint64_t sent = std::min<std::uint64_t>(kBackfillBatchSize * k, answer.window);
    batch.remaining = answer.total > sent ? answer.total - sent : 0;
    answer.batches.push_back(std::move(batch));
  }
  return answer;
}

std::vector<p2p::BackfillBatch> BackfillServer::answer(const state::StateDb& db, const p2p::BackfillRequest& request,
                                                       std::chrono::steady_clock::time_point now) {
  if (!enabled_) {
    spdlog::warn("[tesmir_node] backfill: ignoring BackfillRequest (metered/disabled)");
    return {};
  }
  if (last_served_ && now - *last_served_ < kBackfillCooldown) {
    spdlog::warn("[tesmir_node] backfill: rate-limiting BackfillRequest (cooldown {}s)", kBackfillCooldown.count());
    return {};
  }
  last_served_ = now;
  BackfillAnswer plan = plan_backfill(db, request.known_tips);
  spdlog::info("[tesmir_node] backfill: responding to BackfillRequest total={} window={} batch_size={}", plan.total,
               plan.window, kBackfillBatchSize);
  return std::move(plan.batches);
}

}  // namespace tesmir::node
