#pragma once
// The runtime's executors, for the node's task code only (this pulls in Asio).
#include <pthread.h>

#include <atomic>
#include <optional>
#include <vector>

#include "node/asio.hpp"
#include "node/runtime.hpp"

namespace tesmir::node {

struct Runtime::Impl {
  asio::io_context workers;
  asio::io_context blocking;
  // The blocking pool's low-priority lane: the walks of the whole state, one thread that the
  // scheduler serves after every other thread of the process.
  asio::io_context low_priority;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> low_priority_guard;
  std::vector<pthread_t> threads;
  // Read by the threads that post to the runtime while shutdown sets it.
  std::atomic<bool> stopped{false};
  bool abandoned = false;  // a thread outlived the grace period: the contexts must stay alive
};

}  // namespace tesmir::node
