#include "crypto/mldsa44.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "crypto/blake3.hpp"
#include "crypto/shake.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESMIR_MLDSA_AVX2 1
#include <immintrin.h>
#endif

namespace tesmir::crypto::mldsa44 {

namespace {

// ---------------------------------------------------------------------------------------
// Parameters of ML-DSA-44 (FIPS 204, table 1).
constexpr std::int32_t kQ = 8380417;
constexpr unsigned kN = 256;
constexpr unsigned kK = 4;
constexpr unsigned kL = 4;
constexpr unsigned kTau = 39;
constexpr std::int32_t kBeta = 78;  // tau * eta
constexpr std::int32_t kGamma1 = 1 << 17;
constexpr std::int32_t kGamma2 = (kQ - 1) / 88;
constexpr unsigned kOmega = 80;
constexpr int kD = 13;

// A polynomial is one whole number of cache lines, each a 512-bit register's worth.
struct alignas(64) Poly {
  std::int32_t c[kN];
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Matrix = std::array<PolyVecL, kK>;

// ---------------------------------------------------------------------------------------
// Arithmetic modulo q in signed 32-bit words with Montgomery reduction (R = 2^32).

constexpr std::uint32_t kQinv = 58728449;  // q^-1 mod 2^32

// a * 2^-32 mod q, for |a| < q * 2^31; the result lies in (-q, q).
inline std::int32_t mont_reduce(std::int64_t a) {
  const std::int32_t t = std::int32_t(std::uint32_t(a) * kQinv);
  return std::int32_t((a - std::int64_t(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283008, 6283008], for a <= 2^31 - 2^22 - 1.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative coefficient.
inline std::int32_t caddq32(std::int32_t a) { return a + ((a >> 31) & kQ); }

constexpr std::int64_t pow_mod(std::int64_t b, unsigned e) {
  std::int64_t r = 1;
  for (; e > 0; --e) r = r * b % kQ;
  return r;
}

constexpr std::int32_t centered(std::int64_t v) {
  v %= kQ;
  if (v < 0) v += kQ;
  return std::int32_t(v > kQ / 2 ? v - kQ : v);
}

// Powers of the 512th root of unity 1753 in bit-reversed order, in Montgomery form.
constexpr std::array<std::int32_t, kN> kZetas = [] {
  std::array<std::int32_t, kN> z{};
  for (unsigned i = 0; i < kN; ++i) {
    unsigned br = 0;
    for (unsigned b = 0; b < 8; ++b) br |= ((i >> b) & 1u) << (7 - b);
    z[i] = centered((pow_mod(1753, br) << 32) % kQ);
  }
  return z;
}();
static_assert(kZetas[1] == 25847 && kZetas[255] == 1976782);

// 2^64 / 256 mod q: undoes the 2^-32 of a pointwise product and the factor 256 of the
// inverse transform, leaving the result in the normal domain.
constexpr std::int32_t kInvNttFactor = centered(pow_mod(2, 56));
static_assert(kInvNttFactor == 41978);

// Forward NTT in place; output in bit-reversed order, coefficients bounded by 9q in size.
inline void ntt_portable(Poly& p) {
  std::int32_t* a = p.c;
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = mont_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Inverse NTT in place, multiplying by 2^32 on the way (it undoes the 2^-32 of a pointwise
// Montgomery product); input bounded by q in size, output by q.
inline void invntt_portable(Poly& p) {
  std::int32_t* a = p.c;
  unsigned k = kN;
  for (unsigned len = 1; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = mont_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (unsigned j = 0; j < kN; ++j) a[j] = mont_reduce(std::int64_t(kInvNttFactor) * a[j]);
}

inline void reduce(Poly& p) {
  for (auto& v : p.c) v = reduce32(v);
}
inline void caddq(Poly& p) {
  for (auto& v : p.c) v = caddq32(v);
}
inline void add(Poly& a, const Poly& b) {
  for (unsigned i = 0; i < kN; ++i) a.c[i] += b.c[i];
}
inline void sub(Poly& a, const Poly& b) {
  for (unsigned i = 0; i < kN; ++i) a.c[i] -= b.c[i];
}
inline void shiftl(Poly& a) {
  for (auto& v : a.c) v <<= kD;
}
inline void pointwise_portable(const Poly& a, const Poly& b, Poly& out) {
  for (unsigned i = 0; i < kN; ++i) out.c[i] = mont_reduce(std::int64_t(a.c[i]) * b.c[i]);
}
inline void pointwise_acc_portable(const Poly& a, const Poly& b, Poly& out) {
  for (unsigned i = 0; i < kN; ++i) out.c[i] += mont_reduce(std::int64_t(a.c[i]) * b.c[i]);
}

// ---------------------------------------------------------------------------------------
// AVX2 forms of the transforms and pointwise products. They perform the same butterflies
// in the same order with the same Montgomery reduction as the portable code above, eight
// coefficients at a time, so both give identical coefficients and therefore identical keys
// and signatures; the choice is made once, from what the processor offers.

#ifdef TESMIR_MLDSA_AVX2
#define TESMIR_TARGET_AVX2 __attribute__((target("avx2")))

// Zeta vectors for the three innermost layers, which act within runs of eight coefficients.
// Each run of 64 coefficients is transposed so that lane g holds the g-th run of eight; a
// layer then pairs whole vectors and each lane needs its own run's zeta.
struct LaneZetas {
  // [block of 64][pair][lane]
  std::int32_t len4[4][1][8];
  std::int32_t len2[4][2][8];
  std::int32_t len1[4][4][8];
};

// Forward transform: the layer with half-width len has 128/len blocks; block b uses
// zetas[128/len + b]. Inverse: block b uses -zetas[2*(128/len) - 1 - b].
constexpr std::int32_t layer_zeta(bool inverse, unsigned len, unsigned block) {
  const unsigned nb = 128 / len;
  return inverse ? -kZetas[2 * nb - 1 - block] : kZetas[nb + block];
}

constexpr LaneZetas make_lane_zetas(bool inverse) {
  LaneZetas z{};
  for (unsigned b = 0; b < 4; ++b)
    for (unsigned lane = 0; lane < 8; ++lane) {
      const unsigned run = 8 * b + lane;  // which run of eight coefficients (0..31)
      z.len4[b][0][lane] = layer_zeta(inverse, 4, run);
      for (unsigned k = 0; k < 2; ++k) z.len2[b][k][lane] = layer_zeta(inverse, 2, 2 * run + k);
      for (unsigned k = 0; k < 4; ++k) z.len1[b][k][lane] = layer_zeta(inverse, 1, 4 * run + k);
    }
  return z;
}

alignas(32) constexpr LaneZetas kFwdLane = make_lane_zetas(false);
alignas(32) constexpr LaneZetas kInvLane = make_lane_zetas(true);

// Each odd 32-bit lane copied into the even lane below it, which is all that a 32 x 32-bit
// product of the even lanes reads (a shuffle, which leaves the shifter to the others).
TESMIR_TARGET_AVX2 inline __m256i odd_to_even(__m256i a) {
  return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a)));
}

// Montgomery product of each lane: (a*b - t*q) / 2^32 with t = a*b*q^-1 mod 2^32, exactly
// as mont_reduce computes it. b_odd holds b's odd lanes in the even positions (for a
// broadcast b it is b itself).
TESMIR_TARGET_AVX2 inline __m256i mont_mul(__m256i a, __m256i b, __m256i b_odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(std::int32_t(kQinv));
  __m256i even = _mm256_mul_epi32(a, b);
  __m256i odd = _mm256_mul_epi32(odd_to_even(a), b_odd);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(even, qinv), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(odd, qinv), q);
  even = _mm256_sub_epi64(even, te);
  odd = _mm256_sub_epi64(odd, to);
  return _mm256_blend_epi32(odd_to_even(even), odd, 0xAA);
}

TESMIR_TARGET_AVX2 inline __m256i mont_mul(__m256i a, __m256i b) {
  return mont_mul(a, b, odd_to_even(b));
}

TESMIR_TARGET_AVX2 inline void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

TESMIR_TARGET_AVX2 inline __m256i load(const std::int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
TESMIR_TARGET_AVX2 inline void store(std::int32_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// Forward butterfly: (x, y) -> (x + z*y, x - z*y).
TESMIR_TARGET_AVX2 inline void fwd_bfly(__m256i& x, __m256i& y, __m256i z, __m256i z_odd) {
  const __m256i t = mont_mul(y, z, z_odd);
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}
// Inverse butterfly: (x, y) -> (x + y, z*(x - y)).
TESMIR_TARGET_AVX2 inline void inv_bfly(__m256i& x, __m256i& y, __m256i z, __m256i z_odd) {
  const __m256i t = x;
  x = _mm256_add_epi32(t, y);
  y = mont_mul(_mm256_sub_epi32(t, y), z, z_odd);
}

TESMIR_TARGET_AVX2 inline __m256i lane_zeta(const std::int32_t (&z)[8]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(z));
}

TESMIR_TARGET_AVX2 void ntt_avx2(Poly& p) {
  std::int32_t* a = p.c;
  for (unsigned len = 128; len >= 8; len >>= 1) {
    for (unsigned b = 0; b < 128 / len; ++b) {
      const __m256i z = _mm256_set1_epi32(layer_zeta(false, len, b));
      for (unsigned j = 2 * len * b; j < 2 * len * b + len; j += 8) {
        __m256i x = load(a + j), y = load(a + j + len);
        fwd_bfly(x, y, z, z);
        store(a + j, x);
        store(a + j + len, y);
      }
    }
  }
  for (unsigned blk = 0; blk < 4; ++blk) {
    __m256i v[8];
    #pragma GCC unroll 8
    for (unsigned g = 0; g < 8; ++g) v[g] = load(a + 64 * blk + 8 * g);
    transpose8(v);
    const auto& zl = kFwdLane;
    __m256i z = lane_zeta(zl.len4[blk][0]), zo = _mm256_srli_epi64(z, 32);
    #pragma GCC unroll 8
    for (unsigned r = 0; r < 4; ++r) fwd_bfly(v[r], v[r + 4], z, zo);
    #pragma GCC unroll 8
    for (unsigned k = 0; k < 2; ++k) {
      z = lane_zeta(zl.len2[blk][k]);
      zo = _mm256_srli_epi64(z, 32);
      fwd_bfly(v[4 * k + 0], v[4 * k + 2], z, zo);
      fwd_bfly(v[4 * k + 1], v[4 * k + 3], z, zo);
    }
    #pragma GCC unroll 8
    for (unsigned k = 0; k < 4; ++k) {
      z = lane_zeta(zl.len1[blk][k]);
      fwd_bfly(v[2 * k], v[2 * k + 1], z, _mm256_srli_epi64(z, 32));
    }
    transpose8(v);
    #pragma GCC unroll 8
    for (unsigned g = 0; g < 8; ++g) store(a + 64 * blk + 8 * g, v[g]);
  }
}

TESMIR_TARGET_AVX2 void invntt_avx2(Poly& p) {
  std::int32_t* a = p.c;
  for (unsigned blk = 0; blk < 4; ++blk) {
    __m256i v[8];
    #pragma GCC unroll 8
    for (unsigned g = 0; g < 8; ++g) v[g] = load(a + 64 * blk + 8 * g);
    transpose8(v);
    const auto& zl = kInvLane;
    __m256i z, zo;
    #pragma GCC unroll 8
    for (unsigned k = 0; k < 4; ++k) {
      z = lane_zeta(zl.len1[blk][k]);
      inv_bfly(v[2 * k], v[2 * k + 1], z, _mm256_srli_epi64(z, 32));
    }
    #pragma GCC unroll 8
    for (unsigned k = 0; k < 2; ++k) {
      z = lane_zeta(zl.len2[blk][k]);
      zo = _mm256_srli_epi64(z, 32);
      inv_bfly(v[4 * k + 0], v[4 * k + 2], z, zo);
      inv_bfly(v[4 * k + 1], v[4 * k + 3], z, zo);
    }
    z = lane_zeta(zl.len4[blk][0]);
    zo = _mm256_srli_epi64(z, 32);
    #pragma GCC unroll 8
    for (unsigned r = 0; r < 4; ++r) inv_bfly(v[r], v[r + 4], z, zo);
    transpose8(v);
    #pragma GCC unroll 8
    for (unsigned g = 0; g < 8; ++g) store(a + 64 * blk + 8 * g, v[g]);
  }
  for (unsigned len = 8; len < kN; len <<= 1) {
    for (unsigned b = 0; b < 128 / len; ++b) {
      const __m256i z = _mm256_set1_epi32(layer_zeta(true, len, b));
      for (unsigned j = 2 * len * b; j < 2 * len * b + len; j += 8) {
        __m256i x = load(a + j), y = load(a + j + len);
        inv_bfly(x, y, z, z);
        store(a + j, x);
        store(a + j + len, y);
      }
    }
  }
  const __m256i f = _mm256_set1_epi32(kInvNttFactor);
  for (unsigned j = 0; j < kN; j += 8) store(a + j, mont_mul(load(a + j), f, f));
}

TESMIR_TARGET_AVX2 void pointwise_avx2(const Poly& a, const Poly& b, Poly& out) {
  for (unsigned j = 0; j < kN; j += 8) store(out.c + j, mont_mul(load(a.c + j), load(b.c + j)));
}
TESMIR_TARGET_AVX2 void pointwise_acc_avx2(const Poly& a, const Poly& b, Poly& out) {
  for (unsigned j = 0; j < kN; j += 8)
    store(out.c + j, _mm256_add_epi32(load(out.c + j), mont_mul(load(a.c + j), load(b.c + j))));
}
#endif

// ---------------------------------------------------------------------------------------
// AVX-512 forms: the same butterflies again, sixteen coefficients to a register, so a whole
// polynomial sits in sixteen registers and a transform touches memory only to load and
// store it. The four outer layers pair whole registers; for the four inner ones the
// 16 x 16 block is transposed so that lane i holds the run of sixteen coefficients 16i..16i+15
// and each lane takes its own run's zeta.

#ifdef TESMIR_MLDSA_AVX2
#define TESMIR_TARGET_AVX512 __attribute__((target("avx2,avx512f")))
// GCC 12's AVX-512 headers build unmasked shifts and multiplies from an undefined register
// and then warn about it once inlined; the AVX-512 code sits between these two.
#if defined(__clang__)
#define TESMIR_AVX512_BEGIN
#define TESMIR_AVX512_END
#else
#define TESMIR_AVX512_BEGIN                                      \
  _Pragma("GCC diagnostic push")                                 \
  _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")          \
  _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define TESMIR_AVX512_END _Pragma("GCC diagnostic pop")
#endif
TESMIR_AVX512_BEGIN

// Zeta vectors of the four inner layers in the transposed layout: [pair][lane].
struct RunZetas {
  std::int32_t len8[1][16];
  std::int32_t len4[2][16];
  std::int32_t len2[4][16];
  std::int32_t len1[8][16];
};

// Lane i, register g holds coefficient 16i + g; the layer of half-width len pairs register
// g with g + len, and that butterfly belongs to block (16i + g) / (2 len). `pair` counts the
// distinct zetas within a run: block 16i/(2 len) + pair.
constexpr RunZetas make_run_zetas(bool inverse) {
  RunZetas z{};
  for (unsigned i = 0; i < 16; ++i) {
    z.len8[0][i] = layer_zeta(inverse, 8, i);
    for (unsigned k = 0; k < 2; ++k) z.len4[k][i] = layer_zeta(inverse, 4, 2 * i + k);
    for (unsigned k = 0; k < 4; ++k) z.len2[k][i] = layer_zeta(inverse, 2, 4 * i + k);
    for (unsigned k = 0; k < 8; ++k) z.len1[k][i] = layer_zeta(inverse, 1, 8 * i + k);
  }
  return z;
}

alignas(64) constexpr RunZetas kFwdRun = make_run_zetas(false);
alignas(64) constexpr RunZetas kInvRun = make_run_zetas(true);

// Each odd 32-bit lane copied into the even lane below it.
TESMIR_TARGET_AVX512 inline __m512i odd_lanes(__m512i a) {
  return _mm512_castps_si512(_mm512_movehdup_ps(_mm512_castsi512_ps(a)));
}

// mont_mul sixteen lanes at a time; b_odd holds b's odd lanes in the even positions.
TESMIR_TARGET_AVX512 inline __m512i mont_mul16(__m512i a, __m512i b, __m512i b_odd) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i qinv = _mm512_set1_epi32(std::int32_t(kQinv));
  // The odd lanes moved down by a shuffle (the multiplies read only the low half of each
  // 64-bit lane), which leaves the shift port to the multiplies.
  __m512i even = _mm512_mul_epi32(a, b);
  __m512i odd = _mm512_mul_epi32(odd_lanes(a), b_odd);
  const __m512i te = _mm512_mul_epi32(_mm512_mul_epi32(even, qinv), q);
  const __m512i to = _mm512_mul_epi32(_mm512_mul_epi32(odd, qinv), q);
  even = _mm512_sub_epi64(even, te);
  odd = _mm512_sub_epi64(odd, to);
  return _mm512_mask_blend_epi32(0xAAAA, odd_lanes(even), odd);
}

TESMIR_TARGET_AVX512 inline __m512i mont_mul16(__m512i a, __m512i b) {
  return mont_mul16(a, b, _mm512_srli_epi64(b, 32));
}

TESMIR_TARGET_AVX512 inline void fwd_bfly16(__m512i& x, __m512i& y, __m512i z, __m512i z_odd) {
  const __m512i t = mont_mul16(y, z, z_odd);
  y = _mm512_sub_epi32(x, t);
  x = _mm512_add_epi32(x, t);
}
TESMIR_TARGET_AVX512 inline void inv_bfly16(__m512i& x, __m512i& y, __m512i z, __m512i z_odd) {
  const __m512i t = x;
  x = _mm512_add_epi32(t, y);
  y = mont_mul16(_mm512_sub_epi32(t, y), z, z_odd);
}

// r[g] lane i becomes r[i] lane g.
TESMIR_TARGET_AVX512 inline void transpose16(__m512i r[16]) {
  __m512i a[16], b[16];
  #pragma GCC unroll 16
  for (unsigned j = 0; j < 8; ++j) {
    a[2 * j] = _mm512_unpacklo_epi32(r[2 * j], r[2 * j + 1]);
    a[2 * j + 1] = _mm512_unpackhi_epi32(r[2 * j], r[2 * j + 1]);
  }
  #pragma GCC unroll 16
  for (unsigned j = 0; j < 4; ++j) {
    b[4 * j] = _mm512_unpacklo_epi64(a[4 * j], a[4 * j + 2]);
    b[4 * j + 1] = _mm512_unpackhi_epi64(a[4 * j], a[4 * j + 2]);
    b[4 * j + 2] = _mm512_unpacklo_epi64(a[4 * j + 1], a[4 * j + 3]);
    b[4 * j + 3] = _mm512_unpackhi_epi64(a[4 * j + 1], a[4 * j + 3]);
  }
  // b[4j + c], 128-bit lane L, holds rows 4j..4j+3 of column 4L + c.
  #pragma GCC unroll 16
  for (unsigned c = 0; c < 4; ++c) {
    const __m512i u0 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0x44), u1 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0xEE);
    const __m512i v0 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0xEE);
    r[c] = _mm512_shuffle_i32x4(u0, v0, 0x88);
    r[4 + c] = _mm512_shuffle_i32x4(u0, v0, 0xDD);
    r[8 + c] = _mm512_shuffle_i32x4(u1, v1, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(u1, v1, 0xDD);
  }
}

TESMIR_TARGET_AVX512 inline __m512i load16(const std::int32_t* p) { return _mm512_load_si512(p); }
TESMIR_TARGET_AVX512 inline void store16(std::int32_t* p, __m512i v) { _mm512_store_si512(p, v); }
static_assert(alignof(Poly) == 64, "load16 and store16 read and write whole aligned registers");

TESMIR_TARGET_AVX512 void ntt_avx512(Poly& p) {
  __m512i r[16];
  #pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i) r[i] = load16(p.c + 16 * i);
  // Layers of half-width 128, 64, 32 and 16 coefficients: 8, 4, 2 and 1 registers.
  #pragma GCC unroll 16
  for (unsigned len = 8; len >= 1; len >>= 1) {
    #pragma GCC unroll 16
    for (unsigned b = 0; b < 8 / len; ++b) {
      const __m512i z = _mm512_set1_epi32(layer_zeta(false, 16 * len, b));
      #pragma GCC unroll 16
      for (unsigned i = 2 * len * b; i < 2 * len * b + len; ++i) fwd_bfly16(r[i], r[i + len], z, z);
    }
  }
  transpose16(r);
  const RunZetas& zr = kFwdRun;
  __m512i z = _mm512_load_si512(zr.len8[0]), zo = _mm512_srli_epi64(z, 32);
  #pragma GCC unroll 16
  for (unsigned g = 0; g < 8; ++g) fwd_bfly16(r[g], r[g + 8], z, zo);
  #pragma GCC unroll 16
  for (unsigned k = 0; k < 2; ++k) {
    z = _mm512_load_si512(zr.len4[k]);
    zo = _mm512_srli_epi64(z, 32);
    #pragma GCC unroll 16
    for (unsigned g = 8 * k; g < 8 * k + 4; ++g) fwd_bfly16(r[g], r[g + 4], z, zo);
  }
  #pragma GCC unroll 16
  for (unsigned k = 0; k < 4; ++k) {
    z = _mm512_load_si512(zr.len2[k]);
    zo = _mm512_srli_epi64(z, 32);
    fwd_bfly16(r[4 * k], r[4 * k + 2], z, zo);
    fwd_bfly16(r[4 * k + 1], r[4 * k + 3], z, zo);
  }
  #pragma GCC unroll 16
  for (unsigned k = 0; k < 8; ++k) {
    z = _mm512_load_si512(zr.len1[k]);
    fwd_bfly16(r[2 * k], r[2 * k + 1], z, _mm512_srli_epi64(z, 32));
  }
  transpose16(r);
  #pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i) store16(p.c + 16 * i, r[i]);
}

TESMIR_TARGET_AVX512 void invntt_avx512(Poly& p) {
  __m512i r[16];
  #pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i) r[i] = load16(p.c + 16 * i);
  transpose16(r);
  const RunZetas& zr = kInvRun;
  __m512i z, zo;
  #pragma GCC unroll 16
  for (unsigned k = 0; k < 8; ++k) {
    z = _mm512_load_si512(zr.len1[k]);
    inv_bfly16(r[2 * k], r[2 * k + 1], z, _mm512_srli_epi64(z, 32));
  }
  #pragma GCC unroll 16
  for (unsigned k = 0; k < 4; ++k) {
    z = _mm512_load_si512(zr.len2[k]);
    zo = _mm512_srli_epi64(z, 32);
    inv_bfly16(r[4 * k], r[4 * k + 2], z, zo);
    inv_bfly16(r[4 * k + 1], r[4 * k + 3], z, zo);
  }
  #pragma GCC unroll 16
  for (unsigned k = 0; k < 2; ++k) {
    z = _mm512_load_si512(zr.len4[k]);
    zo = _mm512_srli_epi64(z, 32);
    #pragma GCC unroll 16
    for (unsigned g = 8 * k; g < 8 * k + 4; ++g) inv_bfly16(r[g], r[g + 4], z, zo);
  }
  z = _mm512_load_si512(zr.len8[0]);
  zo = _mm512_srli_epi64(z, 32);
  #pragma GCC unroll 16
  for (unsigned g = 0; g < 8; ++g) inv_bfly16(r[g], r[g + 8], z, zo);
  transpose16(r);
  #pragma GCC unroll 16
  for (unsigned len = 1; len <= 8; len <<= 1) {
    #pragma GCC unroll 16
    for (unsigned b = 0; b < 8 / len; ++b) {
      const __m512i zb = _mm512_set1_epi32(layer_zeta(true, 16 * len, b));
      #pragma GCC unroll 16
      for (unsigned i = 2 * len * b; i < 2 * len * b + len; ++i) inv_bfly16(r[i], r[i + len], zb, zb);
    }
  }
  const __m512i f = _mm512_set1_epi32(kInvNttFactor);
  #pragma GCC unroll 16
  for (unsigned i = 0; i < 16; ++i) store16(p.c + 16 * i, mont_mul16(r[i], f, f));
}

TESMIR_TARGET_AVX512 void pointwise_avx512(const Poly& a, const Poly& b, Poly& out) {
  for (unsigned j = 0; j < kN; j += 16) store16(out.c + j, mont_mul16(load16(a.c + j), load16(b.c + j)));
}
TESMIR_TARGET_AVX512 void pointwise_acc_avx512(const Poly& a, const Poly& b, Poly& out) {
  for (unsigned j = 0; j < kN; j += 16)
    store16(out.c + j, _mm512_add_epi32(load16(out.c + j), mont_mul16(load16(a.c + j), load16(b.c + j))));
}
TESMIR_AVX512_END
#endif

// Which arithmetic runs: the widest the processor has, unless a test asks for less.
using detail::Arithmetic;

Arithmetic best_arithmetic() { return detail::arithmetic_for(crypto::detail::cpu_features()); }
std::atomic<Arithmetic> g_arith{best_arithmetic()};

#ifdef TESMIR_MLDSA_AVX2
// AVX2 code runs wherever AVX-512 does.
inline bool use_avx2() { return g_arith.load(std::memory_order_relaxed) != Arithmetic::Portable; }
inline bool use_avx512() { return g_arith.load(std::memory_order_relaxed) == Arithmetic::Avx512; }
#endif

inline void ntt(Poly& p) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return ntt_avx512(p);
  if (use_avx2()) return ntt_avx2(p);
#endif
  ntt_portable(p);
}
inline void invntt_tomont(Poly& p) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return invntt_avx512(p);
  if (use_avx2()) return invntt_avx2(p);
#endif
  invntt_portable(p);
}
inline void pointwise_mont(const Poly& a, const Poly& b, Poly& out) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return pointwise_avx512(a, b, out);
  if (use_avx2()) return pointwise_avx2(a, b, out);
#endif
  pointwise_portable(a, b, out);
}
inline void pointwise_mont_acc(const Poly& a, const Poly& b, Poly& out) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return pointwise_acc_avx512(a, b, out);
  if (use_avx2()) return pointwise_acc_avx2(a, b, out);
#endif
  pointwise_acc_portable(a, b, out);
}
inline void matrix_row_mul(const PolyVecL& row, const PolyVecL& v, Poly& out) {
  pointwise_mont(row[0], v[0], out);
  for (unsigned j = 1; j < kL; ++j) pointwise_mont_acc(row[j], v[j], out);
}

// True when some coefficient (a reduce32 representative) has |c| >= bound. Which
// coefficient fails is no secret: each one exceeds independently of the key.
inline bool exceeds_portable(const Poly& p, std::int32_t bound) {
  bool over = false;
  for (const auto v : p.c) {
    const std::int32_t mag = v - ((v >> 31) & (2 * v));
    over |= mag >= bound;
  }
  return over;
}

#ifdef TESMIR_MLDSA_AVX2
TESMIR_TARGET_AVX2 bool exceeds_avx2(const Poly& p, std::int32_t bound) {
  const __m256i limit = _mm256_set1_epi32(bound - 1);
  __m256i over = _mm256_setzero_si256();
  for (unsigned j = 0; j < kN; j += 8) over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_abs_epi32(load(p.c + j)), limit));
  return !_mm256_testz_si256(over, over);
}
TESMIR_AVX512_BEGIN
TESMIR_TARGET_AVX512 bool exceeds_avx512(const Poly& p, std::int32_t bound) {
  const __m512i limit = _mm512_set1_epi32(bound - 1);
  __mmask16 over = 0;
  for (unsigned j = 0; j < kN; j += 16) over |= _mm512_cmpgt_epi32_mask(_mm512_abs_epi32(load16(p.c + j)), limit);
  return over != 0;
}
TESMIR_AVX512_END
#endif

inline bool exceeds(const Poly& p, std::int32_t bound) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return exceeds_avx512(p, bound);
  if (use_avx2()) return exceeds_avx2(p, bound);
#endif
  return exceeds_portable(p, bound);
}

// Power2Round: t (in [0, q)) becomes its high part t1, the low part t0 in (-2^12, 2^12].
inline void power2round(Poly& t, Poly& t0) {
  for (unsigned i = 0; i < kN; ++i) {
    const std::int32_t a = t.c[i];
    const std::int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
    t0.c[i] = a - (a1 << kD);
    t.c[i] = a1;
  }
}

// Decompose for gamma2 = (q-1)/88 of one coefficient in [0, q): returns r1 in [0, 43] and
// sets r0 with r = r1*2*gamma2 + r0 mod q, -gamma2 < r0 <= gamma2 (or r0 = -gamma2 ... 0
// in the wrap-around case r1 = 0).
inline std::int32_t decompose32(std::int32_t a, std::int32_t& a0) {
  std::int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 11275 + (1 << 23)) >> 24;
  a1 ^= ((43 - a1) >> 31) & a1;
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

// w (in [0, q)) becomes HighBits(w); w0 receives LowBits(w).
inline void decompose(Poly& w, Poly& w0) {
  for (unsigned i = 0; i < kN; ++i) w.c[i] = decompose32(w.c[i], w0.c[i]);
}

// Hint bits from the low part a0 = w0 - c*s2 + c*t0 and high part a1 = w1 (equivalent to
// MakeHint(-c*t0, w - c*s2 + c*t0)); returns how many are set.
inline unsigned make_hint(const Poly& a0, const Poly& a1, Poly& h) {
  unsigned n = 0;
  for (unsigned i = 0; i < kN; ++i) {
    const std::int32_t lo = a0.c[i];
    const bool bit = lo > kGamma2 || lo < -kGamma2 || (lo == -kGamma2 && a1.c[i] != 0);
    h.c[i] = bit;
    n += bit;
  }
  return n;
}

// UseHint on coefficients in [0, q).
inline void use_hint_portable(Poly& w, const Poly& h) {
  for (unsigned i = 0; i < kN; ++i) {
    std::int32_t a0;
    const std::int32_t a1 = decompose32(w.c[i], a0);
    // A set hint moves r1 one step up (r0 > 0) or down, modulo 44.
    const std::int32_t step = -h.c[i] & ((a0 > 0) - (a0 <= 0));
    std::int32_t r = a1 + step;
    r += (r >> 31) & 44;
    r -= 44 & -std::int32_t(r == 44);
    w.c[i] = r;
  }
}

#ifdef TESMIR_MLDSA_AVX2
// The same integer steps as decompose32 and use_hint_portable, eight coefficients at a time
// (a in [0, q), h 0 or 1).
TESMIR_TARGET_AVX2 inline __m256i use_hint8(__m256i a, __m256i h) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i half_q = _mm256_set1_epi32((kQ - 1) / 2);
  const __m256i two_gamma2 = _mm256_set1_epi32(2 * kGamma2);
  const __m256i c43 = _mm256_set1_epi32(43), c44 = _mm256_set1_epi32(44);
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2);
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
  a1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a1, _mm256_set1_epi32(11275)), _mm256_set1_epi32(1 << 23)), 24);
  a1 = _mm256_xor_si256(a1, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(c43, a1), 31), a1));
  __m256i a0 = _mm256_sub_epi32(a, _mm256_mullo_epi32(a1, two_gamma2));
  a0 = _mm256_sub_epi32(a0, _mm256_and_si256(_mm256_srai_epi32(_mm256_sub_epi32(half_q, a0), 31), q));
  // step = h ? (a0 > 0 ? 1 : -1) : 0
  const __m256i up = _mm256_cmpgt_epi32(a0, zero);
  const __m256i dir = _mm256_sub_epi32(_mm256_and_si256(up, two), one);
  const __m256i step = _mm256_and_si256(dir, _mm256_sub_epi32(zero, h));
  __m256i r = _mm256_add_epi32(a1, step);
  r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_srai_epi32(r, 31), c44));
  return _mm256_sub_epi32(r, _mm256_and_si256(_mm256_cmpeq_epi32(r, c44), c44));
}

TESMIR_TARGET_AVX2 void use_hint_avx2(Poly& w, const Poly& h) {
  for (unsigned j = 0; j < kN; j += 8) store(w.c + j, use_hint8(load(w.c + j), load(h.c + j)));
}

// The same again, sixteen coefficients at a time.
TESMIR_AVX512_BEGIN
TESMIR_TARGET_AVX512 inline __m512i use_hint16(__m512i a, __m512i h) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i half_q = _mm512_set1_epi32((kQ - 1) / 2);
  const __m512i c43 = _mm512_set1_epi32(43), c44 = _mm512_set1_epi32(44);
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi32(1), two = _mm512_set1_epi32(2);
  __m512i a1 = _mm512_srai_epi32(_mm512_add_epi32(a, _mm512_set1_epi32(127)), 7);
  a1 = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(a1, _mm512_set1_epi32(11275)), _mm512_set1_epi32(1 << 23)), 24);
  a1 = _mm512_xor_si512(a1, _mm512_and_si512(_mm512_srai_epi32(_mm512_sub_epi32(c43, a1), 31), a1));
  __m512i a0 = _mm512_sub_epi32(a, _mm512_mullo_epi32(a1, _mm512_set1_epi32(2 * kGamma2)));
  a0 = _mm512_sub_epi32(a0, _mm512_and_si512(_mm512_srai_epi32(_mm512_sub_epi32(half_q, a0), 31), q));
  const __m512i up = _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(a0, zero), zero, two);
  const __m512i step = _mm512_and_si512(_mm512_sub_epi32(up, one), _mm512_sub_epi32(zero, h));
  __m512i r = _mm512_add_epi32(a1, step);
  r = _mm512_add_epi32(r, _mm512_and_si512(_mm512_srai_epi32(r, 31), c44));
  return _mm512_mask_sub_epi32(r, _mm512_cmpeq_epi32_mask(r, c44), r, c44);
}
TESMIR_AVX512_END
#endif

inline void use_hint(Poly& w, const Poly& h) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx2()) return use_hint_avx2(w, h);
#endif
  use_hint_portable(w, h);
}

// ---------------------------------------------------------------------------------------
// Bit packing: coefficients as a little-endian stream of fixed-width fields.

// Works in groups of G coefficients that fill a whole number of bytes (G = 8/gcd(Bits, 8)),
// each group held in one 128-bit word, so there is no per-bit loop.
template <unsigned Bits>
struct BitGroup {
  static constexpr unsigned kCoeffs = Bits % 2 != 0 ? 8 : (Bits % 4 != 0 ? 4 : (Bits % 8 != 0 ? 2 : 1));
  static constexpr unsigned kBytes = Bits * kCoeffs / 8;
  static_assert(kBytes <= 16 && kN % kCoeffs == 0);
};

template <unsigned Bits, class Get>
inline void pack_bits(std::uint8_t* out, Get get) {
  using G = BitGroup<Bits>;
  for (unsigned g = 0; g < kN / G::kCoeffs; ++g) {
    unsigned __int128 acc = 0;
    for (unsigned i = 0; i < G::kCoeffs; ++i)
      acc |= static_cast<unsigned __int128>(get(g * G::kCoeffs + i)) << (Bits * i);
    for (unsigned b = 0; b < G::kBytes; ++b) out[g * G::kBytes + b] = std::uint8_t(acc >> (8 * b));
  }
}

template <unsigned Bits, class Put>
inline void unpack_bits(const std::uint8_t* in, Put put) {
  using G = BitGroup<Bits>;
  constexpr std::uint32_t kMask = (1u << Bits) - 1;
  for (unsigned g = 0; g < kN / G::kCoeffs; ++g) {
    unsigned __int128 acc = 0;
    for (unsigned b = 0; b < G::kBytes; ++b)
      acc |= static_cast<unsigned __int128>(in[g * G::kBytes + b]) << (8 * b);
    for (unsigned i = 0; i < G::kCoeffs; ++i)
      put(g * G::kCoeffs + i, std::uint32_t(acc >> (Bits * i)) & kMask);
  }
}

// The encodings verification reads (t1, z) and hashes (w1) are spelled out per group of
// four coefficients; they are on the hot path. The others use the generic packer.
inline void pack_t1(const Poly& p, std::uint8_t* r) {
  for (unsigned i = 0; i < kN / 4; ++i, r += 5) {
    const std::uint32_t* a = reinterpret_cast<const std::uint32_t*>(p.c + 4 * i);
    r[0] = std::uint8_t(a[0]);
    r[1] = std::uint8_t((a[0] >> 8) | (a[1] << 2));
    r[2] = std::uint8_t((a[1] >> 6) | (a[2] << 4));
    r[3] = std::uint8_t((a[2] >> 4) | (a[3] << 6));
    r[4] = std::uint8_t(a[3] >> 2);
  }
}
// n groups of four coefficients (5 bytes each).
inline void unpack_t1_groups(const std::uint8_t* r, std::int32_t* out, unsigned n) {
  for (unsigned i = 0; i < n; ++i, r += 5) {
    std::int32_t* a = out + 4 * i;
    a[0] = std::int32_t((r[0] | (std::uint32_t(r[1]) << 8)) & 0x3FF);
    a[1] = std::int32_t(((r[1] >> 2) | (std::uint32_t(r[2]) << 6)) & 0x3FF);
    a[2] = std::int32_t(((r[2] >> 4) | (std::uint32_t(r[3]) << 4)) & 0x3FF);
    a[3] = std::int32_t(((r[3] >> 6) | (std::uint32_t(r[4]) << 2)) & 0x3FF);
  }
}
inline void unpack_t1(const std::uint8_t* r, Poly& p) { unpack_t1_groups(r, p.c, kN / 4); }

#ifdef TESMIR_MLDSA_AVX2
// t1 * 2^d, eight coefficients (10 bytes) at a time as unpack_z_avx2 does. The second load
// of a group reads 11 bytes past it, into the group after next, so the last two groups are
// left to the portable code (the last polynomial ends the public key).
TESMIR_TARGET_AVX2 void unpack_t1_shifted_avx2(const std::uint8_t* r, Poly& p) {
  const __m256i pick = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1,  //
                                        0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32(0x3FF);
  unsigned g = 0;
  for (; g + 2 < kN / 8; ++g) {
    const std::uint8_t* b = r + 10 * g;
    const __m256i v = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 5)));
    const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, pick), shifts), mask);
    store(p.c + 8 * g, _mm256_slli_epi32(c, kD));
  }
  unpack_t1_groups(r + 10 * g, p.c + 8 * g, 4);
  for (unsigned i = 8 * g; i < kN; ++i) p.c[i] <<= kD;
}
#endif

// t1 * 2^d from its encoding.
inline void unpack_t1_shifted(const std::uint8_t* r, Poly& p) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx2()) return unpack_t1_shifted_avx2(r, p);
#endif
  unpack_t1(r, p);
  shiftl(p);
}
inline void pack_z(const Poly& p, std::uint8_t* r) {
  for (unsigned i = 0; i < kN / 4; ++i, r += 9) {
    std::uint32_t a[4];
    for (unsigned j = 0; j < 4; ++j) a[j] = std::uint32_t(kGamma1 - p.c[4 * i + j]);
    r[0] = std::uint8_t(a[0]);
    r[1] = std::uint8_t(a[0] >> 8);
    r[2] = std::uint8_t((a[0] >> 16) | (a[1] << 2));
    r[3] = std::uint8_t(a[1] >> 6);
    r[4] = std::uint8_t((a[1] >> 14) | (a[2] << 4));
    r[5] = std::uint8_t(a[2] >> 4);
    r[6] = std::uint8_t((a[2] >> 12) | (a[3] << 6));
    r[7] = std::uint8_t(a[3] >> 2);
    r[8] = std::uint8_t(a[3] >> 10);
  }
}
// n groups of four coefficients (9 bytes each).
inline void unpack_z_portable_groups(const std::uint8_t* r, std::int32_t* out, unsigned n) {
  constexpr std::uint32_t kMask = (1u << 18) - 1;
  for (unsigned i = 0; i < n; ++i, r += 9) {
    std::int32_t* a = out + 4 * i;
    a[0] = kGamma1 - std::int32_t((r[0] | (std::uint32_t(r[1]) << 8) | (std::uint32_t(r[2]) << 16)) & kMask);
    a[1] = kGamma1 - std::int32_t(((r[2] >> 2) | (std::uint32_t(r[3]) << 6) | (std::uint32_t(r[4]) << 14)) & kMask);
    a[2] = kGamma1 - std::int32_t(((r[4] >> 4) | (std::uint32_t(r[5]) << 4) | (std::uint32_t(r[6]) << 12)) & kMask);
    a[3] = kGamma1 - std::int32_t(((r[6] >> 6) | (std::uint32_t(r[7]) << 2) | (std::uint32_t(r[8]) << 10)) & kMask);
  }
}
inline void unpack_z_portable(const std::uint8_t* r, Poly& p) { unpack_z_portable_groups(r, p.c, kN / 4); }

#ifdef TESMIR_MLDSA_AVX2
// unpack_z eight coefficients (18 bytes) at a time; each 128-bit half of a load holds four
// coefficients' bytes. The loads read up to 7 bytes past a group, so the last group of the
// polynomial is left to the portable code.
TESMIR_TARGET_AVX2 void unpack_z_avx2(const std::uint8_t* r, Poly& p) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1,  //
                                        0, 1, 2, -1, 2, 3, 4, -1, 4, 5, 6, -1, 6, 7, 8, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32((1 << 18) - 1);
  const __m256i gamma1 = _mm256_set1_epi32(kGamma1);
  unsigned g = 0;
  for (; g + 1 < kN / 8; ++g) {
    const std::uint8_t* b = r + 18 * g;
    const __m256i v = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 9)));
    const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, pick), shifts), mask);
    store(p.c + 8 * g, _mm256_sub_epi32(gamma1, c));
  }
  unpack_z_portable_groups(r + 18 * g, p.c + 8 * g, 2);
}
#endif

inline void unpack_z(const std::uint8_t* r, Poly& p) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx2()) return unpack_z_avx2(r, p);
#endif
  unpack_z_portable(r, p);
}
inline void pack_w1(const Poly& p, std::uint8_t* r) {
  for (unsigned i = 0; i < kN / 4; ++i, r += 3) {
    const std::int32_t* a = p.c + 4 * i;
    r[0] = std::uint8_t(a[0] | (a[1] << 6));
    r[1] = std::uint8_t((a[1] >> 2) | (a[2] << 4));
    r[2] = std::uint8_t((a[2] >> 4) | (a[3] << 2));
  }
}
inline void pack_t0(const Poly& p, std::uint8_t* out) {
  pack_bits<13>(out, [&](unsigned i) { return std::uint32_t((1 << (kD - 1)) - p.c[i]); });
}
inline void unpack_t0(const std::uint8_t* in, Poly& p) {
  unpack_bits<13>(in, [&](unsigned i, std::uint32_t v) { p.c[i] = (1 << (kD - 1)) - std::int32_t(v); });
}
inline void pack_eta(const Poly& p, std::uint8_t* out) {
  pack_bits<3>(out, [&](unsigned i) { return std::uint32_t(2 - p.c[i]); });
}
// False when a field holds 5, 6 or 7, which no coefficient in [-2, 2] encodes to.
inline bool unpack_eta(const std::uint8_t* in, Poly& p) {
  std::uint32_t bad = 0;
  unpack_bits<3>(in, [&](unsigned i, std::uint32_t v) {
    bad |= std::uint32_t(v > 4);
    p.c[i] = 2 - std::int32_t(v);
  });
  return bad == 0;
}

// Byte sizes of the packed parts (FIPS 204, section 7.2).
constexpr std::size_t kT1PolyBytes = 320;   // 10-bit coefficients
constexpr std::size_t kT0PolyBytes = 416;   // 13-bit coefficients
constexpr std::size_t kEtaPolyBytes = 96;   // 3-bit coefficients
constexpr std::size_t kZPolyBytes = 576;    // 18-bit coefficients
constexpr std::size_t kW1PolyBytes = 192;   // 6-bit coefficients
constexpr std::size_t kCtildeBytes = 32;    // lambda / 4
constexpr std::size_t kTrBytes = 64;
constexpr std::size_t kMuBytes = 64;

constexpr std::size_t kSkS1 = 32 + 32 + kTrBytes;
constexpr std::size_t kSkS2 = kSkS1 + kL * kEtaPolyBytes;
constexpr std::size_t kSkT0 = kSkS2 + kK * kEtaPolyBytes;
static_assert(kSkT0 + kK * kT0PolyBytes == kSecretKeyBytes);
static_assert(32 + kK * kT1PolyBytes == kPublicKeyBytes);
constexpr std::size_t kSigZ = kCtildeBytes;
constexpr std::size_t kSigH = kSigZ + kL * kZPolyBytes;
static_assert(kSigH + kOmega + kK == kSignatureBytes);

constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kShake256Rate = 136;

// ---------------------------------------------------------------------------------------
// Verification one row of w at a time: w = A*z - c*t1*2^d (NTT domain) reduced, transformed
// back, then UseHint(h, w) encoded for the commitment hash. The vector forms fuse these
// passes. For the residual they sum the five 64-bit products of a coefficient and reduce
// once, where the plain code reduces each product: the same residue, possibly another
// representative, and inside (-q, q) as the inverse transform needs, so UseHint, which sees
// the value in [0, q), gives the same w1. The bound: A's entries lie in [0, q), and a
// forward transform adds less than q per layer to its input's size, so
// |z^| < 2^17 + 8q, |c^| <= 1 + 8q and |t1^| < 2^23 + 8q; the sum stays below
// 4q(2^17 + 8q) + (1 + 8q)(2^23 + 8q) < 7.4 * 10^15, and a Montgomery reduction of
// anything below q * 2^31 (1.8 * 10^16) lands in (-q, q).

// w = reduce32(row . z - cp * t1), Montgomery products.
inline void row_residual_plain(const PolyVecL& row, const PolyVecL& z, const Poly& cp, const Poly& t1, Poly& w) {
  matrix_row_mul(row, z, w);
  Poly ct1;
  pointwise_mont(cp, t1, ct1);
  sub(w, ct1);
  reduce(w);
}

// w (out of the inverse transform, in (-q, q)) becomes w1Encode(UseHint(h, w)).
inline void hint_pack_plain(Poly& w, const Poly& h, std::uint8_t out[kW1PolyBytes]) {
  caddq(w);
  use_hint(w, h);
  pack_w1(w, out);
}

#ifdef TESMIR_MLDSA_AVX2
TESMIR_TARGET_AVX2 inline __m256i caddq8(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kQ)));
}

// The Montgomery reduction of 64-bit sums, the even lanes' in `even` and the odd lanes' in
// `odd`, as mont_mul ends.
TESMIR_TARGET_AVX2 inline __m256i mont_reduce_sums(__m256i even, __m256i odd) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(std::int32_t(kQinv));
  even = _mm256_sub_epi64(even, _mm256_mul_epi32(_mm256_mul_epi32(even, qinv), q));
  odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(_mm256_mul_epi32(odd, qinv), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

TESMIR_TARGET_AVX2 void row_residual_avx2(const PolyVecL& row, const PolyVecL& z, const Poly& cp, const Poly& t1, Poly& w) {
  for (unsigned j = 0; j < kN; j += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (unsigned k = 0; k < kL; ++k) {
      const __m256i a = load(row[k].c + j), b = load(z[k].c + j);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(a, b));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)));
    }
    const __m256i c = load(cp.c + j), t = load(t1.c + j);
    even = _mm256_sub_epi64(even, _mm256_mul_epi32(c, t));
    odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(c, 32), _mm256_srli_epi64(t, 32)));
    store(w.c + j, mont_reduce_sums(even, odd));
  }
}

// 32 coefficients below 64, one to a byte in order, as 24 bytes of six-bit fields:
// pairs become 12-bit fields, pairs of those 24-bit fields, and the top byte of each
// 32-bit word is dropped.
TESMIR_TARGET_AVX2 inline void pack_w1_32(__m256i bytes, std::uint8_t* out) {
  const __m256i pairs = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x4001));        // b0 + 64 b1
  const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x10000001));       // p0 + 4096 p1
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, drop), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
}

TESMIR_TARGET_AVX2 void hint_pack_avx2(const Poly& w, const Poly& h, std::uint8_t out[kW1PolyBytes]) {
  for (unsigned j = 0; j < kN; j += 32) {
    __m256i r[4];
    #pragma GCC unroll 4
    for (unsigned k = 0; k < 4; ++k) r[k] = use_hint8(caddq8(load(w.c + j + 8 * k)), load(h.c + j + 8 * k));
    // Packing to 16 and then 8 bits interleaves the 128-bit halves; the permutation puts
    // the four-byte groups back in order.
    const __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(r[0], r[1]), _mm256_packus_epi32(r[2], r[3]));
    pack_w1_32(_mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)), out + j / 4 * 3);
  }
}

TESMIR_AVX512_BEGIN
TESMIR_TARGET_AVX512 void row_residual_avx512(const PolyVecL& row, const PolyVecL& z, const Poly& cp, const Poly& t1,
                                              Poly& w) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i qinv = _mm512_set1_epi32(std::int32_t(kQinv));
  for (unsigned j = 0; j < kN; j += 16) {
    __m512i even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
    for (unsigned k = 0; k < kL; ++k) {
      const __m512i a = load16(row[k].c + j), b = load16(z[k].c + j);
      even = _mm512_add_epi64(even, _mm512_mul_epi32(a, b));
      odd = _mm512_add_epi64(odd, _mm512_mul_epi32(odd_lanes(a), odd_lanes(b)));
    }
    const __m512i c = load16(cp.c + j), t = load16(t1.c + j);
    even = _mm512_sub_epi64(even, _mm512_mul_epi32(c, t));
    odd = _mm512_sub_epi64(odd, _mm512_mul_epi32(odd_lanes(c), odd_lanes(t)));
    even = _mm512_sub_epi64(even, _mm512_mul_epi32(_mm512_mul_epi32(even, qinv), q));
    odd = _mm512_sub_epi64(odd, _mm512_mul_epi32(_mm512_mul_epi32(odd, qinv), q));
    store16(w.c + j, _mm512_mask_blend_epi32(0xAAAA, odd_lanes(even), odd));
  }
}

TESMIR_TARGET_AVX512 void hint_pack_avx512(const Poly& w, const Poly& h, std::uint8_t out[kW1PolyBytes]) {
  const __m512i q = _mm512_set1_epi32(kQ);
  for (unsigned j = 0; j < kN; j += 32) {
    __m512i r[2];
    #pragma GCC unroll 2
    for (unsigned k = 0; k < 2; ++k) {
      const __m512i a = load16(w.c + j + 16 * k);
      r[k] = use_hint16(_mm512_add_epi32(a, _mm512_and_si512(_mm512_srai_epi32(a, 31), q)), load16(h.c + j + 16 * k));
    }
    pack_w1_32(_mm256_set_m128i(_mm512_cvtepi32_epi8(r[1]), _mm512_cvtepi32_epi8(r[0])), out + j / 4 * 3);
  }
}
TESMIR_AVX512_END
#endif

inline void row_residual(const PolyVecL& row, const PolyVecL& z, const Poly& cp, const Poly& t1, Poly& w) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return row_residual_avx512(row, z, cp, t1, w);
  if (use_avx2()) return row_residual_avx2(row, z, cp, t1, w);
#endif
  row_residual_plain(row, z, cp, t1, w);
}

inline void hint_pack(Poly& w, const Poly& h, std::uint8_t out[kW1PolyBytes]) {
#ifdef TESMIR_MLDSA_AVX2
  if (use_avx512()) return hint_pack_avx512(w, h, out);
  if (use_avx2()) return hint_pack_avx2(w, h, out);
#endif
  hint_pack_plain(w, h, out);
}

// ---------------------------------------------------------------------------------------
// Samplers (FIPS 204, section 7.3).

#ifdef TESMIR_MLDSA_AVX2
// Groups of eight candidates that are all below q (nearly all groups) go straight to the
// output; it stops at a group with a rejection, or near the end, and leaves that to the
// portable loop, which keeps exactly the same candidates. Returns the bytes consumed.
TESMIR_TARGET_AVX2 unsigned rej_uniform_avx2(std::int32_t* a, unsigned& ctr, const std::uint8_t* b, std::size_t size) {
  const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i mask = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  std::size_t pos = 0;
  while (ctr + 8 <= kN && pos + 32 <= size) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + pos));
    v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, spread), pick), mask);
    const __m256i below = _mm256_cmpgt_epi32(q, v);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(below)) != 0xFF) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + ctr), v);
    ctr += 8;
    pos += 24;
  }
  return unsigned(pos);
}
#endif

// RejNTTPoly: coefficients of one matrix entry, already in the NTT domain.
unsigned rej_uniform(std::int32_t* a, unsigned ctr, std::span<const std::uint8_t> buf) {
  const std::uint8_t* b = buf.data();
  std::size_t pos = 0;
#ifdef TESMIR_MLDSA_AVX2
  const bool avx2 = use_avx2();
#endif
  auto candidate = [&](std::size_t at) {
    return (b[at] | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16)) & 0x7FFFFF;
  };
  // Nearly every candidate is below q: eight at a time while eight more fit, keeping each
  // with a branch-free store (the index stays below 256) and counting only those below q.
  while (ctr < kN && pos + 3 <= buf.size()) {
#ifdef TESMIR_MLDSA_AVX2
    if (avx2) {
      pos += rej_uniform_avx2(a, ctr, b + pos, buf.size() - pos);
      if (ctr == kN) break;
    }
#endif
    if (ctr + 8 <= kN && pos + 24 <= buf.size()) {
      for (unsigned k = 0; k < 8; ++k) {
        const std::uint32_t t = candidate(pos + 3 * k);
        a[ctr] = std::int32_t(t);
        ctr += t < std::uint32_t(kQ);
      }
      pos += 24;
    } else {
      const std::uint32_t t = candidate(pos);
      pos += 3;
      a[ctr] = std::int32_t(t);
      ctr += t < std::uint32_t(kQ);
    }
  }
  return ctr;
}

// RejBoundedPoly for eta = 2: a half-byte b < 15 gives 2 - (b mod 5).
unsigned rej_eta(std::int32_t* a, unsigned ctr, std::span<const std::uint8_t> buf) {
  for (std::size_t pos = 0; ctr < kN && pos < buf.size(); ++pos) {
    std::uint32_t t0 = buf[pos] & 0x0F;
    std::uint32_t t1 = buf[pos] >> 4;
    if (t0 < 15) a[ctr++] = 2 - std::int32_t(t0 % 5);
    if (t1 < 15 && ctr < kN) a[ctr++] = 2 - std::int32_t(t1 % 5);
  }
  return ctr;
}


// ---------------------------------------------------------------------------------------
// Samplers on our own SHAKE. Four matrix entries, four secret polynomials or four mask
// polynomials are drawn together, one stream per state of a four-way permutation. A stream
// whose first blocks held too few accepted candidates reads on a block at a time (the other
// streams' extra blocks are ignored), so each consumes exactly its own XOF stream.

static_assert(kK == 4 && kL == 4, "the samplers draw one row or one vector of four at a time");

using Quad = std::array<Poly*, 4>;

// RejNTTPoly for the entries A[i][j] with (i, j) = cells[k], into out[k].
void expand_a_x4(const std::uint8_t rho[32], const std::array<std::array<unsigned, 2>, 4>& cells, const Quad& out) {
  constexpr std::size_t kSeed = 34;
  std::uint8_t in[4][kSeed];
  for (unsigned k = 0; k < 4; ++k) {
    std::memcpy(in[k], rho, 32);
    in[k][32] = std::uint8_t(cells[k][1]);
    in[k][33] = std::uint8_t(cells[k][0]);
  }
  Shake128X4 x;
  x.absorb({in[0], in[1], in[2], in[3]}, kSeed);
  constexpr std::size_t kLen = 5 * kShake128Rate;  // 280 candidates for 256 places
  alignas(32) std::uint8_t buf[4][kLen];
  x.squeeze({buf[0], buf[1], buf[2], buf[3]}, kLen);
  unsigned n[4];
  bool short_of = false;
  for (unsigned k = 0; k < 4; ++k) {
    n[k] = rej_uniform(out[k]->c, 0, {buf[k], kLen});
    short_of |= n[k] < kN;
  }
  while (short_of) {
    x.squeeze({buf[0], buf[1], buf[2], buf[3]}, kShake128Rate);
    short_of = false;
    for (unsigned k = 0; k < 4; ++k) {
      if (n[k] == kN) continue;
      n[k] = rej_uniform(out[k]->c, n[k], {buf[k], kShake128Rate});
      short_of |= n[k] < kN;
    }
  }
}

// ExpandA, one row of four entries per four-way stream.
void expand_a(const std::uint8_t rho[32], Matrix& a) {
  for (unsigned i = 0; i < kK; ++i)
    expand_a_x4(rho, {{{i, 0}, {i, 1}, {i, 2}, {i, 3}}}, {&a[i][0], &a[i][1], &a[i][2], &a[i][3]});
}

// The 66-byte seeds rho' || nonce (two bytes, little-endian) for nonces first .. first + 3.
struct NonceSeeds {
  std::uint8_t in[4][66];
  NonceSeeds(const std::uint8_t seed[64], unsigned first) {
    for (unsigned k = 0; k < 4; ++k) {
      std::memcpy(in[k], seed, 64);
      in[k][64] = std::uint8_t(first + k);
      in[k][65] = std::uint8_t((first + k) >> 8);
    }
  }
  ~NonceSeeds() { OPENSSL_cleanse(in, sizeof in); }
  std::array<const std::uint8_t*, 4> ptrs() const { return {in[0], in[1], in[2], in[3]}; }
};

// RejBoundedPoly (ExpandS) for the nonces first .. first + 3, into out[k].
void expand_s_x4(const std::uint8_t rho_prime[64], unsigned first, const Quad& out) {
  const NonceSeeds seeds(rho_prime, first);
  Shake256X4 x;
  x.absorb(seeds.ptrs(), sizeof seeds.in[0]);
  constexpr std::size_t kLen = 2 * kShake256Rate;
  std::uint8_t buf[4][kLen];
  x.squeeze({buf[0], buf[1], buf[2], buf[3]}, kLen);
  unsigned n[4];
  bool short_of = false;
  for (unsigned k = 0; k < 4; ++k) {
    n[k] = rej_eta(out[k]->c, 0, {buf[k], kLen});
    short_of |= n[k] < kN;
  }
  while (short_of) {
    x.squeeze({buf[0], buf[1], buf[2], buf[3]}, kShake256Rate);
    short_of = false;
    for (unsigned k = 0; k < 4; ++k) {
      if (n[k] == kN) continue;
      n[k] = rej_eta(out[k]->c, n[k], {buf[k], kShake256Rate});
      short_of |= n[k] < kN;
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  x.reset();
}

// ExpandMask: the four polynomials of y for the nonces kappa .. kappa + 3, coefficients in
// (-gamma1, gamma1].
void expand_mask_x4(const std::uint8_t rho2[64], unsigned kappa, PolyVecL& y) {
  const NonceSeeds seeds(rho2, kappa);
  Shake256X4 x;
  x.absorb(seeds.ptrs(), sizeof seeds.in[0]);
  std::uint8_t buf[4][kZPolyBytes];
  x.squeeze({buf[0], buf[1], buf[2], buf[3]}, kZPolyBytes);
  for (unsigned k = 0; k < 4; ++k) unpack_z(buf[k], y[k]);
  OPENSSL_cleanse(buf, sizeof buf);
  x.reset();
}

// SampleInBall: tau coefficients of +-1, the rest zero. `first_block`, when given, is the
// stream's first 136 bytes already computed (nearly always all that is needed).
void sample_in_ball(const std::uint8_t ctilde[kCtildeBytes], Poly& c, const std::uint8_t* first_block = nullptr) {
  Shake256Stream x;
  x.absorb(ctilde, kCtildeBytes);
  std::uint8_t buf[kShake256Rate];
  if (first_block != nullptr)
    std::memcpy(buf, first_block, sizeof buf);
  else
    x.squeeze(buf, sizeof buf);
  bool behind = first_block != nullptr;  // the stream has not yet passed the first block
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t(buf[i]) << (8 * i);
  std::memset(c.c, 0, sizeof c.c);
  std::size_t pos = 8;
  for (unsigned i = kN - kTau; i < kN; ++i) {
    unsigned b;
    do {
      if (pos == sizeof buf) {
        if (behind) x.squeeze(buf, sizeof buf), behind = false;
        x.squeeze(buf, sizeof buf);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    c.c[i] = c.c[b];
    c.c[b] = 1 - 2 * std::int32_t(signs & 1);
    signs >>= 1;
  }
}

// ---------------------------------------------------------------------------------------
// Encodings (FIPS 204, section 7.2).

void pack_pk(std::uint8_t* pk, const std::uint8_t rho[32], const PolyVecK& t1) {
  std::memcpy(pk, rho, 32);
  for (unsigned i = 0; i < kK; ++i) pack_t1(t1[i], pk + 32 + i * kT1PolyBytes);
}

void pack_sk(std::uint8_t* sk, const std::uint8_t rho[32], const std::uint8_t key[32],
             const std::uint8_t tr[kTrBytes], const PolyVecL& s1, const PolyVecK& s2, const PolyVecK& t0) {
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  std::memcpy(sk + 64, tr, kTrBytes);
  for (unsigned i = 0; i < kL; ++i) pack_eta(s1[i], sk + kSkS1 + i * kEtaPolyBytes);
  for (unsigned i = 0; i < kK; ++i) pack_eta(s2[i], sk + kSkS2 + i * kEtaPolyBytes);
  for (unsigned i = 0; i < kK; ++i) pack_t0(t0[i], sk + kSkT0 + i * kT0PolyBytes);
}

// HintBitUnpack with the checks that make the encoding unique: per-polynomial end offsets
// that never decrease and never pass omega, strictly increasing indices within a
// polynomial, and zero padding after the last index.
bool unpack_hint(const std::uint8_t* y, PolyVecK& h) {
  for (auto& p : h) std::memset(p.c, 0, sizeof p.c);
  unsigned index = 0;
  for (unsigned i = 0; i < kK; ++i) {
    const unsigned end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const unsigned first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i].c[y[index]] = 1;
    }
  }
  for (unsigned i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

void pack_hint(std::uint8_t* y, const PolyVecK& h) {
  std::memset(y, 0, kOmega + kK);
  unsigned k = 0;
  for (unsigned i = 0; i < kK; ++i) {
    for (unsigned j = 0; j < kN; ++j)
      if (h[i].c[j] != 0) y[k++] = std::uint8_t(j);
    y[kOmega + i] = std::uint8_t(k);
  }
}

void pack_w1_all(const PolyVecK& w1, std::uint8_t* out) {
  for (unsigned i = 0; i < kK; ++i) pack_w1(w1[i], out + i * kW1PolyBytes);
}

// mu = H(tr || M', 64) with M' = 0 || |ctx| || ctx || M.
void message_representative(const std::uint8_t tr[kTrBytes], std::span<const std::uint8_t> context,
                            std::span<const std::uint8_t> message, std::uint8_t mu[kMuBytes]) {
  const std::uint8_t prefix[2] = {0, std::uint8_t(context.size())};
  Shake256Stream().absorb(tr, kTrBytes).absorb(prefix, 2).absorb(context).absorb(message).squeeze(mu, kMuBytes);
}

// c~ = H(mu || w1Encode(w1), 32).
void commitment_hash(const std::uint8_t mu[kMuBytes], const std::uint8_t w1_packed[kK * kW1PolyBytes],
                     std::uint8_t ctilde[kCtildeBytes]) {
  Shake256Stream().absorb(mu, kMuBytes).absorb(w1_packed, kK * kW1PolyBytes).squeeze(ctilde, kCtildeBytes);
}
void commitment_hash(const std::uint8_t mu[kMuBytes], const PolyVecK& w1, std::uint8_t ctilde[kCtildeBytes]) {
  std::uint8_t w1_packed[kK * kW1PolyBytes];
  pack_w1_all(w1, w1_packed);
  commitment_hash(mu, w1_packed, ctilde);
}

// ---------------------------------------------------------------------------------------
// Verification in two halves: what depends on the public key alone (cached per key by
// PublicKeyCache), and what each signature needs.

// The matrix A (NTT domain), t1 * 2^d in the NTT domain and tr = H(pk, 64).
struct ExpandedKey {
  Matrix a;
  PolyVecK t1;
  std::uint8_t tr[kTrBytes];
};

// A matrix entry whose first five blocks held fewer than 256 accepted candidates (about
// one entry in 10^20): its stream is run again past those blocks and read on.
void finish_matrix_entry(const std::uint8_t seed[34], unsigned n, std::size_t consumed, Poly& out) {
  Shake128Stream x;
  x.absorb(seed, 34);
  std::uint8_t block[kShake128Rate];
  for (std::size_t skipped = 0; skipped < consumed; skipped += sizeof block) x.squeeze(block, sizeof block);
  while (n < kN) {
    x.squeeze(block, sizeof block);
    n = rej_uniform(out.c, n, block);
  }
}

// The per-signature hashes that can ride along with a key's expansion: SampleInBall's first
// block and, for a short enough message, mu (which waits for tr).
struct SignatureHashes {
  static constexpr std::size_t kMaxMessage = 1024;
  const std::uint8_t* ctilde;
  std::span<const std::uint8_t> message, context;
  std::uint8_t ball_block[kShake256Rate]{};
  std::uint8_t mu[kMuBytes]{};
  bool have_mu = false;
};

// The public-key half of verification. tr (ten blocks of SHAKE256 over the key) and the 16
// matrix streams share the four- or eight-way permutation as jobs: tr runs in one state
// while the others draw matrix entries. With `sh`, SampleInBall's first block and mu fill states that
// would otherwise idle at the end.
void expand_public_key(const std::uint8_t* pk, ExpandedKey& ek, SignatureHashes* sh = nullptr) {
  constexpr std::size_t kLen = 5 * kShake128Rate;  // 280 candidates for 256 places
  std::uint8_t seeds[kK * kL][34];
  alignas(32) std::uint8_t streams[kK * kL][kLen];
  // tr || M' for mu; tr is written here by its job.
  std::uint8_t mu_in[kTrBytes + 2 + kMaxContextBytes + SignatureHashes::kMaxMessage];
  ShakeJob jobs[kK * kL + 3];
  std::size_t n_jobs = 0, tr_job = 0;
  for (unsigned e = 0; e < kK * kL; ++e) {
    std::memcpy(seeds[e], pk, 32);
    seeds[e][32] = std::uint8_t(e % kL);  // column
    seeds[e][33] = std::uint8_t(e / kL);  // row
    jobs[n_jobs++] = {kShake128Rate, seeds[e], streams[e]};
    if (e == 2) {
      tr_job = n_jobs;
      jobs[n_jobs++] = {kShake256Rate, {pk, kPublicKeyBytes}, {mu_in, kTrBytes}};
    }
  }
  if (sh != nullptr) {
    jobs[n_jobs++] = {kShake256Rate, {sh->ctilde, kCtildeBytes}, sh->ball_block};
    sh->have_mu = sh->message.size() <= SignatureHashes::kMaxMessage;
    if (sh->have_mu) {
      std::uint8_t* m = mu_in + kTrBytes;
      *m++ = 0;
      *m++ = std::uint8_t(sh->context.size());
      if (!sh->context.empty()) std::memcpy(m, sh->context.data(), sh->context.size()), m += sh->context.size();
      if (!sh->message.empty()) std::memcpy(m, sh->message.data(), sh->message.size()), m += sh->message.size();
      jobs[n_jobs++] = {kShake256Rate, {mu_in, std::size_t(m - mu_in)}, sh->mu, tr_job};
    }
  }
  shake_jobs({jobs, n_jobs});
  std::memcpy(ek.tr, mu_in, kTrBytes);
  for (unsigned e = 0; e < kK * kL; ++e) {
    Poly& out = ek.a[e / kL][e % kL];
    const unsigned n = rej_uniform(out.c, 0, streams[e]);
    if (n < kN) finish_matrix_entry(seeds[e], n, kLen, out);
  }
  for (unsigned i = 0; i < kK; ++i) {
    unpack_t1_shifted(pk + 32 + i * kT1PolyBytes, ek.t1[i]);
    ntt(ek.t1[i]);
  }
}

bool lengths_acceptable(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                        std::span<const std::uint8_t> context) {
  return public_key.size() == kPublicKeyBytes && signature.size() == kSignatureBytes &&
         context.size() <= kMaxContextBytes;
}

// z and the hint of a signature; false for a hint encoding that is not canonical or a z
// coefficient at or past gamma1 - beta. Checked before any hashing, so a malformed
// signature costs almost nothing.
struct DecodedSignature {
  PolyVecL z;
  PolyVecK h;
};

bool decode_signature(const std::uint8_t* sig, DecodedSignature& d) {
  if (!unpack_hint(sig + kSigH, d.h)) return false;
  for (unsigned i = 0; i < kL; ++i) {
    unpack_z(sig + kSigZ + i * kZPolyBytes, d.z[i]);
    if (exceeds(d.z[i], kGamma1 - kBeta)) return false;
  }
  return true;
}

// The rest of ML-DSA.Verify: c~ = H(mu || w1') with w1' = UseHint(h, A*z - c*t1*2^d).
// `sh`, when given, holds hashes computed along with the key's expansion.
// c~' = H(mu || w1Encode(w1'), 32), the value a valid signature's c~ equals.
void recompute_challenge(const ExpandedKey& ek, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> context, const std::uint8_t* sig, DecodedSignature& d,
                         const SignatureHashes* sh, std::uint8_t ctilde[kCtildeBytes]) {
  std::uint8_t mu[kMuBytes];
  if (sh != nullptr && sh->have_mu)
    std::memcpy(mu, sh->mu, kMuBytes);
  else
    message_representative(ek.tr, context, message, mu);
  Poly cp;
  sample_in_ball(sig, cp, sh != nullptr ? sh->ball_block : nullptr);
  ntt(cp);
  for (auto& p : d.z) ntt(p);
  std::uint8_t w1_packed[kK * kW1PolyBytes];
  Poly w;
  for (unsigned i = 0; i < kK; ++i) {
    row_residual(ek.a[i], d.z, cp, ek.t1[i], w);
    invntt_tomont(w);
    hint_pack(w, d.h[i], w1_packed + i * kW1PolyBytes);
  }
  commitment_hash(mu, w1_packed, ctilde);
}

bool verify_decoded(const ExpandedKey& ek, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> context, const std::uint8_t* sig, DecodedSignature& d,
                    const SignatureHashes* sh = nullptr) {
  std::uint8_t ctilde[kCtildeBytes];
  recompute_challenge(ek, message, context, sig, d, sh, ctilde);
  return CRYPTO_memcmp(ctilde, sig, kCtildeBytes) == 0;
}

#ifdef TESMIR_MLDSA_AVX2
// ---------------------------------------------------------------------------------------
// Verification of a key not yet seen where the five-state permutation is native (AVX2 with
// BMI, no AVX-512), on a fixed plan. The vector states draw rows 0-2 of A while the fifth
// runs SampleInBall's first block, tr and mu. The final hash c~' = H(mu || w1') is one
// sponge, 7 permutations one after another, which alone would run in the integer units
// while the vector units wait; so the last row of A is drawn late, its four streams in the
// vector states while the fifth absorbs the first four blocks of mu || w1'[0..2], known by
// then, and only the last three blocks are left to run alone. c*t1 is summed outside the NTT
// domain (sparse_challenge_products_avx2). The bytes hashed and sampled are exactly those
// of the plain order, and w1' is the same polynomial.

constexpr std::size_t kCommitInput = kMuBytes + kK * kW1PolyBytes;  // 832
constexpr std::size_t kCommitEarlyBlocks = 4;  // blocks of mu || w1'[0..2] (640 bytes): four whole ones
static_assert(kCommitEarlyBlocks * kShake256Rate <= kMuBytes + (kK - 1) * kW1PolyBytes);

// XORs one whole SHAKE256 block into lane `k` of the eight-state layout.
void xor_rate256_block(KeccakStateX8& s, unsigned k, const std::uint8_t* in) {
  for (std::size_t i = 0; i < kShake256Rate / 8; ++i) {
    std::uint64_t v;
    std::memcpy(&v, in + 8 * i, 8);
    s.lane[i][k] ^= v;
  }
}

// Four SHAKE128 streams of one row of A, ready to squeeze in lanes 0-3: the seeds absorbed
// and padded (34 bytes fit one block).
void start_row_streams(KeccakStateX8& s, const std::uint8_t* rho, unsigned row, std::uint8_t seeds[kL][34]) {
  for (unsigned j = 0; j < kL; ++j) {
    std::memcpy(seeds[j], rho, 32);
    seeds[j][32] = std::uint8_t(j);
    seeds[j][33] = std::uint8_t(row);
    for (std::size_t i = 0; i < 25; ++i) s.lane[i][j] = 0;
    for (std::size_t i = 0; i < 34; ++i) s.lane[i / 8][j] ^= std::uint64_t(seeds[j][i]) << (8 * (i % 8));
    s.lane[34 / 8][j] ^= std::uint64_t(0x1F) << (8 * (34 % 8));
    s.lane[(kShake128Rate - 1) / 8][j] ^= std::uint64_t(0x80) << (8 * ((kShake128Rate - 1) % 8));
  }
}

// Block `t` of the four streams in lanes 0-3 into out[j] + t * 168: lanes i..i+3 of the four
// states are transposed so each stream gets 32 contiguous bytes at a time.
TESMIR_TARGET_AVX2 void copy_row_blocks_avx2(const KeccakStateX8& s, std::uint8_t (*out)[5 * kShake128Rate],
                                             unsigned t) {
  const std::size_t at = t * kShake128Rate;
  constexpr std::size_t kLanes = kShake128Rate / 8;  // 21
  std::size_t i = 0;
  for (; i + 4 <= kLanes; i += 4) {
    const __m256i r0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[i]));
    const __m256i r1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[i + 1]));
    const __m256i r2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[i + 2]));
    const __m256i r3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[i + 3]));
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + at + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + at + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + at + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + at + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  for (; i < kLanes; ++i)
    for (unsigned j = 0; j < 4; ++j) std::memcpy(out[j] + at + 8 * i, &s.lane[i][j], 8);
}

// One SHAKE256 computation over up to four pieces of input, a block per permutation, in
// whichever state `lane` names (lane 4 of the five-state layout, or a one-state permutation).
struct LaneSponge {
  std::span<const std::uint8_t> piece[4];
  std::span<std::uint8_t> out;
  std::size_t piece_at = 0, byte_at = 0, written = 0;
  bool squeezing = false;

  bool finished() const { return squeezing && written == out.size(); }
  // Before a permutation: the next block of input, or the padded last one.
  template <class Lane>
  void feed(Lane lane) {
    if (squeezing) return;
    std::uint8_t block[kShake256Rate];
    std::size_t n = 0;
    while (n < sizeof block && piece_at < 4) {
      const auto& p = piece[piece_at];
      const std::size_t take = std::min(sizeof block - n, p.size() - byte_at);
      if (take > 0) std::memcpy(block + n, p.data() + byte_at, take);
      n += take, byte_at += take;
      if (byte_at == p.size()) ++piece_at, byte_at = 0;
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, block + i, 8);
      lane(i / 8) ^= v;
    }
    for (; i < n; ++i) lane(i / 8) ^= std::uint64_t(block[i]) << (8 * (i % 8));
    if (n < sizeof block) {  // the input ended in this block (a full last block pads the next)
      lane(n / 8) ^= std::uint64_t(0x1F) << (8 * (n % 8));
      lane((kShake256Rate - 1) / 8) ^= std::uint64_t(0x80) << (8 * ((kShake256Rate - 1) % 8));
      squeezing = true;
    }
  }
  // After a permutation: output, once the input is in.
  template <class Lane>
  void take(Lane lane) {
    if (!squeezing) return;
    const std::size_t n = std::min(kShake256Rate, out.size() - written);
    for (std::size_t i = 0; i < n; ++i) out[written + i] = std::uint8_t(lane(i / 8) >> (8 * (i % 8)));
    written += n;
  }
};

// The hashes of a key not yet seen where the five-state permutation is native, on a fixed
// plan: the vector states draw rows 0-2 of A, four streams of five blocks at a time (15
// permutations), while the fifth state runs SampleInBall's first block, tr = H(pk) and mu
// over tr || M' one after another (14 permutations for a message of up to 270 bytes; a
// longer one finishes on the one-state permutation).
void early_rows_and_hashes(const std::uint8_t* pk, const std::uint8_t* ctilde, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> context, std::uint8_t seeds[kK - 1][kL][34],
                           std::uint8_t (*streams)[5 * kShake128Rate], std::uint8_t ball_block[kShake256Rate],
                           std::uint8_t tr[kTrBytes], std::uint8_t mu[kMuBytes]) {
  const std::uint8_t prefix[2] = {0, std::uint8_t(context.size())};
  LaneSponge jobs[3] = {
      {{{ctilde, kCtildeBytes}}, {ball_block, kShake256Rate}},
      {{{pk, kPublicKeyBytes}}, {tr, kTrBytes}},
      {{{tr, kTrBytes}, {prefix, 2}, context, message}, {mu, kMuBytes}},
  };
  unsigned job = 0;
  KeccakStateX8 s{};
  auto lane4 = [&s](std::size_t i) -> std::uint64_t& { return s.lane[i][4]; };
  for (unsigned row = 0; row + 1 < kK; ++row) {
    start_row_streams(s, pk, row, seeds[row]);
    for (unsigned t = 0; t < 5; ++t) {
      if (job < 3) jobs[job].feed(lane4);
      keccak_f1600_x5(s);
      copy_row_blocks_avx2(s, streams + row * kL, t);
      if (job < 3) {
        jobs[job].take(lane4);
        if (jobs[job].finished()) {
          ++job;
          for (std::size_t i = 0; i < 25; ++i) s.lane[i][4] = 0;
        }
      }
    }
  }
  KeccakState one{};
  for (std::size_t i = 0; i < 25; ++i) one[i] = s.lane[i][4];
  auto alone = [&one](std::size_t i) -> std::uint64_t& { return one[i]; };
  while (job < 3) {
    jobs[job].feed(alone);
    keccak_f1600(one);
    jobs[job].take(alone);
    if (jobs[job].finished()) {
      ++job;
      one.fill(0);
    }
  }
}

// The last row's four matrix streams (five blocks each) into streams[j], and the first
// kCommitEarlyBlocks blocks of the commitment input absorbed into `commit`.
void last_row_with_commitment(const std::uint8_t* rho, std::uint8_t seeds[kL][34],
                              std::uint8_t (*streams)[5 * kShake128Rate], const std::uint8_t* commit_in,
                              KeccakState& commit) {
  static_assert(kCommitEarlyBlocks <= 5, "the early blocks ride along the five squeezes");
  KeccakStateX8 s{};
  start_row_streams(s, rho, kK - 1, seeds);
  xor_rate256_block(s, 4, commit_in);
  for (unsigned t = 0; t < 5; ++t) {
    keccak_f1600_x5(s);
    copy_row_blocks_avx2(s, streams, t);
    if (t + 1 < kCommitEarlyBlocks) {
      xor_rate256_block(s, 4, commit_in + (t + 1) * kShake256Rate);
    } else if (t + 1 == kCommitEarlyBlocks) {
      for (std::size_t i = 0; i < 25; ++i) commit[i] = s.lane[i][4];  // later passes would go on permuting it
    }
  }
}

// The rest of the commitment sponge from `commit`, which has absorbed the first
// kCommitEarlyBlocks blocks of `in`: the remaining bytes, the padding, and 32 bytes out.
void finish_commitment(KeccakState& commit, const std::uint8_t* in, std::uint8_t ctilde[kCtildeBytes]) {
  std::size_t pos = kCommitEarlyBlocks * kShake256Rate;
  for (; kCommitInput - pos >= kShake256Rate; pos += kShake256Rate) {
    for (std::size_t i = 0; i < kShake256Rate / 8; ++i) {
      std::uint64_t v;
      std::memcpy(&v, in + pos + 8 * i, 8);
      commit[i] ^= v;
    }
    keccak_f1600(commit);
  }
  const std::size_t left = kCommitInput - pos;
  for (std::size_t i = 0; i < left; ++i) commit[i / 8] ^= std::uint64_t(in[pos + i]) << (8 * (i % 8));
  commit[left / 8] ^= std::uint64_t(0x1F) << (8 * (left % 8));
  commit[(kShake256Rate - 1) / 8] ^= std::uint64_t(0x80) << (8 * ((kShake256Rate - 1) % 8));
  keccak_f1600(commit);
  for (std::size_t i = 0; i < kCtildeBytes; ++i) ctilde[i] = std::uint8_t(commit[i / 8] >> (8 * (i % 8)));
}

// For a key not yet seen, c*t1 costs less outside the NTT domain than t1's four transforms
// and c's one: c has tau coefficients of +-1, so c*t1 is a sum of 39 negacyclic shifts of
// t1, sixteen coefficients to a register. A shifted t1 is a window of [-t1 | t1]; with t1
// centred (t1 - 512, so 39 terms stay within 16 bits) the sum is exact, and
// 512 * (c * (1 + x + ... + x^255)) puts the centre back: that product's coefficient j is
// (c's coefficients up to j) - (those past j).
TESMIR_TARGET_AVX2 void sparse_challenge_products_avx2(const Poly& c, const std::uint8_t* pk, Poly (&u)[kK]) {
  std::uint8_t plus[kTau], minus[kTau];
  unsigned n_plus = 0, n_minus = 0;
  std::int32_t total = 0;
  for (unsigned b = 0; b < kN; ++b) {
    if (c.c[b] > 0) plus[n_plus++] = std::uint8_t(b);
    if (c.c[b] < 0) minus[n_minus++] = std::uint8_t(b);
    total += c.c[b];
  }
  alignas(32) std::int32_t centre[kN];  // 512 * (c * all-ones)[j]
  for (std::int32_t b = 0, below = 0; b < std::int32_t(kN); ++b) {
    below += c.c[b];
    centre[b] = 512 * (2 * below - total);
  }
  for (unsigned i = 0; i < kK; ++i) {
    Poly t1;
    unpack_t1_shifted_avx2(pk + 32 + i * kT1PolyBytes, t1);
    alignas(32) std::int16_t window[2 * kN];  // [-(t1 - 512) | t1 - 512]
    const __m256i mid = _mm256_set1_epi16(512);
    for (unsigned j = 0; j < kN; j += 16) {
      const __m256i lo = _mm256_srli_epi32(load(t1.c + j), kD), hi = _mm256_srli_epi32(load(t1.c + j + 8), kD);
      const __m256i v = _mm256_sub_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8), mid);
      _mm256_store_si256(reinterpret_cast<__m256i*>(window + kN + j), v);
      _mm256_store_si256(reinterpret_cast<__m256i*>(window + j), _mm256_sub_epi16(_mm256_setzero_si256(), v));
    }
    for (unsigned half = 0; half < 2; ++half) {
      __m256i acc[8];
      #pragma GCC unroll 8
      for (unsigned v = 0; v < 8; ++v) acc[v] = _mm256_setzero_si256();
      const std::int16_t* from = window + kN + 128 * half;  // minus the shift b
      for (unsigned k = 0; k < n_plus; ++k) {
        const std::int16_t* w = from - plus[k];
        #pragma GCC unroll 8
        for (unsigned v = 0; v < 8; ++v)
          acc[v] = _mm256_add_epi16(acc[v], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * v)));
      }
      for (unsigned k = 0; k < n_minus; ++k) {
        const std::int16_t* w = from - minus[k];
        #pragma GCC unroll 8
        for (unsigned v = 0; v < 8; ++v)
          acc[v] = _mm256_sub_epi16(acc[v], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * v)));
      }
      #pragma GCC unroll 8
      for (unsigned v = 0; v < 8; ++v) {
        const unsigned j = 128 * half + 16 * v;
        const __m256i lo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(acc[v]));
        const __m256i hi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(acc[v], 1));
        store(u[i].c + j, _mm256_add_epi32(lo, load(centre + j)));
        store(u[i].c + j + 8, _mm256_add_epi32(hi, load(centre + j + 8)));
      }
    }
  }
}

// A representative of a mod q in [-6283008, 6283008], for |a| <= 2^31 - 2^22 - 1.
TESMIR_TARGET_AVX2 inline __m256i reduce32x8(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ)));
}

// w = A*z - c*t1*2^d from A*z (as the inverse transform leaves it, in (-q, q)) and c*t1
// (|c*t1| <= 39 * 1023, so the shift stays well inside 32 bits); in (-q, q) again.
TESMIR_TARGET_AVX2 void subtract_challenge_product_avx2(Poly& w, const Poly& u) {
  for (unsigned j = 0; j < kN; j += 8)
    store(w.c + j, reduce32x8(_mm256_sub_epi32(load(w.c + j), reduce32x8(_mm256_slli_epi32(load(u.c + j), kD)))));
}

// sum_j A[i][j] * z[j] in the NTT domain, each sum Montgomery-reduced once.
TESMIR_TARGET_AVX2 void row_product_avx2(const PolyVecL& row, const PolyVecL& z, Poly& w) {
  for (unsigned j = 0; j < kN; j += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (unsigned k = 0; k < kL; ++k) {
      const __m256i a = load(row[k].c + j), b = load(z[k].c + j);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(a, b));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)));
    }
    store(w.c + j, mont_reduce_sums(even, odd));
  }
}

void recompute_challenge_late_row(const std::uint8_t* pk, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> context, const std::uint8_t* sig,
                                  DecodedSignature& d, std::uint8_t ctilde[kCtildeBytes]) {
  Matrix a;
  std::uint8_t tr[kTrBytes];
  std::uint8_t ball_block[kShake256Rate];
  // mu || w1Encode(w1'), the commitment hash's input.
  std::uint8_t commit_in[kCommitInput];
  {
    std::uint8_t seeds[kK - 1][kL][34];
    alignas(32) std::uint8_t streams[(kK - 1) * kL][5 * kShake128Rate];
    early_rows_and_hashes(pk, sig, message, context, seeds, streams, ball_block, tr, commit_in);
    for (unsigned e = 0; e < (kK - 1) * kL; ++e) {
      Poly& out = a[e / kL][e % kL];
      const unsigned n = rej_uniform(out.c, 0, streams[e]);
      if (n < kN) finish_matrix_entry(seeds[e / kL][e % kL], n, sizeof streams[e], out);
    }
  }
  Poly c;
  sample_in_ball(sig, c, ball_block);
  Poly ct1[kK];
  sparse_challenge_products_avx2(c, pk, ct1);
  for (auto& p : d.z) ntt(p);
  auto row = [&](unsigned i) {
    Poly w;
    row_product_avx2(a[i], d.z, w);
    invntt_tomont(w);
    subtract_challenge_product_avx2(w, ct1[i]);
    hint_pack(w, d.h[i], commit_in + kMuBytes + i * kW1PolyBytes);
  };
  for (unsigned i = 0; i + 1 < kK; ++i) row(i);
  std::uint8_t seeds[kL][34];
  alignas(32) std::uint8_t streams[kL][5 * kShake128Rate];
  KeccakState commit{};
  last_row_with_commitment(pk, seeds, streams, commit_in, commit);
  for (unsigned j = 0; j < kL; ++j) {
    Poly& out = a[kK - 1][j];
    const unsigned n = rej_uniform(out.c, 0, streams[j]);
    if (n < kN) finish_matrix_entry(seeds[j], n, sizeof streams[j], out);
  }
  row(kK - 1);
  finish_commitment(commit, commit_in, ctilde);
}

#endif

// c~' for a key not yet seen, by whichever order suits the permutations in use.
void recompute_challenge_fresh(const std::uint8_t* pk, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> context, const std::uint8_t* sig, DecodedSignature& d,
                               std::uint8_t ctilde[kCtildeBytes]) {
#ifdef TESMIR_MLDSA_AVX2
  if (keccak_x5_is_native()) return recompute_challenge_late_row(pk, message, context, sig, d, ctilde);
#endif
  ExpandedKey ek;
  SignatureHashes sh{sig, message, context};
  expand_public_key(pk, ek, &sh);
  recompute_challenge(ek, message, context, sig, d, &sh, ctilde);
}

// Working state of one signing, kept together so it can be wiped in one place.
struct SignState {
  std::uint8_t rho[32];
  std::uint8_t key[32];
  std::uint8_t tr[kTrBytes];
  std::uint8_t rnd[32];
  std::uint8_t mu[kMuBytes];
  std::uint8_t rho2[64];
  Matrix a;
  PolyVecL s1, y, z;
  PolyVecK s2, t0, w1, w0, h;
  Poly cp;
};

struct KeygenState {
  std::uint8_t expanded[128];  // rho || rho' || K
  Matrix a;
  PolyVecL s1, s1hat;
  PolyVecK s2, t1, t0;
};

template <class T>
struct Wipe {
  T& v;
  ~Wipe() { OPENSSL_cleanse(&v, sizeof v); }
};

}  // namespace

std::string_view error_text(Error e) {
  switch (e) {
    case Error::SecretKeyLength: return "ML-DSA-44 secret key is not 2560 bytes";
    case Error::MalformedSecretKey: return "ML-DSA-44 secret key is malformed";
    case Error::ContextTooLong: return "ML-DSA-44 context string is longer than 255 bytes";
    case Error::RandomUnavailable: return "secure random generator failed";
    case Error::HashFailure: return "SHAKE is unavailable";
  }
  return "unknown ML-DSA-44 error";
}

Arithmetic detail::arithmetic_for(const crypto::detail::CpuFeatures& f) {
#ifdef TESMIR_MLDSA_AVX2
  // The TESMIR_TARGET_AVX512 code: avx2, avx512f; TESMIR_TARGET_AVX2: avx2.
  if (f.avx2 && f.avx512f) return Arithmetic::Avx512;
  if (f.avx2) return Arithmetic::Avx2;
#endif
  (void)f;
  return Arithmetic::Portable;
}

detail::Arithmetic detail::use_arithmetic(Arithmetic a) {
  const Arithmetic best = best_arithmetic();
  const Arithmetic chosen = a == Arithmetic::Best || int(a) > int(best) ? best : a;
  // The Keccak code to match: a processor without AVX-512 has none for Keccak either.
  using crypto::detail::KeccakCode;
  crypto::detail::keccak_use(chosen == Arithmetic::Portable ? KeccakCode::Portable
                             : chosen == Arithmetic::Avx2   ? KeccakCode::Avx2
                                                            : KeccakCode::Best);
  g_arith.store(chosen, std::memory_order_relaxed);
  return chosen;
}

bool detail::force_portable_arithmetic(bool on) {
  return use_arithmetic(on ? Arithmetic::Portable : Arithmetic::Best) != Arithmetic::Portable;
}

KeyPair::~KeyPair() { OPENSSL_cleanse(secret_key.data(), secret_key.size()); }

std::expected<KeyPair, Error> keygen(std::span<const std::uint8_t, kSeedBytes> seed) {
  auto st = std::make_unique<KeygenState>();
  Wipe<KeygenState> wipe{*st};

  const std::uint8_t kl[2] = {std::uint8_t(kK), std::uint8_t(kL)};
  {
    Shake256Stream h;
    h.absorb(seed).absorb(kl, 2).squeeze(st->expanded, sizeof st->expanded);
    h.reset();
  }
  const std::uint8_t* rho = st->expanded;
  const std::uint8_t* rho_prime = st->expanded + 32;
  const std::uint8_t* key = st->expanded + 96;

  expand_a(rho, st->a);
  expand_s_x4(rho_prime, 0, {&st->s1[0], &st->s1[1], &st->s1[2], &st->s1[3]});
  expand_s_x4(rho_prime, kL, {&st->s2[0], &st->s2[1], &st->s2[2], &st->s2[3]});

  st->s1hat = st->s1;
  for (auto& p : st->s1hat) ntt(p);
  for (unsigned i = 0; i < kK; ++i) {
    matrix_row_mul(st->a[i], st->s1hat, st->t1[i]);
    reduce(st->t1[i]);
    invntt_tomont(st->t1[i]);
    add(st->t1[i], st->s2[i]);
    caddq(st->t1[i]);
    power2round(st->t1[i], st->t0[i]);
  }

  KeyPair kp;
  pack_pk(kp.public_key.data(), rho, st->t1);
  std::uint8_t tr[kTrBytes];
  shake256_into(kp.public_key, tr);
  pack_sk(kp.secret_key.data(), rho, key, tr, st->s1, st->s2, st->t0);
  return kp;
}

std::expected<Signature, Error> sign(std::span<const std::uint8_t> secret_key,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> context, Signing mode) {
  if (secret_key.size() != kSecretKeyBytes) return std::unexpected(Error::SecretKeyLength);
  if (context.size() > kMaxContextBytes) return std::unexpected(Error::ContextTooLong);

  auto st = std::make_unique<SignState>();
  Wipe<SignState> wipe{*st};

  // skDecode; the small coefficients must lie in [-eta, eta], which any key this code
  // generated satisfies.
  const std::uint8_t* sk = secret_key.data();
  std::memcpy(st->rho, sk, 32);
  std::memcpy(st->key, sk + 32, 32);
  std::memcpy(st->tr, sk + 64, kTrBytes);
  bool well_formed = true;
  for (unsigned i = 0; i < kL; ++i) well_formed &= unpack_eta(sk + kSkS1 + i * kEtaPolyBytes, st->s1[i]);
  for (unsigned i = 0; i < kK; ++i) well_formed &= unpack_eta(sk + kSkS2 + i * kEtaPolyBytes, st->s2[i]);
  if (!well_formed) return std::unexpected(Error::MalformedSecretKey);
  for (unsigned i = 0; i < kK; ++i) unpack_t0(sk + kSkT0 + i * kT0PolyBytes, st->t0[i]);

  if (mode == Signing::Hedged) {
    if (RAND_bytes(st->rnd, sizeof st->rnd) != 1) return std::unexpected(Error::RandomUnavailable);
  } else {
    std::memset(st->rnd, 0, sizeof st->rnd);
  }

  message_representative(st->tr, context, message, st->mu);
  {
    Shake256Stream h;
    h.absorb(st->key, 32).absorb(st->rnd, 32).absorb(st->mu, kMuBytes).squeeze(st->rho2, sizeof st->rho2);
    h.reset();
  }

  expand_a(st->rho, st->a);
  for (auto& p : st->s1) ntt(p);
  for (auto& p : st->s2) ntt(p);
  for (auto& p : st->t0) ntt(p);

  Signature sig{};
  for (unsigned kappa = 0;; kappa += kL) {
    expand_mask_x4(st->rho2, kappa, st->y);
    st->z = st->y;
    for (auto& p : st->z) ntt(p);

    // w = A*y, split into high bits w1 (hashed into the challenge) and low bits w0.
    for (unsigned i = 0; i < kK; ++i) {
      matrix_row_mul(st->a[i], st->z, st->w1[i]);
      reduce(st->w1[i]);
      invntt_tomont(st->w1[i]);
      caddq(st->w1[i]);
      decompose(st->w1[i], st->w0[i]);
    }
    commitment_hash(st->mu, st->w1, sig.data());
    sample_in_ball(sig.data(), st->cp);
    ntt(st->cp);

    // z = y + c*s1
    bool reject = false;
    for (unsigned i = 0; i < kL && !reject; ++i) {
      pointwise_mont(st->cp, st->s1[i], st->z[i]);
      invntt_tomont(st->z[i]);
      add(st->z[i], st->y[i]);
      reduce(st->z[i]);
      reject = exceeds(st->z[i], kGamma1 - kBeta);
    }
    if (reject) continue;

    // r0 = LowBits(w - c*s2) must stay below gamma2 - beta.
    for (unsigned i = 0; i < kK && !reject; ++i) {
      pointwise_mont(st->cp, st->s2[i], st->h[i]);
      invntt_tomont(st->h[i]);
      sub(st->w0[i], st->h[i]);
      reduce(st->w0[i]);
      reject = exceeds(st->w0[i], kGamma2 - kBeta);
    }
    if (reject) continue;

    // Hints from c*t0; ||c*t0|| must stay below gamma2 and at most omega hints may be set.
    unsigned hints = 0;
    for (unsigned i = 0; i < kK && !reject; ++i) {
      pointwise_mont(st->cp, st->t0[i], st->h[i]);
      invntt_tomont(st->h[i]);
      reduce(st->h[i]);
      reject = exceeds(st->h[i], kGamma2);
      add(st->w0[i], st->h[i]);
      hints += make_hint(st->w0[i], st->w1[i], st->h[i]);
    }
    if (reject || hints > kOmega) continue;

    for (unsigned i = 0; i < kL; ++i) pack_z(st->z[i], sig.data() + kSigZ + i * kZPolyBytes);
    pack_hint(sig.data() + kSigH, st->h);
    break;
  }
  return sig;
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context) {
  if (!lengths_acceptable(public_key, signature, context)) return false;
  DecodedSignature d;
  if (!decode_signature(signature.data(), d)) return false;
  std::uint8_t ctilde[kCtildeBytes];
  recompute_challenge_fresh(public_key.data(), message, context, signature.data(), d, ctilde);
  return CRYPTO_memcmp(ctilde, signature.data(), kCtildeBytes) == 0;
}

std::optional<std::array<std::uint8_t, 32>> detail::recomputed_challenge(std::span<const std::uint8_t> public_key,
                                                                      std::span<const std::uint8_t> message,
                                                                      std::span<const std::uint8_t> signature,
                                                                      std::span<const std::uint8_t> context) {
  if (!lengths_acceptable(public_key, signature, context)) return std::nullopt;
  DecodedSignature d;
  if (!decode_signature(signature.data(), d)) return std::nullopt;
  std::array<std::uint8_t, 32> ctilde;
  recompute_challenge_fresh(public_key.data(), message, context, signature.data(), d, ctilde.data());
  return ctilde;
}

std::array<std::uint8_t, 192> detail::use_hint_encoded(std::span<const std::int32_t, 256> w,
                                                       std::span<const std::uint8_t, 256> h) {
  static_assert(kW1PolyBytes == 192 && kN == 256);
  Poly pw, ph;
  for (unsigned i = 0; i < kN; ++i) pw.c[i] = w[i], ph.c[i] = h[i];
  std::array<std::uint8_t, 192> out;
  hint_pack(pw, ph, out.data());
  return out;
}

// ---------------------------------------------------------------------------------------
// The expanded-key cache: a map from key digest to a node of a recency list, newest first.
// Entries are immutable once made and handed out as shared pointers, so a verification
// holds the lock only to find (or add) its entry, never while it computes.

namespace {

struct DigestHash {
  std::size_t operator()(const Hash32& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);  // a BLAKE3 digest is uniform already
    return v;
  }
};

// What one entry costs: the expanded key and, generously, its list node, map node and
// shared-pointer control block.
constexpr std::size_t kEntryBytes = sizeof(ExpandedKey) + 256;

}  // namespace

struct PublicKeyCache::Impl {
  struct Entry {
    Hash32 digest;
    std::shared_ptr<const ExpandedKey> key;
  };

  explicit Impl(std::size_t cap) : capacity(cap) {}

  std::shared_ptr<const ExpandedKey> find(const Hash32& digest) {
    std::lock_guard lock(mutex);
    const auto it = index.find(digest);
    if (it == index.end()) {
      ++stats.misses;
      return nullptr;
    }
    ++stats.hits;
    recency.splice(recency.begin(), recency, it->second);
    return it->second->key;
  }

  void insert(const Hash32& digest, std::shared_ptr<const ExpandedKey> key) {
    if (capacity == 0) return;
    std::lock_guard lock(mutex);
    if (index.contains(digest)) return;  // another thread added it meanwhile
    if (index.size() == capacity) {
      index.erase(recency.back().digest);
      recency.pop_back();
      ++stats.evictions;
    }
    recency.push_front({digest, std::move(key)});
    index.emplace(digest, recency.begin());
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::list<Entry> recency;
  std::unordered_map<Hash32, std::list<Entry>::iterator, DigestHash> index;
  Stats stats;
};

PublicKeyCache::PublicKeyCache(std::size_t memory_bytes)
    : impl_(std::make_unique<Impl>(memory_bytes / kEntryBytes)) {}

PublicKeyCache::~PublicKeyCache() = default;

std::size_t PublicKeyCache::entry_bytes() noexcept { return kEntryBytes; }

std::size_t PublicKeyCache::capacity() const noexcept { return impl_->capacity; }

PublicKeyCache::Stats PublicKeyCache::stats() const {
  std::lock_guard lock(impl_->mutex);
  Stats s = impl_->stats;
  s.entries = impl_->index.size();
  return s;
}

bool PublicKeyCache::verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context) {
  if (!lengths_acceptable(public_key, signature, context)) return false;
  DecodedSignature d;
  if (!decode_signature(signature.data(), d)) return false;
  const Hash32 digest = blake3(public_key);
  if (auto ek = impl_->find(digest)) return verify_decoded(*ek, message, context, signature.data(), d);
  auto fresh = std::make_shared<ExpandedKey>();
  SignatureHashes sh{signature.data(), message, context};
  expand_public_key(public_key.data(), *fresh, &sh);
  const bool ok = verify_decoded(*fresh, message, context, signature.data(), d, &sh);
  // Only keys that have just verified a signature are kept, so a stream of forgeries under
  // made-up keys cannot push out the keys that are really in use.
  if (ok) impl_->insert(digest, std::move(fresh));
  return ok;
}

}  // namespace tesmir::crypto::mldsa44
