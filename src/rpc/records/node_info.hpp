#pragma once
// Nested members of the node-information answers: the state of a governed activation slot,
// the foreign assets an anchor may bind, the storage pricing and the toolchain that built
// the node.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

struct ReservedSlotActivation {
  std::string slot;
  std::string purpose;
  std::optional<std::uint64_t> activation_ts;
  std::string state;
  std::optional<std::uint64_t> scheduled_ts;
  std::int64_t chain_time = 0;
  TESMIR_FIELDS(ReservedSlotActivation, slot, purpose, activation_ts, state, scheduled_ts, chain_time)
};

// How an activation slot stands against the chain time, given the store's reading of it for
// `purpose`; a reading that failed is "unreadable", never a failure of the answer.
ReservedSlotActivation judge_reserved_slot(std::string slot, std::string purpose, std::int64_t chain_time,
                                           const Result<state::ReservedSlotRead>& read);

struct AnchorAssetView {
  std::uint32_t chain_id = 0;
  std::uint8_t network = 0;
  std::uint16_t binding_scheme = 0;
  std::string asset;
  TESMIR_FIELDS(AnchorAssetView, chain_id, network, binding_scheme, asset)
};

struct StoragePricingView {
  std::uint32_t rate_version = 1;
  std::uint64_t velkins_per_mb_year = 0;
  std::uint64_t mb_bytes = 1048576;
  std::uint64_t max_onchain_payload_bytes = 32768;
  TESMIR_FIELDS(StoragePricingView, rate_version, velkins_per_mb_year, mb_bytes, max_onchain_payload_bytes)
};

struct CompilerView {
  std::string toolchain_release;
  std::string target;
  TESMIR_FIELDS(CompilerView, toolchain_release, target)
};

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::ReservedSlotActivation)
TESMIR_JSON_EXTERN(::tesmir::rpc::AnchorAssetView)
TESMIR_JSON_EXTERN(::tesmir::rpc::StoragePricingView)
TESMIR_JSON_EXTERN(::tesmir::rpc::CompilerView)
