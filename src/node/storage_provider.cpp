/*
 * Turns an operator's locked stake and an optional device limit into one capacity figure, reported
 * at start-up. `init` creates the directory before it reads any account; the stake then passes
 * through `authorised_capacity_bytes` and the result through `effective_capacity_bytes`. An
 * unreadable account or a stake below the bond brings the figure to 0 but still yields a provider.
 */
#include "node/storage_provider.hpp"

#include <algorithm>
#include <limits>

#include "core/int128.hpp"
#include "node/fleet_state.hpp"
#include "node/log.hpp"
#include "node/startup.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Divided by after the multiplication, so part of a GiB counts: a stake of 10,500,000,000 gives
// 10.5 GiB.
constexpr std::uint64_t kStakePerGiB = 1'000'000'000;

}  // namespace

std::uint64_t authorised_capacity_bytes(std::uint64_t stake_velkins) {
  if (stake_velkins < kStorageMinimumBondVelkins) return 0;
  // 128 bits hold the product of any 64-bit stake and 2^30.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(stake_velkins) * kGiB / kStakePerGiB;
  // Within reach: a stake above about 1.72 × 10^19 fits 64 bits, but its byte count does not.
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  return bytes > top ? top : static_cast<std::uint64_t>(bytes);
}

std::uint64_t effective_capacity_bytes(std::uint64_t authorised, std::optional<std::uint64_t> capacity_bytes) {
  // A limit of 0 is a real limit and gives 0; only an absent one leaves `authorised` as it is.
  const std::uint64_t bounded = capacity_bytes ? std::min(authorised, *capacity_bytes) : authorised;
  return std::min(bounded, kStorageCapacityCeilingBytes);
}

std::expected<std::shared_ptr<StorageProvider>, NodeError> StorageProvider::init(StorageProviderConfig config,
                                                                                 std::shared_ptr<FleetState> state) {
  if (auto made = create_private_dirs(config.storage_path); !made)
    return std::unexpected(NodeError::caused("creating storage directory: " + config.storage_path.string(), made.error()));

  // With no operator account no stake bounds the capacity, so the device limit and the fixed
  // ceiling alone decide.
  std::uint64_t authorised = std::numeric_limits<std::uint64_t>::max();
  if (config.operator_account) {
    auto account = state->account(*config.operator_account);
    if (!account) {
      log::event(Level::Warn, kStorageProviderTarget, "failed to read operator locked balance, assuming 0",
                 {Field("error", account.error().message())});
      authorised = 0;
    } else {
      const Balance locked = *account ? (*account)->locked_outgoing : 0;
      // Clamped before the cast, which would otherwise keep just the low 64 bits and could make a
      // huge balance look smaller than the bond.
      const std::uint64_t stake = locked > std::numeric_limits<std::uint64_t>::max()
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(locked);
      if (stake < kStorageMinimumBondVelkins && config.earn)
        log::event(Level::Warn, kStorageProviderTarget,
                   "STORAGE EARNING DISABLED: operator stake below minimum bond. Node will run in SERVE-ONLY mode (no "
                   "earning). Lock at least 10,000 QV to enable earning.",
                   {Field("locked_velkins", stake), Field("required_velkins", kStorageMinimumBondVelkins),
                    Field("locked_qv", stake / 1'000'000), Field("required_qv", 10'000)});
      authorised = authorised_capacity_bytes(stake);
    }
  }
  const std::uint64_t effective = effective_capacity_bytes(authorised, config.capacity_bytes);
  // Whole GiB, remainder dropped: the 10^12 ceiling shows as 931.
  log::event(Level::Info, kStorageProviderTarget, "storage provider initialized",
             {Field("storage_path", config.storage_path.string()), Field("effective_capacity_gb", effective / kGiB),
              Field("earning", config.earn)});
  // `config` is moved from here, so the log line that reads it must come first.
  return std::shared_ptr<StorageProvider>(new StorageProvider(std::move(config), std::move(state)));
}

}  // namespace tesmir::node
