#pragma once
// The one routine through which value leaves an account's balance. It applies the spend
// lock, checks the balance and honours Protected Send: for an account with a Type-K delay,
// a transfer that may be delayed becomes a pending send, a payment that must reach another
// party at once is refused once the funding policy is active, and movements that keep the
// value the owner's own or pay a protocol charge are never delayed.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"

namespace tesmir::state {

class StateDb;

namespace debit_route {
// A transfer that may be delayed; a deferred debit appends its record to `pending`, which
// the transaction application stores when the transaction commits.
struct TypeK {
  std::vector<records::TypeKRecord>* pending = nullptr;
  TxId tx_id{};
  std::uint32_t action_index = 0;
  AccountId recipient{};
  records::TypeKCompletion completion;
  std::uint64_t now = 0;  // chain time
};
// Value that stays the owner's own (a savings deposit, value entombed in the owner's relic).
struct OwnValue {
  std::string_view label;
};
// A protocol charge.
struct Tariff {
  std::string_view label;
};
// Value that reaches another party at once.
struct ToParty {
  std::string_view label;
  Timestamp now = 0;  // chain time
};
}  // namespace debit_route
using DebitRoute = std::variant<debit_route::TypeK, debit_route::OwnValue, debit_route::Tariff, debit_route::ToParty>;

// The id of the pending send a deferred debit creates: BLAKE3 of the transaction id,
// "type_k" and the action index (u32 little-endian).
Bytes32 type_k_record_id(const TxId& tx_id, std::uint32_t action_index);

// Takes `amount` out of `account.balance` in memory (the caller stores the account). True
// when the debit was deferred into a Type-K record. Every failure leaves the account and the
// pending list unchanged.
Result<bool> debit_with_funding_policy(const StateDb& db, records::Account& account, Balance amount,
                                       const DebitRoute& route);

inline constexpr Balance COMMONS_BOND_VELKINS = 10'000'000'000'000ull;  // 10,000,000 QV
Result<void> debit_commons_bond(const StateDb& db, Timestamp now, records::Account& account);

}  // namespace tesmir::state
