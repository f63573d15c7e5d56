/*
 * Works out when a sweep could first act on a time lock or an executor withdrawal, files it under
 * that time, and hands back what has come due. On a row write the refile functions derive one due
 * time from the old row and one from the new, and move the index entry when they differ. The due
 * readers first build an index not yet marked built, then return what is filed up to `now`, by id
 * and without repeats. Locks feed two indexes, a general one that supports parking and one for the
 * node-rewards seat.
 */
#include "state/stores/timelocks/lock_due.hpp"

#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/timelocks/lock_side.hpp"

namespace tesmir::state {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kPending = "PendingExecutor";

// Fits a signed time into the index's unsigned 64 bits: -5 becomes 0, so it is due at once, and a
// time beyond the range is pinned to the maximum rather than wrapping to an early one.
std::uint64_t clamp(i128 v) {
  if (v < 0) return 0;
  if (v > static_cast<i128>(kMax)) return kMax;
  return static_cast<std::uint64_t>(v);
}
// Tested before adding, because unsigned addition wraps: a sum past the maximum would otherwise
// come out small and file the lock as long overdue.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool email_marker(const records::TimeLockContract& l) {
  // The length test comes first, so the first byte of an empty marker is not read.
  return l.lock_marker && l.lock_marker->size() == 33 && (*l.lock_marker)[0] == 0xC5;
}

// Nothing means either that the row does not decode or that no sweep is due on it; callers treat
// both alike, so an undecodable lock is not filed.
std::optional<std::uint64_t> decoded_due(ByteView bytes) {
  auto lock = records::decode_timelock_contract(bytes);
  if (!lock) return std::nullopt;
  return lock_due_at(*lock);
}

std::optional<std::uint64_t> seat_due_at(const records::TimeLockContract& l, const AccountId& seat) {
  if (!std::holds_alternative<records::timelock_status::Pending>(l.status) || l.recipient_account_id != seat)
    return std::nullopt;
  return clamp(l.unlock_at);
}

std::optional<std::uint64_t> decoded_seat_due(ByteView bytes, const AccountId& seat) {
  auto lock = records::decode_timelock_contract(bytes);
  if (!lock) return std::nullopt;
  return seat_due_at(*lock, seat);
}

// The seat, or nothing before genesis has named one.
Result<std::optional<AccountId>> node_rewards_seat(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kNodeRewardsSeatKey));
  if (!raw || raw->size() != 32) return std::optional<AccountId>{};
  AccountId seat{};
  std::copy(raw->begin(), raw->end(), seat.bytes.begin());
  return std::optional<AccountId>{seat};
}

// std::unique drops adjacent repeats only, so the ids are sorted first.
std::vector<Bytes32> unique_ids(std::vector<DueEntry> due) {
  std::vector<Bytes32> ids;
  ids.reserve(due.size());
  for (const DueEntry& e : due) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Takes the earliest of the times that apply. With no claim policy, claim window or e-mail marker,
// an unlock at 1000 and an acceptance window of 500 give 1000 for delivery and 1500 for return, so
// 1000; with a claim policy delivery drops out and 1500 is left.
std::optional<std::uint64_t> lock_due_at(const records::TimeLockContract& l) {
  namespace st = records::timelock_status;
  if (const auto* notice = std::get_if<st::CancelNoticeGiven>(&l.status)) return clamp(notice->release_at);
  if (!std::holds_alternative<st::Pending>(l.status)) return std::nullopt;
  std::optional<std::uint64_t> due;
  const auto earliest = [&](std::uint64_t t) { due = due ? std::min(*due, t) : t; };
  const bool email = email_marker(l);
  // Delivered or rolled at maturity.
  if (!l.claim_policy && !email && (!l.claim_window_secs || *l.claim_window_secs == 0)) earliest(clamp(l.unlock_at));
  // Returned once its acceptance window (and its claim window) has closed.
  if (const auto t = lock_window_return_at(l)) earliest(*t);
  // An e-mail lock is credited on from the first second after its claim window.
  if (email && l.claim_window_secs && l.unclaimed_action) {
    const i128 end = i128{l.created_at} + i128{*l.claim_window_secs};
    // A lock created at 1000 with a 600 second window is due at 1601. The sum is made in 128 bits
    // so that it cannot wrap before the limit test; an end at or past the signed 64-bit maximum
    // adds no due time.
    if (end < std::numeric_limits<std::int64_t>::max()) earliest(clamp(end + 1));
  }
  return due;
}

Result<void> refile_lock(StateDb& db, const Bytes32& lock_id, const std::optional<Bytes>& prior, ByteView next) {
  const std::optional<std::uint64_t> was = prior ? decoded_due(*prior) : std::nullopt;
  const std::optional<std::uint64_t> now = decoded_due(next);
  // A parked lock whose row is written may have a new destination, terms or status: what kept
  // it from settling no longer holds as such, so it is filed as the new row says.
  bool parked = false;
  if (was) parked = TESMIR_TRY(drop_parking(db, Tree::timelock_due, due_key(*was, lock_id)));
  // A lock that was parked is filed again even when its time is unchanged, and needs no removal
  // from the due index. One that was not parked and keeps its time costs no write.
  if (was != now || parked) {
    if (was && !parked) TESMIR_TRY(due_index_remove(db, Tree::timelock_due, *was, lock_id));
    if (now) TESMIR_TRY(due_index_put(db, Tree::timelock_due, *now, lock_id));
  }
  // Locks written before genesis names the seat are filed when the index is first built.
  const auto seat = TESMIR_TRY(node_rewards_seat(db));
  // The general index is already up to date here, so having no seat skips the seat index alone.
  if (!seat) return {};
  const std::optional<std::uint64_t> seat_was = prior ? decoded_seat_due(*prior, *seat) : std::nullopt;
  const std::optional<std::uint64_t> seat_now = decoded_seat_due(next, *seat);
  if (seat_was == seat_now) return {};
  if (seat_was) TESMIR_TRY(due_index_remove(db, Tree::seat_lock_due, *seat_was, lock_id));
  if (seat_now) TESMIR_TRY(due_index_put(db, Tree::seat_lock_due, *seat_now, lock_id));
  return {};
}

// `seat` selects rows only while the index is being built. Later calls return the entries as
// refile_lock keeps them, which takes the seat from meta.
Result<std::vector<Bytes32>> seat_locks_due(StateDb& db, const AccountId& seat, std::uint64_t now) {
  if (!TESMIR_TRY(index_built(db, Tree::seat_lock_due))) {
    std::vector<std::pair<Bytes32, std::uint64_t>> filed;
    TESMIR_TRY(db.scan_from(Tree::timelocks, ByteView{}, [&](ByteView k, ByteView v) {
      if (k.size() != 32) return true;
      if (auto at = decoded_seat_due(v, seat)) {
        Bytes32 id;
        std::copy(k.begin(), k.end(), id.begin());
        filed.emplace_back(id, *at);
      }
      return true;
    }));
    for (const auto& [id, at] : filed) TESMIR_TRY(due_index_put(db, Tree::seat_lock_due, at, id));
    // Marked after the last entry is written: a failed put returns before this, and the next read
    // builds again.
    TESMIR_TRY(mark_index_built(db, Tree::seat_lock_due));
  }
  auto due = TESMIR_TRY(due_index_until(db, Tree::seat_lock_due, now));
  return unique_ids(std::move(due));
}

Result<std::vector<DueEntry>> locks_due(StateDb& db, std::uint64_t now) {
  if (!TESMIR_TRY(index_built(db, Tree::timelock_due))) {
    std::vector<std::pair<Bytes32, std::uint64_t>> filed;
    TESMIR_TRY(db.scan_from(Tree::timelocks, ByteView{}, [&](ByteView k, ByteView v) {
      if (k.size() != 32) return true;
      if (auto at = decoded_due(v)) {
        Bytes32 id;
        std::copy(k.begin(), k.end(), id.begin());
        filed.emplace_back(id, *at);
      }
      return true;
    }));
    for (const auto& [id, at] : filed) TESMIR_TRY(due_index_put(db, Tree::timelock_due, at, id));
    TESMIR_TRY(mark_index_built(db, Tree::timelock_due));
  }
  // Runs before the read below, so that locks woken at `now` are part of this answer.
  TESMIR_TRY(wake_parked(db, Tree::timelock_due, now));
  std::vector<DueEntry> due = TESMIR_TRY(due_index_until_floored(db, Tree::timelock_due, now));
  // A stable sort keeps entries of one id in the order they were read, so the first of them
  // survives with its filed time, which park_lock needs for the key.
  std::ranges::stable_sort(due, [](const DueEntry& a, const DueEntry& b) { return a.id < b.id; });
  const auto dup = std::ranges::unique(due, [](const DueEntry& a, const DueEntry& b) { return a.id == b.id; });
  due.erase(dup.begin(), dup.end());
  return due;
}

Result<void> park_lock(StateDb& db, const DueEntry& filed, std::span<const Bytes> blockers,
                       std::optional<std::uint64_t> wake_at) {
  return park_due_entry(db, Tree::timelock_due, due_key(filed.at, filed.id), blockers, wake_at);
}

std::optional<std::uint64_t> lock_window_return_at(const records::TimeLockContract& l) {
  if (email_marker(l) || l.auto_renew || !l.maturity_acceptance_window_secs) return std::nullopt;
  // Returns the later of the two ends, since both windows must have closed. Unlock at 1000 with
  // acceptance 500 gives 1500; created at 200 with a claim window of 2000 gives 2200, so the
  // result is 2200. The status is not looked at here: lock_due_at has already ruled out locks that
  // are not Pending.
  std::uint64_t t = sat_add(clamp(l.unlock_at), *l.maturity_acceptance_window_secs);
  if (l.claim_window_secs) t = std::max(t, sat_add(static_cast<std::uint64_t>(l.created_at), *l.claim_window_secs));
  return t;
}

std::optional<Bytes32> withdrawal_key_id(ByteView key) {
  if (key.size() != 64) return std::nullopt;
  auto raw = crypto::hex_decode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!raw || raw->size() != 32) return std::nullopt;
  Bytes32 id;
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

namespace {
std::optional<std::uint64_t> withdrawal_due(const records::ExecutorWithdrawalRecord& w) {
  // A withdrawal in another status has no due time, so the write that ends the pending status
  // makes refile_withdrawal remove the entry.
  if (w.status != kPending) return std::nullopt;
  return clamp(w.finalize_at);
}
}  // namespace

Result<void> refile_withdrawal(StateDb& db, ByteView key, const std::optional<records::ExecutorWithdrawalRecord>& prior,
                               const records::ExecutorWithdrawalRecord& next, bool prior_undecodable) {
  const auto id = withdrawal_key_id(key);
  if (!id) return {};
  // Three cases: a decoded prior gives its own due time, an undecodable one counts as filed at 0,
  // and no prior gives nothing. Replacing an undecodable row with one pending until 5000 removes
  // the entry at 0 and adds one at 5000.
  const auto was = prior ? withdrawal_due(*prior) : prior_undecodable ? std::optional<std::uint64_t>(0) : std::nullopt;
  const auto now = withdrawal_due(next);
  if (was == now) return {};
  if (was) TESMIR_TRY(due_index_remove(db, Tree::executor_withdrawal_due, *was, *id));
  if (now) TESMIR_TRY(due_index_put(db, Tree::executor_withdrawal_due, *now, *id));
  return {};
}

Result<std::vector<Bytes32>> withdrawals_due(StateDb& db, std::uint64_t now) {
  if (!TESMIR_TRY(index_built(db, Tree::executor_withdrawal_due))) {
    std::vector<std::pair<Bytes32, std::uint64_t>> filed;
    TESMIR_TRY(db.scan_from(Tree::executor_withdrawals, ByteView{}, [&](ByteView k, ByteView v) {
      const auto id = withdrawal_key_id(k);
      if (!id) return true;
      auto w = records::decode_record<records::ExecutorWithdrawalRecord>(v);
      // A row that does not decode is filed as due at once: the sweep must meet it and stop,
      // as a walk of the whole tree would, rather than never see it.
      if (!w) filed.emplace_back(*id, 0);
      else if (auto at = withdrawal_due(*w)) filed.emplace_back(*id, *at);
      return true;
    }));
    for (const auto& [id, at] : filed) TESMIR_TRY(due_index_put(db, Tree::executor_withdrawal_due, at, id));
    TESMIR_TRY(mark_index_built(db, Tree::executor_withdrawal_due));
  }
  auto due = TESMIR_TRY(due_index_until(db, Tree::executor_withdrawal_due, now));
  return unique_ids(std::move(due));
}

}  // namespace tesmir::state
