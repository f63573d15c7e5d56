// Dormancy and succession. TriggerDormancy asks whether an account has been silent for one of
// three fixed windows and changes nothing. ExecuteSuccession carries out the directive of an
// estate silent for a year: its whole balance leaves it as one receive-consent offer per
// share, each marked as the estate's so that a decline cascades and a reactivation returns
// it. Anyone may send it; the directive the owner signed while active is the consent, and
// the hash named in the action binds the execution to that exact version. The markers, the
// eternal residual and the removal of the directive are written at once; the offers and the
// estate's debited copy are staged.
#include <string>

#include "core/actions/succession.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/succession/family.hpp"
#include "state/records/account.hpp"
#include "state/records/json_amount.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/succession/estate.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine {

namespace {

// Days of silence per window tier.
constexpr std::uint64_t kDormancyWindowDays[] = {30, 365, 36'500};
constexpr std::uint64_t kSuccessionWindowDays = 365;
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

// One share of the estate: the beneficiary exists afterwards (staged as read, or opened),
// the offer is staged and its marker is written at once.
Result<void> offer_share(const VerbCtx& c, const AccountId& estate, const records::InheritanceDirective& d,
                         const AccountId& beneficiary, Balance share, const Bytes32& id,
                         records::SuccessionOfferType type, std::uint64_t now) {
  auto beneficiary_account = TESMIR_TRY(c.view.read<&stored_or_opened>(beneficiary));
  c.staging.stage_account_at_end(std::move(beneficiary_account));
  records::OfferRecord o;
  o.offer_id = id;
  o.sender = estate;
  o.recipient = beneficiary;
  o.amount_velkins = share;
  o.created_at = now;
  o.expires_at = now + kEstateOfferWindowSecs;
  c.staging.stage_at_end(std::move(o));
  const records::SuccessionOfferMeta marker{estate.bytes, type, d.residuary_beneficiary.value_or(AccountId{}).bytes};
  return c.staging.put_meta_now(records::succession_marker_key(id), marker.to_json());
}

Result<void> add_eternal_residual(const VerbCtx& c, Balance dust) {
  Balance held = 0;
  if (auto raw = TESMIR_TRY(c.view.meta(kEternalResidualKey))) {
    auto v = records::read_json_u128(*raw);
    if (!v) return fail(TesmirError::from_json(v.error()));
    held = *v;
  }
  Balance sum = 0;
  if (__builtin_add_overflow(held, dust, &sum)) return fail(overflow("eternal_residual credit"));
  return c.staging.put_meta_now(kEternalResidualKey, to_decimal(sum));
}

Result<void> remove_directive(const VerbCtx& c, const AccountId& estate) {
  return c.staging.write_now<&state::remove_inheritance_directive>(estate);
}

Result<void> preflight_trigger_dormancy(const TriggerDormancy& a) {
  if (a.window_tier >= std::size(kDormancyWindowDays)) return fail(TesmirError::InvalidDormancyTier(a.window_tier));
  return {};
}

Result<void> apply_trigger_dormancy(const VerbCtx& c, const TriggerDormancy& a) {
  const records::Account account = TESMIR_TRY(c.view.read<&known_account>(a.account));
  return check_dormant(account, c.site.chain_time, kDormancyWindowDays[a.window_tier]);
}

Result<void> apply_execute_succession(const VerbCtx& c, const ExecuteSuccession& a) {
  const VerbSite& site = c.site;
  auto found = TESMIR_TRY(c.view.read<&state::get_inheritance_directive>(a.estate_account));
  if (!found) return fail(TesmirError::DirectiveNotFound(ErrorText(a.estate_account.to_b58())));
  const records::InheritanceDirective& d = *found;
  if (d.directive_hash != a.directive_hash)
    return fail(TesmirError::DirectiveHashMismatch(ErrorText(hex(d.directive_hash)),
                                                   ErrorText(hex(a.directive_hash))));
  records::Account estate = TESMIR_TRY(c.view.read<&known_account>(a.estate_account));
  TESMIR_TRY(check_dormant(estate, site.chain_time, kSuccessionWindowDays));

  const Balance balance = estate.balance;
  if (balance == 0) return remove_directive(c, a.estate_account);

  const std::uint64_t now = site.chain_time < 0 ? 0 : static_cast<std::uint64_t>(site.chain_time);
  Balance total = 0;
  for (const auto& [beneficiary, amount] : d.bequests) total += amount;  // at most 2^64 per entry, never wraps
  auto bequest_id = [&](std::size_t i) {
    return derived_id(d.directive_hash, "bequest", static_cast<std::uint32_t>(i));
  };
  using records::SuccessionOfferType;

  if (balance >= total) {
    for (std::size_t i = 0; i < d.bequests.size(); ++i) {
      const auto& [beneficiary, amount] = d.bequests[i];
      TESMIR_TRY(offer_share(c, estate.account_id, d, beneficiary, amount, bequest_id(i),
                             SuccessionOfferType::Bequest, now));
    }
    if (const Balance residue = balance - total; residue != 0)
      TESMIR_TRY(offer_share(c, estate.account_id, d, d.residuary_beneficiary.value_or(AccountId{}), residue,
                             derived_id(d.directive_hash, "residuary"), SuccessionOfferType::Residuary, now));
  } else {
    // A short estate abates every bequest pro rata, rounding down; what rounding leaves is
    // kept in the eternal residual, never handed to anyone.
    Balance shared = 0;
    for (std::size_t i = 0; i < d.bequests.size(); ++i) {
      const auto& [beneficiary, amount] = d.bequests[i];
      Balance product = 0;
      if (__builtin_mul_overflow(Balance{amount}, balance, &product))
        return fail(overflow("succession abatement"));
      if (product < total) continue;
      const Balance share = product / total;
      TESMIR_TRY(offer_share(c, estate.account_id, d, beneficiary, share, bequest_id(i),
                             SuccessionOfferType::Bequest, now));
      shared += share;
    }
    if (const Balance dust = balance - shared; dust != 0) TESMIR_TRY(add_eternal_residual(c, dust));
  }

  TESMIR_TRY(c.staging.debit_with_funding_policy(
      estate, balance, state::debit_route::ToParty{"a succession distribution", site.chain_now}));
  c.staging.stage_account_at_end(std::move(estate));
  return remove_directive(c, a.estate_account);
}

}  // namespace

VerbRows succession_bindings() {
  static const VerbBinding rows[] = {
      bind<TriggerDormancy, preflight_trigger_dormancy, apply_trigger_dormancy>(),
      bind<ExecuteSuccession, apply_execute_succession>(),
  };
  return rows;
}

}  // namespace tesmir::engine
