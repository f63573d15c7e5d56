// Transfer: moves velkins from the sender to another account under the recipient's receive
// policy. Nothing is written here: the sender's working copy is debited, and the credited
// accounts, offers and delayed sends are staged until the transaction's last action, so a
// refusal anywhere leaves no trace once the transaction is rolled back.
#include "core/actions/transfer.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/offers/offers.hpp"
#include "state/families/transfer/family.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/offers/offers.hpp"

namespace tesmir::engine {

namespace {

records::OfferRecord make_offer(const VerbSite& site, const AccountId& sender, const AccountId& recipient,
                                Balance amount, std::optional<std::uint64_t> window,
                                std::optional<Bytes32> reference) {
  records::OfferRecord o;
  o.offer_id = receive_consent_offer_id(site.tx_id, site.action_index);
  o.sender = sender;
  o.recipient = recipient;
  o.amount_velkins = amount;
  o.created_at = as_record_time(site.chain_time);
  // The window is at most a year and created_at came from a signed time, so this cannot wrap.
  o.expires_at = o.created_at + window.value_or(kDefaultOfferWindowSecs);
  o.status = records::OfferStatus::Pending;
  o.payment_reference = reference;
  return o;
}

Result<void> preflight_transfer(const Transfer& t) {
  if (t.amount == 0) return fail(TesmirError::ZeroAmount());
  if (t.pay_as_amount_cents.has_value() != t.pay_as.has_value())
    return fail(TesmirError::PayAsAmountWithoutDenomination());
  return {};
}

Result<void> apply_transfer(const VerbCtx& c, const Transfer& t) {
  records::Account& sender = c.sender;
  const VerbSite& site = c.site;
  if (t.to == sender.account_id) return fail(TesmirError::SelfTransfer());
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(t.to, t.amount));

  std::optional<records::Account> recipient = TESMIR_TRY(c.view.stored_account(t.to));
  const std::uint32_t policy = recipient ? recipient->receive_policy : 1;
  if (policy == 3) return fail(TesmirError::ReceivePolicyInvoiceOnly());
  if (policy != 1 && policy != 2 && policy != 4) return fail(TesmirError::InvalidReceivePolicy(policy));

  const state::debit_route::TypeK route{site.tx_id, site.action_index, t.to,
                                        records::type_k_completion::CreditAccount{}, as_record_time(site.chain_now)};
  // Protected Send: the value now waits in a delayed send that its sweep releases to the
  // recipient; nothing of the recipient is read or staged until then.
  if (TESMIR_TRY(c.staging.debit_with_funding_policy(sender, t.amount, route))) return {};

  if (t.offer_window_secs && (*t.offer_window_secs < kMinOfferWindowSecs || *t.offer_window_secs > kMaxOfferWindowSecs))
    return fail(TesmirError::OfferWindowOutOfRange(*t.offer_window_secs, kMinOfferWindowSecs, kMaxOfferWindowSecs));

  switch (policy) {
    case 1: {
      records::Account copy = recipient ? std::move(*recipient) : account_opened_by_receipt(t.to);
      TESMIR_TRY(c.staging.credit_with_tithes(copy, t.amount));
      c.staging.stage_account_at_end(std::move(copy));
      return {};
    }
    case 2: {
      c.staging.stage_account_at_end(std::move(*recipient));
      c.staging.stage_at_end(make_offer(site, sender.account_id, t.to, t.amount, t.offer_window_secs, std::nullopt));
      return {};
    }
    default: {  // 4: require match
      const std::optional<Bytes>& key = sender_public_key(c);
      if (key) TESMIR_TRY(sender_key_admitted(c, *key));
      const ReferenceMatch match = TESMIR_TRY(c.view.read<&check_require_match>(&*recipient, t.payment_reference, key));
      if (!c.staging.first_use<MatchedPaymentReferences>(match.reference))
        return fail(TesmirError::RequireMatchReferenceExhausted());
      if (match.park) {
        c.staging.stage_account_at_end(std::move(*recipient));
        c.staging.stage_at_end(
            make_offer(site, sender.account_id, t.to, t.amount, t.offer_window_secs, match.reference));
        return {};
      }
      records::Account copy = std::move(*recipient);
      TESMIR_TRY(c.staging.credit_with_tithes(copy, t.amount));
      if (copy.expected_reference) {
        copy.expected_reference.reset();
        copy.reference_exhausted = true;
      }
      c.staging.stage_account_at_end(std::move(copy));
      return {};
    }
  }
}

}  // namespace

VerbRows transfer_bindings() {
  static const VerbBinding rows[] = {bind<Transfer, preflight_transfer, apply_transfer>()};
  return rows;
}

}  // namespace tesmir::engine
