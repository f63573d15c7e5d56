#pragma once
// Rejected vertices counted per delivering peer. A peer whose count reaches the limit is to be
// disconnected; an applied vertex of that peer clears its count. One map behind one mutex,
// shared by every copy of the handle (the inbound peer-message loop and the apply loop).
// Each operation is one map lookup or update under the lock; nothing waits while holding it.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tesmir::p2p {

inline constexpr std::uint32_t REJECTION_BUDGET_LIMIT = 64;
// Peers tracked at once. Fresh peer identities cost an attacker nothing, so the map must not
// grow with them without end; when it is full, one peer is forgotten for each newcomer: the
// least recently charged of those still below the limit, or, when every tracked peer is at
// the limit, the least recently charged of all. Everyone else keeps its count, so churning
// identities never resets the budget of the peer that is charged.
inline constexpr std::size_t REJECTION_BUDGET_MAX_PEERS = 65'536;

class RejectionBudget {
 public:
  explicit RejectionBudget(std::uint32_t limit = REJECTION_BUDGET_LIMIT,
                           std::size_t max_peers = REJECTION_BUDGET_MAX_PEERS);

  // Adds one to the peer's count (saturating); true when the count is now at or above the limit.
  bool record_rejection(std::string_view peer);
  // The peer's count, 0 when it has none.
  std::uint32_t rejections(std::string_view peer) const;
  // Forgets the peer's count.
  void reset(std::string_view peer);
  std::uint32_t limit() const { return limit_; }
  std::size_t tracked() const;

 private:
  struct Count {
    std::uint32_t n = 0;
    bool exhausted = false;
    std::list<std::string>::iterator at;  // in `below` or `exhausted`, by that flag
  };
  struct Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Count> counts;
    // Least recently charged first, one list per standing.
    std::list<std::string> below;
    std::list<std::string> exhausted;
  };
  std::shared_ptr<Shared> shared_;
  std::uint32_t limit_;
  std::size_t max_peers_;
};

}  // namespace tesmir::p2p
