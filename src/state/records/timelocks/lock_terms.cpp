/*
 * Builds the key of a lock's admission terms from a fixed prefix and the id in hex.
 */
#include "state/records/timelocks/lock_terms.hpp"

#include "crypto/encoding.hpp"

namespace tesmir::records {

std::string lock_terms_key(const Bytes32& lock_id) {
  return std::string(kLockTermsPrefix) + crypto::hex_encode(lock_id);
}

}  // namespace tesmir::records
