#include "state/engine/migration.hpp"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

Result<std::uint64_t> migrate_account_records(state::StateDb& db) {
  // Collected first: the walk must not see its own rewrites.
  std::vector<std::pair<Bytes, Bytes>> rewrites;
  auto walk = db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView k, state::ByteView v) {
    if (auto a = records::decode_account(v)) {
      Bytes again = records::encode_account(*a);
      if (again.size() != v.size()) rewrites.emplace_back(Bytes(k.begin(), k.end()), std::move(again));
      return true;
    }
    Bytes padded(v.begin(), v.end());
    padded.push_back(0);
    if (auto a = records::decode_account(padded)) {
      rewrites.emplace_back(Bytes(k.begin(), k.end()), records::encode_account(*a));
      return true;
    }
    auto err = records::decode_account(v);
    spdlog::warn("Failed to migrate account {}: {} param={} error={}", crypto::hex_encode(k),
                 records::serialization_error(err.error()).message(), crypto::hex_encode(k),
                 records::serialization_error(err.error()).message());
    return true;
  });
  if (!walk) return fail(walk.error());
  for (const auto& [k, v] : rewrites)
    if (auto w = db.put_account_raw(k, v); !w) return fail(w.error());
  if (!rewrites.empty())
    if (auto f = db.flush(); !f) return fail(TesmirError::Storage(ErrorText(f.error().message())));
  return static_cast<std::uint64_t>(rewrites.size());
}

}  // namespace tesmir::engine
