#pragma once
// The fields of a plain aggregate, one that lists no fields of its own (TESMIR_FIELDS), as it
// declares them: for the trait that judges what a read may be handed (state/engine/verb.hpp),
// which must see a pointer or a reference a plain struct carries as well as one a record lists.
// Counted by the braces that initialise the aggregate, one stand-in per field, and named by a
// structured binding. An aggregate wider than kMaxAggregateFields, or one no count by braces
// walks (its fields spread over a base and the class, a C array field), fails to compile
// rather than pass unseen: give it a field list.
#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tesmir::engine::detail {

// Carries types alone, as template arguments, so references and const can be listed without any
// field being stored or copied.
template <class... Fs>
struct FieldList {};

// Tied to the branches of aggregate_fields, whose last one is N == 64. Raised alone, say to 65, it
// would let a type of 65 fields past the assertion and into the closing else, which returns an
// empty list; new branches have to come with it.
inline constexpr std::size_t kMaxAggregateFields = 64;

template <class T, template <class...> class Of>
inline constexpr bool kSpecialises = false;
// The match is on the exact type: std::optional<int> matches Of = std::optional with A = int,
// while a reference to it does not. Of takes type parameters only, which is enough for the
// templates tested below; std::any is no template and is compared by std::is_same_v.
template <template <class...> class Of, class... A>
inline constexpr bool kSpecialises<Of<A...>, Of> = true;
// The wrappers whose constructor takes any value its content can be made from: a stand-in's
// own conversion to one would tie with that constructor, so the wrapper is made through it.
template <class U>
concept MadeFromAnything = kSpecialises<U, std::optional> || kSpecialises<U, std::variant> ||
                           kSpecialises<U, std::expected> || kSpecialises<U, std::reference_wrapper> ||
                           std::is_same_v<U, std::any>;

// A stand-in for any one field: a value (a move-only or immovable one too, by elision), or an
// lvalue for a reference.
struct AnyField {
  template <class U>
    requires(!MadeFromAnything<U>)
  operator U() &&;
  template <class U>
  operator U&() const&;
};
template <std::size_t>
using StandIn = AnyField;

template <class V, std::size_t... I>
consteval bool takes_braces(std::index_sequence<I...>) {
  // V is a template parameter, so braces that do not fit make the requires expression false
  // instead of stopping the compilation.
  return requires { V{StandIn<I>{}...}; };
}
// Bottom up for an aggregate whose fields may all be left out; top down for one whose
// references or other fields must be given (braces with fewer than all do not compile).
template <class V, std::size_t N = 0>
consteval std::size_t field_count_up() {
  if constexpr (N > kMaxAggregateFields || !takes_braces<V>(std::make_index_sequence<N + 1>{})) return N;
  else return field_count_up<V, N + 1>();
}
template <class V, std::size_t N = kMaxAggregateFields + 1>
consteval std::size_t field_count_down() {
  if constexpr (N == 0 || takes_braces<V>(std::make_index_sequence<N>{})) return N;
  else return field_count_down<V, N - 1>();
}
template <class V>
consteval std::size_t aggregate_field_count() {
  // If V{} compiles, leaving out fields is not an error, so the accepted counts run up from 0
  // without a gap for the upward search to stop at. A reference without an initialiser, or a
  // member that cannot be default constructed, breaks that, hence the other direction.
  if constexpr (requires { V{}; }) return field_count_up<V>();
  else return field_count_down<V>();
}

// Each field as a read reaches it through its own copy of the aggregate: a field held by value
// comes out const (and is judged as the value it is), a reference or a `mutable` field as
// something the read could change through it.
template <class... F>
FieldList<F&...> fields_through_const(F&...) {
  // For fields int, int& and mutable int the arguments deduce const int, int and int, so the
  // result is FieldList<const int&, int&, int&>. A char* field arrives as char* const&: the
  // pointer itself is const but what it points to is not, so the list still shows the pointer.
  return {};
}

// The names are listed once to declare the binding and again to pass it on, and their number has
// to equal the members the binding finds. auto& deduces const V from v, so the names refer into v
// without a copy, and a move-only type works too. The outer braces make the expansion the whole
// body of an if constexpr branch.
#define TESMIR_AGGREGATE_FIELDS(...)          \
  {                                           \
    auto& [__VA_ARGS__] = v;                  \
    return fields_through_const(__VA_ARGS__); \
  }
// Defined, since the deduced return type of an unevaluated call instantiates the body.
template <std::size_t N, class V>
auto aggregate_fields([[maybe_unused]] const V& v) {
  static_assert(N <= kMaxAggregateFields, "an aggregate this wide is handed to a read only with a field list");
  // Zero is right only for a class without data. Any other zero means that the search found no
  // fitting braces, and an empty list would hide the type's fields from the trait.
  static_assert(N > 0 || std::is_empty_v<V>, "an aggregate whose fields no braces count is handed to a read only with a field list");
  // Each branch returns its own type. if constexpr drops the ones not taken, which leaves a single
  // return type to deduce and keeps bindings with the wrong number of names from being compiled.
  // Zero comes first because a structured binding needs at least one name.
  if constexpr (N == 0) return FieldList<>{};
  else if constexpr (N == 1) TESMIR_AGGREGATE_FIELDS(f0)
  else if constexpr (N == 2) TESMIR_AGGREGATE_FIELDS(f0, f1)
  else if constexpr (N == 3) TESMIR_AGGREGATE_FIELDS(f0, f1, f2)
  else if constexpr (N == 4) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3)
  else if constexpr (N == 5) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4)
  else if constexpr (N == 6) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5)
  else if constexpr (N == 7) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6)
  else if constexpr (N == 8) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7)
  else if constexpr (N == 9) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8)
  else if constexpr (N == 10) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9)
  else if constexpr (N == 11) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10)
  else if constexpr (N == 12) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11)
  else if constexpr (N == 13) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12)
  else if constexpr (N == 14) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13)
  else if constexpr (N == 15) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14)
  else if constexpr (N == 16) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15)
  else if constexpr (N == 17) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16)
  else if constexpr (N == 18) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17)
  else if constexpr (N == 19) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18)
  else if constexpr (N == 20) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19)
  else if constexpr (N == 21) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20)
  else if constexpr (N == 22) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21)
  else if constexpr (N == 23) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22)
  else if constexpr (N == 24) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23)
  else if constexpr (N == 25) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24)
  else if constexpr (N == 26) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25)
  else if constexpr (N == 27) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26)
  else if constexpr (N == 28) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27)
  else if constexpr (N == 29) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28)
  else if constexpr (N == 30) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29)
  else if constexpr (N == 31) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30)
  else if constexpr (N == 32) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31)
  else if constexpr (N == 33) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32)
  else if constexpr (N == 34) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33)
  else if constexpr (N == 35) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34)
  else if constexpr (N == 36) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35)
  else if constexpr (N == 37) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36)
  else if constexpr (N == 38) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37)
  else if constexpr (N == 39) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38)
  else if constexpr (N == 40) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39)
  else if constexpr (N == 41) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40)
  else if constexpr (N == 42) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41)
  else if constexpr (N == 43) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42)
  else if constexpr (N == 44) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43)
  else if constexpr (N == 45) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44)
  else if constexpr (N == 46) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45)
  else if constexpr (N == 47) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46)
  else if constexpr (N == 48) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47)
  else if constexpr (N == 49) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48)
  else if constexpr (N == 50) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49)
  else if constexpr (N == 51) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50)
  else if constexpr (N == 52) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51)
  else if constexpr (N == 53) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52)
  else if constexpr (N == 54) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53)
  else if constexpr (N == 55) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54)
  else if constexpr (N == 56) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55)
  else if constexpr (N == 57) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56)
  else if constexpr (N == 58) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57)
  else if constexpr (N == 59) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58)
  else if constexpr (N == 60) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59)
  else if constexpr (N == 61) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60)
  else if constexpr (N == 62) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61)
  else if constexpr (N == 63) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61, f62)
  else if constexpr (N == 64) TESMIR_AGGREGATE_FIELDS(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59, f60, f61, f62, f63)
  else return FieldList<>{};
}
#undef TESMIR_AGGREGATE_FIELDS

// decltype names the return type without making the call, so no V is built. The const in declval's
// argument is what makes value fields come out const. For struct P { int a; const char* b; } the
// count is 2 and the result is FieldList<const int&, const char* const&>.
template <class V>
using aggregate_fields_of = decltype(aggregate_fields<aggregate_field_count<V>()>(std::declval<const V&>()));

}  // namespace tesmir::engine::detail
