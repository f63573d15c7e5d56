#pragma once
// What the RPC server holds for all its connections: the listener, the slot table, the byte
// budgets, the method table and the gate of the lines clients cause. The listener's accept loop
// (server.cpp) admits each connection to a session of its own (server_http.cpp, which hands an
// upgraded connection to server_websocket.cpp); both sessions answer their requests through the
// dispatch they share (server_dispatch.cpp).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "core/asio.hpp"
#include "core/log_budget.hpp"
#include "rpc/byte_budget.hpp"
#include "rpc/context.hpp"
#include "rpc/refusal_pen.hpp"
#include "rpc/server.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc {

namespace serving {

using tcp = asio::ip::tcp;

// How long a refused or closing connection is held for its client to read why and go.
inline constexpr auto kRejectTimeout = std::chrono::seconds(5);
// What a closing connection that held a slot may still send, read and dropped, before it is closed.
inline constexpr std::size_t kLingerReadLimit = 16 * 1024 * 1024;
// What a newcomer refused a slot may still send before it is closed: held with no session, its
// socket is read by the pen for every other one it holds.
inline constexpr std::size_t kRefusedReadLimit = 64 * 1024;
// The refused newcomers held at once (RefusalPen), and how many of them one address group holds.
inline constexpr std::size_t kMaxRefused = 64;
inline constexpr std::size_t kRefusedPerGroup = kMaxRefused / 8;
// A body up to this size is a small request: it draws on the small bodies' budget, and it is
// read and answered on the workers.
inline constexpr std::size_t kSmallRequest = 256 * 1024;
inline constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace serving

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& w, asio::io_context& b);

  asio::io_context& workers;
  asio::io_context& blocking;
  // On a strand of its own: the accept loop and the stop's close take turns on it.
  serving::tcp::acceptor acceptor;
  serving::tcp protocol = serving::tcp::v4();  // the listener's, and so its connections'
  const std::shared_ptr<RefusalPen> refused;
  std::shared_ptr<const RpcServer> handle;
  std::shared_ptr<const MethodRegistry> registry;
  ServerLimits limits;
  std::vector<std::string> origins;
  SlotTable slots;
  // Large bodies share one budget; small ones another, so a flood of large bodies never
  // holds up ordinary calls.
  std::unique_ptr<serving::ByteBudget> budget;
  std::unique_ptr<serving::ByteBudget> small_budget;
  std::unique_ptr<serving::ByteBudget> decode_budget;
  std::unique_ptr<serving::ByteBudget> answer_budget;
  serving::ByteBudget& budget_for(std::size_t n) { return n <= serving::kSmallRequest ? *small_budget : *budget; }
  std::atomic<bool> stopped{false};
  std::shared_ptr<LogBudget> log_budget;
  // One timer for the summary of the lines held back, on a strand of its own: armed by the
  // first line held back while it is idle, it fires once that line's window has closed, so the
  // summary comes whether or not a later line does.
  asio::strand<asio::io_context::executor_type> summary_strand{asio::make_strand(workers)};
  asio::steady_timer summary_timer{summary_strand};
  std::atomic<bool> summary_armed{false};

  void write_summary(std::chrono::steady_clock::time_point now);
  // Whether a line caused by a client of `ip` may be written now: its address group's share
  // and the node's allow it. A window's lines held back are summed up once it has closed: by
  // the next line, or by the summary timer.
  bool may_log(std::string_view ip);
  void arm_summary();
  // A request refused for what it is (its method, type, size or origin), as its client's line.
  void note_refused(const SlotRef& slot, boost::beast::http::status status);
  bool origin_allowed(std::string_view o) const {
    for (const auto& a : origins)
      if (a == o) return true;
    return false;
  }

  // Takes every connection waiting in the listener's queue at each turn, until the server stops.
  asio::awaitable<void> accept_loop();
  // A connection taken from the listener: served in a slot, or refused.
  void admit_accepted(int fd, const serving::tcp::endpoint& peer, const std::shared_ptr<State>& self);
};

}  // namespace tesmir::rpc
