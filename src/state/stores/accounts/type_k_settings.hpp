#pragma once
// Pending Type-K setting changes, each filed under its `settle_at` until it settles.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/accounts/type_k_setting.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::state {

// Both keep the change filed under its `settle_at` (type_k_setting_due).
Result<void> put_type_k_setting_change(StateDb& db, const records::TypeKSettingChange& change);
Result<void> remove_type_k_pending_setting(StateDb& db, const Bytes32& change_id);
// The changes filed at or before `now`, in key order; builds the index first on a database
// written before it existed.
Result<std::vector<DueEntry>> type_k_settings_due(StateDb& db, std::uint64_t now);
Result<StoredRow<records::TypeKSettingChange>> read_type_k_setting_row(const StateDb& db, const Bytes32& change_id);
// Every change that decodes, in key order; a store failure is an error.
Result<std::vector<records::TypeKSettingChange>> walk_type_k_setting_changes(const StateDb& db);
Result<void> unfile_type_k_setting(StateDb& db, std::uint64_t settle_at, const Bytes32& change_id);
// The first readable change of the owner in key order (undecodable rows are passed over); a
// store failure fails the search.
Result<std::optional<records::TypeKSettingChange>> pending_type_k_setting_of_owner(const StateDb& db,
                                                                                  const AccountId& owner);

// One pass over the pending setting changes as they stood when it was made, for the sweep
// that applies settled changes. Opening it reads every row, and fails when the store fails.
class TypeKSettingIteration {
 public:
  static Result<TypeKSettingIteration> open(const StateDb& db);
  // The next change that decodes, or none at the end.
  std::optional<records::TypeKSettingChange> next();

 private:
  TypeKSettingIteration(const StateDb& db, std::vector<std::pair<Bytes, Bytes>> rows)
      : db_(&db), rows_(std::move(rows)) {}
  const StateDb* db_;
  std::vector<std::pair<Bytes, Bytes>> rows_;
  std::size_t pos_ = 0;
};
inline std::optional<records::TypeKSettingChange> next_readable_type_k_setting(TypeKSettingIteration& it) {
  return it.next();
}

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_type_k_setting_change);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_type_k_pending_setting);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_type_k_setting);
// The due scan raises the index floor it reads from, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::type_k_settings_due);
