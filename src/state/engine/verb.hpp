#pragma once
// What every verb family includes: the place of an action in its transaction, the context a
// verb's apply sees, the staging handle through which it records every effect, and the
// binding of a verb's preflight and apply to its ordinal. Deliberately light: forward
// declarations and a few standard headers, so that the 235 verbs do not each parse the
// store, the action model and the records. A family includes what it reads itself.
//
// One family, for the engineer adding the next one. The deposits of the instruments family
// (state/families/instruments/deposits.cpp) are the layout to copy:
//  - folder: state/families/<family>/, opened by its exported header <family>.hpp (the family's
//            invariant, and the only file of it other code includes) and its table family.cpp;
//  - record: state/records/<family>/deposit.hpp with TESMIR_FIELDS, and its key helper;
//  - store:  state/stores/<family>/deposits_invoices.{hpp,cpp}: typed reads over `const StateDb&`,
//            journaled writes over `StateDb&`, each write named at the end of the header with
//            TESMIR_JOURNALED_WRITE so that a verb may ask for it;
//  - verbs:  one `apply` per verb over the context and the payload, reading only through the
//            context's view and writing only through the staging handle. A record of a kind
//            staged for after the last action (pending_kinds.inc) is read with
//            `c.view.get<T>(id)`, the transaction's current view: the copy an earlier action
//            staged, else the store. Every other read names its store read, `c.view.read<&fn>(..)`,
//            and shows what was stored before and what the writes made at once (`write_now<&fn>`,
//            `put_meta_now`); the store read of a staged kind is refused there, since its stale copy,
//            staged again, would be written over the earlier action's. A read takes nothing it can
//            change: a function with a mutable parameter, however wrapped, or a callable, does not
//            compile through read<>. Value leaving or reaching an account is a named write of the
//            staging handle (`c.staging.debit_with_funding_policy`, `credit_with_tithes`,
//            `credit_node_rewards_pool`),
//            and a stored switch or root is a read of the view like any other
//            (`c.view.read<&genesis_params_root>()`), never a question put to the engine (a handler
//            holds no engine, only its figures, `c.figures`: sealed values and test switches).
//            A pure `preflight` over the payload alone holds the verb's leading refusals where
//            they need nothing else (in their order, up to the first read). The certificate
//            providers of the verifiers family (state/families/verifiers/claim_registries.cpp),
//            a staged kind, with each refusal in its place:
//              // with a preflight: the payload's own refusals, before anything is read
//              VerbResult preflight_register_provider(const RegisterProvider& a) {
//                if (a.provider_class.size() > kMaxProviderClassBytes)
//                  return fail(TesmirError::PersistedFieldTooLong("provider_class", kMaxProviderClassBytes, ...));
//                return {};
//              }
//              VerbResult apply_register_provider(const VerbCtx& c, const RegisterProvider& a) {
//                const AccountId& me = c.sender.account_id;
//                // a meta value, not staged: its store read
//                const Balance min = TESMIR_TRY(c.view.read<&meta_u128_or>("provider_bond_velkins", ...));
//                if (a.bond_amount < min) return fail(TesmirError::ProviderBondTooLow(min));
//                // a staged kind: the current view
//                if (TESMIR_TRY(c.view.get<records::ProviderRecord>(me)))
//                  return fail(TesmirError::ProviderAlreadyRegistered());
//                if (!c.staging.first_use_key(once_key("provider-register:", me)))
//                  return fail(TesmirError::ProviderAlreadyRegistered());
//                ... the identity check, when the payload asks for it ...
//                // a write: the bond leaves the sender's working copy under its funding policy
//                TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, a.bond_amount, route));
//                ... a storage provider's enrolment ...
//                records::ProviderRecord p{...};
//                c.staging.stage_at_end(std::move(p));  // written after the last action
//                return {};
//              }
//              // without: the record as the transaction sees it, then who may act on it
//              VerbResult apply_revoke_provider(const VerbCtx& c, const RevokeProvider& a) {
//                auto p = TESMIR_TRY(c.view.get<records::ProviderRecord>(a.provider_id));
//                if (!p) return fail(TesmirError::ProviderNotFound(ErrorText(a.provider_id.to_b58())));
//                if (a.provider_id != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
//                if (!c.staging.first_use_key(once_key("provider-revoke:", a.provider_id)))
//                  return fail(TesmirError::ProviderRevoked());
//                p->status = records::provider_status::Revoked{c.site.chain_time};
//                c.sender.balance = TESMIR_TRY(credited(c.sender.balance, p->registration_bond, ...));
//                p->registration_bond = 0;
//                c.staging.stage_at_end(std::move(*p));                 // the last copy staged is the one written
//                return {};
//              }
//              VerbRows claim_registry_bindings() {
//                static const VerbBinding rows[] = {
//                    bind<RegisterProvider, preflight_register_provider, apply_register_provider>(),
//                    bind<RevokeProvider, apply_revoke_provider>(), ...};
//                return rows;
//              }
//            and the rows named in the family's table (family.cpp);
//  - list:   one line TESMIR_FAMILY(<family>) in state/engine/families.inc for a new family;
//  - pending kind (a record written after the last action, which no row writes yet): one line
//            in state/engine/pending_kinds.inc with the type and its writer, at its place in the
//            write order, and its current view in pending_records.hpp where a handler reads it;
//  - sweep:  a function `VerbResult sweep_deposit_maturities(const SweepArgs&)` filling a row of
//            the sweep table, listed in the family's `SweepRows` and so in its table; it reads
//            through its sweep handle's view (`a.sweep.view()`) and writes through the same
//            handle's named writes (`a.sweep.write_now<&fn>`, `put_meta_now`, `put_account_now`),
//            a status row's atomic transition among them (`write_now<&state::transition_loan>`);
//  - tests:  under tests/state/families/<family>/: the refusals as one table in their order
//            through VerbRig (tests/state/engine; the rig itself checks that a refused run staged
//            nothing), one signed transaction through the driver, two actions on one record in one
//            transaction, and a sweep whose work does not grow with records that are not due.
// Nothing else changes: not the frame, the driver, the table, another family.
#include <any>
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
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
#include "state/journaled.hpp"

namespace tesmir {
class TesmirError;
class Action;
struct AccountId;
struct TxId;
struct Transaction;
using u128 = unsigned __int128;  // as core/int128.hpp spells it
namespace records {
struct Account;
}  // namespace records
namespace state {
class StateDb;
namespace debit_route {
struct TypeK;
struct OwnValue;
struct Tariff;
struct ToParty;
}  // namespace debit_route
// How a debit's value leaves (state/debit_policy.hpp, which defines the routes).
using DebitRoute = std::variant<debit_route::TypeK, debit_route::OwnValue, debit_route::Tariff, debit_route::ToParty>;
}  // namespace state
}  // namespace tesmir

namespace tesmir::engine {

struct EngineFigures;
class FamilyMemos;
template <class T>
class Memo;
// A family's memo type (FamilyMemos::of<T>) declares itself one, naming itself
// (`using tesmir_family_memo = T;`): nothing else, the engine's own handles or a pointer to
// them among them, can be kept and handed to a read, and a class deriving from a memo type is
// none unless it says so of itself.
template <class T>
concept DeclaresAFamilyMemo =
    requires { typename T::tesmir_family_memo; } && std::is_same_v<typename T::tesmir_family_memo, T>;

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
template <class T, class D>
struct Holding<std::unique_ptr<T, D>> : Holding<std::reference_wrapper<std::remove_extent_t<T>>> {};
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
struct RunsCode {
  static constexpr bool known = true;
  template <class... Seen>
  static consteval bool changes() {
    return true;
  }
};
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

// How the transaction's current view finds a record of a pending kind: the record's id and the
// store read behind the staged copies. Specialised for each kind a handler reads back
// (pending_records.hpp); a kind without one has no current view.
template <class T>
struct CurrentView;

// Result<void>, spelled without the error header.
using VerbResult = std::expected<void, TesmirError>;
// A 32-byte id (the same type as Bytes32).
using Id32 = std::array<std::uint8_t, 32>;

// Where one action runs inside its transaction.
struct VerbSite {
  const TxId& tx_id;
  std::uint32_t action_index = 0;
  std::int64_t chain_time = 0;  // the transaction's timestamp, the "now" records carry
  std::int64_t chain_now = 0;   // the chain clock, at which funding policy and gates are read
};

// Set by the public-faucet path of a faucet claim (at most one per transaction); the driver
// checks after the last action that the dispensed velkin left with exactly one lock.
struct FreeFaucetClaim {
  Id32 faucet_id{};
  std::uint64_t dispensed = 0;
  u128 free_balance_before = 0;
};

// The one way an action records its effects, at one of two moments, each named in the call:
//  - now (`write_now<&fn>`, `put_meta_now`, `put_meta_bytes_now`, `remove_meta_now`): markers,
//    lapse records, directives and every record of a kind not staged go through the store's
//    journal at once, so later actions of the transaction read them and a rollback removes them;
//  - at the end (`stage_at_end`, `stage_account_at_end`): records of the kinds in
//    pending_kinds.inc wait here and are written after the last action, in that list's order;
//    accounts other than the sender are staged as changed copies, merged three ways against the
//    store before they are written. While actions run the store refuses account writes
//    outright: an account reaches the store only through the merge.
class Staging {
 public:
  // Its const face only reads what was staged: a read may be handed it through const (and
  // never through anything else).
  using tesmir_reads_through_const = Staging;
  explicit Staging(state::StateDb& db);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // ==== value moved in an account the handler holds: the sender's working copy, or a changed
  // copy of another account that the handler stages. Each is a write (it changes the account
  // and may stage on this handle), never a read of the view, and every refusal leaves the
  // account and this handle as they were.
  // Takes `amount` out of `account` under the funding policy (state/debit_policy.hpp): true
  // when the debit was deferred, the pending send it made staged here for after the last
  // action.
  std::expected<bool, TesmirError> debit_with_funding_policy(records::Account& account, u128 amount,
                                                             const state::DebitRoute& route);
  // The bond of a Commons proposal, paid to another party at `now`.
  VerbResult debit_commons_bond(records::Account& account, std::int64_t now);
  // Credits `recipient` in place with `amount` less its tithe shares (none while it has Type-K
  // on) and stages every tithe destination with its share.
  VerbResult credit_with_tithes(records::Account& recipient, u128 amount);
  // Credits `amount` to the node-rewards pool (nothing for 0): into `sender` when the pool is
  // the sender, else as a staged copy of the stored pool (a zero-key account when it has none).
  // An overflow names `operation`.
  VerbResult credit_node_rewards_pool(records::Account& sender, u128 amount, std::string_view operation);

  // ==== written after the last action
  // ---- accounts other than the sender
  void stage_account_at_end(records::Account account);
  // Stages `account` in place of every copy of it staged before: the caller folded those
  // copies into it, so that the changes of earlier actions count once.
  void restage_account_at_end(records::Account account);
  const std::vector<records::Account>& staged_accounts() const;

  // ---- records of the pending kinds
  template <class T>
  void stage_at_end(T record) {
    list<T>().items.push_back(static_cast<T&&>(record));
  }
  // The staged records of T, or null when none of that kind was ever staged.
  template <class T>
  const std::vector<T>* pending_if() const {
    auto* l = static_cast<const PendingList<T>*>(find(&kind_key<T>));
    return l ? &l->items : nullptr;
  }

  // The last copy of record `id` of kind T that an earlier action staged, or null.
  template <class T, class Id>
  const T* staged(const Id& id) const {
    if (const std::vector<T>* l = pending_if<T>())
      for (auto it = l->rbegin(); it != l->rend(); ++it)
        if (CurrentView<T>::id_of(*it) == id) return &*it;
    return nullptr;
  }

  // ---- ids already used by an earlier action of this transaction, one set for each tag a
  // family declares (an empty type of its own, beside the verbs that share it):
  // `first_use<Set>(id)` is true when the id is new to the set.
  template <class Set>
    requires std::is_empty_v<Set>
  bool first_use(const Id32& id) {
    return first_use_in(&kind_key<Set>, id);
  }
  template <class Set>
    requires std::is_empty_v<Set>
  bool used(const Id32& id) const {
    return used_in(&kind_key<Set>, id);
  }
  // Keys of the locks a sign-of-life or guardian action already attested or rotated.
  bool first_use_key(std::string_view key);

  // ---- explicit supply changes; the conservation check after the last action allows exactly
  // these. A figure only grows; one that would pass 2^128 - 1 is refused.
  VerbResult add_burned(u128 velkins);
  VerbResult add_minted(u128 velkins);
  VerbResult add_xqv_burned(u128 amount);
  VerbResult add_xqv_minted(u128 amount);
  u128 burned() const { return burned_; }
  u128 minted() const { return minted_; }
  u128 xqv_burned() const { return xqv_burned_; }
  u128 xqv_minted() const { return xqv_minted_; }
  // The public-faucet claim of this transaction, checked after its last action.
  const std::optional<FreeFaucetClaim>& free_faucet_claim() const { return free_faucet_claim_; }
  void note_free_faucet_claim(const FreeFaucetClaim& claim) { free_faucet_claim_ = claim; }

  // ==== written now, through the journal of the open bracket
  VerbResult put_meta_now(std::string_view key, std::string_view text);
  VerbResult remove_meta_now(std::string_view key);
  // A meta value that is bytes (an id, a little-endian counter, an encoded record), not text.
  VerbResult put_meta_bytes_now(std::string_view key, std::span<const std::uint8_t> bytes);
  // One of the store's journaled writes (state/journaled.hpp), by name:
  // `write_now<&state::put_x>(args)` calls put_x(store, args...) now, so a later action of the
  // transaction reads what it wrote and a rollback removes it. Nothing else reaches the mutable
  // store from a verb: a function not named journaled is not a write this handle makes.
  template <auto Fn, class... Args>
    requires state::kJournaledWrite<Fn>
  auto write_now(Args&&... args) {
    return Fn(db_, static_cast<Args&&>(args)...);
  }

  // Refuses unless the transaction's atomic bracket is open (the verbs whose writes must be
  // undone together with their transaction's).
  VerbResult require_bracket() const;

  // The dispatch frame's first gates (state/engine/gates.hpp) over the verb-breaker answers
  // this transaction remembers.
  VerbResult check_breaker_gates(const Action& action, std::int64_t now);

  // ---- the pending lists, one per record type
  struct PendingListBase {
    virtual ~PendingListBase() = default;
    virtual std::size_t count() const = 0;
  };
  template <class T>
  struct PendingList final : PendingListBase {
    std::vector<T> items;
    std::size_t count() const override { return items.size(); }
  };
  // Every list staged into, for the writer's check that each was written.
  struct KindEntry {
    const void* key;
    const PendingListBase* list;  // read-only: a list changes only through stage_at_end
  };
  const std::vector<KindEntry>& kinds() const;
  template <class T>
  static const void* kind_of() {
    return &kind_key<T>;
  }

 private:
  // The driver's check of the public-faucet escort marks the one lock the transaction created.
  friend VerbResult check_free_faucet_escort(const state::StateDb& db, const records::Account& sender,
                                             Staging& staging, std::int64_t chain_time);

  template <class T>
  static constexpr char kind_key = 0;  // its address names the kind, the same in every file

  template <class T>
  std::vector<T>& pending() {
    return list<T>().items;
  }

  template <class T>
  PendingList<T>& list() {
    PendingListBase* l = find(&kind_key<T>);
    if (!l) l = adopt(&kind_key<T>, new PendingList<T>{});
    return static_cast<PendingList<T>&>(*l);
  }
  PendingListBase* find(const void* key) const;
  PendingListBase* adopt(const void* key, PendingListBase* list);
  bool first_use_in(const void* set, const Id32& id);
  bool used_in(const void* set, const Id32& id) const;

  struct Impl;
  state::StateDb& db_;
  Impl* impl_;
  u128 burned_ = 0, minted_ = 0, xqv_burned_ = 0, xqv_minted_ = 0;
  std::optional<FreeFaucetClaim> free_faucet_claim_;
};

// What a verb reads: the one path from a handler to the store. A record of a kind staged for
// after the last action reads as the transaction sees it now (`get<T>(id)`: the last copy an
// earlier action staged, else the store, which already shows the writes made at once, else
// what was stored before); every other read names the store's read function, as a write names
// its journaled write (`read<&state::get_deposit>(id)` calls get_deposit(store, id)), and sees
// what earlier actions wrote at once and what was stored before. The store read of a staged
// kind does not compile through read<>: a copy taken from the store alone would be written over
// an earlier action's and undo it.
class View {
 public:
  View(const state::StateDb& db, const Staging& staging) : db_(db), staging_(staging) {}

  template <class T, class Id>
  auto get(const Id& id) const -> decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id)) {
    using Out = decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id));
    if (const T* s = staging_.staged<T>(id)) return Out(std::optional<T>(*s));
    return CurrentView<T>::read(db_, id);
  }
  // The copy an earlier action staged alone, or null.
  template <class T, class Id>
  const T* staged(const Id& id) const {
    return staging_.staged<T>(id);
  }
  // The stored row of a staged kind alone, without the staged copies: for asking whether the
  // store holds the record at all, never for a copy to change and stage.
  template <class T, class Id>
  auto stored(const Id& id) const -> decltype(CurrentView<T>::read(std::declval<const state::StateDb&>(), id)) {
    return CurrentView<T>::read(db_, id);
  }

  // A read of the store: `read<&fn>(args...)` is fn(store, args...). A member of the store is
  // never named here: the store's own face holds more than reads of the state (its brackets,
  // its reports, its listeners), and a read is a function of the state's stores.
  template <auto Fn, class... Args>
  requires(!std::is_member_function_pointer_v<decltype(Fn)> && !state::kStagedKindRead<Fn> && ReadOnlyRead<Fn>)
  decltype(auto) read(Args&&... args) const {
    return Fn(db_, static_cast<Args&&>(args)...);
  }
  // The stored account. Accounts other than the sender are staged as changed copies of it, and
  // after the last action each copy is merged three ways against this stored record (its base):
  // a handler changes the stored account and stages it, never a copy staged earlier.
  template <class Db = state::StateDb>
  auto stored_account(const AccountId& id) const {
    return static_cast<const Db&>(db_).get_account(id);
  }
  // A meta value and a raw row, as stored or written at once.
  template <class Db = state::StateDb>
  auto meta(std::string_view key) const {
    return static_cast<const Db&>(db_).get_meta(key);
  }
  template <class Db = state::StateDb, class Tree, class Key>
  auto row(Tree tree, const Key& key) const {
    return static_cast<const Db&>(db_).get(tree, key);
  }
  // The typed signing digest of `domain` over `values` under the stored genesis parameters
  // (state/engine/services.hpp), for a value list written in braces.
  std::expected<Id32, TesmirError> typed_signing_digest(
      std::string_view domain, std::initializer_list<std::span<const std::uint8_t>> values) const;
  // A reader built over the store (a type constructed from `const StateDb&` and `args`); like a
  // read, it is handed nothing of the caller's that it could change, however it is wrapped.
  template <class R, class... Args>
    requires(ReadOnlyArgument<Args> && ...)
  R reader(Args&&... args) const {
    return R(db_, static_cast<Args&&>(args)...);
  }
  // A reserved slot under the reader's purpose (so that `reserved::<slot>.read(c.view)` reads it).
  template <class Db = state::StateDb>
  auto read_reserved_slot(std::string_view slot, std::string_view purpose) const {
    return static_cast<const Db&>(db_).read_reserved_slot(slot, purpose);
  }
  template <class Db = state::StateDb>
  auto read_reserved_slot_value(std::string_view slot, std::string_view purpose) const {
    return static_cast<const Db&>(db_).read_reserved_slot_value(slot, purpose);
  }

 private:
  const state::StateDb& db_;
  const Staging& staging_;
};

// Everything an apply sees: the transaction's view of the store (read-only, the one way to
// it), the sender's working copy (debited and credited in place, staged by the driver at the
// end), the staging handle, the action's site and transaction, the engine's sealed figures and
// test switches (plain values), and what the families keep on the engine between transactions
// (FamilyMemos). The last two are null only where a frame runs without an engine: its own
// tests and benchmarks. Nothing here reaches the engine itself: its store, its latches and
// its readers of stored switches are not a handler's.
struct VerbCtx {
  // Its sender, staging handle and memos stay mutable through a const context, so a read is
  // never handed one (detail::WritesThroughConst).
  using tesmir_writes_through_const = void;

  VerbCtx(const state::StateDb& db, records::Account& sender, Staging& staging, const VerbSite& site,
          const EngineFigures* figures, FamilyMemos* memos, const Transaction& tx, const Action& action)
      : view(db, staging),
        sender(sender),
        staging(staging),
        site(site),
        figures(figures),
        memos(memos),
        tx(tx),
        action(action) {}
  View view;
  records::Account& sender;
  Staging& staging;
  const VerbSite& site;
  const EngineFigures* figures;
  FamilyMemos* memos;
  const Transaction& tx;
  const Action& action;
};

using VerbHandler = VerbResult (*)(const VerbCtx&);

// One verb of a family: the ordinal it serves and the handler the frame calls.
struct VerbBinding {
  std::uint32_t ordinal;
  VerbHandler handler;
};

// A family's rows.
struct VerbRows {
  const VerbBinding* rows = nullptr;
  std::size_t size = 0;
  template <std::size_t N>
  VerbRows(const VerbBinding (&a)[N]) : rows(a), size(N) {}  // NOLINT(google-explicit-constructor)
  const VerbBinding* begin() const { return rows; }
  const VerbBinding* end() const { return rows + size; }
};

// The ordinal of a payload type (one definition per verb, beside the verb table).
template <class A>
std::uint32_t payload_ordinal();
// The ordinal and verb name of an action (for the rows that serve several ordinals).
std::uint32_t action_ordinal(const Action& action);
std::string_view action_verb_name(const Action& action);

namespace detail {
// `Act` and `Err` are the action and error types, named through parameters so that this
// header needs only their declarations; the frame hands the action and the binding unwraps
// its payload.
template <class A, auto apply, class Act = Action, class Err = TesmirError>
std::expected<void, Err> applied(const VerbCtx& c) {
  const Act& action = c.action;
  return apply(c, *action.template get_if<A>());
}
template <class A, auto preflight, auto apply, class Act = Action, class Err = TesmirError>
std::expected<void, Err> preflighted(const VerbCtx& c) {
  const Act& action = c.action;
  const A& payload = *action.template get_if<A>();
  if (auto r = preflight(payload); !r) return r;
  return apply(c, payload);
}
}  // namespace detail

// The row of verb A: `apply(const VerbCtx&, const A&)`.
template <class A, auto apply>
VerbBinding bind() {
  return VerbBinding{payload_ordinal<A>(), &detail::applied<A, apply>};
}
// The row of a verb whose leading refusals need only the action: the pure
// `preflight(const A&)`, then `apply`.
template <class A, auto preflight, auto apply>
VerbBinding bind() {
  return VerbBinding{payload_ordinal<A>(), &detail::preflighted<A, preflight, apply>};
}

}  // namespace tesmir::engine
