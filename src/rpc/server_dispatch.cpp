#include "rpc/server_dispatch.hpp"

#include <cstring>
#include <deque>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"

namespace tesmir::rpc::serving {

namespace {

// A batch lets other connections' work run after this many items or answer bytes.
constexpr std::size_t kYieldItems = 256;
constexpr std::size_t kYieldBytes = 256 * 1024;

// Whether a body may hold a call that runs whether or not its client stays: a guarded
// method's name as the value of a "method" member, or an escape that could spell a name or a
// key. Exact otherwise: without an escape, a member's key and a method's name stand in the
// text as they are, so a body of a client that has gone can be dropped without parsing it.
bool may_hold_guarded_call(std::string_view body) {
  static const std::vector<std::string_view> guarded = [] {
    std::vector<std::string_view> out;
    for (const auto& row : method_rows())
      if (row.token != TokenFrom::None) out.push_back(row.name);
    return out;
  }();
  // Both looks find a byte with memchr, which goes through many bytes at once, and check what
  // stands around it: the C library's memmem takes a two-byte needle a byte at a time (4 ms for
  // a body of 450 KB, where this takes 10 us), and a look for the key from its quote stops at
  // every quote of the body. The key's 'h' is rarer: in a batch of reads, once an item. After a
  // flood of large bodies from clients that closed at once, this look is most of what the node
  // does.
  const char* const end = body.data() + body.size();
  for (const char* at = body.data(); const void* hit = ::memchr(at, '\\', static_cast<std::size_t>(end - at));) {
    at = static_cast<const char*>(hit) + 1;
    if (at < end && *at == 'u') return true;
  }
  constexpr std::string_view kKey = "\"method\"";
  constexpr std::size_t kAnchor = 4;  // the key's 'h'
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (const char* at = body.size() < kKey.size() ? end : body.data() + kAnchor; at < end;) {
    const char* h = static_cast<const char*>(::memchr(at, 'h', static_cast<std::size_t>(end - at)));
    if (h == nullptr) break;
    if (static_cast<std::size_t>(end - h) < kKey.size() - kAnchor ||
        std::memcmp(h - kAnchor, kKey.data(), kKey.size()) != 0) {
      at = h + 1;
      continue;
    }
    const char* p = h - kAnchor + kKey.size();
    at = p + kAnchor;
    while (p < end && space(*p)) ++p;
    if (p == end || *p != ':') continue;  // a value, not a key
    ++p;
    while (p < end && space(*p)) ++p;
    if (p == end || *p != '"') continue;  // not a name: refused when parsed
    const char* name = ++p;
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p == end || *p == '\\') return true;
    const std::string_view m(name, static_cast<std::size_t>(p - name));
    for (const auto g : guarded)
      if (g == m) return true;
  }
  return false;
}

// What the gate of the lines a call's input causes asks: whether the call's client may
// cause one more.
struct LogGateOf {
  SessionFace* st;
  const std::string* ip;
  CallLogGate gate() const {
    return {[](const void* c) {
              const auto* g = static_cast<const LogGateOf*>(c);
              return g->st->may_log(*g->ip);
            },
            this};
  }
};

// Whether a request is still run for a client that has gone: a guarded call (a submission,
// a mint, a block) is what the client asked the node to do, whether or not it stays to hear
// that it was done, notification or not. Anything else only makes an answer, and a
// notification of it not even that: for a client that has gone it does nothing for anyone.
bool runs_without_client(const RequestItem&, const RegisteredMethod* m) {
  return m != nullptr && m->row->token != TokenFrom::None;
}

// Whether a request does: a guarded call, one run off the workers or in a whole-state turn, or
// one whose params are large. Anything else (a small read run at once, a refusal) costs less
// than the question.
bool asks_before(const RequestItem& item, const RegisteredMethod* m) {
  if (item.error || m == nullptr) return false;
  return m->row->token != TokenFrom::None || m->options.blocking || m->options.whole_state ||
         (item.params && item.params->size() > kSmallRequest);
}

// Waits for the call's turn of the node's whole-state permits, by the source of its client:
// Held once the call holds one, None when none came within the wait (the call is answered
// busy), Gone when its client left or its slot was cut meanwhile. Meanwhile the
// connection waits on the server, not on its client; it looks at its client every
// kTurnLook, so that a wait nobody is left for gives up its place in line, and the body's
// bytes with it, at once rather than at the end of the wait.
enum class TurnGot { Held, None, Gone };
constexpr auto kTurnLook = std::chrono::milliseconds(100);
awaitable<TurnGot> whole_state_turn(SessionFace& st, SourcePermits& permits, const SlotRef& slot,
                                   Presence* client) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  auto granted = std::make_shared<bool>(false);  // touched on the connection's strand only
  // The timer belongs to the connection's strand: the permit given back wakes it there.
  const std::uint64_t ticket = permits.acquire_or_wait(slot_source(slot->ip), [timer, granted] {
    asio::post(timer->get_executor(), [timer, granted] {
      *granted = true;
      timer->cancel();
    });
  });
  if (ticket == 0) co_return TurnGot::Held;
  // A wait ended any other way (its coroutine dropped as the runtime stops) leaves the line,
  // and gives back a permit granted meanwhile.
  struct InLine {
    SourcePermits& permits;
    std::uint64_t ticket;
    bool settled = false;
    ~InLine() {
      if (!settled && permits.leave(ticket)) permits.release();
    }
  } in_line{permits, ticket};
  WaitingOnServer queued(slot);
  const auto until = std::chrono::steady_clock::now() + st.limits.whole_state_wait;
  bool gone = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (*granted || now >= until) break;
    if (client && client->gone(true)) {
      gone = true;
      break;
    }
    timer->expires_at(std::min(until, now + kTurnLook));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  }
  in_line.settled = true;
  if (permits.leave(ticket)) {
    if (!gone) co_return TurnGot::Held;
    permits.release();  // granted as its client left: handed on at once
  }
  co_return gone ? TurnGot::Gone : TurnGot::None;
}

// The answer of one request of a body, as envelope text; nothing when the client has gone
// (before the call was done) and the request is one given up for it. A request that runs
// whether or not its client stays watches no client. The call runs in this coroutine, not in
// one of its own: each coroutine a request awaits is a frame allocated for it.
awaitable<std::optional<std::string>> item_text(SessionFace& st, const RequestItem& item,
                                                const RegisteredMethod* found, Presence& client,
                                                const LogGateOf& log_gate, const SlotRef& slot) {
  Presence* watched = runs_without_client(item, found) ? nullptr : &client;
  if (watched && watched->gone(false)) co_return std::nullopt;
  if (item.error || found == nullptr) {
    ScopedCallLogGate gate(log_gate.gate());
    co_return error_response(item.id_json, item.error ? *item.error : method_not_found(), st.limits.max_response_bytes)
        .text;
  }
  const RegisteredMethod& m = *found;
  // A whole-state walk waits for its turn before anything else is reserved for it.
  struct Turn {
    SourcePermits* held = nullptr;
    ~Turn() {
      if (held) held->release();
    }
  } turn;
  if (m.options.whole_state && st.handle->whole_state_permits) {
    const TurnGot got = co_await whole_state_turn(st, *st.handle->whole_state_permits, slot, watched);
    if (got == TurnGot::Gone) co_return std::nullopt;
    if (got == TurnGot::None) {
      ScopedCallLogGate gate(log_gate.gate());
      co_return error_response(item.id_json, busy_whole_state_error(), st.limits.max_response_bytes).text;
    }
    turn.held = st.handle->whole_state_permits.get();
  }
  // A generic value read from the params costs up to kValueExpansion bytes per byte of
  // text: that cost is reserved before it is built.
  std::size_t reserved = 0;
  if (m.builds_value && item.params && item.params->size() > kSmallRequest)
    reserved = co_await st.decode_budget->acquire(item.params->size() * kValueExpansion);
  struct Release {
    ByteBudget& b;
    std::size_t n;
    ~Release() {
      if (n) b.release(n);
    }
  } release{*st.decode_budget, reserved};
  if (watched && watched->gone(reserved != 0)) co_return std::nullopt;
  Call call(*st.handle, m, item.id_json, item.params, st.limits.max_response_bytes);
  std::optional<asio::steady_timer> timer;  // only a retrying read ever waits
  // Decoding a large params text is a walk in step with its size, which would hold a
  // worker every other connection's small reads need.
  const bool off_workers = m.options.blocking || (item.params && item.params->size() > kSmallRequest);
  for (;;) {
    Call::Next next;
    if (off_workers) {
      next = co_await asio::co_spawn(
          st.blocking,
          [&]() -> awaitable<Call::Next> {
            ScopedCallLogGate gate(log_gate.gate());
            ScopedWholeStateTurn held(turn.held != nullptr);
            co_return call.advance();
          },
          use_awaitable);
    } else {
      ScopedCallLogGate gate(log_gate.gate());
      ScopedWholeStateTurn held(turn.held != nullptr);
      next = call.advance();
    }
    if (next == Call::Next::Done) break;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(Call::kRetryStep);
    co_await timer->async_wait(use_awaitable);
    if (watched && watched->gone(true)) co_return std::nullopt;
  }
  co_return call.take_response().text;
}


}  // namespace

bool asks_first(std::string_view body) {
  if (body.size() > kSmallRequest) return true;
  const std::size_t at = body.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && body[at] == '[';
}

awaitable<std::optional<std::string>> answer_body(SessionFace& st, std::string_view body, AnswerHold& hold,
                                                  Presence& client, const SlotRef& slot) {
  // A large body is checked, and its requests read, off the workers, which every other
  // connection's small reads need: those passes cost in step with the body, and one
  // request of a batch may hold nearly all of it. Its requests come a slice at a time.
  const bool large = body.size() > kSmallRequest;
  // A client that has gone takes only its guarded calls with it: a body without one is
  // not even parsed. The look is in step with the body, so a large one is looked at off the
  // workers too.
  auto worth_going_on = [&]() -> awaitable<bool> {
    if (large)
      co_return co_await asio::co_spawn(
          st.blocking, [&]() -> awaitable<bool> { co_return may_hold_guarded_call(body); }, use_awaitable);
    co_return may_hold_guarded_call(body);
  };
  if (client.gone(asks_first(body)) && !co_await worth_going_on()) co_return std::nullopt;
  std::optional<BodyCursor> opened;
  // Only a large body is read a slice at a time; a small one (nearly every request) makes no
  // queue, whose empty form alone costs two allocations.
  std::optional<std::deque<RequestItem>> queued;
  bool rest = true;
  auto read_slice = [&] {
    if (!opened) opened.emplace(body);
    if (!queued) queued.emplace();
    std::deque<RequestItem>& slice = *queued;
    const std::size_t from = opened->position();
    while (rest && slice.size() < kYieldItems && opened->position() - from < kYieldBytes)
      if (!opened->next(slice.emplace_back())) {
        slice.pop_back();
        rest = false;
      }
  };
  if (large)
    co_await asio::co_spawn(
        st.blocking, [&]() -> awaitable<void> {
          read_slice();
          co_return;
        },
        use_awaitable);
  else
    opened.emplace(body);
  BodyCursor& cursor = *opened;
  if (cursor.error()) co_return error_response("null", *cursor.error()).text;
  // A large body's next request, from its slices. A small body's is read from the cursor
  // straight, with no coroutine (whose frame is an allocation each time it is asked).
  auto next_item = [&](RequestItem& item) -> awaitable<bool> {
    if (queued->empty() && rest)
      co_await asio::co_spawn(
          st.blocking, [&]() -> awaitable<void> {
            read_slice();
            co_return;
          },
          use_awaitable);
    if (queued->empty()) co_return false;
    item = std::move(queued->front());
    queued->pop_front();
    co_return true;
  };
  BatchJoiner joiner(st.limits.max_response_bytes);
  const LogGateOf log_gate{&st, &slot->ip};
  std::optional<std::string> single;
  RequestItem item;
  std::size_t items = 0, bytes = 0;
  std::size_t noted = 0;  // the batch's notifications' answers
  // The client has gone: nothing more is answered, and only the requests that run without
  // it still do, their sizes counted as before so that the batch does no more work.
  bool left = false;
  for (;;) {
    bool more = false;
    if (large) more = co_await next_item(item);
    else more = cursor.next(item);
    if (!more) break;
    const RegisteredMethod* m = item.error ? nullptr : st.registry->find(item.method);
    // A request worth asking about asks first; a client found gone has given back its slot, and
    // only its guarded calls are still made.
    if (!left && client.gone(cursor.batch() || asks_before(item, m))) {
      left = true;
      if (!co_await worth_going_on()) break;
    }
    if (left && !runs_without_client(item, m)) continue;
    std::optional<std::string> got = co_await item_text(st, item, m, client, log_gate, slot);
    if (!got) {
      // Gone: its slot is free for another, and the rest of the body is read only for the
      // guarded calls it may hold.
      left = true;
      if (!co_await worth_going_on()) break;
      continue;
    }
    std::string text = std::move(*got);
    got.reset();
    // A notification's answer costs what an answered one does, though it is never sent:
    // it counts towards the share as if joined.
    const std::size_t holding = (cursor.batch() ? joiner.size() + noted : 0) + text.size();
    if (item.notification && cursor.batch()) noted += text.size();
    if (!left && holding > kFreeAnswer && hold.held == 0) {
      // Past the allowance the request needs its share. Without one free, a read's answer
      // is dropped while it waits and read again after, so that a waiting request holds
      // no large answer; a guarded call's answer (small, and its effect done) is kept, and
      // so is a notification's (only its size is still wanted).
      // The share granted may be smaller than asked (capped at the budget's size): hold
      // exactly what was granted, so its release gives back no more than was taken.
      if (auto share = st.answer_budget->try_acquire(st.limits.max_response_bytes)) {
        hold.held = *share;
      } else {
        const bool again = !item.notification && m != nullptr && m->row->token == TokenFrom::None;
        if (again) text = std::string();
        {
          WaitingOnServer queued(slot);
          hold.held = co_await st.answer_budget->acquire(st.limits.max_response_bytes);
        }
        // The wait may have been long: a client gone meanwhile has its share back at once.
        if (client.gone(true)) {
          left = true;
          hold.keep(0);
          if (!co_await worth_going_on()) break;
        } else if (again) {
          got = co_await item_text(st, item, m, client, log_gate, slot);
          if (!got) {
            left = true;
            if (!co_await worth_going_on()) break;
          } else {
            text = std::move(*got);
          }
        }
      }
    }
    bytes += text.size();
    if (++items % kYieldItems == 0 || bytes > kYieldBytes) {
      bytes = 0;
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    }
    if (left) {
      if (cursor.batch() && !joiner.count(text.size())) break;
    } else if (!cursor.batch()) {
      if (!item.notification) single = std::move(text);
    } else if (!(item.notification ? joiner.count(text.size()) : joiner.add(text))) {
      break;
    }
  }
  if (left) co_return std::nullopt;
  std::optional<std::string> out = cursor.batch() ? joiner.finish() : std::move(single);
  hold.keep(out ? out->size() : 0);
  co_return out;
}

}  // namespace tesmir::rpc::serving
