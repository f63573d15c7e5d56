// Directed, open and waterfall offers, their lapse and the return of voided succession
// offers. The verbs write nothing of the offers themselves: the offers they make or end wait
// in the transaction's context with the accounts they credit, so a refusal anywhere leaves no
// trace once the bracket is rolled back. Only the markers and lapse records go to meta at
// once. The two sweeps run outside the actions and write through the store directly.
#include "state/engine/verbs/offers.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/action.hpp"
#include "core/actions/offers_promises.hpp"
#include "core/actions/succession_authority.hpp"
#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/verb_call.hpp"
#include "state/records/offer_markers.hpp"
#include "state/stores/offers_settings.hpp"
#include "state/stores/registry_records.hpp"

namespace tesmir::engine {

namespace {

using records::OfferRecord;
using records::OfferStatus;

TesmirError other(std::string text) { return TesmirError::Other(ErrorText(std::move(text))); }
TesmirError overflow(std::string_view operation) { return TesmirError::ArithmeticOverflow(ErrorText(operation)); }

Result<Balance> credited(Balance balance, Balance amount, std::string_view operation) {
  Balance sum = 0;
  if (__builtin_add_overflow(balance, amount, &sum)) return fail(overflow(operation));
  return sum;
}

std::uint64_t as_record_time(Timestamp t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

state::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }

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

// The stored account, or the one a credit would open for an id that has none.
Result<records::Account> stored_or_fresh(const state::StateDb& db, const AccountId& id) {
  auto stored = TESMIR_TRY(db.get_account(id));
  if (stored) return std::move(*stored);
  return account_opened_by_receipt(id);
}

// The stored account that a return pays back: it must exist and be able to release value.
Result<records::Account> payee(const state::StateDb& db, const AccountId& id, std::string_view what) {
  auto stored = TESMIR_TRY(db.get_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  if (is_unreleasable(*stored)) return fail(other(fmt::format("{} is unreleasable: {}", what, id.to_b58())));
  return std::move(*stored);
}

template <class Marker>
Result<std::optional<Marker>> read_marker(const state::StateDb& db, const std::string& key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<Marker>{};
  return Marker::from_json(*raw);
}

Result<void> put_text(state::StateDb& db, std::string_view key, std::string_view value) {
  return db.put_meta(key, bytes_of(value));
}

Result<void> refuse_seen(const TxContext& ctx, const Bytes32& id) {
  if (ctx.seen_offer_ids.contains(id))
    return fail(other(fmt::format("Offer {} already acted on in this transaction", hex(id))));
  return {};
}

Result<OfferRecord> stored_offer(const state::StateDb& db, const Bytes32& id) {
  auto o = TESMIR_TRY(state::get_receive_consent_offer(db, id));
  if (!o) return fail(TesmirError::OfferNotFound(ErrorText(hex(id))));
  return std::move(*o);
}

// The checks AcceptOffer and DeclineOffer share; the offer is Pending and names the sender.
Result<OfferRecord> directed_offer_for(const state::StateDb& db, const TxContext& ctx, const Bytes32& id,
                                       const AccountId& sender) {
  TESMIR_TRY(refuse_seen(ctx, id));
  OfferRecord o = TESMIR_TRY(stored_offer(db, id));
  if (o.open_offer) return fail(TesmirError::OpenOfferDirectedPathRejected());
  if (o.status != OfferStatus::Pending) return fail(TesmirError::OfferNotPending());
  if (o.recipient != sender) return fail(TesmirError::OfferRecipientMismatch());
  return o;
}

// Ends `o` with `status` in the context.
void end_offer(TxContext& ctx, OfferRecord o, OfferStatus status) {
  o.status = status;
  ctx.seen_offer_ids.insert(o.offer_id);
  ctx.pending_receive_consent_offers.push_back(std::move(o));
}

// The window of an open offer or a waterfall hop: absent is 30 days.
std::optional<std::uint64_t> bounded_window(std::optional<std::uint64_t> stated, std::uint64_t& window) {
  window = stated.value_or(kDefaultOfferWindowSecs);
  if (window < kMinOfferWindowSecs || window > kMaxOfferWindowSecs) return window;
  return std::nullopt;
}

Result<void> decline_succession_share(state::StateDb& db, TxContext& ctx, const OfferRecord& o,
                                      const records::SuccessionOfferMeta& m, const VerbSite& site) {
  const std::uint64_t now = as_record_time(site.chain_time);
  if (m.offer_type == records::SuccessionOfferType::Bequest) {
    // A declined bequest falls into the residue.
    const AccountId estate{m.estate_account};
    const AccountId residuary{m.residuary_beneficiary};
    const Bytes32 id = cascade_offer_id(o.offer_id);
    ctx.staged_accounts.push_back(TESMIR_TRY(stored_or_fresh(db, residuary)));
    records::SuccessionOfferMeta next = m;
    next.offer_type = records::SuccessionOfferType::Residuary;
    TESMIR_TRY(put_text(db, records::succession_marker_key(id), next.to_json()));
    end_offer(ctx, o, OfferStatus::Declined);
    ctx.pending_receive_consent_offers.push_back(
        plain_offer(id, estate, residuary, o.amount_velkins, now, kEstateOfferWindowSecs));
    return {};
  }
  // A declined residue has nobody left to go to: it is parked for the estate to reclaim.
  json::Object lapse;
  lapse.push_back("amount", json::Value(to_decimal(o.amount_velkins)));
  lapse.push_back("estate_account", json::Value(AccountId{m.estate_account}.to_b58()));
  lapse.push_back("lapsed_at", json::Value(static_cast<std::int64_t>(site.chain_time)));
  lapse.push_back("offer_id", json::Value(hex(o.offer_id)));
  TESMIR_TRY(put_text(db, "inheritance_lapsed:" + hex(o.offer_id), json::to_string(json::Value(std::move(lapse)))));
  end_offer(ctx, o, OfferStatus::Declined);
  return {};
}

Result<void> decline_waterfall_hop(state::StateDb& db, TxContext& ctx, const OfferRecord& o,
                                   const records::WaterfallMeta& w, const VerbSite& site) {
  const AccountId poster{w.poster};
  if (w.remaining_chain.empty()) {
    records::Account p = TESMIR_TRY(payee(db, poster, "decline waterfall exhaustion return"));
    p.balance = TESMIR_TRY(credited(p.balance, o.amount_velkins, "waterfall exhaustion return"));
    ctx.staged_accounts.push_back(std::move(p));
    end_offer(ctx, o, OfferStatus::Declined);
    return {};
  }
  const Bytes32 id = waterfall_advance_id(o.offer_id);
  records::WaterfallMeta next{w.poster, {w.remaining_chain.begin() + 1, w.remaining_chain.end()},
                              w.per_hop_window_secs};
  TESMIR_TRY(put_text(db, records::waterfall_marker_key(id), next.to_json()));
  end_offer(ctx, o, OfferStatus::Declined);
  ctx.pending_receive_consent_offers.push_back(plain_offer(id, poster, AccountId{w.remaining_chain.front()},
                                                           o.amount_velkins, as_record_time(site.chain_time),
                                                           w.per_hop_window_secs));
  return {};
}

}  // namespace

Bytes32 derived_offer_id(std::span<const std::uint8_t, 32> parent, std::string_view domain,
                         std::optional<std::uint32_t> index) {
  crypto::Blake3Hasher h;
  h.update(parent).update(domain);
  if (index) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(*index), static_cast<std::uint8_t>(*index >> 8),
                                static_cast<std::uint8_t>(*index >> 16), static_cast<std::uint8_t>(*index >> 24)};
    h.update(le);
  }
  return h.finalize();
}

// ---- directed offers

Result<void> apply_offer_value(const state::StateDb& db, const OfferValue& a, records::Account& sender,
                               TxContext& ctx, const VerbSite& site) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  if (a.recipient == sender.account_id) return fail(TesmirError::SelfTransfer());
  TESMIR_TRY(check_account_creation_minimum(db, a.recipient, a.amount_velkins));
  {
    auto existing = TESMIR_TRY(db.get_account(a.recipient));
    if (existing && existing->receive_policy == 3) return fail(TesmirError::ReceivePolicyInvoiceOnly());
  }
  const auto now = static_cast<std::uint64_t>(site.chain_time);
  if (a.expires_at <= now) return fail(TesmirError::OfferWindowOutOfRange(0, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  if (a.expires_at - now > kMaxOfferWindowSecs)
    return fail(TesmirError::OfferWindowOutOfRange(a.expires_at - now, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  TESMIR_TRY(state::debit_with_funding_policy(db, sender, a.amount_velkins,
                                              state::debit_route::ToParty{"an offer of value", site.chain_now}));
  ctx.staged_accounts.push_back(TESMIR_TRY(stored_or_fresh(db, a.recipient)));
  OfferRecord o = plain_offer(receive_consent_offer_id(site.tx_id, site.action_index), sender.account_id,
                              a.recipient, a.amount_velkins, as_record_time(site.chain_time), 0);
  o.expires_at = a.expires_at;
  ctx.pending_receive_consent_offers.push_back(std::move(o));
  return {};
}

Result<void> apply_accept_offer(const state::StateDb& db, const AcceptOffer& a, records::Account& sender,
                                TxContext& ctx) {
  OfferRecord o = TESMIR_TRY(directed_offer_for(db, ctx, a.offer_id, sender.account_id));
  sender.balance = TESMIR_TRY(credited(sender.balance, o.amount_velkins, "offer accept credit"));
  // A single-use reference is spent by the offer that carried it.
  if (o.payment_reference && sender.expected_reference && *sender.expected_reference == *o.payment_reference) {
    sender.expected_reference.reset();
    sender.reference_exhausted = true;
  }
  end_offer(ctx, std::move(o), OfferStatus::Accepted);
  return {};
}

Result<void> apply_decline_offer(state::StateDb& db, const DeclineOffer& a, records::Account& sender,
                                 TxContext& ctx, const VerbSite& site) {
  OfferRecord o = TESMIR_TRY(directed_offer_for(db, ctx, a.offer_id, sender.account_id));
  auto succession =
      TESMIR_TRY(read_marker<records::SuccessionOfferMeta>(db, records::succession_marker_key(o.offer_id)));
  if (succession) return decline_succession_share(db, ctx, o, *succession, site);
  auto waterfall = TESMIR_TRY(read_marker<records::WaterfallMeta>(db, records::waterfall_marker_key(o.offer_id)));
  if (waterfall) return decline_waterfall_hop(db, ctx, o, *waterfall, site);

  records::Account back = TESMIR_TRY(payee(db, o.sender, "offer decline return"));
  back.balance = TESMIR_TRY(credited(back.balance, o.amount_velkins, "offer decline return"));
  ctx.staged_accounts.push_back(std::move(back));
  end_offer(ctx, std::move(o), OfferStatus::Declined);
  return {};
}

// ---- open offers

Result<void> apply_create_open_offer(const state::StateDb& db, const CreateOpenOffer& a, records::Account& sender,
                                     TxContext& ctx, const VerbSite& site) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  std::uint64_t window = 0;
  if (auto bad = bounded_window(a.offer_window_secs, window))
    return fail(TesmirError::OfferWindowOutOfRange(*bad, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  if (a.claimant_group) {
    auto group = TESMIR_TRY(state::get_group(db, *a.claimant_group));
    if (!group) return fail(other("claimant_group not found"));
  }
  TESMIR_TRY(state::debit_with_funding_policy(db, sender, a.amount_velkins,
                                              state::debit_route::ToParty{"an open offer", site.chain_now}));
  OfferRecord o =
      plain_offer(derived_offer_id(site.tx_id.bytes, "open_offer", site.action_index), sender.account_id,
                  sender.account_id, a.amount_velkins, as_record_time(site.chain_time), window);
  o.open_offer = true;
  o.adjudicated = a.adjudicated;
  o.claimant_group = a.claimant_group;
  o.condition_commitment = a.condition_commitment;
  ctx.pending_receive_consent_offers.push_back(std::move(o));
  return {};
}

namespace {
Result<OfferRecord> pending_open_offer(const state::StateDb& db, const TxContext& ctx, const Bytes32& id) {
  TESMIR_TRY(refuse_seen(ctx, id));
  OfferRecord o = TESMIR_TRY(stored_offer(db, id));
  if (!o.open_offer) return fail(TesmirError::OpenOfferDirectedPathRejected());
  if (o.status != OfferStatus::Pending) return fail(TesmirError::OfferNotPending());
  return o;
}
}  // namespace

Result<void> apply_claim_open_offer(const state::StateDb& db, const ClaimOpenOffer& a, records::Account& sender,
                                    TxContext& ctx, const VerbSite& site) {
  OfferRecord o = TESMIR_TRY(pending_open_offer(db, ctx, a.offer_id));
  if (o.adjudicated) return fail(TesmirError::OpenOfferAdjudicatedClaimRejected());
  if (o.claimant_group) {
    if (!site.sender_public_key || !*site.sender_public_key)
      return fail(other("sender_public_key required for group-gated claim"));
    const Bytes& key = **site.sender_public_key;
    TESMIR_TRY(auth_policy_admits_key(db, key, sender.auth_policy));
    if (!TESMIR_TRY(state::is_group_member(db, *o.claimant_group, key)))
      return fail(TesmirError::OpenOfferNonMemberRejected());
  }
  sender.balance = TESMIR_TRY(credited(sender.balance, o.amount_velkins, "open offer claim credit"));
  o.recipient = sender.account_id;
  end_offer(ctx, std::move(o), OfferStatus::Accepted);
  return {};
}

Result<void> apply_award_open_offer(const state::StateDb& db, const AwardOpenOffer& a, records::Account& sender,
                                    TxContext& ctx) {
  OfferRecord o = TESMIR_TRY(pending_open_offer(db, ctx, a.offer_id));
  if (!o.adjudicated) return fail(TesmirError::OpenOfferNotAdjudicated());
  if (o.sender != sender.account_id) return fail(TesmirError::OpenOfferNotPoster());
  TESMIR_TRY(check_account_creation_minimum(db, a.winner, o.amount_velkins));
  records::Account winner = TESMIR_TRY(stored_or_fresh(db, a.winner));
  if (is_unreleasable(winner))
    return fail(other(fmt::format("open offer award winner is unreleasable: {}", a.winner.to_b58())));
  winner.balance = TESMIR_TRY(credited(winner.balance, o.amount_velkins, "open offer award credit"));
  ctx.staged_accounts.push_back(std::move(winner));
  o.recipient = a.winner;
  end_offer(ctx, std::move(o), OfferStatus::Accepted);
  return {};
}

Result<void> apply_create_waterfall_offer(state::StateDb& db, const CreateWaterfallOffer& a,
                                          records::Account& sender, TxContext& ctx, const VerbSite& site) {
  if (a.amount_velkins == 0) return fail(TesmirError::ZeroAmount());
  if (a.recipient_chain.empty()) return fail(TesmirError::WaterfallChainEmpty());
  if (a.recipient_chain.size() > kMaxWaterfallChain)
    return fail(TesmirError::WaterfallChainTooLong(a.recipient_chain.size(), kMaxWaterfallChain));
  std::uint64_t window = 0;
  if (auto bad = bounded_window(a.per_hop_window_secs, window))
    return fail(TesmirError::WindowSecondsOutOfRange(*bad, kMinOfferWindowSecs, kMaxOfferWindowSecs));
  TESMIR_TRY(state::debit_with_funding_policy(db, sender, a.amount_velkins,
                                              state::debit_route::ToParty{"a waterfall offer", site.chain_now}));
  const Bytes32 id = derived_offer_id(site.tx_id.bytes, "waterfall_offer", site.action_index);
  records::WaterfallMeta marker;
  marker.poster = sender.account_id.bytes;
  for (std::size_t i = 1; i < a.recipient_chain.size(); ++i) marker.remaining_chain.push_back(a.recipient_chain[i].bytes);
  marker.per_hop_window_secs = window;
  TESMIR_TRY(put_text(db, records::waterfall_marker_key(id), marker.to_json()));
  ctx.pending_receive_consent_offers.push_back(plain_offer(id, sender.account_id, a.recipient_chain.front(),
                                                           a.amount_velkins, as_record_time(site.chain_time), window));
  return {};
}

// ---- the sweeps

namespace {

// The payee of a lapse, or nothing when it can never release value (the value then stays in
// the offer; the caller leaves it Pending).
Result<std::optional<records::Account>> lapse_payee(const state::StateDb& db, const OfferRecord& o,
                                                    const AccountId& id, std::string_view what) {
  auto stored = TESMIR_TRY(db.get_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  if (is_unreleasable(*stored)) {
    spdlog::warn("{} skipped: the payee is unreleasable; the value stays in the offer offer_id={} payee={} amount={}",
                 what, hex(o.offer_id), id.to_b58(), to_decimal(o.amount_velkins));
    return std::optional<records::Account>{};
  }
  return stored;
}

Result<void> lapse_one(state::StateDb& db, OfferRecord o, std::uint64_t now) {
  auto marker = TESMIR_TRY(read_marker<records::WaterfallMeta>(db, records::waterfall_marker_key(o.offer_id)));
  if (!marker) {
    auto back = TESMIR_TRY(lapse_payee(db, o, o.sender, "offer lapse return"));
    if (!back) return {};
    back->balance = TESMIR_TRY(credited(back->balance, o.amount_velkins, "offer lapse return"));
    o.status = OfferStatus::Lapsed;
    TESMIR_TRY(state::put_receive_consent_offer(db, o));
    return db.put_account(*back);
  }
  const records::WaterfallMeta& w = *marker;
  const AccountId poster{w.poster};
  if (w.remaining_chain.empty()) {
    auto back = TESMIR_TRY(lapse_payee(db, o, poster, "waterfall exhaustion return"));
    if (!back) return {};
    back->balance = TESMIR_TRY(credited(back->balance, o.amount_velkins, "waterfall exhaustion return"));
    o.status = OfferStatus::Lapsed;
    TESMIR_TRY(state::put_receive_consent_offer(db, o));
    return db.put_account(*back);
  }
  o.status = OfferStatus::Lapsed;
  TESMIR_TRY(state::put_receive_consent_offer(db, o));
  const Bytes32 id = waterfall_advance_id(o.offer_id);
  TESMIR_TRY(state::put_receive_consent_offer(
      db, plain_offer(id, poster, AccountId{w.remaining_chain.front()}, o.amount_velkins, now, w.per_hop_window_secs)));
  records::WaterfallMeta next{w.poster, {w.remaining_chain.begin() + 1, w.remaining_chain.end()},
                              w.per_hop_window_secs};
  return put_text(db, records::waterfall_marker_key(id), next.to_json());
}

}  // namespace

Result<void> lapse_receive_consent_offers(state::StateDb& db, Timestamp chain_now) {
  const std::uint64_t now = as_record_time(chain_now);
  for (OfferRecord& o : TESMIR_TRY(state::pending_receive_consent_offers(db))) {
    if (o.expires_at > now) continue;
    TESMIR_TRY(lapse_one(db, std::move(o), now));
  }
  return {};
}

Result<void> return_voided_succession_offers(state::StateDb& db, const AccountId& account) {
  for (OfferRecord& o : TESMIR_TRY(state::pending_receive_consent_offers(db))) {
    if (o.sender != account) continue;
    auto marker = TESMIR_TRY(db.get_meta(records::succession_marker_key(o.offer_id)));
    if (!marker) continue;
    records::Account back = TESMIR_TRY(payee(db, account, "reactivation void return"));
    back.balance = TESMIR_TRY(credited(back.balance, o.amount_velkins, "reactivation void return"));
    o.status = OfferStatus::Returned;
    TESMIR_TRY(state::put_receive_consent_offer(db, o));
    TESMIR_TRY(db.put_account(back));
  }
  return {};
}

Result<void> lapse_receive_consent_offers_step(const SweepArgs& args) {
  return lapse_receive_consent_offers(args.engine.db(), args.chain_now);
}

Result<void> return_voided_succession_offers_step(const SweepArgs& args) {
  return return_voided_succession_offers(args.engine.db(), args.tx.from);
}

// ---- the dispatch rows

namespace {

template <class A>
const A& action_of(const VerbCall& call) {
  return *call.action.get_if<A>();
}

Result<void> offer_value_handler(const VerbCall& c) {
  return apply_offer_value(c.db, action_of<OfferValue>(c), c.sender, c.ctx, site_of(c));
}
Result<void> accept_offer_handler(const VerbCall& c) {
  return apply_accept_offer(c.db, action_of<AcceptOffer>(c), c.sender, c.ctx);
}
Result<void> decline_offer_handler(const VerbCall& c) {
  return apply_decline_offer(c.db, action_of<DeclineOffer>(c), c.sender, c.ctx, site_of(c));
}
Result<void> create_open_offer_handler(const VerbCall& c) {
  return apply_create_open_offer(c.db, action_of<CreateOpenOffer>(c), c.sender, c.ctx, site_of(c));
}
Result<void> claim_open_offer_handler(const VerbCall& c) {
  return apply_claim_open_offer(c.db, action_of<ClaimOpenOffer>(c), c.sender, c.ctx, site_of(c));
}
Result<void> award_open_offer_handler(const VerbCall& c) {
  return apply_award_open_offer(c.db, action_of<AwardOpenOffer>(c), c.sender, c.ctx);
}
Result<void> create_waterfall_offer_handler(const VerbCall& c) {
  return apply_create_waterfall_offer(c.db, action_of<CreateWaterfallOffer>(c), c.sender, c.ctx, site_of(c));
}

constexpr VerbBinding kValueOffers[] = {
    {verb_tag_v<OfferValue>, &offer_value_handler},
    {verb_tag_v<AcceptOffer>, &accept_offer_handler},
    {verb_tag_v<DeclineOffer>, &decline_offer_handler},
};
constexpr VerbBinding kOpenOffers[] = {
    {verb_tag_v<CreateOpenOffer>, &create_open_offer_handler},
    {verb_tag_v<ClaimOpenOffer>, &claim_open_offer_handler},
    {verb_tag_v<AwardOpenOffer>, &award_open_offer_handler},
    {verb_tag_v<CreateWaterfallOffer>, &create_waterfall_offer_handler},
};

}  // namespace

std::span<const VerbBinding> value_offer_bindings() { return kValueOffers; }
std::span<const VerbBinding> open_offer_bindings() { return kOpenOffers; }

}  // namespace tesmir::engine
