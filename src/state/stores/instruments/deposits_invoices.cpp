/*
 * Stores term deposits as JSON and invoices as binary records, each in its own tree. Writes go
 * through Deposits and Invoices, which pair the plain stores with refile_deposit and
 * refile_invoice, so a change of status also moves or removes the record's entry in the due index.
 * Walks hand each decoded record to the caller, while iter_all_deposits scans the raw rows and
 * decodes them itself.
 */
#include "state/stores/instruments/deposits_invoices.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/records/instruments/deposit_json.hpp"
#include "state/stores/instruments/instrument_due.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::Filed;
using stores::IdStore;
using stores::JsonCodec;
using stores::TreeSpec;
using stores::update_record;
using PlainDeposits = IdStore<TreeSpec<Tree::deposits, JsonCodec<records::DepositRecord>>>;
using PlainInvoices = IdStore<TreeSpec<Tree::invoices, BinaryCodec<records::InvoiceRecord>>>;

using Deposits = Filed<PlainDeposits, &refile_deposit>;
using Invoices = Filed<PlainInvoices, &refile_invoice>;
}  // namespace

Result<std::optional<records::DepositRecord>> get_deposit(const StateDb& db, const Bytes32& deposit_id) {
  return Deposits::get(db, deposit_id);
}

Result<void> put_deposit(StateDb& db, const records::DepositRecord& deposit) {
  return Deposits::put(db, deposit.deposit_id, deposit);
}

Result<void> update_deposit(StateDb& db, const Bytes32& deposit_id, records::DepositStatus status,
                            std::optional<std::uint64_t> settled_at) {
  // The status decides the filing: Active to Matured moves it from the DepositActive section to
  // DepositMatured at the same maturity_timestamp, and a status other than these two removes it.
  return update_record<Deposits>(db, deposit_id, "deposit", [&](records::DepositRecord& d) {
    d.status = status;
    d.settled_at = settled_at;
    return Result<void>{};
  });
}

Result<void> walk_deposits(const StateDb& db, const std::function<bool(records::DepositRecord&&)>& visit) {
  // The visitor receives the record as an rvalue and may keep it by moving, without a copy.
  return Deposits::walk(db, {}, [&](ByteView, records::DepositRecord&& d) { return visit(std::move(d)); });
}

Result<std::vector<records::DepositRecord>> iter_all_deposits(const StateDb& db) {
  std::vector<records::DepositRecord> out;
  // Holds the decode error across the scan: returning false only stops the scan, which then still
  // counts as successful, so without the test afterwards a cut-short list would be returned as
  // complete.
  std::optional<TesmirError> bad;
  TESMIR_TRY(db.scan_prefix(Tree::deposits, {}, [&](ByteView, ByteView v) {
    auto d = records::decode_deposit_record_json(v);
    if (!d) {
      bad = TesmirError::Serialization(ErrorText(d.error().to_string()));
      return false;
    }
    out.push_back(std::move(*d));
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  return out;
}

Result<void> walk_invoices(const StateDb& db, const std::function<bool(records::InvoiceRecord&&)>& visit) {
  return Invoices::walk(db, {}, [&](ByteView, records::InvoiceRecord&& i) { return visit(std::move(i)); });
}

Result<std::optional<records::InvoiceRecord>> get_invoice(const StateDb& db, const Bytes32& invoice_id) {
  return Invoices::get(db, invoice_id);
}

Result<void> put_invoice(StateDb& db, const records::InvoiceRecord& invoice) {
  return Invoices::put(db, invoice.invoice_id, invoice);
}

Result<void> update_invoice(StateDb& db, const Bytes32& invoice_id, records::InvoiceStatus status,
                            std::optional<std::uint64_t> fulfilled_at, std::optional<Bytes> paid_by_pubkey) {
  // Only an Open invoice is filed by its expiry, so any other status set here takes the invoice
  // out of the due index. All three fields are replaced together: a caller changing only the
  // status must pass the present values of the other two to keep them.
  return update_record<Invoices>(db, invoice_id, "invoice", [&](records::InvoiceRecord& i) {
    i.status = status;
    i.fulfilled_at = fulfilled_at;
    i.paid_by_pubkey = std::move(paid_by_pubkey);
    return Result<void>{};
  });
}

}  // namespace tesmir::state
