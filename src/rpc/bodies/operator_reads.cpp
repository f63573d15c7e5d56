// The operator reads: one gathering of an account's operator facts and its two writers (the
// node's own status and the overview of any account), the pending rewards of a payee, and
// the earnings the maker's service reports for the operator wallet.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "rpc/context.hpp"
#include "rpc/positions.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/verifiers/storer_enrollments.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::rpc {

namespace {

using state::ByteView;

constexpr std::size_t kPayoutKeyMin = 68;
constexpr std::size_t kPayoutValueMin = 16;
constexpr std::size_t kEarningsAnswerLimit = 1024 * 1024;

using body_helpers::or_internal;

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string source_text(records::RewardSource s) { return std::string(records::reward_source_name(s)); }

template <class Item>
std::vector<Item> reward_items(const std::vector<records::PendingReward>& rewards) {
  std::vector<Item> out;
  out.reserve(rewards.size());
  for (const records::PendingReward& r : rewards) {
    Item item;
    item.amount_velkins = r.amount_velkins;
    item.attributed_at = r.attributed_at;
    if constexpr (requires { item.attributed_to; }) item.attributed_to = r.attributed_by;
    else item.attributed_by = r.attributed_by;
    if constexpr (requires { item.amount_qv; }) item.amount_qv = qv_double(r.amount_velkins);
    item.reward_id = json::Hex32{r.reward_id};
    item.source = source_text(r.source);
    out.push_back(std::move(item));
  }
  return out;
}

// The members the status and the overview share, filled from one gathering.
template <class Answer>
void fill_shared(Answer& a, const OperatorFacts& f, std::string_view wallet) {
  a.balance_qv = qv_double(f.balance);
  a.balance_velkins = f.balance;
  a.enrolled_node_rewards = a.is_operator = f.node_rewards_enrolled;
  a.payee = f.payee;
  a.payee_entered = f.payee.has_value();
  a.pending_rewards_qv = qv_double(f.rewards_total);
  a.pending_rewards_velkins = f.rewards_total;
  a.storage_provider_enrolled = f.storer_enrolled;
  a.storage_bond_qv = f.storer_enrolled ? 10000 : 0;
  a.type_k_delay_secs = f.type_k_delay_secs;
  a.type_k_enabled = f.type_k_enabled;
  a.type_k_pending_out_qv = qv_double(f.type_k_total);
  a.type_k_pending_out_velkins = f.type_k_total;
  a.type_k_pending_sends = f.type_k_sends;
  a.verifier_enrolled = f.verifier_enrolled;
  a.wallet = std::string(wallet);
}

// The storage payouts the wallet earned, in key order. A stored value too short to hold its
// amount is data, not a store failure: it empties the list (for every wallet) and the call
// still answers; a failed read of the store fails the call.
ReadResult<std::vector<OperatorEarning>> payouts_of(const state::StateDb& db, const AccountId& wallet) {
  std::vector<OperatorEarning> out;
  bool short_value = false;
  auto walked = db.scan_from(state::Tree::storage_payouts, {}, [&](ByteView key, ByteView value) {
    if (key.size() < kPayoutKeyMin) return true;
    // Every payout is read before its earner is looked at: a short one anywhere stops the walk.
    if (value.size() < kPayoutValueMin) {
      short_value = true;
      return false;
    }
    if (!std::equal(wallet.bytes.begin(), wallet.bytes.end(), key.begin() + 36)) return true;
    u128 amount = 0;
    for (std::size_t i = 0; i < 16; ++i) amount = (amount << 8) | value[i];
    if (amount == 0) return true;
    std::uint32_t epoch = 0;
    for (std::size_t i = 32; i < 36; ++i) epoch = (epoch << 8) | key[i];
    out.push_back(OperatorEarning{amount, static_cast<std::int32_t>(epoch), "Storage"});
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (short_value) out.clear();
  return out;
}

}  // namespace

Result<OperatorFacts> gather_operator_facts(const state::StateDb& db, const AccountId& account,
                                            std::string_view account_text) {
  OperatorFacts f;
  f.node_rewards_enrolled = TESMIR_TRY(state::is_node_rewards_enrolled(db, account));
  f.storer_enrolled = TESMIR_TRY(state::is_storer_enrolled(db, account.bytes));
  const auto verifier = TESMIR_TRY(state::get_verifier(db, state::stores::bytes_of(account_text)));
  f.verifier_enrolled = verifier && ascii_iequals(verifier->status, "active");
  f.payee = TESMIR_TRY(state::get_operator_payee(db, account));
  if (const auto a = TESMIR_TRY(db.get_account(account))) {
    f.balance = a->balance;
    f.type_k_enabled = a->type_k_enabled;
    f.type_k_delay_secs = a->type_k_delay_secs;
  }
  const auto pending = TESMIR_TRY(state::load_type_k_pending_sends(db));
  auto mine = TESMIR_TRY(filter_records_by_account(pending, account));
  f.type_k_total = mine.total_velkins;
  for (const TypeKPendingSendView& s : mine.sends)
    f.type_k_sends.push_back(OperatorTypeKSend{s.amount_qv, s.amount_velkins, s.created_at, s.record_id, s.recipient,
                                               s.sender, s.settle_at, s.status});
  f.rewards = TESMIR_TRY(state::iter_pending_rewards(db, (f.payee ? *f.payee : account).bytes));
  for (const records::PendingReward& r : f.rewards) f.rewards_total = saturating_add(f.rewards_total, r.amount_velkins);
  return f;
}

ReadResult<OperatorOverview> get_operator_enrollment(const state::StateDb& db, std::string_view account_id) {
  auto id = AccountId::from_b58(account_id);
  if (!id) return std::unexpected(read_invalid_params("invalid account id: " + id.error().message()));
  const OperatorFacts f = TESMIR_TRY(or_internal(gather_operator_facts(db, *id, account_id)));
  OperatorOverview o;
  fill_shared(o, f, account_id);
  o.pending_rewards = reward_items<PendingRewardView>(f.rewards);
  return o;
}

ReadResult<RpcOperatorStatus> get_operator_status(const OperatorStatusDeps& d) {
  // Without a wallet nothing is read, not even the operator key.
  if (!d.operator_wallet) return RpcOperatorStatus{OperatorStatusUnconfigured{}};
  const std::string& wallet = *d.operator_wallet;
  auto id = AccountId::from_b58(wallet);
  if (!id) return std::unexpected(read_invalid_params("invalid account id: " + id.error().message()));
  const OperatorFacts f = TESMIR_TRY(or_internal(gather_operator_facts(d.db, *id, wallet)));
  OperatorStatusConfigured s;
  fill_shared(s, f, wallet);
  s.pending_rewards = reward_items<OperatorStatusReward>(f.rewards);
  s.telemetry_enabled = d.telemetry_enabled;
  s.uptime_s = d.uptime_s;
  // The wallet already read as a 32-byte account, so the earnings are always listed.
  s.earnings = TESMIR_TRY(payouts_of(d.db, *id));
  return RpcOperatorStatus{std::move(s)};
}

ReadResult<RpcPendingRewards> get_pending_rewards(const state::StateDb& db, std::string_view payee) {
  auto id = AccountId::from_b58(payee);
  if (!id) return std::unexpected(read_invalid_params("invalid payee: " + id.error().message()));
  const auto rewards = TESMIR_TRY(or_internal(state::iter_pending_rewards(db, id->bytes)));
  RpcPendingRewards out;
  out.count = rewards.size();
  out.payee = std::string(payee);
  for (const records::PendingReward& r : rewards)
    out.pending_rewards_velkins = saturating_add(out.pending_rewards_velkins, r.amount_velkins);
  out.pending_rewards_qv = qv_double(out.pending_rewards_velkins);
  out.rewards = reward_items<PendingRewardItem>(rewards);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

ReadResult<json::Value> get_operator_earnings(const EarningsDeps& d) {
  if (!d.operator_wallet) return std::unexpected(internal_error("operator wallet not configured"));
  if (!d.get || !*d.get) return std::unexpected(internal_error("earnings client not connected"));
  // The wallet is the operator's own setting, but it still travels as one query value: an
  // "&" or "#" in it must not add members to the query or end it.
  const std::string path = std::string(kEarningsPath) + "?wallet=" + percent_encode(*d.operator_wallet);
  auto reply = (*d.get)(path);
  if (!reply) return std::unexpected(internal_error(std::move(reply.error())));
  // An error page is not earnings, whatever its body says.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(internal_error(fmt::format("earnings service answered HTTP status {}", reply->status)));
  if (reply->body.size() > kEarningsAnswerLimit)
    return std::unexpected(internal_error(fmt::format("earnings answer over {} bytes", kEarningsAnswerLimit)));
  auto value = json::parse(reply->body);
  if (!value) return std::unexpected(internal_error("earnings answer is not JSON: " + value.error().to_string()));
  return std::move(*value);
}

}  // namespace tesmir::rpc
