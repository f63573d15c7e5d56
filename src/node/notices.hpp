#pragma once
// The maker's signed operator-notices feed: one poll over the configured URLs (fetch, decode,
// verify under the built-in ACTIVE or RESERVE key, drop the notices that are not newer than
// the mark or have expired, cache the rest for tesmir_getOperatorNotices) and the poller task
// that runs one every 900 seconds and raises the staleness alarm. Nothing of a feed is used
// before its signature verified. Task code only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "node/error_report.hpp"
#include "node/task_clock.hpp"

namespace tesmir::node {

namespace http {
class Client;
}
class Runtime;

inline constexpr std::string_view kNoticesTarget = "tesmir_node::fleet_comms::notices";
inline constexpr std::uint64_t kNoticesTimeoutSeconds = 10;
// A feed is a few kilobytes; a body past this is refused before it is decoded.
inline constexpr std::size_t kNoticesBodyLimit = 1 << 20;
inline constexpr std::string_view kOutboundSuppressedText = "outbound suppressed (--offline/--no-telemetry)";

struct OperatorNotice {
  std::uint64_t seq = 0;
  std::string title;
  std::string body;
  std::string priority;
  std::int64_t expires = 0;
  std::int64_t published = 0;
  TESMIR_FIELDS(OperatorNotice, seq, title, body, priority, expires, published)
};

struct NoticesFeed {
  std::int64_t feed_ts = 0;
  std::vector<OperatorNotice> notices;
  std::string sig;
  TESMIR_FIELDS(NoticesFeed, feed_ts, notices, sig)
};

// A response body as a feed document: an object (members in any order, others skipped) or
// an array of the members in order; arrays and objects nest fewer than 128 levels, skipped
// members included. The error is the decoder's text.
std::expected<NoticesFeed, std::string> decode_notices_feed(std::string_view body);

// The bytes the signature covers: {"feed_ts":..,"notices":[..]} with the members of every
// object in byte order of their names, compact, rebuilt from the decoded values.
std::string feed_signing_bytes(const NoticesFeed& feed);

// The check of the feed's signature under the two keys (hexadecimal public keys).
std::expected<void, NodeError> verify_feed_signature(const NoticesFeed& feed, std::string_view active_key_hex,
                                                     std::string_view reserve_key_hex);
// The same under the keys built into the node.
std::expected<void, NodeError> verify_feed_signature(const NoticesFeed& feed);

// The cache file's content: the pretty form of feed_ts, the given notices and sig.
std::string notices_cache_text(std::int64_t feed_ts, const std::vector<OperatorNotice>& notices, std::string_view sig);

// The context of the polls, shared by start-up and the poller task.
struct NoticesPoller {
  std::vector<std::string> feeds;
  std::filesystem::path cache_path;
  std::shared_ptr<const http::Client> client;  // none when the outbound gate gave none

  AsyncLock seq_lock;  // held from the sequence filter until the cache file is written
  // Changed only under seq_lock; atomic so that it can be looked at from outside a poll.
  std::atomic<std::uint64_t> highest_seq{0};

  std::mutex fresh_m;
  std::optional<TaskClock::Wall> last_fresh;  // guarded by fresh_m

  std::uint64_t highest() const { return highest_seq.load(); }
  std::optional<TaskClock::Wall> fresh() {
    std::lock_guard lk(fresh_m);
    return last_fresh;
  }
};

// What the poll needs besides its context: the clock and the blocking pool that the HTTP
// requests and file writes run on.
struct PollerEnv {
  std::shared_ptr<TaskClock> clock;
  asio::any_io_executor blocking;
  // Once raised, a request in flight is abandoned and the poll ends without a word.
  const std::atomic<bool>* stop = nullptr;
};

// One poll of every URL. Failures are logged per URL; none is returned.
asio::awaitable<void> fetch_notices(std::shared_ptr<NoticesPoller> poller, PollerEnv env);

// The task body: a random delay of 0 to 119 seconds, then a poll every 900 seconds and the
// staleness check after each. Ends only when the clock stops.
asio::awaitable<void> run_notices_poller(std::shared_ptr<NoticesPoller> poller, PollerEnv env);

// Builds the context and starts the task on the runtime; returns at once.
void spawn_notices_poller(Runtime& rt, std::vector<std::string> feeds, std::shared_ptr<const http::Client> client,
                          std::filesystem::path cache_path, std::shared_ptr<TaskClock> clock);

}  // namespace tesmir::node
