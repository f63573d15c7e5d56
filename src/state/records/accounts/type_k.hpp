#pragma once
// A protected (Type K) send waiting out its account's delay, kept in `type_k_pending_sends`
// under its 32-byte `record_id`. Unlike the other binary records it is read from its key and
// value together: the value must hold nothing after the record and must carry its own key, so
// a row copied under another key never settles or counts as someone else's liability.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// Every status but Pending is terminal.
TESMIR_ENUM(TypeKStatus, Pending, Settled, Killed)

// What settlement does with the value.
namespace type_k_completion {
// Credits the recipient's balance (transfers, loan payments, deposits and the like).
struct CreditAccount {
  TESMIR_FIELDS(CreditAccount)
};
// Funds a group faucet pool; no account is credited.
struct FundGroupFaucet {
  Bytes32 faucet_id{};
  TESMIR_FIELDS(FundGroupFaucet, faucet_id)
};
// Funds the public faucet pool; no account is credited.
struct FundPublicFaucet {
  TESMIR_FIELDS(FundPublicFaucet)
};
}  // namespace type_k_completion
using TypeKCompletion = std::variant<type_k_completion::CreditAccount, type_k_completion::FundGroupFaucet,
                                     type_k_completion::FundPublicFaucet>;

struct TypeKRecord {
  Bytes32 record_id{};
  AccountId sender{};
  AccountId recipient{};
  Balance amount_velkins = 0;
  std::uint64_t created_at = 0;
  std::uint64_t settle_at = 0;
  TypeKStatus status = TypeKStatus::Pending;
  TypeKCompletion completion;
  TESMIR_FIELDS(TypeKRecord, record_id, sender, recipient, amount_velkins, created_at, settle_at, status, completion)
};

// The eight fields: 136 bytes, 168 with a group faucet.
Bytes encode_type_k_record(const TypeKRecord& r);
// Refuses, in this order: a key that is not 32 bytes (storage error), a value that does not
// decode exactly, trailing bytes included (serialization error naming the key in hex), a
// record whose id is not its key (storage error).
Result<TypeKRecord> decode_type_k_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);

// The walk over `type_k_pending_sends` that the loader of pending sends and the supply audit
// share. Feed every entry in the store's ascending key order; the first refusal ends the walk
// and nothing partial is to be used after it.
class TypeKPendingWalk {
 public:
  // Checks the key's length, then that it is strictly above the previous key, then decodes;
  // keeps the record when it is Pending.
  Result<void> add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  const std::vector<TypeKRecord>& pending() const noexcept { return pending_; }
  std::vector<TypeKRecord> take_pending() { return std::move(pending_); }
  // The 128-bit sum of the pending amounts; an overflow is refused, never wrapped.
  Result<Balance> liability() const;

 private:
  std::vector<TypeKRecord> pending_;
  Bytes32 last_key_{};
  bool any_ = false;
};

// A read failure of the tree during the walk, with the store's own text.
TesmirError type_k_read_error(std::string_view store_text);

}  // namespace tesmir::records

// Compiled once, in type_k.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::TypeKRecord)
