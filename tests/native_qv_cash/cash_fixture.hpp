/*
 * Builds ledger states by two routes and turns them into bytes. The planner route prepares a
 * debit, plans against a base ledger and takes the candidate only if that base still matches, so
 * its results obey the planner's rules. The parts route fills LedgerParts by hand, which lets a
 * test change one field before Ledger::from_parts and check see it. The shared identity, grant and
 * principal make the pieces agree with each other, and raw_snapshot writes the same parts out in
 * field order.
 */
#pragma once
// Hand-made deed ledgers for the cash tests: the planned funded and redeemed ledgers, a
// single-clock ledger with delayed-funding provenance, a two-clock ledger, and a writer of
// the stored layout that checks nothing (so that refused shapes can be put into bytes).
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "native_qv_cash/cash.hpp"
#include "native_qv_cash/snapshot.hpp"

namespace tesmir::native_qv_cash::testing {

// Repeats one byte through the whole id, so different fills give different ids and a fill of 0
// gives the zero identity that the checks refuse.
inline Id id(std::uint8_t fill) {
  Id out{};
  out.fill(fill);
  return out;
}

inline const Identity kIdentity{id(1), id(2)};
inline const GrantTerms kGrant{id(3), id(4), 1000, id(5)};
inline constexpr Amount kPrincipal = 500;

// For outcomes that must succeed: a failure is recorded under the error's name, and the value is
// then moved out. Expected refusals are compared through error() instead.
template <class T>
T ok(Outcome<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : error_name(r.error()));
  return std::move(*r);
}

inline Ledger empty_ledger() { return ok(Ledger::empty(kIdentity)); }

// Funded at time 100 by the planner: revision 1, principal 500.
inline Ledger funded_ledger(Amount amount = kPrincipal, Time at = 100) {
  // The same empty ledger serves as planning base and as the state compared at the end; funding
  // expects its revision, 0. The debit's balance equals its amount, so the account is left with
  // nothing.
  const Ledger empty = empty_ledger();
  auto debit = ok(NativeDebitPlan::prepare(kGrant.grantor, amount, amount));
  auto plan = ok(empty.prepare_funding(0, Execution{id(6), at}, kGrant, debit));
  return ok(CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), empty));
}

// Redeemed in full at maturity: revision 2, nothing left.
inline Ledger redeemed_ledger() {
  const Ledger funded = funded_ledger();
  auto plan = ok(funded.prepare_cash_redemption(1, Execution{id(7), kGrant.maturity}));
  return ok(CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), funded));
}

// A funded single-clock ledger whose funding was delayed: bound at 50, funded at 100.
inline LedgerParts protected_parts() {
  // The times must keep their order: intent at 10, binding at 50, funding at 100, maturity at
  // 1000. The record repeats the ledger's identity, parties, amount and binding time, and its
  // original execution id(8) must differ from the funding's id(6).
  LedgerParts p;
  p.identity = kIdentity;
  p.grant = kGrant;
  p.funded_at = Execution{id(6), 100};
  p.binding_at = 50;
  p.protected_funding = SuspenseBinding{kIdentity, id(7), Execution{id(8), 10}, id(9), kGrant.grantor,
                                        kGrant.beneficiary, kPrincipal, 50};
  p.original_principal = kPrincipal;
  p.principal_cash = kPrincipal;
  p.revision = 1;
  p.last_execution = p.funded_at;
  return p;
}

inline ClockedSuspenseBinding clocked_binding() {
  ClockedSuspenseBinding b;
  b.identity = kIdentity;
  b.protected_record_id = id(7);
  // The intent's time has to equal the creation clock's wall time, 100 in both.
  b.original_execution = Execution{id(8), 100};
  b.original_intent = id(9);
  b.grant = kGrant;
  b.amount = kPrincipal;
  b.clock_policy_version = PROTECTED_FUNDING_CLOCK_VERSION;
  b.creation_clock = FundingClock{id(10), id(11), 100, 40, false};
  // The window is counted in active seconds: 80 - 40 leaves 40 to run, so without a halt it closes
  // at wall time 100 + 40 = 140, which must fall before maturity.
  b.cancel_until_active = 80;  // earliest binding at wall time 140
  return b;
}
// Read after 100 unhalted seconds: the cancellation window has closed.
inline FundingClock processing_clock() { return FundingClock{id(12), id(11), 200, 140, false}; }

// A funded two-clock ledger, released at wall time 200.
inline LedgerParts clocked_parts() {
  // binding_at and protected_funding stay unset, because a two-clock ledger that also carries
  // either is refused. The funding time must equal the processing clock's wall time, 200.
  LedgerParts p;
  p.identity = kIdentity;
  p.grant = kGrant;
  p.funded_at = Execution{id(6), 200};
  p.clocked_protected_funding = ok(ClockedSuspenseReleasePlan::prepare(clocked_binding(), processing_clock()));
  p.original_principal = kPrincipal;
  p.principal_cash = kPrincipal;
  p.revision = 1;
  p.last_execution = p.funded_at;
  return p;
}

// Uses the fills n to n + 3 for purchase, maker, order and execution, so purchases in one ledger
// need values of n at least 4 apart. The casts wrap: n = 253 would make the execution id zero.
inline Purchase held_purchase(std::uint8_t n, Time reserved_at = 150, Amount amount = 50) {
  return Purchase{PurchaseTerms{id(n), id(static_cast<std::uint8_t>(n + 1)), amount, id(static_cast<std::uint8_t>(n + 2))},
                  Execution{id(static_cast<std::uint8_t>(n + 3)), reserved_at}, purchase_status::Held{}};
}

// A funded single-clock ledger with purchases, its last execution at 200.
inline LedgerParts purchase_parts(std::initializer_list<Purchase> purchases, std::uint64_t revision) {
  // Holds do not reduce principal_cash; they are owed on top of it. The caller picks a revision
  // that fits the history, such as 2 for funding plus one reservation, and purchase times must lie
  // within 100 to 200.
  LedgerParts p;
  p.identity = kIdentity;
  p.grant = kGrant;
  p.funded_at = Execution{id(6), 100};
  p.binding_at = 100;
  p.original_principal = kPrincipal;
  p.principal_cash = kPrincipal;
  for (const Purchase& x : purchases) p.purchases.emplace(x.terms.purchase_id, x);
  p.revision = revision;
  p.last_execution = Execution{id(30), 200};
  return p;
}

// ---- the stored layout, written from the parts as given

struct Raw {
  Bytes out;
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  template <class T>
  void le(T v, std::size_t n = sizeof(T)) {
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      v = static_cast<T>(v >> 8);
    }
  }
  void exec(const Execution& e) {
    bytes(e.id);
    // The cast keeps a negative time writable: -1 becomes eight FF bytes.
    le(static_cast<std::uint64_t>(e.chain_time));
  }
  void grant(const GrantTerms& g) {
    bytes(g.grantor);
    bytes(g.beneficiary);
    le(static_cast<std::uint64_t>(g.maturity));
    bytes(g.grant_commitment);
  }
  void clock(const FundingClock& c) {
    bytes(c.history_reference);
    bytes(c.halt_ledger_commitment);
    le(static_cast<std::uint64_t>(c.wall_seconds));
    le(static_cast<std::uint64_t>(c.active_seconds));
    out.push_back(c.is_halted ? 1 : 0);
  }
};

// Every field of `p` in the stored layout; the trailer is the given one or the liabilities.
inline Bytes raw_snapshot(const LedgerParts& p, std::optional<u128> trailer = std::nullopt) {
  Raw r;
  r.bytes(std::array<std::uint8_t, 4>{'N', 'Q', 'V', 'L'});
  const bool clocked = p.clocked_protected_funding.has_value();
  // The version alone tells whether the two-clock section follows. That section has no presence
  // byte, unlike the optional fields below.
  r.le(std::uint16_t{clocked ? std::uint16_t{2} : std::uint16_t{1}});
  if (clocked) r.bytes(std::array<std::uint8_t, 4>{'C', 'L', 'K', '2'});
  r.bytes(p.identity.chain_domain);
  r.bytes(p.identity.deed_id);
  r.out.push_back(p.grant ? 1 : 0);
  if (p.grant) r.grant(*p.grant);
  r.out.push_back(p.funded_at ? 1 : 0);
  if (p.funded_at) r.exec(*p.funded_at);
  r.out.push_back(p.binding_at ? 1 : 0);
  if (p.binding_at) r.le(static_cast<std::uint64_t>(*p.binding_at));
  r.out.push_back(p.protected_funding ? 1 : 0);
  if (const auto& b = p.protected_funding) {
    r.bytes(b->identity.chain_domain);
    r.bytes(b->identity.deed_id);
    r.bytes(b->protected_record_id);
    r.exec(b->original_execution);
    r.bytes(b->original_intent);
    r.bytes(b->sender);
    r.bytes(b->recipient);
    r.le(b->amount);
    r.le(static_cast<std::uint64_t>(b->binding_at));
  }
  if (clocked) {
    const auto& b = p.clocked_protected_funding->binding();
    r.bytes(b.identity.chain_domain);
    r.bytes(b.identity.deed_id);
    r.bytes(b.protected_record_id);
    r.exec(b.original_execution);
    r.bytes(b.original_intent);
    r.grant(b.grant);
    r.le(b.amount);
    r.le(b.clock_policy_version);
    r.clock(b.creation_clock);
    r.le(static_cast<std::uint64_t>(b.cancel_until_active));
    r.clock(p.clocked_protected_funding->processing_clock());
  }
  r.le(p.original_principal);
  r.le(p.principal_cash);
  r.le(p.realized_cash);
  r.le(p.revision);
  r.out.push_back(p.last_execution ? 1 : 0);
  if (p.last_execution) r.exec(*p.last_execution);
  r.le(static_cast<std::uint32_t>(p.purchases.size()));
  u128 held = 0;
  // The key is not written, so a purchase filed under another id leaves only its own id in the
  // bytes.
  for (const auto& [key, x] : p.purchases) {
    r.bytes(x.terms.purchase_id);
    r.bytes(x.terms.maker);
    r.le(x.terms.amount);
    r.bytes(x.terms.order_commitment);
    r.exec(x.reserved_at);
    if (const auto* d = std::get_if<purchase_status::Delivered>(&x.status)) {
      r.out.push_back(1);
      r.exec(d->execution);
      r.bytes(d->evidence_reference);
    } else if (const auto* e = std::get_if<purchase_status::Excluded>(&x.status)) {
      r.out.push_back(2);
      r.exec(e->execution);
      r.bytes(e->evidence_reference);
    } else {
      r.out.push_back(0);
      held += x.terms.amount;
    }
  }
  // Only undecided holds count towards the trailer: 500 principal, 0 realized and one hold of 50
  // give 550. A given trailer is used even when it is 0.
  r.le(trailer.value_or(p.principal_cash + p.realized_cash + held));
  return r.out;
}

}  // namespace tesmir::native_qv_cash::testing
