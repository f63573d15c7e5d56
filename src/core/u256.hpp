#pragma once
// An unsigned 256-bit integer of four 64-bit limbs. Its external form is 32 bytes, most
// significant first; nothing here wraps silently: an addition reports its carry, a checked
// multiplication its overflow, and a division reports a zero divisor.
#include <array>
#include <bit>
#include <compare>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "core/int128.hpp"

namespace tesmir {

class U256 {
 public:
  constexpr U256() = default;
  constexpr explicit U256(std::uint64_t v) : limbs_{v, 0, 0, 0} {}

  static constexpr U256 from_u128(u128 v) {
    U256 r;
    r.limbs_[0] = static_cast<std::uint64_t>(v);
    r.limbs_[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  // The value when it fits 128 bits.
  constexpr std::optional<u128> to_u128() const {
    if (limbs_[2] != 0 || limbs_[3] != 0) return std::nullopt;
    return (static_cast<u128>(limbs_[1]) << 64) | limbs_[0];
  }

  static constexpr U256 max() {
    U256 r;
    for (auto& l : r.limbs_) l = ~std::uint64_t{0};
    return r;
  }

  static constexpr U256 from_be_bytes(std::span<const std::uint8_t, 32> b) {
    U256 r;
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
      for (std::size_t l = 0; l < 4; ++l) {
        std::uint64_t v;
        std::memcpy(&v, b.data() + 8 * l, 8);
        r.limbs_[3 - l] = __builtin_bswap64(v);
      }
      return r;
    }
    for (std::size_t l = 0; l < 4; ++l) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[8 * l + i];
      r.limbs_[3 - l] = v;
    }
    return r;
  }
  // The same 32 bytes read least significant first (a hash digest compared as a number).
  static constexpr U256 from_le_bytes(std::span<const std::uint8_t, 32> b) {
    U256 r;
    for (std::size_t i = 0; i < 32; ++i) r.limbs_[i / 8] |= std::uint64_t{b[i]} << (8 * (i % 8));
    return r;
  }
  constexpr std::array<std::uint8_t, 32> to_be_bytes() const {
    std::array<std::uint8_t, 32> out{};
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
      for (std::size_t l = 0; l < 4; ++l) {
        const std::uint64_t v = __builtin_bswap64(limbs_[3 - l]);
        std::memcpy(out.data() + 8 * l, &v, 8);
      }
      return out;
    }
    for (std::size_t l = 0; l < 4; ++l) {
      const std::uint64_t v = limbs_[3 - l];
      for (std::size_t i = 0; i < 8; ++i) out[8 * l + i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
    }
    return out;
  }

  constexpr std::uint64_t limb(std::size_t i) const { return limbs_[i]; }
  constexpr bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
  constexpr bool bit(unsigned i) const { return i < 256 && ((limbs_[i / 64] >> (i % 64)) & 1) != 0; }

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    return std::strong_ordering::equal;
  }

  // The sum modulo 2^256 and whether it carried out of the top limb.
  friend constexpr std::pair<U256, bool> add_with_carry(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t s = a.limbs_[i] + carry;
      const std::uint64_t c1 = s < carry ? 1 : 0;
      r.limbs_[i] = s + b.limbs_[i];
      carry = c1 + (r.limbs_[i] < s ? 1 : 0);
    }
    return {r, carry != 0};
  }
  friend constexpr std::optional<U256> checked_add(const U256& a, const U256& b) {
    auto [r, carry] = add_with_carry(a, b);
    if (carry) return std::nullopt;
    return r;
  }
  // The difference modulo 2^256 and whether it borrowed (b > a).
  friend constexpr std::pair<U256, bool> sub_with_borrow(const U256& a, const U256& b) {
    U256 r;
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t d = a.limbs_[i] - b.limbs_[i];
      const std::uint64_t b1 = a.limbs_[i] < b.limbs_[i] ? 1 : 0;
      r.limbs_[i] = d - borrow;
      borrow = b1 + (d < borrow ? 1 : 0);
    }
    return {r, borrow != 0};
  }

  // Bits shifted past either end are lost.
  friend constexpr U256 operator<<(const U256& a, unsigned n) {
    U256 r;
    if (n >= 256) return r;
    const unsigned w = n / 64, s = n % 64;
    for (int i = 3; i >= static_cast<int>(w); --i) {
      std::uint64_t v = a.limbs_[i - w] << s;
      if (s != 0 && i - static_cast<int>(w) - 1 >= 0) v |= a.limbs_[i - w - 1] >> (64 - s);
      r.limbs_[i] = v;
    }
    return r;
  }
  friend constexpr U256 operator>>(const U256& a, unsigned n) {
    U256 r;
    if (n >= 256) return r;
    const unsigned w = n / 64, s = n % 64;
    for (unsigned i = 0; i + w < 4; ++i) {
      std::uint64_t v = a.limbs_[i + w] >> s;
      if (s != 0 && i + w + 1 < 4) v |= a.limbs_[i + w + 1] << (64 - s);
      r.limbs_[i] = v;
    }
    return r;
  }
  friend constexpr U256 operator~(const U256& a) {
    U256 r;
    for (std::size_t i = 0; i < 4; ++i) r.limbs_[i] = ~a.limbs_[i];
    return r;
  }

  // The product, or nothing when it passes 2^256 - 1.
  friend constexpr std::optional<U256> checked_mul(const U256& a, const U256& b) {
    std::array<std::uint64_t, 8> wide{};
    const std::size_t nb = b.limb_count();
    for (std::size_t i = 0; i < 4; ++i) {
      if (a.limbs_[i] == 0) continue;
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < nb; ++j) {
        const u128 t = static_cast<u128>(a.limbs_[i]) * b.limbs_[j] + wide[i + j] + carry;
        wide[i + j] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
      }
      wide[i + nb] = carry;
    }
    if ((wide[4] | wide[5] | wide[6] | wide[7]) != 0) return std::nullopt;
    U256 r;
    for (std::size_t i = 0; i < 4; ++i) r.limbs_[i] = wide[i];
    return r;
  }
  // Two 128-bit factors never overflow: the four partial products of their 64-bit halves.
  static constexpr U256 mul_u128(u128 a, u128 b) {
    const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    const u128 p00 = static_cast<u128>(a0) * b0, p01 = static_cast<u128>(a0) * b1;
    const u128 p10 = static_cast<u128>(a1) * b0, p11 = static_cast<u128>(a1) * b1;
    const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    // At most (2^64 - 1)^2 + 2^65 - 2: within 128 bits.
    const u128 high = p11 + (mid >> 64) + (p01 >> 64) + (p10 >> 64);
    U256 r;
    r.limbs_ = {static_cast<std::uint64_t>(p00), static_cast<std::uint64_t>(mid), static_cast<std::uint64_t>(high),
                static_cast<std::uint64_t>(high >> 64)};
    return r;
  }

  // Quotient and remainder, truncated; nothing for a zero divisor. Long division over 64-bit
  // limbs (Knuth's algorithm D): the divisor is shifted until its top bit is set, so that each
  // estimated quotient limb is at most two too large, and a limb found one too large after
  // the multiply-subtract is corrected by adding the divisor back.
  friend constexpr std::optional<std::pair<U256, U256>> divmod(const U256& a, const U256& b) {
    if (b.is_zero()) return std::nullopt;
    if (auto na = a.to_u128(), nb = b.to_u128(); na && nb) return std::pair{from_u128(*na / *nb), from_u128(*na % *nb)};
    if (a < b) return std::pair{U256(), a};
    const std::size_t m = a.limb_count(), n = b.limb_count();
    U256 q, rem;
    if (n == 1) {
      std::uint64_t r = 0;
      for (std::size_t i = m; i-- > 0;) q.limbs_[i] = div_2by1(r, a.limbs_[i], b.limbs_[0], r);
      rem.limbs_[0] = r;
      return std::pair{q, rem};
    }
    const unsigned s = static_cast<unsigned>(std::countl_zero(b.limbs_[n - 1]));
    std::array<std::uint64_t, 4> v{};
    std::array<std::uint64_t, 5> u{};
    for (std::size_t i = n; i-- > 1;) v[i] = (b.limbs_[i] << s) | (s ? b.limbs_[i - 1] >> (64 - s) : 0);
    v[0] = b.limbs_[0] << s;
    u[m] = s ? a.limbs_[m - 1] >> (64 - s) : 0;
    for (std::size_t i = m; i-- > 1;) u[i] = (a.limbs_[i] << s) | (s ? a.limbs_[i - 1] >> (64 - s) : 0);
    u[0] = a.limbs_[0] << s;
    for (std::size_t j = m - n + 1; j-- > 0;) {
      u128 qhat, rhat;
      if (u[j + n] < v[n - 1]) {
        std::uint64_t r64 = 0;
        qhat = div_2by1(u[j + n], u[j + n - 1], v[n - 1], r64);
        rhat = r64;
      } else {
        const u128 top = (static_cast<u128>(u[j + n]) << 64) | u[j + n - 1];
        qhat = top / v[n - 1];
        rhat = top % v[n - 1];
      }
      while ((qhat >> 64) != 0 ||
             static_cast<u128>(static_cast<std::uint64_t>(qhat)) * v[n - 2] > ((rhat << 64) | u[j + n - 2])) {
        --qhat;
        rhat += v[n - 1];
        if ((rhat >> 64) != 0) break;
      }
      std::uint64_t carry = 0, borrow = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const u128 p = static_cast<u128>(static_cast<std::uint64_t>(qhat)) * v[i] + carry;
        carry = static_cast<std::uint64_t>(p >> 64);
        const std::uint64_t lo = static_cast<std::uint64_t>(p);
        const std::uint64_t t = u[i + j] - lo;
        const std::uint64_t b1 = u[i + j] < lo ? 1 : 0;
        u[i + j] = t - borrow;
        borrow = b1 + (t < borrow ? 1 : 0);
      }
      const std::uint64_t t = u[j + n] - carry;
      const std::uint64_t b1 = u[j + n] < carry ? 1 : 0;
      u[j + n] = t - borrow;
      const bool negative = b1 + (t < borrow ? 1 : 0) != 0;
      q.limbs_[j] = static_cast<std::uint64_t>(qhat);
      if (negative) {
        --q.limbs_[j];
        std::uint64_t c = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const u128 sum = static_cast<u128>(u[i + j]) + v[i] + c;
          u[i + j] = static_cast<std::uint64_t>(sum);
          c = static_cast<std::uint64_t>(sum >> 64);
        }
        u[j + n] += c;
      }
    }
    for (std::size_t i = 0; i < n; ++i) rem.limbs_[i] = (u[i] >> s) | (s && i + 1 < 5 ? u[i + 1] << (64 - s) : 0);
    return std::pair{q, rem};
  }

  // 10^n by square and multiply, or nothing when it passes 256 bits (n above 77).
  static constexpr std::optional<U256> pow10(unsigned n) {
    U256 result(1), base(10);
    while (n != 0) {
      if (n & 1) {
        auto r = checked_mul(result, base);
        if (!r) return std::nullopt;
        result = *r;
      }
      n >>= 1;
      if (n != 0) {
        auto b = checked_mul(base, base);
        if (!b) return std::nullopt;
        base = *b;
      }
    }
    return result;
  }

  // (high:low) / d and its remainder, for high < d (so that the quotient fits 64 bits): one
  // hardware division where there is one, the 128-bit division otherwise.
  static constexpr std::uint64_t div_2by1(std::uint64_t high, std::uint64_t low, std::uint64_t d, std::uint64_t& rem) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) {
      std::uint64_t q;
      __asm__("divq %[d]" : "=a"(q), "=d"(rem) : "a"(low), "d"(high), [d] "r"(d));
      return q;
    }
#endif
    const u128 num = (static_cast<u128>(high) << 64) | low;
    rem = static_cast<std::uint64_t>(num % d);
    return static_cast<std::uint64_t>(num / d);
  }

  // Limbs up to the most significant non-zero one; 0 for zero.
  constexpr std::size_t limb_count() const {
    for (std::size_t i = 4; i-- > 0;)
      if (limbs_[i] != 0) return i + 1;
    return 0;
  }

  constexpr unsigned bit_length() const {
    for (int i = 3; i >= 0; --i)
      if (limbs_[i] != 0) return static_cast<unsigned>(i) * 64 + (64 - static_cast<unsigned>(std::countl_zero(limbs_[i])));
    return 0;
  }

  // floor(2^256 / (x + 1)) by restoring long division: x + 1 and the running remainder are
  // carried with one bit above the 256 (they reach 2^256 when x is the largest value), and
  // the dividend 2^256 is walked one bit at a time from its most significant. The quotient
  // fits 256 bits for every x but 0, whose quotient 2^256 is reported as nothing.
  static constexpr std::optional<U256> pow256_div_successor(const U256& x) {
    auto [d, d_high] = add_with_carry(x, U256(1));
    if (!d_high && d == U256(1)) return std::nullopt;
    U256 q, rem;
    bool rem_high = false;
    // 257 dividend bits: a one, then 256 zeros.
    for (int i = 256; i >= 0; --i) {
      rem_high = rem.bit(255);
      rem = rem << 1;
      if (i == 256) rem.limbs_[0] |= 1;
      // rem (with its high bit) >= d (with its high bit)?
      const bool ge = rem_high != d_high ? rem_high : rem >= d;
      if (ge) {
        rem = sub_with_borrow(rem, d).first;
        rem_high = false;
        if (i < 256) q.limbs_[i / 64] |= std::uint64_t{1} << (i % 64);
      }
    }
    return q;
  }

 private:
  std::array<std::uint64_t, 4> limbs_{};  // least significant first
};

}  // namespace tesmir
