#pragma once
// The handlers of the protocol's own child-chain record kinds, each named by its namespace
// and reached before any registry lookup: the handler owns every check, charge and write of
// its kind, and its result is the record's.
#include <cstdint>
#include <string_view>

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

// The price of persisted bytes: `bytes` at "comms_fee_velkins_per_byte" (an unreadable rate
// reads as 1), never below "comms_fee_floor_velkins" (likewise 1000), debited from the sender
// and credited to the node-rewards pool; nothing moves when the balance falls short.
VerbResult charge_persisted_bytes(const VerbCtx& c, std::uint64_t bytes, std::string_view debit_label,
                                  std::string_view credit_label);

}  // namespace tesmir::engine
