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

std::expected<void, NodeError> graceful_shutdown(state::StateDb& db);

}  // namespace tesmir::node
