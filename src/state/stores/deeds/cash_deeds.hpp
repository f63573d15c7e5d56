#pragma once
// A committed native QV deed in the meta tree: its canonical ledger snapshot under
// "native_qv_deed:v1:" and its counted reserve (the ledger's total liabilities, 16 bytes
// little-endian) under "reserve_1:native_qv_deed:v1:", each followed by the chain domain and
// the deed id in hex. The deed's verb handlers write both, snapshot first, inside their
// bracket, so a deed exists exactly when both values do; the reader trusts a pair only after
// every check and accepts nothing the writer cannot produce.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "native_qv_cash/cash.hpp"
#include "state/journaled.hpp"

namespace tesmir::state {

class StateDb;

inline constexpr std::string_view kNativeDeedPrefix = "native_qv_deed:v1:";
inline constexpr std::string_view kNativeDeedReservePrefix = "reserve_1:native_qv_deed:v1:";

// The prefix, then the two halves of the identity in lower-case hex joined by ":".
std::string native_deed_key(std::string_view prefix, const native_qv_cash::Identity& identity);

struct CommittedNativeDeed {
  native_qv_cash::Ledger ledger;
  Bytes32 snapshot_digest{};  // over the stored bytes
  u128 reserve = 0;           // the stored reserve
};

// The deed stored for `identity`, nothing when neither value exists, or a Storage error
// naming what makes the pair untrustworthy. Reads only; runs inside the caller's bracket or
// under the settlement barrier.
Result<std::optional<CommittedNativeDeed>> load_committed_native_deed(const StateDb& db,
                                                                      const native_qv_cash::Identity& identity);

// Stores a candidate ledger: its snapshot, then its counted reserve, through the journal.
Result<void> store_native_qv_deed(StateDb& db, const native_qv_cash::Ledger& candidate);

// The committed deed `deed_id` of this chain, for a reader outside the apply path (the deed's
// RPC view): under the settlement barrier, after the quiescence check, inside the
// committed-read guard, so that the two values come from one committed state.
Result<std::optional<CommittedNativeDeed>> read_native_qv_deed(StateDb& db, const Bytes32& deed_id);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::store_native_qv_deed);
