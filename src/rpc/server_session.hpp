#pragma once
// What a session of the RPC server may use, and nothing of the listener: the slot table (its own
// slot is a HeldSlot), the byte budgets, the method table and the handle the dispatch answers
// through, the limits, the allowed origins and the gate of the lines its client causes. The
// listener (server_state.hpp) admits each connection to a session over this face; the HTTP session
// (server_http.cpp), the WebSocket session (server_websocket.cpp) and the dispatch they share
// (server_dispatch.cpp) see only it.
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
#include "rpc/server.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc::serving {

using tcp = asio::ip::tcp;

// How long a refused or closing connection is held for its client to read why and go.
inline constexpr auto kRejectTimeout = std::chrono::seconds(5);
// What a closing connection that held a slot may still send, read and dropped, before it is closed.
inline constexpr std::size_t kLingerReadLimit = 16 * 1024 * 1024;
// A body up to this size is a small request: it draws on the small bodies' budget, and it is
// read and answered on the workers.
inline constexpr std::size_t kSmallRequest = 256 * 1024;
inline constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The gate of the lines clients cause: each draws from its address group's share and the node's
// (LogBudget), and a window's lines held back are summed up once it has closed, by the next line
// or by a timer of the gate's own, on a strand of its own: armed by the first line held back while
// it is idle, it fires once that line's window has closed, so the summary comes whether or not a
// later line does.
class ClientLines : public std::enable_shared_from_this<ClientLines> {
 public:
  explicit ClientLines(asio::io_context& workers)
      : strand_(asio::make_strand(workers)), timer_(strand_), budget_(std::make_shared<LogBudget>()) {}
  // The node's budget, shared with the peers' side, in place of the gate's own.
  void use(std::shared_ptr<LogBudget> budget) { budget_ = std::move(budget); }
  // Whether a line caused by a client of `ip` may be written now.
  bool allow(std::string_view ip);
  // No summary is armed from now on, and one armed is let go.
  void close();

 private:
  void write_summary(std::chrono::steady_clock::time_point now);
  void arm_summary();

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> closed_{false};
  std::shared_ptr<LogBudget> budget_;
};

struct SessionFace {
  SessionFace(asio::io_context& w, asio::io_context& b)
      : workers(w), blocking(b), lines(std::make_shared<ClientLines>(w)) {}

  asio::io_context& workers;   // where the sessions and small calls run
  asio::io_context& blocking;  // large bodies, and calls that block
  std::shared_ptr<const RpcServer> handle;
  std::shared_ptr<const MethodRegistry> registry;
  ServerLimits limits;
  std::vector<std::string> origins;
  SlotTable slots;
  // Large bodies share one budget; small ones another, so a flood of large bodies never
  // holds up ordinary calls.
  std::unique_ptr<ByteBudget> budget;
  std::unique_ptr<ByteBudget> small_budget;
  std::unique_ptr<ByteBudget> decode_budget;
  std::unique_ptr<ByteBudget> answer_budget;
  const std::shared_ptr<ClientLines> lines;

  ByteBudget& budget_for(std::size_t n) { return n <= kSmallRequest ? *small_budget : *budget; }
  bool origin_allowed(std::string_view o) const {
    for (const auto& a : origins)
      if (a == o) return true;
    return false;
  }
  // Whether a line caused by a client of `ip` may be written now: its address group's share and
  // the node's allow it.
  bool may_log(std::string_view ip) { return lines->allow(ip); }
  // A request refused for what it is (its method, type, size or origin), as its client's line.
  void note_refused(const SlotRef& slot, boost::beast::http::status status);
};

}  // namespace tesmir::rpc::serving
