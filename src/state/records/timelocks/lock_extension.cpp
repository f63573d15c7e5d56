/*
 * Builds the text keys for a lock's open-proposal marker and for its invalidated proposals, and
 * instantiates the wire codecs of the extension and withdrawal records.
 */
#include "state/records/timelocks/lock_extension.hpp"

#include "crypto/encoding.hpp"

namespace tesmir::records {

std::string timelock_extension_key(const Bytes32& lock_id) {
  return "timelock_extension:v1:" + crypto::hex_encode(lock_id);
}

std::string extension_invalidation_key(const Bytes32& lock_id, const Bytes32& proposal_id,
                                       const Bytes32& terms_digest) {
  // This key shares the marker's "timelock_extension:v1:" prefix, so a scan on that prefix meets
  // both kinds; "invalidated" is not hex, which keeps them distinct.
  return "timelock_extension:v1:invalidated:" + crypto::hex_encode(lock_id) + ":" + crypto::hex_encode(proposal_id) +
         ":" + crypto::hex_encode(terms_digest);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::Continuations)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::ExtensionInvalidation)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::LockExtensionOfferRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::LockExtensionRequestRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::ExecutorWithdrawalRecord)
