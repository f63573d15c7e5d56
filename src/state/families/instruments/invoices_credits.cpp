// Invoices and credit lines. An invoice moves value once, from the payer to the issuer, for
// exactly its amount and only while it is Open and unexpired; a credit line moves value from
// the grantor's balance at each draw and never lets the drawn total pass its ceiling. Only the
// named payer or beneficiary may act (a payer set or beneficiary group on the wire is not
// kept), and every key a verb acts for is one the sender holds.

#include "core/actions/instruments.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/instruments/common.hpp"
#include "state/families/instruments/family.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/families/instruments/texts.hpp"

namespace tesmir::engine {

namespace {

using records::CreditStatus;
using records::InvoiceStatus;

// Applies the verbs of two kinds of record. An invoice starts Open and ends as Fulfilled,
// Cancelled or Rejected, and each of those verbs first requires it to be Open, so it can be closed
// just once. A credit line also starts Open, takes draws that add up on its record, and ends for
// good when the grantor revokes it. Creating either record moves no value; only fulfilling an
// invoice and drawing on a credit line touch balances. Lapsing is judged against the stored expiry
// when a verb runs, without a status of its own here.
constexpr std::uint64_t kInvoiceMinWindow = 3'600;
// 31,536,000 seconds is 365 days; the shortest window is one hour.
constexpr std::uint64_t kInvoiceMaxWindow = 31'536'000;
// 94,608,000 seconds is 1,095 days, or three years of 365 days.
constexpr std::uint64_t kCreditMaxWindow = 94'608'000;
// Applies when the chain's metadata does not set a minimum ceiling.
constexpr u128 kDefaultMinCeiling = 1'000'000;

// ---- invoices

Result<void> apply_create_invoice(const VerbCtx& c, const CreateInvoiceAction& a) {
  // The issuer key must be the sender's because fulfilment later pays the account derived from it.
  TESMIR_TRY(sender_key_admitted(c, a.issuer_pubkey));
  const std::uint64_t now = as_record_time(c.site.chain_time);
  // Both bounds are a year at most past a signed time, so neither sum can wrap.
  if (a.expiry < now + kInvoiceMinWindow || a.expiry > now + kInvoiceMaxWindow)
    return fail(TesmirError::InvoiceExpiryOutOfRange());
  // Without this check a repeated id could replace an existing invoice, even one already closed.
  if (TESMIR_TRY(c.view.read<&state::get_invoice>(a.invoice_id)))
    return fail(TesmirError::InvoiceDuplicate(ErrorText(hex(a.invoice_id))));
  records::InvoiceRecord r;
  r.invoice_id = a.invoice_id;
  r.issuer_pubkey = a.issuer_pubkey;
  // The payer is optional. Leaving it out creates an invoice that any account may pay and nobody
  // may reject.
  r.payer_pubkey = a.payer_pubkey;
  r.amount_velkins = a.amount_velkins;
  r.expiry = a.expiry;
  r.encrypted_memo = a.encrypted_memo;
  r.memo_hash = a.memo_hash;
  r.status = InvoiceStatus::Open;
  r.created_at = now;
  r.record_version = 1;
  TESMIR_TRY(c.staging.write_now<&state::put_invoice>(r));
  logger::info("{}Invoice created invoice_id={}", kLogTarget, hex(a.invoice_id));
  return {};
}

// Shared by cancel and reject. It does not look at the expiry, so an invoice that has lapsed while
// still Open can be cancelled or rejected, though no longer paid.
Result<records::InvoiceRecord> open_invoice(const VerbCtx& c, const Bytes32& id) {
  auto r = TESMIR_TRY(c.view.read<&state::get_invoice>(id));
  if (!r) return fail(TesmirError::InvoiceNotFound(ErrorText(hex(id))));
  if (r->status != InvoiceStatus::Open) return fail(TesmirError::InvoiceNotOpen());
  return std::move(*r);
}

Result<void> apply_fulfill_invoice(const VerbCtx& c, const FulfillInvoiceAction& a) {
  const std::uint64_t now = as_record_time(c.site.chain_time);
  auto r = TESMIR_TRY(c.view.read<&state::get_invoice>(a.invoice_id));
  if (!r) return fail(TesmirError::InvoiceNotFound(ErrorText(hex(a.invoice_id))));
  if (r->status != InvoiceStatus::Open) return fail(TesmirError::InvoiceNotOpen());
  // The expiry moment itself is already too late: an invoice expiring at 5000 can be paid at 4999,
  // not at 5000.
  if (now >= r->expiry) return fail(TesmirError::InvoiceLapsed());
  TESMIR_TRY(sender_key_admitted(c, a.payer_pubkey));
  // Applies only if the invoice names a payer; otherwise any key the sender holds will do.
  if (r->payer_pubkey && *r->payer_pubkey != a.payer_pubkey) return fail(TesmirError::InvoicePayerMismatch());
  // No part payments and no overpayments: fulfilment closes the invoice, so the amount has to
  // match exactly.
  if (a.amount_velkins != r->amount_velkins) return fail(TesmirError::InvoiceAmountMismatch());
  // The debit comes first, so a payer who cannot pay is refused before the issuer is credited or
  // the status changes.
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.amount_velkins, state::debit_route::ToParty{"an invoice payment", c.site.chain_now}));
  TESMIR_TRY(credit_counterparty(c, account_id_of(r->issuer_pubkey), a.amount_velkins,
                                 InstrumentsText::InvoiceIssuerUnreleasable, "invoice payment issuer credit addition"));
  // Stores the paying key with the time, which for an invoice without a named payer is where the
  // record learns who paid.
  TESMIR_TRY(c.staging.write_now<&state::update_invoice>(a.invoice_id, InvoiceStatus::Fulfilled, now, a.payer_pubkey));
  logger::info("{}Invoice fulfilled invoice_id={}", kLogTarget, hex(a.invoice_id));
  return {};
}

Result<void> apply_cancel_invoice(const VerbCtx& c, const CancelInvoiceAction& a) {
  const records::InvoiceRecord r = TESMIR_TRY(open_invoice(c, a.invoice_id));
  // Two checks work together: this one ties the key in the action to the invoice, and the next
  // ties it to the sender. Either alone would let a stranger cancel by quoting the issuer's public
  // key or by using a key of their own.
  if (a.issuer_pubkey != r.issuer_pubkey) return fail(TesmirError::AuthPolicyViolation());
  TESMIR_TRY(sender_key_admitted(c, a.issuer_pubkey));
  TESMIR_TRY(
      c.staging.write_now<&state::update_invoice>(a.invoice_id, InvoiceStatus::Cancelled, std::nullopt, std::nullopt));
  logger::info("{}Invoice cancelled invoice_id={}", kLogTarget, hex(a.invoice_id));
  return {};
}

Result<void> apply_reject_invoice(const VerbCtx& c, const RejectInvoice& a) {
  const records::InvoiceRecord r = TESMIR_TRY(open_invoice(c, a.invoice_id));
  // Without a named payer there is nobody entitled to reject, and a rejection would close the
  // invoice for everyone else.
  if (!r.payer_pubkey) return fail(TesmirError::OpenInvoiceRejectForbidden());
  if (account_id_of(*r.payer_pubkey) != c.sender.account_id) return fail(TesmirError::InvoicePayerMismatch());
  TESMIR_TRY(
      c.staging.write_now<&state::update_invoice>(a.invoice_id, InvoiceStatus::Rejected, std::nullopt, std::nullopt));
  logger::info("{}Invoice rejected invoice_id={}", kLogTarget, hex(a.invoice_id));
  return {};
}

// ---- credit lines

Result<void> apply_create_credit(const VerbCtx& c, const CreateCreditAction& a) {
  // Grants permission to draw without setting money aside: the grantor's balance is neither
  // debited nor checked here, so a later draw can still fail for lack of funds.
  TESMIR_TRY(sender_key_admitted(c, a.grantor_pubkey));
  const u128 min_ceiling = TESMIR_TRY(c.view.read<&meta_u128_or>("credit_min_ceiling_velkins", kDefaultMinCeiling));
  if (u128{a.ceiling_velkins} < min_ceiling) return fail(TesmirError::CreditCeilingTooLow());
  const std::uint64_t now = as_record_time(c.site.chain_time);
  // The expiry must lie after the present time: with now at 1000, 1001 is accepted and 1000
  // refused. The upper limit is inclusive.
  if (a.expiry <= now || a.expiry > now + kCreditMaxWindow) return fail(TesmirError::CreditExpiryOutOfRange());
  if (TESMIR_TRY(c.view.read<&state::get_credit>(a.credit_id)))
    return fail(TesmirError::CreditDuplicate(ErrorText(hex(a.credit_id))));
  records::CreditRecord r;
  r.credit_id = a.credit_id;
  r.grantor_pubkey = a.grantor_pubkey;
  r.beneficiary_pubkey = a.beneficiary_pubkey;
  r.ceiling_velkins = a.ceiling_velkins;
  // Optional; when absent, a single draw is limited by the ceiling alone.
  r.per_draw_max_velkins = a.per_draw_max_velkins;
  r.expiry = a.expiry;
  r.encrypted_terms = a.encrypted_terms;
  r.status = CreditStatus::Open;
  r.created_at = now;
  r.record_version = 1;
  TESMIR_TRY(c.staging.write_now<&state::put_credit>(r));
  logger::info("{}Credit authorization created credit_id={}", kLogTarget, hex(a.credit_id));
  return {};
}

// The beneficiary sends this action, but the grantor's account pays, so two accounts change and
// the debited one is not c.sender.
Result<void> apply_draw_credit(const VerbCtx& c, const DrawCreditAction& a) {
  auto r = TESMIR_TRY(c.view.read<&state::get_credit>(a.credit_id));
  if (!r) return fail(TesmirError::CreditNotFound(ErrorText(hex(a.credit_id))));
  if (r->status != CreditStatus::Open) return fail(TesmirError::CreditNotOpen());
  if (as_record_time(c.site.chain_time) >= r->expiry) return fail(TesmirError::CreditLapsed());
  TESMIR_TRY(sender_key_admitted(c, a.beneficiary_pubkey));
  if (a.beneficiary_pubkey != r->beneficiary_pubkey) return fail(TesmirError::AuthPolicyViolation());
  if (r->per_draw_max_velkins && a.amount_velkins > *r->per_draw_max_velkins)
    return fail(TesmirError::CreditDrawExceedsPerDrawMax());
  std::uint64_t drawn_after = 0;
  // The sum is checked for overflow first; a wrapped total would look small and slip under the
  // ceiling test below.
  if (__builtin_add_overflow(r->drawn_velkins, a.amount_velkins, &drawn_after))
    return fail(overflow("credit draw ceiling check"));
  // Reaching the ceiling exactly is allowed. With a ceiling of 100 and 70 already drawn, a draw of
  // 30 passes and one of 31 is refused.
  if (drawn_after > r->ceiling_velkins) return fail(TesmirError::CreditDrawExceedsCeiling());

  const AccountId grantor_id = account_id_of(r->grantor_pubkey);
  // Unlike the recipient of a conditional release, a missing grantor account is not opened here,
  // because it would have nothing to pay with.
  std::optional<records::Account> grantor = TESMIR_TRY(c.view.stored_account(grantor_id));
  if (!grantor) return fail(TesmirError::UnknownAccount(ErrorText(grantor_id.to_b58())));
  // With the grantor's Protected Send on, the draw waits in a pending send that pays the
  // beneficiary (the sender) when the delay ends.
  const state::debit_route::TypeK route{c.site.tx_id, c.site.action_index, c.sender.account_id,
                                        records::type_k_completion::CreditAccount{}, as_record_time(c.site.chain_now)};
  const bool deferred = TESMIR_TRY(c.staging.debit_with_funding_policy(*grantor, a.amount_velkins, route));
  // Needed whether or not the draw was deferred, since the debit worked on this local copy. The
  // move ends its use, so grantor must not be read afterwards.
  c.staging.stage_account_at_end(std::move(*grantor));
  // A deferred draw reaches the beneficiary through the pending send, so crediting it here too
  // would pay it twice.
  if (!deferred)
    c.sender.balance = TESMIR_TRY(credited(c.sender.balance, a.amount_velkins, "credit draw beneficiary balance addition"));
  // Counts a deferred draw at once, so amounts still waiting in pending sends already use up the
  // ceiling.
  TESMIR_TRY(c.staging.write_now<&state::accumulate_credit_draw>(a.credit_id, a.amount_velkins));
  logger::info("{}Credit drawn credit_id={} amount={}", kLogTarget, hex(a.credit_id), a.amount_velkins);
  return {};
}

// Stops further draws and takes nothing back: the update passes only a new status, and no balance
// is touched. The expiry is not checked, so a lapsed line that is still Open can be revoked.
Result<void> apply_revoke_credit(const VerbCtx& c, const RevokeCreditAction& a) {
  auto r = TESMIR_TRY(c.view.read<&state::get_credit>(a.credit_id));
  if (!r) return fail(TesmirError::CreditNotFound(ErrorText(hex(a.credit_id))));
  if (r->status != CreditStatus::Open) return fail(TesmirError::CreditNotOpen());
  if (a.grantor_pubkey != r->grantor_pubkey) return fail(TesmirError::AuthPolicyViolation());
  TESMIR_TRY(sender_key_admitted(c, a.grantor_pubkey));
  TESMIR_TRY(c.staging.write_now<&state::update_credit>(a.credit_id, CreditStatus::Revoked));
  logger::info("{}Credit revoked credit_id={}", kLogTarget, hex(a.credit_id));
  return {};
}

}  // namespace

VerbRows invoice_credit_bindings() {
  // A verb takes effect only through its row here; the pairing of action type and handler is fixed
  // at compile time.
  static const VerbBinding rows[] = {
      bind<CreateInvoiceAction, apply_create_invoice>(),
      bind<FulfillInvoiceAction, apply_fulfill_invoice>(),
      bind<CancelInvoiceAction, apply_cancel_invoice>(),
      bind<RejectInvoice, apply_reject_invoice>(),
      bind<CreateCreditAction, apply_create_credit>(),
      bind<DrawCreditAction, apply_draw_credit>(),
      bind<RevokeCreditAction, apply_revoke_credit>(),
  };
  return rows;
}

}  // namespace tesmir::engine
