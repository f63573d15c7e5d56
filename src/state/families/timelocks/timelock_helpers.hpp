#pragma once
// The file-scope names several time-lock sources share: the host's log target, the limits and
// key prefixes two of them name, the short names they use for the lock's types, and the small
// readers more than one verb starts from. One definition each, so that the family's sources
// compiled together in one batch never carry two. Only this folder's sources include it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/timelocks/settled_locks.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/escort.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/plan.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine {

namespace {

namespace st = records::timelock_status;
using records::TimeLockContract;
using state::ByteView;
using lock::EscortPlan;
using lock::LockMarkerClass;
using lock::RequestKind;

constexpr std::string_view kHostLogTarget = "[tesmir_state::lock_transition_host] ";
constexpr std::string_view kSwapRulePrefix = "swap_rule:v2:";
constexpr Timestamp kMaxTime = std::numeric_limits<Timestamp>::max();

// The bytes of a text, as a view for a store key.
inline ByteView text_view(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A copy of bytes or of a text's bytes, as one field of a signed message.
inline Bytes owned_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline Bytes owned_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Result<records::TimeLockContract> read_lock(const VerbCtx& c, const Bytes32& id) {
  return lock::current_lock(c, id);
}

// The gate every exit and sale passes first: a lock settled earlier in the transaction is
// refused before anything is read, and under the model the host performs the exit.
inline Result<bool> hosted(const VerbCtx& c, const Bytes32& id) {
  TESMIR_TRY(lock::refuse_settled(c, id));
  return c.view.read<&lock_transition_model_active>(c.site.chain_now);
}

}  // namespace

}  // namespace tesmir::engine
