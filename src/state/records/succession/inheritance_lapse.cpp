/*
 * Turns a parked residuary share into its JSON text and builds the key it is stored under; the
 * inheritance directive's wire codec is instantiated here too.
 */
#include "state/records/succession/inheritance_lapse.hpp"

#include "core/json/codec.hpp"
#include "crypto/encoding.hpp"
#include "state/records/succession/estate.hpp"

namespace tesmir::records {

std::string InheritanceLapseRecord::to_json() const { return json::encode(*this); }

std::string inheritance_lapse_key(const Bytes32& offer_id) {
  return std::string(kInheritanceLapsePrefix) + crypto::hex_encode(offer_id);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::InheritanceDirective)
