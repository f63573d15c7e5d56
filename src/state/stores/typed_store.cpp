#include "state/stores/typed_store.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::state::stores {

TesmirError not_found(std::string_view what, const Bytes32& id) {
  return TesmirError::Other(ErrorText(fmt::format("{} not found: {}", what, crypto::hex_encode(id))));
}

std::string utf8_lossy(ByteView s) { return utf8::lossy(s); }

std::size_t utf8_valid_prefix(ByteView s) { return utf8::valid_prefix(s); }

std::array<std::uint8_t, 8> be64_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

std::uint64_t read_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace tesmir::state::stores
