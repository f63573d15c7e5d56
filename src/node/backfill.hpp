#pragma once
// Answering a peer that has fallen behind: the stored vertices it lacks, parents before
// children, shallowest first, in batches of 8. One answer is at most 512 vertices, whatever the
// request names; the requester asks again from what the last batch says remains.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/types.hpp"
#include "p2p/messages.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

inline constexpr std::size_t kBackfillWindow = 512;
inline constexpr std::size_t kBackfillBatchSize = 8;
inline constexpr std::chrono::seconds kBackfillCooldown{2};

struct BackfillItem {
  TxId id;
  std::vector<TxId> parents;
  std::uint64_t depth = 0;
};

// Positions into `items`, at most `limit`, in a topological order that takes the shallowest
// available vertex first and breaks ties by id, then position. Parents outside the list, a
// repeated parent and a vertex naming itself impose nothing; vertices on a parent cycle never
// come out.
std::vector<std::size_t> backfill_collect_batch(std::span<const BackfillItem> items, std::size_t limit);

struct BackfillAnswer {
  std::uint64_t total = 0;   // candidates: stored vertices outside the requester's ancestry
  std::uint64_t window = 0;  // vertices sent in this answer
  std::vector<p2p::BackfillBatch> batches;
};

// The answer to `known_tips` from the store's vertices (unreadable entries are skipped).
BackfillAnswer plan_backfill(const state::StateDb& db, std::span<const TxId> known_tips);

// The serving side of the inbound loop: off when the node is metered, one answer per two
// seconds for all peers together.
class BackfillServer {
 public:
  explicit BackfillServer(bool enabled) : enabled_(enabled) {}
  // The batches to send, in order (empty when refused or nothing is missing); logs as it goes.
  std::vector<p2p::BackfillBatch> answer(const state::StateDb& db, const p2p::BackfillRequest& request,
                                         std::chrono::steady_clock::time_point now);

 private:
  bool enabled_;
  std::optional<std::chrono::steady_clock::time_point> last_served_;
};

}  // namespace tesmir::node
