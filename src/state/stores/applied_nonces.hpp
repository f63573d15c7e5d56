#pragma once
// The transaction applied here for each sender and nonce, filed outside the state root
// (applied_nonces), so that a vertex refused for a nonce another transaction spent here names
// that transaction after any restart and however many were applied since. Keys, values as shown:
//   sender (32) | nonce (8, big-endian)   -> the id of the stored vertex's transaction (32)
//   (empty)                                -> the count of vertices filed (8, big-endian): built
// The one writer of `vertices` (StateDb::put_vertex) files a vertex here before it stores it,
// through the journal, so a rollback undoes the vertex and its entry together. A store whose
// first vertex is written by this binary is filed from that vertex on; one written before the
// index existed builds it once, at start-up, and until then a lookup finds nothing. The count
// goes up with the depth index's (stores/vertex_depths.hpp), which a binary that does not know
// this index still keeps: a store such a binary stored vertices in after this one ran has a
// count behind the depth index's, and is built again rather than taken as built.
//
// The nonce rule lets one transaction of an account spend each nonce; should two stored
// vertices ever share a key (a sender outside that rule), the smaller id holds it, whichever
// was filed first, so that a build and the writes it stands for leave the same index.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"

namespace tesmir {
struct Transaction;
}

namespace tesmir::state {

struct AppliedNonce {
  AccountId sender{};
  Nonce nonce = 0;
  TxId id{};
};

// Built: the mark is there and its count is the depth index's (when that one is built). A mark
// that is not a count is a Storage error.
Result<bool> applied_nonces_built(const StateDb& db);
// Files every stored vertex unless the index is built: what a build cut short left goes first,
// and the mark goes last, so a build cut short is built again. A stored vertex that does not
// decode fails the build, which leaves the index unbuilt.
Result<void> ensure_applied_nonces(StateDb& db);
// Files `tx`, whose vertex is about to be stored (`stored_before`: a vertex is stored under its
// id already, and was filed then). Nothing while the index is not built, except on a store
// that holds no vertex yet, whose index starts here.
Result<void> file_applied_nonce(StateDb& db, const Transaction& tx, bool stored_before);
// The transaction applied here with `sender`'s `nonce`; none when none is filed or the index
// is not built. A value of another shape is a Storage error.
Result<std::optional<TxId>> applied_for_nonce(const StateDb& db, const AccountId& sender, Nonce nonce);
// Every entry in (sender, nonce) order until `visit` returns false. A key or value of another
// shape is a Storage error.
Result<void> scan_applied_nonces(const StateDb& db, const std::function<bool(const AppliedNonce&)>& visit);

}  // namespace tesmir::state

TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_applied_nonces);
TESMIR_JOURNALED_WRITE(&tesmir::state::file_applied_nonce);
