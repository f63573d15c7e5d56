#pragma once
// Which standard container a type is, for the generic record writers that render a field by
// the shape of its type (`if constexpr` chains over optionals, vectors, pairs, variants, arrays).
#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tesmir {

template <class T>
struct is_optional_t : std::false_type {};
template <class T>
struct is_optional_t<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector_t : std::false_type {};
template <class T>
struct is_vector_t<std::vector<T>> : std::true_type {};
template <class T>
struct is_pair_t : std::false_type {};
template <class A, class B>
struct is_pair_t<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_variant_t : std::false_type {};
template <class... Ts>
struct is_variant_t<std::variant<Ts...>> : std::true_type {};
template <class T>
struct is_array_t : std::false_type {};
template <class T, std::size_t N>
struct is_array_t<std::array<T, N>> : std::true_type {};

}  // namespace tesmir
