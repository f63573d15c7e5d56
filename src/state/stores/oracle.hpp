#pragma once
// Oracle prices: each provider's latest submission per trading pair, under the pair's text
// followed by the provider's 32-byte account id, and the pair's aggregated snapshot.
//
// The pair text is not terminated inside the key, so the keys of a longer pair ("QV/USDX")
// also begin with a shorter one ("QV/USD"). The reader of a pair's submissions therefore
// keeps only keys that are exactly the pair and one account id long, and records that name
// the pair: no other pair's prices can enter its median.
#include <optional>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/oracle.hpp"

namespace tesmir::state {

Result<void> put_oracle_submission(StateDb& db, const records::OracleSubmission& submission);
// The pair's submissions in key order (by submitter). A row the store fails to deliver or a
// value of the pair that does not decode fails the read.
Result<std::vector<records::OracleSubmission>> oracle_submissions_for_pair(const StateDb& db, std::string_view pair);
Bytes oracle_submission_key(std::string_view pair, const AccountId& submitter);

// The cached price of a pair, by the pair text the caller gives byte for byte.
Result<std::optional<records::OracleCacheEntry>> get_oracle_cache_entry(const StateDb& db, ByteView pair);

// Snapshots by the pair text the caller gives.
Result<std::optional<records::OracleSnapshot>> get_oracle_snapshot(const StateDb& db, ByteView key);
Result<void> put_oracle_snapshot(StateDb& db, const records::OracleSnapshot& snapshot);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_oracle_submission);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_oracle_snapshot);
