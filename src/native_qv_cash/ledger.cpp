// The member records of a deed ledger and the invariants every stored or planned ledger keeps.
#include <algorithm>
#include <array>
#include <limits>

#include "native_qv_cash/cash.hpp"

namespace tesmir::native_qv_cash {

namespace {

// Entries are looked up by the numeric value of Error, so they must stay in the enum's declaration
// order. A new variant needs kErrorCount and this list changed together; a list left shorter than
// the count still compiles and yields empty names at its end.
constexpr std::array<std::string_view, kErrorCount> kErrorNames = {
    "ZeroIdentity",      "ZeroAmount",
    "InvalidTime",       "StaleState",
    "AlreadyFunded",     "NotFunded",
    "WrongDebitAccount", "InsufficientCash",
    "InsufficientRealizedCash", "NotMatured",
    "Matured",           "DuplicatePurchase",
    "DuplicateOrder",    "UnknownPurchase",
    "PurchaseAlreadyResolved", "RecordLimit",
    "RevisionCapacity",  "Overflow",
    "InvalidState",      "UnbalancedOffsets",
    "WrongSuspenseBinding", "NotDue",
    "ReplayedExecution", "ConflictingFundingSources",
    "InvalidClock",      "UnsupportedClockPolicy",
    "Halted",            "CancellationClosed",
};

std::unexpected<Error> err(Error e) { return std::unexpected(e); }

// Both halves are required: a zero chain domain or a zero deed id alone makes the identity
// unusable.
bool zero_identity(const Identity& i) { return is_zero(i.chain_domain) || is_zero(i.deed_id); }

// Unsigned 128-bit addition would wrap silently, so the largest Amount plus 1 reports Overflow
// here instead of returning 0.
Outcome<Amount> add(Amount a, Amount b) {
  Amount r = 0;
  if (__builtin_add_overflow(a, b, &r)) return err(Error::Overflow);
  return r;
}

}  // namespace

std::string_view error_name(Error e) { return kErrorNames[static_cast<std::size_t>(e)]; }

// ---- debit and suspense plans

Outcome<NativeDebitPlan> NativeDebitPlan::prepare(const Id& account, Amount balance_before, Amount amount) {
  if (is_zero(account)) return err(Error::ZeroIdentity);
  if (amount == 0) return err(Error::ZeroAmount);
  // Must precede the subtraction below, which would wrap for a balance of 5 and an amount of 7.
  // Spending the whole balance is allowed and leaves 0.
  if (balance_before < amount) return err(Error::InsufficientCash);
  NativeDebitPlan p;
  p.account_ = account;
  p.balance_before_ = balance_before;
  p.amount_ = amount;
  p.balance_after_ = balance_before - amount;
  return p;
}

Outcome<SuspenseReleasePlan> SuspenseReleasePlan::prepare(const SuspenseBinding& b) {
  if (zero_identity(b.identity) || is_zero(b.protected_record_id) || is_zero(b.original_execution.id) ||
      is_zero(b.original_intent) || is_zero(b.sender) || is_zero(b.recipient))
    return err(Error::ZeroIdentity);
  if (b.amount == 0) return err(Error::ZeroAmount);
  // The binding time lies strictly after the original execution, so a protected send cannot bind
  // in the second it was made.
  if (b.original_execution.chain_time < 0 || b.binding_at <= b.original_execution.chain_time)
    return err(Error::InvalidTime);
  return SuspenseReleasePlan(b);
}

// ---- clocks

Outcome<void> FundingClock::check() const {
  if (is_zero(history_reference) || is_zero(halt_ledger_commitment)) return err(Error::ZeroIdentity);
  // Active time is a part of wall time. The two tests together also keep wall time non-negative,
  // which the subtractions in follows() rely on.
  if (active_seconds < 0 || wall_seconds < active_seconds) return err(Error::InvalidClock);
  return {};
}

Outcome<void> FundingClock::follows(const FundingClock& prior) const {
  // Each reading must hold by itself before the two are compared; a bad later clock is reported
  // ahead of a bad prior one.
  if (auto c = check(); !c) return c;
  if (auto c = prior.check(); !c) return c;
  if (wall_seconds < prior.wall_seconds || active_seconds < prior.active_seconds) return err(Error::InvalidClock);
  // Both differences are non-negative here and bounded by the (non-negative) later values.
  const std::int64_t wall_advance = wall_seconds - prior.wall_seconds;
  const std::int64_t active_advance = active_seconds - prior.active_seconds;
  // Ten wall seconds hold at most ten active ones. An advance of 10 wall and 4 active passes here
  // and means six halted seconds, which the last test below accepts only under a changed halt
  // commitment.
  if (active_advance > wall_advance) return err(Error::InvalidClock);
  // One history reference names one reading: two readings under it must be the same.
  if (history_reference == prior.history_reference && *this != prior) return err(Error::InvalidClock);
  if (halt_ledger_commitment == prior.halt_ledger_commitment) {
    // No halt began or ended in between: the halted state is unchanged, and active time ran
    // with the wall clock exactly when the chain was not halted.
    if (is_halted != prior.is_halted) return err(Error::InvalidClock);
    // From wall 100 and active 80 under one commitment, a reading at wall 130 must show active 110
    // if the chain was running, or still 80 if it was halted.
    if (active_advance != (prior.is_halted ? 0 : wall_advance)) return err(Error::InvalidClock);
  }
  return {};
}

Outcome<void> ClockedSuspenseBinding::check() const {
  if (zero_identity(identity) || is_zero(protected_record_id) || is_zero(original_execution.id) ||
      is_zero(original_intent) || is_zero(grant.grantor) || is_zero(grant.beneficiary) ||
      is_zero(grant.grant_commitment))
    return err(Error::ZeroIdentity);
  if (amount == 0) return err(Error::ZeroAmount);
  if (clock_policy_version != PROTECTED_FUNDING_CLOCK_VERSION) return err(Error::UnsupportedClockPolicy);
  if (auto c = creation_clock.check(); !c) return c;
  if (creation_clock.is_halted) return err(Error::Halted);
  // The creation clock must be read at the original execution's own time, and the window must hold
  // at least one active second.
  if (original_execution.chain_time != creation_clock.wall_seconds ||
      cancel_until_active <= creation_clock.active_seconds)
    return err(Error::InvalidTime);
  // Without later halts the whole cancellation window precedes maturity; halts may postpone
  // the binding past that date without changing the promise.
  Time earliest = 0;
  // Created at wall 1000 and active 900 with a limit of 960, the earliest binding is wall 1060, so
  // maturity must be 1061 or later. The inner subtraction cannot overflow, because the limit is
  // already known to exceed a non-negative active time.
  if (__builtin_add_overflow(creation_clock.wall_seconds, cancel_until_active - creation_clock.active_seconds,
                             &earliest))
    return err(Error::InvalidTime);
  if (earliest >= grant.maturity) return err(Error::InvalidTime);
  return {};
}

Outcome<ProtectedFundingWindow> ClockedSuspenseBinding::window_at(const FundingClock& clock) const {
  // The binding is a plain struct that can be filled by hand, so it is checked on each call before
  // its clock is used as the base.
  if (auto c = check(); !c) return err(c.error());
  if (auto f = clock.follows(creation_clock); !f) return err(f.error());
  // Active time alone decides, so a halt stretches the window in wall time. With a limit of 960,
  // active 959 is still open and 960 is due.
  return clock.active_seconds < cancel_until_active ? ProtectedFundingWindow::CancellationOpen
                                                    : ProtectedFundingWindow::ReleaseDue;
}

Outcome<ClockedSuspenseReleasePlan> ClockedSuspenseReleasePlan::prepare(const ClockedSuspenseBinding& binding,
                                                                        const FundingClock& processing_clock) {
  auto window = binding.window_at(processing_clock);
  if (!window) return err(window.error());
  // Tested before the halt, so a halted clock inside the window reports NotDue, and Halted appears
  // only once the release is due.
  if (*window != ProtectedFundingWindow::ReleaseDue) return err(Error::NotDue);
  if (processing_clock.is_halted) return err(Error::Halted);
  return ClockedSuspenseReleasePlan(binding, processing_clock);
}

// ---- the ledger

Outcome<Ledger> Ledger::empty(const Identity& identity) {
  if (zero_identity(identity)) return err(Error::ZeroIdentity);
  LedgerParts p;
  p.identity = identity;
  return Ledger(std::move(p));
}

Outcome<Amount> Ledger::free_cash() const { return add(p_.principal_cash, p_.realized_cash); }

Outcome<Amount> Ledger::total_liabilities() const {
  auto total = free_cash();
  if (!total) return total;
  for (const auto& [id, purchase] : p_.purchases) {
    // Delivered and excluded purchases no longer count. Principal 60, realized 10, one hold of 30
    // and one delivered purchase of 20 give 100.
    if (!std::holds_alternative<purchase_status::Held>(purchase.status)) continue;
    total = add(*total, purchase.terms.amount);
    if (!total) return total;
  }
  return total;
}

Outcome<void> Ledger::check() const {
  const LedgerParts& p = p_;
  if (zero_identity(p.identity)) return err(Error::ZeroIdentity);
  if (p.purchases.size() > MAX_PURCHASES) return err(Error::RecordLimit);
  // Without a grant the ledger must equal what empty() builds, so a stray amount, purchase or
  // revision is refused.
  if (!p.grant) {
    const bool untouched = !p.funded_at && !p.binding_at && !p.protected_funding && !p.clocked_protected_funding &&
                           p.original_principal == 0 && p.principal_cash == 0 && p.realized_cash == 0 &&
                           p.purchases.empty() && p.revision == 0 && !p.last_execution;
    if (!untouched) return err(Error::InvalidState);
    return {};
  }
  const GrantTerms& grant = *p.grant;
  if (is_zero(grant.grantor) || is_zero(grant.beneficiary) || is_zero(grant.grant_commitment))
    return err(Error::ZeroIdentity);
  // Both executions are dereferenced below, so this test has to come first.
  if (!p.funded_at || !p.last_execution) return err(Error::InvalidState);
  const Execution& funded = *p.funded_at;
  const Execution& last = *p.last_execution;
  if (is_zero(funded.id) || is_zero(last.id)) return err(Error::ZeroIdentity);
  // Principal cash may fall below the original principal but never exceed it; realized cash has no
  // such ceiling.
  if (p.original_principal == 0 || p.principal_cash > p.original_principal || p.revision == 0 ||
      last.chain_time < funded.chain_time)
    return err(Error::InvalidState);

  // Funding takes one of three shapes: clocked release, single-clock release, or immediate. The
  // clocked one excludes the fields of the other two, which both need binding_at.
  if (p.clocked_protected_funding) {
    const ClockedSuspenseReleasePlan& clocked = *p.clocked_protected_funding;
    // Rebuilding the plan from its own fields repeats the window and halt tests; only the error is
    // used.
    if (auto r = ClockedSuspenseReleasePlan::prepare(clocked.binding(), clocked.processing_clock()); !r)
      return err(r.error());
    const ClockedSuspenseBinding& b = clocked.binding();
    if (p.binding_at || p.protected_funding || b.identity != p.identity || b.grant != grant ||
        b.amount != p.original_principal || clocked.processing_clock().wall_seconds != funded.chain_time ||
        b.original_execution.id == funded.id)
      return err(Error::InvalidState);
  } else {
    if (!p.binding_at) return err(Error::InvalidState);
    const Time binding_at = *p.binding_at;
    // Funding may be processed later than it binds, for example bound at 500 and funded at 520,
    // but binding itself must precede maturity.
    if (binding_at < 0 || grant.maturity <= binding_at || funded.chain_time < binding_at)
      return err(Error::InvalidState);
    if (p.protected_funding) {
      const SuspenseBinding& b = *p.protected_funding;
      if (auto r = SuspenseReleasePlan::prepare(b); !r) return err(r.error());
      if (b.identity != p.identity || b.sender != grant.grantor || b.recipient != grant.beneficiary ||
          b.amount != p.original_principal || b.binding_at != binding_at || b.original_execution.id == funded.id)
        return err(Error::InvalidState);
    } else if (binding_at != funded.chain_time) {
      // Immediate funding has no delay, so its binding and funding times must be equal.
      return err(Error::InvalidState);
    }
  }

  std::vector<Id> orders;
  orders.reserve(p.purchases.size());
  std::size_t held = 0;
  for (const auto& [key, purchase] : p.purchases) {
    const PurchaseTerms& t = purchase.terms;
    if (is_zero(key) || is_zero(t.maker) || is_zero(t.order_commitment) || is_zero(purchase.reserved_at.id))
      return err(Error::ZeroIdentity);
    const Time reserved = purchase.reserved_at.chain_time;
    // The key test ties the map's unique keys to the purchase ids. A reservation falls from
    // funding up to, but not including, maturity, so a deed funded at or after maturity can hold
    // no purchases.
    if (key != t.purchase_id || t.amount == 0 || reserved < funded.chain_time || reserved >= grant.maturity ||
        reserved > last.chain_time)
      return err(Error::InvalidState);
    // Map keys do not stop two purchases from naming the same order, so commitments are compared
    // separately, resolved purchases included.
    if (std::find(orders.begin(), orders.end(), t.order_commitment) != orders.end())
      return err(Error::DuplicateOrder);
    orders.push_back(t.order_commitment);
    // These stay null for a held purchase, letting the two resolved states share the tests below.
    const Execution* resolved = nullptr;
    const Id* evidence = nullptr;
    if (const auto* d = std::get_if<purchase_status::Delivered>(&purchase.status)) {
      resolved = &d->execution;
      evidence = &d->evidence_reference;
    } else if (const auto* x = std::get_if<purchase_status::Excluded>(&purchase.status)) {
      resolved = &x->execution;
      evidence = &x->evidence_reference;
    } else {
      ++held;
    }
    if (resolved) {
      if (is_zero(resolved->id) || is_zero(*evidence)) return err(Error::ZeroIdentity);
      // A purchase may resolve after maturity, but not before its reservation or after the
      // ledger's last execution.
      if (resolved->chain_time < reserved || resolved->chain_time > last.chain_time) return err(Error::InvalidState);
    }
  }

  if (auto total = total_liabilities(); !total) return err(total.error());
  // Enough revisions stay free for every hold to resolve and have its returned cash redeemed
  // on its own, plus one redemption of the cash present now.
  auto free = free_cash();
  if (!free) return err(free.error());
  // Three holds and free cash of 50 need 2 * 3 + 1 = 7 spare revisions. The size limit tested at
  // the top keeps the product far from overflow.
  const std::uint64_t future = 2 * static_cast<std::uint64_t>(held) + (*free != 0 ? 1 : 0);
  std::uint64_t capacity = 0;
  if (__builtin_add_overflow(p.revision, future, &capacity)) return err(Error::RevisionCapacity);
  return {};
}

}  // namespace tesmir::native_qv_cash
