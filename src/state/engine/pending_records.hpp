#pragma once
// The staged record kinds that are not a stored record on their own, and the writers of the
// rows of pending_kinds.inc that do more than one store call.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/oracle.hpp"
#include "state/records/timelocks/sign_of_life.hpp"

namespace tesmir::state {
class StateDb;
}
namespace tesmir::records {
struct TimeLockContract;
struct ClaimState;
struct ProviderRecord;
struct CertificateSchema;
struct OfferRecord;
struct TypeKRecord;
}  // namespace tesmir::records

namespace tesmir::engine {

template <class T>
struct CurrentView;

// The current view of each pending kind a handler reads back, by the record's id (staging.cpp).
#define TESMIR_CURRENT_VIEW(T, IdType)                                                   \
  template <>                                                                            \
  struct CurrentView<T> {                                                                \
    using Id = IdType;                                                                   \
    static const Id& id_of(const T& record);                                             \
    static Result<std::optional<T>> read(const state::StateDb& db, const Id& id);        \
  };
TESMIR_CURRENT_VIEW(records::TimeLockContract, Bytes32)
TESMIR_CURRENT_VIEW(records::ClaimState, Bytes32)
TESMIR_CURRENT_VIEW(records::ProviderRecord, AccountId)
TESMIR_CURRENT_VIEW(records::CertificateSchema, std::uint64_t)
TESMIR_CURRENT_VIEW(records::OfferRecord, Bytes32)
TESMIR_CURRENT_VIEW(records::TypeKRecord, Bytes32)
#undef TESMIR_CURRENT_VIEW

// One email-claim hash waiting to be written: the hash and the lock it opens.
struct PendingEmailClaimHash {
  Bytes32 claim_hash{};
  Bytes32 lock_id{};
};
// Its current view, by the lock it opens.
template <>
struct CurrentView<PendingEmailClaimHash> {
  using Id = Bytes32;
  static const Id& id_of(const PendingEmailClaimHash& e);
  static Result<std::optional<PendingEmailClaimHash>> read(const state::StateDb& db, const Id& lock_id);
};

// One sign-of-life record waiting to be written under its key text.
struct PendingSignOfLife {
  std::string key;
  records::SignOfLifeRecord record;
};
// Its current view, by the key text: the stored record is read back with its key.
template <>
struct CurrentView<PendingSignOfLife> {
  using Id = std::string;
  static const Id& id_of(const PendingSignOfLife& s);
  static Result<std::optional<PendingSignOfLife>> read(const state::StateDb& db, const Id& key);
};

Result<void> write_sign_of_life(state::StateDb& db, const PendingSignOfLife& s);
Result<void> write_email_claim_hash(state::StateDb& db, const PendingEmailClaimHash& e);
// The submission, then its pair's snapshot refreshed at the transaction's time.
Result<void> write_oracle_submission(state::StateDb& db, const records::OracleSubmission& o, Timestamp chain_time);

}  // namespace tesmir::engine
