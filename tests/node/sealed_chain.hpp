#pragma once
// The development genesis sealed by one offline start, which every node of a suite copies, and
// a chain of transfers signed on it, one a second from ten seconds past the seal, each on the
// one before, their senders taken in turn (mining them is much of a suite's time: they are
// signed once for it). Nodes that take them run with the wall clock at kEra + 90.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "node/dev_transfer.hpp"
#include "node/process.hpp"

namespace tesmir::node::test {

struct SealedChain {
  static constexpr std::int64_t kEra = 1789040036;
  TempDir dir;
  std::filesystem::path sealed = dir.path / "sealed";
  std::vector<SignedTransfer> transfers;

  explicit SealedChain(std::size_t count, const std::string& name = "lossy-relay-sealed") : dir(name) {
    Child c(on_loopback({node_binary(), "--data-dir", sealed.string(), "--genesis-params", kDevManifest, "--offline"}),
            era_env_at(kEra + 30));
    EXPECT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(std::chrono::seconds(60)), 0) << c.err;
    transfers = sign_rotating_chain(count);
    EXPECT_EQ(transfers.size(), count);
  }

  std::vector<SignedTransfer> sign_rotating_chain(std::size_t count) const {
    return node::test::sign_rotating_chain(sealed, dir.path / "scratch", count, kEra + 40);
  }
};

}  // namespace tesmir::node::test
