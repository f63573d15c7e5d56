// The credit-instrument answer forms. Each method names a stored status by its own table:
// the credit line's second state is stored as Exhausted and shown as "Closed", and a
// conditional payment's states read differently in its own view and in the trigger status.
#include "rpc/bodies/credit_forms.hpp"

#include <array>
#include <variant>

#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "rpc/records/amounts.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/records/instruments/ledger_entry.hpp"

namespace tesmir::rpc {

namespace {

// Each table is indexed by the stored status tag, so the order of the names is part of the stored
// format: with tag 1 an invoice reads "Fulfilled". A new status has to take the position of its
// tag; reordering names would relabel records already stored.
constexpr std::array<std::string_view, 5> kInvoiceStatus = {"Open", "Fulfilled", "Lapsed", "Cancelled", "Rejected"};
constexpr std::array<std::string_view, 4> kCreditStatus = {"Open", "Closed", "Lapsed", "Revoked"};
constexpr std::array<std::string_view, 4> kDepositStatus = {"Active", "Matured", "Settled", "Defaulted"};
constexpr std::array<std::string_view, 6> kConditionalPaymentStatus = {"Pending", "Released", "PartiallyReleased",
                                                                       "Voided",  "Returned", "Escrowed"};

// A decoded record's tag always lies inside its table: the decoders refuse any other.
template <std::size_t N, class E>
std::string status_name(const std::array<std::string_view, N>& table, E status) {
  // The cast turns any tag into an unsigned index, so the single comparison with N covers both
  // ends: with the four credit names, tag 3 gives "Revoked", while tag 4 or a negative value gives
  // an empty string instead of a read past the array.
  const auto at = static_cast<std::size_t>(status);
  return at < N ? std::string(table[at]) : std::string();
}

// Keys go out as variable-length hex, unlike the fixed 32-byte ids, and no length is checked here.
json::HexBytes key_hex(const Bytes& key) { return json::HexBytes{key}; }

}  // namespace

// Decoding comes before the length check, so malformed hex is answered with the decoder's text
// whatever its length; 62 valid digits decode to 31 bytes and get `wrong_length`.
ReadResult<Bytes32> parse_record_id(std::string_view text, std::string_view wrong_length) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(read_invalid_params(bytes.error().message()));
  if (bytes->size() != 32) return std::unexpected(read_invalid_params(std::string(wrong_length)));
  Bytes32 id;
  // The copy is bounded by the source alone, so it relies on the size check above: a longer input
  // would write past the end of `id`.
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The prefix is joined to the decoder's text with nothing between them, so a caller wanting a
// separator must include it.
ReadResult<AccountId> parse_wallet(std::string_view text, std::string_view prefix) {
  auto id = AccountId::from_b58(text);
  if (!id) return std::unexpected(read_invalid_params(std::string(prefix) + id.error().message()));
  return *id;
}

// The outer result carries a failed read and the inner optional a missing key, so callers must
// test both before using the key.
ReadResult<std::optional<Bytes>> single_key_of(const state::StateDb& db, const AccountId& wallet) {
  auto account = db.get_account(wallet);
  if (!account) return std::unexpected(read_internal(account.error()));
  if (!*account) return std::optional<Bytes>{};
  // `single` points into the local `account`, so the key is copied into the answer before that
  // local goes away.
  const auto* single = std::get_if<auth_policy::SingleSig>(&(*account)->auth_policy);
  if (single == nullptr) return std::optional<Bytes>{};
  return std::optional<Bytes>(single->public_key);
}

RpcInvoice invoice_view(const records::InvoiceRecord& r) {
  RpcInvoice v;
  v.invoice_id = json::Hex32{r.invoice_id};
  v.issuer_pubkey = key_hex(r.issuer_pubkey);
  if (r.payer_pubkey) v.payer_pubkey = key_hex(*r.payer_pubkey);
  v.amount_velkins = r.amount_velkins;
  v.amount_qv = qv_whole_u64(r.amount_velkins);
  v.expiry = r.expiry;
  v.status = status_name(kInvoiceStatus, r.status);
  v.created_at = r.created_at;
  v.fulfilled_at = r.fulfilled_at;
  return v;
}

// The status comes from the stored tag alone; neither `expiry` nor the drawn amount is compared
// here, so a line past its expiry still reads "Open" while its record says so.
RpcCredit credit_view(const records::CreditRecord& r) {
  RpcCredit v;
  v.credit_id = json::Hex32{r.credit_id};
  v.grantor_pubkey = key_hex(r.grantor_pubkey);
  v.beneficiary_pubkey = key_hex(r.beneficiary_pubkey);
  v.ceiling_velkins = r.ceiling_velkins;
  v.ceiling_qv = qv_whole_u64(r.ceiling_velkins);
  v.per_draw_max_velkins = r.per_draw_max_velkins;
  v.expiry = r.expiry;
  v.drawn_velkins = r.drawn_velkins;
  v.drawn_qv = qv_whole_u64(r.drawn_velkins);
  v.status = status_name(kCreditStatus, r.status);
  v.created_at = r.created_at;
  return v;
}

RpcDeposit deposit_view(const records::DepositRecord& r) {
  RpcDeposit v;
  v.deposit_id = json::Hex32{r.deposit_id};
  v.depositor_pubkey = key_hex(r.depositor_pubkey);
  v.obligor_pubkey = key_hex(r.obligor_pubkey);
  v.principal_velkins = r.principal_velkins;
  // Deposits convert with `qv_double`, where the invoice, credit and conditional payment views use
  // `qv_whole_u64`; the velkin amount beside it is the stored figure, unconverted.
  v.principal_qv = qv_double(r.principal_velkins);
  v.rate_basis_points = r.rate_basis_points;
  v.term_seconds = r.term_seconds;
  v.compounding = r.compounding;
  v.maturity_timestamp = r.maturity_timestamp;
  // The total due is taken from the record, not recomputed from principal, rate and term.
  v.total_due_velkins = r.total_due_velkins;
  v.total_due_qv = qv_double(r.total_due_velkins);
  v.status = status_name(kDepositStatus, r.status);
  v.created_at = r.created_at;
  v.settled_at = r.settled_at;
  return v;
}

RpcConditionalPayment conditional_payment_view(const records::ConditionalRecord& r) {
  RpcConditionalPayment v;
  v.type_v_id = json::Hex32{r.type_v_id};
  v.sender_pubkey = key_hex(r.sender_pubkey);
  v.recipient_pubkey = key_hex(r.recipient_pubkey);
  v.amount_velkins = r.amount_velkins;
  v.amount_qv = qv_whole_u64(r.amount_velkins);
  v.min_attestors = r.min_attestors;
  // The attestations of the round in progress: a partial release empties the list.
  v.attestations_received = static_cast<std::uint32_t>(r.attestations.size());
  v.valid_until = r.valid_until;
  v.fallback = r.fallback;
  // The attestation count does not decide the status: three attestations against a minimum of
  // three still read "Pending" if that is the stored tag.
  v.status = status_name(kConditionalPaymentStatus, r.status);
  v.created_at = r.created_at;
  return v;
}

RpcLedgerEntry ledger_entry_view(const records::LedgerEntryRecord& r) {
  RpcLedgerEntry v;
  v.entry_id = json::Hex32{r.entry_id};
  v.author_pubkey = key_hex(r.author_pubkey);
  if (r.promise_id) v.promise_id = json::Hex32{*r.promise_id};
  v.entry_type = r.entry_type;
  v.content_hash = json::Hex32{r.content_hash};
  // A JSON string has to be valid UTF-8, so the summary goes through the lossy conversion, and the
  // text shown may differ from the stored bytes where these are invalid.
  v.content_summary = utf8::lossy(r.content_summary);
  v.timestamp = r.timestamp;
  return v;
}

RpcPromiseChain promise_chain_view(const records::PromiseChainRecord& r) {
  RpcPromiseChain v;
  v.promise_id = json::Hex32{r.promise_id};
  // A list of 4294967297 ids would therefore show as 1.
  v.entry_count = static_cast<std::uint32_t>(r.entry_ids.size());  // its low 32 bits
  if (r.last_anchor_hash) v.last_anchor_hash = json::Hex32{*r.last_anchor_hash};
  v.last_anchor_at = r.last_anchor_at;
  v.created_at = r.created_at;
  return v;
}

}  // namespace tesmir::rpc
