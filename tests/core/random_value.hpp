#pragma once
// Random values of any wire type, for round-trip tests: integers over their whole range,
// valid UTF-8 strings (multi-byte sequences included), short byte strings and lists, options
// present or absent, every alternative of a variant, every value of a field-less enumeration,
// and records field by field through their field lists. Deterministic for a given seed.
//
// A type whose valid values are narrower than its shape (a bounded byte string, say)
// specialises tesmir::test::Random<T> with a static `void fill(Rng&, T&, int depth)`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/wire.hpp"

namespace tesmir::test {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t next() { return gen_(); }
  // Uniform in [0, n).
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(gen_() % n); }
  bool coin() { return (gen_() & 1) != 0; }

 private:
  std::mt19937_64 gen_;
};

// Containers nest no deeper than this, and their lengths shrink as they nest.
inline constexpr int kMaxDepth = 4;

template <class T, class = void>
struct Random;

template <class T>
void fill_random(Rng& rng, T& v, int depth = 0) {
  Random<T>::fill(rng, v, depth);
}

template <class T>
T random_value(Rng& rng, int depth = 0) {
  T v{};
  fill_random(rng, v, depth);
  return v;
}

namespace detail {
// Mostly small lengths, with an occasional empty one: edge values matter more than bulk.
inline std::size_t random_len(Rng& rng, int depth) {
  if (depth >= kMaxDepth) return 0;
  std::size_t cap = depth == 0 ? 5 : 3;
  return rng.below(cap + 1);
}
}  // namespace detail

template <wire::WireInt T>
struct Random<T> {
  static void fill(Rng& rng, T& v, int) {
    using U = typename wire::UnsignedOf<T>::type;
    U u;
    if constexpr (sizeof(U) == 16) {
      u = (static_cast<U>(rng.next()) << 64) | rng.next();
    } else {
      u = static_cast<U>(rng.next());
    }
    // Small values and the extremes as well as uniform ones.
    switch (rng.below(4)) {
      case 0: u = static_cast<U>(u & 0xff); break;
      case 1: u = rng.coin() ? U{0} : static_cast<U>(~U{0}); break;
      default: break;
    }
    v = static_cast<T>(u);
  }
};

template <>
struct Random<bool> {
  static void fill(Rng& rng, bool& v, int) { v = rng.coin(); }
};

template <>
struct Random<float> {
  static void fill(Rng& rng, float& v, int) { v = static_cast<float>(static_cast<std::int32_t>(rng.next())) / 7.0f; }
};

template <>
struct Random<double> {
  static void fill(Rng& rng, double& v, int) { v = static_cast<double>(static_cast<std::int64_t>(rng.next())) / 7.0; }
};

template <>
struct Random<std::string> {
  static void fill(Rng& rng, std::string& v, int depth) {
    static constexpr const char* pieces[] = {"a", "Z", "0", " ", "-", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f"};
    v.clear();
    std::size_t n = depth >= kMaxDepth ? 0 : rng.below(9);
    for (std::size_t i = 0; i < n; ++i) v += pieces[rng.below(std::size(pieces))];
  }
};

template <>
struct Random<wire::Bytes> {
  static void fill(Rng& rng, wire::Bytes& v, int depth) {
    v.resize(depth >= kMaxDepth ? 0 : rng.below(40));
    for (auto& b : v) b = static_cast<std::uint8_t>(rng.next());
  }
};

// A generic JSON value: scalars of every kind that reads back as written, and short lists
// and objects of them.
template <>
struct Random<json::Value> {
  static void fill(Rng& rng, json::Value& v, int depth) {
    const std::uint64_t kinds = depth >= kMaxDepth ? 5 : 7;
    std::string text;
    switch (rng.below(kinds)) {
      case 0: v = json::Value(nullptr); return;
      case 1: v = json::Value(rng.below(2) == 1); return;
      case 2: v = json::Value(std::uint64_t{rng.next()}); return;
      case 3: v = json::Value(-static_cast<std::int64_t>(rng.below(1u << 20)) - 1); return;
      case 4:
        Random<std::string>::fill(rng, text, depth);
        v = json::Value(std::move(text));
        return;
      case 5: {
        json::Array a(detail::random_len(rng, depth));
        for (auto& e : a) fill(rng, e, depth + 1);
        v = json::Value(std::move(a));
        return;
      }
      default: {
        json::Object o;
        const std::size_t n = detail::random_len(rng, depth);
        for (std::size_t i = 0; i < n; ++i) {
          Random<std::string>::fill(rng, text, depth + 1);
          json::Value e;
          fill(rng, e, depth + 1);
          o.set(text, std::move(e));
        }
        v = json::Value(std::move(o));
        return;
      }
    }
  }
};

template <class T, std::size_t N>
struct Random<std::array<T, N>> {
  static void fill(Rng& rng, std::array<T, N>& v, int depth) {
    for (auto& e : v) fill_random(rng, e, depth + 1);
  }
};

template <class T>
struct Random<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void fill(Rng& rng, std::vector<T>& v, int depth) {
    v.clear();
    v.resize(detail::random_len(rng, depth));
    for (auto& e : v) fill_random(rng, e, depth + 1);
  }
};

template <class K, class V>
struct Random<std::map<K, V>> {
  static void fill(Rng& rng, std::map<K, V>& v, int depth) {
    v.clear();
    const std::size_t n = detail::random_len(rng, depth);
    for (std::size_t i = 0; i < n; ++i) {
      K k{};
      fill_random(rng, k, depth + 1);
      fill_random(rng, v[k], depth + 1);
    }
  }
};

template <class T>
struct Random<std::optional<T>> {
  static void fill(Rng& rng, std::optional<T>& v, int depth) {
    if (depth >= kMaxDepth + 2 || rng.coin()) {
      v.reset();
    } else {
      fill_random(rng, v.emplace(), depth + 1);
    }
  }
};

template <class... Ts>
struct Random<std::tuple<Ts...>> {
  static void fill(Rng& rng, std::tuple<Ts...>& v, int depth) {
    std::apply([&](auto&... e) { (fill_random(rng, e, depth + 1), ...); }, v);
  }
};

template <class A, class B>
struct Random<std::pair<A, B>> {
  static void fill(Rng& rng, std::pair<A, B>& v, int depth) {
    fill_random(rng, v.first, depth + 1);
    fill_random(rng, v.second, depth + 1);
  }
};

template <class T>
struct Random<wire::Box<T>> {
  static void fill(Rng& rng, wire::Box<T>& v, int depth) { fill_random(rng, *v, depth); }
};

template <>
struct Random<std::monostate> {
  static void fill(Rng&, std::monostate&, int) {}
};

// Sets `v` to a random value of alternative `index`.
template <class... Ts>
void fill_alternative(Rng& rng, std::variant<Ts...>& v, std::size_t index, int depth) {
  using V = std::variant<Ts...>;
  using Fn = void (*)(Rng&, V&, int);
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(Ts)>{
        +[](Rng& r, V& x, int d) { fill_random(r, x.template emplace<I>(), d); }...};
  }(std::index_sequence_for<Ts...>{});
  table[index](rng, v, depth);
}

template <class... Ts>
struct Random<std::variant<Ts...>> {
  static void fill(Rng& rng, std::variant<Ts...>& v, int depth) {
    fill_alternative(rng, v, rng.below(sizeof...(Ts)), depth + 1);
  }
};

template <wire::UnitEnum E>
struct Random<E> {
  static void fill(Rng& rng, E& v, int) { v = static_cast<E>(rng.below(wire::enum_count<E>())); }
};

template <wire::Record T>
struct Random<T> {
  static void fill(Rng& rng, T& v, int depth) {
    v.tesmir_visit([&](auto&... f) { (fill_random(rng, f, depth), ...); });
  }
};

}  // namespace tesmir::test
