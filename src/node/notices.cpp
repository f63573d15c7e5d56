// The notices cache holds only what a verified feed said: nothing of a document reaches the
// file, the mark or the log's counts before its signature verified under a built-in key, and
// the mark rises only with notices that are on disk.
#include "node/notices.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/http.hpp"
#include "node/log.hpp"
#include "node/runtime_impl.hpp"
#include "node/service.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

constexpr std::size_t kFeedSignatureBytes = 2420;
constexpr std::size_t kFeedKeyBytes = 1312;
constexpr std::int64_t kStaleAfterSeconds = 86'400;

// The deepest nesting of arrays and objects in a JSON text already known to be well formed,
// and where the first container at that depth opens.
struct Nesting {
  int depth = 0;
  std::size_t line = 1, column = 0;
};
Nesting feed_nesting(std::string_view text, int limit) {
  Nesting out;
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > out.depth) {
        out.depth = depth;
        out.line = line;
        out.column = column;
        if (depth >= limit) return out;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return out;
}

void write_notice_object(json::Writer& w, const OperatorNotice& n) {
  // Byte order of the member names.
  w.ch('{');
  w.key("body");
  w.string(n.body);
  w.ch(',');
  w.key("expires");
  w.i64(n.expires);
  w.ch(',');
  w.key("priority");
  w.string(n.priority);
  w.ch(',');
  w.key("published");
  w.i64(n.published);
  w.ch(',');
  w.key("seq");
  w.u64(n.seq);
  w.ch(',');
  w.key("title");
  w.string(n.title);
  w.ch('}');
}

// The pretty form of the cache file: two spaces per level, ": " after a name.
class Pretty {
 public:
  explicit Pretty(std::string& out) : out_(out), w_(out) {}
  void open(char c) {
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_ += c;
  }
  // The separator and indentation of the next member or element.
  void next() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    newline();
  }
  void name(std::string_view n) {
    next();
    w_.string(n);
    out_ += ": ";
  }
  json::Writer& writer() { return w_; }

 private:
  void newline() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }
  std::string& out_;
  json::Writer w_;
  std::vector<bool> first_;
};

// The pretty member writer of the integer members.
void pretty_serialize_field_i64(Pretty& p, std::string_view name, std::int64_t v) {
  p.name(name);
  p.writer().i64(v);
}

std::string too_large_text(std::uint64_t size) {
  return fmt::format("the response body ({} bytes or more) is over the {}-byte limit of a notices feed", size,
                     kNoticesBodyLimit);
}

// The outcome of one GET on the blocking pool.
struct Fetched {
  bool ok = false;
  bool stopped = false;  // the node began to stop while the request was in flight
  std::string body;   // ok
  std::string error;  // otherwise
};

bool poll_stopped(const PollerEnv& env) { return env.stop != nullptr && env.stop->load(std::memory_order_relaxed); }

}  // namespace

std::expected<NoticesFeed, std::string> decode_notices_feed(std::string_view body) {
  auto feed = json::decode<NoticesFeed>(body);
  if (!feed) return std::unexpected(feed.error().to_string());
  // The typed reading counts the levels it reads; skipped members count too, and a document
  // nested that deep is refused like any other.
  const Nesting n = feed_nesting(body, json::kDepthBudget);
  if (n.depth >= json::kDepthBudget)
    return std::unexpected(
        json::Error{std::string(json::code_text(json::Code::RecursionLimitExceeded)), n.line, n.column}.to_string());
  return std::move(*feed);
}

std::string feed_signing_bytes(const NoticesFeed& feed) {
  std::string out;
  json::Writer w(out);
  w.ch('{');
  w.key("feed_ts");
  w.i64(feed.feed_ts);
  w.ch(',');
  w.key("notices");
  w.ch('[');
  for (std::size_t i = 0; i < feed.notices.size(); ++i) {
    if (i) w.ch(',');
    write_notice_object(w, feed.notices[i]);
  }
  w.ch(']');
  w.ch('}');
  return out;
}

std::expected<void, NodeError> verify_feed_signature(const NoticesFeed& feed, std::string_view active_key_hex,
                                                     std::string_view reserve_key_hex) {
  const std::string message = feed_signing_bytes(feed);
  auto sig = crypto::hex_decode(feed.sig);
  if (!sig) return std::unexpected(context_hex_error(sig.error(), "feed signature is not valid hex"));
  if (sig->size() > kFeedSignatureBytes) return std::unexpected(NodeError::plain("invalid Dilithium2 signature bytes"));
  auto active = crypto::hex_decode(active_key_hex);
  if (!active) return std::unexpected(context_hex_error(active.error(), "FEED_PUBKEY_ACTIVE is not valid hex"));
  auto reserve = crypto::hex_decode(reserve_key_hex);
  if (!reserve) return std::unexpected(context_hex_error(reserve.error(), "FEED_PUBKEY_RESERVE is not valid hex"));
  if (active->size() != kFeedKeyBytes) return std::unexpected(NodeError::plain("FEED_PUBKEY_ACTIVE invalid"));
  if (reserve->size() != kFeedKeyBytes) return std::unexpected(NodeError::plain("FEED_PUBKEY_RESERVE invalid"));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  // Both keys are always tried, so the log says which of them signed.
  const bool by_active = crypto::mldsa44::verify(*active, bytes, *sig);
  const bool by_reserve = crypto::mldsa44::verify(*reserve, bytes, *sig);
  if (!by_active && !by_reserve)
    return std::unexpected(NodeError::plain("feed signature verification failed (tried ACTIVE and RESERVE keys)"));
  log::event(Level::Debug, kNoticesTarget, "feed signature verified",
             {Field("active", by_active), Field("reserve", by_reserve)});
  return {};
}

std::expected<void, NodeError> verify_feed_signature(const NoticesFeed& feed) {
  return verify_feed_signature(feed, service::NOTICES_FEED_ACTIVE_KEY_HEX, service::NOTICES_FEED_RESERVE_KEY_HEX);
}

std::string notices_cache_text(std::int64_t feed_ts, const std::vector<OperatorNotice>& notices, std::string_view sig) {
  std::string out;
  Pretty p(out);
  p.open('{');
  pretty_serialize_field_i64(p, "feed_ts", feed_ts);
  p.name("notices");
  if (notices.empty()) {
    out += "[]";
  } else {
    p.open('[');
    for (const OperatorNotice& n : notices) {
      p.next();
      p.open('{');
      p.name("seq");
      p.writer().u64(n.seq);
      p.name("title");
      p.writer().string(n.title);
      p.name("body");
      p.writer().string(n.body);
      p.name("priority");
      p.writer().string(n.priority);
      pretty_serialize_field_i64(p, "expires", n.expires);
      pretty_serialize_field_i64(p, "published", n.published);
      p.close('}');
    }
    p.close(']');
  }
  p.name("sig");
  p.writer().string(sig);
  p.close('}');
  return out;
}

asio::awaitable<void> fetch_notices(std::shared_ptr<NoticesPoller> poller, PollerEnv env) {
  bool fresh = false;
  for (const std::string& url : poller->feeds) {
    auto refuse = [&](std::string_view error) {
      log::event(Level::Warn, kNoticesTarget, "failed to fetch or verify feed", {Field("url", url), Field("error", error)});
    };
    if (!poller->client) {
      refuse(kOutboundSuppressedText);
      continue;
    }
    // The request blocks for up to its time-out: it runs on the blocking pool.
    auto get = [client = poller->client, &url, stop = env.stop]() -> asio::awaitable<Fetched> {
      Fetched f;
      // The status is not examined: a body that verifies is the feed, whatever the status.
      auto r = client->get(url, kNoticesBodyLimit, stop);
      if (!r) {
        f.stopped = r.error().kind == http::Failure::Kind::Stopped;
        f.error = r.error().kind == http::Failure::Kind::TooLarge ? too_large_text(r.error().size) : r.error().text;
        co_return f;
      }
      f.ok = true;
      f.body = std::move(r->body);
      co_return f;
    };
    Fetched fetched = co_await asio::co_spawn(env.blocking, get, asio::use_awaitable);
    // A poll cut short by the node's stop is no failure of the feed.
    if (fetched.stopped) co_return;
    if (!fetched.ok) {
      refuse(fetched.error);
      continue;
    }
    auto feed = decode_notices_feed(fetched.body);
    if (!feed) {
      refuse(feed.error());
      continue;
    }
    if (auto v = verify_feed_signature(*feed); !v) {
      refuse(v.error().message);
      continue;
    }
    log::event(Level::Info, kNoticesTarget, "feed verified",
               {Field("url", url), Field("feed_ts", static_cast<long long>(feed->feed_ts)),
                Field("notices", feed->notices.size())});

    auto guard = co_await poller->seq_lock.lock();
    const std::uint64_t mark = poller->highest_seq.load();
    std::vector<OperatorNotice> kept;
    for (OperatorNotice& n : feed->notices) {
      if (n.seq > mark) {
        kept.push_back(std::move(n));
        continue;
      }
      log::event(Level::Warn, kNoticesTarget, "rejecting notice with non-monotonic seq",
                 {Field("seq", n.seq), Field("highest", mark)});
    }
    const std::int64_t now = env.clock->wall_seconds();
    std::erase_if(kept, [&](const OperatorNotice& n) {
      if (n.expires >= now) return false;
      log::event(Level::Debug, kNoticesTarget, "filtering expired notice",
                 {Field("seq", n.seq), Field("expires", static_cast<long long>(n.expires))});
      return true;
    });
    // A verified feed with nothing new leaves the cache as it is: rewriting it would replace
    // notices still valid with an empty list. It still shows the feed is alive.
    if (kept.empty()) {
      fresh = true;
      continue;
    }
    std::uint64_t top = mark;
    for (const OperatorNotice& n : kept) top = std::max(top, n.seq);
    const std::string text = notices_cache_text(feed->feed_ts, kept, feed->sig);
    auto write = [path = poller->cache_path, &text]() -> asio::awaitable<std::string> {
      auto w = core::write_file_atomic(path, text, 0600);
      co_return w ? std::string() : w.error();
    };
    const std::string failed = co_await asio::co_spawn(env.blocking, write, asio::use_awaitable);
    if (!failed.empty()) {
      // The mark stays: notices that never reached the file pass again at the next poll.
      log::event(Level::Error, kNoticesTarget, "failed to process feed", {Field("url", url), Field("error", failed)});
      continue;
    }
    poller->highest_seq.store(top);
    log::event(Level::Info, kNoticesTarget, "notices cached",
               {Field("notices", kept.size()), Field("cache", poller->cache_path.string())});
    fresh = true;
  }
  if (fresh) {
    std::lock_guard lk(poller->fresh_m);
    poller->last_fresh = env.clock->wall_now();
  }
}

asio::awaitable<void> run_notices_poller(std::shared_ptr<NoticesPoller> poller, PollerEnv env) {
  TaskClock& clock = *env.clock;
  const auto delay = std::chrono::seconds(clock.random_upto(119));
  if (!co_await clock.sleep_for(delay)) co_return;
  Interval ticks(clock, std::chrono::seconds(900));
  for (;;) {
    if (!co_await ticks.tick()) co_return;
    co_await fetch_notices(poller, env);
    if (poll_stopped(env)) co_return;
    const auto fresh = poller->fresh();
    if (!fresh) {
      log::event(Level::Warn, kNoticesTarget, "no fresh feed ever received");
      continue;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now() - *fresh).count();
    if (age > kStaleAfterSeconds)
      log::event(Level::Error, kNoticesTarget, "OPERATOR STALENESS ALARM: no fresh verified feed in >24 hours",
                 {Field("age_hours", static_cast<long long>(age / 3600))});
  }
}

void spawn_notices_poller(Runtime& rt, std::vector<std::string> feeds, std::shared_ptr<const http::Client> client,
                          std::filesystem::path cache_path, std::shared_ptr<TaskClock> clock) {
  auto poller = std::make_shared<NoticesPoller>();
  poller->feeds = std::move(feeds);
  poller->client = std::move(client);
  poller->cache_path = std::move(cache_path);
  // The requests run on threads the node's stop joins: the stop cuts them short.
  PollerEnv env{std::move(clock), rt.impl().blocking.get_executor(), &rt.stop_flag()};
  asio::co_spawn(asio::make_strand(rt.impl().workers), run_notices_poller(std::move(poller), std::move(env)),
                 asio::detached);
}

}  // namespace tesmir::node
