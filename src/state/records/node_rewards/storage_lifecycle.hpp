#pragma once
// Hand-laid records of storage commitments and operators (big-endian integers at fixed
// offsets): a commitment's lifecycle state, its drain state and a storer's enrolment.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"

namespace tesmir::records {

struct LifecycleEntry {
  Bytes32 version_root{};
  std::uint64_t first = 0;   // meaning belongs to the storage-commitment handlers
  std::uint64_t second = 0;
  friend bool operator==(const LifecycleEntry&, const LifecycleEntry&) = default;
};

// Version 1: version byte, closed byte, closed_at, then two u16-counted lists of 48-byte
// entries: 14 + 48 x (R + G) bytes.
struct CommitmentLifecycleState {
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kMinSize = 14;
  static constexpr std::size_t kEntrySize = 48;
  static constexpr std::size_t kMaxEntries = 65535;

  bool closed = false;
  std::uint64_t closed_at = 0;
  std::vector<LifecycleEntry> retained_versions;
  std::vector<LifecycleEntry> grace_entries;

  // A list longer than its 16-bit count can state is refused rather than truncated.
  Result<Bytes> encode() const;
  // Bytes after the last grace entry are ignored; refusals are TesmirError::Storage.
  static Result<CommitmentLifecycleState> decode(std::span<const std::uint8_t> value);

  friend bool operator==(const CommitmentLifecycleState&, const CommitmentLifecycleState&) = default;
};

// At least 24 bytes: three big-endian u64; the third is the rate the commitment was made at.
struct DrainState {
  static constexpr std::size_t kMinSize = 24;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t rate_at_commitment = 0;
  // The 24-byte layout.
  Bytes encode() const;
  // A record too short to carry its rate cannot be billed: refused, never read as rate 0.
  static Result<DrainState> decode(std::span<const std::uint8_t> value);
  friend bool operator==(const DrainState&, const DrainState&) = default;
};

// 48 bytes: an id, then two big-endian u64 at offsets 32 and 40.
struct StorerEnrollment {
  static constexpr std::size_t kSize = 48;
  Bytes32 id{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  Bytes encode() const;
  // Bytes after the 48th are ignored; a shorter value is refused (TesmirError::Storage).
  static Result<StorerEnrollment> decode(std::span<const std::uint8_t> value);
  friend bool operator==(const StorerEnrollment&, const StorerEnrollment&) = default;
};

}  // namespace tesmir::records
