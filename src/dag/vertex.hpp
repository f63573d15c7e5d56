#pragma once
// The stored record of one applied transaction (and of genesis): the transaction whole, where
// it sits in the graph, the chain time it was applied at and the state root that resulted.
// Vertices never travel between nodes; each node builds its own when it applies a
// transaction, and stores it under the transaction's id.
//
// There is no version field of the vertex's own: the transaction is the first field and its
// version the transaction's first field, so the first two bytes of a stored vertex are the
// transaction's version marker, checked before anything else is read.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/transaction_record.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::dag {

// How a vertex came to be stored. Nothing in the node writes Other; it decodes all the same.
namespace vertex_status {
struct Applied {
  TESMIR_FIELDS(Applied)
};
struct Genesis {
  TESMIR_FIELDS(Genesis)
};
struct Other {
  std::string text;
  TESMIR_TRANSPARENT(Other, text)
};
}  // namespace vertex_status
using VertexStatus = std::variant<vertex_status::Applied, vertex_status::Genesis, vertex_status::Other>;

struct Vertex {
  Transaction transaction{};
  // 0 without parents, otherwise 1 + the greatest depth among the stored parents.
  std::uint64_t depth = 0;
  // The chain time the transaction was applied at; the genesis timestamp for genesis.
  Timestamp chain_time = 0;
  VertexStatus status{};
  // aux_ids, aux_count and the two entropy fields only ever hold their empty values; their
  // wire forms are kept so that stored vertices stay readable.
  std::vector<Bytes32> aux_ids{};
  std::uint32_t aux_count = 0;
  // The account state root just after the transaction was applied.
  std::optional<Bytes32> state_root_after{};
  // The chain identity (genesis parameters root) the vertex was applied under.
  std::optional<Bytes32> genesis_params_root{};
  std::optional<Bytes32> entropy_commit{};
  std::optional<Bytes32> entropy_reveal{};
  TESMIR_FIELDS(Vertex, transaction, depth, chain_time, status, aux_ids, aux_count, state_root_after,
                genesis_params_root, entropy_commit, entropy_reveal)

  // The vertex's identity: its key in the store, the id tips and parent lists name.
  const TxId& id() const noexcept { return transaction.tx_id; }
};

// Why decode_vertex_wire refused a stored value: the same kinds as the transaction's own
// envelope, rendered with the vertex's texts.
namespace vertex_wire_error = tesmir::wire_envelope_error;

struct VertexWireError {
  WireEnvelopeErrorKind kind;
  std::string message() const;
  friend bool operator==(const VertexWireError&, const VertexWireError&) = default;
};

// The stored form: the ten fields with nothing before or after. Measured first, then
// written into a buffer of exactly that size.
Bytes encode_vertex_wire(const Vertex& v);
std::size_t vertex_wire_len(const Vertex& v);

// Checks the version marker, then reads the ten fields under a byte budget equal to the
// bytes after the marker: a value cut short anywhere fails with "the size limit has been
// reached", and no list reserves more than 1 MiB ahead of its elements. Bytes after the last
// field are ignored.
std::expected<Vertex, VertexWireError> decode_vertex_wire(std::span<const std::uint8_t> bytes);

// The synthetic transaction genesis stands on: version 1, no parents, the genesis timestamp,
// nonce 0, a zero sender, no actions, the default proof-of-work witness, no signatures,
// SingleSig, every option absent, no fee; its id is computed from its body.
Transaction genesis_transaction(Timestamp genesis_timestamp);

// The genesis vertex as first written: depth 0, chain time the genesis timestamp, status
// Genesis, every optional field absent (the ceremony stamps genesis_params_root later).
Vertex genesis_vertex(Timestamp genesis_timestamp);

// The depth of a vertex whose parents, in order, are stored with these depths (nothing for a
// parent that is not stored): 0 without parents, otherwise one more than the greatest depth
// found. It saturates rather than wrapping, so a corrupt stored depth cannot make a child
// look like a root.
std::uint64_t child_depth(std::span<const std::optional<std::uint64_t>> parent_depths);

// The genesis_params_root an applied vertex records, from the meta value: present only when
// the value holds exactly 32 bytes.
std::optional<Bytes32> genesis_params_root_field(const std::optional<Bytes>& meta_value);

// The vertex written for an applied transaction.
Vertex applied_vertex(Transaction tx, std::uint64_t depth, Timestamp chain_time, const Bytes32& state_root_after,
                      std::optional<Bytes32> genesis_params_root);

}  // namespace tesmir::dag
