#include "state/records/node_rewards/storage_commitment.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tesmir::records {
namespace {

constexpr std::array<std::pair<CommitmentMode, std::string_view>, 3> kModes{{
    {CommitmentMode::Safety, "SAFETY"},
    {CommitmentMode::Replace, "REPLACE"},
    {CommitmentMode::Retain, "RETAIN"},
}};
constexpr std::array<std::pair<CommitmentFunding, std::string_view>, 2> kFundings{{
    {CommitmentFunding::Term, "TERM"},
    {CommitmentFunding::Endowment, "ENDOWMENT"},
}};

// Field offsets of the version-1 layout.
constexpr std::size_t kEscrowAt = 1, kSubjectAt = 17, kPreviousAt = 49, kOwnerAt = 81, kModeAt = 113,
                      kFundingAt = 114, kCeilingAt = 115, kDepthAt = 123, kRootAt = 127, kErasureKAt = 159,
                      kErasureNAt = 161, kTermAt = 163, kRecordedAt = 167, kProtocolOwnedAt = 175;

template <class I>
void write_be(std::uint8_t* p, I v) {
  for (std::size_t i = 0; i < sizeof(I); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(I) - 1 - i)));
}
template <class I>
I read_be(const std::uint8_t* p) {
  I v = 0;
  for (std::size_t i = 0; i < sizeof(I); ++i) v = static_cast<I>((v << 8) | p[i]);
  return v;
}

}  // namespace

std::string_view commitment_mode_text(CommitmentMode m) { return kModes[static_cast<std::size_t>(m)].second; }
std::string_view commitment_funding_text(CommitmentFunding f) { return kFundings[static_cast<std::size_t>(f)].second; }

Result<CommitmentMode> parse_commitment_mode(std::string_view text) {
  for (const auto& [mode, name] : kModes)
    if (name == text) return mode;
  return std::unexpected(TesmirError::Other(fmt::format("invalid commitment mode string: {}", text)));
}

Result<CommitmentFunding> parse_commitment_funding(std::string_view text) {
  for (const auto& [funding, name] : kFundings)
    if (name == text) return funding;
  return std::unexpected(TesmirError::Other(fmt::format("invalid commitment funding string: {}", text)));
}

Bytes StorageCommitmentRecord::encode() const {
  Bytes out(kSize, 0);
  std::uint8_t* p = out.data();
  p[0] = kVersion;
  write_be<u128>(p + kEscrowAt, escrow_velkins);
  std::memcpy(p + kSubjectAt, subject_id.data(), 32);
  std::memcpy(p + kPreviousAt, previous_record_id.data(), 32);
  std::memcpy(p + kOwnerAt, owner.bytes.data(), 32);
  p[kModeAt] = static_cast<std::uint8_t>(mode);
  p[kFundingAt] = static_cast<std::uint8_t>(funding);
  write_be(p + kCeilingAt, size_ceiling_bytes);
  write_be(p + kDepthAt, retention_depth);
  std::memcpy(p + kRootAt, content_root.data(), 32);
  write_be(p + kErasureKAt, erasure_k);
  write_be(p + kErasureNAt, erasure_n);
  write_be(p + kTermAt, funding_term_years);
  write_be(p + kRecordedAt, recorded_at);
  p[kProtocolOwnedAt] = protocol_owned ? 1 : 0;
  return out;
}

Result<StorageCommitmentRecord> StorageCommitmentRecord::decode(std::span<const std::uint8_t> value) {
  if (value.size() < kMinSize)
    return std::unexpected(
        TesmirError::Storage(fmt::format("StorageCommitmentRecord too short: {} < {}", value.size(), kMinSize)));
  const std::uint8_t* p = value.data();
  if (p[0] != kVersion)
    return std::unexpected(TesmirError::Storage(
        fmt::format("unsupported StorageCommitmentRecord version: {} (expected {})", p[0], kVersion)));
  if (p[kModeAt] >= kModes.size())
    return std::unexpected(TesmirError::Other(fmt::format("invalid CommitmentMode: {}", p[kModeAt])));
  if (p[kFundingAt] >= kFundings.size())
    return std::unexpected(TesmirError::Other(fmt::format("invalid CommitmentFunding: {}", p[kFundingAt])));
  StorageCommitmentRecord r;
  if (value.size() > kMinSize) {
    const std::uint8_t b = p[kProtocolOwnedAt];
    if (b > 1)
      return std::unexpected(TesmirError::Storage(fmt::format(
          "invalid protocol_owned byte at offset {}: {} (expected 0x00 or 0x01)", kProtocolOwnedAt, b)));
    r.protocol_owned = b == 1;
  }
  r.escrow_velkins = read_be<u128>(p + kEscrowAt);
  std::memcpy(r.subject_id.data(), p + kSubjectAt, 32);
  std::memcpy(r.previous_record_id.data(), p + kPreviousAt, 32);
  std::memcpy(r.owner.bytes.data(), p + kOwnerAt, 32);
  r.mode = static_cast<CommitmentMode>(p[kModeAt]);
  r.funding = static_cast<CommitmentFunding>(p[kFundingAt]);
  r.size_ceiling_bytes = read_be<std::uint64_t>(p + kCeilingAt);
  r.retention_depth = read_be<std::uint32_t>(p + kDepthAt);
  std::memcpy(r.content_root.data(), p + kRootAt, 32);
  r.erasure_k = read_be<std::uint16_t>(p + kErasureKAt);
  r.erasure_n = read_be<std::uint16_t>(p + kErasureNAt);
  r.funding_term_years = read_be<std::uint32_t>(p + kTermAt);
  r.recorded_at = read_be<std::uint64_t>(p + kRecordedAt);
  return r;
}

}  // namespace tesmir::records
