#pragma once
// The node's long-lived tasks on the runtime, and the termination signal the main task
// waits on. Everything here is spawned detached: the main task keeps no handle.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/error_report.hpp"
#include "core/waiter.hpp"

namespace tesmir::node {

class LedgerEngine;
class Runtime;

// The first of SIGTERM or SIGINT, as its name; later signals are not looked at.
class Termination {
 public:
  void fire(std::string name);
  std::string wait();
  // The signal's name once one has fired; never waits.
  std::optional<std::string> fired();
  // `w` is notified when a signal fires (at once when one already has).
  void watch(const std::shared_ptr<Waiter>& w);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> fired_;
  std::vector<std::shared_ptr<Waiter>> watchers_;
};

void spawn_supply_auditor(Runtime& rt, std::shared_ptr<LedgerEngine> engine);
void spawn_version_check_tick(Runtime& rt, bool offline, bool no_telemetry);
// Installs the SIGTERM and SIGINT streams on the runtime.
std::expected<void, NodeError> install_signal_handlers(Runtime& rt, std::shared_ptr<Termination> termination);

}  // namespace tesmir::node
