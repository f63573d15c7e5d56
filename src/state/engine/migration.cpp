/*
 * Finds account rows whose stored length differs from what the encoder writes for them, and
 * rewrites those. Looking collects keys and new bytes in memory; writing puts them, flushes once
 * and empties the list.
 */
#include "state/engine/migration.hpp"

#include <spdlog/spdlog.h>

#include <iterator>

#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

void AccountMigration::look(std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
  if (auto a = records::decode_account(v)) {
    // The encoder writes exactly its measured size: a row of another length is rewritten, and
    // only those are encoded.
    if (wire::encoded_size(*a) != v.size())
      rewrites_.emplace_back(Bytes(k.begin(), k.end()), records::encode_account(*a));
    return;
  }
  // A zero byte is the tag of an absent optional, so a row that lacks just that last tag decodes
  // once it is added.
  Bytes padded(v.begin(), v.end());
  padded.push_back(0);
  if (auto a = records::decode_account(padded)) {
    rewrites_.emplace_back(Bytes(k.begin(), k.end()), records::encode_account(*a));
    return;
  }
  // Decoded again unpadded so that the warning gives the stored row's own error; the row stays
  // unchanged and uncounted.
  auto err = records::decode_account(v);
  spdlog::warn("Failed to migrate account {}: {} param={} error={}", crypto::hex_encode(k),
               records::serialization_error(err.error()).message(), crypto::hex_encode(k),
               records::serialization_error(err.error()).message());
}

void AccountMigration::append(AccountMigration&& later) {
  if (rewrites_.empty()) {
    rewrites_ = std::move(later.rewrites_);
  } else {
    rewrites_.insert(rewrites_.end(), std::make_move_iterator(later.rewrites_.begin()),
                     std::make_move_iterator(later.rewrites_.end()));
  }
  later.rewrites_.clear();
}

Result<std::uint64_t> AccountMigration::write(state::StateDb& db) {
  for (const auto& [k, v] : rewrites_)
    if (auto w = db.put_account_raw(k, v); !w) return fail(w.error());
  if (!rewrites_.empty())
    if (auto f = db.flush(); !f) return fail(TesmirError::Storage(ErrorText(f.error().message())));
  const auto n = static_cast<std::uint64_t>(rewrites_.size());
  // Cleared only after the flush, so a failed put or flush keeps the list, and another call puts
  // the same bytes again.
  rewrites_.clear();
  return n;
}

Result<std::uint64_t> migrate_account_records(state::StateDb& db) {
  // Collected first: the walk must not see its own rewrites.
  AccountMigration m;
  auto walk = db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView k, state::ByteView v) {
    m.look(k, v);
    return true;
  });
  // A failed scan returns here, before any row is written.
  if (!walk) return fail(walk.error());
  return m.write(db);
}

}  // namespace tesmir::engine
