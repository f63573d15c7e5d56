#pragma once
// Starting a JavaScript test peer as a child process: `node <script> <args...>` with its
// standard input and output on pipes of ours.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tesmir::libp2p::testing {

struct JsChild {
  pid_t pid = -1;      // -1 when it could not be started
  int stdin_fd = -1;   // ours to write and close
  int stdout_fd = -1;  // ours to read
};

inline JsChild spawn_js(const std::filesystem::path& script, const std::vector<std::string>& args) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv{"node", script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  JsChild c;
  if (posix_spawnp(&c.pid, "node", &fa, nullptr, cargv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  c.stdin_fd = in[1];
  c.stdout_fd = out[0];
  return c;
}

}  // namespace tesmir::libp2p::testing
