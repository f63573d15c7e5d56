// The relic market and pledges, one entry for the six verbs (apply_relic_market), and the
// relic verbs this node keeps on the wire but refuses. A listing or a pledge never moves a
// relic by itself: only a purchase or a seizure does, each through the one custody move and
// each leaving a custody record; a purchase moves exactly the ask out of the buyer and into
// the seller and the royalty recipient, so no velkin is created or destroyed.
#include "core/actions/relics.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/relics/family.hpp"
#include "state/families/relics/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/relics/common.hpp"
#include "state/records/account.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine {

namespace {

using records::RelicSaleRecord;
using records::RelicSaleStatus;

// Royalty rates count parts of 10,000, so this is both the highest rate accepted and the divisor:
// 250 bps on an ask of 2,000 is 250 * 2,000 / 10,000 = 50.
constexpr std::uint32_t kRoyaltyCapBps = 10'000;

// Only a value of exactly the armed length counts as armed. An executed revocation stores empty
// bytes under this key instead of removing it, so testing for mere presence would bar the relic
// from listing and pledging afterwards.
Result<void> check_no_armed_revocation(const state::StateDb& db, const Bytes32& relic_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::relic_revocation_armed_key(relic_id)));
  if (raw && raw->size() == records::kRelicRevocationArmedLen) return fail(refuse<RelicsText::RelicArmedRevocationExcludes>());
  return {};
}

// Cancel and buy both load their sale here, so neither goes on with a record that
// check_open_sale_index refuses.
Result<RelicSaleRecord> stored_sale(const state::StateDb& db, const Bytes32& sale_id) {
  auto sale = TESMIR_TRY(state::get_relic_sale(db, sale_id));
  if (!sale) return fail(TesmirError::RelicSaleNotFound());
  TESMIR_TRY(state::check_open_sale_index(db, *sale));
  return std::move(*sale);
}

// The record a sale credit leaves for the pending account list: the stored account with the
// amount added, or the account the credit opens. Nothing is written here.
Result<records::Account> credit_sale_destination(const state::StateDb& db, const AccountId& id, u128 amount) {
  auto stored = TESMIR_TRY(db.get_account(id));
  if (!stored) {
    records::Account opened = account_opened_by_receipt(id);
    opened.balance = amount;
    return opened;
  }
  // Refusing here fails the whole purchase; unlike the expiry sweep, a sale has no second payee to
  // fall back on.
  if (is_unreleasable(*stored)) return fail(refuse<RelicsText::RelicSaleCreditUnreleasable>());
  stored->balance = TESMIR_TRY(credited(stored->balance, amount, "relic sale credit"));
  return std::move(*stored);
}

// A listing is two entries: the sale row, and a meta key under the relic's id that names the open
// sale. The relic record itself is not written.
Result<void> list_for_sale(const VerbCtx& c, const RelicListForSale& a) {
  const records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(a.relic_id));
  if (relic.holder != sender_text(c)) return fail(TesmirError::RelicTransferNotHolder());
  if (relic.transfer_policy == RelicTransferPolicy::Locked) return fail(TesmirError::RelicTransferLocked());
  // This also refuses a relic that already has an open listing. A second one would overwrite the
  // open key and leave the first sale's row Open with nothing pointing to it.
  TESMIR_TRY(c.view.read<&check_relic_unencumbered>(relic));
  if (TESMIR_TRY(relic_offer_pending(c, a.relic_id))) return fail(TesmirError::RelicTransferAlreadyPending());
  // Revocation refuses an encumbered relic, so a listing or pledge made after arming would hold
  // the revocation off.
  TESMIR_TRY(c.view.read<&check_no_armed_revocation>(a.relic_id));
  // The expiry second itself is already too late, as it is in buy: with expires_at 1,000 the last
  // purchase can come at 999, and listing at 1,000 is refused. Both sides widen to i128 so that no
  // signed and unsigned mix alters the comparison.
  if (a.expires_at && static_cast<i128>(*a.expires_at) <= static_cast<i128>(c.site.chain_time))
    return fail(TesmirError::RelicSaleExpired());
  // With no such meta entry there is no minimum. An entry that does not parse, or is not an
  // integer, fails every listing that gets this far instead of being taken as no minimum.
  if (auto raw = TESMIR_TRY(c.view.meta("relic_sale_min_ask_velkins"))) {
    auto min = json::parse(meta_text(*raw));
    if (!min) return fail(TesmirError::Storage(ErrorText(min.error().message)));
    if (!min->is_u64() && !min->is_i64())
      return fail(TesmirError::Storage(refusal_message<RelicsText::RelicSaleMinAskNotInteger>()));
    // An ask equal to the minimum passes. A value that reads only as a signed integer sets no
    // minimum.
    if (min->is_u64() && a.ask_velkins < min->as_u64()) return fail(refuse<RelicsText::RelicAskBelowMinimum>());
  }
  // The action index goes into the id so that two listings in one transaction get different ids.
  const Bytes32 sale_id = records::relic_sale_id(c.site.tx_id, c.site.action_index);
  if (TESMIR_TRY(c.view.read<&state::get_relic_sale>(sale_id))) return fail(TesmirError::RelicSaleExists());
  // The seller is kept as raw account bytes while a relic's holder is Base58 text, so buy has to
  // convert before it compares the two.
  const RelicSaleRecord sale{sale_id, a.relic_id, c.sender.account_id.bytes, a.ask_velkins, a.expires_at,
                             RelicSaleStatus::Open};
  TESMIR_TRY(c.staging.write_now<&state::put_relic_sale>(sale));
  return c.staging.put_meta_bytes_now(records::relic_sale_open_key(a.relic_id), sale_id);
}

// No expiry test: a listing past its time still cancels, and only a cancel frees its relic.
Result<void> cancel_sale(const VerbCtx& c, const RelicCancelSale& a) {
  RelicSaleRecord sale = TESMIR_TRY(c.view.read<&stored_sale>(a.sale_id));
  // The right to cancel comes from the seller recorded in the sale; the relic's present holder is
  // not consulted here.
  if (sale.seller != c.sender.account_id.bytes) return fail(TesmirError::RelicTransferNotHolder());
  sale.status = RelicSaleStatus::Cancelled;
  TESMIR_TRY(c.staging.write_now<&state::put_relic_sale>(sale));
  // The row stays behind with its final status; only the key that marks the relic as listed goes.
  return c.staging.remove_meta_now(records::relic_sale_open_key(sale.relic_id));
}

// One payment out of a purchase. The amounts in a purchase's list add up to the ask.
struct Credit {
  AccountId to;
  u128 amount;
};

// Works in two halves: first each check and the records of the accounts to be credited, then the
// debit, the custody move, the custody record and the closing of the sale. A payee that cannot be
// credited therefore stops the purchase before the buyer is charged.
Result<void> buy(const VerbCtx& c, const RelicBuy& a) {
  RelicSaleRecord sale = TESMIR_TRY(c.view.read<&stored_sale>(a.sale_id));
  const AccountId seller{sale.seller};
  if (seller == c.sender.account_id) return fail(TesmirError::RelicSelfBuy());
  if (sale.expires_at && static_cast<i128>(c.site.chain_time) >= static_cast<i128>(*sale.expires_at))
    return fail(TesmirError::RelicSaleExpired());
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(sale.relic_id));
  // Revocation and seizure both refuse a relic with an open sale, so a different holder here means
  // the stored records disagree. That is why it is reported as a Storage error and not as an
  // ordinary refusal.
  if (relic.holder != seller.to_b58())
    return fail(TesmirError::Storage(refusal_message<RelicsText::RelicSellerNoLongerHolds>()));
  // Stricter than listing, which refuses only Locked: a purchase needs Free.
  if (relic.transfer_policy != RelicTransferPolicy::Free) return fail(TesmirError::RelicTransferLocked());
  // The encumbrances are tested one by one because check_relic_unencumbered would also refuse the
  // open listing that is being bought.
  if (relic.pledge) return fail(TesmirError::RelicPledged());
  if (relic.deployment) return fail(TesmirError::RelicDeployed());
  if (relic.in_assembly) return fail(TesmirError::RelicAssemblyLocked());
  if (TESMIR_TRY(relic_offer_pending(c, sale.relic_id))) return fail(TesmirError::RelicTransferAlreadyPending());
  // A delay of zero passes even when the setting is enabled.
  if (c.sender.type_k_enabled && c.sender.type_k_delay_secs != 0)
    return fail(refuse<RelicsText::RelicPurchaseProtectedSend>());
  const std::uint32_t bps = relic.royalty_bps.value_or(0);
  // Above the cap the royalty could exceed the ask, and the unsigned ask - royalty below would
  // wrap. At exactly 10,000 the seller's share is 0.
  if (bps > kRoyaltyCapBps) return fail(TesmirError::RelicRoyaltyExceedsMax());

  // The remainder of the royalty's division stays with the seller.
  const u128 ask = sale.ask_velkins;
  const u128 product = u128{bps} * ask;
  std::vector<Credit> credits;
  // The royalty rounds down to nothing, so no recipient is needed. At 250 bps an ask of 39 gives
  // 9,750 and the seller takes all 39; an ask of 40 gives 10,000 and a royalty of 1.
  if (product < kRoyaltyCapBps) {
    credits.push_back({seller, ask});
  } else {
    if (!relic.royalty_recipient) return fail(TesmirError::RelicRoyaltyMissingRecipient());
    const AccountId recipient{*relic.royalty_recipient};
    // Rounded down: 250 bps on 1,999 is 499,750 / 10,000 = 49, which leaves the seller 1,950.
    const u128 royalty = product / kRoyaltyCapBps;
    // One entry for one account: two would each be built from the same stored balance, and neither
    // record would hold both amounts.
    if (recipient == seller) credits.push_back({seller, ask});
    else credits = {{seller, ask - royalty}, {recipient, royalty}};
  }
  u128 self_credit = 0;
  std::vector<records::Account> credited_accounts;
  for (const Credit& cr : credits) {
    // Skipping a zero share keeps the purchase from opening an account, or being refused over one,
    // for a payment of nothing.
    if (cr.amount == 0) continue;
    // A buyer who is also the royalty recipient is credited on the sender record in hand; a
    // separate record built from the stored account would miss the debit.
    if (cr.to == c.sender.account_id) {
      self_credit += cr.amount;  // at most the ask
    } else {
      auto destination = TESMIR_TRY(c.view.read<&credit_sale_destination>(cr.to, cr.amount));
      credited_accounts.push_back(std::move(destination));
    }
  }
  // The full ask is debited before any royalty comes back, so the buyer must be able to cover all
  // of it: an ask of 1,000 with 50 returning needs 1,000, not 950.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, ask, state::debit_route::ToParty{"a relic market payment", c.site.chain_now}));
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, self_credit, "relic buyer royalty credit"));

  // Copied before the move, which overwrites the holder; the custody record needs both the old
  // holder and the relic as stored afterwards.
  const std::string previous = relic.holder;
  sale.status = RelicSaleStatus::Closed;
  TESMIR_TRY(move_relic_custody(c, relic, c.sender.account_id));
  TESMIR_TRY(c.staging.write_now<&state::put_relic_custody_record>(c.site.tx_id, c.site.action_index, relic, previous,
                                                                   as_record_time(c.site.chain_time), "sale"));
  TESMIR_TRY(c.staging.write_now<&state::put_relic_sale>(sale));
  TESMIR_TRY(c.staging.remove_meta_now(records::relic_sale_open_key(sale.relic_id)));
  // Queued once the last step that can fail is past.
  for (auto& acct : credited_accounts) c.staging.stage_account_at_end(std::move(acct));
  return {};
}

Result<void> pledge(const VerbCtx& c, const RelicPledge& a) {
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(a.relic_id));
  if (relic.holder != sender_text(c)) return fail(TesmirError::RelicTransferNotHolder());
  if (relic.transfer_policy == RelicTransferPolicy::Locked) return fail(TesmirError::RelicTransferLocked());
  // Tested ahead of the general check, which would report the same state as RelicPledged.
  if (relic.pledge) return fail(TesmirError::RelicAlreadyPledged());
  TESMIR_TRY(c.view.read<&check_relic_unencumbered>(relic));
  if (TESMIR_TRY(relic_offer_pending(c, a.relic_id))) return fail(TesmirError::RelicTransferAlreadyPending());
  TESMIR_TRY(c.view.read<&check_no_armed_revocation>(a.relic_id));
  if (is_protocol_pool_account(a.beneficiary)) return fail(refuse<RelicsText::RelicPledgeBeneficiaryPool>());
  // Pledging to oneself is allowed and needs no account check, since the sender's account is
  // already loaded.
  if (a.beneficiary != c.sender.account_id) {
    auto stored = TESMIR_TRY(c.view.stored_account(a.beneficiary));
    if (stored && is_unreleasable(*stored)) return fail(refuse<RelicsText::RelicPledgeBeneficiaryUnsignable>());
    // The beneficiary must exist to release or seize what is pledged to it.
    if (!stored) c.staging.stage_account_at_end(account_opened_by_receipt(a.beneficiary));
  }
  // The holder stays the same. What the pledge changes is that the encumbrance check now refuses
  // the relic, which stops listing, melting and revocation until it is released or seized.
  relic.pledge = records::PledgeRef{a.context_id, a.beneficiary.bytes, as_record_time(c.site.chain_time)};
  return c.staging.write_now<&state::put_relic>(relic);
}

Result<void> release_pledge(const VerbCtx& c, const RelicPledgeRelease& a) {
  // Reads the relic without requiring it to be Live, unlike the seizure below, so a pledge on a
  // finished relic can still be released.
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&stored_relic>(a.relic_id));
  if (!relic.pledge) return fail(refuse<RelicsText::RelicNotPledged>());
  // Only the beneficiary may release; the holder cannot. Here and in seizure a wrong caller is
  // reported as InvalidSignature.
  if (relic.pledge->beneficiary != c.sender.account_id.bytes) return fail(TesmirError::InvalidSignature());
  relic.pledge.reset();
  return c.staging.write_now<&state::put_relic>(relic);
}

// The pledge's terms are not the ledger's: only who calls is checked, so a Locked relic can
// be seized and at any time after the pledge.
Result<void> seize_pledge(const VerbCtx& c, const RelicPledgeSeize& a) {
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(a.relic_id));
  if (!relic.pledge) return fail(refuse<RelicsText::RelicNotPledged>());
  if (relic.pledge->beneficiary != c.sender.account_id.bytes) return fail(TesmirError::InvalidSignature());
  // The remaining encumbrances are tested singly because check_relic_unencumbered would refuse on
  // the very pledge being seized. An open sale has to be cancelled first, or it would name a
  // seller who no longer holds the relic.
  if (relic.deployment) return fail(TesmirError::RelicDeployed());
  if (relic.in_assembly) return fail(TesmirError::RelicAssemblyLocked());
  if (TESMIR_TRY(c.view.read<&state::relic_has_open_sale>(a.relic_id))) return fail(TesmirError::RelicSaleExists());
  const std::string previous = relic.holder;
  // Cleared before the move because the move is what stores the record; cleared after it, the
  // stored relic would still carry the pledge.
  relic.pledge.reset();
  TESMIR_TRY(move_relic_custody(c, relic, c.sender.account_id));
  return c.staging.write_now<&state::put_relic_custody_record>(c.site.tx_id, c.site.action_index, relic, previous,
                                                               as_record_time(c.site.chain_time), "pledge-seizure");
}

// The one entry of the six market and pledge verbs: none of them writes outside the
// transaction's bracket or at a time before the epoch.
template <class A>
Result<void> apply_relic_market(const VerbCtx& c, const A& a) {
  TESMIR_TRY(c.staging.require_bracket());
  if (c.site.chain_time < 0) return fail(refuse<RelicsText::RelicActionTimeNegative>());
  // The last branch takes whatever type is not named above, so a new verb without its own branch
  // reaches seize_pledge and does not compile there unless it converts to RelicPledgeSeize.
  if constexpr (std::is_same_v<A, RelicListForSale>) return list_for_sale(c, a);
  else if constexpr (std::is_same_v<A, RelicCancelSale>) return cancel_sale(c, a);
  else if constexpr (std::is_same_v<A, RelicBuy>) return buy(c, a);
  else if constexpr (std::is_same_v<A, RelicPledge>) return pledge(c, a);
  else if constexpr (std::is_same_v<A, RelicPledgeRelease>) return release_pledge(c, a);
  else return seize_pledge(c, a);
}

// A beneficiary other than the sender must be able to exist before the handler runs.
Result<void> apply_relic_pledge(const VerbCtx& c, const RelicPledge& a) {
  // Runs ahead of the bracket and time tests, so its refusal is the one reported when several
  // apply.
  if (a.beneficiary != c.sender.account_id) TESMIR_TRY(c.view.read<&check_account_creation_minimum>(a.beneficiary, 0));
  return apply_relic_market(c, a);
}

// ---------------------------------------------------------------------------------------
// Verbs that decode and always refuse: what they would change is not built, and nothing of
// them is read but the extension socket the frame has already checked.
template <class A>
Result<void> refuse_verb(const VerbCtx&, const A&) {
  // Verbs without an error of their own fall through to RelicNotYetImplemented, so a new refused
  // row needs a branch here only if it should answer differently.
  if constexpr (std::is_same_v<A, RelicSecretCommit>) return fail(TesmirError::RelicSecretCommitNotActivated());
  else if constexpr (std::is_same_v<A, RelicSecretReveal>) return fail(TesmirError::RelicSecretRevealNotActivated());
  else if constexpr (std::is_same_v<A, RelicAssertClaim>) return fail(TesmirError::RelicAssertClaimNotActivated());
  else if constexpr (std::is_same_v<A, ResolveBatch>) return fail(TesmirError::ResolveBatchNotActivated());
  else if constexpr (std::is_same_v<A, RevealAmount>) return fail(TesmirError::RevealAmountNotActivated());
  else if constexpr (std::is_same_v<A, RelicReclaimStranded>) return fail(TesmirError::RelicReclaimStrandedTombstoned());
  else return fail(TesmirError::RelicNotYetImplemented());
}

template <class A>
VerbBinding refused_row() {
  return bind<A, refuse_verb<A>>();
}

}  // namespace

VerbRows relic_market_bindings() {
  // Static, so the array outlives the call that hands it out. RelicPledge is the one market verb
  // bound through a wrapper, for its account check; bound straight to apply_relic_market it would
  // skip that check.
  static const VerbBinding rows[] = {
      bind<RelicListForSale, apply_relic_market<RelicListForSale>>(),
      bind<RelicCancelSale, apply_relic_market<RelicCancelSale>>(),
      bind<RelicBuy, apply_relic_market<RelicBuy>>(),
      bind<RelicPledge, apply_relic_pledge>(),
      bind<RelicPledgeRelease, apply_relic_market<RelicPledgeRelease>>(),
      bind<RelicPledgeSeize, apply_relic_market<RelicPledgeSeize>>(),
      refused_row<RelicMutateCommit>(),
      refused_row<RelicMutate>(),
      refused_row<RelicFossilize>(),
      refused_row<RelicDeploy>(),
      refused_row<RelicRecall>(),
      refused_row<RelicDraw>(),
      refused_row<RelicTopUp>(),
      refused_row<RelicAssemble>(),
      refused_row<RelicDisassemble>(),
      refused_row<RelicSecretCommit>(),
      refused_row<RelicSecretReveal>(),
      refused_row<RelicAssertClaim>(),
      refused_row<ResolveBatch>(),
      refused_row<RevealAmount>(),
      refused_row<RelicReclaimStranded>(),
  };
  return rows;
}

}  // namespace tesmir::engine
