#pragma once
// The apply loop's test world: the development genesis of the engine tests, the node's engine
// on it (proof of work waived, as the engine tests do), the loop's queues with the test
// holding their other ends, and the log captured for the lines the loop writes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "node/apply_loop.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/pipeline.hpp"
#include "node/tasks.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::node::test {

using engine::testing::DevKey;
using engine::testing::kGenesisTs;
using engine::testing::transfer;

struct LoopWorld {
  engine::testing::World world;
  std::shared_ptr<LedgerEngine> engine;
  PipelineChannels ch = make_pipeline_channels();
  std::shared_ptr<VertexOrigins> origins = std::make_shared<VertexOrigins>();
  std::shared_ptr<p2p::RejectionBudget> budget = std::make_shared<p2p::RejectionBudget>();
  std::shared_ptr<Termination> termination = std::make_shared<Termination>();

  LoopWorld() {
    auto e = build_engine(world.db, 20);
    EXPECT_TRUE(e);
    engine = std::move(*e);
    state_engine(*engine).skip_pow_requirement = true;
  }

  ApplyLoopContext context(HeldLimits limits = {}) {
    ApplyLoopContext c;
    c.engine = engine.get();
    c.inbound = std::move(ch.inbound.receiver);
    c.gossip = ch.gossip.sender;
    c.commands = ch.commands.sender;
    c.origins = origins;
    c.budget = budget;
    c.termination = termination;
    c.held_limits = limits;
    return c;
  }

  const DevKey& key(std::size_t i) const { return world.keys.at(i); }
  // A one-Transfer transaction of key `from` on `parents` (the current tips when none).
  Transaction transfer_tx(std::size_t from, Nonce nonce, Timestamp ts, std::optional<std::vector<TxId>> parents = {},
                          Balance amount = 1'000) const {
    Transaction t;
    t.parents = parents ? *parents : world.tips();
    t.timestamp = ts;
    t.nonce = nonce;
    t.from = key(from).id;
    t.actions = {transfer(key((from + 1) % world.keys.size()).id, amount)};
    world.sign(t, key(from));
    return t;
  }
  bool stored(const TxId& id) const {
    auto v = world.db->vertex_exists(id);
    return v && *v;
  }
};

// Captures standard output with the log installed at the info level and the node's own
// modules at debug (the lines these tests read; the default filter writes no debug lines).
struct LogCapture {
  LogCapture() {
    log::setup(*log::Filter::parse("info,tesmir=debug"), false);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    // A test that stopped early (a failed ASSERT) shows what it had logged.
    if (!taken_) std::fputs(take().c_str(), stdout);
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

inline std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The value of field `name` in a log line (up to the next space).
inline std::string field_of(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=";
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace tesmir::node::test
