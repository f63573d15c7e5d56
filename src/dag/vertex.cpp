#include "dag/vertex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tesmir::dag {

std::string VertexWireError::message() const {
  struct Render {
    std::string operator()(const vertex_wire_error::TooShortForVersion& e) const {
      return fmt::format(
          "vertex wire envelope: buffer of {} byte(s) is too short to carry a transaction version marker (need 2)",
          e.len);
    }
    std::string operator()(const vertex_wire_error::UnsupportedVersion& e) const {
      return fmt::format(
          "vertex wire envelope: unsupported transaction version {}, this build decodes only version {} \u2014 "
          "REFUSED WITHOUT DECODING",
          e.found, SUPPORTED_TX_VERSION);
    }
    std::string operator()(const vertex_wire_error::Body& e) const {
      return fmt::format("vertex wire envelope: transaction version {} accepted but the vertex body did not decode: {}",
                         SUPPORTED_TX_VERSION, e.detail);
    }
  };
  return std::visit(Render{}, kind);
}

Bytes encode_vertex_wire(const Vertex& v) { return wire::encode(v); }

std::size_t vertex_wire_len(const Vertex& v) { return wire::encoded_size(v); }

std::expected<Vertex, VertexWireError> decode_vertex_wire(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::unexpected(VertexWireError{vertex_wire_error::TooShortForVersion{bytes.size()}});
  const auto version = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  if (version != SUPPORTED_TX_VERSION)
    return std::unexpected(VertexWireError{vertex_wire_error::UnsupportedVersion{version}});
  // Bounded reading: the budget is the unread input, so every truncation reports the size
  // limit and every reservation is bounded by what the stored value holds.
  std::expected<Vertex, VertexWireError> result(std::in_place);
  wire::Reader r(bytes, wire::ReadMode::Bounded);
  wire::decode_from(r, *result);
  if (!r.ok()) result = std::unexpected(VertexWireError{vertex_wire_error::Body{r.take_error().detail}});
  return result;
}

Transaction genesis_transaction(Timestamp genesis_timestamp) {
  Transaction tx;
  tx.tx_version = SUPPORTED_TX_VERSION;
  tx.timestamp = genesis_timestamp;
  tx.nonce = 0;
  tx.pow_witness = PowWitness{};  // scheme 1, eight zero bytes
  tx.auth_scheme = auth_scheme::SingleSig{};
  tx.tx_id = tx.compute_tx_id();
  return tx;
}

Vertex genesis_vertex(Timestamp genesis_timestamp) {
  Vertex v;
  v.transaction = genesis_transaction(genesis_timestamp);
  v.depth = 0;
  v.chain_time = genesis_timestamp;
  v.status = vertex_status::Genesis{};
  return v;
}

std::uint64_t child_depth(std::span<const std::optional<std::uint64_t>> parent_depths) {
  if (parent_depths.empty()) return 0;
  std::uint64_t deepest = 0;
  for (const auto& d : parent_depths)
    if (d) deepest = std::max(deepest, *d);
  return deepest == std::numeric_limits<std::uint64_t>::max() ? deepest : deepest + 1;
}

std::optional<Bytes32> genesis_params_root_field(const std::optional<Bytes>& meta_value) {
  if (!meta_value || meta_value->size() != 32) return std::nullopt;
  Bytes32 root;
  std::memcpy(root.data(), meta_value->data(), 32);
  return root;
}

Vertex applied_vertex(Transaction tx, std::uint64_t depth, Timestamp chain_time, const Bytes32& state_root_after,
                      std::optional<Bytes32> genesis_params_root) {
  Vertex v;
  v.transaction = std::move(tx);
  v.depth = depth;
  v.chain_time = chain_time;
  v.status = vertex_status::Applied{};
  v.state_root_after = state_root_after;
  v.genesis_params_root = genesis_params_root;
  return v;
}

}  // namespace tesmir::dag
