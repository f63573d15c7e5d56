#pragma once
// The start-up rewrite of stored accounts into the current encoding: a record written before
// the newest trailing optional existed lacks that optional's tag byte, and after this pass
// every reader decodes every account with one decoder.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// The rewrite in two halves, so that it can look at the rows during a walk that reads every
// account anyway (start-up's supply check) and write afterwards: `look` at each stored row,
// then `write` the rewrites found. The rows are looked at as they were read, so nothing may
// write an account between the two.
class AccountMigration {
 public:
  void look(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // The rewrites `later` found, after these (a look at the rows after the ones seen here).
  void append(AccountMigration&& later);
  // The number of records rewritten.
  Result<std::uint64_t> write(state::StateDb& db);

 private:
  std::vector<std::pair<Bytes, Bytes>> rewrites_;
};

// Both halves over a scan of its own; the number of records rewritten.
Result<std::uint64_t> migrate_account_records(state::StateDb& db);

}  // namespace tesmir::engine
