#pragma once
// The RPC server's WebSocket session: a connection whose HTTP head asked for the upgrade, its
// messages read within the server's budgets and answered through the dispatch one at a time.
#include <boost/beast/http.hpp>

#include "rpc/connection_watch.hpp"
#include "rpc/server_state.hpp"

namespace tesmir::rpc::serving {

// Serves the connection of `stream`, whose upgrade request `req` its HTTP session has read and
// judged, until its client goes, a deadline passes or its slot is cut (`deadline` closes its
// socket).
awaitable<void> websocket_session(HttpServer::State& st, Stream stream,
                                  boost::beast::http::request<boost::beast::http::string_body> req, Watchdog& deadline,
                                  const SlotRef& slot);

}  // namespace tesmir::rpc::serving
