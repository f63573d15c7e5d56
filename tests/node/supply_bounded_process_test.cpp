// The real node killed while it runs, then started again: the account tree it kept when it
// first built it is taken up (the rows written since re-read, none here), so the start builds
// nothing and says so in its "state root caches ready" line; the clean stop that follows keeps
// it again and the next start takes it up the same way.
#include <gtest/gtest.h>

#include <csignal>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace supply_bounded_process_cases {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> node_args(std::vector<std::string> args) {
  args.insert(args.begin(), node_binary());
  return on_loopback(std::move(args));
}

std::map<std::string, std::string> at_era() { return era_env_at(1789040036 + 364); }

// Each message's position in the log, each searched after the one before; -1 from the first
// missing one on.
std::vector<long> in_order(const std::string& log, const std::vector<std::string>& messages) {
  std::vector<long> out;
  std::size_t from = 0;
  bool lost = false;
  for (const auto& m : messages) {
    const auto p = lost ? std::string::npos : log.find(m, from);
    lost = p == std::string::npos;
    out.push_back(lost ? -1 : static_cast<long>(p));
    if (!lost) from = p + m.size();
  }
  return out;
}

TEST(SupplyBoundedRestart, AKilledNodeTakesUpTheTreeItKept) {
  TempDir tmp("killed-rebuild");
  const std::string data = (tmp.path / "data").string();
  {
    Child c(node_args({"--data-dir", data, "--genesis-params", kDevManifest, "--offline", "--no-emitter"}), at_era());
    ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    // The first start builds the tree from every account and keeps it.
    const auto p = in_order(c.out, {"absolute supply invariant verified at boot", "rebuilding the account state tree",
                                    "state root caches ready accounts_read=", " kept_tree=false", "node ready"});
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_GE(p[i], 0) << "missing or out of order: line " << i << "\n" << c.out;
    c.signal(SIGKILL);
    EXPECT_EQ(c.wait(30s), -1);
  }
  {
    Child c(node_args({"--data-dir", data, "--offline", "--no-emitter"}), at_era());
    ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    EXPECT_NE(c.out.find("state root caches ready accounts_read=0 kept_tree=true"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("rebuilding the account state tree"), std::string::npos) << c.out;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.err;
  }
  {
    Child c(node_args({"--data-dir", data, "--offline", "--no-emitter"}), at_era());
    ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    EXPECT_NE(c.out.find("state root caches ready accounts_read=0 kept_tree=true"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("rebuilding the account state tree"), std::string::npos) << c.out;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.err;
  }
}

}  // namespace
}  // namespace supply_bounded_process_cases
}  // namespace tesmir::node::test
