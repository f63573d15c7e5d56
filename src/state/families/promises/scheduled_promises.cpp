// Scheduled promises: a fixed total taken from the funder in full at creation and held in
// the promise row, then paid out window by window. The row is the only holder of that value,
// so a window moves its amount out of the row and into the payees' balances in one atomic
// transition, and a window that finds nobody pays the promise's residual instead of keeping
// the amount. The sweep reads only the promises filed as due.
#include "state/families/promises/scheduled_promises.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/actions/promises.hpp"
#include "core/json/json.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/promises/family.hpp"
#include "state/families/promises/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/agent_standing_json.hpp"
#include "state/stores/promises/scheduled_promises.hpp"

namespace tesmir::engine {

namespace {

constexpr std::size_t kMaxPromiseExtensionBytes = 256;

state::ByteView text_span(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
}

Result<void> preflight_scheduled_promise(const ScheduledPromise& a) {
  if (a.total_amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  if (a.extension && a.extension->size() > kMaxPromiseExtensionBytes)
    return fail(refuse<PromisesText::PromiseExtensionTooLong>());
  if (a.schedule_kind != 0) return fail(refuse<PromisesText::PromiseScheduleKind>(std::to_string(a.schedule_kind)));
  if (!a.num_distributions) return fail(refuse<PromisesText::PromisePerpetual>());
  const std::uint32_t n = *a.num_distributions;
  if (n == 0) return fail(refuse<PromisesText::PromiseNoDistributions>());
  if (a.period_secs == 0) return fail(refuse<PromisesText::PromiseZeroPeriod>());
  if (a.total_amount_velkins < n)
    return fail(refuse<PromisesText::PromiseCannotSplit>(std::to_string(a.total_amount_velkins), std::to_string(n)));
  std::uint64_t offset = 0, last = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n - 1), a.period_secs, &offset) ||
      __builtin_add_overflow(offset, a.first_distribution_epoch, &last))
    return fail(overflow("ScheduledPromise last window timestamp"));
  // Whether the set has members today is not asked: it is resolved at each window.
  switch (a.recipient_mode) {
    case 0:
      if (!a.recipient) return fail(TesmirError::ScheduledPromiseEmptyRecipientSet("recipient_mode 0 with no recipient"));
      if (a.set_tag) return fail(refuse<PromisesText::PromiseMode0SetTag>());
      return {};
    case 1:
      if (!a.set_tag) return fail(TesmirError::ScheduledPromiseEmptyRecipientSet("recipient_mode 1 with no set_tag"));
      if (blank(*a.set_tag))
        return fail(TesmirError::ScheduledPromiseEmptyRecipientSet("recipient_mode 1 with a blank set_tag"));
      if (a.recipient) return fail(refuse<PromisesText::PromiseMode1Recipient>());
      return {};
    default:
      return fail(TesmirError::ScheduledPromiseEmptyRecipientSet(fmt::format(
          "recipient_mode {} is outside {{0, 1}} and resolves to no recipient at any window", a.recipient_mode)));
  }
}

Result<void> apply_scheduled_promise(const VerbCtx& c, const ScheduledPromise& a) {
  // A row that does not decode is refused, never overwritten: it may still hold value.
  if (TESMIR_TRY(c.view.read<&state::read_scheduled_promise>(a.promise_id)))
    return fail(refuse<PromisesText::PromiseAlreadyExists>(crypto::hex_encode(a.promise_id)));
  TESMIR_TRY(c.view.read<&check_promise_residual_releasable>(a.residual));
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.total_amount_velkins, state::debit_route::ToParty{"a scheduled promise", c.site.chain_now}));
  records::ScheduledPromiseRecord p;
  p.promise_id = a.promise_id;
  p.creator = c.sender.account_id;
  p.total_amount_velkins = a.total_amount_velkins;
  p.held_velkins = a.total_amount_velkins;
  p.per_window_velkins = a.total_amount_velkins / *a.num_distributions;
  p.schedule_kind = 0;
  p.num_distributions = *a.num_distributions;
  p.period_secs = a.period_secs;
  p.first_distribution_epoch = a.first_distribution_epoch;
  p.recipient_mode = a.recipient_mode;
  if (a.recipient) p.recipient = a.recipient->bytes;
  p.set_tag = a.set_tag;
  p.created_at = as_record_time(c.site.chain_time);
  p.residual = a.residual;
  return c.staging.write_now<&state::put_filed_scheduled_promise>(p);
}

// ---- the distribution run

// The members in good standing of the set `tag`, ascending and once each. A row that does
// not decode, or names no account, pays nobody; it is said once, not at every window.
Result<std::vector<AccountId>> set_members(const SweepHandle& sweep, const state::StateDb& db,
                                           const std::string& tag) {
  std::vector<AccountId> out;
  const std::string prefix = "membership:" + tag + ":";
  for (const auto& [key, value] : TESMIR_TRY(db.scan_prefix_collect(state::Tree::meta, text_span(prefix)))) {
    auto m = json::decode<records::MembershipRecord>(std::span<const std::uint8_t>(value));
    std::optional<AccountId> id;
    if (m && !m->expelled_at) {
      auto parsed = AccountId::from_b58(m->member);
      if (parsed) id = *parsed;
    }
    if (id) {
      out.push_back(*id);
    } else if (!m || !m->expelled_at) {
      const std::string row(key.begin(), key.end());
      if (sweep.first_notice("scheduled promise membership row " + row))
        logger::warn("{}Scheduled promise window passed over a membership row that names no account row={}",
                     kLogTarget, row);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<AccountId>> recipients_of(const SweepHandle& sweep, const state::StateDb& db,
                                             const records::ScheduledPromiseRecord& p) {
  if (p.recipient_mode == 0) {
    if (!p.recipient) return std::vector<AccountId>{};
    return std::vector<AccountId>{AccountId::from_bytes(*p.recipient)};
  }
  if (p.recipient_mode == 1 && p.set_tag) return set_members(sweep, db, *p.set_tag);
  return std::vector<AccountId>{};
}

// An account that cannot take a credit (none, or one whose value could never leave) is
// nobody to pay: paying it would fail the window on every transaction from then on.
Result<bool> can_be_credited(const state::StateDb& db, const AccountId& id) {
  auto a = TESMIR_TRY(db.get_account(id));
  return a && !state::is_unreleasable_destination(*a);
}

struct Run {
  const SweepHandle& sweep;
  const state::StateDb& db;
  std::uint64_t now = 0;
  std::uint32_t paid = 0;
};

// Pays the due windows of one promise in order. Returns normally to go on with the next
// promise; an error ends the run.
Result<void> pay_due_windows(Run& run, records::ScheduledPromiseRecord p) {
  const state::StateDb& db = run.db;
  while (p.windows_paid < p.num_distributions) {
    const std::uint32_t k = p.windows_paid;
    const auto at = state::promise_window_time(p, k);
    if (!at || *at > run.now) return {};
    const std::uint64_t amount =
        k + 1 >= p.num_distributions ? p.held_velkins : std::min(p.held_velkins, p.per_window_velkins);
    std::vector<AccountId> payees;
    for (const AccountId& id : TESMIR_TRY(recipients_of(run.sweep, db, p)))
      if (TESMIR_TRY(can_be_credited(db, id))) payees.push_back(id);
    std::vector<state::AtomicDelta> deltas;
    if (amount != 0 && !payees.empty()) {
      const std::uint64_t n = payees.size();
      for (std::size_t i = 0; i < payees.size(); ++i)
        deltas.push_back({payees[i], static_cast<i128>(amount / n + (i == 0 ? amount % n : 0))});
    } else if (amount != 0) {
      if (!TESMIR_TRY(can_be_credited(db, p.residual))) {
        // The window waits: it is tried again on the next transaction (and said once), and the
        // promises after this one are not held up by it.
        if (run.sweep.first_notice(fmt::format("promise residual stuck {} {}", crypto::hex_encode(p.promise_id), k)))
          logger::warn("{}Scheduled promise window cannot be paid: its residual can no longer be credited "
                       "promise_id={} window={} residual={}",
                       kLogTarget, crypto::hex_encode(p.promise_id), k, p.residual.to_b58());
        return {};
      }
      deltas.push_back({p.residual, static_cast<i128>(amount)});
    }
    const bool redirected = payees.empty();
    const auto transform = [&](state::ByteView stored) {
      auto cur = records::decode_scheduled_promise_record(stored);
      if (!cur) return state::AtomicRewrite::unreadable();
      if (cur->windows_paid != k || cur->held_velkins < amount) return state::AtomicRewrite::no_longer_applicable();
      cur->windows_paid += 1;
      cur->held_velkins -= amount;
      if (redirected) cur->window_aux += 1;
      return state::AtomicRewrite::rewrite(records::encode_scheduled_promise_record(*cur));
    };
    if (!TESMIR_TRY(run.sweep.write_now<&state::transition_scheduled_promise>(p.promise_id, transform, deltas)))
      return {};
    ++run.paid;
    const auto filed_at = state::promise_next_due(p);
    p.windows_paid += 1;
    p.held_velkins -= amount;
    if (redirected) {
      p.window_aux += 1;
      logger::warn("{}Scheduled promise window resolved no recipient — paid to the residual, not retained "
                   "promise_id={} window={} redirected={} residual={}",
                   kLogTarget, crypto::hex_encode(p.promise_id), k, amount, p.residual.to_b58());
    }
    TESMIR_TRY(run.sweep.write_now<&state::refile_scheduled_promise>(filed_at, p));
  }
  return {};
}

struct Candidate {
  Bytes32 id{};
  std::vector<std::uint64_t> filed_at;
};

Result<std::vector<Candidate>> candidates(const SweepHandle& s, std::uint64_t now) {
  std::vector<Candidate> out;
  if (s.full_walks()) {
    for (const Bytes32& id : TESMIR_TRY(state::all_scheduled_promise_ids(s.view()))) out.push_back({id, {}});
    return out;
  }
  auto due = TESMIR_TRY(s.write_now<&state::scheduled_promises_due>(now));
  // Promise ids in ascending order are the rows in key order (lower-case hex keeps it).
  std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return std::tie(x.id, x.at) < std::tie(y.id, y.at); });
  for (const auto& e : due) {
    if (out.empty() || out.back().id != e.id) out.push_back({e.id, {}});
    out.back().filed_at.push_back(e.at);
  }
  return out;
}

VerbResult sweep_scheduled_promises_row(const SweepArgs& a) {
  auto n = sweep_scheduled_promises(a.sweep, a.chain_now);
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace

Result<void> check_promise_residual_releasable(const state::StateDb& db, const AccountId& residual) {
  auto a = TESMIR_TRY(db.get_account(residual));
  if (!a)
    return fail(TesmirError::ScheduledPromiseResidualUnreleasable(residual.to_b58(),
                                                                  "no such account: a residual must already exist"));
  if (state::is_unreleasable_destination(*a))
    return fail(TesmirError::ScheduledPromiseResidualUnreleasable(
        residual.to_b58(),
        "the stored key is present and all-zero — a faucet/brevane stranding seat, and not a declared outflow "
        "destination either"));
  return {};
}

Result<std::uint32_t> sweep_scheduled_promises(const SweepHandle& sweep, std::int64_t chain_now) {
  if (chain_now < 0) return 0u;
  const state::StateDb& db = sweep.view();
  Run run{sweep, db, static_cast<std::uint64_t>(chain_now)};
  for (const Candidate& c : TESMIR_TRY(candidates(sweep, run.now))) {
    auto row = TESMIR_TRY(state::read_scheduled_promise_row(db, c.id));
    if (row.undecodable && sweep.first_notice("undecodable scheduled promise " + crypto::hex_encode(c.id)))
      logger::warn("{}sweep passed over a stored scheduled promise that does not decode id={}", kLogTarget,
                   crypto::hex_encode(c.id));
    // Filings other than the promise's next due time are stale (it is gone, unreadable, or
    // filed again); they are dropped so that no transaction reads them again.
    const auto next = row.record ? state::promise_next_due(*row.record) : std::nullopt;
    for (std::uint64_t at : c.filed_at)
      if (at != next) TESMIR_TRY(sweep.write_now<&state::unfile_scheduled_promise>(at, c.id));
    if (row.record) TESMIR_TRY(pay_due_windows(run, std::move(*row.record)));
  }
  if (run.paid > 0)
    if (auto f = sweep.flush_store(); !f) return fail(TesmirError::Storage(f.error().message()));
  return run.paid;
}

SweepRows promise_sweeps() {
  static const SweepFill rows[] = {{"sweep_scheduled_promises", &sweep_scheduled_promises_row}};
  return rows;
}

VerbRows promise_bindings() {
  static const VerbBinding rows[] = {bind<ScheduledPromise, preflight_scheduled_promise, apply_scheduled_promise>()};
  return rows;
}

}  // namespace tesmir::sweep
