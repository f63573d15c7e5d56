#pragma once
// A record of a child chain, kept as compact JSON in `child_records`. Records written before
// `record_version` and `sequence` existed read as version 1 and sequence 0 (0 is never
// issued), and a short array form may leave the last three members out.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/annotations.hpp"
#include "core/types.hpp"

namespace tesmir::records {

struct ChildChainRecordEntry {
  std::string name_space;  // the child chain's namespace
  std::string record_id;
  std::string payload;
  Bytes32 payload_hash{};  // supplied by the caller
  std::uint64_t stored_at = 0;
  std::string dag_vertex_id;
  std::optional<std::string> previous_record_id;
  std::uint16_t record_version = 1;
  std::uint64_t sequence = 0;  // chain-assigned, per namespace, from 1
  std::optional<std::string> consensus_witness;
  TESMIR_FIELDS(ChildChainRecordEntry, name_space, record_id, payload, payload_hash, stored_at, dag_vertex_id,
                previous_record_id, record_version, sequence, consensus_witness)
  TESMIR_JSON_RENAMES("name_space=namespace")
  TESMIR_JSON_DEFAULTS(record_version, sequence, consensus_witness)
};

}  // namespace tesmir::records
