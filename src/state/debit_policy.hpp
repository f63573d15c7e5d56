#pragma once
// The one routine through which value leaves an account's balance. It applies the spend
// lock, checks the balance and honours Protected Send: for an account with a Type-K delay,
// a transfer that may be delayed becomes a pending send, a payment that must reach another
// party at once is refused once the funding policy is active, and movements that keep the
// value the owner's own or pay a protocol charge are never delayed.
#include <cstdint>
#include <optional>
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
// A transfer that may be delayed; a deferred debit answers the pending send it makes, which
// the transaction's staging handle keeps and stores when the transaction commits.
struct TypeK {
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

// Takes `amount` out of `account.balance` in memory (the caller stores the account). When
// the debit is deferred, the Type-K record it makes (the caller stages it); nothing when the
// value left at once. Every failure leaves the account unchanged. A verb asks for it through
// its staging handle (Staging::debit_with_funding_policy), which stages that record: the
// account it changes makes it a write, never a read of its view.
Result<std::optional<records::TypeKRecord>> debit_with_funding_policy(const StateDb& db, records::Account& account,
                                                                      Balance amount, const DebitRoute& route);

// The bond of a Commons proposal, a payment to another party (Staging::debit_commons_bond).
inline constexpr Balance COMMONS_BOND_VELKINS = 10'000'000'000'000ull;  // 10,000,000 QV

}  // namespace tesmir::state
