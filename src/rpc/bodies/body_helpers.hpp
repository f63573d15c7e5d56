#pragma once
// The small helpers the read bodies share: the text and bytes views of a stored value, the
// store failure a read reports, a ledger failure as the answer's -32603, the hex forms of an
// answer. Only the bodies include this; each source takes the names it uses into its own
// scope with a using-declaration.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/hex_text.hpp"
#include "core/json/value.hpp"
#include "core/types.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/errors.hpp"

namespace tesmir::rpc::body_helpers {

// A stored value's bytes read as text, and a text's bytes as a store key or value.
inline std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stored record the read cannot take: a store error with its text.
inline TesmirError storage_text(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

// A ledger or store failure of a read as the answer's -32603 with the error's own text.
template <class T>
ReadResult<T> or_internal(Result<T> r) {
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

// The method frame's answer when the server was started without a state database.
inline RpcError no_store() { return internal_error("state database not attached"); }

inline json::Hex32 hex32(const Bytes32& b) { return json::Hex32{b}; }
inline std::string evm_text(const Bytes20& a) { return "0x" + crypto::hex_encode(a); }

// A string member of a JSON object; a member absent or of another type reads as "".
inline std::string text_or_empty(const json::Value& e, std::string_view key) {
  const json::Value* v = e.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace tesmir::rpc::body_helpers
