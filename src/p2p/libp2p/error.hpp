#pragma once
// The error value of the protocol stack: a kind the caller can act on and a text for logs.
// Nothing here is a ledger refusal; the network layer above decides what a failure costs a peer.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tesmir::libp2p {

enum class ErrorKind : std::uint8_t {
  Malformed,    // bytes or text that do not decode
  Unsupported,  // well formed, but a protocol, key type or code this stack does not handle
  Protocol,     // the peer broke the protocol's rules (wrong message, order, or size)
  Crypto,       // a signature, key agreement or authentication tag that does not check out
  Io,           // the underlying stream or file failed
  Closed,       // the other side ended the stream
  Timeout,      // a deadline passed
  Refused,      // the peer refused what we asked for (e.g. no common protocol)
};

struct Error {
  ErrorKind kind = ErrorKind::Malformed;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace tesmir::libp2p
