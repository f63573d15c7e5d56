// The supply auditor over a booted development chain: silent while the books balance; on a
// corrupted balance the error line, the banner and the latch, and from then on only the
// banner that says the halt is still in effect.
#include <gtest/gtest.h>

#include <chrono>

#include "core/json/value.hpp"
#include "genesis/ceremony/boot.hpp"
#include "node/auditor.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/supply_halt.hpp"
#include "node/text.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/store_health.hpp"

namespace tesmir::node {
namespace {

TEST(SupplyAuditor, CorruptedBalanceLatchesTheHaltAndShowsTheBanner) {
  test::TempDir tmp("auditor");
  auto opened = state::StateDb::open(tmp.path / "db");
  ASSERT_TRUE(opened);
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  auto manifest = json::parse(*read_whole_file(std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(genesis::genesis_boot(*db, std::optional<json::Value>(std::move(*manifest))));
  ASSERT_TRUE(boot_supply_check(db));
  auto engine = build_engine(db, 20);
  ASSERT_TRUE(engine);
  log::setup(*log::Filter::parse("info"), false);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  supply_audit_tick(**engine);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a balanced supply logs nothing";
  EXPECT_FALSE(supply_halt_latched(engine_latches(**engine)));

  auto accounts = db->iter_all_accounts();
  ASSERT_TRUE(accounts && !accounts->empty());
  records::Account a = accounts->front();
  a.balance += 1;
  ASSERT_TRUE(db->put_account(a));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  supply_audit_tick(**engine);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(supply_halt_latched(engine_latches(**engine)));
  EXPECT_NE(out.find("ERROR tesmir_node: FATAL: absolute supply invariant violated after sweep cycle — admission halted "
                     "error=absolute supply violation: total_in_existence=8270000000000001, expected=8270000000000000"),
            std::string::npos)
      << out;
  EXPECT_NE(err.find("SUPPLY HALT — THIS NODE'S BOOKS DO NOT BALANCE"), std::string::npos);
  EXPECT_NE(err.find("\n  absolute supply violation: total_in_existence=8270000000000001"), std::string::npos) << err;

  // The restart path refuses too: the boot check is fatal on the same books.
  auto boot = boot_supply_check(db);
  ASSERT_FALSE(boot);
  EXPECT_TRUE(boot.error().message.starts_with("FATAL: absolute supply invariant violated at boot — absolute supply "
                                               "violation: "));
  EXPECT_TRUE(boot.error().message.ends_with(". Supply was corrupted while the node was down or by a prior sweep. "
                                             "Refusing to start (fail-closed)."));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  supply_audit_tick(**engine);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("\n  supply halt still in effect from an earlier audit\n"),
            std::string::npos);
}

// The audit's walk of a small state is answered from the store's cache: it proves nothing of the
// disk, and a fault standing before it stands after it.
TEST(SaysTrueSupplyAudit, AVerifiedAuditEndsNoStandingFault) {
  test::TempDir tmp("auditor-fault");
  auto opened = state::StateDb::open(tmp.path / "db");
  ASSERT_TRUE(opened);
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  auto manifest = json::parse(*read_whole_file(std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(genesis::genesis_boot(*db, std::optional<json::Value>(std::move(*manifest))));
  auto engine = build_engine(db, 20);
  ASSERT_TRUE(engine);
  state::StoreHealth& health = db->store_health();
  auto now = std::chrono::steady_clock::now();
  health.set_steady_clock([&] { return now; });
  health.failed("apply", "IO error: disk gone");
  now += std::chrono::seconds(30);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  supply_audit_tick(**engine);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(supply_halt_latched(engine_latches(**engine)));
  EXPECT_TRUE(health.failing()) << "a verified audit ended the fault";
}

}  // namespace
}  // namespace tesmir::node
