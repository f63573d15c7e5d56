#pragma once
// The JSON-RPC server: HTTP POST and WebSocket on one listener, batches, the request and
// response limits, the connection limit, CORS against the allowed origins, preflights
// answered by the layer, and a bound on the bytes of all requests in flight together.
// Asynchronous code only: this header pulls in Asio.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server_limits.hpp"

namespace tesmir {
class LogBudget;
}

namespace tesmir::rpc {

struct RpcServer;

// The seven built-in origins, used when the handle's list is empty.
const std::vector<std::string>& builtin_origins();
// The origins the CORS layer admits: the handle's entries that are valid header values
// (a "*" entry is dropped: it must not admit every origin), or the built-in seven when the
// handle holds none.
std::vector<std::string> cors_origins(const std::vector<std::string>& configured);

class HttpServer {
 public:
  // Binds the listener (address reuse on, the system's largest backlog); a failure is the
  // operating system's text.
  static RpcResult<std::shared_ptr<HttpServer>> bind(asio::io_context& workers, asio::io_context& blocking,
                                                     const std::string& ip, std::uint16_t port);
  // Starts accepting; calls run on `workers`, blocking bodies on `blocking`. Both contexts must
  // be held running (a work guard) until the server is stopped: a connection whose call runs on
  // `blocking` leaves nothing on `workers` that counts as work meanwhile. The lines clients
  // cause (refusals, bad requests, slots given to newcomers, answers past the size limit) draw
  // from `log_budget` by the client's address group: the node's own, shared with the peers'
  // side, or one of the server's own when none is given.
  void start(std::shared_ptr<const RpcServer> handle, std::shared_ptr<const MethodRegistry> registry,
             ServerLimits limits = {}, std::shared_ptr<LogBudget> log_budget = nullptr);
  // Stops accepting and closes the listener; connections end with their current request.
  void stop();
  std::uint16_t port() const;
  // The connections that hold a slot now: a session gives its slot back once, as its client goes
  // or as it ends.
  std::size_t open_connections() const;
  ~HttpServer();

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tesmir::rpc
