#pragma once
// The RPC server's HTTP session: a connection admitted to a slot, its requests read within the
// server's limits and budgets and answered through the dispatch, one at a time, kept alive as
// its client asks; an upgrade goes on as a WebSocket session (server_websocket.hpp).
#include "core/asio.hpp"
#include "rpc/server_session.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc::serving {

// Serves the connection `socket`, admitted to `slot`, until its client goes, a deadline passes
// or its slot is cut; the slot is given back once, as its client is found gone or as it ends.
asio::awaitable<void> serve_connection(SessionFace& st, tcp::socket socket, SlotRef slot);

}  // namespace tesmir::rpc::serving
