#include "rpc/server_websocket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/websocket.hpp>

#include "rpc/byte_budget.hpp"
#include "rpc/envelope.hpp"
#include "rpc/server_dispatch.hpp"

namespace tesmir::rpc::serving {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// The first read of a WebSocket message, taken before any budget: a message that ends
// within it is a small request.
constexpr std::size_t kFirstChunk = 16 * 1024;

// Reads the rest of the current WebSocket message into `buf` until it is done or `buf`
// holds `cap` bytes, waiting on the client meanwhile: a read at a time, so that each least
// progress of the message is seen as it comes.
awaitable<void> read_message_part(websocket::stream<Stream>& ws, beast::flat_buffer& buf, std::size_t cap,
                                  RequestProgress& progress, const SlotRef& slot, boost::system::error_code& ec) {
  SlotTable::set_waiting(slot, true, progress.begun);
  while (!ec && !ws.is_message_done() && buf.size() < cap)
    progress.add(slot, co_await ws.async_read_some(buf, cap - buf.size(), asio::redirect_error(use_awaitable, ec)));
  SlotTable::set_waiting(slot, false);
}


}  // namespace

awaitable<void> websocket_session(SessionFace& st, Stream stream, http::request<http::string_body> req,
                                  Watchdog& deadline, HeldSlot& held_slot) {
  const SlotRef& slot = held_slot.mark();
  websocket::stream<Stream> ws(std::move(stream));
  deadline.watch(beast::get_lowest_layer(ws).socket());
  Presence client(beast::get_lowest_layer(ws).socket(), held_slot);
  // The deadlines are the server's own, on the socket, as for HTTP; no keep-alive pings.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.read_message_max(st.limits.max_request_bytes);
  deadline.expires_after(st.limits.idle_timeout);
  co_await ws.async_accept(req, use_awaitable);
  AnswerHold hold(*st.answer_budget);
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    deadline.expires_after(st.limits.idle_timeout);
    SlotTable::set_waiting(slot, true);
    co_await ws.async_read_some(buf, kFirstChunk, asio::redirect_error(use_awaitable, ec));
    SlotTable::set_waiting(slot, false);
    client.next_request();
    // A wait for the budget is the server's, not the client's: no deadline runs in it
    // until the message has begun to count against the body deadline.
    deadline.expires_never();
    // A message longer than the first read takes its budget before more of it is
    // buffered: a small request's share, then, past that, a whole request limit's.
    ByteBudget* pool = nullptr;
    std::size_t held = 0;
    // The first read began the message; the rest of it waits on the client.
    RequestProgress progress(st.limits.least_progress_bytes);
    progress.add(slot, buf.size());
    // What waits for a share and finds its client gone is dropped unread.
    if (!ec && !ws.is_message_done()) {
      pool = st.small_budget.get();
      const auto small = co_await wait_for_share(*pool, kSmallRequest, slot, client);
      if (!small) co_return;
      held = *small;
      deadline.expires_after(st.limits.body_timeout);
      co_await read_message_part(ws, buf, kSmallRequest, progress, slot, ec);
      if (!ec && !ws.is_message_done()) {
        pool->release(held);
        pool = st.budget.get();
        const auto whole = co_await wait_for_share(*pool, st.limits.max_request_bytes, slot, client);
        if (!whole) co_return;
        held = *whole;
        co_await read_message_part(ws, buf, st.limits.max_request_bytes + 1, progress, slot, ec);
      }
    }
    if (!ec && pool == nullptr) {
      pool = &st.budget_for(buf.size());
      if (auto now = pool->try_acquire(buf.size())) {
        held = *now;
      } else {
        const auto share = co_await wait_for_share(*pool, buf.size(), slot, client);
        if (!share) co_return;
        held = *share;
      }
    }
    struct Release {
      ByteBudget* b;
      std::size_t n;
      ~Release() {
        if (b) b->release(n);
      }
    } release{pool, held};
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        st.note_refused(slot, http::status::payload_too_large);
        const std::string refusal = error_response("null", request_too_big()).text;
        ws.text(true);
        deadline.expires_after(st.limits.write_timeout);
        WaitingOnClient waiting(beast::get_lowest_layer(ws), slot, st.limits.least_progress_bytes);
        co_await ws.async_write(asio::buffer(refusal), asio::redirect_error(use_awaitable, ec));
      }
      co_return;
    }
    deadline.expires_never();  // the answer is the server's work
    std::optional<std::string> out;
    {
      const auto data = buf.cdata();
      const std::string_view message(static_cast<const char*>(data.data()), data.size());
      out = co_await answer_body(st, message, hold, client, slot);
    }
    if (client.gone(false)) co_return;
    buf.consume(buf.size());
    // A large message leaves a large buffer behind; a waiting connection keeps none.
    if (buf.capacity() > kFirstChunk) buf = beast::flat_buffer();
    pool->release(held);
    release.b = nullptr;
    if (!out) continue;
    ws.text(true);
    deadline.expires_after(st.limits.write_timeout);
    {
      WaitingOnClient waiting(beast::get_lowest_layer(ws), slot, st.limits.least_progress_bytes);
      co_await ws.async_write(asio::buffer(*out), asio::redirect_error(use_awaitable, ec));
    }
    out.reset();
    hold.release();
    if (ec) co_return;
  }
}

}  // namespace tesmir::rpc::serving
