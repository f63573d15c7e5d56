#pragma once
// The answer forms of the credit-instrument, ledger-entry and promise reads, written once for
// every read that shows them: the id and wallet parameters with their refusal texts, the
// record views; the bound every listing holds its answer to is bounded_answer.hpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/types.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/records/credit.hpp"

namespace tesmir::records {
struct InvoiceRecord;
struct CreditRecord;
struct DepositRecord;
struct ConditionalRecord;
struct LedgerEntryRecord;
struct PromiseChainRecord;
}  // namespace tesmir::records
namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

// ---- parameters
// A 32-byte record id in hexadecimal of either case: -32602 with the hex decoder's own text
// ("Odd number of digits", "Invalid character 'z' at position 0"), or `wrong_length`
// ("invoice_id must be 32 bytes hex") for hexadecimal of another length.
ReadResult<Bytes32> parse_record_id(std::string_view text, std::string_view wrong_length);
// A Base58 account id: -32602 with `prefix` and the decoder's text.
ReadResult<AccountId> parse_wallet(std::string_view text, std::string_view prefix = {});
// The key an account signs with: the public key of a single-key account, none for one that
// does not exist or whose authority is several keys, a group or a hybrid. A failed read of
// the account is its error.
ReadResult<std::optional<Bytes>> single_key_of(const state::StateDb& db, const AccountId& wallet);

// ---- record views (one status table each, by the stored tag)
RpcInvoice invoice_view(const records::InvoiceRecord& r);
RpcCredit credit_view(const records::CreditRecord& r);
RpcDeposit deposit_view(const records::DepositRecord& r);
RpcConditionalPayment conditional_payment_view(const records::ConditionalRecord& r);
RpcLedgerEntry ledger_entry_view(const records::LedgerEntryRecord& r);
RpcPromiseChain promise_chain_view(const records::PromiseChainRecord& r);

}  // namespace tesmir::rpc
