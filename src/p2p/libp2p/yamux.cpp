#include "p2p/libp2p/yamux.hpp"

#include "p2p/libp2p/memory.hpp"
#include "p2p/libp2p/task_group.hpp"
#include "p2p/libp2p/yamux_signal.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace tesmir::libp2p {

namespace {

constexpr std::uint64_t kMaxWindow = 0xFFFFFFFFull;
// A stream's receive buffer keeps at most this much capacity once it has been read empty, and
// the writer's batch at most this much between writes: a burst does not stay allocated.
constexpr std::size_t kKeptCapacity = 64 * 1024;
constexpr std::size_t kKeptBatch = 256 * 1024;

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Grows a byte buffer without zeroing what a read is about to overwrite.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::array<std::uint8_t, kYamuxHeaderSize> encode_yamux_header(const YamuxHeader& h) {
  std::array<std::uint8_t, kYamuxHeaderSize> b{};
  b[0] = h.version;
  b[1] = static_cast<std::uint8_t>(h.type);
  put_be16(&b[2], h.flags);
  put_be32(&b[4], h.stream_id);
  put_be32(&b[8], h.length);
  return b;
}

Expected<YamuxHeader> decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize> b) {
  if (b[0] != 0) return fail(ErrorKind::Protocol, "yamux: unsupported version " + std::to_string(b[0]));
  if (b[1] > 3) return fail(ErrorKind::Protocol, "yamux: unknown frame type " + std::to_string(b[1]));
  YamuxHeader h;
  h.version = b[0];
  h.type = static_cast<YamuxType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = get_be32(&b[4]);
  h.length = get_be32(&b[8]);
  return h;
}

struct YamuxStreamState {
  YamuxStreamState(const asio::any_io_executor& ex, std::uint32_t id_, std::uint32_t window)
      : id(id_), recv_window(window), readable(ex), writable(ex) {}
  std::uint32_t id;
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> buf;  // received and not yet read, from `head`
  std::size_t head = 0;
  std::uint32_t recv_window;      // bytes the peer may still send us
  std::uint64_t send_window = kYamuxInitialWindow;
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool handle_gone = false;       // nobody reads any more: data is dropped on arrival
  bool in_table = true;
  // Bytes at the end of `buf` the reader is still filling from the connection; not readable yet.
  std::size_t filling = 0;
  AsyncSignal readable;
  AsyncSignal writable;
  std::size_t buffered() const { return buf.size() - head - filling; }
};

struct PendingPing {
  std::chrono::steady_clock::time_point sent;
  std::optional<std::chrono::nanoseconds> rtt;
};

struct YamuxSession::Impl {
  Impl(asio::any_io_executor ex_, std::unique_ptr<ByteStream> ch, YamuxRole role_, YamuxConfig cfg_)
      : ex(ex_), channel(std::move(ch)), role(role_), cfg(cfg_), accept_sig(ex), out_sig(ex),
        drained_sig(ex), ping_sig(ex), guard(ex) {
    cfg.receive_window = std::max(cfg.receive_window, kYamuxInitialWindow);
    cfg.max_frame_payload = std::max<std::size_t>(cfg.max_frame_payload, 1);
    next_id = role == YamuxRole::Client ? 1 : 2;
    rbuf.resize(64 * 1024);
    if (cfg.memory) cfg.memory->sessions_.push_back(this);
  }
  ~Impl() { leave_memory(); }

  // ---- the node-wide bound on unread data ----

  void add_unread(std::size_t n) {
    unread += n;
    if (in_memory()) cfg.memory->unread_ += n;
  }
  void sub_unread(std::size_t n) {
    unread -= n;
    if (in_memory()) cfg.memory->unread_ -= n;
  }
  bool in_memory() const { return cfg.memory && !left_memory; }
  // An ended session's leftovers are no longer counted: its streams only drain or go.
  void leave_memory() {
    if (!in_memory()) return;
    left_memory = true;
    cfg.memory->unread_ -= unread;
    std::erase(cfg.memory->sessions_, static_cast<void*>(this));
    // What it still holds goes when its streams go.
    cfg.memory->released(unread);
  }

  // Makes room for `n` more unread bytes by ending the sessions that hold the most; false when
  // this session was the worst and has been ended.
  bool make_room(std::size_t n) {
    if (!in_memory()) return true;
    YamuxMemory& mem = *cfg.memory;
    while (mem.unread_ + n > mem.cap_) {
      Impl* worst = this;
      std::size_t worst_unread = unread + n;
      for (void* p : mem.sessions_) {
        auto* other = static_cast<Impl*>(p);
        if (other != this && other->unread > worst_unread) {
          worst = other;
          worst_unread = other->unread;
        }
      }
      worst->overflow();
      if (worst == this) return false;
    }
    return true;
  }

  void overflow() {
    std::shared_ptr<YamuxMemory> mem = cfg.memory;
    auto all = streams;
    end(Error{ErrorKind::Protocol, "yamux: unread data of all sessions reached " + std::to_string(mem->cap_) +
                                       " bytes and this peer held the most"},
        YamuxGoAway::InternalError);
    ++mem->ended_;
    // Nothing will be read from this session any more: its buffers go now, except one a read
    // from the connection is still filling, which goes with its stream.
    std::size_t dropped = 0;
    auto drop = [&](const std::shared_ptr<YamuxStreamState>& st) {
      if (st->filling != 0) return;
      const std::size_t n = st->buf.size() - st->head;
      dropped += n;
      unread -= n;
      decltype(st->buf)().swap(st->buf);
      st->head = 0;
    };
    for (auto& [id, st] : all) drop(st);
    for (auto& st : backlog) drop(st);
    mem->released(dropped);
  }

  asio::any_io_executor ex;
  std::unique_ptr<ByteStream> channel;
  YamuxRole role;
  YamuxConfig cfg;
  std::uint64_t next_id;
  std::unordered_map<std::uint32_t, std::shared_ptr<YamuxStreamState>> streams;
  std::deque<std::shared_ptr<YamuxStreamState>> backlog;
  AsyncSignal accept_sig;
  std::vector<std::uint8_t> out;  // frames waiting for the writer
  AsyncSignal out_sig;
  AsyncSignal drained_sig;
  std::size_t unread = 0;  // received on all streams and not yet read
  bool left_memory = false;
  std::uint32_t next_ping = 1;
  std::unordered_map<std::uint32_t, PendingPing> pings;
  AsyncSignal ping_sig;
  asio::steady_timer guard;
  std::weak_ptr<YamuxSession> owner;  // the session this is the state of, for handlers that may outlive it
  bool started = false;
  bool ended = false;             // no further user operations; streams have failed
  bool flush_then_close = false;  // the writer closes the channel once `out` is written
  bool channel_closed = false;
  bool goaway_received = false;
  std::optional<Error> reason;
  std::function<void(const Error&)> closed_fn;
  // Buffered reading of the channel.
  std::vector<std::uint8_t> rbuf;
  std::size_t rhead = 0, rtail = 0;

  void frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
             std::span<const std::uint8_t> payload = {}) {
    if (channel_closed || (ended && !flush_then_close)) return;
    auto h = encode_yamux_header({0, type, flags, id, length});
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    out_sig.notify();
  }

  // A control frame (answer or credit). A peer that keeps us answering while it never reads
  // is dropped instead of letting the queue grow.
  void control(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    if (out.size() + kYamuxHeaderSize > cfg.write_hard_limit) {
      end(Error{ErrorKind::Protocol, "yamux: peer is not reading"}, std::nullopt);
      return;
    }
    frame(type, flags, id, length);
  }

  void close_channel() {
    if (channel_closed) return;
    channel_closed = true;
    guard.cancel();
    channel->abort();
    out_sig.notify();
  }

  // Ends the session: streams, accepters and pingers fail with `why`. With a go-away code the
  // go-away is written first, bounded by a short guard in case the peer does not read.
  void end(Error why, std::optional<YamuxGoAway> goaway) {
    if (ended) {
      if (!goaway) close_channel();
      return;
    }
    ended = true;
    reason = why;
    leave_memory();
    for (auto& [id, st] : streams) {
      st->in_table = false;
      st->readable.notify();
      st->writable.notify();
    }
    streams.clear();
    for (auto& st : backlog) {
      st->readable.notify();
      st->writable.notify();
    }
    accept_sig.notify();
    ping_sig.notify();
    drained_sig.notify();
    if (goaway && !channel_closed) {
      flush_then_close = true;
      frame(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(*goaway));
      guard.expires_after(std::chrono::seconds(2));
      // Cancelling the guard (here or by freeing the session) does not stop a handler that is
      // already due: it runs with no error after the session may be gone, so it finds the
      // session through a weak owner rather than `this`.
      guard.async_wait([owner = owner](boost::system::error_code ec) {
        if (ec) return;
        if (auto session = owner.lock()) session->impl_->close_channel();
      });
    } else {
      close_channel();
    }
    if (closed_fn) {
      auto fn = std::move(closed_fn);
      asio::post(ex, [fn = std::move(fn), why]() { fn(why); });
    }
  }

  void protocol_error(std::string text) { end(Error{ErrorKind::Protocol, "yamux: " + text}, YamuxGoAway::ProtocolError); }

  void forget(const std::shared_ptr<YamuxStreamState>& st) {
    if (!st->in_table) return;
    st->in_table = false;
    streams.erase(st->id);
  }

  void maybe_forget(const std::shared_ptr<YamuxStreamState>& st) {
    if (st->reset || (st->local_fin && st->remote_fin)) forget(st);
  }

  std::shared_ptr<YamuxStreamState> find(std::uint32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Gives the peer more credit once at least half the window has been read.
  void credit(YamuxStreamState& st) {
    if (st.remote_fin || st.reset || ended || !st.in_table) return;
    std::uint64_t outstanding = std::uint64_t{st.recv_window} + (st.buf.size() - st.head);
    if (outstanding >= cfg.receive_window) return;
    std::uint32_t grant = static_cast<std::uint32_t>(cfg.receive_window - outstanding);
    if (grant < cfg.receive_window / 2) return;
    st.recv_window += grant;
    control(YamuxType::WindowUpdate, 0, st.id, grant);
  }

  // ---- reading frames ----

  asio::awaitable<Expected<void>> read_into(std::span<std::uint8_t> dst) {
    std::size_t got = 0;
    while (got < dst.size()) {
      if (rhead < rtail) {
        std::size_t n = std::min(dst.size() - got, rtail - rhead);
        std::memcpy(dst.data() + got, rbuf.data() + rhead, n);
        rhead += n;
        got += n;
        continue;
      }
      rhead = rtail = 0;
      std::size_t want = dst.size() - got;
      // Large payloads go straight to their destination; small reads are batched.
      bool direct = want >= rbuf.size();
      std::span<std::uint8_t> into = direct ? dst.subspan(got) : std::span(rbuf);
      Expected<std::size_t> r = co_await channel->read_some(into);
      if (!r) co_return std::unexpected(r.error());
      if (direct) {
        got += *r;
      } else {
        rtail = *r;
      }
    }
    co_return Expected<void>{};
  }

  asio::awaitable<Expected<void>> skip(std::size_t n) {
    std::array<std::uint8_t, 4096> sink;
    while (n > 0) {
      std::size_t k = std::min(n, sink.size());
      auto r = co_await read_into(std::span(sink.data(), k));
      if (!r) co_return r;
      n -= k;
    }
    co_return Expected<void>{};
  }

  bool remote_parity(std::uint32_t id) const {
    bool odd = id % 2 == 1;
    return role == YamuxRole::Client ? !odd : odd;
  }

  // Handles one data or window-update frame; false when the session has ended.
  asio::awaitable<bool> stream_frame(const YamuxHeader& h) {
    if (h.stream_id == 0) {
      protocol_error("stream frame on the session id");
      co_return false;
    }
    auto st = find(h.stream_id);
    if (h.flags & yamux_flag::Syn) {
      if (st) {
        protocol_error("stream " + std::to_string(h.stream_id) + " opened twice");
        co_return false;
      }
      if (!remote_parity(h.stream_id)) {
        protocol_error("peer opened stream " + std::to_string(h.stream_id) + " of our numbering");
        co_return false;
      }
      if (ended || streams.size() >= cfg.max_streams || backlog.size() >= cfg.accept_backlog) {
        control(YamuxType::WindowUpdate, yamux_flag::Rst, h.stream_id, 0);
      } else {
        st = std::make_shared<YamuxStreamState>(ex, h.stream_id, cfg.receive_window);
        streams.emplace(h.stream_id, st);
        backlog.push_back(st);
        control(YamuxType::WindowUpdate, yamux_flag::Ack, h.stream_id, cfg.receive_window - kYamuxInitialWindow);
        accept_sig.notify();
      }
    }
    if (h.type == YamuxType::Data && h.length > 0) {
      if (st) {
        if (h.length > st->recv_window) {
          protocol_error("data frame of " + std::to_string(h.length) + " bytes beyond the receive window of " +
                         std::to_string(st->recv_window));
          co_return false;
        }
        st->recv_window -= h.length;
        if (st->handle_gone || st->reset) {
          auto r = co_await skip(h.length);
          if (!r) { end(r.error(), std::nullopt); co_return false; }
        } else {
          if (st->head > 0 && st->head == st->buf.size()) {
            st->buf.clear();
            st->head = 0;
          } else if (st->head > st->buf.size() / 2) {
            st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<std::ptrdiff_t>(st->head));
            st->head = 0;
          }
          if (unread + h.length > cfg.max_unread) {
            end(Error{ErrorKind::Protocol, "yamux: peer's unread data exceeds " + std::to_string(cfg.max_unread) +
                                               " bytes across its streams"},
                YamuxGoAway::InternalError);
            co_return false;
          }
          if (!make_room(h.length)) co_return false;
          add_unread(h.length);
          std::size_t at = st->buf.size();
          st->buf.resize(at + h.length);
          st->filling = h.length;
          auto r = co_await read_into(std::span(st->buf.data() + at, h.length));
          st->filling = 0;
          if (!r) { end(r.error(), std::nullopt); co_return false; }
          if (st->handle_gone) {
            sub_unread(st->buf.size() - st->head);
            decltype(st->buf)().swap(st->buf);
            st->head = 0;
          }
          st->readable.notify();
        }
      } else {
        // A stream we refused or already forgot: the peer may still use the credit it had.
        if (h.length > cfg.receive_window) {
          protocol_error("data frame of " + std::to_string(h.length) + " bytes for an unknown stream");
          co_return false;
        }
        auto r = co_await skip(h.length);
        if (!r) { end(r.error(), std::nullopt); co_return false; }
      }
    } else if (h.type == YamuxType::WindowUpdate && st) {
      std::uint64_t w = st->send_window + h.length;
      if (w > kMaxWindow) {
        protocol_error("window update overflows the send window");
        co_return false;
      }
      st->send_window = w;
      st->writable.notify();
    }
    if (st) {
      if (h.flags & yamux_flag::Rst) {
        st->reset = true;
        forget(st);
        st->readable.notify();
        st->writable.notify();
      } else if (h.flags & yamux_flag::Fin) {
        st->remote_fin = true;
        maybe_forget(st);
        st->readable.notify();
      }
    }
    co_return !ended;
  }

  asio::awaitable<void> reader(std::shared_ptr<YamuxSession> keep) {
    (void)keep;
    std::array<std::uint8_t, kYamuxHeaderSize> hb;
    while (!ended) {
      auto r = co_await read_into(std::span(hb));
      if (!r) {
        end(r.error(), std::nullopt);
        break;
      }
      auto h = decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize>(hb));
      if (!h) {
        end(h.error(), YamuxGoAway::ProtocolError);
        break;
      }
      switch (h->type) {
        case YamuxType::Data:
        case YamuxType::WindowUpdate:
          if (!co_await stream_frame(*h)) co_return;
          break;
        case YamuxType::Ping:
          if (h->stream_id != 0) {
            protocol_error("ping on a stream id");
            co_return;
          }
          if (h->flags & yamux_flag::Syn) {
            control(YamuxType::Ping, yamux_flag::Ack, 0, h->length);
          } else if (h->flags & yamux_flag::Ack) {
            auto it = pings.find(h->length);
            if (it != pings.end() && !it->second.rtt) {
              it->second.rtt = std::chrono::steady_clock::now() - it->second.sent;
              ping_sig.notify();
            }
          }
          break;
        case YamuxType::GoAway:
          if (h->stream_id != 0) {
            protocol_error("go-away on a stream id");
            co_return;
          }
          goaway_received = true;
          break;
      }
    }
  }

  asio::awaitable<void> writer(std::shared_ptr<YamuxSession> keep) {
    (void)keep;
    std::vector<std::uint8_t> batch;
    while (!channel_closed) {
      if (out.empty()) {
        if (flush_then_close) {
          close_channel();
          break;
        }
        co_await out_sig.wait();
        continue;
      }
      batch.clear();
      if (batch.capacity() > kKeptBatch) std::vector<std::uint8_t>().swap(batch);
      batch.swap(out);
      drained_sig.notify();
      auto r = co_await channel->write_all(batch);
      if (!r) {
        end(r.error(), std::nullopt);
        break;
      }
    }
  }
};

// ---- session ----

std::shared_ptr<YamuxSession> YamuxSession::create(asio::any_io_executor ex, std::unique_ptr<ByteStream> channel,
                                                   YamuxRole role, YamuxConfig config) {
  std::shared_ptr<YamuxSession> s(new YamuxSession());
  s->impl_ = std::make_unique<Impl>(ex, std::move(channel), role, config);
  s->impl_->owner = s;
  return s;
}

YamuxSession::~YamuxSession() = default;

void YamuxSession::start() {
  if (impl_->started) return;
  impl_->started = true;
  if (const auto& tasks = impl_->cfg.tasks) {
    tasks->spawn(impl_->reader(shared_from_this()));
    tasks->spawn(impl_->writer(shared_from_this()));
    return;
  }
  asio::co_spawn(impl_->ex, impl_->reader(shared_from_this()), asio::detached);
  asio::co_spawn(impl_->ex, impl_->writer(shared_from_this()), asio::detached);
}

Expected<std::unique_ptr<YamuxStream>> YamuxSession::open_stream() {
  auto& m = *impl_;
  if (m.ended) return std::unexpected(*m.reason);
  if (m.goaway_received) return fail(ErrorKind::Refused, "yamux: peer is going away");
  if (m.streams.size() >= m.cfg.max_streams) return fail(ErrorKind::Refused, "yamux: too many open streams");
  if (m.next_id > kMaxWindow) return fail(ErrorKind::Refused, "yamux: stream ids exhausted");
  auto id = static_cast<std::uint32_t>(m.next_id);
  m.next_id += 2;
  auto st = std::make_shared<YamuxStreamState>(m.ex, id, m.cfg.receive_window);
  m.streams.emplace(id, st);
  m.frame(YamuxType::WindowUpdate, yamux_flag::Syn, id, m.cfg.receive_window - kYamuxInitialWindow);
  return std::make_unique<YamuxStream>(shared_from_this(), st);
}

asio::awaitable<Expected<std::unique_ptr<YamuxStream>>> YamuxSession::accept_stream() {
  auto self = shared_from_this();
  auto& m = *impl_;
  while (m.backlog.empty()) {
    if (m.ended) co_return std::unexpected(*m.reason);
    co_await m.accept_sig.wait();
  }
  auto st = m.backlog.front();
  m.backlog.pop_front();
  co_return std::make_unique<YamuxStream>(self, st);
}

asio::awaitable<Expected<std::chrono::nanoseconds>> YamuxSession::ping() {
  auto self = shared_from_this();
  auto& m = *impl_;
  if (m.ended) co_return std::unexpected(*m.reason);
  std::uint32_t id = m.next_ping++;
  m.pings[id] = PendingPing{std::chrono::steady_clock::now(), std::nullopt};
  m.frame(YamuxType::Ping, yamux_flag::Syn, 0, id);
  while (!m.pings[id].rtt && !m.ended) co_await m.ping_sig.wait();
  auto rtt = m.pings[id].rtt;
  m.pings.erase(id);
  if (!rtt) co_return std::unexpected(*m.reason);
  co_return *rtt;
}

void YamuxSession::close(YamuxGoAway code) {
  impl_->end(Error{ErrorKind::Closed, "yamux: session closed"}, code);
}

bool YamuxSession::closed() const { return impl_->ended; }
const asio::any_io_executor& YamuxSession::executor() const { return impl_->ex; }
const ByteStream& YamuxSession::transport() const { return *impl_->channel; }
std::optional<Error> YamuxSession::close_reason() const { return impl_->reason; }
std::size_t YamuxSession::open_streams() const { return impl_->streams.size(); }

void YamuxSession::on_closed(std::function<void(const Error&)> fn) {
  if (impl_->ended) {
    auto why = *impl_->reason;
    asio::post(impl_->ex, [fn = std::move(fn), why]() { fn(why); });
    return;
  }
  impl_->closed_fn = std::move(fn);
}

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<YamuxStreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

YamuxStream::~YamuxStream() {
  auto& m = *session_->impl_;
  auto& st = *state_;
  st.handle_gone = true;
  if (st.filling == 0) {
    m.sub_unread(st.buf.size() - st.head);
    decltype(st.buf)().swap(st.buf);
    st.head = 0;
  }
  // A stream we finished writing lingers until the peer finishes too, so the peer still
  // reads everything we sent; one we abandoned mid-way is reset.
  if (!st.local_fin && !st.reset) reset();
}

std::uint32_t YamuxStream::id() const { return state_->id; }

asio::awaitable<Expected<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> out) {
  auto keep = session_;
  auto& m = *session_->impl_;
  auto& st = *state_;
  while (true) {
    if (st.buffered() > 0) {
      std::size_t n = std::min(out.size(), st.buffered());
      std::memcpy(out.data(), st.buf.data() + st.head, n);
      st.head += n;
      m.sub_unread(n);
      if (st.head == st.buf.size()) {
        st.buf.clear();
        if (st.buf.capacity() > kKeptCapacity) decltype(st.buf)().swap(st.buf);
        st.head = 0;
      }
      m.credit(st);
      co_return n;
    }
    if (st.remote_fin) co_return fail(ErrorKind::Closed, "yamux: stream closed by the peer");
    if (st.reset) co_return fail(ErrorKind::Io, "yamux: stream reset");
    if (m.ended) co_return std::unexpected(*m.reason);
    co_await st.readable.wait();
  }
}

asio::awaitable<Expected<void>> YamuxStream::write_all(std::span<const std::uint8_t> data) {
  auto keep = session_;
  auto& m = *session_->impl_;
  auto& st = *state_;
  std::size_t off = 0;
  while (off < data.size()) {
    while (true) {
      if (st.reset) co_return fail(ErrorKind::Io, "yamux: stream reset");
      if (m.ended) co_return std::unexpected(*m.reason);
      if (st.local_fin) co_return fail(ErrorKind::Closed, "yamux: stream closed for writing");
      if (st.send_window == 0) {
        co_await st.writable.wait();
      } else if (m.out.size() >= m.cfg.write_high_water) {
        co_await m.drained_sig.wait();
      } else {
        break;
      }
    }
    std::size_t n = std::min<std::size_t>({data.size() - off, st.send_window, m.cfg.max_frame_payload});
    m.frame(YamuxType::Data, 0, st.id, static_cast<std::uint32_t>(n), data.subspan(off, n));
    st.send_window -= n;
    off += n;
  }
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> YamuxStream::close_write() {
  finish_write();
  if (session_->impl_->ended && !state_->local_fin) co_return std::unexpected(*session_->impl_->reason);
  co_return Expected<void>{};
}

std::optional<Multiaddr> YamuxStream::remote_address() const { return session_->impl_->channel->remote_address(); }
std::optional<Multiaddr> YamuxStream::local_address() const { return session_->impl_->channel->local_address(); }

void YamuxStream::finish_write() {
  auto& m = *session_->impl_;
  auto& st = *state_;
  if (st.local_fin || st.reset || m.ended) return;
  st.local_fin = true;
  m.frame(YamuxType::WindowUpdate, yamux_flag::Fin, st.id, 0);
  m.maybe_forget(state_);
}

void YamuxStream::reset() {
  auto& m = *session_->impl_;
  auto& st = *state_;
  if (st.reset) return;
  st.reset = true;
  if (st.in_table && !m.ended) {
    m.control(YamuxType::WindowUpdate, yamux_flag::Rst, st.id, 0);
    m.forget(state_);
  }
  st.readable.notify();
  st.writable.notify();
}

void YamuxMemory::released(std::size_t bytes) { memory_released(bytes); }

void YamuxMemory::hand_back() { hand_back_memory(); }

}  // namespace tesmir::libp2p
