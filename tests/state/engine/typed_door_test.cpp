// What a handler and a sweep are handed says by its type what they may do, so that the doors
// hold whoever writes against them: the engine's figures are plain values that reach no store,
// latch or cache and convert back to no engine; a read takes nothing it can change however it
// is wrapped, and runs no code of its caller's; and a reader is built from nothing the caller
// could change. (The handles name no family's operation: TypedDoorStaging, with the timelocks.)
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::testing {
namespace typed_door_cases {
namespace {

// ---------------------------------------------------------------- the engine's figures

// What a handler was able to do with the engine it was handed, written over `e` as a handler
// would write it: a debit beside the staging handle (which drops the deferred send the handle
// would have staged), the supply halt raised from a read, and the engine's readers of stored
// switches beside the view.
template <class E>
constexpr bool debits_beside_the_staging = requires(const E& e, records::Account& a, const state::DebitRoute& r) {
  state::debit_with_funding_policy(e.db(), a, Balance{5}, r);
};
template <class E>
constexpr bool raises_a_latch = requires(const E& e) { e.latches().apply_latched = true; } ||
                                requires(const E& e) { e.shared_latches(); } ||
                                requires(const E& e) { e.ledger_writes(); };
template <class E>
constexpr bool reads_beside_the_view = requires(const E& e) { e.halt_in_effect(Timestamp{}); } ||
                                       requires(const E& e) { e.lock_transition_model_active(Timestamp{}); } ||
                                       requires(const E& e) { e.required_pow_difficulty(std::span<const TxId>{}); } ||
                                       requires(const E& e) { e.epoch_at(Timestamp{}); } ||
                                       requires(const E& e) { e.is_verb_disabled(std::string_view{}); } ||
                                       requires(const E& e) { e.read_slot_claim(std::string_view{}); } ||
                                       requires(const E& e) { e.meta_u128_or(std::string_view{}, u128{0}); } ||
                                       requires(const E& e) { e.load_contract_kinds(); };
template <class E>
constexpr bool reaches_a_cache = requires(const E& e) { e.memos(); } ||
                                 requires(const E& e) { e.first_notice(std::string_view{}); } ||
                                 requires(const E& e) { e.node_reward_day; } ||
                                 requires(const E& e) { e.sealed_savings_enabled; };
template <class E>
constexpr bool casts_back_to_the_engine = requires(const E& e) { static_cast<const StateEngine&>(e); } ||
                                          requires(const E* e) { static_cast<const StateEngine*>(e); } ||
                                          std::is_convertible_v<const E&, const StateEngine&>;
template <class C>
constexpr bool holds_the_engine = requires(const C& c) { c.engine; };

using HandlersFigures = std::remove_cvref_t<decltype(*std::declval<const VerbCtx&>().figures)>;
using SweepsFigures = std::remove_cvref_t<decltype(std::declval<const SweepHandle&>().figures())>;

TEST(TypedDoorFigures, AHandlerAndASweepAreHandedFiguresThatReachNoEngine) {
  // The probes find each way past the doors on the engine itself.
  static_assert(debits_beside_the_staging<StateEngine> && raises_a_latch<StateEngine> &&
                reads_beside_the_view<StateEngine> && reaches_a_cache<StateEngine>);
  // A handler holds the figures, never the engine; a sweep's handle hands out the same type.
  static_assert(!holds_the_engine<VerbCtx>);
  static_assert(std::is_same_v<HandlersFigures, EngineFigures> && std::is_same_v<SweepsFigures, EngineFigures>);
  static_assert(!debits_beside_the_staging<EngineFigures>);
  static_assert(!raises_a_latch<EngineFigures>);
  static_assert(!reads_beside_the_view<EngineFigures>);
  static_assert(!reaches_a_cache<EngineFigures>);
  static_assert(!casts_back_to_the_engine<EngineFigures>);
  // What either holds is a copy, which lies inside no engine: not even a C-style cast of it,
  // which ignores the engine's private base, reaches one.
  static_assert(!std::is_reference_v<decltype(std::declval<const StateEngine&>().figures())>);
  static_assert(!std::is_reference_v<decltype(std::declval<const SweepHandle&>().figures())>);
  // Plain values: nothing in their field list reaches anything mutable or runs code, and a
  // read may be handed them.
  static_assert(std::is_aggregate_v<EngineFigures> && std::is_copy_constructible_v<EngineFigures>);
  static_assert(!detail::changes_through<const EngineFigures&>());
  SUCCEED();
}

// ---------------------------------------------------------------- reads, however wrapped

// A read over one parameter of type P, and whether the view calls it with an argument of that
// type (moved in when P is a value).
template <class P>
Result<int> taking(const state::StateDb&, P) {
  return 0;
}
template <class P>
constexpr bool view_reads = requires(const View& v, P&& p) { v.template read<&taking<P>>(static_cast<P&&>(p)); };

// Records whose fields the trait walks.
struct HoldsAnAccount {
  records::Account* account = nullptr;
  TESMIR_FIELDS(HoldsAnAccount, account)
};
struct HoldsAConstAccount {
  const records::Account* account = nullptr;
  TESMIR_FIELDS(HoldsAConstAccount, account)
};
struct HoldsACallback {
  std::function<void()> run;
  TESMIR_FIELDS(HoldsACallback, run)
};
struct HoldsItself {
  std::vector<HoldsItself> children;
  std::optional<std::string> name;
  TESMIR_FIELDS(HoldsItself, children, name)
};
struct CallsBack {
  void operator()() const {}
};
using Closure = decltype([](records::Account& a) { a.balance = 0; });
// Generic closures and overloaded call operators, which name no single call operator.
using GenericClosure = decltype([](auto&&...) {});
using GenericClosureOverAnLvalue = decltype([](auto& a) { a.balance = 0; });
struct CallsBackTwoWays {
  void operator()(int) const {}
  void operator()(records::Account& a) const { a.balance = 0; }
};
// Deleters, which run when a pointer to const is let go, inside the read that holds it: one
// over the sender's working copy that debits it, one that holds nothing and writes elsewhere.
struct DebitsTheSender {
  records::Account* sender = nullptr;
  void operator()(const records::Account* a) const {
    if (sender) sender->balance -= 1;
    delete a;
  }
};
inline int frees_counted = 0;
struct CountsAsItFrees {
  void operator()(const int* p) const {
    ++frees_counted;
    delete p;
  }
};

// Plain aggregates, which list no fields: the trait walks what they declare.
struct PlainHoldsAnAccount {
  records::Account* account;
};
struct PlainHoldsTheSender {
  std::string note;
  records::Account& sender;
};
struct PlainHoldsTheStaging {
  int n;
  Staging* staging;
};
struct PlainHoldsAPlainOne {
  std::optional<int> n;
  PlainHoldsAnAccount inner;
};
struct PlainHoldsACallback {
  std::unique_ptr<const int> owned;
  std::function<void()> run;
};
struct PlainDerived : PlainHoldsAnAccount {};
struct AMemo {
  using tesmir_family_memo = AMemo;
  int n = 0;
};
struct PlainHoldsValues {
  std::optional<int> n;  // an optional of a scalar, whose conversion ties with its constructor
  std::unique_ptr<const records::Account> owned;  // move-only
  const records::Account* account;
  const records::Account& sender;
  std::vector<std::string> names;
};

TEST(TypedDoorReads, AReadTakesNothingItCanChangeHoweverItIsWrapped) {
  // A reference wrapper, a smart pointer or a span of something mutable.
  static_assert(!view_reads<std::reference_wrapper<records::Account>>);
  static_assert(!view_reads<std::reference_wrapper<Staging>>);
  static_assert(!view_reads<std::shared_ptr<records::Account>>);
  static_assert(!view_reads<std::unique_ptr<records::Account>>);
  static_assert(!view_reads<std::weak_ptr<records::Account>>);
  static_assert(!view_reads<std::shared_ptr<std::uint8_t[]>>);
  // A tuple, pair, optional, variant, array or container holding one, at any depth.
  static_assert(!view_reads<std::tuple<int, records::Account&>>);
  static_assert(!view_reads<std::tuple<std::string, records::Account*>>);
  static_assert(!view_reads<std::pair<std::string, std::span<std::uint8_t>>>);
  static_assert(!view_reads<std::optional<records::Account*>>);
  static_assert(!view_reads<Result<records::Account*>>);
  static_assert(!view_reads<std::variant<int, std::shared_ptr<records::Account>>>);
  static_assert(!view_reads<std::array<records::Account*, 2>>);
  static_assert(!view_reads<std::vector<records::Account*>>);
  static_assert(!view_reads<std::map<std::string, records::Account*>>);
  static_assert(!view_reads<const std::optional<std::tuple<int, std::reference_wrapper<Staging>>>&>);
  // An iterator or a view over mutable elements, which hands them out however it is held.
  static_assert(!view_reads<std::vector<records::Account>::iterator>);
  static_assert(!view_reads<std::back_insert_iterator<std::vector<int>>>);
  static_assert(!view_reads<std::ranges::ref_view<std::vector<records::Account>>>);
  static_assert(!view_reads<std::pair<std::vector<int>::iterator, std::vector<int>::iterator>>);
  // A record whose fields hold one, by value or through const.
  static_assert(!view_reads<HoldsAnAccount>);
  static_assert(!view_reads<const HoldsAnAccount&>);
  static_assert(!view_reads<std::vector<HoldsAnAccount>>);
  // A plain aggregate whose fields hold one, however deep.
  static_assert(!view_reads<PlainHoldsAnAccount>);
  static_assert(!view_reads<const PlainHoldsTheSender&>);
  static_assert(!view_reads<PlainHoldsTheStaging>);
  static_assert(!view_reads<const PlainHoldsAPlainOne&>);
  static_assert(!view_reads<PlainHoldsACallback>);
  static_assert(!view_reads<PlainDerived>);
  static_assert(!view_reads<std::optional<PlainHoldsAnAccount>>);
  // A handle whose const face writes: the sweep's, the engine, and a handler's own context,
  // whose sender and staging handle stay mutable through const.
  static_assert(!view_reads<const SweepHandle&>);
  static_assert(!view_reads<const StateEngine&>);
  static_assert(!view_reads<const StateEngine*>);
  static_assert(!view_reads<const VerbCtx&>);
  static_assert(!view_reads<std::reference_wrapper<const VerbCtx>>);
  static_assert(!view_reads<const SweepArgs&>);
  // An any, which may hold any of these.
  static_assert(!view_reads<std::any>);

  // What stays a read: the same forms over const, and values.
  static_assert(view_reads<std::reference_wrapper<const records::Account>>);
  static_assert(view_reads<std::shared_ptr<const records::Account>>);
  static_assert(view_reads<std::unique_ptr<const records::Account>>);
  static_assert(view_reads<std::span<const records::Account>>);
  static_assert(view_reads<std::tuple<int, const records::Account&, std::string>>);
  static_assert(view_reads<std::variant<int, const records::Account*>>);
  static_assert(view_reads<std::optional<std::vector<std::string>>>);
  static_assert(view_reads<std::map<std::string, std::vector<std::uint8_t>>>);
  static_assert(view_reads<std::vector<records::Account>::const_iterator>);
  static_assert(view_reads<std::ranges::ref_view<const std::vector<records::Account>>>);
  static_assert(view_reads<std::string_view>);
  static_assert(view_reads<Result<const records::Account*>>);
  static_assert(view_reads<Result<void>>);
  static_assert(view_reads<HoldsAConstAccount>);
  static_assert(view_reads<PlainHoldsValues>);
  static_assert(view_reads<const PlainHoldsValues&>);
  static_assert(view_reads<records::Account>);
  static_assert(view_reads<const records::Account&>);
  static_assert(view_reads<std::vector<records::Account>>);
  static_assert(view_reads<HoldsItself>);  // a record that holds itself is looked into once
  static_assert(view_reads<const EngineFigures&>);
  // What a family keeps on its engine is the engine's memory of the state, never the state.
  static_assert(view_reads<Memo<AMemo>>);
  SUCCEED();
}

TEST(TypedDoorReads, AReadRunsNoCodeOfItsCallers) {
  static_assert(!view_reads<Result<int> (*)(int)>);
  static_assert(!view_reads<void (&)()>);
  static_assert(!view_reads<bool (EngineFigures::*)() const>);
  static_assert(!view_reads<const std::function<bool(int)>&>);
  static_assert(!view_reads<std::move_only_function<void()>>);
  static_assert(!view_reads<Closure>);
  static_assert(!view_reads<GenericClosure>);
  static_assert(!view_reads<GenericClosureOverAnLvalue>);
  static_assert(!view_reads<CallsBackTwoWays>);
  static_assert(!view_reads<CallsBack>);
  static_assert(!view_reads<HoldsACallback>);
  static_assert(!view_reads<std::optional<std::function<void()>>>);
  SUCCEED();
}

// The forms a handler would write over its context.
template <class P>
constexpr bool reads_the_sender_wrapped = requires(const VerbCtx& c) {
  c.view.template read<&taking<P>>(std::ref(c.sender));
};
struct BuiltFrom {
  template <class... T>
  BuiltFrom(const state::StateDb&, T&&...) {}
};
template <class A>
constexpr bool view_builds = requires(const View& v, A&& a) { v.template reader<BuiltFrom>(static_cast<A&&>(a)); };
template <class R>
constexpr bool builds_over_the_senders_address = requires(const VerbCtx& c) { c.view.template reader<R>(&c.sender); };
template <class R>
constexpr bool builds_over_the_staging = requires(const VerbCtx& c) { c.view.template reader<R>(std::ref(c.staging)); };
template <class R>
constexpr bool builds_over_the_senders_copy = requires(const VerbCtx& c) {
  c.view.template reader<R>(std::cref(c.sender));
};

TEST(TypedDoorReads, TheViewBuildsAReaderOnlyFromWhatItCannotChange) {
  static_assert(!reads_the_sender_wrapped<std::reference_wrapper<records::Account>>);
  static_assert(reads_the_sender_wrapped<std::reference_wrapper<const records::Account>>);
  static_assert(!builds_over_the_senders_address<BuiltFrom>);
  static_assert(!builds_over_the_staging<BuiltFrom>);
  static_assert(builds_over_the_senders_copy<BuiltFrom>);
  static_assert(!view_builds<PlainHoldsTheStaging>);
  static_assert(!view_builds<std::any>);
  static_assert(!view_builds<const VerbCtx&>);
  static_assert(!view_builds<GenericClosure>);
  static_assert(!view_builds<Staging&>);
  static_assert(!view_builds<records::Account*>);
  static_assert(!view_builds<std::shared_ptr<records::Account>>);
  static_assert(!view_builds<std::tuple<records::Account&>>);
  static_assert(!view_builds<HoldsAnAccount>);
  static_assert(!view_builds<Closure>);
  static_assert(!view_builds<const SweepHandle&>);
  static_assert(view_builds<const records::Account*>);
  static_assert(view_builds<std::reference_wrapper<const Staging>>);
  static_assert(view_builds<const std::string&>);
  static_assert(view_builds<std::string>);
  static_assert(view_builds<records::Account>);
  SUCCEED();
}

// A pointer to const whose deleter is not the standard's runs that code as the read lets it go
// (a deleter over the sender's working copy debited it, through a pointer to const); the
// standard's deleter frees and does nothing else.
TEST(HouseInOrderReadCheck, APointerToConstWhoseDeleterIsNotTheStandardsIsRefused) {
  static_assert(!view_reads<std::unique_ptr<const records::Account, DebitsTheSender>>);
  static_assert(!view_reads<std::unique_ptr<const int, CountsAsItFrees>>);
  static_assert(!view_reads<std::unique_ptr<const int, void (*)(const int*)>>);
  static_assert(!view_reads<std::optional<std::unique_ptr<const records::Account, DebitsTheSender>>>);
  static_assert(!view_builds<std::unique_ptr<const records::Account, DebitsTheSender>>);
  static_assert(view_reads<std::unique_ptr<const records::Account>>);
  static_assert(view_reads<std::unique_ptr<const int[]>>);
  static_assert(view_builds<std::unique_ptr<const records::Account>>);
  SUCCEED();
}

}  // namespace
}  // namespace typed_door_cases
}  // namespace tesmir::engine::testing
