#pragma once
// The node's main task: logging, the command line, update verification or the ordered
// start-up, the wait for a termination signal and the graceful shutdown.
#include <expected>
#include <string>
#include <vector>

#include "node/error_report.hpp"

namespace tesmir::node {

class Runtime;

std::expected<void, NodeError> node_main(Runtime& rt, const std::vector<std::string>& argv);

}  // namespace tesmir::node
