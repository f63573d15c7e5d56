#pragma once
// The tail of the main task after the apply loop ends: one explicit flush of the state
// database, with its log lines. A flush that fails is an error: a shutdown that could not
// make the state durable does not report itself clean.
#include <expected>
#include <string_view>

#include "node/error_report.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class Runtime;

// The first step of the stop, before the flush: the runtime's stop is raised, its lanes end
// (a walk at its next row), and every thread that may touch the store is joined, whatever it
// runs; from then on the main task is the store's only user. Logged with its times.
void end_background_work(Runtime& rt);

std::expected<void, NodeError> graceful_shutdown(state::StateDb& db);

}  // namespace tesmir::node
