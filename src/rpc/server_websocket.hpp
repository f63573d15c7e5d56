#pragma once
// The RPC server's WebSocket session: a connection whose HTTP head asked for the upgrade, its
// messages read within the server's budgets and answered through the dispatch one at a time.
#include <boost/beast/http.hpp>

#include "rpc/connection_watch.hpp"
#include "rpc/server_session.hpp"

namespace tesmir::rpc::serving {

// Serves the connection of `stream`, whose upgrade request `req` its HTTP session has read and
// judged, until its client goes, a deadline passes or its slot is cut (`deadline` closes its
// socket). Its client found gone gives `slot` back.
awaitable<void> websocket_session(SessionFace& st, Stream stream,
                                  boost::beast::http::request<boost::beast::http::string_body> req, Watchdog& deadline,
                                  HeldSlot& slot);

}  // namespace tesmir::rpc::serving
