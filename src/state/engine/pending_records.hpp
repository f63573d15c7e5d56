#pragma once
// The staged record kinds that are not a stored record on their own, and the writers of the
// rows of pending_kinds.inc that do more than one store call.
#include <string>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/oracle.hpp"
#include "state/records/timelocks/sign_of_life.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// One email-claim hash waiting to be written: the hash and the lock it opens.
struct PendingEmailClaimHash {
  Bytes32 claim_hash{};
  Bytes32 lock_id{};
};

// One sign-of-life record waiting to be written under its key text.
struct PendingSignOfLife {
  std::string key;
  records::SignOfLifeRecord record;
};

Result<void> write_sign_of_life(state::StateDb& db, const PendingSignOfLife& s);
Result<void> write_email_claim_hash(state::StateDb& db, const PendingEmailClaimHash& e);
// The submission, then its pair's snapshot refreshed at the transaction's time.
Result<void> write_oracle_submission(state::StateDb& db, const records::OracleSubmission& o, Timestamp chain_time);

}  // namespace tesmir::engine
