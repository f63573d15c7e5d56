// Deposit rows that no reader can decode are moved aside at open, so every reader of
// `deposits` meets only rows that decode. A row is copied before it is removed: a crash in
// between leaves it in both trees and the next open moves it again.
#include <fmt/format.h>
#include <rocksdb/iterator.h>
#include <spdlog/spdlog.h>

#include "crypto/encoding.hpp"
#include "state/db_impl.hpp"
#include "state/records/instruments/deposit.hpp"

namespace tesmir::state {

Result<void> StateDb::quarantine_unreadable_deposits() {
  auto& m = *impl_;
  const StoreUse u(m);
  if (!u) return fail(Impl::closed_error());
  std::vector<Bytes> unreadable;
  {
    // Rows the store fails to deliver are left where they are: only a row whose bytes are
    // in hand can be preserved.
    std::unique_ptr<rocksdb::Iterator> it(m.store()->NewIterator(rocksdb::ReadOptions(), m.cf(Tree::deposits)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (records::decode_deposit_record_json(view(it->value()))) continue;
      auto k = view(it->key());
      unreadable.emplace_back(k.begin(), k.end());
    }
  }
  if (unreadable.empty()) return {};

  auto target = m.tree_by_name("__deposits_quarantine");
  if (!target) return fail(storage(target.error()));
  for (const auto& key : unreadable) {
    auto value = m.get(m.cf(Tree::deposits), key);
    if (!value) return fail(storage(value.error()));
    if (!*value)
      return fail(storage(fmt::format(
          "deposit row {} vanished between the quarantine scan and the move; refusing to remove what was not "
          "preserved",
          crypto::hex_encode(key))));
    if (auto r = m.put_cf(*target, key, **value); !r)
      return fail(storage(fmt::format(
          "could not preserve deposit row {} into __deposits_quarantine ({}); refusing to remove it from the live "
          "tree",
          crypto::hex_encode(key), r.error())));
    if (auto r = m.del_cf(m.cf(Tree::deposits), key); !r) return fail(storage(r.error()));
  }
  spdlog::warn("[tesmir_state::db] quarantined unparseable deposit records (moved to __deposits_quarantine) "
               "quarantined={}",
               unreadable.size());
  return {};
}

}  // namespace tesmir::state
