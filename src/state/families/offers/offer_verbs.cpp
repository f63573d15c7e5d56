// Receive-consent offers: value that has left its owner and waits for its recipient.
//  - directed offers (OfferValue, AcceptOffer, DeclineOffer), also reached by a Transfer to an
//    account that holds inbound value as an offer and by the shares of a succession;
//  - open offers, which name no recipient: the first eligible claimant takes a race-mode
//    offer, the poster awards an adjudicated one;
//  - waterfall offers, handed down a chain of recipients one window at a time;
//  - the lapse of unanswered offers before each transaction's actions, and the return of an
//    estate's succession offers once the estate acts again.
// While an offer is Pending its value is in no account's balance; the supply counts it in
// the offer. Every path out of Pending pays the amount to exactly one place.
//
// The verbs write nothing of the offers themselves: the offers they make or end are staged
// with the accounts they credit, so a refusal anywhere leaves no trace once the bracket is
// rolled back. Only the markers and lapse records are written at once, so that a later
// action of the same transaction sees them. The two sweeps run outside the actions and write
// through the store; each reads only what is due (the store's due and sender indexes).
#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "core/actions/offers.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/offers/family.hpp"
#include "state/families/offers/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/succession/inheritance_lapse.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace tesmir::engine {

namespace {

using records::OfferRecord;
using records::OfferStatus;

constexpr std::size_t kMaxWaterfallChain = 16;

// The offers an earlier action of the transaction accepted, declined or awarded: one offer is
// acted on once.
struct ActedOnOffers {};

// A directed offer made from an earlier one or by a verb: Pending, nothing optional set.
OfferRecord plain_offer(const Bytes32& id, const AccountId& sender, const AccountId& recipient, Balance amount,
                        std::uint64_t created_at, std::uint64_t window) {
  OfferRecord o;
  o.offer_id = id;
  o.sender = sender;
  o.recipient = recipient;
  o.amount_velkins = amount;
  o.created_at = created_at;
  o.expires_at = created_at + window;  // wraps as the stored u64 does
  o.status = OfferStatus::Pending;
  return o;
}

// The stored account that a return pays back: it must exist and be able to release value.
template <OffersText Unreleasable>
Result<records::Account> payee(const state::StateDb& db, const AccountId& id) {
  auto stored = TESMIR_TRY(db.get_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  if (is_unreleasable(*stored)) return fail(refuse<Unreleasable>(id.to_b58()));
  return std::move(*stored);
}

template <class Marker>
Result<std::optional<Marker>> read_marker(const state::StateDb& db, const std::string& key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<Marker>{};
  return Marker::from_json(*raw);
}

Result<void> refuse_seen(const Staging& staging, const Bytes32& id) {
  if (staging.used<ActedOnOffers>(id)) return fail(refuse<OffersText::OfferAlreadyActedOn>(hex(id)));
  return {};
}

// The offer as the transaction sees it now: one an earlier action made (a waterfall's next hop,
// a bequest's residue) is staged, not yet stored.
Result<OfferRecord> current_offer(const View& view, const Bytes32& id) {
  auto o = TESMIR_TRY(view.get<OfferRecord>(id));
  if (!o) return fail(TesmirError::OfferNotFound(ErrorText(hex(id))));
  return std::move(*o);
}

// The checks AcceptOffer and DeclineOffer share; the offer is Pending and names the sender.
Result<OfferRecord> directed_offer_for(const VerbCtx& c, const Bytes32& id) {
  TESMIR_TRY(refuse_seen(c.staging, id));
  OfferRecord o = TESMIR_TRY(current_offer(c.view, id));
  if (o.open_offer) return fail(TesmirError::OpenOfferDirectedPathRejected());
  if (o.status != OfferStatus::Pending) return fail(TesmirError::OfferNotPending());
  if (o.recipient != c.sender.account_id) return fail(TesmirError::OfferRecipientMismatch());
  return o;
}

// Ends `o` with `status` in the staging handle.
void end_offer(Staging& staging, OfferRecord o, OfferStatus status) {
  o.status = status;
  staging.first_use<ActedOnOffers>(o.offer_id);
  staging.stage_at_end(std::move(o));
}

// The window of an open offer or a waterfall hop: absent is 30 days.
std::optional<std::uint64_t> bounded_window(std::optional<std::uint64_t> stated, std::uint64_t& window) {
  window = stated.value_or(kDefaultOfferWindowSecs);
  if (window < kMinOfferWindowSecs || window > kMaxOfferWindowSecs) return window;
  return std::nullopt;
}

Result<void> decline_succession_share(const VerbCtx& c, const OfferRecord& o, const records::SuccessionOfferMeta& m) {
  const std::uint64_t now = as_record_time(c.site.chain_time);
  if (m.offer_type == records::SuccessionOfferType::Bequest) {
    // A declined bequest falls into the residue.
    const AccountId estate{m.estate_account};
    const AccountId residuary{m.residuary_beneficiary};
    const Bytes32 id = cascade_offer_id(o.offer_id);
    auto residuary_account = TESMIR_TRY(c.view.read<&stored_or_opened>(residuary));
    c.staging.stage_account_at_end(std::move(residuary_account));
    records::SuccessionOfferMeta next = m;
    next.offer_type = records::SuccessionOfferType::Residuary;
    TESMIR_TRY(c.staging.put_meta_now(records::succession_marker_key(id), next.to_json()));
    end_offer(c.staging, o, OfferStatus::Declined);
    c.staging.stage_at_end(plain_offer(id, estate, residuary, o.amount_velkins, now, kEstateOfferWindowSecs));
    return {};
  }
  // A declined residue has nobody left to go to: it is parked for the estate to reclaim.
  const records::InheritanceLapseRecord lapse{o.amount_velkins, AccountId{m.estate_account}, c.site.chain_time,
                                              TxId{o.offer_id}};
  TESMIR_TRY(c.staging.put_meta_now(records::inheritance_lapse_key(o.offer_id), lapse.to_json()));
  end_offer(c.staging, o, OfferStatus::Declined);
  return {};
}

Result<void> decline_waterfall_hop(const VerbCtx& c, const OfferRecord& o, const records::WaterfallMeta& w) {
  const AccountId poster{w.poster};
  if (w.remaining_chain.empty()) {
    records::Account p = TESMIR_TRY(c.view.read<&payee<OffersText::DeclineWaterfallReturnUnreleasable>>(poster));
    p.balance = TESMIR_TRY(credited(p.balance, o.amount_velkins, "waterfall exhaustion return"));
    c.staging.stage_account_at_end(std::move(p));
    end_offer(c.staging, o, OfferStatus::Declined);
    return {};
  }
  const Bytes32 id = waterfall_advance_id(o.offer_id);
  records::WaterfallMeta next{w.poster, {w.remaining_chain.begin() + 1, w.remaining_chain.end()},
                              w.per_hop_window_secs};
  TESMIR_TRY(c.staging.put_meta_now(records::waterfall_marker_key(id), next.to_json()));
  end_offer(c.staging, o, OfferStatus::Declined);
  c.staging.stage_at_end(plain_offer(id, poster, AccountId{w.remaining_chain.front()}, o.amount_velkins,
                                     as_record_time(c.site.chain_time), w.per_hop_window_secs));
  return {};
}

// ---- directed offers

Result<void> preflight_offer_value(const OfferValue& a) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  return {};
}

Result<void> apply_offer_value(const VerbCtx& c, const OfferValue& a) {
  if (a.recipient == c.sender.account_id) return fail(TesmirError::SelfTransfer());
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(a.recipient, a.amount_velkins));
  {
    auto existing = TESMIR_TRY(c.view.stored_account(a.recipient));
    if (existing && existing->receive_policy == 3) return fail(TesmirError::ReceivePolicyInvoiceOnly());
  }
  const auto now = static_cast<std::uint64_t>(c.site.chain_time);
  if (a.expires_at <= now) return fail(TesmirError::OfferWindowOutOfRange(0, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  if (a.expires_at - now > kMaxOfferWindowSecs)
    return fail(TesmirError::OfferWindowOutOfRange(a.expires_at - now, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.amount_velkins, state::debit_route::ToParty{"an offer of value", c.site.chain_now}));
  auto recipient_account = TESMIR_TRY(c.view.read<&stored_or_opened>(a.recipient));
  c.staging.stage_account_at_end(std::move(recipient_account));
  OfferRecord o = plain_offer(receive_consent_offer_id(c.site.tx_id, c.site.action_index), c.sender.account_id,
                              a.recipient, a.amount_velkins, as_record_time(c.site.chain_time), 0);
  o.expires_at = a.expires_at;
  c.staging.stage_at_end(std::move(o));
  return {};
}

Result<void> apply_accept_offer(const VerbCtx& c, const AcceptOffer& a) {
  OfferRecord o = TESMIR_TRY(directed_offer_for(c, a.offer_id));
  records::Account& sender = c.sender;
  sender.balance = TESMIR_TRY(credited(sender.balance, o.amount_velkins, "offer accept credit"));
  // A single-use reference is spent by the offer that carried it.
  if (o.payment_reference && sender.expected_reference && *sender.expected_reference == *o.payment_reference) {
    sender.expected_reference.reset();
    sender.reference_exhausted = true;
  }
  end_offer(c.staging, std::move(o), OfferStatus::Accepted);
  return {};
}

Result<void> apply_decline_offer(const VerbCtx& c, const DeclineOffer& a) {
  OfferRecord o = TESMIR_TRY(directed_offer_for(c, a.offer_id));
  auto succession =
      TESMIR_TRY(c.view.read<&read_marker<records::SuccessionOfferMeta>>(records::succession_marker_key(o.offer_id)));
  if (succession) return decline_succession_share(c, o, *succession);
  auto waterfall =
      TESMIR_TRY(c.view.read<&read_marker<records::WaterfallMeta>>(records::waterfall_marker_key(o.offer_id)));
  if (waterfall) return decline_waterfall_hop(c, o, *waterfall);

  records::Account back = TESMIR_TRY(c.view.read<&payee<OffersText::OfferDeclineReturnUnreleasable>>(o.sender));
  back.balance = TESMIR_TRY(credited(back.balance, o.amount_velkins, "offer decline return"));
  c.staging.stage_account_at_end(std::move(back));
  end_offer(c.staging, std::move(o), OfferStatus::Declined);
  return {};
}

// ---- open offers

Result<void> preflight_create_open_offer(const CreateOpenOffer& a) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  std::uint64_t window = 0;
  if (auto bad = bounded_window(a.offer_window_secs, window))
    return fail(TesmirError::OfferWindowOutOfRange(*bad, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  return {};
}

Result<void> apply_create_open_offer(const VerbCtx& c, const CreateOpenOffer& a) {
  const std::uint64_t window = a.offer_window_secs.value_or(kDefaultOfferWindowSecs);
  if (a.claimant_group) {
    auto group = TESMIR_TRY(c.view.read<&state::get_group>(*a.claimant_group));
    if (!group) return fail(refuse<OffersText::ClaimantGroupNotFound>());
  }
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.amount_velkins, state::debit_route::ToParty{"an open offer", c.site.chain_now}));
  OfferRecord o = plain_offer(derived_id(c.site.tx_id.bytes, "open_offer", c.site.action_index), c.sender.account_id,
                              c.sender.account_id, a.amount_velkins, as_record_time(c.site.chain_time), window);
  o.open_offer = true;
  o.adjudicated = a.adjudicated;
  o.claimant_group = a.claimant_group;
  o.condition_commitment = a.condition_commitment;
  c.staging.stage_at_end(std::move(o));
  return {};
}

Result<OfferRecord> pending_open_offer(const VerbCtx& c, const Bytes32& id) {
  TESMIR_TRY(refuse_seen(c.staging, id));
  OfferRecord o = TESMIR_TRY(current_offer(c.view, id));
  if (!o.open_offer) return fail(TesmirError::OpenOfferDirectedPathRejected());
  if (o.status != OfferStatus::Pending) return fail(TesmirError::OfferNotPending());
  return o;
}

Result<void> apply_claim_open_offer(const VerbCtx& c, const ClaimOpenOffer& a) {
  OfferRecord o = TESMIR_TRY(pending_open_offer(c, a.offer_id));
  if (o.adjudicated) return fail(TesmirError::OpenOfferAdjudicatedClaimRejected());
  if (o.claimant_group) {
    const std::optional<Bytes>& key = sender_public_key(c);
    if (!key) return fail(refuse<OffersText::GroupGatedClaimNeedsKey>());
    TESMIR_TRY(sender_key_admitted(c, *key));
    if (!TESMIR_TRY(c.view.read<&state::is_group_member>(*o.claimant_group, *key)))
      return fail(TesmirError::OpenOfferNonMemberRejected());
  }
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, o.amount_velkins, "open offer claim credit"));
  o.recipient = c.sender.account_id;
  end_offer(c.staging, std::move(o), OfferStatus::Accepted);
  return {};
}

Result<void> apply_award_open_offer(const VerbCtx& c, const AwardOpenOffer& a) {
  OfferRecord o = TESMIR_TRY(pending_open_offer(c, a.offer_id));
  if (!o.adjudicated) return fail(TesmirError::OpenOfferNotAdjudicated());
  if (o.sender != c.sender.account_id) return fail(TesmirError::OpenOfferNotPoster());
  TESMIR_TRY(c.view.read<&check_account_creation_minimum>(a.winner, o.amount_velkins));
  records::Account winner = TESMIR_TRY(c.view.read<&stored_or_opened>(a.winner));
  if (is_unreleasable(winner)) return fail(refuse<OffersText::OpenOfferWinnerUnreleasable>(a.winner.to_b58()));
  winner.balance = TESMIR_TRY(credited(winner.balance, o.amount_velkins, "open offer award credit"));
  c.staging.stage_account_at_end(std::move(winner));
  o.recipient = a.winner;
  end_offer(c.staging, std::move(o), OfferStatus::Accepted);
  return {};
}

Result<void> preflight_create_waterfall_offer(const CreateWaterfallOffer& a) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  if (a.recipient_chain.empty()) return fail(TesmirError::WaterfallChainEmpty());
  if (a.recipient_chain.size() > kMaxWaterfallChain)
    return fail(TesmirError::WaterfallChainTooLong(a.recipient_chain.size(), kMaxWaterfallChain));
  std::uint64_t window = 0;
  if (auto bad = bounded_window(a.per_hop_window_secs, window))
    return fail(TesmirError::WindowSecondsOutOfRange(*bad, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  return {};
}

Result<void> apply_create_waterfall_offer(const VerbCtx& c, const CreateWaterfallOffer& a) {
  const std::uint64_t window = a.per_hop_window_secs.value_or(kDefaultOfferWindowSecs);
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.amount_velkins, state::debit_route::ToParty{"a waterfall offer", c.site.chain_now}));
  const Bytes32 id = derived_id(c.site.tx_id.bytes, "waterfall_offer", c.site.action_index);
  records::WaterfallMeta marker;
  marker.poster = c.sender.account_id.bytes;
  for (std::size_t i = 1; i < a.recipient_chain.size(); ++i) marker.remaining_chain.push_back(a.recipient_chain[i].bytes);
  marker.per_hop_window_secs = window;
  TESMIR_TRY(c.staging.put_meta_now(records::waterfall_marker_key(id), marker.to_json()));
  c.staging.stage_at_end(plain_offer(id, c.sender.account_id, a.recipient_chain.front(), a.amount_velkins,
                                     as_record_time(c.site.chain_time), window));
  return {};
}

// ---- the sweeps

// The payee of a lapse, or nothing when it can never release value: the value then stays in
// the offer and the offer stays Pending (refusing would refuse every later transaction of
// the chain). The skip is logged once for each offer, payee and amount.
Result<std::optional<records::Account>> lapse_payee(const SweepHandle& sw, const OfferRecord& o,
                                                    const AccountId& id, std::string_view what) {
  auto stored = TESMIR_TRY(sw.view().get_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  if (is_unreleasable(*stored)) {
    if (sw.first_notice(fmt::format("unreleasable lapse payee {} {} {} {}", hex(o.offer_id), id.to_b58(),
                                        to_decimal(o.amount_velkins), what)))
      logger::warn("{}{} skipped: the payee is unreleasable; the value stays in the offer offer_id={} payee={} amount={}",
                   kLogTarget, what, hex(o.offer_id), id.to_b58(), to_decimal(o.amount_velkins));
    return std::optional<records::Account>{};
  }
  return stored;
}

Result<void> lapse_one(const SweepHandle& sw, OfferRecord o, std::uint64_t now) {
  const state::StateDb& db = sw.view();
  auto marker = TESMIR_TRY(read_marker<records::WaterfallMeta>(db, records::waterfall_marker_key(o.offer_id)));
  if (!marker) {
    auto back = TESMIR_TRY(lapse_payee(sw, o, o.sender, "offer lapse return"));
    if (!back) return {};
    back->balance = TESMIR_TRY(credited(back->balance, o.amount_velkins, "offer lapse return"));
    o.status = OfferStatus::Lapsed;
    TESMIR_TRY(sw.write_now<&state::put_receive_consent_offer>(o));
    return sw.put_account_now(*back);
  }
  const records::WaterfallMeta& w = *marker;
  const AccountId poster{w.poster};
  if (w.remaining_chain.empty()) {
    auto back = TESMIR_TRY(lapse_payee(sw, o, poster, "waterfall exhaustion return"));
    if (!back) return {};
    back->balance = TESMIR_TRY(credited(back->balance, o.amount_velkins, "waterfall exhaustion return"));
    o.status = OfferStatus::Lapsed;
    TESMIR_TRY(sw.write_now<&state::put_receive_consent_offer>(o));
    return sw.put_account_now(*back);
  }
  o.status = OfferStatus::Lapsed;
  TESMIR_TRY(sw.write_now<&state::put_receive_consent_offer>(o));
  const Bytes32 id = waterfall_advance_id(o.offer_id);
  TESMIR_TRY(sw.write_now<&state::put_receive_consent_offer>(
      plain_offer(id, poster, AccountId{w.remaining_chain.front()}, o.amount_velkins, now, w.per_hop_window_secs)));
  records::WaterfallMeta next{w.poster, {w.remaining_chain.begin() + 1, w.remaining_chain.end()},
                              w.per_hop_window_secs};
  return sw.put_meta_now(records::waterfall_marker_key(id), text_bytes(next.to_json()));
}

void note_undecodable(const SweepHandle& sw, const Bytes32& id) {
  if (sw.first_notice("undecodable receive-consent offer " + hex(id)))
    logger::warn("{}sweep passed over a stored receive-consent offer that does not decode id={}", kLogTarget, hex(id));
}

// Ends every Pending offer whose `expires_at` is at or before the chain clock, in key order:
// a plain offer pays its sender back, a waterfall hop passes to the next recipient or, after
// the last, back to the poster.
Result<void> lapse_receive_consent_offers(const SweepArgs& args) {
  const SweepHandle& sw = args.sweep;
  const state::StateDb& db = sw.view();
  const std::uint64_t now = as_record_time(args.chain_now);
  if (sw.full_walks()) {
    for (OfferRecord& o : TESMIR_TRY(state::walk_pending_receive_consent_offers(db)))
      if (o.expires_at <= now) TESMIR_TRY(lapse_one(sw, std::move(o), now));
    return {};
  }
  std::vector<state::DueEntry> due = TESMIR_TRY(sw.write_now<&state::receive_consent_offers_due>(now));
  std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return std::tie(x.id, x.at) < std::tie(y.id, y.at); });
  for (std::size_t i = 0; i < due.size(); ++i) {
    const Bytes32& id = due[i].id;
    if (i == 0 || due[i - 1].id != id) {
      auto row = TESMIR_TRY(state::read_receive_consent_offer_row(db, id));
      if (row.undecodable) note_undecodable(sw, id);
      if (row.record && row.record->status == OfferStatus::Pending && row.record->expires_at <= now)
        TESMIR_TRY(lapse_one(sw, std::move(*row.record), now));
    }
    // An entry stays filed only while it names a Pending offer at its present time (an
    // offer whose payee cannot release value stays, due, until it can).
    auto after = TESMIR_TRY(state::read_receive_consent_offer_row(db, id));
    if (!after.record || after.record->status != OfferStatus::Pending || after.record->expires_at != due[i].at)
      TESMIR_TRY(sw.write_now<&state::unfile_receive_consent_offer>(due[i].at, id));
  }
  return {};
}

// Pays the transaction's sender back the Pending offers that succession made from its
// estate, in key order.
Result<void> return_one(const SweepHandle& sw, OfferRecord o, const AccountId& account) {
  const state::StateDb& db = sw.view();
  if (o.sender != account || o.status != OfferStatus::Pending) return {};
  if (!TESMIR_TRY(db.get_meta(records::succession_marker_key(o.offer_id)))) return {};
  records::Account back = TESMIR_TRY(payee<OffersText::ReactivationReturnUnreleasable>(db, account));
  back.balance = TESMIR_TRY(credited(back.balance, o.amount_velkins, "reactivation void return"));
  o.status = OfferStatus::Returned;
  TESMIR_TRY(sw.write_now<&state::put_receive_consent_offer>(o));
  return sw.put_account_now(back);
}

Result<void> return_voided_succession_offers(const SweepArgs& args) {
  const SweepHandle& sw = args.sweep;
  const state::StateDb& db = sw.view();
  const AccountId& account = sweep_sender(args);
  if (sw.full_walks()) {
    for (OfferRecord& o : TESMIR_TRY(state::walk_pending_receive_consent_offers(db)))
      TESMIR_TRY(return_one(sw, std::move(o), account));
    return {};
  }
  for (const Bytes32& id : TESMIR_TRY(sw.write_now<&state::succession_offers_of>(account))) {
    auto row = TESMIR_TRY(state::read_receive_consent_offer_row(db, id));
    if (row.undecodable) note_undecodable(sw, id);
    if (row.record) TESMIR_TRY(return_one(sw, std::move(*row.record), account));
    // Returned, gone, moved or without its marker: it leaves the sender's filing.
    auto after = TESMIR_TRY(state::read_receive_consent_offer_row(db, id));
    bool leaves = !after.record || after.record->status != OfferStatus::Pending || after.record->sender != account;
    if (!leaves) leaves = !TESMIR_TRY(db.get_meta(records::succession_marker_key(id)));
    if (leaves) TESMIR_TRY(sw.write_now<&state::unfile_succession_offer>(account, id));
  }
  return {};
}

}  // namespace

VerbRows value_offer_bindings() {
  static const VerbBinding rows[] = {
      bind<OfferValue, preflight_offer_value, apply_offer_value>(),
      bind<AcceptOffer, apply_accept_offer>(),
      bind<DeclineOffer, apply_decline_offer>(),
  };
  return rows;
}

VerbRows open_offer_bindings() {
  static const VerbBinding rows[] = {
      bind<CreateOpenOffer, preflight_create_open_offer, apply_create_open_offer>(),
      bind<ClaimOpenOffer, apply_claim_open_offer>(),
      bind<AwardOpenOffer, apply_award_open_offer>(),
      bind<CreateWaterfallOffer, preflight_create_waterfall_offer, apply_create_waterfall_offer>(),
  };
  return rows;
}

SweepRows offer_sweeps() {
  static const SweepFill rows[] = {
      {"lapse_receive_consent_offers", &lapse_receive_consent_offers},
      {"return_voided_succession_offers", &return_voided_succession_offers},
  };
  return rows;
}

}  // namespace tesmir::engine
