// A read takes nothing it can change, and a write says so. The view calls no function with a
// mutable parameter; value leaves and reaches an account through the staging handle's named
// writes, which keep their lists to themselves; the engine's stored switches and roots are
// reads of the view, never questions put to the engine (a handler holds none:
// TypedDoorFigures); and a sweep writes the rows it names, each through its store's journaled
// write, with no raw write of any tree.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/action.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/breaker_memo.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/promises/scheduled_promises.hpp"
#include "state/stores/raw_values.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine::testing {
namespace one_door_reads_cases {
namespace {

// Asks whether `v.read<Fn>(a...)` compiles on a const View with these argument types; nothing is
// ever run. A refusal gives false, not a build error, as long as the view states it as a
// constraint or in its signature. An error raised inside the body of `read` would not be seen
// here.
template <auto Fn, class... Args>
constexpr bool view_reads = requires(const View& v, Args... a) { v.template read<Fn>(a...); };

// Reads of every parameter form the view takes, and the forms it refuses.
Result<int> by_value(const state::StateDb&, int, std::string) { return 0; }
// The const stands on what is reached (the account, the pointee, the span's elements), so none of
// the three handles can write through to its target.
Result<int> by_const(const state::StateDb&, const records::Account&, const records::Account*,
                     std::span<const std::uint8_t>) {
  return 0;
}
// Two callback forms: a bare function pointer, and a std::function behind a const reference. That
// const does not help, since calling a const std::function still runs its target.
Result<int> with_a_callback(const state::StateDb&, Result<int> (*)(int&), const std::function<bool(int&&)>&) {
  return 0;
}
Result<int> into_a_reference(const state::StateDb&, records::Account&) { return 0; }
Result<int> into_a_pointer(const state::StateDb&, std::vector<records::TypeKRecord>*) { return 0; }
Result<int> into_a_span(const state::StateDb&, std::span<std::uint8_t>) { return 0; }
// An rvalue reference is mutable too: the function could empty the caller's string by moving from
// it.
Result<int> into_a_moved_value(const state::StateDb&, std::string&&) { return 0; }
Result<int> into_the_staging_handle(const state::StateDb&, Staging&) { return 0; }
// The ints are const, but the pointer in the middle is not, so the function could make the
// caller's pointer point elsewhere.
Result<int> into_a_pointer_to_a_pointer(const state::StateDb&, const int**) { return 0; }
// The accepted counterpart: each level below the parameter itself is const, so neither the ints
// nor the pointers to them can be changed.
Result<int> through_const_pointers(const state::StateDb&, const int* const*, const std::span<const int>&) { return 0; }
// Here the const fixes the pointer, not the account: `p->balance = 0` would still compile through
// it.
Result<int> into_a_const_reference_to_a_pointer(const state::StateDb&, records::Account* const&) { return 0; }
// Constness of a span is shallow: a const span of non-const bytes still hands out writable bytes.
Result<int> into_a_const_reference_to_a_span(const state::StateDb&, const std::span<std::uint8_t>&) { return 0; }
// One const level is not enough: the middle pointer is fixed, yet the account at the end of the
// chain stays writable.
Result<int> into_a_pointer_to_a_const_pointer(const state::StateDb&, records::Account* const*) { return 0; }

// The checks are made while compiling, so a view that starts to accept a mutable parameter breaks
// the build instead of failing a run; the body has nothing left to do at run time.
TEST(OneDoorReads, TheViewRefusesAFunctionThatTakesAnythingMutable) {
  static_assert(view_reads<&by_value, int, std::string>);
  static_assert(view_reads<&by_const, records::Account, const records::Account*, std::span<const std::uint8_t>>);
  // A member of the store is never a read of the view, even one that only reads (View::meta is).
  static_assert(!view_reads<&state::StateDb::get_meta, std::string_view>);
  // The argument is one a direct call would take, so the false comes from the view's rule and not
  // from a mismatch of types.
  static_assert(!view_reads<&into_a_reference, records::Account&>);
  static_assert(!view_reads<&into_a_pointer, std::vector<records::TypeKRecord>*>);
  static_assert(!view_reads<&into_a_span, std::span<std::uint8_t>>);
  static_assert(!view_reads<&into_a_moved_value, std::string>);
  static_assert(!view_reads<&into_the_staging_handle, Staging&>);
  static_assert(!view_reads<&into_a_pointer_to_a_pointer, const int**>);
  // A const handle to something mutable still changes it.
  static_assert(view_reads<&through_const_pointers, const int* const*, std::span<const int>>);
  static_assert(!view_reads<&into_a_const_reference_to_a_pointer, records::Account*>);
  static_assert(!view_reads<&into_a_const_reference_to_a_span, std::span<std::uint8_t>>);
  static_assert(!view_reads<&into_a_pointer_to_a_const_pointer, records::Account* const*>);
  // A callback runs the caller's code, which may change anything: a read is handed none.
  static_assert(!view_reads<&with_a_callback, Result<int> (*)(int&), std::function<bool(int&&)>>);
  static_assert(!view_reads<&state::StateDb::put_meta, std::string_view, state::ByteView>);
  // The debit, which changes the account it is given, is not a read, whatever it reads.
  static_assert(!view_reads<&state::debit_with_funding_policy, records::Account&, Balance, state::DebitRoute>);
  // Nor the frame's breaker check with the memo it fills.
  static_assert(!view_reads<&check_breaker_gates, Action, Timestamp, BreakerMemo*>);
  SUCCEED();
}

// Its constructor can be called with a store and a staging handle, so a refusal to build it has to
// come from the view.
struct ReaderOverTheStaging {
  ReaderOverTheStaging(const state::StateDb&, Staging&) {}
};
struct ReaderOverAName {
  ReaderOverAName(const state::StateDb&, const std::string&) {}
};
// The cast keeps the value category named by A: `const std::string&` and `Staging&` arrive as
// lvalues, a plain `std::string` as an rvalue. Without it, the named parameter would be an lvalue
// each time and the temporary case would go untested.
template <class R, class A>
constexpr bool view_builds = requires(const View& v, A&& a) { v.template reader<R>(static_cast<A&&>(a)); };

TEST(OneDoorReads, TheViewBuildsAReaderOnlyOverWhatItCannotChange) {
  static_assert(view_builds<ReaderOverAName, const std::string&>);
  static_assert(view_builds<ReaderOverAName, std::string>);
  static_assert(!view_builds<ReaderOverTheStaging, Staging&>);
  SUCCEED();
}

// The four probes are joined with "or", so one false result proves that none of these calls
// compiles on a const engine. E must be a template parameter: with a concrete type, a missing
// member would be a build error instead of false.
template <class E>
constexpr bool engine_answers_the_store = requires(const E& e) { e.loan_chargeoff_enabled(); } ||
                                          requires(const E& e) { e.node_reward_per_wallet_share_cap_bps(); } ||
                                          requires(const E& e) { e.resolve_reserved_slot(std::string_view{}); } ||
                                          requires(const E& e) { e.contract_kind_name(0u); };

TEST(OneDoorReads, TheEnginesStoredSwitchesAndRootAreReadsOfTheView) {
  static_assert(view_reads<&genesis_params_root>);
  static_assert(view_reads<&loan_chargeoff_enabled>);
  static_assert(view_reads<&node_reward_per_wallet_share_cap_bps>);
  static_assert(view_reads<&resolved_reserved_slot, std::string_view>);
  static_assert(view_reads<&contract_kind_name, std::uint32_t>);
  static_assert(!engine_answers_the_store<StateEngine>);
  SUCCEED();
}

// Probes a non-const handle, the most permissive form, so access offered to mutable callers would
// be caught as well. The last probe tests assignment to a field, the others a call.
template <class S>
constexpr bool lends_its_lists = requires(S& s) { s.template pending<records::TypeKRecord>(); } ||
                                 requires(S& s) { s.staged_accounts_mut(); } ||
                                 requires(S& s) { s.breaker_memo(); } ||
                                 requires(S& s) { s.free_faucet_claim = FreeFaucetClaim{}; };
template <class R>
constexpr bool route_carries_a_list = requires(R& r) { r.pending; };

// Each account made here has the same id, so a test that needs two must change one. Protection
// stays enabled even with a delay of 0; the delay alone is what turns deferral off.
records::Account protected_account(std::uint64_t delay, Balance balance) {
  records::Account a;
  a.account_id.bytes.fill(1);
  a.balance = balance;
  a.type_k_enabled = true;
  a.type_k_delay_secs = delay;
  return a;
}

TEST(OneDoorWrites, TheStagingHandleStagesWhatItsDebitDefersAndLendsNoList) {
  static_assert(!lends_its_lists<Staging>);
  static_assert(std::is_const_v<std::remove_pointer_t<decltype(Staging::KindEntry::list)>>);
  static_assert(!route_carries_a_list<state::debit_route::TypeK>);
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  state::debit_route::TypeK route;
  route.tx_id.bytes.fill(9);
  route.recipient.bytes.fill(2);
  route.now = 1000;
  // The lookup yields a pointer that may be null when no record of the kind is staged; that counts
  // as zero.
  const auto staged_sends = [](const Staging& s) {
    const auto* l = s.pending_if<records::TypeKRecord>();
    return l ? l->size() : 0u;
  };
  const struct {
    const char* what;
    std::uint64_t delay;
    Balance balance, amount;
    bool ok, deferred;
    Balance after;
  } cases[] = {
      {"a protected account: deferred and staged", 3600, 100, 40, true, true, 60},
      {"Protected Send off: paid at once, nothing staged", 0, 100, 40, true, false, 60},
      {"short: refused, nothing staged, the account as it was", 3600, 30, 40, false, false, 30},
  };
  // The handle and the account are new for each case, so a send staged by one case can't be
  // counted in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Staging s(*db);
    records::Account a = protected_account(c.delay, c.balance);
    auto r = s.debit_with_funding_policy(a, c.amount, route);
    ASSERT_EQ(r.has_value(), c.ok);
    // The result has two layers: an error means the debit was refused, while the bool inside tells
    // a deferred send from one paid at once. It may be read only when there is no error.
    if (c.ok) {
      EXPECT_EQ(*r, c.deferred);
    }
    // The balance drops at once whether or not the send is deferred: 100 - 40 = 60 in both paid
    // cases. With 30 against 40 the debit fails and 30 remains.
    EXPECT_EQ(a.balance, c.after);
    EXPECT_EQ(staged_sends(s), c.deferred ? 1u : 0u);
    if (c.deferred) {
      const records::TypeKRecord& k = s.pending_if<records::TypeKRecord>()->front();
      EXPECT_EQ(k.record_id, state::type_k_record_id(route.tx_id, route.action_index));
      EXPECT_EQ(k.amount_velkins, c.amount);
      // The settling time is the route's time plus the account's delay: 1000 + 3600 = 4600.
      EXPECT_EQ(k.settle_at, 4600u);
    }
  }

  // A copy staged again takes the place of every copy of that account staged before it.
  Staging s(*db);
  records::Account pool = protected_account(0, 5);
  records::Account other = protected_account(0, 7);
  // Needs its own id, or the restaging below would treat it as another copy of the pool.
  other.account_id.bytes.fill(3);
  s.stage_account_at_end(pool);
  s.stage_account_at_end(other);
  pool.balance = 6;
  s.stage_account_at_end(pool);
  pool.balance = 11;
  // Balances 5, 7 and 6 were staged in that order. Restaging the pool at 11 drops its 5 and 6 and
  // appends the new copy, which leaves 7, then 11.
  s.restage_account_at_end(pool);
  // An assertion that stops the test, because the next lines index both entries.
  ASSERT_EQ(s.staged_accounts().size(), 2u);
  EXPECT_EQ(s.staged_accounts()[0].balance, 7u);
  EXPECT_EQ(s.staged_accounts()[1].balance, 11u);
}

// Asks for the three raw writes, each of which would take a tree and a key of the caller's choice;
// one match is enough to make it true.
template <class S>
constexpr bool writes_any_row = requires(const S& s) { s.remove_row_now(state::Tree::meta, state::ByteView{}); } ||
                                requires(const S& s) { s.journal_row_now(state::Tree::meta, state::ByteView{}); } ||
                                requires(const S& s, const state::AtomicTransform& t) {
                                  s.atomic_transition_now(state::Tree::meta, state::ByteView{}, t,
                                                          std::span<const state::AtomicDelta>{});
                                };
// The handle is const here, so a named write must be callable through a const SweepHandle.
template <auto Fn, class... Args>
constexpr bool sweep_writes = requires(const SweepHandle& s, Args... a) { s.template write_now<Fn>(a...); };
using Deltas = std::span<const state::AtomicDelta>;

// Arguments follow each store write's own shape: the four transitions take an id, a transform and
// deltas; executing a draw request takes a byte key and deltas; the two removals take just a key.
TEST(OneDoorWrites, ASweepWritesTheRowsItNamesAndNoRawRow) {
  static_assert(!writes_any_row<SweepHandle>);
  static_assert(sweep_writes<&state::transition_loan, Bytes32, state::AtomicTransform, Deltas>);
  static_assert(sweep_writes<&state::transition_friendly_loan, Bytes32, state::AtomicTransform, Deltas>);
  static_assert(sweep_writes<&state::transition_scheduled_promise, Bytes32, state::AtomicTransform, Deltas>);
  static_assert(sweep_writes<&state::transition_conditional, Bytes32, state::AtomicTransform, Deltas>);
  static_assert(sweep_writes<&state::execute_pending_drawrequest, state::ByteView, Deltas>);
  static_assert(sweep_writes<&state::drop_pending_drawrequest, state::ByteView>);
  static_assert(sweep_writes<&state::remove_relic_expiry_entry, state::ByteView>);
  SUCCEED();
}

}  // namespace
}  // namespace one_door_reads_cases
}  // namespace tesmir::engine::testing
