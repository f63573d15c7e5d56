#include "state/stores/admission_bands.hpp"

#include <fmt/format.h>

#include "core/reserved_slots.hpp"
#include "state/db.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {
std::uint64_t band_le(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}
}  // namespace

Result<std::optional<std::uint32_t>> read_sealed_admission_band(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (raw) {
    if (raw->size() != 4)
      return fail(
          stores::storage(fmt::format("sealed admission band `{}`: expected 4 bytes, got {}", key, raw->size())));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(band_le(*raw)));
  }
  // Before genesis there is no band yet; after it a missing band is a broken seal.
  for (auto marker : {"genesis_timestamp", "genesis_params_root"}) {
    auto m = TESMIR_TRY(db.get_meta(marker));
    if (m)
      return fail(
          stores::storage(fmt::format("sealed admission band `{}`: missing after genesis initialization", key)));
  }
  return std::optional<std::uint32_t>{};
}

Result<std::uint32_t> max_future_skew_seconds(const StateDb& db) {
  auto band = TESMIR_TRY(read_sealed_admission_band(db, "max_future_skew_seconds"));
  return band.value_or(300);
}

Result<bool> heartbeat_rail_active(const StateDb& db, Timestamp now) {
  auto slot = TESMIR_TRY(reserved::heartbeat_rail.read(db));
  return slot.state == ReservedSlotRead::State::Value && now >= 0 && static_cast<std::uint64_t>(now) >= slot.value;
}

Result<Timestamp> newest_parent_timestamp(const StateDb& db, const Transaction& tx) { return db.parent_max_timestamp(tx); }

}  // namespace tesmir::state
