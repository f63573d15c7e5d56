/*
 * Turns a lock's stored marker into its continuation, passing on store failures and rewrapping
 * decode errors as Storage.
 */
#include "state/stores/timelocks.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

Result<records::Continuations> read_extension_continuation(const StateDb& db, const Bytes32& lock_id) {
  auto raw = db.get_meta(records::timelock_extension_key(lock_id));
  if (!raw) return fail(raw.error());
  if (!*raw) return records::Continuations{records::kExtensionRecordVersion, lock_id, std::nullopt, std::nullopt};
  auto c = records::Continuations::decode(**raw);
  if (!c) return fail(TesmirError::Storage(ErrorText(std::move(c.error().detail))));
  // Re-encoding catches bytes that decode yet differ from the canonical form; the id check catches
  // a marker stored under another lock's key.
  if (c->version != records::kExtensionRecordVersion || c->lock_id != lock_id || c->encode() != **raw)
    return fail(TesmirError::Storage(ErrorText("noncanonical extension continuation")));
  return std::move(*c);
}

}  // namespace tesmir::state
