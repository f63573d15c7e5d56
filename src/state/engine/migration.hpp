#pragma once
// The start-up rewrite of stored accounts into the current encoding: a record written before
// the newest trailing optional existed lacks that optional's tag byte, and after this pass
// every reader decodes every account with one decoder.
#include <cstdint>

#include "core/result.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// The number of records rewritten.
Result<std::uint64_t> migrate_account_records(state::StateDb& db);

}  // namespace tesmir::engine
