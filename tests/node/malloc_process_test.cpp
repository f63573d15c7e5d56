// The node's executable runs on the allocator its build links (cmake/malloc.cmake): with
// jemalloc, the library is mapped into the running node and the thread that returns freed
// pages to the system is running once the node is up, without any setting from the
// environment; a build that links none (the sanitizer tree) maps no such library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace {
namespace malloc_process_cases {

constexpr std::int64_t kGenesis = 1789040036;

TEST(NodeMalloc, TheRunningNodeUsesTheLinkedAllocatorAndItsPurgeThread) {
  TempDir tmp("node-malloc");
  OfflineRpcNode node(tmp.path / "data", kGenesis + 30, "malloc-token");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const std::filesystem::path proc = "/proc/" + std::to_string(node.child->pid());
  const std::string maps = read_file_text(proc / "maps");
  ASSERT_FALSE(maps.empty());
  std::string threads;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task"))
    threads += read_file_text(task.path() / "comm");
  // The build writes which allocator it linked beside the executable.
  std::string linked = read_file_text(node_binary() + ".malloc");
  ASSERT_FALSE(linked.empty()) << "no " << node_binary() << ".malloc";
  linked.erase(linked.find_last_not_of('\n') + 1);
  if (linked == "jemalloc") {
    EXPECT_NE(maps.find("/libjemalloc.so"), std::string::npos);
    EXPECT_NE(threads.find("jemalloc_bg_thd\n"), std::string::npos) << threads;
  } else {
    EXPECT_EQ(linked, "glibc");
    EXPECT_EQ(maps.find("/libjemalloc.so"), std::string::npos);
  }
}

}  // namespace malloc_process_cases
}  // namespace
}  // namespace tesmir::node::test
