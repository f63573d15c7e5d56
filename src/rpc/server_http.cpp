#include "rpc/server_http.hpp"

#include <array>
#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "rpc/byte_budget.hpp"
#include "rpc/connection_watch.hpp"
#include "rpc/envelope.hpp"
#include "rpc/server_dispatch.hpp"
#include "rpc/server_websocket.hpp"

namespace tesmir::rpc::serving {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// The room an answer's head keeps for the connection's next answer.
constexpr std::size_t kHeadKept = 512;
// What a connection's first read takes: a head and a small body, as a client sends them at once.
constexpr std::size_t kFirstLook = 4096;
// The most a read of a request's body asks of the socket at once.
constexpr std::size_t kBodyRead = 64 * 1024;
constexpr std::string_view kNotPost = "Used HTTP Method is not allowed. POST is required\n";
constexpr std::string_view kNotJson = "Supplied content type is not allowed. Content-Type: application/json is required\n";

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }
beast::string_view bsv(std::string_view v) { return {v.data(), v.size()}; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // nearly always written as expected
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// "application/json", with or without parameters.
bool is_json_content_type(std::string_view v) {
  const std::size_t semi = v.find(';');
  std::string_view media = v.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return ieq(media, "application/json");
}

template <class Res>
void add_cors(const SessionFace& st, Res& res, const std::optional<std::string_view>& origin) {
  res.set(http::field::vary, bsv(kVary));
  if (origin && st.origin_allowed(*origin)) res.set(http::field::access_control_allow_origin, bsv(*origin));
}

template <class Stream>
awaitable<void> write_plain(Stream& stream, http::status status, std::string_view body, bool keep_alive,
                                   const SessionFace& st, const std::optional<std::string_view>& origin,
                                   std::string_view content_type = "text/plain") {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, bsv(content_type));
  add_cors(st, res, origin);
  res.body() = std::string(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  co_await http::async_write(stream, res, use_awaitable);
}

// Reads and drops what the client still sends (up to a bound), so that closing does not
// reset the connection before the client has read the refusal.
awaitable<void> linger(Stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kRejectTimeout);
  std::array<char, 16384> sink{};
  std::size_t total = 0;
  while (total < kLingerReadLimit) {
    const std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

// A connection that lingers only waits on its client to go.
awaitable<void> linger_in_slot(Stream& stream, const SlotRef& slot) {
  SlotTable::set_waiting(slot, true);
  co_await linger(stream);
}

// The session's first look at what came with its connection: what the client sent as it
// connected is read at once, in one read. Until that read has found a whole head, which the
// session then reads, the connection is not seen (SlotView::unseen), so that no newcomer cuts it
// with the request unread. Nothing there yet, or no whole head in what came, and it is seen:
// kept from then on only as any connection not used yet is.
awaitable<void> first_look(Stream& stream, beast::flat_buffer& buf, const SlotRef& slot,
                                  boost::system::error_code& ec) {
  boost::system::error_code asked;
  if (stream.socket().available(asked) != 0 && !asked) {
    const std::size_t n =
        co_await stream.async_read_some(buf.prepare(kFirstLook), asio::redirect_error(use_awaitable, ec));
    buf.commit(n);
    const auto data = buf.cdata();
    if (!ec && std::string_view(static_cast<const char*>(data.data()), data.size()).find("\r\n\r\n") !=
                   std::string_view::npos)
      co_return;
  }
  slot->unseen.store(false, std::memory_order_relaxed);
}

awaitable<void> http_session(SessionFace& st, tcp::socket socket, HeldSlot& held_slot) {
  const SlotRef& slot = held_slot.mark();
  Stream stream(std::move(socket));
  const auto dog = Watchdog::start(stream.socket());
  struct Stop {
    Watchdog& d;
    ~Stop() { d.stop(); }
  } stop{*dog};
  Watchdog& deadline = *dog;
  if (!held_slot.attach([ex = stream.get_executor(), weak = std::weak_ptr<Watchdog>(dog)] {
        asio::post(ex, [weak] {
          if (auto d = weak.lock()) d->cut();
        });
      }))
    co_return;
  Presence client(stream.socket(), held_slot);
  // Writes made on the strand itself must never block it: what the socket does not take at
  // once goes to an asynchronous write.
  {
    boost::system::error_code ec;
    stream.socket().non_blocking(true, ec);
  }
  beast::flat_buffer buf;
  // The answer's head, its room kept from one answer to the next (one allocation less an
  // answer); a head grown past kHeadKept by a long origin is let go once written.
  std::string head;
  AnswerHold hold(*st.answer_budget);
  for (;;) {
    // One parser per request, header and body: the body's limit is set once the header
    // has been judged.
    http::request_parser<http::string_body> hp;
    hp.header_limit(kHeaderLimit);
    // The body's size is checked below, to answer it with the JSON-RPC refusal.
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());
    deadline.expires_after(st.limits.idle_timeout);
    SlotTable::set_waiting(slot, true);
    boost::system::error_code ec;
    if (slot->unseen.load(std::memory_order_relaxed)) co_await first_look(stream, buf, slot, ec);
    if (!ec) co_await http::async_read_header(stream, buf, hp, asio::redirect_error(use_awaitable, ec));
    SlotTable::set_waiting(slot, false);
    slot->fresh.store(false, std::memory_order_relaxed);
    slot->unseen.store(false, std::memory_order_relaxed);
    client.next_request();
    if (ec) {
      // A head that is no HTTP (not the end of the connection, nor one cut short).
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message && st.may_log(slot->ip))
        spdlog::info("[tesmir_rpc::server] bad request head source={} error={}", slot->ip, ec.message());
      co_return;
    }
    const auto& req = hp.get();
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = sv(it->value());
    const bool keep_alive = req.keep_alive();

    if (websocket::is_upgrade(req)) {
      // Browsers send Origin; a page from an origin not allowed must not drive the node.
      if (origin && !st.origin_allowed(*origin)) {
        st.note_refused(slot, http::status::forbidden);
        co_await write_plain(stream, http::status::forbidden, "Origin not allowed\n", false, st, origin);
        co_return;
      }
      co_await websocket_session(st, std::move(stream), hp.release(), deadline, held_slot);
      co_return;
    }
    if (req.method() == http::verb::options) {
      http::response<http::empty_body> res{http::status::ok, 11};
      add_cors(st, res, origin);
      res.set(http::field::access_control_allow_methods, "*");
      res.set(http::field::access_control_allow_headers, "*");
      res.keep_alive(keep_alive && hp.content_length().value_or(0) == 0 && !hp.chunked());
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      if (!res.keep_alive()) co_return co_await linger_in_slot(stream, slot);
      continue;
    }
    if (req.method() != http::verb::post) {
      st.note_refused(slot, http::status::method_not_allowed);
      co_await write_plain(stream, http::status::method_not_allowed, kNotPost, false, st, origin);
      co_return co_await linger_in_slot(stream, slot);
    }
    if (auto ct = req.find(http::field::content_type); ct == req.end() || !is_json_content_type(sv(ct->value()))) {
      st.note_refused(slot, http::status::unsupported_media_type);
      co_await write_plain(stream, http::status::unsupported_media_type, kNotJson, false, st, origin);
      co_return co_await linger_in_slot(stream, slot);
    }
    const auto length = hp.content_length();
    if (length && *length > st.limits.max_request_bytes) {
      st.note_refused(slot, http::status::payload_too_large);
      co_await write_plain(stream, http::status::payload_too_large, error_response("null", request_too_big()).text,
                           false, st, origin, "application/json");
      co_return co_await linger_in_slot(stream, slot);
    }
    const std::size_t want = length ? static_cast<std::size_t>(*length) : st.limits.max_request_bytes;
    ByteBudget& pool = st.budget_for(want);
    // A wait for the budget is the server's, not the client's: no deadline runs in it.
    deadline.expires_never();
    std::size_t held = 0;
    if (auto now = pool.try_acquire(want)) {
      held = *now;
    } else {
      // A client that has gone while its body waited for the budget is not read for.
      const auto share = co_await wait_for_share(pool, want, slot, client);
      if (!share) co_return;
      held = *share;
    }
    deadline.expires_after(st.limits.body_timeout);
    struct Release {
      ByteBudget& b;
      std::size_t n;
      ~Release() {
        if (n) b.release(n);
      }
    } release{pool, held};

    if (auto ex = req.find(http::field::expect); ex != req.end() && ieq(sv(ex->value()), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(stream, cont, use_awaitable);
    }
    hp.body_limit(st.limits.max_request_bytes);
    RequestProgress progress(st.limits.least_progress_bytes);
    // A body that came with its header is parsed from the buffer here: the read below would
    // find it there too, but hand its completion to the pool as a task of its own, one more
    // wake-up of another thread for every small request.
    while (!hp.is_done() && buf.size() != 0) {
      const std::size_t used = hp.put(buf.data(), ec);
      buf.consume(used);
      progress.add(slot, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
    }
    if (!ec && !hp.is_done()) {
      // Each read asks the socket for what the buffer has room for, and the parser empties
      // the buffer after each: left at the header's size, a large body would come a
      // kilobyte a read, hundreds of hand-overs between threads for every body.
      if (want > buf.capacity()) buf.reserve(std::min<std::size_t>(want, kBodyRead));
      // A read at a time, so that each least progress of the body is seen as it comes: a body
      // that keeps arriving keeps its place, however long it takes in all.
      SlotTable::set_waiting(slot, true, progress.begun);
      while (!ec && !hp.is_done())
        progress.add(slot, co_await http::async_read_some(stream, buf, hp, asio::redirect_error(use_awaitable, ec)));
      SlotTable::set_waiting(slot, false);
    }
    if (ec == http::error::body_limit) {
      st.note_refused(slot, http::status::payload_too_large);
      co_await write_plain(stream, http::status::payload_too_large, error_response("null", request_too_big()).text,
                           false, st, origin, "application/json");
      co_return co_await linger_in_slot(stream, slot);
    }
    if (ec) co_return;
    deadline.expires_never();
    std::string body = std::move(hp.get().body());
    // A client that has gone has given back its slot (the dispatch's first question) before its
    // body is read for the calls that still run without it.
    std::optional<std::string> out = co_await answer_body(st, body, hold, client, slot);
    body = std::string();
    pool.release(held);
    release.n = 0;
    if (client.gone(false)) co_return;

    // The answer's head never changes but for its origin, its length and a closing
    // connection: it is written as text beside the body, with no field table per answer.
    std::string body_out = out ? std::move(*out) : std::string();
    out.reset();
    head.clear();
    head.reserve(192);
    head += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: ";
    head += kVary;
    head += "\r\n";
    if (origin && st.origin_allowed(*origin)) {
      head += "Access-Control-Allow-Origin: ";
      head += *origin;
      head += "\r\n";
    }
    if (!keep_alive) head += "Connection: close\r\n";
    head += "Content-Length: ";
    head += std::to_string(body_out.size());
    head += "\r\n\r\n";
    // An answer the client does not take within the write deadline closes the connection,
    // and with it the share of the answer budget it held.
    deadline.expires_after(st.limits.write_timeout);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body_out)};
    // What the socket takes at once is written here: only the rest waits on the client, as
    // a task, so that an answer that fits the socket's buffer (nearly every one) costs no
    // hand-over to another thread.
    std::size_t sent = stream.socket().write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    const bool written_at_once = !ec && sent == head.size() + body_out.size();
    if (!ec && !written_at_once) {
      if (sent < head.size()) {
        parts[0] = asio::buffer(head) + sent;
      } else {
        parts[0] = asio::const_buffer();
        parts[1] = asio::buffer(body_out) + (sent - head.size());
      }
      WaitingOnClient waiting(stream, slot, st.limits.least_progress_bytes);
      co_await asio::async_write(stream, parts, asio::redirect_error(use_awaitable, ec));
    }
    std::string().swap(body_out);
    if (head.capacity() > kHeadKept) std::string().swap(head);
    hold.release();
    if (ec) co_return;
    if (!keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    // A large read leaves a large buffer behind; an idle connection keeps none.
    if (buf.capacity() > 64 * 1024) {
      beast::flat_buffer fresh;
      fresh.commit(asio::buffer_copy(fresh.prepare(buf.size()), buf.data()));
      buf = std::move(fresh);
    }
    // The client sends its next request once it has this answer, so a read issued now would
    // find nothing: a system call for nothing, and the request then comes by a second read
    // once the socket says it has come, from a thread that slept in the poller until then.
    // The connection first lets the work ready on the workers run, as a write's completion
    // would: under load the next request is most often there by the connection's turn, and
    // one read takes it. The turn is posted, not kept as this thread's continuation: that
    // wakes an idle worker, if there is one, once an answer, and a lone connection's read then
    // comes from a thread woken while the client was still reading the answer. As a
    // continuation, on a quiet machine the read came at once, found nothing, and the wake out
    // of the poller came after the request (its round trip 1.2-1.6 times that of a bare HTTP
    // server on the same library, against 1.05-1.12 posted); with many connections there is
    // seldom an idle worker to wake, and at 8 and 64 the processor time a request stayed
    // within the noise of that server's. One that came ahead, already in the buffer, is read
    // at once; an answer written in part waited on its client already.
    if (written_at_once && buf.size() == 0) co_await asio::post(st.workers.get_executor(), use_awaitable);
  }
}


}  // namespace

awaitable<void> serve_connection(SessionFace& st, tcp::socket socket, SlotRef slot) {
  // The one place the session's slot is given back: here as it ends, or earlier by its client's
  // Presence the moment the client is found gone.
  HeldSlot held(st.slots, std::move(slot));
  try {
    co_await http_session(st, std::move(socket), held);
  } catch (const std::exception& e) {
    spdlog::debug("[tesmir_rpc::server] connection ended: {}", e.what());
  }
}

}  // namespace tesmir::rpc::serving
