// The settlement host barrier and the texts of the settlement hosts' error.
#include "state/settlement_barrier.hpp"

#include <array>
#include <optional>

#include "core/result.hpp"
#include "state/db.hpp"

namespace tesmir::state {

namespace {

using Kind = SettlementHostError::Kind;

// The display text of each variant; for the variants with a payload, the text before it.
constexpr std::array<std::string_view, 12> kTexts = {
    "settlement book is missing",
    "settlement book already exists",
    "settlement book exceeds its bounded storage size",
    "unsupported settlement book format",
    "settlement book belongs to a different chain or book",
    "settlement book bytes are not canonical",
    "settlement book state changed; request must be revalidated",
    "settlement book codec failed: ",
    "",
    "storage failed: ",
    "rollback failed after ",
    "commit acknowledgement is uncertain; recover before retrying or signing: ",
};
constexpr std::string_view kRecoveryRequired = "; recovery required: ";

}  // namespace

std::string SettlementHostError::display() const {
  std::string out(kTexts[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::Codec:
    case Kind::Accounting:
    case Kind::Storage:
    case Kind::CommitUncertain:
      out += text_;
      break;
    case Kind::RollbackFailed:
      out += text_;
      out += kRecoveryRequired;
      out += rollback_;
      break;
    default:
      break;
  }
  return out;
}

TesmirError SettlementHostError::to_storage() const { return TesmirError::Storage(ErrorText(display())); }

std::expected<SettlementBarrierGuard, SettlementHostError> settlement_host_barrier_lock(StateDb& db) {
  auto held = std::make_unique<PoisonMutex::Guard>(db.settlement_barrier());
  if (held->poisoned()) {
    held.reset();  // released before the refusal is returned
    return std::unexpected(SettlementHostError::storage(std::string(kSettlementBarrierPoisoned)));
  }
  return SettlementBarrierGuard(std::move(held));
}

// The barrier of a store read through its const face, for the one read below.
struct SettlementReaders {
  static PoisonMutex& barrier(const StateDb& db) { return db.barrier(); }
};

std::expected<void, SettlementHostError> settlement_host_barrier_read(const StateDb& db,
                                                                     const std::function<void()>& read) {
  std::optional<PoisonMutex::Guard> held(std::in_place, SettlementReaders::barrier(db));
  if (held->poisoned()) {
    held.reset();  // released before the refusal is returned
    return std::unexpected(SettlementHostError::storage(std::string(kSettlementBarrierPoisoned)));
  }
  try {
    read();
  } catch (...) {
    // A read changes nothing, so a read that throws leaves the barrier as it found it: released
    // here, where the exception is handled, it is not taken for a holder that failed part way.
    held.reset();
    throw;
  }
  return {};
}

}  // namespace tesmir::state
