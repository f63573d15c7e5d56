// The clock-driven settlement of the payment instruments, before each transaction's actions:
// lapsing invoices and credit lines, maturing, renewing and defaulting deposits, settling
// conditionals at their deadline or on an oracle price, and (daily) carrying out queued draw
// requests. Each pass reads only what is due, from the instruments' due filing, in the key
// order of the record trees. A record a pass cannot settle without losing value (a payee that
// cannot be paid or could never release it) is passed over with its value intact and noted
// once, and its filing parked until the account or governed address it waits for is written;
// only store failures and undecodable rows end a pass: a record passed over because this
// node's store could not read what it waits for would be settled on every other node.
#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "core/actions/authority.hpp"
#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/instruments/common.hpp"
#include "state/families/instruments/family.hpp"
#include "state/families/instruments/instrument_helpers.hpp"
#include "state/families/loans/loans.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/raw_values.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"

namespace tesmir::engine {

namespace {

using state::InstrumentDue;

std::string text_copy(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The distinct ids of some due entries, ascending: the order of the record trees.
std::vector<Bytes32> ids_in_key_order(std::vector<state::DueEntry> entries) {
  std::vector<Bytes32> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

template <class R, class Decode>
Result<std::vector<R>> strict_records(const state::StateDb& db, state::Tree tree, Decode&& decode) {
  std::vector<R> out;
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_prefix(tree, {}, [&](ByteView, ByteView v) {
    auto r = decode(v);
    if (!r) {
      bad.emplace(std::move(r.error()));
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  return out;
}

// The due records of one tree by id: the stored rows of the filed ids, every one decoded
// before any is acted on (a row that does not decode ends the pass).
template <class R, class Decode>
Result<std::vector<R>> due_records(const SweepHandle& sweep, state::Tree tree, const std::vector<Bytes32>& ids,
                                   Decode&& decode) {
  const state::StateDb& db = sweep.view();
  sweep.count_records_read(ids.size());
  std::vector<R> out;
  for (const Bytes32& id : ids) {
    auto raw = TESMIR_TRY(db.get(tree, id));
    if (!raw) continue;
    auto r = decode(*raw);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class R>
Result<R> decode_strict(ByteView v) {
  auto r = records::decode_record<R>(v);
  if (!r) return fail(TesmirError::Serialization(ErrorText(r.error().detail)));
  return std::move(*r);
}
constexpr auto decode_invoice = &decode_strict<records::InvoiceRecord>;
constexpr auto decode_credit = &decode_strict<records::CreditRecord>;
constexpr auto decode_conditional = &decode_strict<ConditionalRecord>;

Result<u128> grace_seconds(const state::StateDb& db) {
  return meta_u128_or(db, "deposit_grace_period_seconds", DEPOSIT_GRACE_DEFAULT_SECS);
}

// ---- conditionals at their deadline

struct Skips {
  std::uint32_t invoices = 0, credits = 0, deposits = 0, void_return = 0, escrow = 0;
  bool any() const { return invoices || credits || deposits || void_return || escrow; }
};

void note_skip(const SweepHandle& sweep, const std::string& key, const std::string& line) {
  if (sweep.first_notice(key)) logger::warn("{}{}", kLogTarget, line);
}

// A destination a sweep may credit: its stored account, when it exists and can release.
Result<std::optional<records::Account>> payable(const state::StateDb& db, const AccountId& id) {
  auto a = TESMIR_TRY(db.get_account(id));
  if (!a || is_unreleasable(*a)) return std::optional<records::Account>{};
  return a;
}

std::optional<AccountId> b58_account(std::string_view text) {
  auto id = AccountId::from_b58(text);
  if (!id) return std::nullopt;
  return *id;
}

// The success payment of a conditional that pays its rest back: made only when the record
// names both parts and what remains covers it, to a wallet that exists. A wallet that could
// never release it holds the whole settlement back (`unreleasable`): paying its part to the
// sender instead would hand the sender what the record promised someone else. A wallet with
// no account yet is passed over (`absent`), but the write that opens it changes the
// settlement: it is one of the writes a passed-over record waits for.
struct SuccessPayment {
  std::optional<state::AtomicDelta> delta;
  std::optional<AccountId> unreleasable;
  std::optional<AccountId> absent;
};
Result<SuccessPayment> success_payment(const state::StateDb& db, const ConditionalRecord& r, std::uint64_t remaining) {
  if (!r.success_payment_velkins || *r.success_payment_velkins == 0 || !r.success_payment_wallet ||
      r.success_payment_wallet->empty() || remaining < *r.success_payment_velkins)
    return SuccessPayment{};
  auto id = b58_account(*r.success_payment_wallet);
  if (!id) return SuccessPayment{};
  auto a = TESMIR_TRY(db.get_account(*id));
  if (!a) return SuccessPayment{std::nullopt, std::nullopt, *id};
  if (is_unreleasable(*a)) return SuccessPayment{std::nullopt, *id, std::nullopt};
  return SuccessPayment{state::AtomicDelta{*id, static_cast<i128>(*r.success_payment_velkins)}, std::nullopt,
                        std::nullopt};
}

// ---- oracle switch and price

constexpr std::string_view kOracleSwitchKey = "hedgeqv_oracle_trigger_enabled";
constexpr std::string_view kOraclePriceKey = "oracle_price_qv_usd_cents";

// A switch or a price the store cannot read is its error, never "off": read as off, the
// triggers it would fire stay open on this node while every node that could read it releases
// them.
Result<bool> oracle_switch_on(const state::StateDb& db) {
  const auto raw = TESMIR_TRY(db.get_meta(kOracleSwitchKey));
  return raw && text_copy(*raw) == "true";
}

// The price the sweep acts on: a figure that parses and is not 0.
Result<std::optional<std::uint64_t>> oracle_price(const state::StateDb& db) {
  const auto raw = TESMIR_TRY(db.get_meta(kOraclePriceKey));
  if (!raw) return std::optional<std::uint64_t>{};
  auto v = oracle_price_figure(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v || *v == 0) return std::optional<std::uint64_t>{};
  return v;
}

// An expired conditional the expiry sweep cannot settle until one of `blockers` is written
// leaves the due filing until then. An oracle trigger is settled from the same filing by the
// oracle sweep too, whenever that sweep is switched on with a price: then it stays for that
// sweep to decide; otherwise a write of the switch or the price wakes it as well.
Result<void> park_expired(const SweepHandle& sweep, const ConditionalRecord& r, std::vector<Bytes> blockers) {
  if (!sweep.park_blocked_records()) return {};
  if (r.condition_type == "OracleTrigger") {
    const bool on = TESMIR_TRY(oracle_switch_on(sweep.view()));
    const auto price = TESMIR_TRY(oracle_price(sweep.view()));
    if (on && price) return {};
    blockers.push_back(state::meta_blocker(kOracleSwitchKey));
    blockers.push_back(state::meta_blocker(kOraclePriceKey));
  }
  return sweep.write_now<&state::park_instrument>(InstrumentDue::ConditionalExpiry, r.valid_until, r.type_v_id, blockers);
}

void note_unreleasable_success(const SweepHandle& sweep, const std::string& id, const AccountId& wallet) {
  note_skip(sweep, "cond success wallet " + id,
            fmt::format("[RC#2-B YELLOW] conditional success payment wallet could never release it: skipped (value "
                        "intact) cond_id={} wallet={}",
                        id, wallet.to_b58()));
}

// Moves an open conditional to `status` with `deltas`; true when applied.
Result<bool> settle_conditional(const SweepHandle& sweep, const Bytes32& id, ConditionalStatus status,
                                const std::vector<state::AtomicDelta>& deltas) {
  auto transform = [&](ByteView stored) {
    auto r = records::decode_conditional_record(stored);
    if (!r) return state::AtomicRewrite::unreadable();
    if (!records::is_live(r->status)) return state::AtomicRewrite::no_longer_applicable();
    r->status = status;
    return state::AtomicRewrite::rewrite(records::encode_conditional_record(*r));
  };
  return sweep.write_now<&state::transition_conditional>(id, transform, deltas);
}

Result<bool> expire_conditional(const SweepHandle& sweep, const ConditionalRecord& r, std::uint64_t now, Skips& skips) {
  const state::StateDb& db = sweep.view();
  if (!records::is_live(r.status) || r.valid_until > now) return false;
  std::uint64_t remaining = r.amount_velkins;
  if (r.status == ConditionalStatus::PartiallyReleased)
    remaining = r.amount_velkins > r.released_velkins ? r.amount_velkins - r.released_velkins : 0;
  const std::string id = hex(r.type_v_id);
  std::vector<state::AtomicDelta> deltas;
  ConditionalStatus next = ConditionalStatus::Voided;
  if (r.fallback == "Void" || r.fallback == "Return") {
    next = r.fallback == "Void" ? ConditionalStatus::Voided : ConditionalStatus::Returned;
    const SuccessPayment success = TESMIR_TRY(success_payment(db, r, remaining));
    if (success.unreleasable) {
      ++skips.void_return;
      note_unreleasable_success(sweep, id, *success.unreleasable);
      TESMIR_TRY(park_expired(sweep, r, {state::account_blocker(*success.unreleasable)}));
      return false;
    }
    const std::uint64_t paid = success.delta ? *r.success_payment_velkins : 0;
    if (success.delta) deltas.push_back(*success.delta);
    const std::uint64_t rest = remaining - paid;
    if (rest > 0) {
      const AccountId sender = account_id_of(r.sender_pubkey);
      // A sender the store cannot read ends the pass: passed over, the conditional would
      // settle on the nodes that could read it and stay open here. An account row that does
      // not decode reads the same on every node and is skipped as before.
      const state::StoreFaultMark mark;
      auto a = db.get_account(sender);
      if (!a && mark.moved()) return fail(std::move(a.error()));
      if (!a) {
        ++skips.void_return;
        note_skip(sweep, "cond lookup " + id,
                  fmt::format("[RC#2-B YELLOW F-18] conditional void/return sender lookup failed: skipped cond_id={} "
                              "sender={} error={}",
                              id, sender.to_b58(), a.error().message()));
        return false;
      }
      if (!*a || is_unreleasable(**a)) {
        ++skips.void_return;
        note_skip(sweep, "cond sender " + id,
                  fmt::format("[RC#2-B YELLOW F-18] conditional void/return sender missing: skipped (value intact) "
                              "cond_id={} sender={} amount={}",
                              id, sender.to_b58(), rest));
        // The sender's account, or the success wallet's once it is opened (which may take
        // all that remains), can let it settle.
        std::vector<Bytes> blockers{state::account_blocker(sender)};
        if (success.absent) blockers.push_back(state::account_blocker(*success.absent));
        TESMIR_TRY(park_expired(sweep, r, std::move(blockers)));
        return false;
      }
      deltas.push_back({sender, static_cast<i128>(rest)});
    }
  } else if (r.fallback == "Escrow") {
    next = ConditionalStatus::Escrowed;
    const auto vault_text = TESMIR_TRY(db.get_meta("quorbel_vault_address"));
    std::optional<AccountId> vault;
    if (vault_text) vault = b58_account(text_copy(*vault_text));
    // Until the governed address is set, or the account it names written, nothing changes.
    auto missing = [&]() -> Result<bool> {
      ++skips.escrow;
      note_skip(sweep, "cond vault " + id,
                fmt::format("[RC#2-B YELLOW F-13] conditional escrow vault missing: skipped (value intact) cond_id={} "
                            "amount={}",
                            id, remaining));
      std::vector<Bytes> blockers{state::meta_blocker("quorbel_vault_address")};
      if (vault) blockers.push_back(state::account_blocker(*vault));
      TESMIR_TRY(park_expired(sweep, r, std::move(blockers)));
      return false;
    };
    if (!vault) return missing();
    const state::StoreFaultMark mark;
    auto a = db.get_account(*vault);
    if (!a && mark.moved()) return fail(std::move(a.error()));
    if (!a) {
      ++skips.escrow;
      note_skip(sweep, "cond vault lookup " + id,
                fmt::format("[RC#2-B YELLOW F-13] conditional escrow vault lookup failed: skipped cond_id={} vault={} "
                            "error={}",
                            id, vault->to_b58(), a.error().message()));
      return false;
    }
    if (!*a || is_unreleasable(**a)) return missing();
    deltas.push_back({*vault, static_cast<i128>(remaining)});
  } else {
    return false;  // any other fallback is never settled by time
  }
  return settle_conditional(sweep, r.type_v_id, next, deltas);
}

// ---- the expiry sweep

Result<void> sweep_expiry(const SweepArgs& args) {
  const SweepHandle& sweep = args.sweep;
  const state::StateDb& db = sweep.view();
  if (TESMIR_TRY(sweep.halt_in_effect(args.chain_now))) return {};
  const std::uint64_t now = as_record_time(args.chain_now);
  const bool full = sweep.full_walks();
  std::uint32_t transitions = 0;
  Skips skips;

  // Invoices, then credit lines: every due row is read before the first is lapsed.
  std::vector<records::InvoiceRecord> invoices;
  if (full) {
    invoices = TESMIR_TRY(strict_records<records::InvoiceRecord>(db, state::Tree::invoices, decode_invoice));
  } else {
    auto due = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::Invoice, now));
    invoices = TESMIR_TRY(due_records<records::InvoiceRecord>(sweep, state::Tree::invoices,
                                                              ids_in_key_order(std::move(due)), decode_invoice));
  }
  for (const auto& i : invoices) {
    if (i.status != records::InvoiceStatus::Open || i.expiry > now) continue;
    const state::StoreFaultMark mark;
    if (auto u = sweep.write_now<&state::update_invoice>(i.invoice_id, records::InvoiceStatus::Lapsed, std::nullopt, std::nullopt); u) {
      ++transitions;
    } else if (mark.moved()) {
      return u;
    } else {
      ++skips.invoices;
      logger::warn("{}[RC#2-B YELLOW] invoice lapse failed: skipped invoice_id={} error={}", kLogTarget,
                   hex(i.invoice_id), u.error().message());
    }
  }
  std::vector<records::CreditRecord> credits;
  if (full) {
    credits = TESMIR_TRY(strict_records<records::CreditRecord>(db, state::Tree::credits, decode_credit));
  } else {
    auto due = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::Credit, now));
    credits = TESMIR_TRY(due_records<records::CreditRecord>(sweep, state::Tree::credits,
                                                            ids_in_key_order(std::move(due)), decode_credit));
  }
  for (const auto& c : credits) {
    if (c.status != records::CreditStatus::Open || c.expiry > now) continue;
    const state::StoreFaultMark mark;
    if (auto u = sweep.write_now<&state::update_credit>(c.credit_id, records::CreditStatus::Lapsed); u) {
      ++transitions;
    } else if (mark.moved()) {
      return u;
    } else {
      ++skips.credits;
      logger::warn("{}[RC#2-B YELLOW] credit lapse failed: skipped credit_id={} error={}", kLogTarget,
                   hex(c.credit_id), u.error().message());
    }
  }

  // Deposits: an Active one matures at its maturity (auto-renewing ones are the maturity
  // sweep's), a Matured one defaults once the grace period after it has run out.
  const u128 grace_wide = TESMIR_TRY(grace_seconds(db));
  const std::uint64_t grace = grace_wide > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(grace_wide);
  std::vector<records::DepositRecord> deposits;
  if (full) {
    deposits = TESMIR_TRY(state::iter_all_deposits(db));
  } else {
    std::vector<state::DueEntry> due = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::DepositActive, now));
    if (now >= grace) {
      auto m = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::DepositMatured, now - grace));
      due.insert(due.end(), m.begin(), m.end());
    }
    // A maturity so late that adding the grace wraps counts as due, as the wrapped sum does.
    if (grace > 0) {
      auto tail = TESMIR_TRY(sweep.write_now<&state::instruments_due_from>(InstrumentDue::DepositMatured, UINT64_MAX - grace + 1));
      due.insert(due.end(), tail.begin(), tail.end());
    }
    for (const Bytes32& id : ids_in_key_order(std::move(due)))
      if (auto d = TESMIR_TRY(state::get_deposit(db, id))) deposits.push_back(std::move(*d));
  }
  for (const auto& d : deposits) {
    std::optional<DepositStatus> next;
    if (d.status == DepositStatus::Matured && now >= d.maturity_timestamp + grace) next = DepositStatus::Defaulted;
    if (d.status == DepositStatus::Active && now >= d.maturity_timestamp && !d.auto_renew) next = DepositStatus::Matured;
    if (!next) continue;
    const state::StoreFaultMark mark;
    if (auto u = sweep.write_now<&state::update_deposit>(d.deposit_id, *next, std::nullopt); u) {
      ++transitions;
    } else if (mark.moved()) {
      return u;
    } else {
      ++skips.deposits;
      logger::warn("{}[RC#2-B YELLOW F-14] deposit {} failed: skipped deposit_id={} error={}", kLogTarget,
                   *next == DepositStatus::Defaulted ? "default" : "maturity", hex(d.deposit_id), u.error().message());
    }
  }

  // Conditionals at their deadline, by fallback.
  std::vector<ConditionalRecord> conditionals;
  if (full) {
    conditionals = TESMIR_TRY(state::iter_all_conditionals(db));
  } else {
    auto due = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::ConditionalExpiry, now));
    conditionals = TESMIR_TRY(due_records<ConditionalRecord>(sweep, state::Tree::conditionals,
                                                             ids_in_key_order(std::move(due)), decode_conditional));
  }
  if (full) sweep.count_records_read(conditionals.size());
  for (const auto& r : conditionals)
    if (TESMIR_TRY(expire_conditional(sweep, r, now, skips))) ++transitions;

  if (skips.any() &&
      sweep.first_notice(fmt::format("expiry skips {} {} {} {} {}", skips.invoices, skips.credits, skips.deposits,
                                      skips.void_return, skips.escrow)))
    logger::warn("{}[RC#2-B YELLOW] sweep_genesis8_expiry: items skipped (pending manual review) skipped_invoices={} "
                 "skipped_credits={} skipped_deposits={} skipped_conditionals_void_return={} "
                 "skipped_conditionals_escrow={}",
                 kLogTarget, skips.invoices, skips.credits, skips.deposits, skips.void_return, skips.escrow);
  if (transitions) logger::info("{}Sweep completed transitions={}", kLogTarget, transitions);
  return {};
}

// ---- deposit maturity and renewal

Result<void> sweep_maturities(const SweepArgs& args) {
  const SweepHandle& sweep = args.sweep;
  const state::StateDb& db = sweep.view();
  if (TESMIR_TRY(sweep.halt_in_effect(args.chain_now))) return {};
  const std::uint64_t now = as_record_time(args.chain_now);
  std::vector<records::DepositRecord> deposits;
  if (sweep.full_walks()) {
    deposits = TESMIR_TRY(state::iter_all_deposits(db));
  } else {
    auto due = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::DepositActive, now));
    for (const Bytes32& id : ids_in_key_order(std::move(due)))
      if (auto d = TESMIR_TRY(state::get_deposit(db, id))) deposits.push_back(std::move(*d));
  }
  for (records::DepositRecord d : deposits) {
    if (d.status != DepositStatus::Active || d.maturity_timestamp > now) continue;
    if (d.auto_renew) {
      const auto total = deposit_total_due(d.total_due_velkins, d.rate_basis_points, d.term_seconds,
                                           periods_per_year_of(d.compounding));
      if (!total) {
        // The next amount due does not fit: a wrapped figure would cancel most of the debt.
        if (sweep.first_notice("deposit renewal overflow " + hex(d.deposit_id)))
          logger::warn("{}deposit renewal skipped: the next amount due does not fit; the deposit stays as it is "
                       "deposit_id={} total_due={}",
                       kLogTarget, hex(d.deposit_id), d.total_due_velkins);
        continue;
      }
      d.maturity_timestamp += d.term_seconds;
      d.renewal_count += 1;
      d.total_due_velkins = *total;
      d.accrued_yield_velkins = *total > d.principal_velkins ? *total - d.principal_velkins : 0;
      logger::info("{}Deposit auto-renewed deposit_id={} renewal={} next_maturity={} total_due={} accrued_yield={}",
                   kLogTarget, hex(d.deposit_id), d.renewal_count, d.maturity_timestamp, d.total_due_velkins,
                   d.accrued_yield_velkins);
    } else {
      d.status = DepositStatus::Matured;
      logger::info("{}Deposit matured (no auto-renew) deposit_id={}", kLogTarget, hex(d.deposit_id));
    }
    TESMIR_TRY(sweep.write_now<&state::put_deposit>(d));
  }
  return {};
}

// ---- oracle triggers

// An expired trigger the oracle sweep could not void, after the expiry sweep passed over it
// by its fallback in the same pass, waits for a write that could change either decision: the
// sender and the success wallet (both sweeps pay them), and for an escrow the vault's address
// and account.
Result<void> park_oracle_expiry(const SweepHandle& sweep, const ConditionalRecord& r) {
  if (!sweep.park_blocked_records()) return {};
  std::vector<Bytes> blockers{state::account_blocker(account_id_of(r.sender_pubkey))};
  if (r.success_payment_wallet)
    if (auto wallet = b58_account(*r.success_payment_wallet)) blockers.push_back(state::account_blocker(*wallet));
  if (r.fallback == "Escrow") {
    const auto vault_text = TESMIR_TRY(sweep.view().get_meta("quorbel_vault_address"));
    blockers.push_back(state::meta_blocker("quorbel_vault_address"));
    if (vault_text)
      if (auto vault = b58_account(text_copy(*vault_text))) blockers.push_back(state::account_blocker(*vault));
  }
  return sweep.write_now<&state::park_instrument>(InstrumentDue::ConditionalExpiry, r.valid_until, r.type_v_id, blockers);
}

Result<bool> oracle_one(const SweepHandle& sweep, const ConditionalRecord& r, std::uint64_t now, std::uint64_t price) {
  const state::StateDb& db = sweep.view();
  if (!records::is_live(r.status) || r.condition_type != "OracleTrigger") return false;
  const std::string id = hex(r.type_v_id);
  const std::uint64_t remaining = r.amount_velkins > r.released_velkins ? r.amount_velkins - r.released_velkins : 0;
  if (r.valid_until <= now) {
    std::vector<state::AtomicDelta> deltas;
    const SuccessPayment success = TESMIR_TRY(success_payment(db, r, remaining));
    if (success.unreleasable) {
      note_unreleasable_success(sweep, id, *success.unreleasable);
      TESMIR_TRY(park_oracle_expiry(sweep, r));
      return false;
    }
    const std::uint64_t paid = success.delta ? *r.success_payment_velkins : 0;
    if (success.delta) deltas.push_back(*success.delta);
    const std::uint64_t rest = remaining - paid;
    if (rest > 0) {
      const AccountId sender = account_id_of(r.sender_pubkey);
      if (!TESMIR_TRY(payable(db, sender))) {
        // Voiding without paying the rest would lose it from the supply.
        note_skip(sweep, "oracle sender " + id,
                  fmt::format("[ORACLE TRIGGER] clean expiry skipped: the sender cannot be paid (value intact) lock={} "
                              "sender={} amount={}",
                              id, sender.to_b58(), rest));
        TESMIR_TRY(park_oracle_expiry(sweep, r));
        return false;
      }
      deltas.push_back({sender, static_cast<i128>(rest)});
    }
    const bool applied = TESMIR_TRY(settle_conditional(sweep, r.type_v_id, ConditionalStatus::Voided, deltas));
    if (applied) logger::info("{}[ORACLE TRIGGER] clean expiry — no trigger fired lock={}", kLogTarget, id);
    return applied;
  }
  const std::uint64_t threshold = r.oracle_trigger_threshold_cents.value_or(0);
  if (threshold == 0 || r.oracle_creation_price_cents.value_or(0) == 0) return false;
  const std::string direction = r.oracle_trigger_direction.value_or("Below");
  const bool fires = (direction == "Below" && price <= threshold) || (direction == "Above" && price >= threshold);
  if (!fires || r.released_velkins >= r.amount_velkins) return false;
  const AccountId recipient = account_id_of(r.recipient_pubkey);
  auto stored = TESMIR_TRY(db.get_account(recipient));
  if (!stored) {
    records::Account opened = account_opened_by_receipt(recipient);
    opened.auth_policy = auth_policy::SingleSig{r.recipient_pubkey};
    TESMIR_TRY(sweep.put_account_now(opened));
  } else if (is_unreleasable(*stored)) {
    note_skip(sweep, "oracle recipient " + id,
              fmt::format("[ORACLE TRIGGER] fire skipped: the recipient could never release the value (value intact) "
                          "lock={} recipient={}",
                          id, recipient.to_b58()));
    // Until the recipient's account is written no price fires it; its expiry is filed apart.
    if (sweep.park_blocked_records()) {
      const Bytes blocker = state::account_blocker(recipient);
      TESMIR_TRY(sweep.write_now<&state::park_instrument>(direction == "Below" ? InstrumentDue::OracleBelow : InstrumentDue::OracleAbove,
                                        threshold, r.type_v_id, std::span(&blocker, 1)));
    }
    return false;
  }
  const bool applied = TESMIR_TRY(settle_conditional(sweep, r.type_v_id, ConditionalStatus::Released,
                                                     {state::AtomicDelta{recipient, static_cast<i128>(remaining)}}));
  if (applied)
    logger::info("{}[ORACLE TRIGGER] FIRED — {} QV released to recipient lock={} price={} trigger={} direction={}",
                 kLogTarget, remaining / 1'000'000, id, price, threshold, direction);
  return applied;
}

Result<void> sweep_oracle(const SweepArgs& args) {
  const SweepHandle& sweep = args.sweep;
  const state::StateDb& db = sweep.view();
  if (TESMIR_TRY(sweep.halt_in_effect(args.chain_now))) return {};
  if (!TESMIR_TRY(oracle_switch_on(db))) return {};
  const auto price = TESMIR_TRY(oracle_price(db));
  if (!price) return {};
  const std::uint64_t now = as_record_time(args.chain_now);
  std::vector<ConditionalRecord> candidates;
  if (sweep.full_walks()) {
    candidates = TESMIR_TRY(state::iter_all_conditionals(db));
    sweep.count_records_read(candidates.size());
  } else {
    std::vector<state::DueEntry> due = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::ConditionalExpiry, now));
    auto below = TESMIR_TRY(sweep.write_now<&state::instruments_due_from>(InstrumentDue::OracleBelow, *price));
    auto above = TESMIR_TRY(sweep.write_now<&state::instruments_due>(InstrumentDue::OracleAbove, *price));
    due.insert(due.end(), below.begin(), below.end());
    due.insert(due.end(), above.begin(), above.end());
    candidates = TESMIR_TRY(
        due_records<ConditionalRecord>(sweep, state::Tree::conditionals, ids_in_key_order(std::move(due)), decode_conditional));
  }
  for (const auto& r : candidates) TESMIR_TRY(oracle_one(sweep, r, now, *price));
  return {};
}

// ---- draw requests (daily)

Result<void> sweep_draws(const SweepArgs& args) {
  const SweepHandle& sweep = args.sweep;
  const state::StateDb& db = sweep.view();
  if (TESMIR_TRY(sweep.halt_in_effect(args.chain_now))) return {};
  const std::uint64_t now = as_record_time(args.chain_now);
  std::vector<std::string> malformed;
  for (const auto& [key, v] : TESMIR_TRY(state::iter_pending_drawrequests(db))) {
    if (v.is_object()) {
      const json::Value* until = v.find("lock_until");
      if (until && until->is_u64() && until->as_u64() > now) continue;
    }
    const json::Value* bond_v = v.find("bond_wallet");
    const json::Value* amount_v = v.find("amount_velkins");
    const json::Value* reason_v = v.find("reason");
    const std::uint64_t amount = amount_v && amount_v->is_u64() ? amount_v->as_u64() : 0;
    if (!v.is_object() || amount == 0 || !bond_v || !bond_v->is_string() || bond_v->as_string().empty()) {
      malformed.push_back(key);
      continue;
    }
    const json::Value* dest_v = v.find("destination_wallet");
    if (!dest_v || !dest_v->is_string() || dest_v->as_string().empty()) continue;
    const auto bond = b58_account(bond_v->as_string());
    const auto dest = b58_account(dest_v->as_string());
    if (!bond || !dest) continue;
    auto bond_account = TESMIR_TRY(db.get_account(*bond));
    if (!bond_account) continue;
    if (bond_account->balance < amount) {
      logger::info("{}[DRAW REQUEST] insufficient bond balance, deferring bond={} needed={} balance={}", kLogTarget,
                   bond->to_b58(), amount, to_decimal(bond_account->balance));
      continue;
    }
    auto dest_account = TESMIR_TRY(db.get_account(*dest));
    if (!dest_account) continue;
    if (is_unreleasable(*dest_account)) {
      note_skip(sweep, "draw dest " + key,
                fmt::format("[DRAW REQUEST] skipped: the destination could never release the value (value intact) "
                            "key={} dest={}",
                            key, dest->to_b58()));
      continue;
    }
    const std::vector<state::AtomicDelta> deltas = {{*bond, -static_cast<i128>(amount)},
                                                    {*dest, static_cast<i128>(amount)}};
    const ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    TESMIR_TRY(sweep.write_now<&state::execute_pending_drawrequest>(k, deltas));
    logger::info("{}[DRAW REQUEST] executed bond={} dest={} amount_qv={} reason={}", kLogTarget, bond->to_b58(),
                 dest->to_b58(), amount / 1'000'000,
                 reason_v && reason_v->is_string() ? reason_v->as_string() : std::string("scheduled"));
  }
  for (const std::string& key : malformed) {
    const ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    TESMIR_TRY(sweep.write_now<&state::drop_pending_drawrequest>(k));
  }
  return {};
}

}  // namespace

SweepRows instrument_sweeps() {
  static const SweepFill rows[] = {
      {"sweep_genesis8_expiry", &sweep_expiry},
      {"sweep_hedgeqv_oracle_triggers", &sweep_oracle},
      {"sweep_deposit_maturities", &sweep_maturities},
      // Queued draws are carried out on the loans' daily cadence.
      {"sweep_draw_requests", &sweep_draws, &engine::daily_loan_sweeps_due},
  };
  return rows;
}

}  // namespace tesmir::sweep
