// The supply halt is the latch of one node's engine: two nodes in one process, as the suites
// build them, each over a store of its own. The auditor of one finds its books off and halts
// it; the other node's apply loop and submit lane go on.
#include <gtest/gtest.h>

#include "node/apply_fixture.hpp"
#include "node/auditor.hpp"
#include "node/submit_lane.hpp"
#include "node/supply_halt.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"

namespace tesmir::node::test {
namespace {

std::shared_ptr<SubmitLane> latched_lane_of(LoopWorld& w) {
  SubmitLane::Config c;
  c.account = w.key(0).id;
  c.latches = shared_engine_latches(*w.engine);
  return std::make_shared<SubmitLane>(std::move(c));
}

TEST(OutsideFaultsNodeLatches, AnAuditorHaltOnOneNodeLeavesTheOtherAdmitting) {
  LoopWorld a, b;
  ApplyLoop loop_a(a.context()), loop_b(b.context());
  auto lane_a = latched_lane_of(a), lane_b = latched_lane_of(b);

  auto accounts = a.world.db->iter_all_accounts();
  ASSERT_TRUE(accounts && !accounts->empty());
  records::Account changed = accounts->front();
  const Balance held = changed.balance;
  changed.balance += 1;
  ASSERT_TRUE(a.world.db->put_account(changed));
  log::setup(*log::Filter::parse("info"), false);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  supply_audit_tick(*a.engine);
  supply_audit_tick(*b.engine);
  ::testing::internal::GetCapturedStdout();
  const std::string banner = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(banner.find("SUPPLY HALT"), std::string::npos) << banner;

  EXPECT_TRUE(supply_halt_latched(engine_latches(*a.engine)));
  EXPECT_FALSE(supply_halt_latched(engine_latches(*b.engine)));
  EXPECT_TRUE(lane_a->halted());
  EXPECT_FALSE(lane_b->halted());

  const Transaction on_a = a.transfer_tx(1, a.world.nonce_of(a.key(1).id), kGenesisTs + 20);
  const Transaction on_b = b.transfer_tx(1, b.world.nonce_of(b.key(1).id), kGenesisTs + 20);
  LogCapture logs;
  loop_a.process(on_a, std::nullopt, false, nullptr);
  loop_b.process(on_b, std::nullopt, false, nullptr);
  const std::string out = logs.take();
  EXPECT_FALSE(a.stored(on_a.tx_id));
  EXPECT_EQ(lines_with(out, "error=admission halted").size(), 1u) << out;
  EXPECT_TRUE(b.stored(on_b.tx_id)) << out;

  // The books put right again, so the world's closing checks read a balanced store; the
  // halt stays, as it does for the life of the engine.
  changed.balance = held;
  ASSERT_TRUE(a.world.db->put_account(changed));
  EXPECT_TRUE(supply_halt_latched(engine_latches(*a.engine)));
}

}  // namespace
}  // namespace tesmir::node::test
