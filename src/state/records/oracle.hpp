#pragma once
// Oracle prices: one provider's latest submission for a trading pair, the pair's aggregated
// snapshot, and the cached price of a pair kept in `oracle_cache`.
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

// A pair's cached price in millionths, keyed by the pair's text. Its last field is one byte
// that no reader interprets but every reader requires: a value that ends after `source` is
// cut short. Bytes after it are ignored.
struct OracleCacheEntry {
  std::string pair;
  std::uint64_t spot_price_micro = 0;
  std::uint64_t seven_day_avg_micro = 0;
  std::uint64_t last_updated = 0;  // Unix seconds
  std::string source;
  std::uint8_t flags = 0;
  TESMIR_FIELDS(OracleCacheEntry, pair, spot_price_micro, seven_day_avg_micro, last_updated, source, flags)
};

}  // namespace tesmir::records

// Compiled once, in oracle.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::OracleSubmission)
TESMIR_WIRE_EXTERN(::tesmir::records::OracleSnapshot)
TESMIR_WIRE_EXTERN(::tesmir::records::OracleCacheEntry)
