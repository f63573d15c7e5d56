#pragma once
// A child process that is this test binary started afresh on one test of its own (a DISABLED_
// one, which a plain run passes over): nothing of the parent's memory, locks or store threads
// goes with it, as it would with a fork that does not exec.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tesmir::test {

// What of the test runner's own environment stays with the parent: a shard of a sharded run
// would leave the child's one test to another shard (the child then runs nothing and ends
// well), a report file would be written over by the child, and a repeat would run it again.
inline bool runner_only_variable(const std::string& name) {
  return name == "GTEST_TOTAL_SHARDS" || name == "GTEST_SHARD_INDEX" || name == "GTEST_SHARD_STATUS_FILE" ||
         name == "GTEST_OUTPUT" || name == "GTEST_REPEAT";
}

// Starts this binary on the test `name` ("Suite.DISABLED_Case") with this process's
// environment, less the runner's own variables, and `extra` over it; the descriptors `closed`
// (the parent's end of a pipe the child reports through) are closed in the child, every other
// one it inherits as it stands. The child's pid, or -1 when it could not be started.
inline pid_t spawn_self_on(const std::string& name, const std::map<std::string, std::string>& extra,
                           const std::vector<int>& closed = {}) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (!extra.contains(key) && !runner_only_variable(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  std::string filter = "--gtest_filter=" + name, disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  bool ready = true;
  for (int fd : closed) ready = ready && posix_spawn_file_actions_addclose(&actions, fd) == 0;
  pid_t pid = -1;
  if (!ready || posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `limit` for the child `pid` to end and gives its wait status; a child still
// running then is killed (SIGKILL), reaped, and nothing is given.
inline std::optional<int> wait_self_child(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace tesmir::test
