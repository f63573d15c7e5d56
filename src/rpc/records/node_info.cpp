#include "rpc/records/node_info.hpp"

namespace tesmir::rpc {

ReservedSlotActivation judge_reserved_slot(std::string slot, std::string purpose, std::int64_t chain_time,
                                           const Result<state::ReservedSlotRead>& read) {
  ReservedSlotActivation a{std::move(slot), std::move(purpose), std::nullopt, {}, std::nullopt, chain_time};
  if (!read) {
    a.state = "unreadable";
    return a;
  }
  using State = state::ReservedSlotRead::State;
  switch (read->state) {
    case State::Unclaimed: a.state = "unclaimed"; break;
    case State::ClaimedFor: a.state = "claimed_elsewhere"; break;
    case State::Dormant: a.state = "dormant"; break;
    case State::Value: {
      const std::uint64_t t = read->value;
      // A negative chain time is earlier than every activation time.
      const bool due = chain_time >= 0 && static_cast<std::uint64_t>(chain_time) >= t;
      if (due) {
        a.state = "active";
        a.activation_ts = t;
      } else {
        a.state = "scheduled";
        a.scheduled_ts = t;
      }
      break;
    }
  }
  return a;
}

}  // namespace tesmir::rpc

TESMIR_JSON_INSTANTIATE(::tesmir::rpc::ReservedSlotActivation)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::AnchorAssetView)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::StoragePricingView)
TESMIR_JSON_INSTANTIATE(::tesmir::rpc::CompilerView)
