#pragma once
// A pass over protobuf wire bytes before the library parses them. The library trusts the length
// a nested message declares: a message that claims more bytes than its parent holds lets every
// string field inside it claim as much, and the library then reserves up to 50 MB for a string
// that a 60-byte frame can never fill. Refusing such frames first costs one read of the bytes
// and refuses nothing the library would accept: a declared length past the end of its enclosing
// message never parses.
#include <cstdint>
#include <span>
#include <utility>

namespace tesmir::libp2p {

// The fields of a message that are messages themselves, by field number. Fields it does not
// name (strings, bytes, unknown fields) are only checked to fit.
struct WireShape {
  std::span<const std::pair<std::uint32_t, const WireShape*>> nested;
};

// Whether every length-delimited field of `body`, and of every nested message `shape` names, at
// any depth, fits inside the message that holds it, and every field is complete. Groups are
// walked with the fields inside them checked to fit.
bool wire_lengths_fit(std::span<const std::uint8_t> body, const WireShape& shape);

}  // namespace tesmir::libp2p
