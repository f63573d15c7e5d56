#include "state/families/node_rewards/payouts.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>

#include "core/action.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/node_rewards/family.hpp"
#include "state/families/node_rewards/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/node_rewards/operator_enrolment.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/node_rewards/heartbeat.hpp"
#include "state/records/node_rewards/heartbeat_json.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine {

// The day's selection as this family keeps it on the engine. Whether an enrolled operator qualifies on a day
// depends only on its enrolment row, its account, its activity row, its heartbeat of that day
// and three governed values; the store reports each change of those rows, so an operator is
// examined again only after one of its own rows changed, and every operator only when the
// day or a governed value did. A day on which nobody qualifies then costs a transaction
// nothing however many operators are enrolled.
struct NodeRewardDay {
  using tesmir_family_memo = NodeRewardDay;  // held behind NodeRewardMemos
  std::mutex mu;
  std::shared_ptr<const void> listening;
  bool whole = true;  // everything is to be examined again
  std::uint64_t epoch = 0;
  std::string heartbeat_prefix;  // of the kept day's heartbeats
  std::set<AccountId> enrolled;
  std::set<AccountId> qualifying;
  std::set<AccountId> changed;  // operators (or would-be operators) whose rows moved

  void heard(state::Tree t, state::ByteView key) {
    const auto id_at = [&](std::size_t from) {
      AccountId id{};
      std::copy(key.begin() + static_cast<std::ptrdiff_t>(from), key.end(), id.bytes.begin());
      return id;
    };
    std::lock_guard l(mu);
    if (whole) return;
    switch (t) {
      case state::Tree::node_rewards_enrollments:
        if (key.size() == 32) changed.insert(id_at(0));
        return;
      case state::Tree::accounts:
        if (key.size() == 32)
          if (AccountId id = id_at(0); enrolled.contains(id)) changed.insert(id);
        return;
      case state::Tree::accumulator_0x00_current:
        if (key.size() == 33 && key[0] == 0x00)
          if (AccountId id = id_at(1); enrolled.contains(id)) changed.insert(id);
        return;
      case state::Tree::meta: heard_meta(text_of_view(key)); return;
      default: return;
    }
  }

  static std::string_view text_of_view(state::ByteView k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

  void heard_meta(std::string_view key) {
    if (key == "node_reward_pos_recency_days" || key == "min_heartbeats_per_epoch" ||
        key == "node_reward_binary_allowlist") {
      whole = true;
      return;
    }
    // Only the kept day's heartbeats, under an id's own text, are ever read.
    if (!key.starts_with(heartbeat_prefix)) return;
    auto id = AccountId::from_b58(key.substr(heartbeat_prefix.size()));
    if (id && enrolled.contains(*id)) changed.insert(*id);
  }
};

namespace {

constexpr std::uint64_t kEpochSecs = 86'400;

std::string_view text_chars(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TesmirError overflowed(std::string_view op) { return TesmirError::ArithmeticOverflow(ErrorText(std::string(op))); }

Result<std::vector<AccountId>> enrolled_operators(const state::StateDb& db) {
  std::vector<AccountId> out;
  auto r = db.scan_from(state::Tree::node_rewards_enrollments, state::ByteView{}, [&](state::ByteView k, state::ByteView) {
    if (k.size() == 32) {
      AccountId id{};
      std::copy(k.begin(), k.end(), id.bytes.begin());
      out.push_back(id);
    }
    return true;
  });
  if (!r) return fail(TesmirError::Storage(ErrorText(r.error().message())));
  return out;
}

// The marker and the pool debit of a payout of `total`.
Result<void> debit_pool_and_mark(const SweepHandle& s, u128 total, std::uint64_t epoch, std::string_view operation) {
  const AccountId& pool_id = state::node_rewards_pool_account();
  auto pool = TESMIR_TRY(s.view().get_account(pool_id));
  if (!pool) return fail(TesmirError::UnknownAccount(ErrorText(pool_id)));
  if (pool->balance < total) return fail(overflowed(operation));
  pool->balance -= total;
  TESMIR_TRY(s.put_account_now(*pool));
  return s.write_now<&state::mark_node_rewards_distributed>(epoch);
}

// The amount, the shares and the pool balance of an epoch's payout; nothing when the pool
// is absent or empty or nobody is paid.
struct Payout {
  std::vector<AccountId> active;
  u128 pool_balance = 0;
  u128 period = 0;
  std::vector<ShareEntry> shares;
  u128 total = 0;
};

// Over the store as the caller reads it (a verb's view, a sweep's), with the day's selection
// as this family keeps it on the engine.
Result<std::optional<Payout>> plan_payout(const state::StateDb& db, Memo<NodeRewardMemos> day, std::uint64_t epoch,
                                          bool select_first) {
  Payout p;
  if (select_first) p.active = TESMIR_TRY(node_reward_active_set(db, day, epoch));
  auto pool = TESMIR_TRY(db.get_account(state::node_rewards_pool_account()));
  if (!pool || pool->balance == 0) return std::optional<Payout>{};
  p.pool_balance = pool->balance;
  if (!select_first) p.active = TESMIR_TRY(node_reward_active_set(db, day, epoch));
  if (p.active.empty()) return std::optional<Payout>{};
  p.period = node_reward_period_amount(p.pool_balance);
  auto [shares, total] = TESMIR_TRY(compute_node_reward_shares(db, p.period, p.active));
  if (shares.empty() || total == 0) return std::optional<Payout>{};
  p.shares = std::move(shares);
  p.total = total;
  return std::optional<Payout>{std::move(p)};
}

// Road 1 behind its row: a refusal before the first write is dropped, as the sweep's callers
// always have; one after it would leave credits without their debit, so it fails the
// transaction and the bracket takes every write back. A failure of this node's store is
// never dropped: the day's payout would be made on every node that could read and not here.
VerbResult distribute_node_rewards_row(const SweepArgs& a) {
  const std::uint64_t epoch = as_record_time(a.chain_now) / kEpochSecs;
  bool wrote = false;
  const state::StoreFaultMark mark;
  auto r = distribute_node_rewards(a.sweep, epoch, &wrote);
  if (!r && (wrote || mark.moved())) return fail(std::move(r.error()));
  return {};
}

VerbResult apply_distribute(const VerbCtx& c, const DistributeToActiveSet& a) {
  const std::uint64_t current = as_record_time(c.site.chain_now) / kEpochSecs;
  if (a.epoch != current) return fail(TesmirError::NodeRewardsEpochMismatch(a.epoch, current));
  if (TESMIR_TRY(c.view.read<&state::node_rewards_distributed>(current)))
    return fail(TesmirError::NodeRewardsEpochAlreadyDistributed(current));
  if (!TESMIR_TRY(c.view.read<&state::is_node_rewards_enrolled>(c.sender.account_id)))
    return fail(refuse<NodeRewardsText::DistributeNotEnrolled>());
  if (a.eligibility_proof.empty()) return fail(refuse<NodeRewardsText::DistributeProofRequired>());
  const AccountId& pool_id = state::node_rewards_pool_account();
  // The pool as the sender's working copy holds it when the pool itself is the sender.
  std::optional<records::Account> pool_row;
  if (pool_id == c.sender.account_id) pool_row = c.sender;
  else
    pool_row = TESMIR_TRY(c.view.stored_account(pool_id));
  if (!pool_row || pool_row->balance == 0) return fail(TesmirError::NodeRewardsPoolExhausted());
  if (!c.figures || !c.memos) return fail(TesmirError::NodeRewardsPoolExhausted());

  auto plan = TESMIR_TRY(c.view.read<&plan_payout>(node_reward_day_memo(*c.figures, *c.memos), current, false));
  if (!plan) return {};
  // Every refusal of a recipient comes before the pool is touched.
  std::vector<records::Account> credited_rows;
  u128 to_sender = 0;
  for (const ShareEntry& e : plan->shares) {
    if (e.recipient == c.sender.account_id) {
      if (__builtin_add_overflow(to_sender, e.amount, &to_sender)) return fail(overflowed("node_rewards staged credit (sender)"));
      continue;
    }
    auto row = TESMIR_TRY(c.view.stored_account(e.recipient));
    if (!row) return fail(TesmirError::UnknownAccount(ErrorText(e.recipient)));
    if (is_unreleasable(*row)) return fail(refuse<NodeRewardsText::ActiveSetCreditUnreleasable>(e.recipient.to_b58()));
    if (__builtin_add_overflow(row->balance, e.amount, &row->balance)) return fail(overflowed("node_rewards staged credit"));
    credited_rows.push_back(std::move(*row));
  }
  u128 sender_balance = 0;
  if (__builtin_add_overflow(c.sender.balance, to_sender, &sender_balance))
    return fail(overflowed("node_rewards staged credit (sender)"));
  // The pool's own row is staged like any other account while actions run.
  auto pool = TESMIR_TRY(c.view.stored_account(pool_id));
  if (!pool) return fail(TesmirError::UnknownAccount(ErrorText(pool_id)));
  if (pool->balance < plan->total) return fail(overflowed("node_rewards staged pool deduction"));
  pool->balance -= plan->total;
  c.staging.stage_account_at_end(std::move(*pool));
  TESMIR_TRY(c.staging.write_now<&state::mark_node_rewards_distributed>(current));
  // A bond weight the store cannot read is its error: passed over, the stored record of the
  // day's payout would differ on this node alone.
  u128 weight = 0;
  for (const AccountId& op : plan->active) {
    const u128 w = TESMIR_TRY(c.view.read<&node_reward_bond_weight>(op));
    if (__builtin_add_overflow(weight, w, &weight)) continue;
  }
  json::Object rec;
  const auto num = [](u128 v) { return json::Value(static_cast<std::uint64_t>(v > UINT64_MAX ? UINT64_MAX : v)); };
  rec.set("enrolled_count", num(plan->active.size()));
  rec.set("epoch", num(current));
  rec.set("paid_count", num(plan->shares.size()));
  rec.set("period_amount", num(plan->period));
  rec.set("pool_balance_pre", num(plan->pool_balance));
  rec.set("residue_rolled_forward", num(plan->period - plan->total));
  rec.set("service_proof_version", num(0));
  const auto share_cap_bps = TESMIR_TRY(c.view.read<&node_reward_per_wallet_share_cap_bps>());
  rec.set("share_cap_bps", num(share_cap_bps));
  rec.set("total_bond_weight", num(weight));
  rec.set("total_distributed", num(plan->total));
  rec.set("weight_rule", "bond_weighted_v1");
  // The record describes the payout; failing to keep it does not undo the payout.
  (void)c.staging.put_meta_now(fmt::format("node_reward_dist_epoch:{}", current),
                               json::to_string(json::Value(std::move(rec)), json::Order::Sorted));
  logger::info("{}node_rewards distributed for epoch (staged, bond-weighted) epoch={} enrolled_count={} paid_count={} "
               "total={} residue={}",
               kLogTarget, current, plan->active.size(), plan->shares.size(), to_decimal(plan->total),
               to_decimal(plan->period - plan->total));
  c.sender.balance = sender_balance;
  for (auto& row : credited_rows) c.staging.stage_account_at_end(std::move(row));
  return {};
}

}  // namespace

u128 node_reward_period_amount(u128 pool) {
  if (pool < 365) return pool;
  const u128 excess = pool > kNodeRewardsResidueCap ? pool - kNodeRewardsResidueCap : 0;
  return std::max(pool / 365, excess);
}

Result<bool> node_reward_service_eligible(const state::StateDb& db, const AccountId& op, std::uint64_t epoch) {
  const u128 floor_raw = TESMIR_TRY(meta_u128_or(db, "min_heartbeats_per_epoch", 0));
  const std::uint32_t floor = static_cast<std::uint32_t>(floor_raw);
  if (floor == 0) return true;
  auto raw = TESMIR_TRY(db.get_meta(fmt::format("hb_payload:{}:{}", epoch, op.to_b58())));
  if (!raw) return false;
  auto hb = json::decode<records::HeartbeatRecord>(text_chars(*raw));
  if (!hb || !hb->invariant_holds) return false;
  auto allow_raw = TESMIR_TRY(db.get_meta("node_reward_binary_allowlist"));
  if (allow_raw) {
    auto allow = json::parse(text_chars(*allow_raw));
    if (allow && allow->is_array() && !allow->as_array().empty()) {
      bool strings = true, found = false;
      for (const json::Value& v : allow->as_array()) {
        if (!v.is_string()) strings = false;
        else if (v.as_string() == hb->binary_sha256) found = true;
      }
      if (strings && !found) return false;
    }
  }
  return floor <= 1;
}

Result<u128> node_reward_bond_weight(const state::StateDb& db, const AccountId& op) {
  auto raw = TESMIR_TRY(db.get_meta("enrollment_bond:" + op.to_b58()));
  if (raw && raw->size() == 16) {
    u128 v = 0;
    for (std::size_t i = 0; i < 16; ++i) v |= u128{(*raw)[i]} << (8 * i);
    return v;
  }
  return meta_u128_or(db, "node_reward_enrollment_bond_velkins", kDefaultEnrollmentBondFloor);
}

namespace {

// The tests of the active set for one enrolled operator.
Result<bool> operator_qualifies(const state::StateDb& db, const AccountId& op, std::uint64_t epoch, u128 recency) {
  Bytes key{0x00};
  key.insert(key.end(), op.bytes.begin(), op.bytes.end());
  auto seen = db.get(state::Tree::accumulator_0x00_current, key);
  if (!seen) return fail(TesmirError::Storage(ErrorText(seen.error().message())));
  if (!*seen) return false;
  auto account = TESMIR_TRY(db.get_account(op));
  if (!account) return false;
  const std::uint64_t gap = account->last_active_epoch >= epoch ? 0 : epoch - account->last_active_epoch;
  if (u128{gap} > recency) return false;
  return node_reward_service_eligible(db, op, epoch);
}

}  // namespace

Result<std::vector<AccountId>> select_node_reward_active_set(const state::StateDb& db, std::uint64_t epoch) {
  const std::vector<AccountId> enrolled = TESMIR_TRY(enrolled_operators(db));
  const u128 recency = TESMIR_TRY(meta_u128_or(db, "node_reward_pos_recency_days", 7));
  std::vector<AccountId> out;
  for (const AccountId& op : enrolled)
    if (TESMIR_TRY(operator_qualifies(db, op, epoch, recency))) out.push_back(op);
  return out;
}

Memo<NodeRewardMemos> node_reward_day_memo(const EngineFigures& figures, FamilyMemos& memos) {
  if (figures.literal_node_reward_selection) return {};
  Memo<NodeRewardMemos> memo = memos.of<NodeRewardMemos>();
  if (!memo->day) {
    // The day hears of every row its selection reads, from the engine that keeps it.
    auto day = std::make_shared<NodeRewardDay>();
    std::weak_ptr<NodeRewardDay> weak = day;
    day->listening = memos.listen_to_rows(
        {state::Tree::node_rewards_enrollments, state::Tree::accounts, state::Tree::accumulator_0x00_current,
         state::Tree::meta},
        [weak](state::Tree t, state::ByteView key) {
          if (auto d = weak.lock()) d->heard(t, key);
        });
    if (!day->listening) return {};
    memo->day = std::move(day);
  }
  return memo;
}

Result<std::vector<AccountId>> node_reward_active_set(const state::StateDb& db, Memo<NodeRewardMemos> memo,
                                                      std::uint64_t epoch) {
  // A day that hears of no row (a memo of no store, or one cleared since) is not kept.
  if (!memo || !memo->day) return select_node_reward_active_set(db, epoch);
  NodeRewardDay& day = *memo->day;
  std::lock_guard l(day.mu);
  if (day.whole || day.epoch != epoch) {
    // Nothing is kept until the whole walk has succeeded.
    day.whole = true;
    std::vector<AccountId> enrolled = TESMIR_TRY(enrolled_operators(db));
    const u128 recency = TESMIR_TRY(meta_u128_or(db, "node_reward_pos_recency_days", 7));
    std::set<AccountId> qualifying;
    for (const AccountId& op : enrolled)
      if (TESMIR_TRY(operator_qualifies(db, op, epoch, recency))) qualifying.insert(op);
    day.enrolled = std::set<AccountId>(enrolled.begin(), enrolled.end());
    day.qualifying = std::move(qualifying);
    day.changed.clear();
    day.epoch = epoch;
    day.heartbeat_prefix = fmt::format("hb_payload:{}:", epoch);
    day.whole = false;
  } else if (!day.changed.empty()) {
    const u128 recency = TESMIR_TRY(meta_u128_or(db, "node_reward_pos_recency_days", 7));
    // Each is examined again in key order, and leaves the changed set only once it has been.
    while (!day.changed.empty()) {
      const AccountId op = *day.changed.begin();
      bool enrolled = TESMIR_TRY(state::is_node_rewards_enrolled(db, op));
      bool qualifies = false;
      if (enrolled) qualifies = TESMIR_TRY(operator_qualifies(db, op, epoch, recency));
      if (enrolled) day.enrolled.insert(op);
      else day.enrolled.erase(op);
      if (qualifies) day.qualifying.insert(op);
      else day.qualifying.erase(op);
      day.changed.erase(day.changed.begin());
    }
  }
  return std::vector<AccountId>(day.qualifying.begin(), day.qualifying.end());
}

Result<std::pair<std::vector<ShareEntry>, u128>> compute_node_reward_shares(const state::StateDb& db, u128 period,
                                                                             const std::vector<AccountId>& active) {
  std::vector<u128> weights;
  u128 total_weight = 0;
  for (const AccountId& op : active) {
    const auto weight = TESMIR_TRY(node_reward_bond_weight(db, op));
    weights.push_back(weight);
    if (__builtin_add_overflow(total_weight, weights.back(), &total_weight))
      return fail(overflowed("node_rewards total bond weight"));
  }
  std::pair<std::vector<ShareEntry>, u128> out;
  if (total_weight == 0) return out;
  const u128 bps = TESMIR_TRY(node_reward_per_wallet_share_cap_bps(db));
  u128 cap_product = 0;
  if (__builtin_mul_overflow(period, bps, &cap_product)) return fail(overflowed("node_rewards per-wallet cap"));
  const u128 cap = cap_product / 10'000;
  std::vector<u128> paid(active.size()), rem(active.size());
  u128 floor_total = 0, paid_total = 0;
  for (std::size_t i = 0; i < active.size(); ++i) {
    u128 product = 0;
    if (__builtin_mul_overflow(period, weights[i], &product)) return fail(overflowed("node_rewards weighted share"));
    const u128 share = product / total_weight;
    rem[i] = product % total_weight;
    if (__builtin_add_overflow(floor_total, share, &floor_total)) return fail(overflowed("node_rewards uncapped floor total"));
    paid[i] = std::min(share, cap);
    if (__builtin_add_overflow(paid_total, paid[i], &paid_total)) return fail(overflowed("node_rewards distributed total"));
  }
  if (floor_total < period) {
    u128 dust = period - floor_total;
    std::vector<std::size_t> order(active.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::string> names;
    for (const AccountId& op : active) names.push_back(op.to_b58());
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (rem[a] != rem[b]) return rem[a] > rem[b];
      return names[a] < names[b];
    });
    for (std::size_t i : order) {
      if (dust == 0) break;
      if (paid[i] >= cap) continue;
      ++paid[i];
      if (__builtin_add_overflow(paid_total, u128{1}, &paid_total)) return fail(overflowed("node_rewards dust carry"));
      --dust;
    }
  }
  for (std::size_t i = 0; i < active.size(); ++i)
    if (paid[i] > 0) out.first.push_back(ShareEntry{active[i], paid[i]});
  out.second = paid_total;
  return out;
}

Result<bool> distribute_node_rewards(const SweepHandle& s, std::uint64_t epoch, bool* wrote) {
  const state::StateDb& db = s.view();
  bool ignored = false;
  bool& written = wrote ? *wrote : ignored;
  written = false;
  // The marker first: a paid day costs one read, whatever the active set.
  if (TESMIR_TRY(state::node_rewards_distributed(db, epoch))) return false;
  auto plan = TESMIR_TRY(plan_payout(db, node_reward_day_memo(s.figures(), s.memos()), epoch, false));
  if (!plan) return false;
  // All-or-nothing: every recipient and the pool are checked before the first write.
  std::vector<records::Account> rows;
  for (const ShareEntry& e : plan->shares) {
    auto row = TESMIR_TRY(db.get_account(e.recipient));
    if (!row) return fail(TesmirError::UnknownAccount(ErrorText(e.recipient)));
    if (is_unreleasable(*row)) return fail(refuse<NodeRewardsText::NodeRewardsRecipientUnreleasable>(e.recipient.to_b58()));
    if (__builtin_add_overflow(row->balance, e.amount, &row->balance)) return fail(overflowed("node_rewards credit"));
    rows.push_back(std::move(*row));
  }
  if (plan->pool_balance < plan->total) return fail(overflowed("node_rewards pool deduction"));
  written = true;
  for (const records::Account& row : rows) TESMIR_TRY(s.put_account_now(row));
  TESMIR_TRY(debit_pool_and_mark(s, plan->total, epoch, "node_rewards pool deduction"));
  logger::info("{}node_rewards distributed for epoch (bond-weighted) epoch={} enrolled_count={} paid_count={} total={} "
               "residue={}",
               kLogTarget, epoch, plan->active.size(), plan->shares.size(), to_decimal(plan->total),
               to_decimal(plan->period - plan->total));
  return true;
}

VerbRows node_rewards_bindings() {
  static const VerbBinding rows[] = {bind<DistributeToActiveSet, apply_distribute>()};
  return rows;
}

namespace {
// In a transaction that distributes to the active set the verb pays the day, not the sweep.
Result<bool> no_distribution_in_transaction(const SweepArgs& a) {
  return std::none_of(a.tx.actions.begin(), a.tx.actions.end(),
                      [](const Action& act) { return act.holds<DistributeToActiveSet>(); });
}
}  // namespace

SweepRows node_rewards_sweeps() {
  static const SweepFill rows[] = {
      {"distribute_node_rewards", &distribute_node_rewards_row, &no_distribution_in_transaction}};
  return rows;
}

}  // namespace tesmir::engine
