#pragma once
// How many log lines outside input may cause, for the whole node. Peers and RPC clients can
// send tens of thousands of refused messages a second, and identities and connections cost
// them nothing: a line for each, or a share for each identity, would let them fill the
// operator's disks and bury everything else. So every line about what an outsider sent draws
// from two shares of one window: its source's (the address group it came from, see
// address_group.hpp) and the node's. A line past either is only counted; the counts of a
// window that has closed are handed out once, for one summary line.
//
// Shared by the network loop, the inbound and apply loops and the RPC server: locked, and
// locked only for one decision. Peers are known to the log by their id; the network binds
// each id to the group of the address it came from (the bindings are bounded, the oldest
// forgotten first, and an id not bound draws from one share of its own).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tesmir {

struct LogBudgetSettings {
  std::size_t lines_per_source = 5;   // for one address group, each window
  std::size_t lines_per_window = 20;  // for the node, each window
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  std::size_t max_sources = 1024;       // groups counted apart in one window; the rest share one
  std::size_t max_bound_peers = 4096;   // peer ids whose group is remembered
};

// What a closed window held back (several windows' worth when nobody asked in between).
struct LogBudgetSummary {
  std::uint64_t suppressed = 0;
  std::size_t sources = 0;         // groups with lines held back
  std::string top_source;          // the group with the most of them
  std::uint64_t top_suppressed = 0;
};

// The group of lines whose source is not known, and of the groups past `max_sources`.
inline constexpr std::string_view kUnknownLogSource = "unknown";
inline constexpr std::string_view kOtherLogSources = "other";

class LogBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LogBudget(LogBudgetSettings settings = {}) : settings_(settings) {}

  // Whether a line caused by input from `group` may be written now; when not, it is counted.
  bool allow(std::string_view group, TimePoint now);
  // The same for a line about a peer, drawn from the group its id is bound to.
  bool allow_peer(std::string_view peer, TimePoint now);
  // Counts a line held back by a rule of the caller's own (a repeat), for the summary.
  void count_suppressed(std::string_view group, TimePoint now);

  void bind_peer(std::string_view peer, std::string_view group);
  std::string group_of_peer(std::string_view peer) const;

  // The counts of the windows closed since the last call, once; nothing when none held a
  // line back.
  std::optional<LogBudgetSummary> take_summary(TimePoint now);

  const LogBudgetSettings& settings() const { return settings_; }

 private:
  struct Share {
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };
  Share& share_of(std::string_view group);
  void roll(TimePoint now);
  std::string group_locked(std::string_view peer) const;

  LogBudgetSettings settings_;
  mutable std::mutex mu_;
  bool started_ = false;
  TimePoint window_start_{};
  std::size_t written_ = 0;
  std::uint64_t suppressed_ = 0;
  std::unordered_map<std::string, Share> shares_;
  std::optional<LogBudgetSummary> pending_;
  struct Binding {
    std::string group;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Binding> peers_;
  std::list<std::string> peer_order_;  // least recently bound first
};

// The summary line's fields, for the few places that write it.
std::string log_budget_summary_text(const LogBudgetSummary& s, const LogBudgetSettings& settings);

}  // namespace tesmir
