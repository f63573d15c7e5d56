// Ed25519 verification against a public key prepared once.
//
// The equation [S]B - [k]A = R is evaluated with two fixed-base tables: for B (built once per
// process) and for -A (built with the key). With both scalars in signed radix 64 (43 digits),
// digit i = 4 j + g stands for 64^g * 2^(24 j); each table holds m * 2^(24 j) * P for
// m = 1..32 and j = 0..10 (42 KiB), so that the whole sum costs at most 86 table additions and
// 18 doublings, well under half of a general double-scalar multiplication.
// Everything here handles public data only, so it runs in variable time.
//
// The field is GF(2^255 - 19) in five 51-bit limbs; points are in extended twisted Edwards
// coordinates (a = -1), table entries in affine form (y + x, y - x, 2 d x y). The addition
// and doubling formulas are complete on the whole group, small-order points included.
#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/sha.hpp"
#include "crypto/sodium.hpp"

namespace tesmir::crypto {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

constexpr Fe fe_small(u64 x) { return Fe{{x, 0, 0, 0, 0}}; }

u64 load64(const std::uint8_t* p) {
  u64 x;
  std::memcpy(&x, p, 8);
  return x;  // little-endian host (x86-64, aarch64)
}

// Carries every limb into the next, the top one back into the lowest times 19; afterwards
// every limb is below 2^51 but the lowest, which is below 2^51 + 2^18.
[[gnu::always_inline]] inline void carry(Fe& h) {
  u64 c;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  c = h.v[4] >> 51; h.v[4] &= kMask51; h.v[0] += 19 * c;
}

// Sums and differences without the carry, for the point formulas, where every result goes
// straight into a multiplication (which takes limbs up to 2^54). The difference is f - g + 4p,
// so that no limb goes below zero; fe_sub_lazy needs `g` carried (limbs below 2^51 + 2^18, as
// every product and carried sum is), and its result stays below 2^54.
[[gnu::always_inline]] inline Fe fe_add_lazy(const Fe& f, const Fe& g) {
  return Fe{{f.v[0] + g.v[0], f.v[1] + g.v[1], f.v[2] + g.v[2], f.v[3] + g.v[3], f.v[4] + g.v[4]}};
}

[[gnu::always_inline]] inline Fe fe_sub_lazy(const Fe& f, const Fe& g) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4ull;  // 4 * (2^51 - 19)
  constexpr u64 k4pi = 0x1FFFFFFFFFFFFCull;  // 4 * (2^51 - 1)
  return Fe{{f.v[0] + k4p0 - g.v[0], f.v[1] + k4pi - g.v[1], f.v[2] + k4pi - g.v[2], f.v[3] + k4pi - g.v[3],
             f.v[4] + k4pi - g.v[4]}};
}

// The same, carried.
[[gnu::always_inline]] inline Fe fe_add(const Fe& f, const Fe& g) {
  Fe h = fe_add_lazy(f, g);
  carry(h);
  return h;
}

[[gnu::always_inline]] inline Fe fe_sub(const Fe& f, const Fe& g) {
  Fe h = fe_sub_lazy(f, g);
  carry(h);
  return h;
}

Fe fe_neg(const Fe& f) { return fe_sub(fe_small(0), f); }

// The five 128-bit column sums of a product, carried down to 51-bit limbs.
[[gnu::always_inline]] inline Fe reduce_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe h;
  t1 += static_cast<u64>(t0 >> 51);
  h.v[0] = static_cast<u64>(t0) & kMask51;
  t2 += static_cast<u64>(t1 >> 51);
  h.v[1] = static_cast<u64>(t1) & kMask51;
  t3 += static_cast<u64>(t2 >> 51);
  h.v[2] = static_cast<u64>(t2) & kMask51;
  t4 += static_cast<u64>(t3 >> 51);
  h.v[3] = static_cast<u64>(t3) & kMask51;
  const u64 c = static_cast<u64>(t4 >> 51);
  h.v[4] = static_cast<u64>(t4) & kMask51;
  h.v[0] += 19 * c;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

[[gnu::always_inline]] inline Fe fe_mul(const Fe& f, const Fe& g) {
  const u64 g1_19 = 19 * g.v[1], g2_19 = 19 * g.v[2], g3_19 = 19 * g.v[3], g4_19 = 19 * g.v[4];
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  return reduce_wide(
      u128{f0} * g.v[0] + u128{f1} * g4_19 + u128{f2} * g3_19 + u128{f3} * g2_19 + u128{f4} * g1_19,
      u128{f0} * g.v[1] + u128{f1} * g.v[0] + u128{f2} * g4_19 + u128{f3} * g3_19 + u128{f4} * g2_19,
      u128{f0} * g.v[2] + u128{f1} * g.v[1] + u128{f2} * g.v[0] + u128{f3} * g4_19 + u128{f4} * g3_19,
      u128{f0} * g.v[3] + u128{f1} * g.v[2] + u128{f2} * g.v[1] + u128{f3} * g.v[0] + u128{f4} * g4_19,
      u128{f0} * g.v[4] + u128{f1} * g.v[3] + u128{f2} * g.v[2] + u128{f3} * g.v[1] + u128{f4} * g.v[0]);
}

// fe_mul(f, f) with the symmetric products taken once.
[[gnu::always_inline]] inline Fe fe_sq(const Fe& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 d0 = 2 * f0, d1 = 2 * f1;
  const u64 f3_19 = 19 * f3, f3_38 = 38 * f3, f4_19 = 19 * f4, f4_38 = 38 * f4;
  return reduce_wide(u128{f0} * f0 + u128{d1} * f4_19 + u128{f2} * f3_38,
                     u128{d0} * f1 + u128{f2} * f4_38 + u128{f3} * f3_19,
                     u128{d0} * f2 + u128{f1} * f1 + u128{f3} * f4_38,
                     u128{d0} * f3 + u128{d1} * f2 + u128{f4} * f4_19,
                     u128{d0} * f4 + u128{d1} * f3 + u128{f2} * f2);
}

Fe fe_sq_n(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = fe_sq(f);
  return f;
}

// z^(2^250 - 1), and z^11 on the side: the common trunk of inversion and square roots.
Fe fe_pow_2_250_1(const Fe& z, Fe* z11) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  const Fe z_11 = fe_mul(z9, z2);
  if (z11) *z11 = z_11;
  const Fe z_5 = fe_mul(fe_sq(z_11), z9);         // 2^5 - 1
  const Fe z_10 = fe_mul(fe_sq_n(z_5, 5), z_5);     // 2^10 - 1
  const Fe z_20 = fe_mul(fe_sq_n(z_10, 10), z_10);  // 2^20 - 1
  const Fe z_40 = fe_mul(fe_sq_n(z_20, 20), z_20);  // 2^40 - 1
  const Fe z_50 = fe_mul(fe_sq_n(z_40, 10), z_10);  // 2^50 - 1
  const Fe z_100 = fe_mul(fe_sq_n(z_50, 50), z_50); // 2^100 - 1
  const Fe z_200 = fe_mul(fe_sq_n(z_100, 100), z_100);
  return fe_mul(fe_sq_n(z_200, 50), z_50);          // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21) = z^-1.
Fe fe_invert(const Fe& z) {
  Fe z11;
  const Fe t = fe_pow_2_250_1(z, &z11);
  return fe_mul(fe_sq_n(t, 5), z11);
}

// z^(2^252 - 3) = z^((p - 5) / 8).
Fe fe_pow_p58(const Fe& z) { return fe_mul(fe_sq_n(fe_pow_2_250_1(z, nullptr), 2), z); }

// The canonical 32 bytes (fully reduced, little-endian).
std::array<std::uint8_t, 32> fe_bytes(Fe h) {
  carry(h);
  carry(h);
  // Now h < 2^255 + 2^18 < 2p: subtract p once when h >= p, that is when h + 19 >= 2^255.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  h.v[1] += h.v[0] >> 51; h.v[0] &= kMask51;
  h.v[2] += h.v[1] >> 51; h.v[1] &= kMask51;
  h.v[3] += h.v[2] >> 51; h.v[2] &= kMask51;
  h.v[4] += h.v[3] >> 51; h.v[3] &= kMask51;
  h.v[4] &= kMask51;  // the 2^255 that q took away
  const u64 w0 = h.v[0] | (h.v[1] << 51);
  const u64 w1 = (h.v[1] >> 13) | (h.v[2] << 38);
  const u64 w2 = (h.v[2] >> 26) | (h.v[3] << 25);
  const u64 w3 = (h.v[3] >> 39) | (h.v[4] << 12);
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), &w0, 8);
  std::memcpy(out.data() + 8, &w1, 8);
  std::memcpy(out.data() + 16, &w2, 8);
  std::memcpy(out.data() + 24, &w3, 8);
  return out;
}

// The low 255 bits as a field element (not reduced; the caller checks canonical form).
Fe fe_from_bytes(const std::uint8_t* s) {
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_bytes(a) == fe_bytes(b); }
bool fe_is_odd(const Fe& a) { return fe_bytes(a)[0] & 1; }

struct Constants {
  Fe d, d2, sqrtm1;
  Constants() {
    d = fe_mul(fe_neg(fe_small(121665)), fe_invert(fe_small(121666)));
    d2 = fe_add(d, d);
    // 2^((p - 1) / 4) = 2^((2^250 - 1) 8 + 3), a square root of -1 since 2 is not a square mod p.
    const Fe two = fe_small(2);
    sqrtm1 = fe_mul(fe_sq_n(fe_pow_2_250_1(two, nullptr), 3), fe_small(8));
  }
};

const Constants& k() {
  static const Constants c;
  return c;
}

struct Point {  // extended: x = X/Z, y = Y/Z, x y = T/Z
  Fe X, Y, Z, T;
};

struct Affine {  // y + x, y - x, 2 d x y
  Fe ypx, ymx, xy2d;
};

Point identity() { return Point{fe_small(0), fe_small(1), fe_small(1), fe_small(0)}; }

// `p` must have carried coordinates (those of every point made here).
Point add_affine(const Point& p, const Affine& q, bool negate) {
  const Fe a = fe_mul(fe_sub_lazy(p.Y, p.X), negate ? q.ypx : q.ymx);
  const Fe b = fe_mul(fe_add_lazy(p.Y, p.X), negate ? q.ymx : q.ypx);
  const Fe c = negate ? fe_neg(fe_mul(p.T, q.xy2d)) : fe_mul(p.T, q.xy2d);
  const Fe d = fe_add_lazy(p.Z, p.Z);
  const Fe e = fe_sub_lazy(b, a), f = fe_sub_lazy(d, c), g = fe_add_lazy(d, c), h = fe_add_lazy(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point add(const Point& p, const Point& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
  const Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
  const Fe c = fe_mul(fe_mul(p.T, q.T), k().d2);
  const Fe zz = fe_mul(p.Z, q.Z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Point dbl(const Point& p) {
  const Fe a = fe_sq(p.X);
  const Fe b = fe_sq(p.Y);
  const Fe zz = fe_sq(p.Z);
  const Fe c = fe_add_lazy(zz, zz);
  const Fe h = fe_add_lazy(a, b);                                // A + B
  const Fe e = fe_sub_lazy(h, fe_sq(fe_add_lazy(p.X, p.Y)));    // -(2XY)
  const Fe g = fe_sub_lazy(a, b);                                // A - B
  const Fe f = fe_add_lazy(c, g);                                // C + A - B
  // With a = -1: E = 2XY, G = B - A, F = G - C, H = -A - B; the signs below cancel in pairs.
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

constexpr int kWindow = 6;                        // bits per digit
constexpr int kDigits = 43;                       // 43 * 6 >= 253 bits, and room for the top carry
constexpr int kGroup = 4;                         // digits per table position
constexpr int kPositions = (kDigits + kGroup - 1) / kGroup;  // j: multiples of 2^(24 j)
constexpr int kMultiples = 1 << (kWindow - 1);    // m = 1..32

}  // namespace

namespace detail {
struct Ed25519Table {
  Affine at[kPositions][kMultiples];
};
}  // namespace detail

namespace {

using Table = detail::Ed25519Table;

// The table of a point: all 128 entries computed in extended form, then made affine with one
// shared inversion.
std::unique_ptr<Table> build_table(const Point& p) {
  std::vector<Point> all(kPositions * kMultiples);
  Point base = p;
  for (int j = 0; j < kPositions; ++j) {
    Point* row = &all[static_cast<std::size_t>(j * kMultiples)];
    row[0] = base;
    row[1] = dbl(base);
    for (int m = 2; m < kMultiples; ++m) row[m] = add(row[m - 1], base);
    if (j + 1 < kPositions) {
      for (int i = 0; i < kWindow * kGroup; ++i) base = dbl(base);
    }
  }
  // Batch inversion of every Z.
  std::vector<Fe> prefix(all.size());
  Fe acc = fe_small(1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    prefix[i] = acc;
    acc = fe_mul(acc, all[i].Z);
  }
  Fe inv = fe_invert(acc);
  auto table = std::make_unique<Table>();
  for (std::size_t i = all.size(); i-- > 0;) {
    const Fe zinv = fe_mul(inv, prefix[i]);
    inv = fe_mul(inv, all[i].Z);
    const Fe x = fe_mul(all[i].X, zinv), y = fe_mul(all[i].Y, zinv);
    table->at[i / kMultiples][i % kMultiples] = Affine{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), k().d2)};
  }
  return table;
}

// RFC 8032 point decoding for an encoding already known to decode: x from y and the sign bit.
std::optional<Point> decode_point(const std::uint8_t* s) {
  const Fe y = fe_from_bytes(s);
  const Fe yy = fe_sq(y);
  const Fe u = fe_sub(yy, fe_small(1));
  const Fe v = fe_add(fe_mul(yy, k().d), fe_small(1));
  // x = u v^3 (u v^7)^((p - 5) / 8), times sqrt(-1) when that squares to -u / v.
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  const Fe vxx = fe_mul(v, fe_sq(x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_neg(u))) return std::nullopt;
    x = fe_mul(x, k().sqrtm1);
  }
  if (fe_is_odd(x) != static_cast<bool>(s[31] >> 7)) x = fe_neg(x);
  return Point{x, y, fe_small(1), fe_mul(x, y)};
}

const Table& base_table() {
  static const std::unique_ptr<Table> t = [] {
    // The standard base point: y = 4/5, x even.
    std::array<std::uint8_t, 32> b;
    b.fill(0x66);
    b[0] = 0x58;
    return build_table(*decode_point(b.data()));
  }();
  return *t;
}

// Signed radix-64 digits e[i] in [-32, 32), sum e[i] 64^i = the scalar (below 2^253).
std::array<std::int8_t, kDigits> radix64(const std::uint8_t* s) {
  std::array<std::int8_t, kDigits> e;
  for (int i = 0; i < kDigits; ++i) {
    const int bit = i * kWindow;
    const int byte = bit / 8;
    unsigned v = s[byte];
    if (byte + 1 < 32) v |= static_cast<unsigned>(s[byte + 1]) << 8;
    e[static_cast<std::size_t>(i)] = static_cast<std::int8_t>((v >> (bit % 8)) & 63);
  }
  int c = 0;
  for (int i = 0; i < kDigits - 1; ++i) {
    int d = e[static_cast<std::size_t>(i)] + c;
    c = (d + 32) >> 6;
    e[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(d - (c << 6));
  }
  e[kDigits - 1] = static_cast<std::int8_t>(e[kDigits - 1] + c);
  return e;
}

void add_digit(Point& q, const Table& t, int j, int digit) {
  if (digit > 0) q = add_affine(q, t.at[j][digit - 1], false);
  else if (digit < 0) q = add_affine(q, t.at[j][-digit - 1], true);
}

// Whether the encoding of [S]B + [k]P equals R, with P's table (P = -A).
bool equation_holds(const Table& minus_a, std::span<const std::uint8_t> public_key,
                    std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  const auto digest =
      Sha512Hasher().update(signature.first(32)).update(public_key.first(32)).update(message).finalize();
  std::array<std::uint8_t, 32> kk;
  crypto_core_ed25519_scalar_reduce(kk.data(), digest.data());
  const auto ek = radix64(kk.data());
  const auto es = radix64(signature.data() + 32);
  const Table& b = base_table();
  Point q = identity();
  for (int g = kGroup - 1; g >= 0; --g) {
    if (g < kGroup - 1) {
      for (int i = 0; i < kWindow; ++i) q = dbl(q);
    }
    for (int j = 0; j < kPositions; ++j) {
      const int i = kGroup * j + g;
      if (i >= kDigits) continue;
      add_digit(q, b, j, es[static_cast<std::size_t>(i)]);
      add_digit(q, minus_a, j, ek[static_cast<std::size_t>(i)]);
    }
  }
  const Fe zinv = fe_invert(q.Z);
  auto enc = fe_bytes(fe_mul(q.Y, zinv));
  if (fe_is_odd(fe_mul(q.X, zinv))) enc[31] |= 0x80;
  return std::memcmp(enc.data(), signature.data(), 32) == 0;
}

}  // namespace

Ed25519VerifyingKey::Ed25519VerifyingKey(std::span<const std::uint8_t> public_key)
    : key_(public_key.begin(), public_key.end()) {
  if (key_.size() != 32 || !detail::sodium_ready() || !ed25519_point_decodes(key_)) return;
  auto a = decode_point(key_.data());
  if (!a) return;
  const Point minus_a{fe_neg(a->X), a->Y, a->Z, fe_neg(a->T)};
  table_ = build_table(minus_a);
}

Ed25519VerifyingKey::~Ed25519VerifyingKey() = default;
Ed25519VerifyingKey::Ed25519VerifyingKey(Ed25519VerifyingKey&&) noexcept = default;
Ed25519VerifyingKey& Ed25519VerifyingKey::operator=(Ed25519VerifyingKey&&) noexcept = default;

bool Ed25519VerifyingKey::accepts_fast(std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t> signature) const {
  return table_ && signature.size() == 64 && ed25519_scalar_canonical(signature.subspan(32)) &&
         equation_holds(*table_, key_, message, signature);
}

Expected<void> Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature) const {
  if (accepts_fast(message, signature)) return {};
  // libsodium accepts nothing the tables refuse (both follow the rules), so a refusal goes
  // straight to the rule-by-rule check for its answer and error text.
  return ed25519_verify_reference(key_, message, signature);
}

}  // namespace tesmir::crypto
