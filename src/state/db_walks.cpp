// Strict whole-tree walks: every record of a tree in key order, or the refusal of the first
// row that cannot be read. They never skip: one unreadable row is what keeps the callers
// (the conservation walk among them) refusing until it is repaired.
#include <rocksdb/iterator.h>

#include "core/result.hpp"
#include "state/db_impl.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::state {

// The scan callback can only answer whether to go on, so a decode failure is parked in `bad` and
// the scan is stopped at that row.
Result<std::vector<records::DepositRecord>> StateDb::iter_all_deposits() const {
  std::vector<records::DepositRecord> out;
  std::optional<TesmirError> bad;
  TESMIR_TRY(scan_prefix(Tree::deposits, {}, [&](ByteView, ByteView v) {
    auto d = records::decode_deposit_record_json(v);
    if (!d) {
      bad = TesmirError::Serialization(ErrorText(d.error().to_string()));
      return false;
    }
    out.push_back(std::move(*d));
    return true;
  }));
  // Checked before `out` is handed back, because after a stop `out` holds only the rows ahead of
  // the unreadable one.
  if (bad) return fail(std::move(*bad));
  return out;
}

Result<std::vector<records::TimeLockContract>> StateDb::iter_all_timelocks() const {
  std::vector<records::TimeLockContract> out;
  TESMIR_TRY(walk_all_timelocks([&](records::TimeLockContract&& c) {
    out.push_back(std::move(c));
    return true;
  }));
  return out;
}

// Hands over one decoded record at a time. A visitor that answers false ends the walk with
// success, so the result alone does not tell an early stop from a complete walk.
Result<void> StateDb::walk_all_timelocks(const std::function<bool(records::TimeLockContract&&)>& visit) const {
  std::unique_ptr<rocksdb::Iterator> it(impl_->db->NewIterator(impl_->read_options(), impl_->cf(Tree::timelocks)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (auto e = impl_->injected_read(impl_->cf(Tree::timelocks), view(it->key())))
      return fail(storage("timelock scan failed mid-iteration: " + *e));
    auto v = view(it->value());
    auto c = records::decode_timelock_contract(v);
    if (!c) return fail(records::undecodable_timelock_error(view(it->key()), v.size(), c.error()));
    if (!visit(std::move(*c))) return {};
  }
  // Valid() turns false at the end of the tree and on a read error alike. Without this status
  // check a walk cut short would pass for a whole one.
  if (!it->status().ok()) return fail(storage("timelock scan failed mid-iteration: " + it->status().ToString()));
  return {};
}

Result<std::vector<records::ConditionalRecord>> StateDb::iter_all_conditionals() const {
  std::vector<records::ConditionalRecord> out;
  std::optional<TesmirError> bad;
  TESMIR_TRY(scan_prefix(Tree::conditionals, {}, [&](ByteView, ByteView v) {
    auto c = records::decode_conditional_record(v);
    if (!c) {
      // The typed decode error outlives the callback here, since the lambda's own result has room
      // for a bool only.
      bad = records::serialization_error(c.error());
      return false;
    }
    out.push_back(std::move(*c));
    return true;
  }));
  if (bad) return fail(std::move(*bad));
  return out;
}

}  // namespace tesmir::state
