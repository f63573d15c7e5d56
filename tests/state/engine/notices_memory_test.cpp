// The engine's once-only notices against records that outside input creates without end: the
// memory they hold stays bounded, a key is answered once while it is remembered, and a flood
// of one kind does not make another kind's records log again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/engine.hpp"
#include "support/allocation_probe.hpp"

TESMIR_DEFINE_ALLOCATION_PROBE()

namespace tesmir::engine {
namespace notices_memory_cases {
namespace {

std::string skipped(std::uint32_t i) {
  return fmt::format("relic expiry skipped {}", crypto::hex_encode(crypto::blake3(std::to_string(i))));
}

TEST(HostileRecordsNotices, AHundredThousandSkippedRecordsHoldUnderTenMebibytes) {
  StateEngine engine(nullptr, false);
  ASSERT_TRUE(engine.first_notice("undecodable timelock 00ff"));
  std::size_t peak = 0;
  {
    test::PeakProbe probe;
    for (std::uint32_t i = 0; i < 100'000; ++i) {
      const std::string key = skipped(i);
      ASSERT_TRUE(engine.first_notice(key)) << i;
      // The same record passed over again in the same state is not logged again.
      ASSERT_FALSE(engine.first_notice(key)) << i;
    }
    peak = probe.peak();
  }
  EXPECT_LT(peak, std::size_t{10} << 20);
  // The latest records are still remembered, and the other kind's note was not pushed out.
  EXPECT_FALSE(engine.first_notice(skipped(99'999)));
  EXPECT_FALSE(engine.first_notice("undecodable timelock 00ff"));
  // A record in another state is a new notice.
  EXPECT_TRUE(engine.first_notice(skipped(99'999) + " payee"));
}

}  // namespace
}  // namespace notices_memory_cases
}  // namespace tesmir::engine
