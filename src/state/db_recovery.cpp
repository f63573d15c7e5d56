// Start-up recovery: rolls back the bracket a crash left in the durable journal.
#include <rocksdb/iterator.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/result.hpp"
#include "state/db_impl.hpp"

namespace tesmir::state {

Result<void> StateDb::recover_incomplete_atomic() {
  auto& m = *impl_;
  const StoreUse u(m);
  if (!u) return fail(Impl::closed_error());
  auto present = TESMIR_TRY(list_tree_names());

  // Check the whole journal before restoring anything: a doubtful journal is never replayed
  // in part.
  std::vector<DecodedUndoEntry> entries;
  {
    std::unique_ptr<rocksdb::Iterator> it(m.store()->NewIterator(rocksdb::ReadOptions(), m.cf(Tree::undo_durable)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto k = view(it->key());
      if (k.size() != 8) return fail(storage("undo journal has a malformed sequence key"));
      std::uint64_t seq = 0;
      for (auto b : k) seq = (seq << 8) | b;
      if (seq != entries.size()) return fail(storage("undo journal sequence is incomplete"));
      auto e = decode_undo_entry(view(it->value()));
      if (!e) return fail(storage("invalid undo journal record: " + e.error()));
      if (!valid_utf8(e->tree_name)) return fail(storage("undo journal tree name is not UTF-8"));
      const std::string name(e->tree_name.begin(), e->tree_name.end());
      if (name == "undo_durable" || !is_known_tree_name(name) ||
          std::find(present.begin(), present.end(), name) == present.end())
        return fail(storage("undo journal targets an unsupported tree"));
      entries.push_back(std::move(*e));
    }
    if (!it->status().ok()) return fail(storage(it->status()));
  }
  if (entries.empty()) {
    m.undo_durable_known_empty.store(true);
    return {};
  }

  // The rows put back are marked (in memory and, while a saved tree stands, in the store), so
  // the account tree taken at this open re-reads exactly those.
  auto mark_rows = [&] {
    for (const auto& e : entries)
      if (std::string_view(reinterpret_cast<const char*>(e.tree_name.data()), e.tree_name.size()) == tree_name(Tree::accounts))
        mark_account_dirty(e.key);
  };
  mark_rows();
  // Newest first, so a key written twice ends with the value it had before the bracket. These
  // writes are not journaled; a crash here leaves the journal whole and the next start
  // replays it again to the same result.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto h = m.tree_by_name(std::string(it->tree_name.begin(), it->tree_name.end()));
    if (!h) return fail(storage(h.error()));
    auto r = it->prior ? m.put_cf(*h, it->key, *it->prior) : m.del_cf(*h, it->key);
    if (!r) return fail(storage(r.error()));
  }
  mark_rows();
  StoreResult<void> fin = m.flush();
  if (fin) fin = m.clear_undo_durable();
  if (fin) fin = m.flush();
  if (!fin) return fail(storage(fin.error()));
  spdlog::warn("[tesmir_state::db] recovered incomplete atomic transaction on startup rolled_back={}", entries.size());
  return {};
}

}  // namespace tesmir::state
