/*
 * Holds the parts of the typed stores that need no template: refusal text, the once-only report of
 * skipped rows, and UTF-8 and big-endian helpers.
 */
#include "state/stores/typed_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

#include "core/utf8.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::state::stores {

TesmirError not_found(std::string_view what, const Bytes32& id) {
  return TesmirError::Other(ErrorText(fmt::format("{} not found: {}", what, crypto::hex_encode(id))));
}

// Tree name, key and value are hashed together, so changed bytes under the same key give a new
// identity and are logged again. Only the value's size is logged, not its content.
void report_skipped_row(const StateDb& db, Tree tree, ByteView key, ByteView value, const TesmirError& why) {
  std::string identity(tree_name(tree));
  identity += '\0';
  identity.append(reinterpret_cast<const char*>(key.data()), key.size());
  identity += '\0';
  identity.append(reinterpret_cast<const char*>(value.data()), value.size());
  if (!db.reader_notes().first_skipped_row_report(std::hash<std::string_view>{}(identity))) return;
  spdlog::warn("[tesmir_state::db] passing over an undecodable stored record; it stays in place tree={} key={} "
               "bytes={} error={}",
               tree_name(tree), crypto::hex_encode(key), value.size(), why.message());
}

std::string utf8_lossy(ByteView s) { return utf8::lossy(s); }

std::size_t utf8_valid_prefix(ByteView s) { return utf8::valid_prefix(s); }

// Fills from the last byte back: 258 becomes six zero bytes, then 1, 2. Byte order thus equals
// numeric order.
std::array<std::uint8_t, 8> be64_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// Reverses be64_bytes: trailing bytes 1, 2 give 1 * 256 + 2 = 258.
std::uint64_t read_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace tesmir::state::stores
