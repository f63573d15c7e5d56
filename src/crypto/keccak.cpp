#include "crypto/keccak.hpp"

#include <atomic>
#include <bit>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace tesmir::crypto {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// XORs one byte into the state at byte offset i (lanes are little-endian).
void xor_byte(KeccakState& s, std::size_t i, std::uint8_t b) noexcept {
  s[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}

// One round from the lanes A00..A24 into E00..E24 (lane x + 5y is Axy with xy = x + 5y as two
// digits): theta's column parities c and their mixes d, then for each output row the five
// lanes that rho and pi carry there, combined by chi; iota on lane 0. The permutation
// alternates two sets of named lanes so no round copies the state. LANE, XOR, XOR5, ROL and
// CHI are defined for each lane type before use.
#define TESMIR_KECCAK_ROUND(A, E, RC)                                                     \
  do {                                                                                   \
    const LANE c0 = XOR5(A##00, A##05, A##10, A##15, A##20);                             \
    const LANE c1 = XOR5(A##01, A##06, A##11, A##16, A##21);                             \
    const LANE c2 = XOR5(A##02, A##07, A##12, A##17, A##22);                             \
    const LANE c3 = XOR5(A##03, A##08, A##13, A##18, A##23);                             \
    const LANE c4 = XOR5(A##04, A##09, A##14, A##19, A##24);                             \
    const LANE d0 = XOR(c4, ROL(c1, 1));                                                 \
    const LANE d1 = XOR(c0, ROL(c2, 1));                                                 \
    const LANE d2 = XOR(c1, ROL(c3, 1));                                                 \
    const LANE d3 = XOR(c2, ROL(c4, 1));                                                 \
    const LANE d4 = XOR(c3, ROL(c0, 1));                                                 \
    const LANE b00 = XOR(A##00, d0);                                                     \
    const LANE b01 = ROL(XOR(A##06, d1), 44);                                            \
    const LANE b02 = ROL(XOR(A##12, d2), 43);                                            \
    const LANE b03 = ROL(XOR(A##18, d3), 21);                                            \
    const LANE b04 = ROL(XOR(A##24, d4), 14);                                            \
    E##00 = XOR(CHI(b00, b01, b02), RC);                                                 \
    E##01 = CHI(b01, b02, b03);                                                          \
    E##02 = CHI(b02, b03, b04);                                                          \
    E##03 = CHI(b03, b04, b00);                                                          \
    E##04 = CHI(b04, b00, b01);                                                          \
    const LANE b10 = ROL(XOR(A##03, d3), 28);                                            \
    const LANE b11 = ROL(XOR(A##09, d4), 20);                                            \
    const LANE b12 = ROL(XOR(A##10, d0), 3);                                             \
    const LANE b13 = ROL(XOR(A##16, d1), 45);                                            \
    const LANE b14 = ROL(XOR(A##22, d2), 61);                                            \
    E##05 = CHI(b10, b11, b12);                                                          \
    E##06 = CHI(b11, b12, b13);                                                          \
    E##07 = CHI(b12, b13, b14);                                                          \
    E##08 = CHI(b13, b14, b10);                                                          \
    E##09 = CHI(b14, b10, b11);                                                          \
    const LANE b20 = ROL(XOR(A##01, d1), 1);                                             \
    const LANE b21 = ROL(XOR(A##07, d2), 6);                                             \
    const LANE b22 = ROL(XOR(A##13, d3), 25);                                            \
    const LANE b23 = ROL(XOR(A##19, d4), 8);                                             \
    const LANE b24 = ROL(XOR(A##20, d0), 18);                                            \
    E##10 = CHI(b20, b21, b22);                                                          \
    E##11 = CHI(b21, b22, b23);                                                          \
    E##12 = CHI(b22, b23, b24);                                                          \
    E##13 = CHI(b23, b24, b20);                                                          \
    E##14 = CHI(b24, b20, b21);                                                          \
    const LANE b30 = ROL(XOR(A##04, d4), 27);                                            \
    const LANE b31 = ROL(XOR(A##05, d0), 36);                                            \
    const LANE b32 = ROL(XOR(A##11, d1), 10);                                            \
    const LANE b33 = ROL(XOR(A##17, d2), 15);                                            \
    const LANE b34 = ROL(XOR(A##23, d3), 56);                                            \
    E##15 = CHI(b30, b31, b32);                                                          \
    E##16 = CHI(b31, b32, b33);                                                          \
    E##17 = CHI(b32, b33, b34);                                                          \
    E##18 = CHI(b33, b34, b30);                                                          \
    E##19 = CHI(b34, b30, b31);                                                          \
    const LANE b40 = ROL(XOR(A##02, d2), 62);                                            \
    const LANE b41 = ROL(XOR(A##08, d3), 55);                                            \
    const LANE b42 = ROL(XOR(A##14, d4), 39);                                            \
    const LANE b43 = ROL(XOR(A##15, d0), 41);                                            \
    const LANE b44 = ROL(XOR(A##21, d1), 2);                                             \
    E##20 = CHI(b40, b41, b42);                                                          \
    E##21 = CHI(b41, b42, b43);                                                          \
    E##22 = CHI(b42, b43, b44);                                                          \
    E##23 = CHI(b43, b44, b40);                                                          \
    E##24 = CHI(b44, b40, b41);                                                          \
  } while (0)

// 64-bit lanes, one state.
#define LANE std::uint64_t
#define XOR(a, b) ((a) ^ (b))
#define XOR5(a, b, c, d, e) ((a) ^ (b) ^ (c) ^ (d) ^ (e))
#define ROL(a, n) std::rotl(a, n)
#define CHI(a, b, c) ((a) ^ (~(b) & (c)))

#define TESMIR_KECCAK_LANES(P)                                                       \
  LANE P##00, P##01, P##02, P##03, P##04, P##05, P##06, P##07, P##08, P##09, P##10, P##11, \
      P##12, P##13, P##14, P##15, P##16, P##17, P##18, P##19, P##20, P##21, P##22, P##23, P##24

#define TESMIR_KECCAK_MAP(F) \
  F(00) F(01) F(02) F(03) F(04) F(05) F(06) F(07) F(08) F(09) F(10) F(11) F(12) F(13) F(14) \
  F(15) F(16) F(17) F(18) F(19) F(20) F(21) F(22) F(23) F(24)

// The one-state permutation, compiled twice: for any x86-64 (or other) processor, and with
// BMI1's and-not for chi and BMI2's non-destructive rotations where the processor has both
// (about a sixth faster). Both compute the same function.
#define TESMIR_KECCAK_F1600_BODY                           \
  TESMIR_KECCAK_LANES(a);                                  \
  TESMIR_KECCAK_LANES(e);                                  \
  TESMIR_KECCAK_MAP(LOAD)                                  \
  for (int r = 0; r < 24; r += 2) {                        \
    TESMIR_KECCAK_ROUND(a, e, kRoundConstants[r]);         \
    TESMIR_KECCAK_ROUND(e, a, kRoundConstants[r + 1]);     \
  }                                                        \
  TESMIR_KECCAK_MAP(STORE)

#define LOAD(i) a##i = s[1##i - 100];
#define STORE(i) s[1##i - 100] = a##i;

void keccak_f1600_generic(KeccakState& s) noexcept { TESMIR_KECCAK_F1600_BODY }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESMIR_KECCAK_X86 1
__attribute__((target("bmi,bmi2"))) void keccak_f1600_bmi(KeccakState& s) noexcept { TESMIR_KECCAK_F1600_BODY }
#endif

#undef LOAD
#undef STORE

#ifdef TESMIR_KECCAK_X86
const bool g_bmi = detail::keccak_bmi_for(detail::cpu_features());
#endif

}  // namespace

#undef LANE
#undef XOR
#undef XOR5
#undef ROL
#undef CHI

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESMIR_KECCAK_AVX2 1
#define TESMIR_TARGET_AVX2 __attribute__((target("avx2")))

// Rotations by whole bytes are one shuffle; the others two shifts and an OR.
template <int N>
TESMIR_TARGET_AVX2 inline __m256i rol64x4(__m256i a) {
  if constexpr (N == 8) {
    return _mm256_shuffle_epi8(a, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,  //
                                                   7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (N == 56) {
    return _mm256_shuffle_epi8(a, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,  //
                                                   1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else if constexpr (N == 1) {
    return _mm256_or_si256(_mm256_add_epi64(a, a), _mm256_srli_epi64(a, 63));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(a, N), _mm256_srli_epi64(a, 64 - N));
  }
}

#define LANE __m256i
#define XOR(a, b) _mm256_xor_si256(a, b)
#define XOR5(a, b, c, d, e) XOR(XOR(XOR(a, b), XOR(c, d)), e)
#define ROL(a, n) rol64x4<n>(a)
#define CHI(a, b, c) XOR(a, _mm256_andnot_si256(b, c))

TESMIR_TARGET_AVX2 void keccak_f1600_x4_avx2(KeccakStateX4& s) noexcept {
  TESMIR_KECCAK_LANES(a);
  TESMIR_KECCAK_LANES(e);
#define LOAD(i) a##i = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[1##i - 100]));
#define STORE(i) _mm256_store_si256(reinterpret_cast<__m256i*>(s.lane[1##i - 100]), a##i);
  TESMIR_KECCAK_MAP(LOAD)
  for (int r = 0; r < 24; r += 2) {
    TESMIR_KECCAK_ROUND(a, e, _mm256_set1_epi64x(std::int64_t(kRoundConstants[r])));
    TESMIR_KECCAK_ROUND(e, a, _mm256_set1_epi64x(std::int64_t(kRoundConstants[r + 1])));
  }
  TESMIR_KECCAK_MAP(STORE)
#undef LOAD
#undef STORE
}

// Five states: the four-way permutation above and the one-state one with BMI1 and BMI2, in
// the same rounds. The vector and the integer units work side by side, so the fifth state
// adds about a twentieth to the four-way permutation's time, where alone it takes well over
// half. The lane operations are overloaded for both kinds of lane, so one round serves both.
#define TESMIR_TARGET_AVX2_BMI __attribute__((target("avx2,bmi,bmi2")))
TESMIR_TARGET_AVX2_BMI inline __m256i lane_xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
TESMIR_TARGET_AVX2_BMI inline std::uint64_t lane_xor(std::uint64_t a, std::uint64_t b) { return a ^ b; }
template <int N>
TESMIR_TARGET_AVX2_BMI inline __m256i lane_rol(__m256i a) {
  return rol64x4<N>(a);
}
template <int N>
TESMIR_TARGET_AVX2_BMI inline std::uint64_t lane_rol(std::uint64_t a) {
  return std::rotl(a, N);
}
TESMIR_TARGET_AVX2_BMI inline __m256i lane_chi(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(a, _mm256_andnot_si256(b, c));
}
TESMIR_TARGET_AVX2_BMI inline std::uint64_t lane_chi(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return a ^ (~b & c);
}

#undef XOR
#undef XOR5
#undef ROL
#undef CHI
#define XOR(a, b) lane_xor(a, b)
#define XOR5(a, b, c, d, e) lane_xor(lane_xor(lane_xor(a, b), lane_xor(c, d)), e)
#define ROL(a, n) lane_rol<n>(a)
#define CHI(a, b, c) lane_chi(a, b, c)

TESMIR_TARGET_AVX2_BMI void keccak_f1600_x5_avx2(KeccakStateX8& s) noexcept {
  TESMIR_KECCAK_LANES(a);  // states 0-3
  TESMIR_KECCAK_LANES(e);
#undef LANE
#define LANE std::uint64_t
  TESMIR_KECCAK_LANES(p);  // state 4
  TESMIR_KECCAK_LANES(f);
#undef LANE
#define LANE auto
#define LOAD(i)                                                                     \
  a##i = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[1##i - 100])); \
  p##i = s.lane[1##i - 100][4];
#define STORE(i)                                                                \
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.lane[1##i - 100]), a##i); \
  s.lane[1##i - 100][4] = p##i;
  TESMIR_KECCAK_MAP(LOAD)
  for (int r = 0; r < 24; r += 2) {
    TESMIR_KECCAK_ROUND(a, e, _mm256_set1_epi64x(std::int64_t(kRoundConstants[r])));
    TESMIR_KECCAK_ROUND(p, f, kRoundConstants[r]);
    TESMIR_KECCAK_ROUND(e, a, _mm256_set1_epi64x(std::int64_t(kRoundConstants[r + 1])));
    TESMIR_KECCAK_ROUND(f, p, kRoundConstants[r + 1]);
  }
  TESMIR_KECCAK_MAP(STORE)
#undef LOAD
#undef STORE
}
#undef LANE
#define LANE __m256i
#undef XOR
#define XOR(a, b) _mm256_xor_si256(a, b)

#undef XOR5
#undef ROL
#undef CHI

// The same four-way permutation where AVX-512VL adds 64-bit rotations and three-input
// logic on the same 256-bit registers: theta's parities and chi take one instruction per
// lane, each rotation one.
#define TESMIR_TARGET_AVX512VL __attribute__((target("avx2,avx512f,avx512vl")))
#define XOR5(a, b, c, d, e) _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96)
#define ROL(a, n) _mm256_rol_epi64(a, n)
#define CHI(a, b, c) _mm256_ternarylogic_epi64(a, b, c, 0xD2)  // a ^ (~b & c)

TESMIR_TARGET_AVX512VL void keccak_f1600_x4_avx512vl(KeccakStateX4& s) noexcept {
  TESMIR_KECCAK_LANES(a);
  TESMIR_KECCAK_LANES(e);
#define LOAD(i) a##i = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.lane[1##i - 100]));
#define STORE(i) _mm256_store_si256(reinterpret_cast<__m256i*>(s.lane[1##i - 100]), a##i);
  TESMIR_KECCAK_MAP(LOAD)
  for (int r = 0; r < 24; r += 2) {
    TESMIR_KECCAK_ROUND(a, e, _mm256_set1_epi64x(std::int64_t(kRoundConstants[r])));
    TESMIR_KECCAK_ROUND(e, a, _mm256_set1_epi64x(std::int64_t(kRoundConstants[r + 1])));
  }
  TESMIR_KECCAK_MAP(STORE)
#undef LOAD
#undef STORE
}

#undef LANE
#undef XOR
#undef XOR5
#undef ROL
#undef CHI

// Eight states in 512-bit registers, the same round with the same instructions' wide forms.
#define LANE __m512i
#define XOR(a, b) _mm512_xor_si512(a, b)
#define XOR5(a, b, c, d, e) _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96)
// (The zero-masked rotation with every lane selected is vprolq itself; GCC 12's header for
// the unmasked one trips -Wuninitialized.)
#define ROL(a, n) _mm512_maskz_rol_epi64(0xFF, a, n)
#define CHI(a, b, c) _mm512_ternarylogic_epi64(a, b, c, 0xD2)  // a ^ (~b & c)

__attribute__((target("avx512f"))) void keccak_f1600_x8_avx512(KeccakStateX8& s) noexcept {
  TESMIR_KECCAK_LANES(a);
  TESMIR_KECCAK_LANES(e);
#define LOAD(i) a##i = _mm512_load_si512(s.lane[1##i - 100]);
#define STORE(i) _mm512_store_si512(s.lane[1##i - 100], a##i);
  TESMIR_KECCAK_MAP(LOAD)
  for (int r = 0; r < 24; r += 2) {
    TESMIR_KECCAK_ROUND(a, e, _mm512_set1_epi64(std::int64_t(kRoundConstants[r])));
    TESMIR_KECCAK_ROUND(e, a, _mm512_set1_epi64(std::int64_t(kRoundConstants[r + 1])));
  }
  TESMIR_KECCAK_MAP(STORE)
#undef LOAD
#undef STORE
}

#undef LANE
#undef XOR
#undef XOR5
#undef ROL
#undef CHI
#endif

using detail::KeccakCode;

KeccakCode best_code() noexcept { return detail::keccak_code_for(detail::cpu_features()); }
std::atomic<KeccakCode> g_code{best_code()};

}  // namespace

detail::CpuFeatures detail::cpu_features() noexcept {
  CpuFeatures f;
#ifdef TESMIR_KECCAK_X86
  // (Static initialisers in other files ask too; the call makes the answers ready first.)
  __builtin_cpu_init();
  f.bmi1 = __builtin_cpu_supports("bmi") != 0;
  f.bmi2 = __builtin_cpu_supports("bmi2") != 0;
  f.avx2 = __builtin_cpu_supports("avx2") != 0;
  f.avx512f = __builtin_cpu_supports("avx512f") != 0;
  f.avx512vl = __builtin_cpu_supports("avx512vl") != 0;
#endif
  return f;
}

KeccakCode detail::keccak_code_for(const CpuFeatures& f) noexcept {
#ifdef TESMIR_KECCAK_AVX2
  // keccak_f1600_x4_avx512vl: avx2, avx512f, avx512vl; keccak_f1600_x8_avx512: avx512f.
  if (f.avx2 && f.avx512f && f.avx512vl) return KeccakCode::Avx512vl;
  // keccak_f1600_x4_avx2: avx2.
  if (f.avx2) return KeccakCode::Avx2;
#endif
  (void)f;
  return KeccakCode::Portable;
}

bool detail::keccak_bmi_for(const CpuFeatures& f) noexcept {
#ifdef TESMIR_KECCAK_X86
  // keccak_f1600_bmi and, with avx2 as KeccakCode::Avx2 asks, keccak_f1600_x5_avx2.
  return f.bmi1 && f.bmi2;
#else
  (void)f;
  return false;
#endif
}

void keccak_f1600(KeccakState& s) noexcept {
#ifdef TESMIR_KECCAK_X86
  if (g_bmi && g_code.load(std::memory_order_relaxed) != KeccakCode::Portable) return keccak_f1600_bmi(s);
#endif
  keccak_f1600_generic(s);
}

void keccak_f1600_x4(KeccakStateX4& s) noexcept {
  switch (g_code.load(std::memory_order_relaxed)) {
#ifdef TESMIR_KECCAK_AVX2
    case KeccakCode::Avx512vl: return keccak_f1600_x4_avx512vl(s);
    case KeccakCode::Avx2: return keccak_f1600_x4_avx2(s);
#endif
    default: break;
  }
  for (int k = 0; k < 4; ++k) {
    KeccakState one;
    for (int i = 0; i < 25; ++i) one[i] = s.lane[i][k];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) s.lane[i][k] = one[i];
  }
}

void keccak_f1600_x8(KeccakStateX8& s) noexcept {
#ifdef TESMIR_KECCAK_AVX2
  if (g_code.load(std::memory_order_relaxed) == KeccakCode::Avx512vl) return keccak_f1600_x8_avx512(s);
#endif
  for (int half = 0; half < 2; ++half) {
    KeccakStateX4 four;
    for (int i = 0; i < 25; ++i)
      for (int k = 0; k < 4; ++k) four.lane[i][k] = s.lane[i][4 * half + k];
    keccak_f1600_x4(four);
    for (int i = 0; i < 25; ++i)
      for (int k = 0; k < 4; ++k) s.lane[i][4 * half + k] = four.lane[i][k];
  }
}

bool keccak_x8_is_native() noexcept { return g_code.load(std::memory_order_relaxed) == KeccakCode::Avx512vl; }

void keccak_f1600_x5(KeccakStateX8& s) noexcept {
#ifdef TESMIR_KECCAK_AVX2
  if (keccak_x5_is_native()) return keccak_f1600_x5_avx2(s);
#endif
  KeccakStateX4 four;
  KeccakState one;
  for (int i = 0; i < 25; ++i) {
    for (int k = 0; k < 4; ++k) four.lane[i][k] = s.lane[i][k];
    one[i] = s.lane[i][4];
  }
  keccak_f1600_x4(four);
  keccak_f1600(one);
  for (int i = 0; i < 25; ++i) {
    for (int k = 0; k < 4; ++k) s.lane[i][k] = four.lane[i][k];
    s.lane[i][4] = one[i];
  }
}

bool keccak_x5_is_native() noexcept {
#if defined(TESMIR_KECCAK_X86) && !defined(__clang__)
  return g_bmi && g_code.load(std::memory_order_relaxed) == KeccakCode::Avx2;
#else
  // (clang 19 orders the two kinds of round so that the pass takes longer per state than
  // the four-way permutation alone; a clang build keeps to four.)
  return false;
#endif
}

KeccakCode detail::keccak_use(KeccakCode code) noexcept {
  const KeccakCode best = best_code();
  const KeccakCode chosen = code == KeccakCode::Best || int(code) > int(best) ? best : code;
  g_code.store(chosen, std::memory_order_relaxed);
  return chosen;
}

bool detail::keccak_force_portable(bool on) noexcept {
  return keccak_use(on ? KeccakCode::Portable : KeccakCode::Best) != KeccakCode::Portable;
}

Keccak256& Keccak256::update(std::span<const std::uint8_t> data) noexcept {
  std::size_t i = 0;
  // Finish a partly filled block byte by byte, then absorb whole blocks a lane at a time.
  while (i < data.size() && filled_ != 0) {
    xor_byte(state_, filled_, data[i++]);
    if (++filled_ == kRate) {
      keccak_f1600(state_);
      filled_ = 0;
    }
  }
  for (; data.size() - i >= kRate; i += kRate) {
    for (std::size_t lane = 0; lane < kRate / 8; ++lane) {
      std::uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = v << 8 | data[i + 8 * lane + b];
      state_[lane] ^= v;
    }
    keccak_f1600(state_);
  }
  for (; i < data.size(); ++i) xor_byte(state_, filled_++, data[i]);
  return *this;
}

Keccak256& Keccak256::update(std::string_view data) noexcept {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::array<std::uint8_t, 32> Keccak256::finalize() const noexcept {
  KeccakState s = state_;
  // Original Keccak multi-rate padding: 0x01 after the message, 0x80 in the block's last byte
  // (both in one byte, 0x81, when only one byte of the block is left).
  xor_byte(s, filled_, 0x01);
  xor_byte(s, kRate - 1, 0x80);
  keccak_f1600(s);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(s[i / 8] >> (8 * (i % 8)));
  return out;
}

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data) noexcept {
  return Keccak256().update(data).finalize();
}

}  // namespace tesmir::crypto
