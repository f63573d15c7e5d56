#include "state/engine/verbs/succession.hpp"

#include <string>

#include "core/action.hpp"
#include "core/actions/succession_authority.hpp"
#include "crypto/encoding.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/offers.hpp"
#include "state/engine/verbs/verb_call.hpp"
#include "state/records/json_amount.hpp"
#include "state/records/offer_markers.hpp"
#include "state/stores/lock_side.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kEternalResidualKey = "eternal_residual_balance";

// The current day truncates toward zero; a stamp after it counts as no silence.
std::int64_t current_day(Timestamp chain_time) { return chain_time / 86'400; }

Result<void> check_dormant(const records::Account& a, Timestamp chain_time, std::uint64_t window) {
  const std::int64_t today = current_day(chain_time);
  const auto current = static_cast<std::uint64_t>(today);
  if (a.last_active_epoch == 0) return fail(TesmirError::AccountNeverActive(current, window));
  const std::uint64_t silent = today < 0 || current < a.last_active_epoch ? 0 : current - a.last_active_epoch;
  if (silent < window) return fail(TesmirError::AccountNotDormant(a.last_active_epoch, current, window));
  return {};
}

Result<records::Account> known_account(const state::StateDb& db, const AccountId& id) {
  auto a = TESMIR_TRY(db.get_account(id));
  if (!a) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  return std::move(*a);
}

state::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// One share of the estate: the beneficiary exists afterwards (staged as read, or opened),
// the offer waits in the context and its marker is written.
Result<void> offer_share(state::StateDb& db, TxContext& ctx, const AccountId& estate,
                         const records::InheritanceDirective& d, const AccountId& beneficiary, Balance share,
                         const Bytes32& id, records::SuccessionOfferType type, std::uint64_t now) {
  auto stored = TESMIR_TRY(db.get_account(beneficiary));
  ctx.staged_accounts.push_back(stored ? std::move(*stored) : account_opened_by_receipt(beneficiary));
  records::OfferRecord o;
  o.offer_id = id;
  o.sender = estate;
  o.recipient = beneficiary;
  o.amount_velkins = share;
  o.created_at = now;
  o.expires_at = now + kEstateOfferWindowSecs;
  ctx.pending_receive_consent_offers.push_back(std::move(o));
  const records::SuccessionOfferMeta marker{estate.bytes, type, d.residuary_beneficiary.value_or(AccountId{}).bytes};
  return db.put_meta(records::succession_marker_key(id), bytes_of(marker.to_json()));
}

Result<void> add_eternal_residual(state::StateDb& db, Balance dust) {
  Balance held = 0;
  if (auto raw = TESMIR_TRY(db.get_meta(kEternalResidualKey))) {
    auto v = records::read_json_u128(*raw);
    if (!v) return fail(TesmirError::from_json(v.error()));
    held = *v;
  }
  Balance sum = 0;
  if (__builtin_add_overflow(held, dust, &sum))
    return fail(TesmirError::ArithmeticOverflow(ErrorText("eternal_residual credit")));
  return db.put_meta(kEternalResidualKey, bytes_of(to_decimal(sum)));
}

}  // namespace

Result<void> apply_trigger_dormancy(const state::StateDb& db, const TriggerDormancy& a, Timestamp chain_time) {
  if (a.window_tier >= std::size(kDormancyWindowDays)) return fail(TesmirError::InvalidDormancyTier(a.window_tier));
  const records::Account account = TESMIR_TRY(known_account(db, a.account));
  return check_dormant(account, chain_time, kDormancyWindowDays[a.window_tier]);
}

Result<void> apply_execute_succession(state::StateDb& db, const ExecuteSuccession& a, TxContext& ctx,
                                      const VerbSite& site) {
  auto found = TESMIR_TRY(state::get_inheritance_directive(db, a.estate_account));
  if (!found) return fail(TesmirError::DirectiveNotFound(ErrorText(a.estate_account.to_b58())));
  const records::InheritanceDirective& d = *found;
  if (d.directive_hash != a.directive_hash)
    return fail(TesmirError::DirectiveHashMismatch(ErrorText(crypto::hex_encode(d.directive_hash)),
                                                   ErrorText(crypto::hex_encode(a.directive_hash))));
  records::Account estate = TESMIR_TRY(known_account(db, a.estate_account));
  TESMIR_TRY(check_dormant(estate, site.chain_time, kSuccessionWindowDays));

  const Balance balance = estate.balance;
  if (balance == 0) return state::remove_inheritance_directive(db, a.estate_account);

  const std::uint64_t now = site.chain_time < 0 ? 0 : static_cast<std::uint64_t>(site.chain_time);
  Balance total = 0;
  for (const auto& [beneficiary, amount] : d.bequests) total += amount;  // at most 2^64 per entry, never wraps
  auto bequest_id = [&](std::size_t i) {
    return derived_offer_id(d.directive_hash, "bequest", static_cast<std::uint32_t>(i));
  };
  using records::SuccessionOfferType;

  if (balance >= total) {
    for (std::size_t i = 0; i < d.bequests.size(); ++i) {
      const auto& [beneficiary, amount] = d.bequests[i];
      TESMIR_TRY(offer_share(db, ctx, estate.account_id, d, beneficiary, amount, bequest_id(i),
                             SuccessionOfferType::Bequest, now));
    }
    if (const Balance residue = balance - total; residue != 0)
      TESMIR_TRY(offer_share(db, ctx, estate.account_id, d, d.residuary_beneficiary.value_or(AccountId{}), residue,
                             derived_offer_id(d.directive_hash, "residuary"), SuccessionOfferType::Residuary, now));
  } else {
    // A short estate abates every bequest pro rata, rounding down; what rounding leaves is
    // kept in the eternal residual, never handed to anyone.
    Balance shared = 0;
    for (std::size_t i = 0; i < d.bequests.size(); ++i) {
      const auto& [beneficiary, amount] = d.bequests[i];
      Balance product = 0;
      if (__builtin_mul_overflow(Balance{amount}, balance, &product))
        return fail(TesmirError::ArithmeticOverflow(ErrorText("succession abatement")));
      if (product < total) continue;
      const Balance share = product / total;
      TESMIR_TRY(offer_share(db, ctx, estate.account_id, d, beneficiary, share, bequest_id(i),
                             SuccessionOfferType::Bequest, now));
      shared += share;
    }
    if (const Balance dust = balance - shared; dust != 0) TESMIR_TRY(add_eternal_residual(db, dust));
  }

  TESMIR_TRY(state::debit_with_funding_policy(
      db, estate, balance, state::debit_route::ToParty{"a succession distribution", site.chain_now}));
  ctx.staged_accounts.push_back(std::move(estate));
  return state::remove_inheritance_directive(db, a.estate_account);
}

namespace {

Result<void> trigger_dormancy_handler(const VerbCall& c) {
  return apply_trigger_dormancy(c.db, *c.action.get_if<TriggerDormancy>(), c.chain_time);
}
Result<void> execute_succession_handler(const VerbCall& c) {
  return apply_execute_succession(c.db, *c.action.get_if<ExecuteSuccession>(), c.ctx, site_of(c));
}

constexpr VerbBinding kBindings[] = {
    {verb_tag_v<TriggerDormancy>, &trigger_dormancy_handler},
    {verb_tag_v<ExecuteSuccession>, &execute_succession_handler},
};

}  // namespace

std::span<const VerbBinding> succession_bindings() { return kBindings; }

}  // namespace tesmir::engine
