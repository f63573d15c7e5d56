/*
 * Stores promise rows in the meta tree and keeps a second index that files each one under the time
 * of its next unpaid window. That time is worked out from the record alone, so whoever changes a
 * record must also move its filing. New promises are written and filed together, and later changes
 * go through a row transition followed by refiling. The index is built from the stored rows the
 * first time a promise is put or the due list is read.
 */
#include "state/stores/promises/scheduled_promises.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/stores/meta_values.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

namespace {
using stores::bytes_of;


// Takes the id back out of a meta key, which must be the prefix and exactly 64 hex digits. The
// meta tree is scanned by prefix, so other keys that merely begin the same way are turned away
// here.
std::optional<Bytes32> id_of_key(ByteView key) {
  const std::size_t prefix = records::kScheduledPromisePrefix.size();
  if (key.size() != prefix + 64) return std::nullopt;
  const std::string hex(reinterpret_cast<const char*>(key.data()) + prefix, 64);
  auto raw = crypto::hex_decode(hex);
  if (!raw || raw->size() != 32) return std::nullopt;
  Bytes32 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  // Only the canonical (lower-case) spelling is the row of that id.
  if (crypto::hex_encode(id) != hex) return std::nullopt;
  return id;
}

// Files every decodable promise once, on a database whose promises predate the index.
Result<void> build_promise_index(StateDb& db) {
  if (TESMIR_TRY(index_built(db, Tree::scheduled_promise_due))) return {};
  for (const auto& [key, value] :
       TESMIR_TRY(db.scan_prefix_collect(Tree::meta, bytes_of(records::kScheduledPromisePrefix)))) {
    auto p = records::decode_scheduled_promise_record(value);
    // A row that does not decode, or whose key names another id than its record, is left out of
    // the index and does not stop the build.
    if (!p || !id_of_key(key) || *id_of_key(key) != p->promise_id) continue;
    if (auto at = promise_next_due(*p)) TESMIR_TRY(due_index_put(db, Tree::scheduled_promise_due, *at, p->promise_id));
  }
  // The mark is set only after the loop has gone through the rows, so a build that fails part way
  // is not taken for a finished one.
  return mark_index_built(db, Tree::scheduled_promise_due);
}

}  // namespace

// An undecodable value is reported as a flag and not as an error, so the caller can tell it from
// an absent row and decide for itself. read_scheduled_promise turns the same flag into a failure.
Result<StoredRow<records::ScheduledPromiseRecord>> read_scheduled_promise_row(const StateDb& db,
                                                                             const Bytes32& promise_id) {
  StoredRow<records::ScheduledPromiseRecord> out;
  auto raw = TESMIR_TRY(db.get_meta(records::scheduled_promise_key(promise_id)));
  if (!raw) return out;
  auto p = records::decode_scheduled_promise_record(*raw);
  if (p) out.record = std::move(*p);
  else out.undecodable = true;
  return out;
}

Result<std::optional<records::ScheduledPromiseRecord>> read_scheduled_promise(const StateDb& db,
                                                                             const Bytes32& promise_id) {
  auto row = TESMIR_TRY(read_scheduled_promise_row(db, promise_id));
  if (row.undecodable)
    return fail(TesmirError::Storage(fmt::format("{} does not decode", records::scheduled_promise_key(promise_id))));
  return std::move(row.record);
}

// Windows count from 0, so window 0 falls on the first distribution time itself. With a first time
// of 1000 and a period of 50, window 3 is at 1000 + 3 * 50 = 1150. Both steps are checked, since a
// wrapped sum would look like a time long past and make the promise due at once.
std::optional<std::uint64_t> promise_window_time(const records::ScheduledPromiseRecord& p, std::uint32_t k) {
  std::uint64_t offset = 0, at = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(k), p.period_secs, &offset)) return std::nullopt;
  if (__builtin_add_overflow(offset, p.first_distribution_epoch, &at)) return std::nullopt;
  return at;
}

// The number of windows paid is also the index of the first unpaid one: with 2 of 5 paid, window 2
// is next, and with 5 of 5 there is none.
std::optional<std::uint64_t> promise_next_due(const records::ScheduledPromiseRecord& p) {
  if (p.windows_paid >= p.num_distributions) return std::nullopt;
  return promise_window_time(p, p.windows_paid);
}

// Only adds a filing. If the promise is already filed under another time, that entry stays until
// it is refiled or unfiled.
Result<void> put_filed_scheduled_promise(StateDb& db, const records::ScheduledPromiseRecord& p) {
  TESMIR_TRY(build_promise_index(db));
  TESMIR_TRY(put_scheduled_promise(db, p));
  if (auto at = promise_next_due(p)) TESMIR_TRY(due_index_put(db, Tree::scheduled_promise_due, *at, p.promise_id));
  return {};
}

// `from` must be the due time worked out before the record changed, since that is the key the old
// filing stands under. The row itself is not written here.
Result<void> refile_scheduled_promise(StateDb& db, std::optional<std::uint64_t> from,
                                      const records::ScheduledPromiseRecord& p) {
  const auto to = promise_next_due(p);
  // Also covers the case where neither side has a time, so a finished promise costs no write.
  if (from == to) return {};
  if (from) TESMIR_TRY(due_index_remove(db, Tree::scheduled_promise_due, *from, p.promise_id));
  if (to) TESMIR_TRY(due_index_put(db, Tree::scheduled_promise_due, *to, p.promise_id));
  return {};
}

Result<void> unfile_scheduled_promise(StateDb& db, std::uint64_t at, const Bytes32& promise_id) {
  return due_index_remove(db, Tree::scheduled_promise_due, at, promise_id);
}

// Takes a writable store because the first call may have to build the index before it can be read.
Result<std::vector<DueEntry>> scheduled_promises_due(StateDb& db, std::uint64_t now) {
  TESMIR_TRY(build_promise_index(db));
  return due_index_until(db, Tree::scheduled_promise_due, now);
}

// Goes by the keys alone, so the ids of rows whose values do not decode are listed too.
Result<std::vector<Bytes32>> all_scheduled_promise_ids(const StateDb& db) {
  std::vector<Bytes32> out;
  for (const auto& [key, value] :
       TESMIR_TRY(db.scan_prefix_collect(Tree::meta, bytes_of(records::kScheduledPromisePrefix))))
    if (auto id = id_of_key(key)) out.push_back(*id);
  return out;
}

Result<bool> transition_scheduled_promise(StateDb& db, const Bytes32& promise_id, const AtomicTransform& transform,
                                          std::span<const AtomicDelta> deltas) {
  const std::string key = records::scheduled_promise_key(promise_id);
  return db.atomic_transition(Tree::meta, bytes_of(key), transform, deltas);
}

}  // namespace tesmir::state
