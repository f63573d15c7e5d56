#include "crypto/ed25519.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "crypto/random.hpp"
#include "crypto/sha.hpp"
#include "crypto/sodium.hpp"

namespace tesmir::crypto {

namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrderL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p.
struct Curve {
  Bn p, d;
  Curve() : p(BN_new()), d(BN_new()) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn a(BN_new()), b(BN_new());
    ok = p && d && a && b && ctx && BN_set_word(p.get(), 19) && BN_lshift(a.get(), BN_value_one(), 255) &&
         BN_sub(p.get(), a.get(), p.get()) && BN_set_word(a.get(), 121665) && BN_sub(a.get(), p.get(), a.get()) &&
         BN_set_word(b.get(), 121666) && BN_mod_inverse(b.get(), b.get(), p.get(), ctx.get()) &&
         BN_mod_mul(d.get(), a.get(), b.get(), p.get(), ctx.get());
  }
  bool ok = false;
};

const Curve& curve() {
  static const Curve c;
  return c;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The cofactorless equation, by OpenSSL. Its Ed25519 verification checks S < L, computes
// [S]B + [k](-A), encodes it and compares the 32 bytes with R, testing neither A nor R for
// small order, which is our rule. Its point decoding, however, reduces y modulo p and ignores
// the sign bit when x = 0, so it accepts encodings RFC 8032 refuses; the caller runs our own
// decoding check first.
bool openssl_equation_holds(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

bool ed25519_scalar_canonical(std::span<const std::uint8_t> scalar) noexcept {
  if (scalar.size() != 32) return false;
  for (int i = 31; i >= 0; --i) {
    if (scalar[i] < kOrderL[i]) return true;
    if (scalar[i] > kOrderL[i]) return false;
  }
  return false;  // equal to L
}

bool ed25519_point_decodes(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != 32) return false;
  const Curve& c = curve();
  if (!c.ok) return false;
  std::uint8_t ybytes[32];
  for (int i = 0; i < 32; ++i) ybytes[i] = encoded[i];
  const bool sign = ybytes[31] >> 7;
  ybytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn y(BN_lebin2bn(ybytes, 32, nullptr)), u(BN_new()), v(BN_new());
  if (!ctx || !y || !u || !v) return false;
  // A non-canonical y (p <= y < 2^255) is refused outright.
  if (BN_cmp(y.get(), c.p.get()) >= 0) return false;
  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (v is never 0: -1/d is not a square).
  if (!BN_mod_sqr(v.get(), y.get(), c.p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), v.get(), BN_value_one(), c.p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), v.get(), c.d.get(), c.p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get())) return false;
  // x = 0 (y = 1 or y = -1): valid only with the sign bit clear, since -0 has no encoding.
  if (BN_is_zero(u.get())) return !sign;
  if (!BN_mod_inverse(v.get(), v.get(), c.p.get(), ctx.get())) return false;
  if (!BN_mod_mul(u.get(), u.get(), v.get(), c.p.get(), ctx.get())) return false;
  // A point exists exactly when u / v is a non-zero square modulo p.
  return BN_kronecker(u.get(), c.p.get(), ctx.get()) == 1;
}

Expected<void> ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) {
  if (public_key.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
      detail::sodium_ready() &&
      crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0)
    return {};
  return ed25519_verify_reference(public_key, message, signature);
}

Expected<void> ed25519_verify_reference(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                        std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32) return fail(fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size()));
  if (signature.size() != 64) return fail(fmt::format("Ed25519 signature must be 64 bytes, got {}", signature.size()));
  if (!ed25519_point_decodes(public_key)) return fail("Ed25519 public key is not a valid point encoding");
  if (!ed25519_scalar_canonical(signature.subspan(32))) return fail("Ed25519 signature scalar is not canonical");
  if (!openssl_equation_holds(public_key, message, signature)) return fail("Ed25519 signature does not verify");
  return {};
}

namespace {

// libsodium's expanded secret key (seed || public key), zeroed when done.
Expected<SecretBytes> expanded_key(std::span<const std::uint8_t> seed, Ed25519PublicKey& pk) {
  if (seed.size() != kEd25519SeedSize) return fail(fmt::format("Ed25519 seed must be 32 bytes, got {}", seed.size()));
  if (!detail::sodium_ready()) return fail("libsodium could not be initialised");
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0) return fail("Ed25519 key derivation failed");
  return sk;
}

}  // namespace

Expected<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t> seed) {
  Ed25519PublicKey pk{};
  auto sk = expanded_key(seed, pk);
  if (!sk) return std::unexpected(sk.error());
  return Ed25519KeyPair{SecretBytes(seed), pk, std::move(*sk)};
}

Expected<Ed25519KeyPair> Ed25519KeyPair::generate() {
  auto seed = random_secret(kEd25519SeedSize);
  if (!seed) return std::unexpected(seed.error());
  return from_seed(seed->span());
}

namespace {

// RFC 8032 signing, step by step: the two hashes over the message by OpenSSL, which is faster
// than libsodium's on long messages, and the scalar and point arithmetic by libsodium's
// constant-time functions. The bytes are those of crypto_sign_detached (a test compares them);
// in the one case the steps cannot finish (a nonce of zero) that function signs instead.
bool sign_in_steps(const SecretBytes& signing_key, std::span<const std::uint8_t> message, Ed25519Signature& sig) {
  const std::uint8_t* seed = signing_key.data();
  const std::uint8_t* pk = signing_key.data() + 32;
  std::array<std::uint8_t, 64> az;
  crypto_hash_sha512(az.data(), seed, 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  std::array<std::uint8_t, 64> wide = Sha512Hasher().update(std::span(az).subspan(32)).update(message).finalize();
  std::array<std::uint8_t, 32> r, k, a, ka;
  crypto_core_ed25519_scalar_reduce(r.data(), wide.data());
  bool ok = crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) == 0;
  if (ok) {
    const auto hram =
        Sha512Hasher().update(std::span(sig).first(32)).update(std::span(pk, 32)).update(message).finalize();
    crypto_core_ed25519_scalar_reduce(k.data(), hram.data());
    std::fill(wide.begin(), wide.end(), 0);
    std::copy(az.begin(), az.begin() + 32, wide.begin());
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ka.data());
  }
  for (auto* secret : {&r, &a, &ka}) secure_zero(*secret);
  secure_zero(az);
  secure_zero(wide);
  return ok;
}

}  // namespace

Expected<Ed25519Signature> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  if (signing_key.size() != crypto_sign_SECRETKEYBYTES) return ed25519_sign(seed.span(), message);
  Ed25519Signature sig{};
  if (sign_in_steps(signing_key, message, sig)) return sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signing_key.data()) != 0)
    return fail("Ed25519 signing failed");
  return sig;
}

Expected<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t> seed) {
  Ed25519PublicKey pk{};
  auto sk = expanded_key(seed, pk);
  if (!sk) return std::unexpected(sk.error());
  return pk;
}

Expected<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message) {
  Ed25519PublicKey pk{};
  auto sk = expanded_key(seed, pk);
  if (!sk) return std::unexpected(sk.error());
  Ed25519Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk->data()) != 0)
    return fail("Ed25519 signing failed");
  return sig;
}

}  // namespace tesmir::crypto
