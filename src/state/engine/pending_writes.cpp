/*
 * Turns a transaction's staged records into store writes. The three writers adapt single record
 * kinds to the store, and write_pending_records expands the kind list into one loop per row, then
 * checks that nothing staged was passed over. The first failing write ends the run with its error.
 */
#include "state/engine/pending_writes.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "state/db.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/oracle_snapshot.hpp"
#include "state/engine/refusals.hpp"
#include "state/stores/oracle.hpp"
#include "state/stores/timelocks/lock_side.hpp"

// Rows expand to nothing in this pass, so only what else the list file holds takes effect, at file
// scope before the namespace opens.
#define TESMIR_PENDING_KIND(T, writer)
#include "state/engine/pending_kinds.inc"
#undef TESMIR_PENDING_KIND

namespace tesmir::engine {

Result<void> write_sign_of_life(state::StateDb& db, const PendingSignOfLife& s) {
  return state::put_sign_of_life(db, text_bytes(s.key), s.record);
}

Result<void> write_email_claim_hash(state::StateDb& db, const PendingEmailClaimHash& e) {
  return state::put_email_claim_hash(db, e.lock_id, e.claim_hash);
}

// The submission is stored before the pair's snapshot is refreshed; if storing fails, the refresh
// is not reached.
Result<void> write_oracle_submission(state::StateDb& db, const records::OracleSubmission& o, Timestamp chain_time) {
  TESMIR_TRY(state::put_oracle_submission(db, o));
  return refresh_oracle_snapshot(db, o.pair, chain_time);
}

namespace {
template <class T, class W>
Result<void> write_one(W& writer, state::StateDb& db, const T& record, Timestamp chain_time) {
  // Chosen per writer at compile time: write_oracle_submission accepts the chain time,
  // write_sign_of_life does not.
  if constexpr (std::is_invocable_v<W&, state::StateDb&, const T&, Timestamp>) return writer(db, record, chain_time);
  else return writer(db, record);
}
}  // namespace

Result<void> write_pending_records(state::StateDb& db, const Staging& staging, Timestamp chain_time) {
  std::vector<const void*> written;
// The kind is noted even when nothing of it was staged, so the check below compares against the
// rows, not the data.
#define TESMIR_PENDING_KIND(T, writer)                                                       \
  if (const auto* list = staging.pending_if<T>())                                            \
    for (const auto& record : *list) TESMIR_TRY(write_one<T>(writer, db, record, chain_time)); \
  written.push_back(Staging::kind_of<T>());
#include "state/engine/pending_kinds.inc"
#undef TESMIR_PENDING_KIND
  for (const Staging::KindEntry& k : staging.kinds())
    if (k.list->count() != 0 && std::find(written.begin(), written.end(), k.key) == written.end())
      return fail(refuse<Refusal::PendingKindUnwritten>(std::to_string(k.list->count())));
  return {};
}

}  // namespace tesmir::engine
