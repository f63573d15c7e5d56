#include <csignal>
#include <cstdio>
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

  auto runtime = Runtime::build();
  if (!runtime) {
    std::string report = format_error_report(NodeError::caused("building the task runtime", runtime.error()));
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  auto result = node_main(**runtime, args);
  (*runtime)->shutdown();
  log::event(log::Level::Info, log::kNode, "shutdown: runtime stopped — process exiting");
  if (!result) {
    std::string report = format_error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
