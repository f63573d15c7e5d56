#pragma once
// The storage provider's start-up: the storage root is created owner-only, the capacity the
// node may pledge is worked out from the operator's locked stake (1 GiB per 1,000 QV locked,
// nothing below the 10,000 QV minimum bond, never more than 10^12 bytes) and the device
// ceiling, and the outcome is logged. Nothing is written to the ledger here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/types.hpp"
#include "node/error_report.hpp"

namespace tesmir::node {

class FleetState;

inline constexpr std::string_view kStorageProviderTarget = "tesmir_node::storage_provider";
inline constexpr std::uint64_t kStorageMinimumBondVelkins = 10'000'000'000;
inline constexpr std::uint64_t kStorageCapacityCeilingBytes = 1'000'000'000'000;

struct StorageProviderConfig {
  std::optional<std::uint64_t> capacity_bytes;
  std::filesystem::path storage_path;  // "~" already expanded
  std::optional<AccountId> operator_account;
  bool earn = false;
};

// Bytes authorised by a locked stake: stake × 2^30 / 10^9, the largest 64-bit value when that
// does not fit; 0 below the minimum bond.
std::uint64_t authorised_capacity_bytes(std::uint64_t stake_velkins);
// The smaller of the authorised capacity and the device ceiling (when given), capped at 10^12.
std::uint64_t effective_capacity_bytes(std::uint64_t authorised, std::optional<std::uint64_t> capacity_bytes);

class StorageProvider {
 public:
  // Creates the storage root, works out and logs the effective capacity. The only error is a
  // storage root that cannot be created.
  static std::expected<std::shared_ptr<StorageProvider>, NodeError> init(StorageProviderConfig config,
                                                                         std::shared_ptr<FleetState> state);
  const StorageProviderConfig& config() const { return config_; }

 private:
  StorageProvider(StorageProviderConfig c, std::shared_ptr<FleetState> s) : config_(std::move(c)), state_(std::move(s)) {}
  StorageProviderConfig config_;
  std::shared_ptr<FleetState> state_;
};

}  // namespace tesmir::node
