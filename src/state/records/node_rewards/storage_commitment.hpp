#pragma once
// A storage provider's commitment to hold a shard, kept in `storage_commitments` under its
// subject id. Unlike the records of the binary scheme its layout is laid by hand: a version
// byte and fixed offsets with big-endian integers. It carries the escrow that backs it, so it
// stands in the supply count (the saver's StorageCommitment inside a savings lock does not).
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {

enum class CommitmentMode : std::uint8_t { Safety = 0, Replace = 1, Retain = 2 };
enum class CommitmentFunding : std::uint8_t { Term = 0, Endowment = 1 };

// The text forms of transaction payloads and RPC answers; the stored form is the byte.
std::string_view commitment_mode_text(CommitmentMode m);
std::string_view commitment_funding_text(CommitmentFunding f);
// Exact spellings only (no case folding, no trimming).
Result<CommitmentMode> parse_commitment_mode(std::string_view text);
Result<CommitmentFunding> parse_commitment_funding(std::string_view text);

struct StorageCommitmentRecord {
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kSize = 176;
  // Values written before `protocol_owned` existed end at 175 bytes and read it as false.
  static constexpr std::size_t kMinSize = 175;

  u128 escrow_velkins = 0;
  Bytes32 subject_id{};
  Bytes32 previous_record_id{};  // all zero: amends none
  AccountId owner{};
  CommitmentMode mode = CommitmentMode::Safety;
  CommitmentFunding funding = CommitmentFunding::Term;
  std::uint64_t size_ceiling_bytes = 0;
  std::uint32_t retention_depth = 0;
  Bytes32 content_root{};
  std::uint16_t erasure_k = 0;
  std::uint16_t erasure_n = 0;
  std::uint32_t funding_term_years = 0;
  std::uint64_t recorded_at = 0;
  bool protocol_owned = false;

  // The 176-byte version-1 layout.
  Bytes encode() const;
  // Bytes from offset 176 on are ignored.
  static Result<StorageCommitmentRecord> decode(std::span<const std::uint8_t> value);

  friend bool operator==(const StorageCommitmentRecord&, const StorageCommitmentRecord&) = default;
};

}  // namespace tesmir::records
