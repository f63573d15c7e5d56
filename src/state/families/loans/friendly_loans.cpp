// Loans between friends: the principal moves off the ledger, the lender's over-collateralised
// QV escrow stays held by the record. The escrow leaves the hold only to the lender side
// (back to the lender, or to the float wallet of a float-fronted loan): on cancellation,
// expiry, repayment, write-off and charge-off, never to the borrower. The sweep settles what
// time decides (a write-off past the grace, an offer nobody accepted) from the due index,
// and a loan whose destination can never receive is passed over with its value intact
// rather than holding back every loan after it.
#include <fmt/core.h>

#include <limits>

#include "core/actions/loans.hpp"
#include "core/int128.hpp"
#include "core/utf8.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/loans/common.hpp"
#include "state/families/loans/friendly_loan_payout.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine {

namespace friendly {

// The end is exclusive: with `until` at 100, a suspended loan is under forbearance at 99 and out
// of it at 100. A suspension without an end holds for as long as the flag does, and an end on a
// loan that is not suspended counts for nothing. The write-off verb and the sweep both ask here,
// so they cannot disagree on it.
bool under_forbearance(bool suspended, const std::optional<std::uint64_t>& until, std::uint64_t now) {
  return suspended && (!until || now < *until);
}

// Settles who is paid, then loads that account, credits it and commits. The loan's status is not
// touched: the caller judges the loan beforehand and must store the closing status in the same
// verb, or the same escrow could be paid out a second time.
Result<bool> pay_out_escrow(const VerbCtx& c, const records::FriendlyLoanRecord& loan, const PayoutTexts& texts) {
  const auto float_address = TESMIR_TRY(c.view.read<&state::read_friendly_loan_float_address>());
  const bool fronted = state::is_float_fronted(loan, float_address);
  std::string payee_text;
  if (fronted) {
    auto raw = TESMIR_TRY(c.view.meta("friendly_loan_float_qv_wallet"));
    // A value that is not text names no wallet at all: the float wallet is not configured.
    if (!raw || !utf8::is_valid(*raw)) return fail(refuse<LoansText::FriendlyLoanFloatWalletUnset>());
    // The bytes become text only after the UTF-8 check, since the same text is also quoted in the
    // unknown-account error below.
    payee_text.assign(raw->begin(), raw->end());
    if (!AccountId::from_b58(payee_text)) return fail(refuse<LoansText::FriendlyLoanInvalidFloatWallet>());
  } else {
    payee_text = loan.lender;
    if (!AccountId::from_b58(payee_text)) return fail(refuse<LoansText::FriendlyLoanInvalidLender>());
  }
  // The dereference needs no guard of its own: both branches above have refused a text that does
  // not parse.
  const AccountId payee = *AccountId::from_b58(payee_text);
  loans::Party p(c, payee);
  // The payee must already have an account; none is opened here for a float wallet or a lender.
  if (!TESMIR_TRY(p.load())) return fail(TesmirError::UnknownAccount(ErrorText(payee_text)));
  // A refused or overflowing credit returns before the commit below. The pair of texts follows the
  // same `fronted` choice as the payee, so the message names the right destination.
  TESMIR_TRY(loans::credit_party(p, loan.escrow_velkins, fronted ? texts.float_unreleasable : texts.lender_unreleasable,
                                 fronted ? texts.float_overflow : texts.lender_overflow));
  p.commit();
  return fronted;
}

}  // namespace friendly

namespace {

using records::FriendlyLoanRecord;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Stops at the maximum instead of wrapping; the comparison with `kU64Max - b` cannot overflow
// itself. A wrapped deadline would come out small and look long past, so a huge term would fall
// due at once.
std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// Tests by division before multiplying, which is why a zero `b` must be let through first; the
// product is then simply 0.
std::uint64_t sat_mul_u64(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

// Verbs and the sweep both pass the chain's clock through `as_record_time`, so the times stored by
// one can be compared with the times read by the other.
std::uint64_t verb_now(const VerbCtx& c) { return as_record_time(c.site.chain_time); }

Result<FriendlyLoanRecord> load(const VerbCtx& c, const Bytes32& id) {
  auto loan = TESMIR_TRY(c.view.read<&state::get_friendly_loan>(id));
  if (!loan) return fail(refuse<LoansText::FriendlyLoanNotFound>(hex(id)));
  return std::move(*loan);
}

Result<void> store(const VerbCtx& c, const FriendlyLoanRecord& loan) {
  return c.staging.write_now<&state::put_friendly_loan>(loan);
}

// The first action of a transaction takes the transaction id itself as loan id; later ones hash
// that id together with their index. Several loans created in one transaction therefore get
// different ids, and each can be recomputed from the transaction alone.
Bytes32 friendly_loan_id(const VerbCtx& c) {
  if (c.site.action_index == 0) return c.site.tx_id.bytes;
  crypto::Blake3Hasher h;
  h.update(c.site.tx_id.bytes);
  const std::uint32_t i = c.site.action_index;
  // The index is laid out low byte first by hand, so the hash input does not depend on the
  // machine's byte order: index 258 gives the bytes 2, 1, 0, 0.
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
  h.update(std::span<const std::uint8_t>(le, 4));
  return h.finalize();
}

// The record keeps this digest in place of the claim token, and acceptance compares digest with
// digest. Both sides must go through this function, or no token would match.
std::string token_digest(std::string_view token) {
  const auto d = crypto::blake3(token);
  return crypto::hex_encode(d);
}

// The escrow a principal needs, rounded up to the velkin.
Result<u128> required_escrow(std::uint64_t principal_cents, std::uint64_t rate_cents, std::uint64_t bps) {
  // With 25'000 cents, a rate of 100 cents per QV and 15'000 bps, the numerator is
  // 375'000'000'000'000 and the denominator 1'000'000, giving 375'000'000 velkins: 250 QV of
  // principal at one and a half times. The first product fits 128 bits for any 64-bit principal,
  // so only the multiplication by `bps` is checked.
  const auto numerator = checked_mul(u128{principal_cents} * 1'000'000, u128{bps});
  if (!numerator) return fail(overflow("friendly loan escrow numerator calculation"));
  // The rate must not be zero: the division below would fail, and `denominator - 1` would wrap.
  // `apply_create` refuses a zero rate before calling.
  const u128 denominator = u128{rate_cents} * 10'000;
  // Adding the denominator less one before dividing rounds up: 1 cent at a rate of 7 and 15'000
  // bps comes to 214'285.7 velkins, and 214'286 are required. Rounding down would let an escrow
  // fall just short of the ratio.
  const auto padded = checked_add(*numerator, denominator - 1);
  if (!padded) return fail(overflow("friendly loan escrow division"));
  const u128 required = *padded / denominator;
  if (required > std::numeric_limits<std::uint64_t>::max()) return fail(overflow("friendly loan escrow u64 conversion"));
  return required;
}

// Checks the offer against the current parameters, moves the escrow out of the sender's balance
// and stores a Pending record that holds it. The debit comes before the last check, so the
// function relies on a refused verb being undone as a whole.
Result<void> apply_create(const VerbCtx& c, const FriendlyLoanCreate& a) {
  // Each parameter has a fallback for when it is not configured, so the verb works on a ledger
  // where none was ever set.
  const std::uint64_t max_cents =
      TESMIR_TRY(c.view.read<&state::friendly_loan_param>("friendly_loan_max_anchor_cents", 25'000));
  const std::uint64_t bps =
      TESMIR_TRY(c.view.read<&state::friendly_loan_param>("friendly_loan_overcollateral_bps", 15'000));
  const std::uint32_t max_days = TESMIR_TRY(c.view.read<&state::friendly_loan_param32>("friendly_loan_max_days", 30));
  const std::uint32_t min_days = TESMIR_TRY(c.view.read<&state::friendly_loan_param32>("friendly_loan_min_days", 1));
  const std::uint32_t grace_days =
      TESMIR_TRY(c.view.read<&state::friendly_loan_param32>("friendly_loan_grace_days", 3));
  if (a.principal_anchor_cents > max_cents)
    return fail(refuse<LoansText::FriendlyLoanPrincipalMax>(std::to_string(a.principal_anchor_cents),
                                                           std::to_string(max_cents)));
  // Both ends are allowed: with the fallback limits, terms of 1 and of 30 days pass, while 0 and
  // 31 are refused.
  if (a.term_days < min_days || a.term_days > max_days)
    return fail(refuse<LoansText::FriendlyLoanTermRange>(std::to_string(a.term_days), std::to_string(min_days),
                                                        std::to_string(max_days)));
  if (a.locked_qv_anchor_rate_cents == 0) return fail(refuse<LoansText::FriendlyLoanRateZero>());
  const u128 required = TESMIR_TRY(required_escrow(a.principal_anchor_cents, a.locked_qv_anchor_rate_cents, bps));
  if (u128{a.escrow_velkins} < required)
    return fail(refuse<LoansText::FriendlyLoanEscrowShort>(
        std::to_string(a.escrow_velkins), to_decimal(required), std::to_string(a.principal_anchor_cents),
        std::to_string(a.locked_qv_anchor_rate_cents), std::to_string(bps)));
  // The claim token travels in clear in the signed action: without a designated borrower
  // anyone who reads it could accept and name their own payout address.
  if (!a.borrower_wallet) return fail(refuse<LoansText::FriendlyLoanNeedsBorrower>());
  // The escrow leaves the lender's balance for the loan's hold, from which a float-fronted
  // write-off pays another party: Protected Send refuses it as a payment to another party.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.escrow_velkins, state::debit_route::ToParty{"friendly-loan escrow", c.site.chain_now}));
  const std::uint64_t timeout_days =
      TESMIR_TRY(c.view.read<&state::friendly_loan_param>("friendly_loan_address_timeout_days", 3));
  // The configured number of days is turned into seconds with saturation; the fallback of 3 days
  // gives 259'200.
  const std::uint64_t timeout = sat_mul_u64(timeout_days, 86'400);
  const Bytes32 id = friendly_loan_id(c);
  // The minimum is 32 bytes of token, counted before hashing. Once digested, a short token could
  // no longer be told from a long one.
  if (!a.claim_token || a.claim_token->size() < 32) return fail(refuse<LoansText::FriendlyLoanClaimTokenRequired>());

  const std::uint64_t now = verb_now(c);
  FriendlyLoanRecord r;
  r.loan_id = id;
  r.lender = c.sender.account_id.to_b58();
  r.borrower_email_hash = crypto::hex_encode(a.borrower_email_hash);
  r.borrower_wallet = a.borrower_wallet->to_b58();
  r.principal_anchor_cents = a.principal_anchor_cents;
  r.locked_qv_anchor_rate_cents = a.locked_qv_anchor_rate_cents;
  r.escrow_velkins = a.escrow_velkins;
  r.term_days = a.term_days;
  // The grace period is copied into the record, so a later change of the parameter does not move
  // the write-off date of a loan already offered.
  r.grace_days = grace_days;
  r.repayment_base_address = a.repayment_base_address;
  r.created_at = now;
  r.status = std::string(state::kFriendlyLoanPending);
  r.memo = a.memo;
  // An offer that names no currency is recorded as Usdc; only an explicit Qv choice gives "Qv".
  r.loan_currency = a.loan_currency && *a.loan_currency == LoanCurrency::Qv ? "Qv" : "Usdc";
  r.claim_token = token_digest(*a.claim_token);
  // This is the deadline of the offer itself. `apply_accept` tests it, and the sweep uses it to
  // return the escrow of an offer left Pending.
  r.base_address_expires_at = sat_add_u64(now, timeout);
  TESMIR_TRY(store(c, r));
  logger::info("{}Friendly loan v2 created — PendingAcceptance (escrow-not-swap) loan_id={} principal_cents={} "
               "escrow_velkins={} rate_cents_per_qv={} currency={}",
               kLogTarget, hex(id), r.principal_anchor_cents, r.escrow_velkins, r.locked_qv_anchor_rate_cents,
               r.loan_currency);
  return {};
}

// Acceptance moves no QV: it proves that the sender is the designated borrower and knows the
// token, records the payout address and starts the clock. The loan's dates are counted from here,
// not from its creation.
Result<void> apply_accept(const VerbCtx& c, const FriendlyLoanAccept& a) {
  FriendlyLoanRecord r = TESMIR_TRY(load(c, a.loan_id));
  if (r.status != state::kFriendlyLoanPending) return fail(refuse<LoansText::FriendlyLoanNotPending>(hex(a.loan_id), r.status));
  const std::uint64_t now = verb_now(c);
  // The deadline itself still counts as in time; an acceptance is refused from the following
  // second.
  if (now > r.base_address_expires_at) return fail(refuse<LoansText::FriendlyLoanOfferExpired>());
  const std::string me = c.sender.account_id.to_b58();
  if (r.borrower_wallet && *r.borrower_wallet != me) return fail(refuse<LoansText::FriendlyLoanNotDesignated>());
  if (token_digest(a.claim_token) != r.claim_token) return fail(refuse<LoansText::FriendlyLoanInvalidClaimToken>());
  // When the sender acts under a deadman principal, that principal has to be the lender of this
  // loan; otherwise the acceptance is refused with both accounts named.
  if (c.sender.deadman_principal && c.sender.deadman_principal->to_b58() != r.lender)
    return fail(TesmirError::DelegateCreditorNotPrincipal(ErrorText(r.lender),
                                                          ErrorText(c.sender.deadman_principal->to_b58())));
  std::string address;
  // A Usdc election is tested for its shape, 42 characters beginning with "0x", before it is
  // stored as the payout address.
  if (const auto* chain = std::get_if<disbursement_election::Usdc>(&a.disbursement_election)) {
    if (chain->base_address.size() != 42 || !chain->base_address.starts_with("0x"))
      return fail(refuse<LoansText::FriendlyLoanBaseAddress>());
    address = chain->base_address;
  } else {
    // `std::get` throws on an alternative it does not name, so a further kind of election would
    // need its own branch before this one.
    address = std::get<disbursement_election::Qv>(a.disbursement_election).tesmir_address;
  }
  r.friend_address = address;
  r.base_address_provided_at = now;
  r.status = std::string(state::kFriendlyLoanActive);
  // A 30-day term with 3 days of grace is due 2'592'000 seconds after acceptance and may be
  // written off 259'200 seconds after that. Both sums saturate, so the write-off date never
  // precedes the due date.
  r.due_at = sat_add_u64(now, sat_mul_u64(r.term_days, 86'400));
  r.write_off_at = sat_add_u64(r.due_at, sat_mul_u64(r.grace_days, 86'400));
  TESMIR_TRY(store(c, r));
  logger::info("{}Friendly loan accepted — status Active, clock started loan_id={}", kLogTarget, hex(a.loan_id));
  return {};
}

// The lender, and on a float-fronted loan the float signer.
Result<bool> lender_or_float_signer(const VerbCtx& c, const FriendlyLoanRecord& r) {
  // The lender is recognised without reading any float configuration, so a missing or changed
  // float setting does not lock lenders out of their own loans.
  if (r.lender == c.sender.account_id.to_b58()) return true;
  const auto float_address = TESMIR_TRY(c.view.read<&state::read_friendly_loan_float_address>());
  if (!state::is_float_fronted(r, float_address)) return false;
  const auto signer = TESMIR_TRY(c.view.read<&state::friendly_loan_float_signer>());
  // With no signer configured the answer is no, not an error, and the caller turns it into a
  // policy violation.
  return signer && *signer == c.sender.account_id;
}

Result<AccountId> lender_id(const FriendlyLoanRecord& r) {
  auto id = AccountId::from_b58(r.lender);
  if (!id) return fail(refuse<LoansText::FriendlyLoanInvalidLender>());
  return *id;
}

// The lender side confirms a repayment made outside the ledger, and the whole escrow goes back.
// The credit goes to the lender named in the record whoever sends the verb, be it the servicer,
// the float signer or the lender.
Result<void> apply_repay(const VerbCtx& c, const FriendlyLoanRepay& a) {
  FriendlyLoanRecord r = TESMIR_TRY(load(c, a.loan_id));
  if (r.status != state::kFriendlyLoanActive) return fail(refuse<LoansText::FriendlyLoanNotActive>(hex(a.loan_id)));
  // A servicer named on the loan may confirm by itself; the float settings are read only when the
  // sender is not that servicer.
  const bool servicer = r.servicer && *r.servicer == c.sender.account_id.to_b58();
  if (!servicer) {
    if (!TESMIR_TRY(lender_or_float_signer(c, r))) return fail(TesmirError::AuthPolicyViolation());
  }
  const AccountId lender = TESMIR_TRY(lender_id(r));
  loans::Party p(c, lender);
  if (!TESMIR_TRY(p.load())) return fail(TesmirError::UnknownAccount(ErrorText(r.lender)));
  TESMIR_TRY(loans::credit_party(p, r.escrow_velkins, LoansText::FriendlyLoanRepayUnreleasable,
                                 "friendly loan v2 escrow release addition"));
  p.commit();
  // Leaving Active is what prevents a second release: a repeated repayment or a later write-off is
  // refused on the status.
  r.status = "Repaid";
  r.repayment_anchor_cents = a.repayment_anchor_cents;
  r.base_tx_hash = a.base_tx_hash;
  TESMIR_TRY(store(c, r));
  logger::info("{}Friendly loan v2 repaid — FULL escrow released to lender loan_id={} escrow_released={}", kLogTarget,
               hex(a.loan_id), r.escrow_velkins);
  return {};
}

// Only an offer still Pending can be cancelled. After acceptance the escrow backs a running loan
// and leaves by repayment or write-off instead.
Result<void> apply_cancel(const VerbCtx& c, const FriendlyLoanCancel& a) {
  FriendlyLoanRecord r = TESMIR_TRY(load(c, a.loan_id));
  if (r.status != state::kFriendlyLoanPending)
    return fail(refuse<LoansText::FriendlyLoanCancelStatus>(hex(a.loan_id), r.status));
  if (r.lender != c.sender.account_id.to_b58()) return fail(refuse<LoansText::FriendlyLoanCancelLenderOnly>());
  // The sender was just shown to be the lender, so the escrow is added straight to the sender's
  // loaded account. An overflow refuses the cancellation and the record stays Pending.
  c.sender.balance = TESMIR_TRY(credited(c.sender.balance, r.escrow_velkins, "friendly loan cancel collateral return addition"));
  r.status = "Cancelled";
  // A reason replaces the lender's original memo; without one the memo is kept.
  if (a.reason) r.memo = "Cancelled: " + *a.reason;
  TESMIR_TRY(store(c, r));
  logger::info("{}Friendly loan cancelled by lender — QV returned loan_id={}", kLogTarget, hex(a.loan_id));
  return {};
}

// The verb's way to the outcome the sweep also reaches: same date, same forbearance rule, same
// destination. Here an obstacle is reported to the sender as a refusal, while the sweep passes
// over the loan.
Result<void> apply_write_off(const VerbCtx& c, const FriendlyLoanWriteOff& a) {
  FriendlyLoanRecord r = TESMIR_TRY(load(c, a.loan_id));
  // A repeat succeeds without effect. The sweep may have written the loan off first, and the
  // escrow must not be paid out twice.
  if (r.status == "WrittenOff") return {};
  if (r.status != state::kFriendlyLoanActive) return fail(refuse<LoansText::FriendlyLoanNotActive>(hex(a.loan_id)));
  if (!TESMIR_TRY(lender_or_float_signer(c, r))) return fail(TesmirError::AuthPolicyViolation());
  const std::uint64_t now = verb_now(c);
  // The write-off date itself is allowed, which agrees with the `<=` the sweep applies to the same
  // field.
  if (now < r.write_off_at) return fail(refuse<LoansText::FriendlyLoanGraceNotExpired>(hex(a.loan_id)));
  if (friendly::under_forbearance(r.suspended, r.suspension_until, now))
    return fail(refuse<LoansText::LoanWriteOffForbearance>(r.suspension_reason.value_or("no reason")));
  // Without escrow there is nobody to credit, so the loan can be closed even when the float wallet
  // is unset or the payee has no account.
  if (r.escrow_velkins > 0) {
    const bool fronted = TESMIR_TRY(friendly::pay_out_escrow(
        c, r,
        {LoansText::FriendlyLoanWriteOffFloatUnreleasable, "friendly loan v2 float-fronted write-off escrow transfer",
         LoansText::FriendlyLoanWriteOffLenderUnreleasable, "friendly loan v2 tier-0 write-off escrow return"}));
    if (fronted)
      logger::info("{}Friendly loan v2 written off (float-fronted) — FULL escrow → float wallet loan_id={} escrow={}",
                   kLogTarget, hex(a.loan_id), r.escrow_velkins);
    else
      logger::info("{}Friendly loan v2 written off (tier-0) — FULL escrow → lender loan_id={} escrow={}", kLogTarget,
                   hex(a.loan_id), r.escrow_velkins);
  }
  r.status = "WrittenOff";
  // Only this verb names a transaction in the record; a write-off by the sweep changes the status
  // alone.
  r.write_off_tx_id = hex(c.site.tx_id.bytes);
  return store(c, r);
}

// ---- the sweep

// Passes over a loan whose value must wait, logging it once while it waits.
void value_intact(const SweepHandle& engine, const Bytes32& id, std::string_view why) {
  // The notice key holds both the loan and the reason, so a loan that starts waiting for a
  // different reason is logged once more.
  if (engine.first_notice(fmt::format("friendly_loan_sweep:{}:{}", hex(id), why)))
    logger::warn("{}friendly loan sweep: {}; the loan is passed over, value intact loan_id={}", kLogTarget, why, hex(id));
}

// A status transition of one loan: `from` to `to`, the other members untouched.
Result<bool> transition(const SweepHandle& engine, const Bytes32& id, std::string_view from, std::string_view to,
                        std::span<const state::AtomicDelta> deltas) {
  bool undecodable = false;
  // Works on the stored bytes at the moment of the write, not on the copy the sweep read earlier,
  // so a status that has changed since is seen here.
  const auto transform = [&](state::ByteView stored) {
    auto rec = records::decode_friendly_loan_record_json(stored);
    if (!rec) {
      undecodable = true;
      return state::AtomicRewrite::unreadable();
    }
    // The guard against settling twice: when the loan has left `from`, the rewrite is declined.
    if (rec->status != from) return state::AtomicRewrite::no_longer_applicable();
    rec->status = std::string(to);
    const std::string text = records::encode_friendly_loan_record_json(*rec);
    return state::AtomicRewrite::rewrite(Bytes(text.begin(), text.end()));
  };
  // The balance changes go in the same call as the status change, so that credit and closing stand
  // or fall together. Callers log a settlement only when this returns true.
  return engine.write_now<&state::transition_friendly_loan>(id, transform, deltas);
}

// Whether the destination can take the settlement: it has an account and, when it is
// credited at all, could spend the credit (passed over otherwise).
Result<bool> payable(const SweepHandle& engine, const Bytes32& loan_id, const AccountId& to, bool credited) {
  // A destination without an account is passed over silently; the loan keeps its status and is
  // judged again when a later run takes it up.
  auto account = TESMIR_TRY(engine.view().get_account(to));
  if (!account) return false;
  if (credited && state::is_unreleasable_destination(*account)) {
    value_intact(engine, loan_id, fmt::format("the destination {} can never spend a credit", to.to_b58()));
    return false;
  }
  return true;
}

// Returns success for a loan that cannot be settled yet. An error here would end the sweep's loop
// and hold back the loans after it, so errors are left to failed reads and writes.
Result<void> write_off_due(const SweepHandle& engine, const FriendlyLoanRecord& r, std::uint64_t now) {
  // A date of 0 means that none was set, and such a record is not due. The bound is inclusive: a
  // loan with date 500 is written off at 500.
  if (!(r.write_off_at >= 1 && r.write_off_at <= now)) return {};
  if (friendly::under_forbearance(r.suspended, r.suspension_until, now)) return {};
  const state::StateDb& db = engine.view();
  const auto float_address = TESMIR_TRY(state::read_friendly_loan_float_address(db));
  const bool fronted = state::is_float_fronted(r, float_address);
  std::optional<AccountId> to;
  if (fronted) {
    // An unset or malformed float wallet leaves the loan for a later run, without a word.
    auto raw = TESMIR_TRY(db.get_meta("friendly_loan_float_qv_wallet"));
    if (!raw) return {};
    auto wallet = AccountId::from_b58(std::string(raw->begin(), raw->end()));
    if (!wallet) return {};
    to = *wallet;
  } else {
    auto lender = AccountId::from_b58(r.lender);
    if (!lender) return {};
    to = *lender;
  }
  // A loan without escrow credits nobody, so nothing about the destination holds it back.
  if (!TESMIR_TRY(payable(engine, r.loan_id, *to, r.escrow_velkins > 0))) return {};
  std::vector<state::AtomicDelta> deltas;
  // With no escrow the list stays empty and the transition changes only the status.
  if (r.escrow_velkins > 0) deltas.push_back({*to, static_cast<i128>(r.escrow_velkins)});
  if (!TESMIR_TRY(transition(engine, r.loan_id, state::kFriendlyLoanActive, "WrittenOff", deltas))) return {};
  logger::info("{}Friendly loan written off by sweep — collateral credited to {} loan_id={} lender={} float_fronted={} "
               "principal_anchor_cents={} escrow_velkins={}",
               kLogTarget, fronted ? "float wallet" : "lender", hex(r.loan_id), r.lender, fronted,
               r.principal_anchor_cents, r.escrow_velkins);
  return {};
}

// Returns the escrow of an unaccepted offer to its lender, never to the float wallet, even when
// the loan is float-fronted.
Result<void> expire_due(const SweepHandle& engine, const FriendlyLoanRecord& r, std::uint64_t now) {
  if (!(r.base_address_expires_at >= 1 && r.base_address_expires_at <= now)) return {};
  auto lender = AccountId::from_b58(r.lender);
  if (!lender) return {};
  // The return is a credit even when the escrow is zero.
  if (!TESMIR_TRY(payable(engine, r.loan_id, *lender, true))) return {};
  const state::AtomicDelta delta{*lender, static_cast<i128>(r.escrow_velkins)};
  // Expects Pending, so an offer accepted or cancelled since it was read is left alone.
  if (!TESMIR_TRY(transition(engine, r.loan_id, state::kFriendlyLoanPending, "Expired", {&delta, 1}))) return {};
  logger::info("{}Friendly loan offer expired — borrower did not accept, QV returned loan_id={} lender={}", kLogTarget,
               hex(r.loan_id), r.lender);
  return {};
}

// Collects the candidates first and settles them afterwards, so no list is being walked while its
// records change. The date tests are left to `write_off_due` and `expire_due`, whichever way the
// candidates were found.
Result<void> sweep_friendly_loans_v2(const SweepArgs& args) {
  const SweepHandle& engine = args.sweep;
  const state::StateDb& db = engine.view();
  if (TESMIR_TRY(engine.halt_in_effect(args.chain_now))) return {};
  const std::uint64_t now = as_record_time(args.chain_now);
  std::vector<FriendlyLoanRecord> active, pending;
  if (engine.full_walks()) {
    active = TESMIR_TRY(state::iter_active_friendly_loans(db));
    pending = TESMIR_TRY(state::iter_pending_friendly_loans(db));
  } else {
    // The index names what may be due; each record is read and judged as the walks would.
    for (const Bytes32& id : TESMIR_TRY(engine.write_now<&state::friendly_loans_due>(now))) {
      auto r = TESMIR_TRY(state::get_friendly_loan(db, id));
      // An id from the index may point to a record that is gone, or that is neither Active nor
      // Pending any more; both are dropped.
      if (!r) continue;
      if (r->status == state::kFriendlyLoanActive) active.push_back(std::move(*r));
      else if (r->status == state::kFriendlyLoanPending) pending.push_back(std::move(*r));
    }
  }
  for (const FriendlyLoanRecord& r : active) TESMIR_TRY(write_off_due(engine, r, now));
  for (const FriendlyLoanRecord& r : pending) TESMIR_TRY(expire_due(engine, r, now));
  return {};
}

}  // namespace

VerbRows friendly_loan_bindings() {
  static const VerbBinding rows[] = {
      bind<FriendlyLoanCreate, apply_create>(),   bind<FriendlyLoanRepay, apply_repay>(),
      bind<FriendlyLoanWriteOff, apply_write_off>(), bind<FriendlyLoanAccept, apply_accept>(),
      bind<FriendlyLoanCancel, apply_cancel>(),
  };
  return rows;
}

SweepRows friendly_loan_sweeps() {
  static const SweepFill rows[] = {{"sweep_friendly_loans_v2", &sweep_friendly_loans_v2}};
  return rows;
}

}  // namespace tesmir::engine
