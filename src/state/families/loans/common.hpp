#pragma once
// What the loan verb families share: the loan document read and written back through the
// journal, the per-wallet loan action ceiling, the party digests and signatures, the checks
// of a loan admitted under loan rules v1, and the account of a party other than the sender
// changed as a staged copy.
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"
#include "state/families/loans/document_view.hpp"
#include "state/records/account.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine {
enum class LoansText : std::uint16_t;
}

namespace tesmir::engine::loans {

using state::ByteView;
using records::set_member;

// The sealed manifest's `rate_limit_loan_actions_per_wallet_per_day`.
inline constexpr std::size_t kLoanActionCeiling = 100;
inline constexpr std::int64_t kRateWindowSecs = 86'400;
inline constexpr std::int64_t kRescissionSecs = 259'200;
inline constexpr u128 kDefaultDeMinimisVelkins = 3'135'000'000;
inline constexpr u128 kVelkinsPerQv = 1'000'000;

// Fails with RateLimitExceeded when the sender already acted `kLoanActionCeiling` times in
// the last day; otherwise records this action.
Result<void> check_loan_rate_limit(const VerbCtx& c);

// A loan document as read: absent, present but not a JSON object, or the object.
struct LoanRead {
  enum class State : std::uint8_t { Absent, Undecodable, Present } state = State::Absent;
  json::Value doc;
};
Result<LoanRead> read_loan(const state::StateDb& db, const Bytes32& loan_id);
// LoanNotFound (hex id) for an absent document, SerializationError for an undecodable one.
Result<LoanDocumentView> require_loan(const state::StateDb& db, const Bytes32& loan_id);
Result<void> store_loan(const VerbCtx& c, const Bytes32& loan_id, const json::Value& doc);

// The presence byte and the bytes of an optional text.
Bytes flag_of(bool present);
ByteView text_view(std::string_view s);

// The wallet's single key must sign `digest`; Other texts name the role.
Result<void> verify_party_signature(const state::StateDb& db, std::string_view wallet, std::string_view role,
                                    const Bytes32& digest, const Bytes& signature);
bool single_key_signs(const records::Account& account, const Bytes32& digest, const Bytes& signature);

// ---- loan rules v1
Result<bool> is_v1_loan(const state::StateDb& db, const Bytes32& loan_id);
Result<void> v1_default_rule_refusal(const state::StateDb& db, const Bytes32& loan_id, std::string_view verb);
Result<bool> v1_loan_in_default(const state::StateDb& db, const Bytes32& loan_id, const LoanDocumentView& loan);
// The collateral the loan holds (0 without a record), checked against its rules.
Result<u128> check_loan_collateral(const state::StateDb& db, const Bytes32& loan_id, bool secured,
                                   std::uint64_t collateral_qv, std::string_view borrower);
// Pays a held collateral back to the borrower and removes its record.
Result<void> return_loan_collateral(const VerbCtx& c, const Bytes32& loan_id, const LoanDocumentView& loan);

// ---- rate settings read at each use: absent or unreadable values take the built-in
// default (no index), but a failed read is an error, never a default that admits a rate
// the other nodes refuse or accrues no interest.
Result<std::uint64_t> deposit_max_rate(const state::StateDb& db);
Result<std::optional<std::uint64_t>> rate_index(const state::StateDb& db);
// The accrued interest at the transaction's time, unpaid interest of a v1 loan included.
Result<u128> loan_interest(const state::StateDb& db, const Bytes32& loan_id, const LoanDocumentView& loan,
                           u128 outstanding, Timestamp now);

// ---- accounts
// The account of `id` for a change: the sender's working copy when it is the sender,
// else a copy of the stored account (nothing when absent) that `commit` stages.
class Party {
 public:
  Party(const VerbCtx& c, const AccountId& id) : c_(c), id_(id) {}
  // Loads the stored account; false when there is none.
  Result<bool> load();
  // Loads, or opens a fresh account (empty single key, created at the transaction time).
  Result<void> load_or_open();
  records::Account& account() { return is_sender() ? c_.sender : *copy_; }
  bool is_sender() const;
  void commit();

 private:
  const VerbCtx& c_;
  AccountId id_;
  std::optional<records::Account> copy_;
};

// Credits `amount` to the party, refusing an unreleasable account with the refusal
// `unreleasable` of the account's Base58, and an overflow naming `operation`.
Result<void> credit_party(Party& p, u128 amount, LoansText unreleasable, std::string_view operation);

// Parses a Base58 account text; `on_fail` is the refusal when it names no account.
Result<AccountId> account_of(std::string_view text, LoansText on_fail);

// Debits through the funding policy as value that reaches another party.
Result<void> debit_to_party(const VerbCtx& c, records::Account& account, u128 amount, std::string_view label);

}  // namespace tesmir::engine::loans
