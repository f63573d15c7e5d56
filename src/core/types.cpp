#include "core/types.hpp"

#include "core/result.hpp"

#include <ostream>

namespace tesmir {

static_assert(VELKINS_PER_QV == 1'000'000, "the sealed QV entry's six decimals assume this scale");

std::string AccountId::to_b58() const { return crypto::base58_encode(bytes); }

std::expected<AccountId, crypto::Base58Error> AccountId::from_b58(std::string_view text) {
  // The exact-size decoder refuses empty, short and long values alike with the wrong-length
  // error (no truncation, no padding) and reports a bad character before the length.
  auto decoded = TESMIR_TRY(crypto::base58_decode_array<32>(text));
  return AccountId{decoded};
}

// A Base58 text of 32 bytes has at least 32 characters, so the prefix always exists.
std::string AccountId::debug() const { return "AccountId(" + to_b58().substr(0, 8) + ")"; }

std::string TxId::to_hex() const { return crypto::hex_encode(bytes); }

std::expected<TxId, crypto::HexError> TxId::from_hex(std::string_view text) {
  auto decoded = TESMIR_TRY(crypto::hex_decode_array<32>(text));
  return TxId{decoded};
}

std::string TxId::debug() const { return "TxId(" + to_hex().substr(0, 16) + "\u2026)"; }

std::string TimeLockId::to_string() const { return "TL:" + id.to_hex(); }

std::string hex_root(const Bytes32& root) { return crypto::hex_encode(root); }

namespace {
template <class Range, class F>
std::string debug_list_of(const Range& items, F&& one) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    out += one(x);
  }
  return out + "]";
}
}  // namespace

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return debug_list_of(bytes, [](std::uint8_t b) { return std::to_string(b); });
}
std::string debug_ids(std::span<const TxId> ids) {
  return debug_list_of(ids, [](const TxId& id) { return id.debug(); });
}
std::string debug_byte_lists(std::span<const Bytes> lists) {
  return debug_list_of(lists, [](const Bytes& b) { return debug_bytes(b); });
}

std::ostream& operator<<(std::ostream& os, const AccountId& id) { return os << id.debug(); }
std::ostream& operator<<(std::ostream& os, const TxId& id) { return os << id.debug(); }
std::ostream& operator<<(std::ostream& os, const TimeLockId& id) { return os << id.to_string(); }

DenominationRegistry sealed_denominations() {
  return DenominationRegistry{{1, DenominationEntry{"QV", 6, true}}};
}

}  // namespace tesmir
