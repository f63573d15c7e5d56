#pragma once
// Asking peers for the parent a held vertex lacks. Without an ask, a vertex parked for a
// missing parent waits for a tip announcement, which nothing sends between peers whose tips
// were equal at the last one: a node that missed one vertex (its store failed while the vertex
// came, a queue was past its bound, the vertex was lost on its way) would hold every later
// child of it until a new connection. So each missing id is asked for with RequestVertex. The
// ask is a message on the chain's topic like any other, which reaches every peer, the one that
// sent the child among them (there is no request to one peer); whoever stores the vertex
// answers with it, and it comes back as a vertex like any other. When an asked-for parent
// lacks a parent in turn, the gap is deeper than one vertex: a BackfillRequest from the
// node's tips then asks for the whole of it at once.
//
// Every ask reaches every peer and makes each of them read its store, so asks are paced:
//  - an id is asked for at most once at a time: first a moment after its child was held (a
//    parent still on its way needs no ask; the parent of an asked-for parent is asked for at
//    once, since nothing else brings it), then again after a wait that starts past gossip's
//    memory of a message and the answerer's repeat window (an answer within them is refused as
//    bytes already seen, by the answerer and by this node) and doubles up to a bound, at most
//    kParentAsks times in all;
//  - all asks together keep to the vertex reads a peer gives one source in a second, so that
//    a peer refuses none of them for the rate alone, and a back-fill request goes at most once
//    per kParentBackfillInterval, well inside a peer's share of back-fill answers;
//  - the asks due are shared among the peers that sent the children, the one served longest
//    ago first, so that a peer sending children of parents nobody has holds back no ask for
//    another's; the ids wanted are bounded, and past the bound a new one takes the place of the
//    oldest of the peer that gave the most.
//
// Owned by the apply loop alone; no lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "node/backfill.hpp"
#include "node/vertex_origins.hpp"

namespace tesmir::node {

// The first ask, after the child was held (unless that child was itself asked for).
inline constexpr std::chrono::milliseconds kParentAskDelay{1'000};
// The wait after the first ask: past the answerer's repeat window and gossip's memory of the
// answer (5 s, forgotten at the heartbeat after), doubled after each later ask up to the bound.
inline constexpr std::chrono::milliseconds kParentAskRetry{std::chrono::seconds(kVertexRepeatWindow) +
                                                           std::chrono::seconds(1)};
inline constexpr std::chrono::milliseconds kParentAskRetryMax{60'000};
inline constexpr unsigned kParentAsks = 6;
// Asks in any one second: the reads a peer gives one source in a second.
inline constexpr std::size_t kParentAsksPerSecond = kVertexAnswersPerSource;
inline constexpr std::chrono::seconds kParentBackfillInterval{10};
inline constexpr std::size_t kParentWants = 1'024;

// What is to be sent now.
struct ParentAsk {
  TxId id;
  std::string peer;      // the peer that sent the first child held for it
  unsigned attempt = 1;  // this ask's place among the id's asks
};
struct ParentAsks {
  std::vector<ParentAsk> vertices;  // one RequestVertex each
  bool backfill = false;            // a BackfillRequest from the node's tips
};

class ParentAsker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ParentAsker(std::size_t max_wants = kParentWants) : max_wants_(max_wants) {}

  // A vertex `peer` sent was held for the missing parent `id`; `deep` when that vertex was itself
  // wanted (an asked-for parent that lacks a parent in turn). Nothing when `id` is wanted already.
  void want(const TxId& id, std::string_view peer, bool deep, TimePoint now);
  // The vertex `id` came (it was applied, held, or is stored): it is asked for no more. Whether
  // it was wanted.
  bool settle(const TxId& id);
  // The asks due at `now`, within the pace; each counts as sent. An id whose last wait has run
  // out is given up.
  ParentAsks take_due(TimePoint now);
  // When take_due next has something to do: the earliest wait's end, or the next room in the
  // pace when that is later. Nothing when no id is wanted.
  std::optional<TimePoint> next_due() const;

  std::size_t wanted() const { return wants_.size(); }
  bool wants(const TxId& id) const { return wants_.contains(id.bytes); }
  // Since the asker was made: RequestVertex and BackfillRequest asks handed out, ids given up
  // after their last ask, and ids put out by the bound.
  std::uint64_t vertex_asks() const { return vertex_asks_; }
  std::uint64_t backfill_asks() const { return backfill_asks_; }
  std::uint64_t given_up() const { return given_up_; }
  std::uint64_t put_out() const { return put_out_; }

 private:
  struct Want {
    std::string peer;
    TimePoint due{};
    std::uint64_t seq = 0;  // the order of the wants' arrival
    unsigned asks = 0;
    bool deep = false;
  };
  struct PeerWants {
    std::size_t count = 0;
    std::optional<TimePoint> served;  // its last ask
  };
  using Schedule = std::set<std::pair<TimePoint, Bytes32>>;

  void erase(std::unordered_map<Bytes32, Want, Key32Hash>::iterator it);
  // The wait after the `asks`-th ask.
  static std::chrono::steady_clock::duration wait_after(unsigned asks);

  std::size_t max_wants_;
  std::unordered_map<Bytes32, Want, Key32Hash> wants_;
  Schedule schedule_;
  std::map<std::string, PeerWants, std::less<>> peers_;
  std::uint64_t next_seq_ = 0;
  std::deque<TimePoint> recent_;  // the asks of the last second, oldest first
  std::optional<TimePoint> last_backfill_;
  std::uint64_t vertex_asks_ = 0;
  std::uint64_t backfill_asks_ = 0;
  std::uint64_t given_up_ = 0;
  std::uint64_t put_out_ = 0;
};

}  // namespace tesmir::node
