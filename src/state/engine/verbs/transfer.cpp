// Transfer: moves velkins from the sender to another account under the recipient's receive
// policy. Nothing is written here: the sender's working copy is debited, and the credited
// accounts, offers and delayed sends wait in the transaction's context until its last
// action, so a refusal anywhere leaves no trace once the transaction is rolled back.
#include "state/engine/verbs/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/action.hpp"
#include "core/actions/transfer_timelock.hpp"
#include "crypto/blake3.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/verb_call.hpp"
#include "state/stores/registry_records.hpp"

namespace tesmir::engine {

namespace {

const AccountId& node_rewards_pool() {
  static const AccountId id{crypto::blake3(std::string_view("tesmir:node_rewards_pool:v1"))};
  return id;
}
const AccountId& storage_pool() {
  static const AccountId id{crypto::blake3(std::string_view("tesmir:storage_pool:v1"))};
  return id;
}

std::optional<Balance> checked_add(Balance a, Balance b) {
  if (a > ~Balance{0} - b) return std::nullopt;
  return a + b;
}

TesmirError overflow(std::string_view operation) { return TesmirError::ArithmeticOverflow(ErrorText(operation)); }

std::uint64_t as_record_time(Timestamp t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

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

}  // namespace

bool is_protocol_pool_account(const AccountId& id) { return id == node_rewards_pool() || id == storage_pool(); }

bool is_unreleasable(const records::Account& account) {
  const auto* single = std::get_if<auth_policy::SingleSig>(&account.auth_policy);
  if (!single || single->public_key.empty()) return false;
  if (!std::ranges::all_of(single->public_key, [](std::uint8_t b) { return b == 0; })) return false;
  return !is_protocol_pool_account(account.account_id);
}

records::Account account_opened_by_receipt(const AccountId& id) {
  records::Account a;
  a.account_id = id;
  return a;
}

Result<void> check_account_creation_minimum(const state::StateDb& db, const AccountId& to, Balance amount) {
  auto slot = db.read_reserved_slot("reserved_u64_03", "account_creation_min_velkins_v1");
  if (!slot) return fail(slot.error());
  if (slot->state != state::ReservedSlotRead::State::Value || amount >= Balance{slot->value}) return {};
  auto existing = db.get_account(to);
  if (!existing) return fail(existing.error());
  if (*existing) return {};
  return fail(TesmirError::Other(ErrorText(fmt::format(
      "existential minimum: {} has no account, and creating one by receipt needs at least {} velkins; this vertex "
      "sends it {}. Nothing was moved.",
      to.to_b58(), slot->value, to_decimal(amount)))));
}

Result<ReferenceMatch> check_require_match(const state::StateDb& db, const records::Account* recipient,
                                           const std::optional<Bytes32>& payment_reference,
                                           const std::optional<Bytes>* sender_public_key) {
  if (!payment_reference) return fail(TesmirError::RequireMatchMissingReference());
  if (!recipient) return ReferenceMatch{*payment_reference, false};
  if (recipient->reference_exhausted) return fail(TesmirError::RequireMatchReferenceExhausted());
  if (recipient->match_sender_group) {
    if (!sender_public_key || !*sender_public_key)
      return fail(TesmirError::Other(ErrorText("sender_public_key required for group-gated transfer")));
    auto member = state::is_group_member(db, *recipient->match_sender_group, **sender_public_key);
    if (!member) return fail(member.error());
    if (!*member) return fail(TesmirError::RequireMatchSenderNotInGroup());
  }
  if (recipient->expected_reference && *recipient->expected_reference != *payment_reference)
    return fail(TesmirError::RequireMatchReferenceMismatch());
  return ReferenceMatch{*payment_reference, recipient->matched_disposition != 0};
}

Result<void> credit_with_tithes(const state::StateDb& db, records::Account& recipient, Balance amount,
                                std::vector<records::Account>& staged) {
  struct Share {
    AccountId destination;
    Balance velkins;
  };
  std::vector<Share> shares;
  Balance total = 0;
  if (!recipient.type_k_enabled) {
    for (const TitheSplit& split : recipient.tithe_splits) {
      const Balance bps = split.basis_points;
      if (bps != 0 && amount > ~Balance{0} / bps) return fail(overflow("tithe split (weight multiply)"));
      const Balance share = amount * bps / 10'000;
      if (share == 0) continue;
      auto running = checked_add(total, share);
      if (!running) return fail(overflow("tithe split (running total)"));
      total = *running;
      shares.push_back({split.destination, share});
    }
    if (total > amount) return fail(overflow("tithe split (splits exceeded the credit)"));
  }
  if (is_unreleasable(recipient))
    return fail(TesmirError::Other(
        ErrorText(fmt::format("inbound credit holder is unreleasable: {}", recipient.account_id.to_b58()))));
  auto kept = checked_add(recipient.balance, amount - total);
  if (!kept) return fail(overflow("balance addition"));

  // Destinations are read and credited before anything is handed back, so that a refusal
  // leaves the recipient and the staged list as they were.
  std::vector<records::Account> credited;
  credited.reserve(shares.size());
  for (const Share& s : shares) {
    auto dest = db.get_account(s.destination);
    if (!dest) return fail(dest.error());
    if (!*dest) return fail(TesmirError::TitheDestinationNotFound(ErrorText(s.destination.to_b58())));
    records::Account d = std::move(**dest);
    if (is_unreleasable(d))
      return fail(TesmirError::Other(
          ErrorText(fmt::format("tithe destination is unreleasable: {}", d.account_id.to_b58()))));
    auto credited_balance = checked_add(d.balance, s.velkins);
    if (!credited_balance) return fail(overflow("tithe destination credit"));
    d.balance = *credited_balance;
    credited.push_back(std::move(d));
  }
  recipient.balance = *kept;
  for (auto& d : credited) staged.push_back(std::move(d));
  return {};
}

Bytes32 receive_consent_offer_id(const TxId& tx_id, std::uint32_t action_index) {
  const std::uint8_t idx[4] = {static_cast<std::uint8_t>(action_index), static_cast<std::uint8_t>(action_index >> 8),
                               static_cast<std::uint8_t>(action_index >> 16),
                               static_cast<std::uint8_t>(action_index >> 24)};
  crypto::Blake3Hasher h;
  h.update(tx_id.bytes).update("offer").update(idx);
  return h.finalize();
}

Result<void> apply_transfer(const state::StateDb& db, const Transfer& t, records::Account& sender, TxContext& ctx,
                            const VerbSite& site) {
  if (t.amount == 0) return fail(TesmirError::ZeroAmount());
  if (t.pay_as_amount_cents.has_value() != t.pay_as.has_value())
    return fail(TesmirError::PayAsAmountWithoutDenomination());
  if (t.to == sender.account_id) return fail(TesmirError::SelfTransfer());
  if (auto m = check_account_creation_minimum(db, t.to, t.amount); !m) return fail(m.error());

  auto stored = db.get_account(t.to);
  if (!stored) return fail(stored.error());
  std::optional<records::Account>& recipient = *stored;
  const std::uint32_t policy = recipient ? recipient->receive_policy : 1;
  if (policy == 3) return fail(TesmirError::ReceivePolicyInvoiceOnly());
  if (policy != 1 && policy != 2 && policy != 4) return fail(TesmirError::InvalidReceivePolicy(policy));

  const state::debit_route::TypeK route{&ctx.pending_type_k_sends, site.tx_id, site.action_index, t.to,
                                        records::type_k_completion::CreditAccount{}, as_record_time(site.chain_now)};
  auto deferred = state::debit_with_funding_policy(db, sender, t.amount, route);
  if (!deferred) return fail(deferred.error());
  // Protected Send: the value now waits in a delayed send that its sweep releases to the
  // recipient; nothing of the recipient is read or staged until then.
  if (*deferred) return {};

  if (t.offer_window_secs && (*t.offer_window_secs < kMinOfferWindowSecs || *t.offer_window_secs > kMaxOfferWindowSecs))
    return fail(TesmirError::OfferWindowOutOfRange(*t.offer_window_secs, kMinOfferWindowSecs, kMaxOfferWindowSecs));

  switch (policy) {
    case 1: {
      records::Account copy = recipient ? std::move(*recipient) : account_opened_by_receipt(t.to);
      if (auto c = credit_with_tithes(db, copy, t.amount, ctx.staged_accounts); !c) return fail(c.error());
      ctx.staged_accounts.push_back(std::move(copy));
      return {};
    }
    case 2: {
      ctx.staged_accounts.push_back(std::move(*recipient));
      ctx.pending_receive_consent_offers.push_back(
          make_offer(site, sender.account_id, t.to, t.amount, t.offer_window_secs, std::nullopt));
      return {};
    }
    default: {  // 4: require match
      if (site.sender_public_key && *site.sender_public_key)
        if (auto ok = auth_policy_admits_key(db, **site.sender_public_key, sender.auth_policy); !ok)
          return fail(ok.error());
      auto match = check_require_match(db, &*recipient, t.payment_reference, site.sender_public_key);
      if (!match) return fail(match.error());
      if (!ctx.consumed_references.insert(match->reference).second)
        return fail(TesmirError::RequireMatchReferenceExhausted());
      if (match->park) {
        ctx.staged_accounts.push_back(std::move(*recipient));
        ctx.pending_receive_consent_offers.push_back(
            make_offer(site, sender.account_id, t.to, t.amount, t.offer_window_secs, match->reference));
        return {};
      }
      records::Account copy = std::move(*recipient);
      if (auto c = credit_with_tithes(db, copy, t.amount, ctx.staged_accounts); !c) return fail(c.error());
      if (copy.expected_reference) {
        copy.expected_reference.reset();
        copy.reference_exhausted = true;
      }
      ctx.staged_accounts.push_back(std::move(copy));
      return {};
    }
  }
}

namespace {

Result<void> transfer_handler(const VerbCall& call) {
  return apply_transfer(call.db, *call.action.get_if<Transfer>(), call.sender, call.ctx, site_of(call));
}

constexpr VerbBinding kBindings[] = {{verb_tag_v<Transfer>, &transfer_handler}};

}  // namespace

std::span<const VerbBinding> transfer_bindings() { return kBindings; }

}  // namespace tesmir::engine
