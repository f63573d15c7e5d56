// The maturity sweep that cannot read the escort slot fails with the store's error: read as
// unclaimed, the slot would have the sweep deliver escorted locks as plain ones.
#include <gtest/gtest.h>

#include "core/reserved_slots.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/families/timelocks/sweeps.hpp"

namespace tesmir::engine::testing {
namespace lock_sweep_read_errors_cases {
namespace {

TEST(ReadErrorsSweeps, AnEscortSlotTheStoreCannotReadFailsTheMaturitySweep) {
  World w;
  const std::string slot(reserved::escort_return_activation.slot);
  for (const std::string& key : {reserved_slots::claim_key(slot), slot}) {
    SCOPED_TRACE(key);
    MetaReadFault fault{key, "injected read failure", 0, 0};  // every read fails
    ASSERT_TRUE(w.db->begin_atomic());
    w.db->set_store_fault(fault.fault());
    auto n = sweep_matured_wallet_locks(*w.engine, kGenesisTs + 60, {});
    w.db->set_store_fault({});
    ASSERT_TRUE(w.db->rollback_atomic());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::Storage) << n.error().message();
    EXPECT_NE(n.error().message().find("injected read failure"), std::string::npos) << n.error().message();
  }
  ASSERT_TRUE(w.db->begin_atomic());
  auto clean = sweep_matured_wallet_locks(*w.engine, kGenesisTs + 60, {});
  ASSERT_TRUE(w.db->rollback_atomic());
  EXPECT_TRUE(clean) << clean.error().message();
}

}  // namespace
}  // namespace lock_sweep_read_errors_cases
}  // namespace tesmir::engine::testing
