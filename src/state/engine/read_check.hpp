#pragma once
// The read check: what the view may call as a read (View::read) and build a reader from
// (View::reader), judged by type when the read is compiled, so that a read takes nothing it can
// change and runs no code of its caller's. verb.hpp only declares it (detail::ReadCheck,
// detail::ArgumentCheck): a source that reads through the view includes this header, and what
// only names the context or the view (the RPC bodies, the node, the tables) never parses it.
// Where it is not included a read does not compile: a check declared and not defined passes
// nothing.
#include <any>
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "state/engine/aggregate_fields.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

namespace detail {
// What a read may be handed, judged by type. A parameter changes what its caller holds when it
// is a reference, a pointer or a span to something that is not const, and when what it reaches
// (through const, or held by value) still reaches such a thing or runs code: a pointer, span,
// reference wrapper, smart pointer, iterator or view to something mutable; a callable of any
// form (a function pointer or reference, a member function pointer, std::function, a closure,
// generic or not, or other class with a call operator), since a read runs nothing it is
// handed; a handle that writes through its const face (one that declares
// `tesmir_writes_through_const`); an any; and a tuple, pair, optional, expected, variant,
// array, container, record (its TESMIR_FIELDS list) or plain aggregate (its fields as declared)
// holding any of these; a union, whose live member no trait can name. An aggregate is judged
// by its fields before its range face (a range over const ids may hold a mutable pointer
// beside them). Values, references and pointers to const, and spans of const elements cannot.
// A record is judged by its fields as a read reaches them through const (a `mutable` field is
// something it could change), and only when its list is all it holds (listed_fields_cover): an
// aggregate whose braces take exactly the listed count is judged by its own fields, every
// other record must take the size its listed fields take, so that a field left off the list, a
// base's fields or a derived class's are refused. A class whose members no trait can see (one
// that lists no fields and is no aggregate) is refused, unless a row below lists it (the
// standard library's classes the reads take, each judged by what it holds: no other class of
// the standard's passes for being the standard's) or it declares itself a value, naming itself
// (`using tesmir_reads_through_const = C;` in class C: its author vouches that it reaches
// nothing of its caller's; a class deriving from it vouches for nothing). A final class is
// refused unless it vouches: no call operator of one is found when it has several. A family's
// memo (Memo<T>) is the engine's memory of the state, which a read may change, never the
// state: what the memo holds beside its own memory is judged as a parameter. A class not
// defined where it is read is refused (but for those the context hands every verb,
// kHandedToEveryVerb): nothing of it can be judged there, and the read's own source may define
// it holding anything.
template <class P, class... Seen>
consteval bool changes_through();
template <class T, class... Seen>
consteval bool reaches_changeable();
template <class V, class... Seen>
consteval bool holds_changeable();
template <class T, class... Seen>
consteval bool memo_holds_changeable();

// The classes the context hands every verb, which this header only declares and a verb's
// source need not define: where one is not defined it is taken as the value it is judged to be
// where it is (OwnDerivationRefusedForms reads each through const with its header). Any other
// class not defined where it is read is refused.
template <class T>
inline constexpr bool kHandedToEveryVerb = false;
template <>
inline constexpr bool kHandedToEveryVerb<Transaction> = true;
template <>
inline constexpr bool kHandedToEveryVerb<Action> = true;
template <>
inline constexpr bool kHandedToEveryVerb<AccountId> = true;
template <>
inline constexpr bool kHandedToEveryVerb<TxId> = true;
template <>
inline constexpr bool kHandedToEveryVerb<records::Account> = true;

template <class T>
concept WritesThroughConst = requires { typename T::tesmir_writes_through_const; };
// A class that can be called: one that declares a call operator of any form, overloaded or a
// template (a generic closure), public or not. Found by name: beside a base that declares one,
// the name is ambiguous exactly when the class declares one too.
struct DeclaresACallOperator {
  void operator()() const;
};
template <class T>
struct BesideACallOperator : T, DeclaresACallOperator {};
template <class T>
concept HasCallOperator =
    requires { &T::operator(); } || (!std::is_final_v<T> && !requires { &BesideACallOperator<T>::operator(); });
template <class T>
concept ListsItsFields = requires { T::tesmir_field_list; };
template <class T>
concept DeclaresItReadsThroughConst = requires { typename T::tesmir_reads_through_const; } &&
                                      std::is_same_v<typename T::tesmir_reads_through_const, T>;

// A range through its const face (a container, or a view over elements another holds) reaches
// what a dereference gives: a view over the caller's elements is a handle to them like a span.
template <class T>
concept IsRange = requires(const T& t) {
  t.begin();
  t.end();
};

// The fields a record lists, as a read reaches them through its const copy, named through its
// field walk in an unevaluated call (defined, since the walk's deduced return type instantiates
// its body): a field held by value comes out const, a `mutable` field or a reference as
// something the read could change through it.
struct ListTheFields {
  template <class... Fs>
  FieldList<Fs&...> operator()(Fs&...) const {
    return {};
  }
};
template <class R>
using fields_of = decltype(std::declval<const R&>().tesmir_visit(ListTheFields{}));

// Whether a record's list is all it holds, as far as the language lets a trait tell. An
// aggregate without a base whose braces take exactly as many initialisers as it lists fields
// has no other field, and is judged by its own fields (a structured binding names each once).
// Any other record must take the size its listed fields take, laid out in their order: a field
// left off the list, a base's fields past the list, a virtual table widen it. What no trait
// sees: an unlisted field that fits in the padding between listed ones of another order, or a
// list that names one field twice in place of another of the same size.
template <class V>
struct ABaseOf {
  template <class U>
    requires(std::is_base_of_v<U, V> && !std::is_same_v<U, V>)
  operator U() &&;
};
// An aggregate's first initialiser is its first base, when it has one.
template <class V>
concept HasABase = std::is_aggregate_v<V> && requires { V{ABaseOf<V>{}}; };
template <class L>
struct LaidOut;
template <class... Fs>
struct LaidOut<FieldList<Fs...>> {
  static consteval std::size_t size() {
    std::size_t at = 0, widest = 1;
    const auto place = [&](std::size_t size, std::size_t align) {
      at = (at + align - 1) / align * align + size;
      widest = align > widest ? align : widest;
    };
    (place(sizeof(std::remove_reference_t<Fs>), alignof(std::remove_reference_t<Fs>)), ...);
    return at == 0 ? 1 : (at + widest - 1) / widest * widest;
  }
  static constexpr std::size_t count = sizeof...(Fs);
};
template <class V>
consteval bool binds_its_listed_fields() {
  constexpr std::size_t n = LaidOut<fields_of<V>>::count;
  if constexpr (!std::is_aggregate_v<V> || HasABase<V> || n > kMaxAggregateFields) return false;
  else return takes_braces<V>(std::make_index_sequence<n>{}) && !takes_braces<V>(std::make_index_sequence<n + 1>{});
}
template <class V>
consteval bool listed_fields_cover() {
  if constexpr (binds_its_listed_fields<V>()) return true;
  else return sizeof(V) == LaidOut<fields_of<V>>::size();
}
template <class V>
auto judged_fields() {
  if constexpr (binds_its_listed_fields<V>())
    return decltype(aggregate_fields<LaidOut<fields_of<V>>::count>(std::declval<const V&>())){};
  else return fields_of<V>{};
}
template <class V>
using listed_fields_of = decltype(judged_fields<V>());

// The handles and values a wrapper holds, for the wrappers a trait can look into.
template <class V>
struct Holding {
  static constexpr bool known = false;
};
// What runs code: a read is handed none.
struct RunsCode {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return true;
  }
};
template <class T>
struct Holding<std::reference_wrapper<T>> {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return reaches_changeable<T, Seen...>();
  }
};
template <class T, std::size_t N>
struct Holding<std::span<T, N>> : Holding<std::reference_wrapper<T>> {};
template <class T>
struct Holding<std::shared_ptr<T>> : Holding<std::reference_wrapper<std::remove_extent_t<T>>> {};
template <class T>
struct Holding<std::weak_ptr<T>> : Holding<std::reference_wrapper<std::remove_extent_t<T>>> {};
// The standard's deleter only frees what the pointer owns; any other runs code the caller
// chose when the pointer is let go, inside the read (one that writes through a pointer it
// holds, or through none: a function pointer, a class of static state), whatever the pointer
// reaches.
template <class T>
struct Holding<std::unique_ptr<T, std::default_delete<T>>> : Holding<std::reference_wrapper<std::remove_extent_t<T>>> {};
template <class T, class D>
struct Holding<std::unique_ptr<T, D>> : RunsCode {};
template <class... Ts>
struct Holding<std::tuple<Ts...>> {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return (changes_through<Ts, Seen...>() || ...);
  }
};
template <class A, class B>
struct Holding<std::pair<A, B>> : Holding<std::tuple<A, B>> {};
template <class... Ts>
struct Holding<std::variant<Ts...>> : Holding<std::tuple<Ts...>> {};
template <class T>
struct Holding<std::optional<T>> : Holding<std::tuple<T>> {};
template <class T, class E>
struct Holding<std::expected<T, E>> : Holding<std::tuple<T, E>> {};
template <class E>
struct Holding<std::expected<void, E>> : Holding<std::tuple<E>> {};
template <class T, std::size_t N>
struct Holding<std::array<T, N>> : Holding<std::tuple<T>> {};
template <class... Fs>
struct Holding<FieldList<Fs...>> : Holding<std::tuple<Fs...>> {};
// The standard library's classes a read is handed, each judged by what it holds: a class of
// the standard's that no row lists is judged as any other class no trait sees into, and
// refused (a specialisation of a standard template for a type of this code's among them).
// Values: nothing of the caller's is reached through them.
struct AValue {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return false;
  }
};
template <class C>
struct Holding<std::basic_string<C>> : AValue {};
template <class C>
struct Holding<std::basic_string_view<C>> : AValue {};
template <>
struct Holding<std::monostate> : AValue {};
template <>
struct Holding<std::nullopt_t> : AValue {};
template <>
struct Holding<std::strong_ordering> : AValue {};
template <>
struct Holding<std::weak_ordering> : AValue {};
template <>
struct Holding<std::partial_ordering> : AValue {};
// A lock its keeper holds: no face through const, and nothing of the caller's behind it.
template <>
struct Holding<std::mutex> : AValue {};
template <class R, class P>
struct Holding<std::chrono::duration<R, P>> : Holding<std::tuple<R>> {};
template <class C, class D>
struct Holding<std::chrono::time_point<C, D>> : Holding<std::tuple<D>> {};
// The containers, with the standard's allocators, orders and hashes, judged by what their
// const face hands out: an element (a map's key and value) reaching something mutable is a
// handle to it.
template <class R>
struct ByItsElements {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return changes_through<decltype(*std::declval<const R&>().begin()), Seen...>();
  }
};
template <class T>
struct Holding<std::vector<T>> : ByItsElements<std::vector<T>> {};
template <class T>
struct Holding<std::deque<T>> : ByItsElements<std::deque<T>> {};
template <class T>
struct Holding<std::initializer_list<T>> : ByItsElements<std::initializer_list<T>> {};
template <class K>
struct Holding<std::set<K>> : ByItsElements<std::set<K>> {};
template <class K>
struct Holding<std::set<K, std::less<>>> : ByItsElements<std::set<K, std::less<>>> {};
template <class K>
struct Holding<std::multiset<K>> : ByItsElements<std::multiset<K>> {};
template <class K, class V>
struct Holding<std::map<K, V>> : ByItsElements<std::map<K, V>> {};
template <class K, class V>
struct Holding<std::map<K, V, std::less<>>> : ByItsElements<std::map<K, V, std::less<>>> {};
template <class K, class V>
struct Holding<std::multimap<K, V>> : ByItsElements<std::multimap<K, V>> {};
template <class K>
struct Holding<std::unordered_set<K>> : ByItsElements<std::unordered_set<K>> {};
template <class K, class V>
struct Holding<std::unordered_map<K, V>> : ByItsElements<std::unordered_map<K, V>> {};
// A view over a range another holds is a handle to it.
template <class R>
struct Holding<std::ranges::ref_view<R>> : Holding<std::reference_wrapper<R>> {};
// A container's iterator reaches what its element pointer does.
template <class It, class C>
struct Holding<__gnu_cxx::__normal_iterator<It, C>> : Holding<std::tuple<It>> {};
template <class Sig>
struct Holding<std::function<Sig>> : RunsCode {};
template <class Sig>
struct Holding<std::move_only_function<Sig>> : RunsCode {};
// An any may hold anything, a pointer to the caller's state or a callable among them, and no
// trait sees which.
template <>
struct Holding<std::any> : RunsCode {};
// The error a read answers: its kind and field values, through const.
template <>
struct Holding<TesmirError> {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return false;
  }
};
// A family's memo on its engine: only a type that declares itself one has a Memo, and what
// it holds is judged (memo_holds_changeable).
template <class T>
  requires DeclaresAFamilyMemo<T>
struct Holding<Memo<T>> {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return memo_holds_changeable<T, Seen...>();
  }
};

template <class P, class... Seen>
consteval bool changes_through() {
  if constexpr (std::is_reference_v<P>) return reaches_changeable<std::remove_reference_t<P>, Seen...>();
  else return holds_changeable<std::remove_cv_t<P>, Seen...>();
}
// Something reached through a reference, a pointer or a handle.
template <class T, class... Seen>
consteval bool reaches_changeable() {
  if constexpr (std::is_function_v<T>) return true;
  else if constexpr (!std::is_const_v<T>) return true;
  else return holds_changeable<std::remove_cv_t<T>, Seen...>();
}
// A value held, by itself or through const.
template <class V, class... Seen>
consteval bool holds_changeable() {
  if constexpr ((std::is_same_v<V, Seen> || ...)) return false;  // looked into already, further up
  else if constexpr (std::is_pointer_v<V>) return reaches_changeable<std::remove_pointer_t<V>, Seen...>();
  else if constexpr (std::is_member_function_pointer_v<V>) return true;
  else if constexpr (std::is_array_v<V>) return holds_changeable<std::remove_all_extents_t<V>, Seen...>();
  else if constexpr (std::is_union_v<V>) return true;
  else if constexpr (!std::is_class_v<V>) return false;
  else if constexpr (Holding<V>::known) return Holding<V>::template changes<V, Seen...>();
  else if constexpr (!requires { sizeof(V); }) return !kHandedToEveryVerb<V>;  // not defined where it is read
  else if constexpr (WritesThroughConst<V> || HasCallOperator<V>) return true;
  else if constexpr (std::is_final_v<V>) return !DeclaresItReadsThroughConst<V>;
  else if constexpr (ListsItsFields<V>) {
    if constexpr (!listed_fields_cover<V>()) return true;  // holds more than it lists
    else return Holding<listed_fields_of<V>>::template changes<V, Seen...>();
  } else if constexpr (std::is_aggregate_v<V>) {
    if constexpr (Holding<aggregate_fields_of<V>>::template changes<V, Seen...>()) return true;
    else if constexpr (IsRange<V>) return changes_through<decltype(*std::declval<const V&>().begin()), V, Seen...>();
    else return false;
  } else if constexpr (DeclaresItReadsThroughConst<V>) return false;
  else return true;  // members no trait can see, a standard class no row above lists among them
}

// What a family's memo holds. Its own memory is the engine's, which a read may change: a field
// of it reaching a type that declares itself a memo (through a pointer or a smart pointer) is
// judged by that type's fields in turn. Every other field is judged as a read's parameter, so
// that a memo holding the staging handle or a record of the caller's is refused.
template <class F>
struct MemoPointee {
  using type = void;
};
template <class T>
struct MemoPointee<T*> {
  using type = std::remove_cv_t<T>;
};
template <class T>
struct MemoPointee<std::shared_ptr<T>> : MemoPointee<T*> {};
template <class T>
struct MemoPointee<std::unique_ptr<T>> : MemoPointee<T*> {};
template <class F, class... Seen>
consteval bool memo_field_changes() {
  using Memory = typename MemoPointee<std::remove_cvref_t<F>>::type;
  if constexpr (DeclaresAFamilyMemo<Memory>) return memo_holds_changeable<Memory, Seen...>();
  else return changes_through<F, Seen...>();
}
template <class L>
struct MemoFields;
template <class... Fs>
struct MemoFields<FieldList<Fs...>> {
  template <class... Seen>
  static consteval bool change() {
    return (memo_field_changes<Fs, Seen...>() || ...);
  }
};
template <class T, class... Seen>
consteval bool memo_holds_changeable() {
  if constexpr ((std::is_same_v<T, Seen> || ...)) return false;  // looked into already, further up
  else if constexpr (!requires { sizeof(T); }) return true;  // not defined where it is read
  else if constexpr (ListsItsFields<T>) {
    if constexpr (!listed_fields_cover<T>()) return true;  // holds more than it lists
    else return MemoFields<listed_fields_of<T>>::template change<T, Seen...>();
  }
  else if constexpr (std::is_aggregate_v<T>) return MemoFields<aggregate_fields_of<T>>::template change<T, Seen...>();
  else return !DeclaresItReadsThroughConst<T>;
}

// Whether a function, or a const member function, takes nothing it can change.
template <class F>
struct TakesNothingItChanges : std::false_type {};
template <class... P>
struct TakesNothingItChangesAfterTheStore : std::bool_constant<!(changes_through<P>() || ...)> {};
// A function over the store, taken through const, and what it is handed beside it.
template <class R, class Db, class... P>
struct TakesNothingItChanges<R (*)(Db, P...)>
    : std::bool_constant<std::is_same_v<Db, const state::StateDb&> && TakesNothingItChangesAfterTheStore<P...>::value> {};
template <class R, class... P>
struct TakesNothingItChanges<R (*)(P...) noexcept> : TakesNothingItChanges<R (*)(P...)> {};
template <class R, class C, class... P>
struct TakesNothingItChanges<R (C::*)(P...) const> : TakesNothingItChangesAfterTheStore<P...> {};
template <class R, class C, class... P>
struct TakesNothingItChanges<R (C::*)(P...) const noexcept> : TakesNothingItChangesAfterTheStore<P...> {};
}  // namespace detail

// A function the view may call as a read: over the store and values, or references, pointers
// and spans to const, however they are wrapped (detail::changes_through). One that takes a
// mutable account, list or handle after the store is a write, whatever it reads on the way,
// and is named as a write (a staging handle's operation); one that takes a callable is
// neither, since a read runs no code of its caller's.
template <auto Fn>
concept ReadOnlyRead = detail::TakesNothingItChanges<decltype(Fn)>::value;

// What a reader may be built from (View::reader): what a read may be handed, as the caller
// passes it (a mutable lvalue, or a value that reaches something mutable however it is
// wrapped, is refused).
template <class Arg>
concept ReadOnlyArgument = (!std::is_lvalue_reference_v<Arg> || std::is_const_v<std::remove_reference_t<Arg>>) &&
                           !detail::changes_through<std::remove_cvref_t<Arg>>();

namespace detail {
template <auto Fn>
struct ReadCheck : std::bool_constant<ReadOnlyRead<Fn>> {};
template <class Arg>
struct ArgumentCheck : std::bool_constant<ReadOnlyArgument<Arg>> {};
}  // namespace detail

}  // namespace tesmir::engine
