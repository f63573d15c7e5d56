#pragma once
// The front of a stored vertex (its transaction's id, parents and timestamp), read by the
// decoder and byte budget that read the whole vertex: a value whose front does not read is
// one the whole decode refuses too. Walks over every vertex read this much of each and
// decode whole only the few they keep.
#include <optional>
#include <vector>

#include "core/transaction_record.hpp"
#include "core/wire.hpp"

namespace tesmir::rpc {

struct VertexFront {
  TxId id;
  std::vector<TxId> parents;  // reused across calls: reading it allocates once
  Timestamp timestamp = 0;
};

inline bool read_vertex_front(std::span<const std::uint8_t> value, VertexFront& out) {
  if (value.size() < 2) return false;
  if (static_cast<std::uint16_t>(value[0] | (value[1] << 8)) != SUPPORTED_TX_VERSION) return false;
  wire::Reader r(value, wire::ReadMode::Bounded);
  std::uint16_t version = 0;
  wire::decode_from(r, version);
  wire::decode_from(r, out.id);
  wire::decode_from(r, out.parents);
  wire::decode_from(r, out.timestamp);
  return r.ok();
}

}  // namespace tesmir::rpc
