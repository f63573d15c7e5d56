#pragma once
// Gift locks: a hash- and time-locked P2WSH output of one fixed script template. The
// beneficiary spends with a preimage of the HASH160 hashlock, the gifter after the Unix
// locktime. The node composes and reads the script; it holds no key of either chain and
// signs nothing. Exactly one byte string is accepted per set of terms: the composer's own.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "foreign/invalid_params.hpp"

namespace tesmir::foreign {

using Hash20 = std::array<std::uint8_t, 20>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kLocktimeThreshold = 500000000;
inline constexpr std::uint32_t kLocktimeCeiling = 4294967293;

struct GiftLock {
  Bytes beneficiary_pubkey;  // 33 bytes, compressed
  Bytes gifter_pubkey;       // 33 bytes, compressed
  Hash20 hashlock_h160{};
  std::uint32_t locktime = 0;
  Bytes witness_script;      // 103 or 104 bytes
  Bytes script_pubkey;       // 00 20 || SHA-256(witness_script)
  friend bool operator==(const GiftLock&, const GiftLock&) = default;
};

struct GiftLockError {
  enum class Kind : std::uint8_t {
    BeneficiaryKeyInvalid,
    GifterKeyInvalid,
    TemplateMismatch,
    Truncated,
    PreimageMismatch,
    LocktimeBelowThreshold,
    LocktimeAboveCeiling,
    NonMinimalPush,
    ClaimPreimageTooLong,
    BranchPreimageMismatch,
  };
  Kind kind = Kind::TemplateMismatch;
  std::uint32_t locktime = 0;  // the two locktime kinds
  std::string message() const;
  friend bool operator==(const GiftLockError&, const GiftLockError&) = default;
};

std::expected<GiftLock, GiftLockError> build_gift_lock(std::span<const std::uint8_t> beneficiary_pubkey,
                                                       std::span<const std::uint8_t> gifter_pubkey,
                                                       const Hash20& hashlock_h160, std::uint32_t locktime);
std::expected<GiftLock, GiftLockError> parse_gift_lock_script(std::span<const std::uint8_t> script);

// RIPEMD-160 of SHA-256 of the preimage (any length) equals the hashlock.
bool preimage_matches_hashlock(std::span<const std::uint8_t> preimage, const Hash20& hashlock);

// Reads the terms of a composing request and answers its five-member object.
std::expected<json::Value, InvalidParams> compose_gift_lock_from_params(const json::Value& params);

}  // namespace tesmir::foreign
