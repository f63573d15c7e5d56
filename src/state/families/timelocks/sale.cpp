// The sale of a lock's claim right: the recipient lists the lock at a price, a buyer pays
// that price to the recipient and becomes the lock's recipient. The locked amount never
// moves at a sale; only the claim right changes hands, and the buyer's debit, the seller's
// credit and the lock's rewrite stand or fall together.
#include <fmt/core.h>

#include "core/actions/timelocks.hpp"
#include "core/int128.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/timelocks/timelock_status_text.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

// Lists and sells claim rights along two paths, chosen by `hosted`. A hosted lock has its step
// decided by the transition planner and then applied; any other lock is checked and rewritten
// here, going from Pending to ForSale on a listing and back to Pending on a purchase. Both
// purchase paths meet in `pay_seller`, which debits the buyer before it stages the seller's
// credit, and the lock is rewritten only after that succeeds. Checks come before the payment, and
// an error at any step ends the verb at once.
constexpr std::string_view kPurchase = "a timelock purchase";

// The id is the BLAKE3 hash of the raw key bytes, which lets a stored recipient key or a submitted
// buyer key be compared with the sender's account id.
AccountId account_of_key(const Bytes& key) { return AccountId{crypto::blake3(std::span<const std::uint8_t>(key))}; }

// Why a lock's claim right may not be sold at `at`, if it may not.
std::optional<std::string> not_transferable(const records::TimeLockContract& l, Timestamp at) {
  // Absence has to be ruled out first, because the next checks dereference the optional.
  if (!l.transferable) return "the lock declares no transferable flag, and an absent flag means not transferable";
  if (std::holds_alternative<transfer_flag::Restricted>(*l.transferable))
    return "the lock is Restricted and no reader evaluates its transfer conditions, so the sale cannot be shown to "
           "satisfy them";
  if (std::holds_alternative<transfer_flag::Locked>(*l.transferable)) return "the lock is explicitly Locked";
  // The date itself is already allowed: with a date of 1000, 999 is refused and 1000 passes. A
  // negative time is refused before the cast, since -1 would turn into the largest 64-bit value
  // and pass every date.
  if (l.earliest_transfer_date && (at < 0 || static_cast<std::uint64_t>(at) < *l.earliest_transfer_date))
    return fmt::format("the lock is not transferable until {}; now is {}", *l.earliest_transfer_date, at);
  return std::nullopt;
}

VerbResult apply_sell(const VerbCtx& c, const TimeLockSell& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(hosted(c, id))) return lock::apply_lock_transition(c, id, lock::RequestKind::List, a.ask_price);
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  if (!std::holds_alternative<st::Pending>(l.status))
    return fail(refuse<TimelocksText::LockListNotPending>(records::status_text(l.status)));
  // The right to list follows the account derived from `recipient_key`, not the stored
  // `recipient_account_id`.
  if (account_of_key(l.recipient_key) != c.sender.account_id) return fail(refuse<TimelocksText::ListNotRecipientKeyOwner>());
  if (auto why = not_transferable(l, c.site.chain_time)) return fail(TesmirError::TimeLockNotTransferable(ErrorText(*why)));
  if (a.ask_price == 0) return fail(refuse<TimelocksText::AskPriceZero>());
  // The listing carries its own price, which `apply_buy` later reads back as the amount to pay.
  l.status = st::ForSale{a.ask_price, c.site.chain_time};
  c.staging.first_use<SettledLocks>(id);
  c.staging.stage_at_end(std::move(l));
  return {};
}

// The buyer pays the seller: the funding-policy debit of the buyer, then the credit of a
// seller that can release what it receives.
VerbResult pay_seller(const VerbCtx& c, records::Account seller, Balance price) {
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, price, state::DebitRoute{state::debit_route::ToParty{kPurchase, c.site.chain_now}}));
  // The debit has already run here, so this error has to travel up for the sale to fail as a
  // whole.
  if (is_unreleasable(seller)) return fail(refuse<TimelocksText::SaleSellerUnreleasable>(seller.account_id.to_b58()));
  seller.balance = TESMIR_TRY(credited(seller.balance, price, "timelock sale seller credit"));
  c.staging.stage_account_at_end(std::move(seller));
  return {};
}

// Both purchase paths look the seller up before paying, so an unknown seller ends the sale ahead
// of the buyer's debit.
Result<records::Account> seller_account(const VerbCtx& c, const AccountId& seller) {
  auto account = TESMIR_TRY(c.view.stored_account(seller));
  if (!account) return fail(TesmirError::UnknownAccount(ErrorText(seller.to_b58())));
  return std::move(*account);
}

// The debit falls on the sender while the submitted key becomes the lock's recipient key, so the
// two must be one account.
VerbResult buyer_is_sender(const VerbCtx& c, const AccountId& buyer) {
  if (buyer != c.sender.account_id)
    return fail(refuse<TimelocksText::BuyerPubkeyMismatch>(buyer.to_b58(), c.sender.account_id.to_b58()));
  return {};
}

VerbResult apply_timelock_buy(const VerbCtx& c, const TimeLockBuy& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  const records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const AccountId buyer = account_of_key(a.buyer_pubkey);
  TESMIR_TRY(buyer_is_sender(c, buyer));
  const lock::LockTransitionView view = TESMIR_TRY(c.view.read<&lock::lock_transition_view>(l));
  // The two times are not interchangeable: `chain_now` settles due times, while `chain_time` is
  // the one held against `earliest_transfer_date`, as in `apply_sell`.
  auto plan = lock::plan_lock_transition(view, lock::TransitionRequest::by(lock::RequestKind::Buy, buyer),
                                         c.site.chain_now, c.site.chain_time);
  if (!plan) return fail(lock::refusal_error(lock::RequestKind::Buy, plan.error(), l));
  // The payment is optional in a plan, so it is tested before it is dereferenced; a purchase plan
  // without one is reported as a storage error, not as a buyer's mistake.
  if (!plan->sale) return fail(TesmirError::Storage(refusal_message<TimelocksText::SalePlanWithoutPayment>()));
  const lock::SalePayment sale = *plan->sale;
  auto seller = TESMIR_TRY(seller_account(c, sale.seller));
  TESMIR_TRY(pay_seller(c, std::move(seller), sale.price));
  // The plan names the new recipient only by account id, so the full buyer key is handed over
  // beside it.
  TESMIR_TRY(lock::execute_lock_transition(c, l, *plan, lock::ProvenSettlement{}, c.site.chain_time, true,
                                           a.buyer_pubkey, refuse<TimelocksText::ListingChanged>()));
  logger::info("{}timelock claim right transferred (M2) lock_id={} seller={} buyer={} price={}", kHostLogTarget,
               crypto::hex_encode(id), sale.seller.to_b58(), buyer.to_b58(), to_decimal(sale.price));
  return {};
}

VerbResult apply_buy(const VerbCtx& c, const TimeLockBuy& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  if (TESMIR_TRY(hosted(c, id))) return apply_timelock_buy(c, a);
  records::TimeLockContract l = TESMIR_TRY(read_lock(c, id));
  const auto* listing = std::get_if<st::ForSale>(&l.status);
  if (!listing) return fail(refuse<TimelocksText::LockBuyNotForSale>(records::status_text(l.status)));
  // `listing` points into `l.status`, which is overwritten below, so the price is copied out for
  // the payment and the log line.
  const Balance price = listing->ask_price;
  const AccountId seller = account_of_key(l.recipient_key);
  records::Account seller_copy = TESMIR_TRY(seller_account(c, seller));
  const AccountId buyer = account_of_key(a.buyer_pubkey);
  TESMIR_TRY(buyer_is_sender(c, buyer));
  // The seller's record was copied before the debit, so a self-purchase would credit a stale
  // balance: with 100 held and a price of 30, the staged copy would read 130.
  if (buyer == seller) return fail(refuse<TimelocksText::SelfPurchase>());
  if (price == 0) return fail(refuse<TimelocksText::AskPriceZeroInvalidSale>());
  TESMIR_TRY(pay_seller(c, std::move(seller_copy), price));
  // Key and account id change together, since the next listing is authorised by the key.
  l.recipient_key = a.buyer_pubkey;
  l.recipient_account_id = buyer;
  // Pending ends the listing, so a second purchase is refused, and it is the one status from which
  // the new holder can list again.
  l.status = st::Pending{};
  c.staging.first_use<SettledLocks>(id);
  c.staging.stage_at_end(std::move(l));
  logger::info("{}timelock claim right transferred via secondary market lock_id={} seller={} buyer={} price={}",
               kLogTarget, crypto::hex_encode(id), seller.to_b58(), buyer.to_b58(), to_decimal(price));
  return {};
}

}  // namespace

VerbRows timelock_sale_bindings() {
  // Static storage keeps the array alive after the return, so the result may refer to it.
  static const VerbBinding rows[] = {
      bind<TimeLockSell, apply_sell>(),
      bind<TimeLockBuy, apply_buy>(),
  };
  return rows;
}

}  // namespace tesmir::engine
