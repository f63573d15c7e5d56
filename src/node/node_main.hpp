#pragma once
// The node's main task: logging, the command line, update verification or the ordered
// start-up, the wait for a termination signal and the graceful shutdown.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "node/error_report.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class Runtime;

// The state database the main task opened, watched by the process entry: once the runtime has
// dropped every task, nothing may hold it any more, and its close is the last thing before
// the process's final line.
struct StoreWatch {
  std::weak_ptr<state::StateDb> db;
  bool opened = false;
};

std::expected<void, NodeError> node_main(Runtime& rt, const std::vector<std::string>& argv,
                                         StoreWatch* store = nullptr);

}  // namespace tesmir::node
