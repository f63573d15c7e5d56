#include "crypto/kdf.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/sodium.hpp"

namespace tesmir::crypto {

namespace {

// libsodium declares its pointer parameters non-null even where the length may be zero, and
// an empty span may hold a null pointer: such a span is passed as a pointer to a byte that
// is never read (or, for an output, never written).
const std::uint8_t* non_null(std::span<const std::uint8_t> s) noexcept {
  static const std::uint8_t kNothing = 0;
  return s.empty() ? &kNothing : s.data();
}

}  // namespace

Expected<void> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        const Argon2idParams& params, std::span<std::uint8_t> out) {
  if (salt.size() != kArgon2idSaltSize) return fail(fmt::format("argon2id salt must be 16 bytes, got {}", salt.size()));
  if (params.parallelism != 1) return fail(fmt::format("argon2id parallelism must be 1, got {}", params.parallelism));
  if (params.time_cost < 1) return fail("argon2id time cost must be at least 1");
  if (params.memory_kib < 8 || params.memory_kib > crypto_pwhash_argon2id_MEMLIMIT_MAX / 1024)
    return fail(fmt::format("argon2id memory of {} KiB is out of range", params.memory_kib));
  if (out.size() < crypto_pwhash_argon2id_BYTES_MIN || out.size() > crypto_pwhash_argon2id_BYTES_MAX)
    return fail(fmt::format("argon2id output of {} bytes is out of range", out.size()));
  if (password.size() > crypto_pwhash_argon2id_PASSWD_MAX) return fail("argon2id password is too long");
  if (!detail::sodium_ready()) return fail("libsodium could not be initialised");
  if (crypto_pwhash_argon2id(out.data(), out.size(), reinterpret_cast<const char*>(non_null(password)), password.size(),
                             salt.data(), params.time_cost, std::size_t{params.memory_kib} * 1024,
                             crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail("argon2id computation failed");
  return {};
}

Expected<void> scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      const ScryptParams& params, std::span<std::uint8_t> out) {
  const auto refuse = [](std::string_view why) { return fail(fmt::format("scrypt parameters are refused: {}", why)); };
  if (params.n < 2 || (params.n & (params.n - 1)) != 0) return refuse("N must be a power of two above 1");
  if (params.r == 0 || params.p == 0) return refuse("r and p must be at least 1");
  if (std::uint64_t{params.r} * params.p >= (1u << 30)) return refuse("r * p must be below 2^30");
  // RFC 7914: N < 2^(128 r / 8); and the output of PBKDF2 is at most (2^32 - 1) * 32 bytes.
  if (params.r < 4 && (params.n >> (16 * params.r)) != 0) return refuse("N must be below 2^(16 r)");
  if (out.size() > std::uint64_t{0xffffffff} * 32) return refuse("output too long");
  if (!detail::sodium_ready()) return fail("libsodium could not be initialised");
  std::uint8_t no_output;
  if (crypto_pwhash_scryptsalsa208sha256_ll(non_null(password), password.size(), non_null(salt), salt.size(), params.n,
                                            params.r, params.p, out.empty() ? &no_output : out.data(),
                                            out.size()) != 0)
    return fail("scrypt computation failed");
  return {};
}

}  // namespace tesmir::crypto
