#pragma once
// An operator's heartbeat as its child-chain payload carries it and as the engine stores it
// back under "hb_payload:": exactly these ten members, none missing and no other, the
// operator's account as an array of 32 integers.
#include <cstdint>
#include <string>

#include "core/json/annotations.hpp"
#include "core/types.hpp"

namespace tesmir::records {

struct HeartbeatRecord {
  Bytes32 operator_wallet{};
  std::string peer_id;
  std::uint64_t epoch = 0;
  std::uint64_t vertex_count = 0;
  std::uint32_t peer_count = 0;
  std::uint64_t uptime_seconds = 0;
  std::string binary_sha256;
  bool invariant_holds = false;
  std::string version;
  std::uint64_t ts = 0;
  TESMIR_FIELDS(HeartbeatRecord, operator_wallet, peer_id, epoch, vertex_count, peer_count, uptime_seconds,
                binary_sha256, invariant_holds, version, ts)
  TESMIR_JSON_DENY_UNKNOWN()
};

}  // namespace tesmir::records
