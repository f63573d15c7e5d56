#pragma once
// Bitcoin and Litecoin block headers judged without a node of either chain: a header's own
// proof of work against the compact difficulty it declares, its identity hash, the work its
// bits stand for, and a segment of linked headers with its summed work. Nothing outside the
// segment is trusted or consulted: no checkpoint, no genesis anchor, no best chain.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/u256.hpp"

namespace tesmir::foreign {

using Hash32 = std::array<std::uint8_t, 32>;
using Header = std::array<std::uint8_t, 80>;
using HeaderView = std::span<const std::uint8_t, 80>;

inline constexpr std::size_t kHeaderSize = 80;
inline constexpr std::size_t MAX_HEADER_SEGMENT = 4096;

// Selects the proof-of-work digest only: double SHA-256 or scrypt (N 1024, r 1, p 1).
enum class ChainKind : std::uint8_t { Bitcoin, Litecoin };

enum class CompactError : std::uint8_t { Negative, TargetOverflow, Zero };
std::string_view message(CompactError e);

struct HeaderError {
  enum class Kind : std::uint8_t { BadLength, Compact, PowNotMet, ScryptParams, ScryptFailed };
  Kind kind = Kind::BadLength;
  CompactError compact = CompactError::Negative;  // Compact only
  std::string message() const;
  friend bool operator==(const HeaderError&, const HeaderError&) = default;
};

struct WorkError {
  enum class Kind : std::uint8_t { Compact, Header, BadLength, WorkOverflow };
  Kind kind = Kind::Compact;
  CompactError compact = CompactError::Negative;  // Compact only
  HeaderError header;                             // Header only
  std::string message() const;
  friend bool operator==(const WorkError&, const WorkError&) = default;
};

// Fields of a header that are read; the rest is hashed only.
inline std::span<const std::uint8_t, 32> prev_hash_of(HeaderView h) { return h.subspan<4, 32>(); }
inline std::span<const std::uint8_t, 32> merkle_root_of(HeaderView h) { return h.subspan<36, 32>(); }
inline std::uint32_t bits_of(HeaderView h) {
  return std::uint32_t{h[72]} | std::uint32_t{h[73]} << 8 | std::uint32_t{h[74]} << 16 | std::uint32_t{h[75]} << 24;
}

// The 256-bit target of compact bits, 32 bytes big-endian.
std::expected<Hash32, CompactError> compact_to_target(std::uint32_t bits);
std::expected<U256, CompactError> compact_to_target_value(std::uint32_t bits);

// A digest (in digest order, read as a little-endian number) meets a target when it is not
// above it.
bool digest_meets_target(const Hash32& digest, const U256& target);

// The proof-of-work digest in digest order, when it meets the header's own bits.
std::expected<Hash32, HeaderError> check_header_pow(HeaderView header, ChainKind kind);
// Double SHA-256, digest order: what both chains link and name blocks by.
Hash32 header_identity_hash(HeaderView header);

// floor(2^256 / (target + 1)), 32 bytes big-endian.
std::expected<Hash32, WorkError> work_from_compact(std::uint32_t bits);
std::expected<U256, WorkError> work_value_from_compact(std::uint32_t bits);
std::expected<Hash32, WorkError> add_work(const Hash32& a, const Hash32& b);

// ---- header segments

struct BitcoinChainError {
  enum class Kind : std::uint8_t {
    Header, Work, BadHeaderLength, PrevLinkBroken, GenesisMismatch, EmptySegment, SegmentTooLong
  };
  Kind kind = Kind::EmptySegment;
  HeaderError header;          // Header
  WorkError work;              // Work
  std::uint64_t index = 0;     // PrevLinkBroken
  std::uint64_t count = 0;     // SegmentTooLong
  std::uint64_t bound = 0;     // SegmentTooLong
  std::string message() const;
  friend bool operator==(const BitcoinChainError&, const BitcoinChainError&) = default;
};

struct LitecoinChainError {
  enum class Kind : std::uint8_t {
    Header, Work, MwebPegged, BadHeaderLength, PrevLinkBroken, EmptySegment, SegmentTooLong
  };
  Kind kind = Kind::EmptySegment;
  HeaderError header;
  WorkError work;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t bound = 0;
  std::string message() const;
  friend bool operator==(const LitecoinChainError&, const LitecoinChainError&) = default;
};

using ChainError = std::variant<BitcoinChainError, LitecoinChainError>;
std::string message(const ChainError& e);

struct SegmentWork {
  Hash32 cumulative_work;  // big-endian
  std::uint64_t headers = 0;
};

// Checks each header's proof of work, then its link to the one before it, then sums its
// work; stops at the first failure. The error is of the kind's own chain type.
std::expected<SegmentWork, ChainError> verify_header_chain(std::span<const Header> headers, ChainKind kind);

// The same as a job: the error already rendered as its text.
std::expected<SegmentWork, std::string> run_header_chain_job(std::span<const Header> headers, ChainKind kind);

}  // namespace tesmir::foreign
