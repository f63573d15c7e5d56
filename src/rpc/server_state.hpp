#pragma once
// What the RPC server holds: the listener (its acceptor, its accept loop, the pen of the newcomers
// it refused, the stop) and the face its sessions share (server_session.hpp). The accept loop
// (server.cpp) admits each connection to a session of its own (server_http.cpp, which hands an
// upgraded connection to server_websocket.cpp); both sessions answer their requests through the
// dispatch they share (server_dispatch.cpp), and none of them reaches the listener.
#include <atomic>
#include <cstddef>
#include <memory>

#include "core/asio.hpp"
#include "rpc/refusal_pen.hpp"
#include "rpc/server.hpp"
#include "rpc/server_session.hpp"

namespace tesmir::rpc {

namespace serving {

// What a newcomer refused a slot may still send before it is closed: held with no session, its
// socket is read by the pen for every other one it holds.
inline constexpr std::size_t kRefusedReadLimit = 64 * 1024;
// The refused newcomers held at once (RefusalPen), and how many of them one address group holds.
inline constexpr std::size_t kMaxRefused = 64;
inline constexpr std::size_t kRefusedPerGroup = kMaxRefused / 8;

}  // namespace serving

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& w, asio::io_context& b);

  asio::io_context& workers;
  // On a strand of its own: the accept loop and the stop's close take turns on it.
  serving::tcp::acceptor acceptor;
  serving::tcp protocol = serving::tcp::v4();  // the listener's, and so its connections'
  const std::shared_ptr<RefusalPen> refused;
  std::atomic<bool> stopped{false};
  // Each session is handed this, and only this.
  serving::SessionFace sessions;

  // Takes every connection waiting in the listener's queue at each turn, until the server stops.
  asio::awaitable<void> accept_loop();
  // A connection taken from the listener: served in a slot, or refused.
  void admit_accepted(int fd, const serving::tcp::endpoint& peer, const std::shared_ptr<State>& self);
};

}  // namespace tesmir::rpc
