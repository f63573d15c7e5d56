#pragma once
// The answer forms of the credit-instrument, ledger-entry and promise reads, written once for
// every read that shows them: the id and wallet parameters with their refusal texts, the
// record views, and the bound every listing holds its answer to.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/types.hpp"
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

// ---- the bound of a listing
// The elements a listing keeps, counted by the bytes each is written in. Once they pass the
// answer limit the answer cannot be sent, so the listing stops holding more and is answered
// as the frame answers any answer past its limit (-32008): never a shorter list.
template <class T>
class BoundedAnswer {
 public:
  explicit BoundedAnswer(std::size_t limit) : limit_(limit) {}
  // False once the kept elements would be written in more bytes than the limit.
  bool keep(T v) {
    scratch_.clear();
    json::encode_into(scratch_, v);
    written_ += scratch_.size() + 1;  // and the comma before the next one
    if (written_ > limit_) {
      over_ = true;
      return false;
    }
    items_.push_back(std::move(v));
    return true;
  }
  bool over() const { return over_; }
  std::size_t size() const { return items_.size(); }
  ReadResult<std::vector<T>> take() && {
    if (over_) return std::unexpected(response_too_big(limit_));
    return std::move(items_);
  }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
  bool over_ = false;
  std::string scratch_;
  std::vector<T> items_;
};

}  // namespace tesmir::rpc
