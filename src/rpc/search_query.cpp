#include "rpc/search_query.hpp"

#include "core/json/value.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

Result<std::optional<std::int64_t>> read_meta_json(const state::StateDb& db, std::string_view prefix,
                                                   std::string_view id) {
  std::string key(prefix);
  key += id;
  auto stored = db.get_meta(key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<std::int64_t>{};
  const auto& bytes = **stored;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v) return std::optional<std::int64_t>{};
  const json::Value* t = v->find("activation_time");
  if (t == nullptr) return std::optional<std::int64_t>{};
  if (t->is_i64()) return std::optional<std::int64_t>{t->as_i64()};
  if (t->is_u64() && t->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return std::optional<std::int64_t>{static_cast<std::int64_t>(t->as_u64())};
  return std::optional<std::int64_t>{};
}

}  // namespace tesmir::rpc
