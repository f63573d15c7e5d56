// The background-task stretch of start-up in the real binary: the sweep-interval line from the
// node-operational file, the start messages in table order, and no version check offline.
#include <gtest/gtest.h>

#include <fstream>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

// Six minutes past genesis.
std::map<std::string, std::string> background_era_env() { return era_env_at(1789040036 + 364); }

TEST(BackgroundProcess, SettingsLineAndStartMessagesInOrder) {
  TempDir tmp("background");
  const auto settings = tmp.path / "operational.json";
  std::ofstream(settings) << "{\"sweep_guardian_transition_interval_seconds\":120,"
                             "\"sweep_promise_chain_interval_seconds\":\"600\"}";
  Child c(on_loopback({node_binary(), "--data-dir", (tmp.path / "data").string(), "--node-operational",
                       settings.string(), "--genesis-params",
                       std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json", "--offline"}),
          background_era_env());
  ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;

  const std::vector<std::string> in_order = {
      "INFO tesmir_node: sweep intervals loaded from genesis-params email=300 timelock=60 executor=60 humanity=86400 "
      "guardian=120 promise=86400\n",
      "INFO tesmir_node: genesis7 stub sweep started\n",
      "INFO tesmir_node: guardian transition sweep started (hourly)\n",
      "INFO tesmir_node: promise chain anchor sweep started (daily)\n",
      "INFO tesmir_node: absolute supply invariant auditor started (every 60 seconds)\n",
      "INFO tesmir_node: node ready\n",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const auto p = c.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n" << c.out;
    at = p + line.size();
  }
  // The file sets no store cache: the default, said once, and nothing to warn of.
  const std::string cache_line = "INFO tesmir_node: store block cache set mib=128 from=default\n";
  const auto cache_at = c.out.find(cache_line);
  EXPECT_NE(cache_at, std::string::npos) << c.out;
  if (cache_at != std::string::npos) {
    EXPECT_EQ(c.out.find(cache_line, cache_at + 1), std::string::npos) << c.out;
  }
  EXPECT_EQ(c.out.find("store cache setting not read"), std::string::npos);
  EXPECT_EQ(c.out.find("advisory node version check scheduled"), std::string::npos);
  EXPECT_EQ(c.out.find("sweep interval cannot drive a timer"), std::string::npos);
  EXPECT_EQ(c.out.find("sweep: guardian transition check failed"), std::string::npos);
  EXPECT_EQ(c.out.find("sweep: promise chain anchor failed"), std::string::npos);
}

}  // namespace
}  // namespace tesmir::node::test
