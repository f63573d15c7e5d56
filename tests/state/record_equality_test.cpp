// Equality of stored records is field by field with floating-point fields compared by their
// bits, so that a record holding a NaN (which its codec carries unchanged) equals its own
// copy and its own decoding, and two records whose bytes differ are unequal.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "state/records/loans/agent_loan.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::records {
namespace {

TEST(RecordEquality, NanFieldEqualsItsCopyAndItsDecoding) {
  const double quiet = std::numeric_limits<double>::quiet_NaN();
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF4'0000'0000'0001});

  for (const double nan : {quiet, payload_nan, -quiet}) {
    AgentLoanRecord loan;
    loan.lock_id = "lock";
    loan.investable_fraction = nan;
    const AgentLoanRecord loan_copy = loan;
    EXPECT_EQ(loan, loan_copy);
    auto loan_back = decode_agent_loan_record(encode_agent_loan_record(loan));
    ASSERT_TRUE(loan_back.has_value());
    EXPECT_EQ(*loan_back, loan);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(loan_back->investable_fraction), std::bit_cast<std::uint64_t>(nan));

    TimeLockContract lock;
    lock.status = timelock_status::OracleTriggered{nan, 7};
    const TimeLockContract lock_copy = lock;
    EXPECT_EQ(lock, lock_copy);
    auto lock_back = decode_timelock_contract(encode_timelock_contract(lock));
    ASSERT_TRUE(lock_back.has_value());
    EXPECT_EQ(*lock_back, lock);
  }
}

TEST(RecordEquality, DifferentBitsAreUnequal) {
  // Values that compare equal as numbers but are stored differently.
  AgentLoanRecord plus;
  AgentLoanRecord minus;
  minus.investable_fraction = -0.0;
  EXPECT_NE(plus, minus);
  EXPECT_NE(encode_agent_loan_record(plus), encode_agent_loan_record(minus));

  // Two NaNs with different payloads.
  TimeLockContract a;
  TimeLockContract b;
  a.status = timelock_status::OracleExpiredClean{std::numeric_limits<double>::quiet_NaN()};
  b.status = timelock_status::OracleExpiredClean{std::bit_cast<double>(std::uint64_t{0x7FF8'0000'0000'0002})};
  EXPECT_NE(a, b);

  // Any other field still decides.
  TimeLockContract c = a;
  c.amount = 1;
  EXPECT_NE(a, c);
  EXPECT_EQ(a, TimeLockContract(a));
}

}  // namespace
}  // namespace tesmir::records
