#pragma once
// Oracle prices: one provider's latest submission for a trading pair, and the pair's
// aggregated snapshot.
#include <cstdint>
#include <string>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

// 56 bytes plus the pair text.
struct OracleSubmission {
  AccountId submitter{};
  std::string pair;  // "base/quote"
  std::uint64_t price_cents = 0;
  Timestamp submitted_at = 0;
  TESMIR_FIELDS(OracleSubmission, submitter, pair, price_cents, submitted_at)
};

struct OracleSnapshot {
  std::string pair;
  std::uint64_t price_cents = 0;  // the median of the recent submissions
  std::uint32_t num_submissions = 0;
  std::uint64_t updated_at = 0;
  std::uint16_t snapshot_version = 1;
  TESMIR_FIELDS(OracleSnapshot, pair, price_cents, num_submissions, updated_at, snapshot_version)
};

}  // namespace tesmir::records
