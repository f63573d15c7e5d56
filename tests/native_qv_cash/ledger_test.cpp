// The invariants of a deed ledger, over hand-made shapes: each field a check compares,
// changed by one, gives that check's error.
#include <gtest/gtest.h>

#include <functional>

#include "native_qv_cash/cash_fixture.hpp"

namespace tesmir::native_qv_cash {
namespace {

using namespace testing;

// The parts come from a function, so each case starts from a fresh ledger and no edit leaks into
// the next.
struct Case {
  const char* name;
  std::function<LedgerParts()> build;
  std::optional<Error> want;  // none: the check passes
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // from_parts takes the shape as it is and check judges it, which is what lets a broken ledger
    // be built at all.
    auto r = Ledger::from_parts(c.build()).check();
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : error_name(r.error()));
    } else if (r) {
      ADD_FAILURE() << c.name << ": passed, want " << error_name(*c.want);
    } else {
      // Comparing names rather than enum values makes a mismatch readable in the test output.
      EXPECT_EQ(error_name(r.error()), error_name(*c.want)) << c.name;
    }
  }
}

// Starts from two valid ledgers, one unfunded and one from the planner, and breaks one rule at a
// time. Where a single edit would trip a second rule, the related field moves too: original
// principal and cash are both set to 0, so cash still does not exceed the original.
TEST(NativeQvDeedLedger, ShapeAndAmountChecks) {
  const auto unfunded = [] { return empty_ledger().parts(); };
  const auto funded = [] { return funded_ledger().parts(); };
  // The edits sit right at the limits: cash of 501 against an original 500, a last execution at 99
  // against funding at 100, and a binding time of 99 where funding without a delay requires 100.
  run({
      {"the empty ledger", unfunded, std::nullopt},
      {"unfunded at revision 1", [&] { auto p = unfunded(); p.revision = 1; return p; }, Error::InvalidState},
      {"unfunded with a funding time", [&] { auto p = unfunded(); p.binding_at = 5; return p; }, Error::InvalidState},
      {"zero deed id", [&] { auto p = unfunded(); p.identity.deed_id = {}; return p; }, Error::ZeroIdentity},
      {"4097 purchases",
       [&] {
         auto p = unfunded();
         // Two key bytes keep the ids distinct past 255: i = 256 gives 0, 1 and i = 4096 gives 0,
         // 16. The purchases are otherwise blank and the ledger is unfunded, so getting
         // RecordLimit shows that the count is checked before the contents.
         for (unsigned i = 0; i < MAX_PURCHASES + 1; ++i) {
           Id k{};
           k[0] = static_cast<std::uint8_t>(i);
           k[1] = static_cast<std::uint8_t>(i >> 8);
           p.purchases.emplace(k, Purchase{});
         }
         return p;
       },
       Error::RecordLimit},
      {"the planned funded ledger", funded, std::nullopt},
      {"principal cash above the original", [&] { auto p = funded(); p.principal_cash += 1; return p; },
       Error::InvalidState},
      {"no original principal",
       [&] { auto p = funded(); p.original_principal = p.principal_cash = 0; return p; }, Error::InvalidState},
      {"funded at revision 0", [&] { auto p = funded(); p.revision = 0; return p; }, Error::InvalidState},
      {"no last execution", [&] { auto p = funded(); p.last_execution.reset(); return p; }, Error::InvalidState},
      {"last execution before funding",
       [&] { auto p = funded(); p.last_execution->chain_time = 99; return p; }, Error::InvalidState},
      {"zero beneficiary", [&] { auto p = funded(); p.grant->beneficiary = {}; return p; }, Error::ZeroIdentity},
      {"zero funding id", [&] { auto p = funded(); p.funded_at->id = {}; return p; }, Error::ZeroIdentity},
      {"single clock without a binding time", [&] { auto p = funded(); p.binding_at.reset(); return p; },
       Error::InvalidState},
      {"binding time unequal to the funding without a delay",
       [&] { auto p = funded(); *p.binding_at -= 1; return p; }, Error::InvalidState},
  });
}

// The delayed-funding record repeats facts the ledger also holds, and the check compares the two
// copies. Most edits change one copy only. To reach a rule about the binding time itself, both
// copies must change together, or the mismatch would be reported instead.
TEST(NativeQvDeedLedger, DelayedFundingProvenanceMatchesFieldByField) {
  const auto base = [] { return protected_parts(); };
  // Setting both binding times to 10 makes them equal to the intent's time, which gives
  // InvalidTime because binding must come strictly later. A binding at -1 is also earlier than the
  // intent, yet gives InvalidState, so the ledger's own range check comes first.
  run({
      {"the delayed funding", base, std::nullopt},
      {"binding of another deed", [&] { auto p = base(); p.protected_funding->identity.deed_id = id(99); return p; },
       Error::InvalidState},
      {"sender not the grantor", [&] { auto p = base(); p.protected_funding->sender = id(99); return p; },
       Error::InvalidState},
      {"recipient not the beneficiary", [&] { auto p = base(); p.protected_funding->recipient = id(99); return p; },
       Error::InvalidState},
      {"amount not the principal", [&] { auto p = base(); p.protected_funding->amount += 1; return p; },
       Error::InvalidState},
      {"binding time not the ledger's", [&] { auto p = base(); p.protected_funding->binding_at += 1; return p; },
       Error::InvalidState},
      {"original execution is the funding",
       [&] { auto p = base(); p.protected_funding->original_execution.id = p.funded_at->id; return p; },
       Error::InvalidState},
      {"bound at maturity", [&] { auto p = base(); p.grant->maturity = 50; return p; }, Error::InvalidState},
      {"funded before binding",
       [&] { auto p = base(); p.funded_at->chain_time = 49; p.last_execution = p.funded_at; return p; },
       Error::InvalidState},
      {"negative binding time",
       [&] { auto p = base(); p.binding_at = -1; p.protected_funding->binding_at = -1; return p; },
       Error::InvalidState},
      {"zero protected record", [&] { auto p = base(); p.protected_funding->protected_record_id = {}; return p; },
       Error::ZeroIdentity},
      {"bound no later than its intent",
       [&] { auto p = base(); p.binding_at = 10; p.protected_funding->binding_at = 10; return p; },
       Error::InvalidTime},
  });
}

// The two-clock plan inside a ledger is rebuilt from an edited binding or clock.
LedgerParts with_clocked(const std::function<void(ClockedSuspenseBinding&, FundingClock&)>& f) {
  LedgerParts p = clocked_parts();
  ClockedSuspenseBinding b = clocked_binding();
  FundingClock c = processing_clock();
  f(b, c);
  p.clocked_protected_funding = ok(ClockedSuspenseReleasePlan::prepare(b, c));
  return p;
}

// Each case pairs a valid release with a ledger it does not belong to. The funding time of 201 is
// copied into the last execution as well, so that only the comparison with the release clock's 200
// can fail.
TEST(NativeQvDeedLedger, TwoClockProvenanceMatchesFieldByField) {
  const auto base = [] { return clocked_parts(); };
  run({
      {"the two-clock funding", base, std::nullopt},
      {"a single-clock binding time too", [&] { auto p = base(); p.binding_at = 200; return p; },
       Error::InvalidState},
      {"delayed provenance too", [&] { auto p = base(); p.protected_funding = protected_parts().protected_funding; return p; },
       Error::InvalidState},
      {"binding of another deed",
       [] { return with_clocked([](auto& b, auto&) { b.identity.deed_id = id(99); }); }, Error::InvalidState},
      {"another grant", [] { return with_clocked([](auto& b, auto&) { b.grant.maturity += 1; }); },
       Error::InvalidState},
      {"amount not the principal", [] { return with_clocked([](auto& b, auto&) { b.amount += 1; }); },
       Error::InvalidState},
      {"released at another time than the funding",
       [&] { auto p = base(); p.funded_at->chain_time = 201; p.last_execution = p.funded_at; return p; },
       Error::InvalidState},
      {"original execution is the funding",
       [] { return with_clocked([](auto& b, auto&) { b.original_execution.id = id(6); }); }, Error::InvalidState},
  });
}

// Tests the release plan by itself, without a ledger around it. Two things are judged: whether the
// later clock can follow the creation clock, and whether the cancellation window has run out in
// active seconds.
TEST(NativeQvDeedLedger, TwoClockWindowsAndClocks) {
  struct ClockCase {
    const char* name;
    std::function<void(ClockedSuspenseBinding&, FundingClock&)> edit;
    std::optional<Error> want;
  };
  // With the halt ledger unchanged, active time must keep pace exactly: 100 wall seconds against
  // 130 - 40 = 90 active ones is refused. A changed commitment, id(13), allows a lag but no lead,
  // so 50 wall seconds against 100 active ones is refused too. At active time 70 the window ending
  // at 80 is still open. Maturity at 140 equals the earliest binding time, and a window ending at
  // 40 has no length, since creation is already at 40.
  const ClockCase cases[] = {
      {"released once the window has closed", [](auto&, auto&) {}, std::nullopt},
      {"still inside the window", [](auto&, auto& c) { c.wall_seconds = 130; c.active_seconds = 70; }, Error::NotDue},
      {"a later halt began", [](auto&, auto& c) { c.halt_ledger_commitment = id(13); c.is_halted = true; }, Error::Halted},
      {"active time lagging an unhalted wall clock", [](auto&, auto& c) { c.active_seconds = 130; }, Error::InvalidClock},
      {"active time outrunning the wall clock",
       [](auto&, auto& c) { c.halt_ledger_commitment = id(13); c.wall_seconds = 150; }, Error::InvalidClock},
      {"one history reference read twice differently", [](auto&, auto& c) { c.history_reference = id(10); },
       Error::InvalidClock},
      {"wall time below active time", [](auto&, auto& c) { c.wall_seconds = 139; c.halt_ledger_commitment = id(13); },
       Error::InvalidClock},
      {"zero history reference", [](auto&, auto& c) { c.history_reference = {}; }, Error::ZeroIdentity},
      {"clock policy 2", [](auto& b, auto&) { b.clock_policy_version = 2; }, Error::UnsupportedClockPolicy},
      {"created while halted", [](auto& b, auto&) { b.creation_clock.is_halted = true; }, Error::Halted},
      {"created at another time than its intent", [](auto& b, auto&) { b.original_execution.chain_time = 99; },
       Error::InvalidTime},
      {"a window that never opens", [](auto& b, auto&) { b.cancel_until_active = 40; }, Error::InvalidTime},
      {"a window that reaches maturity", [](auto& b, auto&) { b.grant.maturity = 140; }, Error::InvalidTime},
      {"zero amount", [](auto& b, auto&) { b.amount = 0; }, Error::ZeroAmount},
  };
  for (const ClockCase& c : cases) {
    // Both values are rebuilt for every case, because edit changes them in place.
    ClockedSuspenseBinding b = clocked_binding();
    FundingClock clock = processing_clock();
    c.edit(b, clock);
    auto r = ClockedSuspenseReleasePlan::prepare(b, clock);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else if (r) {
      ADD_FAILURE() << c.name << ": released, want " << error_name(*c.want);
    } else {
      EXPECT_EQ(error_name(r.error()), error_name(*c.want)) << c.name;
    }
  }
  // A halted prior reading: active time stands still until the halt ledger moves on.
  FundingClock halted{id(20), id(21), 300, 100, true};
  FundingClock later{id(22), id(21), 400, 100, true};
  EXPECT_TRUE(later.follows(halted).has_value());
  later.active_seconds = 101;
  EXPECT_EQ(later.follows(halted).error(), Error::InvalidClock);
}

// Covers the time bounds of a purchase, its ids, its resolution, and the revisions a ledger must
// keep free. A purchase cannot be reserved before the funding, after the last execution or at
// maturity, and a resolution must fall between its reservation and the last execution.
TEST(NativeQvDeedLedger, PurchasesAndExitCapacity) {
  // Revision 2 stands for the funding and one reservation; the cases with two purchases pass 3.
  const auto one = [](Purchase x, std::uint64_t revision = 2) { return purchase_parts({x}, revision); };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For the reservation at maturity the last execution moves to 1000 as well, so the purchase is
  // not refused for lying after it. The final two cases fix the reserve of revisions: with one
  // hold and cash left, three remaining revisions are enough and two are not. Without that reserve
  // the counter could run out before the money has left.
  run({
      {"one held purchase", [&] { return one(held_purchase(40)); }, std::nullopt},
      {"reserved at maturity",
       [&] { auto p = one(held_purchase(40, kGrant.maturity)); p.last_execution->chain_time = kGrant.maturity; return p; },
       Error::InvalidState},
      {"reserved before the funding", [&] { return one(held_purchase(40, 99)); }, Error::InvalidState},
      {"reserved after the last execution", [&] { return one(held_purchase(40, 201)); }, Error::InvalidState},
      {"filed under another id",
       [&] { auto p = one(held_purchase(40)); auto x = p.purchases.begin()->second; p.purchases.clear();
             p.purchases.emplace(id(90), x); return p; },
       Error::InvalidState},
      {"zero amount", [&] { return one(held_purchase(40, 150, 0)); }, Error::InvalidState},
      {"zero maker", [&] { auto x = held_purchase(40); x.terms.maker = {}; return one(x); }, Error::ZeroIdentity},
      {"one order bought twice",
       [&] { auto a = held_purchase(40); auto b = held_purchase(50); b.terms.order_commitment = a.terms.order_commitment;
             return purchase_parts({a, b}, 3); },
       Error::DuplicateOrder},
      {"delivered without evidence",
       [&] { auto x = held_purchase(40); x.status = purchase_status::Delivered{Execution{id(60), 160}, {}}; return one(x); },
       Error::ZeroIdentity},
      {"excluded before its reservation",
       [&] { auto x = held_purchase(40); x.status = purchase_status::Excluded{Execution{id(60), 149}, id(61)}; return one(x); },
       Error::InvalidState},
      {"delivered after the last execution",
       [&] { auto x = held_purchase(40); x.status = purchase_status::Delivered{Execution{id(60), 201}, id(61)}; return one(x); },
       Error::InvalidState},
      {"one hold and cash three revisions from the end", [&] { return one(held_purchase(40), kMax - 3); }, std::nullopt},
      {"one hold and cash two revisions from the end", [&] { return one(held_purchase(40), kMax - 2); },
       Error::RevisionCapacity},
  });
}

// The names stand in enumerator order, because the loop casts each index to Error: index 2 has to
// be InvalidTime. Inserting or reordering an enumerator means changing this list at the same
// place.
TEST(NativeQvDeedLedger, ErrorsDisplayAsTheirBareNames) {
  const char* names[] = {"ZeroIdentity", "ZeroAmount", "InvalidTime", "StaleState", "AlreadyFunded", "NotFunded",
                         "WrongDebitAccount", "InsufficientCash", "InsufficientRealizedCash", "NotMatured", "Matured",
                         "DuplicatePurchase", "DuplicateOrder", "UnknownPurchase", "PurchaseAlreadyResolved",
                         "RecordLimit", "RevisionCapacity", "Overflow", "InvalidState", "UnbalancedOffsets",
                         "WrongSuspenseBinding", "NotDue", "ReplayedExecution", "ConflictingFundingSources",
                         "InvalidClock", "UnsupportedClockPolicy", "Halted", "CancellationClosed"};
  // A new error without a name here stops the build instead of going untested.
  static_assert(std::size(names) == kErrorCount);
  for (std::size_t i = 0; i < kErrorCount; ++i) EXPECT_EQ(error_name(static_cast<Error>(i)), names[i]);
}

TEST(NativeQvDeedLedger, DebitPlanChecksItsFigures) {
  EXPECT_EQ(NativeDebitPlan::prepare({}, 10, 5).error(), Error::ZeroIdentity);
  EXPECT_EQ(NativeDebitPlan::prepare(id(3), 10, 0).error(), Error::ZeroAmount);
  // The arguments are account, balance and amount, so a balance of 4 cannot pay 5. The next case
  // pays 5 out of 5, which is allowed and leaves a balance of 0.
  EXPECT_EQ(NativeDebitPlan::prepare(id(3), 4, 5).error(), Error::InsufficientCash);
  auto p = ok(NativeDebitPlan::prepare(id(3), 5, 5));
  EXPECT_EQ(p.balances(), (std::pair<Amount, Amount>{5, 0}));
  // The chain domain is the zero half here; the zero deed id is covered by the shape checks.
  EXPECT_EQ(Ledger::empty(Identity{{}, id(2)}).error(), Error::ZeroIdentity);
}

}  // namespace
}  // namespace tesmir::native_qv_cash
