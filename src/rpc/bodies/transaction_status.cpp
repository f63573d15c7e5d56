// Whether a transaction was applied here: only applied vertices are stored, so a stored
// vertex under the id is the whole answer. One not stored that the apply refused is answered
// with the refusal's text, and one let go for a failure of this node's store says so. The
// latest root is reported either way.
#include "dag/vertex.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/bodies/reads.hpp"
#include "state/db.hpp"
#include "core/refusals/refused_transactions.hpp"
#include "state/store_health.hpp"

namespace tesmir::rpc {

ReadResult<RpcTransactionStatus> get_transaction_status(const state::StateDb& db, std::string_view tx_id,
                                                        const RefusedTransactions* refused) {
  const TxId id = TESMIR_TRY(parse_tx_id(tx_id));
  const auto v = db.get_vertex(id);
  if (!v) return std::unexpected(read_internal(v.error()));
  const auto root = db.get_meta("latest_state_root");
  if (!root) return std::unexpected(read_internal(root.error()));

  RpcTransactionStatus r;
  r.tx_id.bytes = id.bytes;
  // A root of another length is reported as none, not refused.
  if (*root && (*root)->size() == 32) {
    json::Hex32 h;
    std::copy((*root)->begin(), (*root)->end(), h.bytes.begin());
    r.latest_state_root = h;
  }
  if (!*v) {
    if (auto entry = refused ? refused->find(id) : std::nullopt) {
      r.status = "refused";
      // The refusal's own text; whatever names a local path is read without it.
      r.refusal = db.store_health().without_paths(entry->text);
      if (entry->applied_in_place) r.conflicting_tx_id = json::Hex32{entry->applied_in_place->bytes};
      if (entry->refused_parent) r.refused_parent = json::Hex32{entry->refused_parent->bytes};
      return r;
    }
    r.status = db.store_health().gave_up_on(id.bytes) ? "refused_store_fault" : "unknown";
    return r;
  }
  r.status = "applied";
  r.applied = true;
  r.vertex_id = json::Hex32{(*v)->transaction.tx_id.bytes};
  r.depth = (*v)->depth;
  r.timestamp = (*v)->transaction.timestamp;
  if ((*v)->state_root_after) r.state_root_after = json::Hex32{*(*v)->state_root_after};
  return r;
}

}  // namespace tesmir::rpc
