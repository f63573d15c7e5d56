#include "state/engine/genesis_day.hpp"

#include <string_view>

#include "core/json/value.hpp"

namespace tesmir::engine {

Result<std::int64_t> genesis_timestamp_or_sealed(const state::StateDb& db) {
  const std::optional<Bytes> raw = TESMIR_TRY(db.get_meta("genesis_timestamp"));
  if (!raw) return kSealedGenesisTimestamp;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!v) return kSealedGenesisTimestamp;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_u64());
  return kSealedGenesisTimestamp;
}

std::uint64_t genesis_day_index_at(std::int64_t genesis, std::uint64_t t) {
  if (genesis < 0 || t < static_cast<std::uint64_t>(genesis)) return 0;
  return (t - static_cast<std::uint64_t>(genesis)) / 86'400;
}

Result<std::uint64_t> genesis_day_index(const state::StateDb& db, std::uint64_t t) {
  const std::int64_t genesis = TESMIR_TRY(genesis_timestamp_or_sealed(db));
  return genesis_day_index_at(genesis, t);
}

}  // namespace tesmir::engine
