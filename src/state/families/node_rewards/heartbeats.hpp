#pragma once
// The acceptance of an operator's heartbeat, a record of the protocol namespace "heartbeat":
// once the heartbeat rail has fired, one per operator per chain minute and at most 1440 a
// chain day, only from enrolled operators once anyone has enrolled; before it, the legacy
// acceptance the development chain runs, one per operator per payload epoch. Either way the
// record is then stored by the child-chain tail like any other.
#include "core/json/value.hpp"
#include "state/engine/verb.hpp"

namespace tesmir {
struct ChildChainRecord;
}

namespace tesmir::engine {

VerbResult apply_heartbeat_record(const VerbCtx& c, const ChildChainRecord& a, const json::Value& entry);
VerbResult apply_legacy_heartbeat(const VerbCtx& c, const ChildChainRecord& a);

}  // namespace tesmir::engine
