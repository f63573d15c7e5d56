#pragma once
// The dispatch the RPC server's HTTP and WebSocket sessions share: a request body's calls run
// and answered as the method table says, each call's client watched while it runs.
#include <optional>
#include <string>
#include <string_view>

#include "rpc/byte_budget.hpp"
#include "rpc/connection_watch.hpp"
#include "rpc/server_session.hpp"

namespace tesmir::rpc::serving {

// Whether a body costs more than asking its socket whether its client is still there, before
// any of it is run (Presence): a large one, or a batch.
bool asks_first(std::string_view body);

// The answer of a whole body; nothing for notifications only, and nothing once the client
// has gone (`client` says so, and gives its slot back as it finds it): its reads stop at their
// next step, while its notifications and guarded calls, the rest of the batch's too, still run.
// A notification's answer is counted against a batch's response limit as if it were sent, so
// that a batch does no more work than an answered one could. What the answer holds past the free allowance is held
// in `hold`, a share of the server's answer budget, until the session has written it.
awaitable<std::optional<std::string>> answer_body(SessionFace& st, std::string_view body, AnswerHold& hold,
                                                  Presence& client, const SlotRef& slot);

}  // namespace tesmir::rpc::serving
