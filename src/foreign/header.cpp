/*
 * Judges Bitcoin and Litecoin headers from their 80 bytes: it expands the declared bits to a
 * target, compares the proof-of-work digest with it and sums the expected work.
 * verify_header_chain hands a segment to check_segment, which reports failures in a chain-neutral
 * form, and as_chain_error then gives them the Bitcoin or Litecoin type. run_header_chain_job goes
 * one step further and returns text. The arithmetic runs on U256, with Hash32 variants wrapping it
 * for callers that hold bytes.
 */
#include "foreign/header.hpp"

#include <fmt/format.h>

#include "crypto/kdf.hpp"
#include "crypto/sha.hpp"

namespace tesmir::foreign {

namespace {

// Indexed by the numeric value of CompactError, so the order must follow its enumerators.
constexpr std::string_view kCompactTexts[] = {
    "compact nBits encodes a negative target",
    "compact nBits overflows 256-bit target",
    "compact nBits encodes a zero target",
};
constexpr std::string_view kHeaderBadLength = "header length must be 80 bytes";
constexpr std::string_view kPowNotMet = "proof-of-work does not meet target";
constexpr std::string_view kScryptParams = "scrypt parameter construction failed";
constexpr std::string_view kScryptFailed = "scrypt computation failed";
constexpr std::string_view kWorkOverflow = "cumulative header work exceeds the 256-bit representation";
constexpr std::string_view kChainBadHeaderLength = "header must be 80 bytes";
constexpr std::string_view kGenesisMismatch = "genesis identity does not match Bitcoin mainnet anchor";
constexpr std::string_view kMwebPegged = "output is MWEB-pegged and unverifiable via transparent SPV";
constexpr std::string_view kEmptySegment = "empty header segment";

// The compact field has meaning only for Kind::Compact. Other kinds keep the struct's own default,
// so the defaulted equality does not tell them apart by an unused field.
WorkError work_error(WorkError::Kind k, CompactError c = CompactError::Negative) {
  WorkError e;
  e.kind = k;
  e.compact = c;
  return e;
}

std::string prev_link_text(std::uint64_t index) { return fmt::format("header chain prev-link broken at index {}", index); }
std::string too_long_text(std::uint64_t count, std::uint64_t bound) {
  return fmt::format("{} headers exceed the {}-header segment bound", count, bound);
}

// These are consensus values: changing any of them changes every Litecoin digest. Scrypt needs
// about 128 * n * r bytes, here 128 KiB, for each header.
const crypto::ScryptParams kLitecoinScrypt{.n = 1024, .r = 1, .p = 1};

Hash32 sha256d(std::span<const std::uint8_t> data) {
  const Hash32 once = crypto::sha256(data);
  return crypto::sha256(once);
}

// What a segment check can fail with, before it is given its chain's error type.
struct SegmentFailure {
  // n below is the header index for PrevLinkBroken and the segment length for SegmentTooLong.
  enum class Kind : std::uint8_t { Header, Work, PrevLinkBroken, EmptySegment, SegmentTooLong } kind;
  HeaderError header{};
  WorkError work{};
  std::uint64_t n = 0;
};

// Works for both error types because they spell these kinds and fields alike. A kind that only one
// of them has, such as MwebPegged, cannot be named here. Fields that a case does not set keep
// their defaults.
template <class E>
E as_chain_error(const SegmentFailure& f) {
  E e;
  switch (f.kind) {
    case SegmentFailure::Kind::Header: e.kind = E::Kind::Header; e.header = f.header; break;
    case SegmentFailure::Kind::Work: e.kind = E::Kind::Work; e.work = f.work; break;
    case SegmentFailure::Kind::PrevLinkBroken: e.kind = E::Kind::PrevLinkBroken; e.index = f.n; break;
    case SegmentFailure::Kind::EmptySegment: e.kind = E::Kind::EmptySegment; break;
    case SegmentFailure::Kind::SegmentTooLong:
      e.kind = E::Kind::SegmentTooLong;
      e.count = f.n;
      e.bound = MAX_HEADER_SEGMENT;
      break;
  }
  return e;
}

std::expected<SegmentWork, SegmentFailure> check_segment(std::span<const Header> headers, ChainKind kind) {
  using K = SegmentFailure::Kind;
  if (headers.empty()) return std::unexpected(SegmentFailure{K::EmptySegment});
  // Tested before any hashing, so an oversized segment costs no scrypt or SHA-256 work. Exactly
  // 4096 headers still pass.
  if (headers.size() > MAX_HEADER_SEGMENT) return std::unexpected(SegmentFailure{K::SegmentTooLong, {}, {}, headers.size()});
  U256 cumulative;
  Hash32 previous{};
  // Neighbouring headers almost always declare the same bits (they change at retargets
  // only): the division is done once per run of equal bits.
  std::uint32_t cached_bits = 0;
  U256 cached_work;
  // A separate flag, because 0 in cached_bits could not be told from a header that declares bits
  // of 0.
  bool cached = false;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const HeaderView h(headers[i]);
    auto digest = check_header_pow(h, kind);
    // check_header_pow decodes the bits itself, so malformed bits surface as a Header failure
    // rather than a Work failure.
    if (!digest) return std::unexpected(SegmentFailure{K::Header, digest.error()});
    // For Bitcoin the proof-of-work digest is the identity hash itself.
    const Hash32 identity = kind == ChainKind::Bitcoin ? *digest : header_identity_hash(h);
    // The first header has no predecessor here, so its previous-hash field is compared with
    // nothing. The stored field is in digest order and needs no reversal. The reported index is
    // that of the later header: if header 2 does not name header 1, it is 2.
    if (i > 0 && !std::equal(previous.begin(), previous.end(), prev_hash_of(h).begin()))
      return std::unexpected(SegmentFailure{K::PrevLinkBroken, {}, {}, i});
    const std::uint32_t bits = bits_of(h);
    if (!cached || bits != cached_bits) {
      auto w = work_value_from_compact(bits);
      if (!w) return std::unexpected(SegmentFailure{K::Work, {}, w.error()});
      cached_work = *w;
      cached_bits = bits;
      cached = true;
    }
    // Overflow takes extreme targets: a target of 1 stands for 2^255 work, so two such headers
    // already reach 2^256.
    auto sum = checked_add(cumulative, cached_work);
    if (!sum) return std::unexpected(SegmentFailure{K::Work, {}, work_error(WorkError::Kind::WorkOverflow)});
    cumulative = *sum;
    previous = identity;
  }
  return SegmentWork{cumulative.to_be_bytes(), headers.size()};
}

}  // namespace

std::string_view message(CompactError e) { return kCompactTexts[static_cast<std::size_t>(e)]; }

std::string HeaderError::message() const {
  switch (kind) {
    case Kind::BadLength: return std::string(kHeaderBadLength);
    // The qualifier is needed: inside the member function, plain message would find the member and
    // hide the free function.
    case Kind::Compact: return std::string(foreign::message(compact));
    case Kind::PowNotMet: return std::string(kPowNotMet);
    case Kind::ScryptParams: return std::string(kScryptParams);
    case Kind::ScryptFailed: return std::string(kScryptFailed);
  }
  // Reached only when kind holds a value outside its enumerators.
  return {};
}

std::string WorkError::message() const {
  switch (kind) {
    case Kind::Compact: return std::string(foreign::message(compact));
    case Kind::Header: return header.message();
    case Kind::BadLength: return std::string(kHeaderBadLength);
    case Kind::WorkOverflow: return std::string(kWorkOverflow);
  }
  return {};
}

std::string BitcoinChainError::message() const {
  switch (kind) {
    case Kind::Header: return header.message();
    case Kind::Work: return work.message();
    case Kind::BadHeaderLength: return std::string(kChainBadHeaderLength);
    case Kind::PrevLinkBroken: return prev_link_text(index);
    case Kind::GenesisMismatch: return std::string(kGenesisMismatch);
    case Kind::EmptySegment: return std::string(kEmptySegment);
    case Kind::SegmentTooLong: return too_long_text(count, bound);
  }
  return {};
}

std::string LitecoinChainError::message() const {
  switch (kind) {
    case Kind::Header: return header.message();
    case Kind::Work: return work.message();
    case Kind::MwebPegged: return std::string(kMwebPegged);
    case Kind::BadHeaderLength: return std::string(kChainBadHeaderLength);
    case Kind::PrevLinkBroken: return prev_link_text(index);
    case Kind::EmptySegment: return std::string(kEmptySegment);
    case Kind::SegmentTooLong: return too_long_text(count, bound);
  }
  return {};
}

std::string message(const ChainError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

std::expected<U256, CompactError> compact_to_target_value(std::uint32_t bits) {
  // The low 23 bits are the mantissa, bit 23 is the sign and the top byte is the exponent:
  // 0x1D00FFFF splits into mantissa 0xFFFF and exponent 29.
  const std::uint32_t mantissa = bits & 0x007FFFFF;
  const bool negative = (bits & 0x00800000) != 0;
  const std::uint32_t exponent = bits >> 24;
  // A sign bit over a zero mantissa is not negative; it falls through to Zero.
  if (mantissa != 0 && negative) return std::unexpected(CompactError::Negative);
  if (mantissa == 0) return std::unexpected(CompactError::Zero);
  // The value is mantissa * 256^(exponent - 3). A one-byte mantissa fits up to exponent 34 (shift
  // 248), two bytes up to 33 (shift 240) and three up to 32 (shift 232); beyond that the left
  // shift would lose high bits.
  if (exponent > 34 || (mantissa > 0xFF && exponent > 33) || (mantissa > 0xFFFF && exponent > 32))
    return std::unexpected(CompactError::TargetOverflow);
  const U256 m(mantissa);
  // Two arms keep the unsigned shift count from wrapping. 0x1D00FFFF shifts left by 208, while
  // 0x01003456 shifts right by 16 and becomes 0, which the next check refuses.
  const U256 target = exponent <= 3 ? m >> (8 * (3 - exponent)) : m << (8 * (exponent - 3));
  if (target.is_zero()) return std::unexpected(CompactError::Zero);
  return target;
}

std::expected<Hash32, CompactError> compact_to_target(std::uint32_t bits) {
  auto t = compact_to_target_value(bits);
  if (!t) return std::unexpected(t.error());
  return t->to_be_bytes();
}

// Equality passes. The last digest byte is the most significant, so reading the digest big-endian
// would compare a different number.
bool digest_meets_target(const Hash32& digest, const U256& target) { return U256::from_le_bytes(digest) <= target; }

std::expected<Hash32, HeaderError> check_header_pow(HeaderView header, ChainKind kind) {
  Hash32 digest{};
  if (kind == ChainKind::Bitcoin) {
    digest = sha256d(header);
  } else if (auto r = crypto::scrypt(header, header, kLitecoinScrypt, digest); !r) {
    // The kind is told from the start of the error text: if that wording changes in the scrypt
    // wrapper, refused parameters will be reported as ScryptFailed.
    const bool refused = r.error().message.starts_with("scrypt parameters are refused");
    return std::unexpected(HeaderError{refused ? HeaderError::Kind::ScryptParams : HeaderError::Kind::ScryptFailed});
  }
  // Decoded after hashing, so for Litecoin a scrypt failure is reported ahead of malformed bits.
  auto target = compact_to_target_value(bits_of(header));
  if (!target) return std::unexpected(HeaderError{HeaderError::Kind::Compact, target.error()});
  if (!digest_meets_target(digest, *target)) return std::unexpected(HeaderError{HeaderError::Kind::PowNotMet});
  return digest;
}

Hash32 header_identity_hash(HeaderView header) { return sha256d(header); }

// Gives the expected number of hashes to meet the target: bits 0x1D00FFFF yield 4295032833, a
// little over 2^32.
std::expected<U256, WorkError> work_value_from_compact(std::uint32_t bits) {
  auto target = compact_to_target_value(bits);
  if (!target) return std::unexpected(work_error(WorkError::Kind::Compact, target.error()));
  // A zero target was refused above, so the quotient fits.
  return *U256::pow256_div_successor(*target);
}

std::expected<Hash32, WorkError> work_from_compact(std::uint32_t bits) {
  auto w = work_value_from_compact(bits);
  if (!w) return std::unexpected(w.error());
  return w->to_be_bytes();
}

// Both operands are big-endian, unlike digests, which are compared as little-endian numbers.
std::expected<Hash32, WorkError> add_work(const Hash32& a, const Hash32& b) {
  auto sum = checked_add(U256::from_be_bytes(a), U256::from_be_bytes(b));
  if (!sum) return std::unexpected(work_error(WorkError::Kind::WorkOverflow));
  return sum->to_be_bytes();
}

std::expected<SegmentWork, ChainError> verify_header_chain(std::span<const Header> headers, ChainKind kind) {
  auto r = check_segment(headers, kind);
  if (r) return *r;
  // The variant's alternative tells the caller which chain was checked; any kind other than
  // Bitcoin is typed as Litecoin.
  if (kind == ChainKind::Bitcoin) return std::unexpected(ChainError(as_chain_error<BitcoinChainError>(r.error())));
  return std::unexpected(ChainError(as_chain_error<LitecoinChainError>(r.error())));
}

// Only the text survives here, so a caller that needs the failing index or kind has to use
// verify_header_chain.
std::expected<SegmentWork, std::string> run_header_chain_job(std::span<const Header> headers, ChainKind kind) {
  auto r = verify_header_chain(headers, kind);
  if (!r) return std::unexpected(message(r.error()));
  return *r;
}

}  // namespace tesmir::foreign
