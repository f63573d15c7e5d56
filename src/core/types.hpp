#pragma once
// The scalar and identifier types every ledger record uses.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/int128.hpp"
#include "core/wire.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {

using Bytes = wire::Bytes;
using Bytes16 = wire::ByteArray<16>;
using Bytes20 = wire::ByteArray<20>;
using Bytes32 = wire::ByteArray<32>;
using Bytes64 = wire::ByteArray<64>;

// An amount in velkins; one QV is VELKINS_PER_QV velkins.
using Balance = u128;
// Unix seconds, UTC.
using Timestamp = std::int64_t;
// Per-account transaction sequence number.
using Nonce = std::uint64_t;

inline constexpr std::uint64_t VELKINS_PER_QV = 1'000'000;

// An ML-DSA-44 public key or signature as carried on the wire: any length decodes; the
// well-formed lengths (1312 and 2420) are checked where the value is used.
using DilithiumPublicKey = Bytes;
using DilithiumSignature = Bytes;

// BLAKE3 of an account's ML-DSA-44 public key.
struct AccountId {
  Bytes32 bytes{};
  TESMIR_FIELDS(AccountId, bytes)
  friend auto operator<=>(const AccountId&, const AccountId&) = default;
  static AccountId from_bytes(const Bytes32& b) { return AccountId{b}; }
  const Bytes32& as_bytes() const { return bytes; }

  // The text form wallets send and every RPC answer, log field and error text shows:
  // Base58 of the 32 bytes (32 to 44 characters).
  std::string to_b58() const;
  // Exactly 32 bytes or a refusal whose message reaches RPC callers; never a partial id.
  static std::expected<AccountId, crypto::Base58Error> from_b58(std::string_view text);
  // Display form (the Base58 text) and the short diagnostic form "AccountId(" + 8 chars + ")".
  std::string to_string() const { return to_b58(); }
  std::string debug() const;
};

// BLAKE3 of a transaction's body bytes. Record ids (locks, loans, relics, deeds) share its
// 32-byte form.
struct TxId {
  Bytes32 bytes{};
  TESMIR_FIELDS(TxId, bytes)
  friend auto operator<=>(const TxId&, const TxId&) = default;
  static TxId from_bytes(const Bytes32& b) { return TxId{b}; }
  const Bytes32& as_bytes() const { return bytes; }

  // 64 lower-case hex digits, high nibble first.
  std::string to_hex() const;
  // Refuses an odd length, a text that is not 64 digits and any non-digit character.
  static std::expected<TxId, crypto::HexError> from_hex(std::string_view text);
  // Display form (the hex text) and the diagnostic form "TxId(" + 16 digits + "…)".
  std::string to_string() const { return to_hex(); }
  std::string debug() const;
};

// The id of the transaction that created a time lock; equality and hashing, no ordering.
struct TimeLockId {
  TxId id{};
  TESMIR_FIELDS(TimeLockId, id)
  // "TL:" + the transaction id's hex text.
  std::string to_string() const;
};

// A 32-byte root or record id as it appears inside an error text: 64 lower-case hex digits,
// crypto::hex_encode's text.
std::string hex_root(const Bytes32& root);

// Diagnostic forms of values inside one-line operator texts (the gossip messages use them): a
// byte string as its byte values in decimal ("[1, 2, 3]", "[]"), a list of ids in their short
// diagnostic forms, a list of byte strings as such lists; elements separated by ", ".
std::string debug_bytes(std::span<const std::uint8_t> bytes);
std::string debug_ids(std::span<const TxId> ids);
std::string debug_byte_lists(std::span<const Bytes> lists);

// Test failure output and operator streams print the diagnostic forms.
std::ostream& operator<<(std::ostream& os, const AccountId& id);
std::ostream& operator<<(std::ostream& os, const TxId& id);
std::ostream& operator<<(std::ostream& os, const TimeLockId& id);

// One unit of account. `decimals` is the power of ten of minor units per major unit.
struct DenominationEntry {
  std::string code;
  std::uint8_t decimals = 0;
  bool open_to_new_instruments = false;
  TESMIR_FIELDS(DenominationEntry, code, decimals, open_to_new_instruments)
};

// Units of account by permanent id, ascending, so the serialised order is fixed.
using DenominationRegistry = std::map<std::uint32_t, DenominationEntry>;

// The registry the chain starts with when the genesis manifest names none: QV alone, id 1,
// six decimals because a velkin is a millionth of a QV.
DenominationRegistry sealed_denominations();

struct IdHash {
  template <class T>
  std::size_t operator()(const T& v) const noexcept {
    std::size_t h;
    std::memcpy(&h, v.as_bytes().data(), sizeof h);
    return h;
  }
};

}  // namespace tesmir

template <>
struct std::hash<tesmir::AccountId> : tesmir::IdHash {};
template <>
struct std::hash<tesmir::TxId> : tesmir::IdHash {};
template <>
struct std::hash<tesmir::TimeLockId> {
  std::size_t operator()(const tesmir::TimeLockId& v) const noexcept { return tesmir::IdHash{}(v.id); }
};
