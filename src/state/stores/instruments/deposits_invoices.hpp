#pragma once
// Term deposits (JSON) and invoices (binary) by their 32-byte ids, with the status updates
// their verbs and sweeps make.
#include <cstdint>
#include <functional>
#include <optional>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"

namespace tesmir::state {

Result<std::optional<records::DepositRecord>> get_deposit(const StateDb& db, const Bytes32& deposit_id);
Result<void> put_deposit(StateDb& db, const records::DepositRecord& deposit);
// Sets the status and `settled_at` (absent clears it); "deposit not found: {id}" when absent.
Result<void> update_deposit(StateDb& db, const Bytes32& deposit_id, records::DepositStatus status,
                            std::optional<std::uint64_t> settled_at);

// Strict walks in key order (ascending ids): `visit` returns false to stop; a row the store
// fails to deliver or a value that does not decode ends the walk with its error, so a
// listing never passes one it could not read.
Result<void> walk_deposits(const StateDb& db, const std::function<bool(records::DepositRecord&&)>& visit);
// Every deposit in key order through the record's own JSON reader, strict: the first row that
// does not decode fails the walk with that reader's text.
Result<std::vector<records::DepositRecord>> iter_all_deposits(const StateDb& db);
Result<void> walk_invoices(const StateDb& db, const std::function<bool(records::InvoiceRecord&&)>& visit);

Result<std::optional<records::InvoiceRecord>> get_invoice(const StateDb& db, const Bytes32& invoice_id);
Result<void> put_invoice(StateDb& db, const records::InvoiceRecord& invoice);
// Sets the status, `fulfilled_at` and `paid_by_pubkey` (absent clears each); "invoice not
// found: {id}" when absent. No transition between statuses is checked here.
Result<void> update_invoice(StateDb& db, const Bytes32& invoice_id, records::InvoiceStatus status,
                            std::optional<std::uint64_t> fulfilled_at, std::optional<Bytes> paid_by_pubkey);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_deposit);
TESMIR_JOURNALED_WRITE(&tesmir::state::update_deposit);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_invoice);
TESMIR_JOURNALED_WRITE(&tesmir::state::update_invoice);
