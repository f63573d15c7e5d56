#pragma once
// The handlers of the protocol's own child-chain record kinds, each named by its namespace
// and reached before any registry lookup: the handler owns every check, charge and write of
// its kind, and its result is the record's.
#include "state/engine/verb.hpp"

namespace tesmir {
struct ChildChainRecord;
}

namespace tesmir::engine {

VerbResult route_signal_record(const VerbCtx& c, const ChildChainRecord& a);
VerbResult route_reward_accept(const VerbCtx& c, const ChildChainRecord& a);
VerbResult route_operator_profile(const VerbCtx& c, const ChildChainRecord& a);
VerbResult route_storage_commitment(const VerbCtx& c, const ChildChainRecord& a);
VerbResult route_storage_top_up(const VerbCtx& c, const ChildChainRecord& a);
VerbResult route_storage_close(const VerbCtx& c, const ChildChainRecord& a);
VerbResult route_storage_supersede(const VerbCtx& c, const ChildChainRecord& a);

}  // namespace tesmir::engine
