#include "state/records/relic.hpp"

namespace tesmir::records {

std::string RelicRecord::serialize() const { return json::encode(*this); }

json::Result<RelicRecord> RelicRecord::deserialize(std::span<const std::uint8_t> bytes) {
  return json::decode<RelicRecord>(bytes);
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::RelicRecord)
