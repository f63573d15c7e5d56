#include "state/families/timelocks/claim_into.hpp"

#include <span>
#include <variant>

#include "state/db.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/lock_due.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

Result<std::vector<Bytes32>> seat_locks_due_by(const SweepHandle& sweep, const AccountId& seat, std::uint64_t now) {
  return sweep.write_now<&state::seat_locks_due>(seat, now);
}

Result<bool> claim_pending_lock_into(const SweepHandle& sweep, const Bytes32& id, const AccountId& into, Balance amount,
                                     Timestamp now) {
  namespace st = records::timelock_status;
  const state::AtomicTransform claim = [&](state::ByteView stored) {
    auto l = records::decode_timelock_contract(stored);
    if (!l) return state::AtomicRewrite::unreadable();
    if (!std::holds_alternative<st::Pending>(l->status)) return state::AtomicRewrite::no_longer_applicable();
    l->status = st::Claimed{now};
    return state::AtomicRewrite::rewrite(records::encode_timelock_contract(*l));
  };
  const state::AtomicDelta credit{into, static_cast<i128>(amount)};
  return sweep.write_now<&state::transition_timelock>(id, claim, std::span(&credit, 1));
}

}  // namespace tesmir::engine
