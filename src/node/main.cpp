#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/error_report.hpp"
#include "node/log.hpp"
#include "node/node_main.hpp"
#include "node/runtime.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace tesmir::node;
  // The logging library's default logger is set here, before any thread of the runtime exists:
  // a line logged on a worker reads that logger through the library without a lock, and only a
  // logger set before the thread was started is certainly seen whole there.
  log::setup();

  auto runtime = Runtime::build();
  if (!runtime) {
    std::string report = format_error_report(NodeError::caused("building the task runtime", runtime.error()));
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  StoreWatch store;
  auto result = node_main(**runtime, args, &store);
  const auto closing = std::chrono::steady_clock::now();
  (*runtime)->shutdown();
  const bool left_behind = (*runtime)->left_threads_behind();
  // The tasks still pending go with the runtime, and with them the last holds on the store,
  // which closes here: after every thread that could touch it was joined, before the last line.
  runtime->reset();
  if (store.opened) {
    const auto ms = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closing).count());
    if (store.db.expired())
      log::event(log::Level::Info, log::kNode, "shutdown: state database closed", {log::Field("elapsed_ms", ms)});
    else
      log::event(log::Level::Warn, log::kNode, "shutdown: state database still held as the process exits");
  }
  log::event(log::Level::Info, log::kNode, "shutdown: runtime stopped — process exiting");
  int status = 0;
  if (!result) {
    std::string report = format_error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A thread left behind (a DHT start that never returned) may still be inside a library
  // whose static state the ordinary exit would tear down under it: end without that teardown.
  // Nothing of it touches the store, which is closed by now.
  if (left_behind) std::_Exit(status);
  return status;
}
