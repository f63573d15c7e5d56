/*
 * Keeps deposits and invoices in two separate trees, the first encoded as JSON and the second in a
 * binary codec. Gets and puts go straight to the typed store, with a put taking its key from the
 * record itself. Updates go through update_record, which is handed a lambda that edits the decoded
 * record.
 */
#include "state/stores/deposits_invoices.hpp"

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
using Deposits = IdStore<TreeSpec<Tree::deposits, JsonCodec<records::DepositRecord>>>;
using Invoices = IdStore<TreeSpec<Tree::invoices, BinaryCodec<records::InvoiceRecord>>>;
}  // namespace

Result<std::optional<records::DepositRecord>> get_deposit(const StateDb& db, const Bytes32& deposit_id) {
  return Deposits::get(db, deposit_id);
}

Result<void> put_deposit(StateDb& db, const records::DepositRecord& deposit) {
  return Deposits::put(db, deposit.deposit_id, deposit);
}

Result<void> update_deposit(StateDb& db, const Bytes32& deposit_id, records::DepositStatus status,
                            std::optional<std::uint64_t> settled_at) {
  return update_record<Deposits>(db, deposit_id, "deposit", [&](records::DepositRecord& d) {
    // Both fields are overwritten together, so passing no settled_at clears a time stored earlier.
    d.status = status;
    d.settled_at = settled_at;
    return Result<void>{};
  });
}

Result<std::optional<records::InvoiceRecord>> get_invoice(const StateDb& db, const Bytes32& invoice_id) {
  return Invoices::get(db, invoice_id);
}

Result<void> put_invoice(StateDb& db, const records::InvoiceRecord& invoice) {
  return Invoices::put(db, invoice.invoice_id, invoice);
}

Result<void> update_invoice(StateDb& db, const Bytes32& invoice_id, records::InvoiceStatus status,
                            std::optional<std::uint64_t> fulfilled_at, std::optional<Bytes> status_memo) {
  return update_record<Invoices>(db, invoice_id, "invoice", [&](records::InvoiceRecord& i) {
    i.status = status;
    i.fulfilled_at = fulfilled_at;
    // The memo is moved out of the by-reference capture, so the lambda can deliver it only once.
    // An absent memo clears the stored one.
    i.status_memo = std::move(status_memo);
    return Result<void>{};
  });
}

}  // namespace tesmir::state
