#pragma once
// The canonical stored bytes of a deed ledger and their digest. Integers are fixed-width
// little-endian, each tag has one encoding, purchases are strictly ascending by id, and no
// unknown field or trailing byte is accepted: decoding then encoding gives back the input.
// Format 1 never changes; format 2 exists only for a ledger with two-clock funding
// provenance. Decoding authenticates nothing: its reader compares identity, revision and the
// counted reserve under its own barrier.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "native_qv_cash/cash.hpp"

namespace tesmir::native_qv_cash {

struct SnapshotError {
  enum class Kind : std::uint8_t {
    TooLarge,
    Truncated,
    WrongMagic,
    UnsupportedVersion,
    InvalidTag,
    WrongIdentity,
    RecordLimit,
    NonCanonicalOrder,
    TrailingBytes,
    LiabilityMismatch,
    InvalidRevisionHistory,
    InvalidFundingSeed,
    UnreachableState,
    InvalidLedger,
  };
  Kind kind = Kind::TooLarge;
  Error ledger = Error::ZeroIdentity;  // InvalidLedger only

  SnapshotError() = default;
  SnapshotError(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  SnapshotError(Error e) : kind(Kind::InvalidLedger), ledger(e) {}  // NOLINT(google-explicit-constructor)
  // The variant name; InvalidLedger carries its error's in parentheses ("InvalidLedger(Overflow)").
  std::string to_string() const;
  friend bool operator==(const SnapshotError& a, const SnapshotError& b) {
    return a.kind == b.kind && (a.kind != Kind::InvalidLedger || a.ledger == b.ledger);
  }
};

template <class T>
using SnapshotOutcome = std::expected<T, SnapshotError>;

namespace snapshot {

inline constexpr std::uint16_t FORMAT_VERSION = 1;
inline constexpr std::uint16_t CLOCKED_FORMAT_VERSION = 2;
// The largest format-1 header with every option present, plus 4096 resolved purchases; the
// one input ceiling of both formats.
inline constexpr std::size_t MAX_ENCODED_BYTES = 599 + 4096 * 225;
inline constexpr std::size_t MIN_PURCHASE_BYTES = 153;

// 2 for a ledger with two-clock funding provenance, else 1.
std::uint16_t format_version(const Ledger& ledger);
// The ledger's stored bytes, or the refusal of its storage admission.
SnapshotOutcome<Bytes> encode(const Ledger& ledger);
// The ledger `bytes` hold for `expected`, accepted only in its canonical form. Nothing is
// allocated before the input's size and the purchase count are known to be within bounds.
SnapshotOutcome<Ledger> decode(std::span<const std::uint8_t> bytes, const Identity& expected);

}  // namespace snapshot

struct SnapshotDigest {
  Bytes bytes;
  Id digest{};
  std::uint16_t format_version = 1;
};
// BLAKE3 over the format's domain tag, its terminating zero byte, and the encoded bytes.
SnapshotOutcome<SnapshotDigest> native_deed_snapshot_digest(const Ledger& ledger);

}  // namespace tesmir::native_qv_cash
