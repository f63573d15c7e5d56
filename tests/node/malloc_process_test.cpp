// The node's executable runs the allocator the build's setting names (cmake/malloc.cmake), as
// seen from outside the node: with jemalloc, the library is mapped into the running node, the
// thread that returns freed pages to the system is running once the node is up without any
// setting from the environment, and the library answers a request for its own statistics when
// the node exits; a tree that keeps glibc's (the sanitizer tree, or -DTESMIR_MALLOC=glibc) shows
// none of these. What is expected comes from the setting, never from what the link step chose.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace {
namespace malloc_process_cases {

constexpr std::int64_t kGenesis = 1789040036;

TEST(NodeMalloc, TheRunningNodeRunsTheAllocatorTheBuildSettingNames) {
  std::string expected = read_file_text(std::string(TESMIR_BINARY_DIR) + "/tests/node/node-malloc-expected");
  expected.erase(expected.find_last_not_of('\n') + 1);
  ASSERT_TRUE(expected == "jemalloc" || expected == "glibc") << "'" << expected << "'";
  TempDir tmp("node-malloc");
  // jemalloc reads MALLOC_CONF after the node's own settings: this asks it only for its
  // statistics at exit. glibc's allocator ignores the variable.
  Child node(on_loopback({node_binary(), "--data-dir", (tmp.path / "data").string(), "--genesis-params", kDevManifest,
                          "--offline"}),
             era_env_at(kGenesis + 30, {{"MALLOC_CONF", "stats_print:true"}}));
  ASSERT_TRUE(node.wait_for_output("node ready", kNodeStartLimit)) << node.out << node.err;
  const std::filesystem::path proc = "/proc/" + std::to_string(node.pid());
  const std::string maps = read_file_text(proc / "maps");
  ASSERT_FALSE(maps.empty());
  std::string threads;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task"))
    threads += read_file_text(task.path() / "comm");
  node.signal_when_handled(SIGTERM);
  ASSERT_EQ(node.wait(std::chrono::seconds(60)), 0) << node.err;
  const bool jemalloc = expected == "jemalloc";
  EXPECT_EQ(maps.find("/libjemalloc.so") != std::string::npos, jemalloc);
  EXPECT_EQ(threads.find("jemalloc_bg_thd\n") != std::string::npos, jemalloc) << threads;
  EXPECT_EQ(node.err.find("Begin jemalloc statistics") != std::string::npos, jemalloc)
      << node.err.substr(0, 2000);
}

}  // namespace malloc_process_cases
}  // namespace
}  // namespace tesmir::node::test
