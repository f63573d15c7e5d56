#pragma once
// How many log lines one peer's messages may cause. A peer can send tens of thousands of
// messages a second, and a line for each would let it fill the operator's disks and bury
// everything else: each peer gets a few lines per window, the lines past its share are only
// counted, and the count is handed back once the window has closed, for one summary line.
// The peers tracked are bounded; the one heard from least recently goes first (with its
// summary). Not locked: each loop keeps its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tesmir::p2p {

struct LogLimitSettings {
  std::size_t lines_per_window = 10;
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  std::size_t max_peers = 1024;
};

struct SuppressedLines {
  std::string peer;
  std::uint64_t count = 0;
};

class PeerLogLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit PeerLogLimit(LogLimitSettings settings = {}) : settings_(settings) {}

  // Whether a line caused by `peer` may be written now; when not, it is counted.
  bool allow(std::string_view peer, TimePoint now);
  // The counts of the windows that have closed with lines suppressed (and of peers no longer
  // tracked), each once; the caller writes one summary line for each.
  std::vector<SuppressedLines> take_summaries(TimePoint now);

  const LogLimitSettings& settings() const { return settings_; }
  std::size_t tracked() const { return peers_.size(); }

 private:
  struct Window {
    TimePoint start;
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
    std::list<std::string>::iterator at;
  };
  LogLimitSettings settings_;
  std::unordered_map<std::string, Window> peers_;
  std::list<std::string> order_;  // least recently heard first
  std::vector<SuppressedLines> closed_;
  TimePoint next_sweep_{};
  void sweep(TimePoint now);
};

}  // namespace tesmir::p2p
