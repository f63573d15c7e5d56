#include "state/stores/accounts/type_k_settings.hpp"

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::TreeSpec;
using stores::report_skipped_row;
using Settings = IdStore<TreeSpec<Tree::type_k_pending_settings, BinaryCodec<records::TypeKSettingChange>>>;
}  // namespace

namespace {
// Files every decodable change once, on a database whose changes predate the index.
Result<void> build_setting_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, Tree::type_k_setting_due))) return {};
  std::vector<records::TypeKSettingChange> all;
  TESMIR_TRY(Settings::walk_readable(db, {}, [&](ByteView, records::TypeKSettingChange&& c) {
    all.push_back(std::move(c));
    return true;
  }));
  for (const auto& c : all) TESMIR_TRY(due_index_put(db, Tree::type_k_setting_due, c.settle_at, c.change_id));
  return mark_index_built(db, Tree::type_k_setting_due);
}
}  // namespace

Result<void> put_type_k_setting_change(StateDb& db, const records::TypeKSettingChange& change) {
  // A change rewritten with another time leaves its earlier filing.
  const auto prior = TESMIR_TRY(read_row<Settings>(db, change.change_id));
  if (prior.record && prior.record->settle_at != change.settle_at)
    TESMIR_TRY(due_index_remove(db, Tree::type_k_setting_due, prior.record->settle_at, change.change_id));
  TESMIR_TRY(Settings::put(db, change.change_id, change));
  return due_index_put(db, Tree::type_k_setting_due, change.settle_at, change.change_id);
}

Result<void> remove_type_k_pending_setting(StateDb& db, const Bytes32& change_id) {
  const auto prior = TESMIR_TRY(read_row<Settings>(db, change_id));
  if (prior.record) TESMIR_TRY(due_index_remove(db, Tree::type_k_setting_due, prior.record->settle_at, change_id));
  return Settings::remove(db, change_id);
}

Result<std::vector<DueEntry>> type_k_settings_due(StateDb& db, std::uint64_t now) {
  TESMIR_TRY(build_setting_index(db));
  return due_index_until(db, Tree::type_k_setting_due, now);
}

Result<StoredRow<records::TypeKSettingChange>> read_type_k_setting_row(const StateDb& db, const Bytes32& change_id) {
  return read_row<Settings>(db, change_id);
}

Result<std::vector<records::TypeKSettingChange>> walk_type_k_setting_changes(const StateDb& db) {
  std::vector<records::TypeKSettingChange> out;
  TESMIR_TRY(Settings::walk_readable(db, {}, [&](ByteView, records::TypeKSettingChange&& c) {
    out.push_back(std::move(c));
    return true;
  }));
  return out;
}

Result<void> unfile_type_k_setting(StateDb& db, std::uint64_t settle_at, const Bytes32& change_id) {
  return due_index_remove(db, Tree::type_k_setting_due, settle_at, change_id);
}

Result<std::optional<records::TypeKSettingChange>> pending_type_k_setting_of_owner(const StateDb& db,
                                                                                  const AccountId& owner) {
  std::optional<records::TypeKSettingChange> found;
  TESMIR_TRY(Settings::walk_readable(db, {}, [&](ByteView, records::TypeKSettingChange&& c) {
    if (c.owner == owner) found = std::move(c);
    return !found;
  }));
  return found;
}

// The rows are taken when it opens, as one store iteration sees them.
Result<TypeKSettingIteration> TypeKSettingIteration::open(const StateDb& db) {
  auto rows = TESMIR_TRY(db.scan_prefix_collect(Tree::type_k_pending_settings, {}));
  return TypeKSettingIteration(db, std::move(rows));
}

std::optional<records::TypeKSettingChange> TypeKSettingIteration::next() {
  while (pos_ < rows_.size()) {
    const auto& [k, v] = rows_[pos_++];
    auto c = Settings::Codec::decode(v);
    if (c) return std::move(*c);
    report_skipped_row(*db_, Tree::type_k_pending_settings, k, v, c.error());
  }
  return std::nullopt;
}

}  // namespace tesmir::state
