// Ed25519 against the RFC 8032 test vectors and the verification rules of the ledger:
// RFC 8032 point decoding, canonical S, the cofactorless equation, small-order points not
// refused. The edge cases are built here with explicit scalar arithmetic.
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <random>

#include "crypto/sha.hpp"
#include "crypto/test_support.hpp"

namespace tesmir::crypto {
namespace {

using test::hex;
using test::unhex;
using test::unhex_array;

struct RfcVector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, TEST 1, 2, 3 and SHA(abc).
const RfcVector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    auto seed = unhex(v.seed);
    auto msg = unhex(v.message);
    auto pk = ed25519_public_key(seed);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(hex(*pk), v.public_key);
    auto sig = ed25519_sign(seed, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hex(*sig), v.signature);
    EXPECT_TRUE(ed25519_verify(*pk, msg, *sig).has_value()) << v.public_key;

    // Any flipped bit of key, message or signature is refused.
    auto bad_sig = *sig;
    bad_sig[5] ^= 0x10;
    EXPECT_FALSE(ed25519_verify(*pk, msg, bad_sig).has_value());
    auto bad_msg = msg;
    bad_msg.push_back(0);
    EXPECT_FALSE(ed25519_verify(*pk, bad_msg, *sig).has_value());
    auto bad_pk = *pk;
    bad_pk[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(bad_pk, msg, *sig).has_value());
  }
}

TEST(Ed25519, KeyPairSignsAndVerifies) {
  auto kp = Ed25519KeyPair::generate();
  ASSERT_TRUE(kp.has_value());
  auto msg = test::pattern(1000);
  auto sig = kp->sign(msg);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(ed25519_verify(kp->public_key, msg, *sig).has_value());
}

TEST(Ed25519, WrongLengthsAreErrors) {
  std::vector<std::uint8_t> seed31(31), pk(32), sig(64);
  EXPECT_FALSE(ed25519_public_key(seed31).has_value());
  EXPECT_FALSE(ed25519_sign(seed31, {}).has_value());
  EXPECT_FALSE(Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(33)).has_value());
  auto r = ed25519_verify(std::vector<std::uint8_t>(31), {}, sig);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Ed25519 public key must be 32 bytes, got 31");
  r = ed25519_verify(pk, {}, std::vector<std::uint8_t>(63));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Ed25519 signature must be 64 bytes, got 63");
  EXPECT_FALSE(ed25519_verify({}, {}, {}).has_value());
}

// ---- scalar arithmetic modulo L for building edge cases ----

struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;

Bn le(std::span<const std::uint8_t> b) { return Bn(BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

std::array<std::uint8_t, 32> to_le32(const BIGNUM* v) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(BN_bn2lebinpad(v, out.data(), 32), 32);
  return out;
}

Bn order_l() {
  BIGNUM* l = nullptr;
  BN_hex2bn(&l, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  return Bn(l);
}

// k = SHA-512(R || A || M) mod L.
Bn challenge(std::span<const std::uint8_t> r, std::span<const std::uint8_t> a, std::span<const std::uint8_t> m) {
  Sha512Hasher h;
  h.update(r).update(a).update(m);
  auto digest = h.finalize();
  Bn k = le(digest);
  BN_CTX* ctx = BN_CTX_new();
  BN_nnmod(k.get(), k.get(), order_l().get(), ctx);
  BN_CTX_free(ctx);
  return k;
}

// The S that makes [S]B - [k]A = R hold for any R when A is the key of `seed`: k * a mod L,
// with k the challenge over (R, A, m) and a the key's clamped secret scalar.
std::array<std::uint8_t, 32> s_for_any_r(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> r,
                                         std::span<const std::uint8_t> a_pub, std::span<const std::uint8_t> m) {
  auto h = sha512(seed);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  Bn a = le(std::span(h).first(32));
  Bn k = challenge(r, a_pub, m);
  Bn s(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_mul(s.get(), k.get(), a.get(), order_l().get(), ctx);
  BN_CTX_free(ctx);
  return to_le32(s.get());
}

// [r]B for a scalar r below L.
std::array<std::uint8_t, 32> base_mul(std::span<const std::uint8_t, 32> r) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.data(), r.data()), 0);
  return out;
}

std::array<std::uint8_t, 64> join(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  std::array<std::uint8_t, 64> sig{};
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// A message for which k = SHA-512(R || A || M) mod L is (or is not) a multiple of 8, so that
// [k]T is the identity for every point T of small order (or is not, for T of order 8).
std::vector<std::uint8_t> message_with_k_mod8(std::span<const std::uint8_t> r, std::span<const std::uint8_t> a,
                                              bool multiple) {
  for (std::uint32_t i = 0;; ++i) {
    std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 'm'};
    bool is_multiple = BN_mod_word(challenge(r, a, m).get(), 8) == 0;
    if (is_multiple == multiple) return m;
  }
}

// Canonical encodings of points of small order: the identity, the point of order 2, the two
// of order 4 and four of order 8.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // (0, -1), order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
};

const std::array<std::uint8_t, 32> kR = [] {
  std::array<std::uint8_t, 32> r{};
  r[0] = 0x39;
  r[1] = 0x30;
  r[7] = 0x05;
  return r;
}();

TEST(Ed25519, SmallOrderPublicKeysAreAcceptedWhereTheEquationHolds) {
  // With A of small order and k a multiple of 8, [k]A is the identity, so R = [r]B, S = r
  // satisfies [S]B = R + [k]A. A verifier that refuses small-order keys would say no.
  auto R = base_mul(kR);
  for (const char* a_hex : kSmallOrder) {
    auto A = unhex_array<32>(a_hex);
    EXPECT_TRUE(ed25519_point_decodes(A)) << a_hex;
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(A.data()), 0) << a_hex << " is not of small order";
    auto m = message_with_k_mod8(R, A, true);
    auto sig = join(R, kR);
    auto r = ed25519_verify(A, m, sig);
    EXPECT_TRUE(r.has_value()) << a_hex << ": " << (r ? "" : r.error().message);
  }
}

TEST(Ed25519, EquationIsCofactorless) {
  // A of order 8 and k not a multiple of 8: [k]A is a torsion point that [S]B can never
  // cancel, so the cofactorless equation fails, where a cofactored check (multiplying by 8
  // first) would accept.
  auto R = base_mul(kR);
  for (const char* a_hex : {kSmallOrder[4], kSmallOrder[6]}) {
    auto A = unhex_array<32>(a_hex);
    auto m = message_with_k_mod8(R, A, false);
    EXPECT_FALSE(ed25519_verify(A, m, join(R, kR)).has_value()) << a_hex;
  }
}

TEST(Ed25519, SmallOrderRIsAccepted) {
  // R = identity: with the key's secret scalar a, S = k * a mod L gives [S]B - [k]A = 0.
  auto seed = unhex(kRfc8032[0].seed);
  auto A = ed25519_public_key(seed).value();
  auto R = unhex_array<32>(kSmallOrder[0]);
  std::vector<std::uint8_t> m = {'x'};
  EXPECT_TRUE(ed25519_verify(A, m, join(R, s_for_any_r(seed, R, A, m))).has_value());
}

TEST(Ed25519, NonCanonicalSIsRefused) {
  const auto& v = kRfc8032[0];
  auto pk = unhex(v.public_key);
  auto sig = unhex_array<64>(v.signature);
  Bn s = le(std::span(sig).subspan(32));
  Bn l = order_l();
  // S + L satisfies the same equation ([S + L]B = [S]B) but is not the canonical scalar.
  Bn s_plus_l(BN_new());
  BN_add(s_plus_l.get(), s.get(), l.get());
  auto r = ed25519_verify(pk, {}, join(std::span(sig).first(32), to_le32(s_plus_l.get())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Ed25519 signature scalar is not canonical");

  auto l_bytes = to_le32(l.get());
  EXPECT_FALSE(ed25519_scalar_canonical(l_bytes));
  Bn l_minus_1(BN_dup(l.get()));
  BN_sub_word(l_minus_1.get(), 1);
  EXPECT_TRUE(ed25519_scalar_canonical(to_le32(l_minus_1.get())));
  std::array<std::uint8_t, 32> top{};
  top[31] = 0x80;
  EXPECT_FALSE(ed25519_scalar_canonical(top));
  EXPECT_TRUE(ed25519_scalar_canonical(std::array<std::uint8_t, 32>{}));
}

// Encodings RFC 8032 decoding refuses although OpenSSL's decoder accepts them: y >= p, which
// OpenSSL reduces modulo p, and x = 0 with the sign bit set, whose sign OpenSSL ignores.
const char* const kNonCanonical[] = {
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p     (= 0)
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1 (= 1)
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p, sign set
    "0100000000000000000000000000000000000000000000000000000000000080",  // y = 1, x = -0
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = -1, x = -0
};

bool openssl_alone_accepts(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> m,
                           std::span<const std::uint8_t> sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), m.data(), m.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(Ed25519, NonCanonicalPublicKeyEncodingsAreRefused) {
  auto R = base_mul(kR);
  for (const char* a_hex : kNonCanonical) {
    auto A = unhex_array<32>(a_hex);
    EXPECT_FALSE(ed25519_point_decodes(A)) << a_hex;
    // Each of these decodes (in OpenSSL) to a point of small order, so the equation holds
    // for R = [r]B, S = r once k is a multiple of 8; only the decoding rule refuses it.
    auto m = message_with_k_mod8(R, A, true);
    auto sig = join(R, kR);
    EXPECT_TRUE(openssl_alone_accepts(A, m, sig)) << a_hex << ": OpenSSL's decoding changed; revisit the comment";
    auto r = ed25519_verify(A, m, sig);
    ASSERT_FALSE(r.has_value()) << a_hex;
    EXPECT_EQ(r.error().message, "Ed25519 public key is not a valid point encoding");
  }
}

TEST(Ed25519, NonCanonicalREncodingIsRefused) {
  // R must equal the canonical encoding of [S]B - [k]A byte for byte; R = identity written
  // as y = p + 1 names the same point and is refused.
  auto A = unhex_array<32>(kSmallOrder[0]);
  auto R = unhex_array<32>(kNonCanonical[1]);
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(ed25519_verify(A, {}, join(R, zero)).has_value());
  // ...while the canonical identity with S = 0 verifies against the identity key.
  EXPECT_TRUE(ed25519_verify(A, {}, join(unhex_array<32>(kSmallOrder[0]), zero)).has_value());
}

TEST(Ed25519, RandomGarbageIsRefused) {
  std::mt19937 rng(8032);
  for (int i = 0; i < 300; ++i) {
    std::array<std::uint8_t, 32> pk;
    std::array<std::uint8_t, 64> sig;
    for (auto& b : pk) b = static_cast<std::uint8_t>(rng());
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    if (i % 2) sig[63] &= 0x0f;  // half of them with a canonical S
    EXPECT_FALSE(ed25519_verify(pk, pk, sig).has_value());
  }
}

TEST(Ed25519, PointDecodingAcceptsAboutHalfOfAllYValues) {
  // Real keys always decode; a random canonical y has a point for about half the values.
  int decoded = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    auto pk = ed25519_public_key(seed).value();
    ASSERT_TRUE(ed25519_point_decodes(pk));
    auto y = sha256(seed);
    y[31] &= 0x7f;
    decoded += ed25519_point_decodes(y);
    // libsodium accepts only points of the prime-order subgroup; each of those decodes here.
    if (crypto_core_ed25519_is_valid_point(y.data())) {
      EXPECT_TRUE(ed25519_point_decodes(y));
    }
  }
  EXPECT_GT(decoded, 150);
  EXPECT_LT(decoded, 250);
}

// ed25519_verify tries libsodium before the rule-by-rule check, and a prepared key its own
// tables; over every kind of case above, and their neighbours, both must give the reference's
// answer and error text.
TEST(Ed25519, FastPathGivesTheReferenceResult) {
  struct Case {
    std::vector<std::uint8_t> pk, m, sig;
  };
  std::vector<Case> cases;
  auto add = [&](std::span<const std::uint8_t> pk, std::span<const std::uint8_t> m, std::span<const std::uint8_t> sig) {
    cases.push_back({{pk.begin(), pk.end()}, {m.begin(), m.end()}, {sig.begin(), sig.end()}});
  };
  for (const auto& v : kRfc8032) {
    auto pk = unhex(v.public_key);
    auto m = unhex(v.message);
    auto sig = unhex(v.signature);
    add(pk, m, sig);
    for (std::size_t i = 0; i < sig.size(); ++i) {
      auto bad = sig;
      bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
      add(pk, m, bad);
    }
    for (std::size_t i = 0; i < pk.size(); ++i) {
      auto bad = pk;
      bad[i] ^= static_cast<std::uint8_t>(0x80u >> (i % 8));
      add(bad, m, sig);
    }
    Bn s = le(std::span(sig).subspan(32));
    BN_add(s.get(), s.get(), order_l().get());
    add(pk, m, join(std::span(sig).first(32), to_le32(s.get())));
  }
  // Small-order and non-canonical keys, each also with the sign bit flipped, against
  // signatures whose equation holds (k a multiple of 8) and fails (k not).
  auto R = base_mul(kR);
  std::vector<std::array<std::uint8_t, 32>> odd_keys;
  for (const char* a : kSmallOrder) odd_keys.push_back(unhex_array<32>(a));
  for (const char* a : kNonCanonical) odd_keys.push_back(unhex_array<32>(a));
  for (std::size_t i = 0, n = odd_keys.size(); i < n; ++i) {
    auto flipped = odd_keys[i];
    flipped[31] ^= 0x80;
    odd_keys.push_back(flipped);
  }
  for (const auto& A : odd_keys) {
    for (bool multiple : {true, false}) {
      auto m = message_with_k_mod8(R, A, multiple);
      add(A, m, join(R, kR));
    }
    std::array<std::uint8_t, 32> zero{};
    add(A, {}, join(A, zero));
  }
  // R of small order, or non-canonical, with S = k * a for a real key: the equation holds.
  auto seed = unhex(kRfc8032[0].seed);
  auto A = ed25519_public_key(seed).value();
  for (const auto& r_key : odd_keys) {
    std::vector<std::uint8_t> m = {'x'};
    add(A, m, join(r_key, s_for_any_r(seed, r_key, A, m)));
  }
  // Honest signatures of fresh keys over random messages, and garbage.
  std::mt19937 rng(25519);
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> sd;
    for (auto& b : sd) b = static_cast<std::uint8_t>(rng());
    auto kp = Ed25519KeyPair::from_seed(sd).value();
    std::vector<std::uint8_t> m(rng() % 300);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    auto sig = kp.sign(m).value();
    add(kp.public_key, m, sig);
    std::array<std::uint8_t, 64> junk;
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (i % 2) junk[63] &= 0x0f;
    add(kp.public_key, m, junk);
    std::array<std::uint8_t, 32> y;
    for (auto& b : y) b = static_cast<std::uint8_t>(rng());
    add(y, m, sig);
  }
  add(std::vector<std::uint8_t>(31), {}, std::vector<std::uint8_t>(64));
  add(std::vector<std::uint8_t>(32), {}, std::vector<std::uint8_t>(65));

  std::size_t accepted = 0;
  for (const auto& c : cases) {
    auto ref = ed25519_verify_reference(c.pk, c.m, c.sig);
    auto fast = ed25519_verify(c.pk, c.m, c.sig);
    const Ed25519VerifyingKey prepared(c.pk);
    auto with_table = prepared.verify(c.m, c.sig);
    for (const auto* got : {&fast, &with_table}) {
      ASSERT_EQ(got->has_value(), ref.has_value()) << hex(c.pk) << " " << hex(c.sig);
      if (!ref) {
        EXPECT_EQ(got->error().message, ref.error().message);
      }
    }
    // The table alone decides every case: it never needs the fallback for a right answer.
    EXPECT_EQ(prepared.accepts_fast(c.m, c.sig), ref.has_value()) << hex(c.pk) << " " << hex(c.sig);
    accepted += ref.has_value();
  }
  // Both outcomes are well represented, including acceptances libsodium alone would refuse.
  EXPECT_GT(accepted, 200u);
  EXPECT_LT(accepted, cases.size() - 200);
}

TEST(Ed25519, KeyPairSignaturesEqualSeedSignatures) {
  // The pair signs with its key derived once, in steps of its own; the bytes are those of
  // libsodium signing from the seed, for the RFC vectors and for random keys and lengths.
  for (const auto& v : kRfc8032) {
    auto kp = Ed25519KeyPair::from_seed(unhex(v.seed)).value();
    EXPECT_EQ(hex(kp.sign(unhex(v.message)).value()), v.signature);
  }
  std::mt19937 rng(8032);
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> sd;
    for (auto& b : sd) b = static_cast<std::uint8_t>(rng());
    auto kp = Ed25519KeyPair::from_seed(sd).value();
    std::vector<std::uint8_t> m(static_cast<std::size_t>(i % 50) * 97 + static_cast<std::size_t>(i / 50));
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(hex(kp.sign(m).value()), hex(ed25519_sign(sd, m).value()));
    Ed25519KeyPair bare{kp.seed.clone(), kp.public_key, {}};
    EXPECT_EQ(hex(bare.sign(m).value()), hex(kp.sign(m).value()));
  }
}

}  // namespace
}  // namespace tesmir::crypto
